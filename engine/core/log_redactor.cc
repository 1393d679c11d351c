/*
 * Replaces secrets in log texts and JSON values with a fixed marker. Registration keeps one list
 * of exact byte strings ordered longest first, and text redaction depends on that order as it
 * applies them one after another. The recursive field walk tests each key first, and only strings
 * under keys that pass reach the text search.
 */
#include "core/log_redactor.h"

#include <algorithm>

#include "core/text.h"

namespace quarnelo {

LogRedactor::LogRedactor()
    : sensitive_keys_{"token",          "session_token", "secret",   "password",
                      "authorization",  "stream_key",    "api_key",  "cookie",
                      "bootstrap_path", "bootstrap_file", "credential", "private_key"} {}

bool LogRedactor::RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinimumSecretBytes) return false;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return true;
  secrets_.emplace_back(secret);
  // Replacement runs in list order: with abcdefghij and abcdefgh registered, the shorter one first
  // would leave [REDACTED]ij, while the longer one first leaves only the marker.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return true;
}

bool LogRedactor::IsSensitiveKey(std::string_view key) const {
  const std::string lowered = ToLowerAscii(key);
  std::lock_guard lock(mutex_);
  // Matching by substring also catches compound names: Stream_Key_2 becomes stream_key_2 and
  // contains stream_key, and tokens_used matches token as well.
  return std::any_of(sensitive_keys_.begin(), sensitive_keys_.end(), [&](const std::string& name) {
    return lowered.find(name) != std::string::npos;
  });
}

std::string LogRedactor::RedactText(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mutex_);
    secrets = secrets_;
  }
  std::string result(text);
  for (const std::string& secret : secrets) result = ReplaceAll(result, secret, kRedactedMarker);
  return result;
}

nlohmann::ordered_json RedactFields(const LogRedactor& redactor, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json copy = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      // The key decides before the value is looked at, so an object under a sensitive key becomes
      // one string and is not descended into.
      copy[key] = redactor.IsSensitiveKey(key) ? nlohmann::ordered_json(kRedactedMarker)
                                               : RedactFields(redactor, member);
    }
    return copy;
  }
  if (value.is_array()) {
    nlohmann::ordered_json copy = nlohmann::ordered_json::array();
    for (const auto& element : value) copy.push_back(RedactFields(redactor, element));
    return copy;
  }
  if (value.is_string()) return redactor.RedactText(value.get_ref<const std::string&>());
  return value;
}

}  // namespace quarnelo
