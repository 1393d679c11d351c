// Type-tolerant readers of client JSON: a member of an unexpected type counts as absent, so no
// client message can make a read throw. Internal to the remote-control service.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quarnelo::remote::internal {

using Json = nlohmann::json;

// The member `key` of `object` when `object` is an object holding it; null otherwise.
inline const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A text member; nullopt when absent or not a string.
inline std::optional<std::string> TextMember(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A text member, the empty text when absent or not a string.
inline std::string TextOrEmpty(const Json& object, const char* key) {
  return TextMember(object, key).value_or(std::string());
}

// A boolean member; nullopt when absent or not a boolean.
inline std::optional<bool> BoolMember(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// An integer member within int64; nullopt when absent, not an integer or beyond int64.
inline std::optional<std::int64_t> IntegerMember(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return member->get<std::int64_t>();
}

// Any number as a double; nullopt when absent or not a number.
inline std::optional<double> NumberMember(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

// One empty object for every reader that needs one; never written.
inline const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

// An object member, by reference into `object` (a client's tree is never copied); the empty
// object when absent or not an object.
inline const Json& ObjectOrEmpty(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_object()) return EmptyObject();
  return *member;
}

}  // namespace quarnelo::remote::internal
