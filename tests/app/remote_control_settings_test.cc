// The stored remote-control settings: what every kind of stored text reads as, that no password
// is ever stored in the clear (an old clear one is rewritten at once), and what happens when the
// password cannot be protected or recovered.
#include "app/remote_control_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/remote_test_support.h"
#include "app/scene_collections_startup.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "support/log_capture.h"

namespace quarnelo::test {
namespace {

// Two tests below also spell this text out inside raw JSON literals, so it can only change
// together with them.
constexpr const char* kPassword = "c2DtjyQ7MPLvo9N8";

// Each test drives the loader or the saver through database_ and then looks at the raw row with
// Stored(), so a mistake that saving and loading shared would still show.
class RemoteControlSettingsTest : public RemoteSettingsFixture {
 protected:
  std::string Stored() {
    Result<std::optional<std::string>> value = ReadMetadataValue(database_, "remote_control");
    EXPECT_TRUE(value.ok());
    return value.ok() ? value->value_or("<none>") : "<error>";
  }
  // Builds the text of a "password_protected" member under the key folder in force at the time of
  // the call. A failure is recorded and gives "", which a caller would then store as an empty
  // member.
  std::string ProtectedBase64(const std::string& password) {
    Result<Bytes> blob = DpapiProtect(AsBytes(password), "remote_control");
    EXPECT_TRUE(blob.ok());
    return blob.ok() ? Base64Encode(*blob) : "";
  }

  // Captured events add up over a whole test, so the loops below take a count before each load and
  // compare against it.
  testing::CapturedLog log_;
};

TEST_F(RemoteControlSettingsTest, StoredTextsReadAsTheirSettingsOrTheDefaults) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no row
    bool enabled;
    std::uint16_t port;
    bool allow_remote_hosts;
    std::string port_warning;  // the warned "port" field; "" when no warning
  };
  // The case without a row has to come first: nothing deletes the row once Store() has written it,
  // and each later case only overwrites it.
  const Case cases[] = {
      {std::nullopt, false, 4455, false, ""},
      {"", false, 4455, false, ""},
      {"not json", false, 4455, false, ""},
      {"{\"enabled\":true", false, 4455, false, ""},
      {"[true,4456]", false, 4455, false, ""},
      {"4456", false, 4455, false, ""},
      {"null", false, 4455, false, ""},
      {R"({})", false, 4455, false, ""},
      {R"({"enabled":true})", true, 4455, false, ""},
      {R"({"allow_remote_hosts":true,"enabled":true,"port":4460})", true, 4460, true, ""},
      // Mistyped members count as absent.
      {R"({"allow_remote_hosts":"yes","enabled":1,"password":7})", false, 4455, false, ""},
      {R"({"enabled":"true","password_protected":false})", false, 4455, false, ""},
      // Ports: only whole numbers in 1024..65535 are kept; the rest read as 4455, warned.
      {R"({"port":-1})", false, 4455, false, "-1"},
      {R"({"port":0})", false, 4455, false, "0"},
      {R"({"port":80})", false, 4455, false, "80"},
      {R"({"port":1023})", false, 4455, false, "1023"},
      {R"({"port":1024})", false, 1024, false, ""},
      {R"({"port":65535})", false, 65535, false, ""},
      {R"({"port":65536})", false, 4455, false, "65536"},
      {R"({"port":70000})", false, 4455, false, "70000"},
      {R"({"port":18446744073709551615})", false, 4455, false, "18446744073709551615"},
      {R"({"port":1.5})", false, 4455, false, "1.5"},
      {R"({"port":4456.5})", false, 4455, false, "4456.5"},
      {R"({"port":4456.0})", false, 4456, false, ""},
      {R"({"port":"4455"})", false, 4455, false, "\"4455\""},
      {R"({"port":null})", false, 4455, false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    if (c.stored) Store(*c.stored);
    const std::size_t warnings_before = log_.Events("remote_control_port_invalid").size();
    remote::RemoteControlConfig config = LoadRemoteControlSettings(database_);
    EXPECT_EQ(config.enabled, c.enabled);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.allow_remote_hosts, c.allow_remote_hosts);
    // No case holds a usable password: the members that are present have the wrong type, such as
    // the number 7 or false.
    EXPECT_EQ(config.password, "");
    auto warnings = log_.Events("remote_control_port_invalid");
    if (c.port_warning.empty()) {
      EXPECT_EQ(warnings.size(), warnings_before);
    } else {
      // Stops the test here if the warning is missing, since back() below must not be called on an
      // empty list.
      ASSERT_EQ(warnings.size(), warnings_before + 1);
      EXPECT_EQ(warnings.back()["level"], "warn");
      // The field holds the rejected value as JSON text, so the string "4455" keeps its quotes and
      // 18446744073709551615 appears in full rather than wrapped to a negative number. 4456.0 is
      // whole and is kept as 4456, while 4456.5 is refused and not cut down to 4456.
      EXPECT_EQ(warnings.back()["fields"]["port"], c.port_warning);
    }
    // Reading never rewrites a value without a clear-text password.
    if (c.stored) {
      EXPECT_EQ(Stored(), *c.stored);
    }
  }
}

TEST_F(RemoteControlSettingsTest, SavedPasswordIsProtectedAndReadsBack) {
  // The values are in member order: enabled, port, allow_remote_hosts, password. All but the
  // password differ from the defaults, and the password is not empty, so a field lost on the way
  // would show.
  remote::RemoteControlConfig config{true, 4470, true, kPassword};
  ASSERT_TRUE(SaveRemoteControlSettings(database_, config).ok());
  const std::string stored = Stored();
  // Searches the whole text rather than one member, so the password may not turn up under any
  // other name either.
  EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;
  const Json parsed = Json::parse(stored);
  EXPECT_EQ(parsed.dump(), stored);  // compact, members in byte order
  EXPECT_FALSE(parsed.contains("password"));
  // Decodes and unprotects the value by hand, which proves what was stored without relying on the
  // loader.
  std::optional<Bytes> blob = Base64Decode(parsed["password_protected"].get<std::string>());
  ASSERT_TRUE(blob.has_value());
  Result<Bytes> plain = DpapiUnprotect(*blob);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kPassword);

  remote::RemoteControlConfig read = LoadRemoteControlSettings(database_);
  EXPECT_TRUE(read.enabled);
  EXPECT_EQ(read.port, 4470);
  EXPECT_TRUE(read.allow_remote_hosts);
  EXPECT_EQ(read.password, kPassword);
  EXPECT_EQ(Stored(), stored);  // nothing to migrate

  // No password: nothing protected is stored, and none is read.
  ASSERT_TRUE(SaveRemoteControlSettings(database_, {false, 4455, false, ""}).ok());
  // The protected member has to be left out, not stored empty: an empty one reads as an unreadable
  // password and is warned about, as a test further down shows.
  EXPECT_EQ(Stored(), R"({"allow_remote_hosts":false,"enabled":false,"port":4455})");
}

TEST_F(RemoteControlSettingsTest, PlainPasswordsMigrateAtOnce) {
  struct Case {
    std::string stored;
    std::string password;
  };
  const std::string protectd = ProtectedBase64("protected-one-1");
  // A lone clear password is used and moved to protected form. Beside a protected one it is
  // ignored but still removed, and an empty one is removed too.
  const Case cases[] = {
      {R"({"allow_remote_hosts":false,"enabled":true,"password":"c2VjcmV0LXBhc3N3","port":4455})",
       kPassword},
      {R"({"password":"plain-but-ignored","password_protected":")" + protectd + "\"}",
       "protected-one-1"},
      {R"({"password":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(c.stored);
    // Loading does the rewrite as a side effect, so the stored text may be fetched only after this
    // call.
    EXPECT_EQ(LoadRemoteControlSettings(database_).password, c.password);
    const std::string stored = Stored();
    // The closing quote is part of the search, so "password_protected" does not match and only the
    // clear member would be found.
    EXPECT_EQ(stored.find("\"password\""), std::string::npos) << stored;
    EXPECT_EQ(stored.find("plain-but-ignored"), std::string::npos) << stored;
    // Searching for an empty string succeeds at position 0, so the check would fail for the case
    // that has no password.
    if (!c.password.empty()) {
      EXPECT_EQ(stored.find(c.password), std::string::npos) << stored;
    }
    // This second load sees only the rewritten row, so it proves that the password survived the
    // move.
    EXPECT_EQ(LoadRemoteControlSettings(database_).password, c.password);
  }
}

// The redactor belongs to the one Logger of the process, so these secrets are used by no other
// test here. With kPassword the check could pass because of what an earlier test had loaded or
// saved.
TEST_F(RemoteControlSettingsTest, PasswordsReadOrWrittenAreSecrets) {
  Store(R"({"password":"read-in-the-clear"})");
  EXPECT_EQ(LoadRemoteControlSettings(database_).password, "read-in-the-clear");
  // This password is never loaded, because the next Store() overwrites the row. Saving alone has
  // to make it known to the redactor.
  ASSERT_TRUE(SaveRemoteControlSettings(database_, {true, 4455, false, "written-secret"}).ok());
  // A clear one beside a protected one is not used, but it was read all the same.
  Store(R"({"password":"ignored-in-the-clear","password_protected":")" +
        ProtectedBase64("protected-secret") + "\"}");
  EXPECT_EQ(LoadRemoteControlSettings(database_).password, "protected-secret");
  for (const char* secret :
       {"read-in-the-clear", "written-secret", "protected-secret", "ignored-in-the-clear"}) {
    SCOPED_TRACE(secret);
    // The text is nothing but the secret, so exactly the marker must be left.
    EXPECT_EQ(Logger::Instance().redactor().RedactText(secret), kRedactedMarker);
  }
}

TEST_F(RemoteControlSettingsTest, UnrecoverablePasswordReadsAsNoneAndWarns) {
  Bytes foreign_blob;
  {
    // A blob of another user's key: made under another key folder.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "other-user").c_str(), 1);
    // The key folder follows XDG_CONFIG_HOME at the time of the call, so the variable is switched
    // just for this blob and put back before any load.
    Result<Bytes> blob = DpapiProtect(AsBytes("someone-elses"), "remote_control");
    ASSERT_TRUE(blob.ok());
    foreign_blob = *blob;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  // The cases break at different points: text that is not base64, no text at all, valid base64 of
  // bytes that are no blob, and a real blob whose key is not at hand. All four must end in the
  // same single warning.
  const std::string cases[] = {"not base64!", "", Base64Encode(AsBytes("QPB1 garbage")),
                               Base64Encode(foreign_blob)};
  for (const std::string& encoded : cases) {
    SCOPED_TRACE(encoded);
    const std::string stored = R"({"enabled":true,"password_protected":")" + encoded + "\"}";
    Store(stored);
    const std::size_t before = log_.Events("remote_control_password_unreadable").size();
    remote::RemoteControlConfig config = LoadRemoteControlSettings(database_);
    // Losing the password must not cost the other settings of the row.
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.password, "");
    auto warnings = log_.Events("remote_control_password_unreadable");
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back()["fields"]["error_code"], "crypto.dpapi.unprotect");
    EXPECT_EQ(Stored(), stored);  // left for the next save to replace
  }
}

TEST_F(RemoteControlSettingsTest, OverLongPasswordReadsAsNoneAndWarns) {
  // The limit is inclusive: exactly kMaxStoredPasswordBytes bytes still read back, and one more
  // reads as no password.
  const std::string longest(kMaxStoredPasswordBytes, 'p');
  const std::string longer = longest + "p";
  struct Case {
    std::string stored;
    std::string password;
  };
  // The last case shows that the limit also holds for a clear password, not just for one that was
  // unprotected first.
  const Case cases[] = {
      {R"({"password_protected":")" + ProtectedBase64(longest) + "\"}", longest},
      {R"({"password_protected":")" + ProtectedBase64(longer) + "\"}", ""},
      {R"({"password":")" + longer + "\"}", ""},
  };
  for (const Case& c : cases) {
    // Traces the expected length, which is 0 for both refused cases, instead of the long stored
    // text.
    SCOPED_TRACE(c.password.size());
    Store(c.stored);
    const std::size_t before = log_.Events("remote_control_password_unreadable").size();
    EXPECT_EQ(LoadRemoteControlSettings(database_).password, c.password);
    auto warnings = log_.Events("remote_control_password_unreadable");
    // A password of the longest length must load without a warning, and each longer one must add
    // exactly one.
    ASSERT_EQ(warnings.size(), before + (c.password.empty() ? 1 : 0));
    if (c.password.empty()) {
      // The blob itself could be unprotected here, so the code has to differ from the
      // "crypto.dpapi.unprotect" of an unreadable one.
      EXPECT_EQ(warnings.back()["fields"]["error_code"], "remote_control.password_too_long");
    }
  }
}

TEST_F(RemoteControlSettingsTest, PasswordThatCannotBeProtectedIsNotStored) {
  // The key folder cannot be made under a regular file.
  const fs::path blocker = dir_ / "blocker";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // key folder is tried.
  std::ofstream(blocker) << "x";
  ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
  // Saving still succeeds: the other settings are stored, and only the warning checked below tells
  // that the password was left out.
  ASSERT_TRUE(SaveRemoteControlSettings(database_, {true, 4460, false, kPassword}).ok());
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(Stored(), R"({"allow_remote_hosts":false,"enabled":true,"port":4460})");
  auto warnings = log_.Events("remote_control_password_not_saved");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["fields"]["error_code"], "crypto.dpapi.protect");

  // A plain value that cannot be migrated still never stays in the clear.
  Store(R"({"password":"c2VjcmV0LXBhc3N3"})");
  ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
  // The caller still gets the password from this load even though it could not be protected. The
  // check below then shows that the clear text has left the row, so this load was the last that
  // could read it there.
  EXPECT_EQ(LoadRemoteControlSettings(database_).password, kPassword);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(Stored().find(kPassword), std::string::npos);
}

// The two directions differ: loading has no way to return an error, so it logs one event and gives
// the defaults, while saving hands the error to its caller.
TEST_F(RemoteControlSettingsTest, ClosedDatabaseReadsDefaultsAndFailsToSave) {
  database_.Close();
  remote::RemoteControlConfig config = LoadRemoteControlSettings(database_);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.port, 4455);
  EXPECT_EQ(log_.Events("remote_control_read_failed").size(), 1u);
  Status saved = SaveRemoteControlSettings(database_, {true, 4455, false, kPassword});
  ASSERT_TRUE(saved.failed());
  // The database error comes through unchanged, with its own code.
  EXPECT_EQ(saved.error().code, "db.not_open");
}

}  // namespace
}  // namespace quarnelo::test
