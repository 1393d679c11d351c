// JSON text helpers shared by the scene-collection document, library and exchange file readers
// and writers: the compact and indented writers, and the one conversion every numeric key goes
// through.
//
// Thread-safety: free functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"

namespace quarnelo::render {

// Texts are parsed with ParseBoundedJson (core/bounded_json.h), so no later copy, comparison or
// dump of a collection value recurses deeper than kMaxJsonDepth.
using ::quarnelo::ParseBoundedJson;

// Keys in ascending byte order, UTF-8 unescaped, invalid UTF-8 replaced by U+FFFD. `indent` < 0
// writes compactly; otherwise that many spaces per level, with no final line break.
[[nodiscard]] std::string DumpCollectionJson(const nlohmann::json& value, int indent = -1);

// How a stored key is read: absent (its default applies), present with a usable value, or present
// with the wrong kind of value (which invalidates the text it came from).
enum class KeyRead { kAbsent, kValue, kWrongKind };

// A numeric key: any number form, or a boolean as 0 or 1. Values outside T's range are clamped to
// it and fractions are cut toward zero; no out-of-range float is ever cast.
KeyRead ReadNumberKey(const nlohmann::json& object, std::string_view key, std::int64_t min,
                      std::uint64_t max, std::uint64_t& magnitude, bool& negative);

template <typename T>
KeyRead ReadIntegerKey(const nlohmann::json& object, std::string_view key, T& out) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  const KeyRead read =
      ReadNumberKey(object, key, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                    static_cast<std::uint64_t>(std::numeric_limits<T>::max()), magnitude, negative);
  if (read == KeyRead::kValue) {
    out = negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<T>(magnitude);
  }
  return read;
}

KeyRead ReadBoolKey(const nlohmann::json& object, std::string_view key, bool& out);
KeyRead ReadStringKey(const nlohmann::json& object, std::string_view key, std::string& out);

// The value under `key`, or null when `object` is not an object or lacks it.
[[nodiscard]] const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// The number of elements of "scenes" when `document` is an object whose "scenes" is an array,
// else 0. Checks nothing else.
[[nodiscard]] std::uint32_t CountScenes(const nlohmann::json& document);

}  // namespace quarnelo::render
