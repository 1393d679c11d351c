/*
 * Splits a filter's parameter text into the plug-in's identifier and the text passed on to it, and
 * checks both before returning them.
 */
#include "plugin/plugin_settings.h"

#include <algorithm>

#include "plugin/exchange.h"

namespace quarnelo::plugin {

bool IsValidPluginId(std::string_view id) {
  if (id.empty() || id.size() > kMaxPluginIdLength) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<PluginFilterSettings> ParsePluginFilterSettings(std::string_view text) {
  PluginFilterSettings settings;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another '&' the item runs to the end; start then becomes size + 1, which ends the
    // loop.
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    // "plugin=blur&r=2&&k=1" gives the id "blur" and the params "r=2&k=1". A bare "plugin" without
    // '=' stays in the params.
    if (equals != std::string_view::npos && item.substr(0, equals) == "plugin") {
      settings.plugin_id = std::string(item.substr(equals + 1));
      continue;
    }
    if (!settings.params.empty()) settings.params += '&';
    settings.params += item;
  }
  // Checked after the loop, because a later plugin item replaces an earlier one.
  if (!IsValidPluginId(settings.plugin_id)) {
    return Error("plugin.invalid_id",
                 "A plugin filter needs plugin=<lowercase-id> using only letters, digits, dot, "
                 "underscore or hyphen");
  }
  if (settings.params.size() > kMaxParamsLength) {
    return Error("plugin.params_too_long", "The plugin settings are too long");
  }
  return settings;
}

}  // namespace quarnelo::plugin
