/*
 * Looks up and converts single values of a parsed JSON tree, and dumps such a tree back to text.
 * The typed readers share one lookup, and write their outputs only when they return kValue, so a
 * caller's preset default survives an absent or wrong-kind key.
 */
#include "render/collection_json.h"

#include <cmath>

namespace quarnelo::render {
namespace {
// Every JSON integer and every clamp bound fits.
__extension__ typedef __int128 Wide;
}  // namespace

std::string DumpCollectionJson(const nlohmann::json& value, int indent) {
  // The replace handler matters: the library's default, strict, throws on invalid UTF-8.
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // Points into `object`, so it must not outlive that value.
  return it == object.end() ? nullptr : &*it;
}

std::uint32_t CountScenes(const nlohmann::json& document) {
  const nlohmann::json* scenes = FindKey(document, "scenes");
  if (scenes == nullptr || !scenes->is_array()) return 0;
  return static_cast<std::uint32_t>(scenes->size());
}

KeyRead ReadNumberKey(const nlohmann::json& object, std::string_view key, std::int64_t min,
                      std::uint64_t max, std::uint64_t& magnitude, bool& negative) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return KeyRead::kAbsent;
  Wide number = 0;
  if (value->is_boolean()) {
    number = value->get<bool>() ? 1 : 0;
  } else if (value->is_number_unsigned()) {
    // Tested before is_number_integer, which is also true for unsigned values; int64 could not
    // hold those above 2^63 - 1.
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
      // As a double, a max of 2^64 - 1 rounds up to 2^64, so >= catches every d too large for it,
      // infinity included. With max 255, 300.7 is cut to 300 and gives 255.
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
  // Negated in 128 bits, so a min of -2^63 yields magnitude 2^63 without overflow.
  magnitude = static_cast<std::uint64_t>(negative ? -number : number);
  return KeyRead::kValue;
}

KeyRead ReadBoolKey(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return KeyRead::kAbsent;
  // Stricter than ReadNumberKey: a stored 0 or 1 is the wrong kind here.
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
