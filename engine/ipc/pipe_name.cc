/*
 * Joins two ids into the control pipe's wide name and cuts such a name down to the UTF-8 socket
 * name; the UTF-8 overload widens its argument and shares the same prefix rule.
 */
#include "ipc/pipe_name.h"

#include "core/text.h"

namespace quarnelo::ipc {

std::u16string BuildControlPipeName(std::string_view workspace_id,
                                    std::string_view engine_instance_id) {
  std::u16string name(kPipeNamePrefix);
  name += u"ZorviQuarnelo.";
  name += Utf8ToWide(workspace_id);
  name += u".";
  name += Utf8ToWide(engine_instance_id);
  name += u".control";
  return name;
}

std::string ControlSocketName(std::u16string_view pipe_name) {
  if (pipe_name.starts_with(kPipeNamePrefix)) pipe_name.remove_prefix(kPipeNamePrefix.size());
  return WideToUtf8(pipe_name);
}

std::string ControlSocketName(std::string_view utf8_pipe_name) {
  // The widened temporary lives until this full expression ends, so the view stays valid
  // throughout the call.
  return ControlSocketName(std::u16string_view(Utf8ToWide(utf8_pipe_name)));
}

}  // namespace quarnelo::ipc
