// The remote-control adapter on a real server and database, and the hotkey bridge: what each
// operation applies, reports, logs and persists, in the order the control channel relies on.
#include "app/remote_control_adapter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/remote_control_settings.h"
#include "app/scene_collections_startup.h"
#include "app/remote_test_support.h"
#include "support/log_capture.h"

namespace quarnelo::test {
namespace {

// The tests build their own adapters over the database of the base fixture. A check can therefore
// compare three views of one setting: the adapter's answer, the running server and the stored
// value.
class RemoteControlAdapterTest : public RemoteSettingsFixture {
 protected:
  // Runs after a failed assertion too, and for tests that never started this server. It is stopped
  // first, so it no longer serves while the base fixture tears down.
  void TearDown() override {
    server_.Stop();
    RemoteSettingsFixture::TearDown();
  }
  // Loads from the database on each call, so it shows what was really stored and not what an
  // adapter remembers.
  remote::RemoteControlConfig Persisted() { return LoadRemoteControlSettings(database_); }

  // Declared before the server and so destroyed after it: the capture outlives everything the
  // server does.
  testing::CapturedLog log_;
  remote::RemoteControl server_;
};

TEST_F(RemoteControlAdapterTest, SetAppliesReportsAndPersists) {
  // The arguments of SetRemoteControl below are, in order: enabled, port, whether remote hosts are
  // allowed, and whether to make a new password.
  EngineRemoteController adapter(&server_, &database_);
  const std::uint16_t port = FreePort();

  // First call with nothing stored: a password is made although none was asked for.
  ipc::RemoteControlSettings set = adapter.SetRemoteControl(true, port, false, false);
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.port, port);
  EXPECT_TRUE(set.running);
  EXPECT_EQ(set.last_error, "");
  // A set answers with the password unasked, unlike a read, so a client learns a newly made one at
  // once.
  EXPECT_EQ(set.password.size(), 16u);
  EXPECT_TRUE(server_.IsRunning());
  EXPECT_EQ(server_.Port(), port);
  auto started = log_.Events("remote_control_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["port"], port);
  EXPECT_EQ(Persisted().password, set.password);
  EXPECT_EQ(Persisted().port, port);

  // Reading hides the password unless asked.
  EXPECT_EQ(adapter.GetRemoteControl(false).password, "");
  EXPECT_EQ(adapter.GetRemoteControl(true).password, set.password);
  EXPECT_TRUE(adapter.GetRemoteControl(false).running);

  // The stored password is kept unless a new one is asked for.
  EXPECT_EQ(adapter.SetRemoteControl(true, port, false, false).password, set.password);
  const std::string regenerated = adapter.SetRemoteControl(true, port, false, true).password;
  EXPECT_NE(regenerated, set.password);
  EXPECT_EQ(regenerated.size(), 16u);
  EXPECT_EQ(Persisted().password, regenerated);

  // Disabling stops the server, logs nothing of its own, persists and still reveals the password.
  auto adapter_records = [&] {
    // Counts only the adapter's own component, since the server may log its stop under another
    // one.
    std::size_t count = 0;
    for (const auto& record : log_.Records()) count += record["component"] == "app.engine";
    return count;
  };
  // Taken after the earlier sets, which have logged already; only a difference from here on
  // counts.
  const std::size_t logged = adapter_records();
  // Remote hosts are allowed in the same call that disables the server, which shows that the other
  // settings are stored even when nothing is started.
  ipc::RemoteControlSettings off = adapter.SetRemoteControl(false, port, true, false);
  EXPECT_FALSE(off.running);
  EXPECT_FALSE(server_.IsRunning());
  EXPECT_EQ(off.password, regenerated);
  EXPECT_EQ(adapter_records(), logged);
  remote::RemoteControlConfig persisted = Persisted();
  EXPECT_FALSE(persisted.enabled);
  EXPECT_TRUE(persisted.allow_remote_hosts);
  // No password reached the log.
  for (const auto& record : log_.Records()) {
    // Searches the whole serialized record, so a password in a message or in any field is found.
    // Both the first password and its replacement are looked for.
    EXPECT_EQ(record.dump().find(regenerated), std::string::npos) << record.dump();
    EXPECT_EQ(record.dump().find(set.password), std::string::npos) << record.dump();
  }
}

TEST_F(RemoteControlAdapterTest, ApplyErrorIsReportedUntilTheNextSet) {
  EngineRemoteController adapter(&server_, &database_);
  // Keeps the port occupied so that the server cannot listen on it and the set fails to start.
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  ipc::RemoteControlSettings set = adapter.SetRemoteControl(true, held.port(), false, false);
  EXPECT_FALSE(set.running);
  EXPECT_NE(set.last_error.find(std::to_string(held.port())), std::string::npos) << set.last_error;
  // A password is made even though the start failed.
  EXPECT_FALSE(set.password.empty());
  auto failed = log_.Events("remote_control_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["fields"]["error"], set.last_error);
  EXPECT_EQ(log_.Events("remote_control_started").size(), 0u);
  // Persisted all the same, and still reported by a later read.
  EXPECT_TRUE(Persisted().enabled);
  EXPECT_EQ(Persisted().port, held.port());
  EXPECT_EQ(adapter.GetRemoteControl(false).last_error, set.last_error);

  // Only the port's availability changes; the same settings now start the server and clear the
  // error.
  held.Release();
  ipc::RemoteControlSettings again = adapter.SetRemoteControl(true, held.port(), false, false);
  EXPECT_TRUE(again.running);
  EXPECT_EQ(again.last_error, "");
}

TEST_F(RemoteControlAdapterTest, StartAppliesOnlyEnabledStoredSettings) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool running;
    std::string last_error;
    std::string password;  // when running; kNew: a new one, made and stored at start
  };
  // A marker, not a password: it has 5 characters, while a made password has 16.
  const std::string kNew = "<new>";
  const std::uint16_t port = FreePort();
  // Saves through the real code and reads back the raw stored text, so a case can put the
  // protected form in place again later. Each call overwrites the previous one.
  auto protected_settings = [&](const std::string& password) {
    EXPECT_TRUE(SaveRemoteControlSettings(database_, {true, port, false, password}).ok());
    return *ReadMetadataValue(database_, "remote_control").value();
  };
  const std::string usable = protected_settings("stored-password-1");
  // One byte over the limit: saving accepts it, but loading drops it.
  const std::string over_long = protected_settings(std::string(kMaxStoredPasswordBytes + 1, 'p'));
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, "", ""},
      {"disabled", R"({"enabled":false,"port":4455})", false, "", ""},
      {"enabled without a password", R"({"enabled":true})", false,
       "The control channel needs a password", ""},
      {"enabled with a password", usable, true, "", "stored-password-1"},
      // A password dropped while reading is replaced, as its warning says.
      {"enabled with an over-long password", over_long, true, "", kNew},
      {"enabled with an unreadable password",
       R"({"enabled":true,"password_protected":"bm90IGEgYmxvYg==","port":)" + std::to_string(port) +
           "}",
       true, "", kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored.value_or(""));
    // The log is shared by all cases, so failures are counted as a difference. The third case
    // raises the count from 0 to 1; the fourth starts at 1 and must still find 1.
    const std::size_t failures = log_.Events("remote_control_failed").size();
    // A fresh server for each case, gone at the end of its iteration. The last three cases listen
    // on the same port, so the previous server must have released it.
    remote::RemoteControl server;
    EngineRemoteController adapter(&server, &database_);
    adapter.StartRemoteControl();
    ipc::RemoteControlSettings settings = adapter.GetRemoteControl(true);
    EXPECT_EQ(settings.running, c.running);
    EXPECT_EQ(settings.last_error, c.last_error);
    EXPECT_EQ(log_.Events("remote_control_failed").size(), failures + (c.last_error.empty() ? 0 : 1));
    if (!c.running) continue;
    EXPECT_EQ(server.Port(), port);
    if (c.password == kNew) {
      EXPECT_EQ(settings.password.size(), 16u);
      // The new password must be stored as well, or the next start would not find the one reported
      // here.
      EXPECT_EQ(Persisted().password, settings.password);
    } else {
      EXPECT_EQ(settings.password, c.password);
    }
  }
}

TEST(EngineHotkeyBridgeTest, NamesCallTheirFirstCallback) {
  EngineHotkeyBridge bridge;
  std::vector<std::string> calls;
  bridge.AddHotkey("Answer.True", [&] { calls.push_back("true"); return true; });
  bridge.AddHotkey("Answer.False", [&] { calls.push_back("false"); return false; });
  // A repeated name neither replaces nor joins the first callback. If it replaced it, the trigger
  // below would return false and record "second".
  bridge.AddHotkey("Answer.True", [&] { calls.push_back("second"); return false; });
  EXPECT_TRUE(bridge.TriggerHotkey("Answer.True"));
  EXPECT_FALSE(bridge.TriggerHotkey("Answer.False"));
  // Names match by exact case. An unknown name gives false, just like a callback that returns
  // false, so the recorded calls tell the two apart.
  EXPECT_FALSE(bridge.TriggerHotkey("answer.true"));
  EXPECT_FALSE(bridge.TriggerHotkey(""));
  EXPECT_EQ(calls, (std::vector<std::string>{"true", "false"}));
}

}  // namespace
}  // namespace quarnelo::test
