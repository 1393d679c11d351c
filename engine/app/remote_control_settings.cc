/*
 * Turns the JSON text of one database row into a RemoteControlConfig and back. Loading goes from
 * the raw text through a non-throwing parse to ReadConfig, which replaces unusable members with
 * defaults instead of failing. Saving builds a new object and puts the password in it only as a
 * protected, base64-encoded blob. The two meet when loading finds a clear-text password: the
 * settings just read are saved again at once, which replaces that text.
 */
#include "app/remote_control_settings.h"

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/scene_collections_startup.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "remote/json_fields.h"

namespace quarnelo {
namespace {

using remote::RemoteControlConfig;
using Json = nlohmann::json;

constexpr std::string_view kComponent = "app.engine";
constexpr std::string_view kKey = "remote_control";
constexpr std::string_view kProtectionDescription = "remote_control";
constexpr std::uint16_t kDefaultPort = 4455;
constexpr double kLowestPort = 1024;
constexpr double kHighestPort = 65535;

// The port a stored member names, or nullopt when it is no whole number in 1024..65535.
std::optional<std::uint16_t> UsablePort(const Json& port) {
  if (!port.is_number()) return std::nullopt;
  double value = 0;
  // Unsigned values are tested first because nlohmann's is_number_integer is true for them too,
  // and reading a huge one as int64 would turn it negative. The cap of 1u << 20 (1048576) is above
  // 65535, so a capped value is still refused.
  if (port.is_number_unsigned()) {
    value = static_cast<double>(std::min<std::uint64_t>(port.get<std::uint64_t>(), 1u << 20));
  } else if (port.is_number_integer()) {
    value = static_cast<double>(std::max<std::int64_t>(port.get<std::int64_t>(), -1));
  } else {
    value = port.get<double>();
  }
  // Written as a negated range test so that NaN, which fails both comparisons, is refused. The
  // floor test lets a float with a whole value through: 4455.0 gives 4455, while 4455.5 gives
  // nullopt.
  if (!(value >= kLowestPort && value <= kHighestPort) || std::floor(value) != value) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t ReadPort(const Json& stored) {
  const Json* port = remote::internal::Member(stored, "port");
  if (port == nullptr) return kDefaultPort;
  if (std::optional<std::uint16_t> usable = UsablePort(*port)) return *usable;
  // The message spells out 4455, so it has to change together with kDefaultPort.
  LogWarn(kComponent, "remote_control_port_invalid",
          "The stored remote-control port is not usable; 4455 is used instead",
          {{"port", remote::DumpJson(*port)}});
  return kDefaultPort;
}

void WarnPasswordUnreadable(std::string_view error_code, const std::string& error) {
  LogWarn(kComponent, "remote_control_password_unreadable",
          "The stored remote-control password could not be read; a new one will be made",
          {{"error_code", error_code}, {"error", error}});
}

// The plaintext of a "password_protected" text, or nullopt (warned) when it cannot be recovered.
std::optional<std::string> UnprotectPassword(const std::string& encoded) {
  // Text that is not base64 is as malformed a blob as an empty one.
  Result<Bytes> plain = DpapiUnprotect(Base64Decode(encoded).value_or(Bytes{}));
  if (plain.failed()) {
    WarnPasswordUnreadable(plain.error().code, plain.error().message);
    return std::nullopt;
  }
  std::string password(plain->begin(), plain->end());
  SecureWipe(plain->data(), plain->size());
  RegisterSecret(password);
  return password;
}

// Reads the members of a stored object; `plain_password` tells whether a clear-text password was
// found (used only when no protected one is stored), which the caller must not leave stored, and
// `password_dropped` whether the stored password could not be used (warned).
RemoteControlConfig ReadConfig(const Json& stored, bool& plain_password, bool& password_dropped) {
  using namespace remote::internal;
  RemoteControlConfig config;
  config.enabled = BoolMember(stored, "enabled").value_or(false);
  config.allow_remote_hosts = BoolMember(stored, "allow_remote_hosts").value_or(false);
  config.port = ReadPort(stored);
  std::optional<std::string> plain = TextMember(stored, "password");
  if (plain) RegisterSecret(*plain);
  plain_password = plain.has_value();
  password_dropped = false;
  // A protected member wins even when it cannot be unprotected: the clear-text one is not tried
  // instead, and the password ends up empty with password_dropped set.
  if (std::optional<std::string> protectd = TextMember(stored, "password_protected")) {
    std::optional<std::string> unprotected = UnprotectPassword(*protectd);
    password_dropped = !unprotected.has_value();
    config.password = std::move(unprotected).value_or("");
  } else if (plain) {
    config.password = std::move(*plain);
  }
  // The limit covers both sources and counts bytes, so 256 is kept and 257 is dropped. Wiping
  // comes before clear(), which resets the length but need not erase the characters in the buffer.
  if (config.password.size() > kMaxStoredPasswordBytes) {
    SecureWipe(config.password.data(), config.password.size());
    config.password.clear();
    password_dropped = true;
    WarnPasswordUnreadable("remote_control.password_too_long",
                           "A stored password can be at most " +
                               std::to_string(kMaxStoredPasswordBytes) + " bytes long");
  }
  return config;
}

// The stored text, or "" when absent or unreadable (an unreadable one is logged).
std::string ReadStored(EngineDatabase& database) {
  Result<std::optional<std::string>> value = ReadMetadataValue(database, kKey);
  if (value.failed()) {
    LogWarn(kComponent, "remote_control_read_failed",
            "The stored remote-control settings could not be read",
            {{"error_code", value.error().code}, {"error", value.error().message}});
    return {};
  }
  return value->value_or("");
}

}  // namespace

RemoteControlConfig LoadRemoteControlSettings(EngineDatabase& database, bool* password_dropped) {
  // Set before the early returns, so the caller gets false, not an old value, when there is no
  // usable row.
  if (password_dropped != nullptr) *password_dropped = false;
  std::string text = ReadStored(database);
  if (text.empty()) return {};
  Json stored = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  SecureWipe(text.data(), text.size());  // it may hold an old clear-text password
  // A failed parse yields a discarded value, which is not an object, so this one test covers both
  // bad JSON and other JSON types.
  if (!stored.is_object()) return {};
  bool plain_password = false;
  bool dropped = false;
  RemoteControlConfig config = ReadConfig(stored, plain_password, dropped);
  if (password_dropped != nullptr) *password_dropped = dropped;
  // The rewrite stores the settings as read, so a port that fell back to 4455 is stored as 4455
  // and a dropped password is not written back.
  if (plain_password) (void)SaveRemoteControlSettings(database, config);
  return config;
}

Status SaveRemoteControlSettings(EngineDatabase& database, const RemoteControlConfig& config) {
  // nlohmann makes an object of this list because each entry is a pair starting with a string.
  // Stored members other than these and password_protected are not carried over by a save.
  Json stored = {{"allow_remote_hosts", config.allow_remote_hosts},
                 {"enabled", config.enabled},
                 {"port", config.port}};
  if (!config.password.empty()) {
    RegisterSecret(config.password);
    Result<Bytes> blob = DpapiProtect(AsBytes(config.password), kProtectionDescription);
    if (blob.ok()) {
      stored["password_protected"] = Base64Encode(*blob);
    } else {
      LogWarn(kComponent, "remote_control_password_not_saved",
              "The remote-control password could not be protected and was not saved",
              {{"error_code", blob.error().code}, {"error", blob.error().message}});
    }
  }
  return database.SetMetadata(kKey, remote::DumpJson(stored));
}

}  // namespace quarnelo
