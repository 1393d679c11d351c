#include "render/collection_json.h"

#include <cmath>

namespace quarnelo::render {
namespace {
// Every JSON integer and every clamp bound fits.
__extension__ typedef __int128 Wide;
}  // namespace

std::optional<nlohmann::json> ParseBoundedJson(std::string_view text) {
  bool too_deep = false;
  // The parser itself keeps its own stack; only values we build can recurse, so values below the
  // limit are discarded and the whole text refused afterwards.
  // `depth` is the number of arrays and objects already open, so a container that opens at
  // depth 64 would be the 65th level.
  using Event = nlohmann::json::parse_event_t;
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, Event event, nlohmann::json&) {
    const bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && depth >= kMaxCollectionJsonDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

std::string DumpCollectionJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

KeyRead ReadNumberKey(const nlohmann::json& object, std::string_view key, std::int64_t min,
                      std::uint64_t max, std::uint64_t& magnitude, bool& negative) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return KeyRead::kAbsent;
  Wide number = 0;
  if (value->is_boolean()) {
    number = value->get<bool>() ? 1 : 0;
  } else if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    number = value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (std::isnan(d) || d == 0.0) {
      number = 0;
    } else if (d <= static_cast<double>(min)) {
      number = min;
    } else if (d >= static_cast<double>(max)) {
      number = static_cast<Wide>(max);
    } else {
      number = static_cast<Wide>(d);  // strictly inside the bounds: defined
    }
  } else {
    return KeyRead::kWrongKind;
  }
  if (number < min) number = min;
  if (number > static_cast<Wide>(max)) number = static_cast<Wide>(max);
  negative = number < 0;
  magnitude = static_cast<std::uint64_t>(negative ? -number : number);
  return KeyRead::kValue;
}

KeyRead ReadBoolKey(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return KeyRead::kAbsent;
  if (!value->is_boolean()) return KeyRead::kWrongKind;
  out = value->get<bool>();
  return KeyRead::kValue;
}

KeyRead ReadStringKey(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return KeyRead::kAbsent;
  if (!value->is_string()) return KeyRead::kWrongKind;
  out = value->get<std::string>();
  return KeyRead::kValue;
}

}  // namespace quarnelo::render
