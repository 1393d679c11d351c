// The parameter text of a video filter of kind "plugin": which plug-in runs it ("plugin=<id>")
// and the text handed to the plug-in (every other item, in order).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::plugin {

struct PluginFilterSettings {
  std::string plugin_id;  // 1 to 95 of a-z, 0-9, '.', '_', '-'
  std::string params;     // below 4,096 bytes
};

// True for 1 to 95 characters, each a lower-case ASCII letter, a digit, '.', '_' or '-': the
// only identifiers that ever become a file name.
[[nodiscard]] bool IsValidPluginId(std::string_view id);

// Splits at '&' (empty items dropped); the last item whose key is exactly "plugin" gives the id,
// the others joined by '&' the params. Failure: "plugin.invalid_id" (no valid id) or
// "plugin.params_too_long" (params of 4,096 bytes or more); no system code.
[[nodiscard]] Result<PluginFilterSettings> ParsePluginFilterSettings(std::string_view text);

}  // namespace quarnelo::plugin
