#include "core/bounded_json.h"

namespace quarnelo {

std::optional<nlohmann::json> ParseBoundedJson(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  bool too_deep = false;
  // `depth` counts the containers already open, so a container that starts at depth 64 would be
  // the 65th level. Once refused, every later value is discarded instead of built.
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace quarnelo
