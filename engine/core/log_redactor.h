// Keeps secrets out of log records. The logger owns one `LogRedactor`; before a record is built it
// replaces every registered secret in texts by "[REDACTED]" (`RedactText`) and, in the record's
// fields, the whole value of every member whose key names a secret-bearing thing ("token",
// "password", "stream_key", ... anywhere in the key, ASCII letter case ignored) by the same marker
// (`RedactFields`), at any depth.
//
// Secrets are byte strings of at least 8 bytes, matched byte for byte (a raw session token is not
// UTF-8). They are kept longest first, so a secret that contains a shorter registered one is
// replaced whole. The list only grows.
//
// Thread-safety: every member may be called from any thread. mutex_ guards both lists;
// `RedactText` copies the secret list under it and searches outside it. The redactor never calls
// the logger, so its mutex is never held while the logger's is taken (the logger may hold its own
// mutex while it takes this one, never the reverse). A record redacted while a secret is being
// registered may or may not have that secret replaced.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnelo {

// The marker that replaces secrets in texts and the values of sensitive keys.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Secrets shorter than this are refused: they would match ordinary text.
inline constexpr std::size_t kMinimumSecretBytes = 8;

class LogRedactor {
 public:
  // The sensitive key names, no secrets.
  LogRedactor();

  LogRedactor(const LogRedactor&) = delete;
  LogRedactor& operator=(const LogRedactor&) = delete;

  // False when `secret` is shorter than 8 bytes (nothing is stored). Otherwise true, and the
  // secret is added unless an equal one is already registered.
  bool RegisterSecret(std::string_view secret);

  // Whether `key`, with ASCII letters lower-cased, contains any sensitive key name.
  [[nodiscard]] bool IsSensitiveKey(std::string_view key) const;

  // `text` with every occurrence of every registered secret replaced by the marker, longest secret
  // first, each scanned left to right without overlap. Unchanged when no secret is registered.
  [[nodiscard]] std::string RedactText(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sensitive_keys_;  // guarded by mutex_; filled at construction
  std::vector<std::string> secrets_;         // guarded by mutex_; longest first, no duplicates
};

// A deep copy of `value`: members under sensitive keys become the string "[REDACTED]" whatever
// they held, strings pass through `RedactText`, objects keep their key order, keys themselves are
// copied unchanged; null, booleans and numbers are copied. `value` is not changed.
[[nodiscard]] nlohmann::ordered_json RedactFields(const LogRedactor& redactor,
                                                  const nlohmann::ordered_json& value);

}  // namespace quarnelo
