// Remote control in a running engine, driven by the test client over the control channel and by a
// `ws` peer (tests/remote/peers/engine_peer.js under Debian's node): settings applied and
// reported, a held port, restarts from the stored settings, managed mode, and a shutdown while a
// peer floods the server. Clients of another user misbehave byte by byte
// (tests/remote/peers/raw_peer.py, run as another account).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/remote_control_settings.h"
#include "app/runtime_descriptor.h"
#include "engine_fixture.h"
#include "app/remote_test_support.h"
#include "core/crypto.h"
#include "core/database.h"
#include "remote/remote_control.h"
#include "remote/remote_test_support.h"
#include "support/eventually.h"
#include "support/other_user.h"
#include "support/test_client.h"

namespace quarnelo::test {
namespace {

namespace remote_testing = ::quarnelo::testing;

bool Listening(std::uint16_t port) {
  return platform::ConnectTcp4Loopback(port, "test.connect", "connect").ok();
}

// A running peer script whose JSON lines are read back from its output file.
class Peer {
 public:
  Peer(const fs::path& output, shell::LaunchOptions options) : output_(output) {
    options.stdout_file = output;
    options.stderr_file = output.string() + ".err";
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok());
    if (process.ok()) process_.emplace(std::move(process).value());
  }

  // The first line with `event`, waiting up to `timeout`; null when none came.
  Json AwaitLine(const std::string& event, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      std::ifstream in(output_);
      for (std::string line; std::getline(in, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("event", "") == event) return parsed;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no " << event << " line; output: " << ReadAll(output_);
    return nullptr;
  }
  std::optional<int> Wait() { return process_ ? process_->Wait(20s) : std::nullopt; }
  // Every line with `event` so far.
  std::vector<Json> Lines(const std::string& event) const {
    std::vector<Json> lines;
    std::ifstream in(output_);
    for (std::string line; std::getline(in, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == event) lines.push_back(parsed);
    }
    return lines;
  }
  std::string Errors() const { return ReadAll(output_.string() + ".err"); }

 private:
  fs::path output_;
  std::optional<shell::EngineProcess> process_;
};

class RemoteControlEngineTest : public EngineFixture {
 protected:
  void StartEngine(std::vector<std::string> extra = {}) {
    engine_.emplace(LaunchOnWorkspace(std::move(extra), "engine" + std::to_string(++launches_)));
    ASSERT_TRUE(WaitForDescriptor(*engine_));
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    ASSERT_TRUE(descriptor.ok()) << descriptor.error().code;
    descriptor_ = std::move(descriptor).value();
    Result<TestClient> client = TestClient::Connect(descriptor_.pipe_name);
    ASSERT_TRUE(client.ok()) << client.error().message;
    HelloOptions hello;
    hello.workspace_id = workspace_id_;
    hello.session_token = token_;
    Result<control::Response> reply = client->Handshake(hello);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply->server_hello().accepted()) << reply->error().message();
    client_.emplace(std::move(client).value());
  }

  control::RemoteControlSettings Set(bool enabled, std::uint16_t port, bool regenerate = false) {
    control::Request request;
    auto* set = request.mutable_set_remote_control();
    set->set_enabled(enabled);
    set->set_port(port);
    set->set_regenerate_password(regenerate);
    Result<control::Response> reply = client_->Call(request, 10s);
    EXPECT_TRUE(reply.ok());
    EXPECT_TRUE(reply.ok() && reply->has_set_remote_control()) << reply->DebugString();
    return reply.ok() ? reply->set_remote_control().settings() : control::RemoteControlSettings();
  }
  control::RemoteControlSettings Get(bool reveal = false) {
    control::Request request;
    request.mutable_get_remote_control()->set_reveal_password(reveal);
    Result<control::Response> reply = client_->Call(request);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply->get_remote_control().settings() : control::RemoteControlSettings();
  }

  // ShutdownRequest; the engine's exit code.
  std::optional<int> Stop() {
    Result<control::Response> reply = client_->Call(
        ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
    EXPECT_TRUE(reply.ok() && reply->shutdown().accepted());
    client_.reset();
    std::optional<int> code = engine_->Wait(30s);
    engine_.reset();
    fs::remove(DescriptorPath());  // a relaunch waits for its own
    return code;
  }

  // engine_peer.js, a `ws` client that identifies with `password`.
  Peer StartPeer(std::uint16_t port, const std::string& password, std::vector<std::string> mode) {
    shell::LaunchOptions options;
    options.program = "/usr/bin/env";
    options.arguments = {"node", std::string(QUARNELO_REMOTE_PEERS_DIR) + "/engine_peer.js",
                         std::to_string(port), password};
    options.arguments.insert(options.arguments.end(), mode.begin(), mode.end());
    options.environment = {{"NODE_PATH", "/usr/share/nodejs"}};
    return Peer(dir_ / ("peer" + std::to_string(++peers_) + ".out"), std::move(options));
  }

  // raw_peer.py run as another account (OtherUser): `mode`, the port, then `arguments`.
  // REQUIRES: root, and such an account.
  Peer StartOtherUsersPeer(const std::string& mode, std::uint16_t port,
                           const std::vector<int>& arguments) {
    const OtherAccount other = OtherUser().value();
    shell::LaunchOptions options;
    options.program = "/usr/bin/setpriv";
    options.arguments = {"--reuid=" + std::to_string(other.uid), "--regid=" + std::to_string(other.gid),
                         "--clear-groups", "/usr/bin/python3",
                         std::string(QUARNELO_REMOTE_PEERS_DIR) + "/raw_peer.py", mode,
                         std::to_string(port)};
    for (const int argument : arguments) options.arguments.push_back(std::to_string(argument));
    return Peer(dir_ / ("peer" + std::to_string(++peers_) + ".out"), std::move(options));
  }

  std::string EngineErrors() const { return ReadAll(dir_ / ("engine" + std::to_string(launches_) + ".err")); }

  std::optional<shell::EngineProcess> engine_;
  std::optional<TestClient> client_;
  RuntimeDescriptor descriptor_;
  int launches_ = 0;
  int peers_ = 0;
};

TEST_F(RemoteControlEngineTest, PeerIsServedCountedAndDisconnectedWhenDisabled) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  control::RemoteControlSettings initial = Get(true);
  EXPECT_FALSE(initial.enabled());
  EXPECT_FALSE(initial.running());
  EXPECT_EQ(initial.port(), 4455u);
  EXPECT_EQ(initial.password(), "");

  const std::uint16_t port = FreePort();
  control::RemoteControlSettings set = Set(true, port);
  EXPECT_TRUE(set.running()) << set.last_error();
  EXPECT_EQ(set.password().size(), 16u);
  EXPECT_EQ(Get(false).password(), "");

  Peer peer = StartPeer(port, set.password(), {"hold"});
  EXPECT_EQ(peer.AwaitLine("response"),
            (Json{{"event", "response"}, {"type", "GetVersion"}, {"code", 100}, {"platform", "linux"}}));
  EXPECT_EQ(Get().connected_clients(), 1u);

  control::RemoteControlSettings off = Set(false, port);
  EXPECT_FALSE(off.running());
  EXPECT_EQ(off.password(), set.password());
  EXPECT_FALSE(peer.AwaitLine("close").is_null());
  EXPECT_EQ(peer.Wait(), std::optional<int>(0));
  EXPECT_EQ(Get().connected_clients(), 0u);
  EXPECT_FALSE(Listening(port));

  EXPECT_EQ(Stop(), std::optional<int>(0));
  EXPECT_EQ(ReadAll(LogFile()).find(set.password()), std::string::npos);
}

TEST_F(RemoteControlEngineTest, HeldPortIsReportedAndRestartsListenFromStoredSettings) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    control::RemoteControlSettings failed = Set(true, held.port());
    EXPECT_FALSE(failed.running());
    EXPECT_FALSE(failed.last_error().empty());
    EXPECT_EQ(Get().last_error(), failed.last_error());
  }
  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  EXPECT_EQ(Get().last_error(), "");
  EXPECT_EQ(Stop(), std::optional<int>(0));

  // The stored settings start the listener again, with the same password.
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  EXPECT_TRUE(Get().running());
  Peer peer = StartPeer(port, password, {"hold"});
  EXPECT_EQ(peer.AwaitLine("response").value("code", 0), 100);
  EXPECT_EQ(Stop(), std::optional<int>(0));
  EXPECT_EQ(peer.Wait(), std::optional<int>(0));
  EXPECT_EQ(ReadAll(LogFile()).find(password), std::string::npos);
}

// A stored password the engine cannot use is dropped with a warning that says why and that a new
// one will be made: the restarted engine makes it, stores it in place of the old one and listens.
TEST_F(RemoteControlEngineTest, UnusableStoredPasswordIsReplacedAndTheListenerStarts) {
  struct Case {
    std::string name;
    std::string protected_password;  // the "password_protected" text
    std::string error_code;
  };
  Result<Bytes> over_long =
      DpapiProtect(AsBytes(std::string(kMaxStoredPasswordBytes + 1, 'p')), "remote_control");
  ASSERT_TRUE(over_long.ok());
  const Case cases[] = {
      {"over-long", Base64Encode(*over_long), "remote_control.password_too_long"},
      {"unreadable", Base64Encode(AsBytes("not a protected blob")), "crypto.dpapi.unprotect"},
  };
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const std::uint16_t port = FreePort();
  const std::string first = Set(true, port).password();
  EXPECT_EQ(Stop(), std::optional<int>(0));

  const fs::path database_path = Root() / "data" / "quarnelo.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::string stored = R"({"allow_remote_hosts":false,"enabled":true,"password_protected":")" +
                                 c.protected_password + R"(","port":)" + std::to_string(port) + "}";
      EngineDatabase database;
      ASSERT_TRUE(database.Open(database_path).ok());
      ASSERT_TRUE(database.SetMetadata("remote_control", stored).ok());
    }
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    control::RemoteControlSettings settings = Get(true);
    EXPECT_TRUE(settings.running()) << settings.last_error();
    EXPECT_EQ(settings.last_error(), "");
    EXPECT_EQ(settings.password().size(), 16u);
    EXPECT_NE(settings.password(), first);
    {
      EngineDatabase database;
      ASSERT_TRUE(database.Open(database_path).ok());
      EXPECT_EQ(LoadRemoteControlSettings(database).password, settings.password());
    }
    remote_testing::RawClient peer(port);
    EXPECT_TRUE(remote_testing::Identify(peer, settings.password()));
    std::optional<Json> warning = FindRecord("remote_control_password_unreadable");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ((*warning)["level"], "warn");
    EXPECT_EQ((*warning)["fields"]["error_code"], c.error_code);
    EXPECT_EQ(Stop(), std::optional<int>(0));
    EXPECT_EQ(ReadAll(LogFile()).find(settings.password()), std::string::npos);
    fs::remove(LogFile());  // the next case's warning is its own
  }
}

TEST_F(RemoteControlEngineTest, ManagedEngineDefersTheListener) {
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  const std::uint16_t port = FreePort();
  EXPECT_TRUE(Set(true, port).running());  // an explicit request starts it
  EXPECT_EQ(Stop(), std::optional<int>(0));

  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  control::RemoteControlSettings settings = Get();
  EXPECT_TRUE(settings.enabled());
  EXPECT_FALSE(settings.running());
  EXPECT_FALSE(Listening(port));
  std::size_t deferred = 0;  // one per managed start
  for (const Json& record : LogRecords()) deferred += record.value("event", "") == "remote_start_deferred";
  EXPECT_EQ(deferred, 2u);
  EXPECT_EQ(Stop(), std::optional<int>(0));
}

TEST_F(RemoteControlEngineTest, ShutdownWhileAPeerFloodsEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  Peer peer = StartPeer(port, password, {"flood"});
  // The peer says it floods only once answers have come back for a while: at its first answer, a
  // loaded machine could shut the engine down before it answered another, and the close then
  // showed no flood at all.
  const Json started = peer.AwaitLine("flooding");
  ASSERT_TRUE(started.is_object());
  const int flooding = started.value("answered", 0);
  ASSERT_GT(flooding, 1);
  EXPECT_EQ(Stop(), std::optional<int>(0));
  Json closed = peer.AwaitLine("close");
  EXPECT_GE(closed.value("answered", 0), flooding);
  EXPECT_EQ(peer.Wait(), std::optional<int>(0));
  const std::string errors = EngineErrors();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  EXPECT_TRUE(HasRecord("shutdown_complete"));
}

TEST_F(RemoteControlEngineTest, PeerSwitchesScenesThatThePipeClientSees) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  control::Request create;
  create.mutable_create_scene()->set_name("Remote Stage");
  Result<control::Response> created = client_->Call(create);
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->error().code(), control::ERROR_CODE_OK) << created->error().message();
  const std::string scene_id = created->create_scene().scene().scene_id();
  ASSERT_FALSE(scene_id.empty()) << created->DebugString();
  client_->inbox().clear();  // the creation's own events

  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  Peer peer = StartPeer(port, password, {"switch", "Remote Stage"});
  EXPECT_EQ(peer.AwaitLine("response").value("code", 0), 100);
  Result<control::Envelope> changed = client_->AwaitEvent(control::Event::kScenesChanged);
  ASSERT_TRUE(changed.ok()) << changed.error().code;
  EXPECT_EQ(changed->event().scenes_changed().active_scene_id(), scene_id);
  EXPECT_EQ(Get().connected_clients(), 1u);
  EXPECT_EQ(Stop(), std::optional<int>(0));
  EXPECT_EQ(peer.Wait(), std::optional<int>(0));
}

TEST_F(RemoteControlEngineTest, PeerMutesAndReadsAMixerTrackThatThePipeClientSees) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  control::Request add;
  add.mutable_add_audio_track()->set_kind(control::AUDIO_DEVICE_KIND_SCENE_SOURCE);
  add.mutable_add_audio_track()->set_device_id("source:remote-item");
  Result<control::Response> added = client_->Call(add);
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(added->has_add_audio_track()) << added->DebugString();
  const std::string track_id = added->add_audio_track().track().track_id();
  client_->inbox().clear();  // the addition's own event

  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  Peer muter = StartPeer(port, password,
                         {"request", "SetInputMute",
                          R"({"inputName":"source:remote-item","inputMuted":true})"});
  const Json muted = muter.AwaitLine("response");
  EXPECT_EQ(muted.value("code", 0), 100) << muted.dump();
  ASSERT_TRUE(client_->AwaitEvent(control::Event::kAudioMixerChanged).ok());
  control::Request get;
  get.mutable_get_audio_mixer();
  Result<control::Response> mixer = client_->Call(get);
  ASSERT_TRUE(mixer.ok());
  ASSERT_EQ(mixer->get_audio_mixer().mixer().tracks_size(), 1);
  EXPECT_TRUE(mixer->get_audio_mixer().mixer().tracks(0).muted());

  Peer reader = StartPeer(port, password, {"request", "GetInputList", "{}"});
  const Json listed = reader.AwaitLine("response");
  EXPECT_EQ(listed.value("code", 0), 100);
  const Json inputs = listed.is_object() ? listed["data"]["inputs"] : Json();
  ASSERT_TRUE(inputs.is_array() && inputs.size() == 1) << listed.dump();
  EXPECT_EQ(inputs[0].value("inputUuid", ""), track_id);
  EXPECT_EQ(Stop(), std::optional<int>(0));
  EXPECT_EQ(muter.Wait(), std::optional<int>(0));
  EXPECT_EQ(reader.Wait(), std::optional<int>(0));
}

// One message nested 300,000 levels deep, sent right after the Hello without any password, used
// to end the engine (the copy of the client's tree recursed once per level). It is refused while
// parsing now, like anything nested deeper than 64 levels; the engine and its other clients carry
// on. Before identifying, a message may hold no more than 64 KiB (a larger one is refused at its
// header, and the connection may close under the writer), so the deepest message that reaches the
// parser from such a client has some 32,000 levels; the 300,000 come from an identified client.
TEST_F(RemoteControlEngineTest, DeeplyNestedMessagesAreRefusedAndTheEngineLives) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };

  remote_testing::RawClient served(port);
  ASSERT_TRUE(remote_testing::Identify(served, password));
  // The arrays sit two levels down: 64 in all, the most that is served.
  ASSERT_TRUE(served.Send(remote_testing::TextFrame(
      R"({"op":6,"d":{"requestType":"GetVersion","requestId":"at the bound","x":)" + nested(62) +
      "}}")));
  EXPECT_EQ(served.ReadJson(15000)["d"]["requestStatus"]["code"], 100);

  struct Attack {
    int levels;
    bool identified;
  };
  for (const Attack attack : {Attack{1'000, false}, Attack{32'000, false}, Attack{300'000, true}}) {
    SCOPED_TRACE(attack.levels);
    remote_testing::RawClient attacker(port);
    if (attack.identified) {
      ASSERT_TRUE(remote_testing::Identify(attacker, password));
    } else {
      ASSERT_TRUE(remote_testing::Hello(attacker).is_object());
    }
    const std::string message = (attack.identified ? R"({"op":6,"d":{"requestType":"GetVersion","requestId":"deep","x":)"
                                                   : R"({"op":1,"d":{"rpcVersion":1,"a":)") +
                                nested(attack.levels) + "}}";
    ASSERT_LT(message.size(), attack.identified ? remote::kMaxMessageBytes
                                                : remote::kMaxUnidentifiedMessageBytes);
    ASSERT_TRUE(attacker.Send(remote_testing::TextFrame(message)));
    const auto closed = attacker.ReadFrame(15000);
    ASSERT_TRUE(closed.has_value()) << "no close frame: " << EngineErrors();
    EXPECT_EQ(closed->close_code(), 4002);
    EXPECT_EQ(closed->close_reason(), "not a protocol message");
  }

  ASSERT_TRUE(served.SendJson(remote_testing::RequestMessage("GetVersion")));
  EXPECT_EQ(served.ReadJson(15000)["d"]["requestStatus"]["code"], 100);
  Result<control::Response> pong = client_->Call(PingRequest(31));
  ASSERT_TRUE(pong.ok()) << EngineErrors();
  EXPECT_EQ(pong->ping().nonce(), 31u);
  EXPECT_EQ(Stop(), std::optional<int>(0));
}

// Clients of another user on the machine: a flood of failed Identify messages leaves a few records
// and one count instead of rotating the log away; eight clients that connect and say nothing make
// way, one by one, for clients that identify; once all eight slots are identified, newcomers are
// refused, again within the log's limit.
TEST_F(RemoteControlEngineTest, OtherClientsCannotFloodTheLogOrLockTheControllerOut) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const std::uint16_t port = FreePort();
  const std::string password = Set(true, port).password();
  const std::uintmax_t log_before = fs::file_size(LogFile());

  constexpr int kFailedIdentifies = 200;
  for (int i = 0; i < kFailedIdentifies; ++i) {
    SCOPED_TRACE(i);
    remote_testing::RawClient guesser(port);
    const Json hello = remote_testing::Hello(guesser);
    ASSERT_TRUE(hello.is_object());
    ASSERT_TRUE(guesser.SendJson(remote_testing::IdentifyMessage(hello, "guess")));
    const auto closed = guesser.ReadFrame(15000);
    ASSERT_TRUE(closed.has_value());
    ASSERT_EQ(closed->close_code(), 4009);
  }

  std::vector<std::unique_ptr<remote_testing::RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<remote_testing::RawClient>(port));
    ASSERT_TRUE(remote_testing::Hello(*silent.back()).is_object()) << i;
  }
  std::vector<std::unique_ptr<remote_testing::RawClient>> controllers;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    controllers.push_back(std::make_unique<remote_testing::RawClient>(port));
    ASSERT_TRUE(remote_testing::Identify(*controllers.back(), password));
    EXPECT_TRUE(silent[i]->WaitForEnd(15000)) << "the oldest silent client made room";
    EXPECT_EQ(silent[i]->pending(), "") << "ended without a close frame";
  }
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    SCOPED_TRACE(i);
    remote_testing::RawClient late(port);
    ASSERT_TRUE(late.Send(remote_testing::UpgradeRequest()));
    EXPECT_TRUE(late.WaitForEnd(15000));
    EXPECT_EQ(late.pending(), "") << "refused without a reply";
  }
  for (auto& controller : controllers) {
    ASSERT_TRUE(controller->SendJson(remote_testing::RequestMessage("GetVersion")));
    EXPECT_EQ(controller->ReadJson(15000)["d"]["requestStatus"]["code"], 100);
  }
  // Over two hundred records would be some 60 KB.
  EXPECT_LT(fs::file_size(LogFile()) - log_before, 16u * 1024) << "the log grew with the flood";
  EXPECT_EQ(Stop(), std::optional<int>(0));

  struct Limited {
    const char* event;
    std::uint64_t occurrences;
  };
  const Limited limited[] = {{"auth_failed", kFailedIdentifies},
                             {"connection_evicted", silent.size()},
                             {"connection_refused", kRefused}};
  // Five records a minute; the rest is counted in summaries, the last one written at the stop.
  for (const Limited& l : limited) {
    SCOPED_TRACE(l.event);
    std::uint64_t written = 0;
    std::uint64_t summarised = 0;
    std::uint64_t summaries = 0;
    for (const Json& record : LogRecords()) {
      const std::string event = record.value("event", "");
      if (event == l.event) ++written;
      if (event == std::string(l.event) + "_summary") {
        ++summaries;
        summarised += record["fields"].value("count", std::uint64_t{0});
      }
    }
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(written, 5 * summaries);
    EXPECT_EQ(written + summarised, l.occurrences);
  }
}

// Clients of another user of the machine, who need no password to reach the port.
class RemoteControlOtherUserTest : public RemoteControlEngineTest {
 protected:
  void SetUp() override {
    RemoteControlEngineTest::SetUp();
    if (const std::string why_not = WhyNotRootForOtherUsers(); !why_not.empty()) {
      GTEST_SKIP() << "running the clients as another user: " << why_not;
    }
  }

  // An engine with remote control on `port_`.
  void StartListening() {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    port_ = FreePort();
    ASSERT_TRUE(Set(true, port_).running());
  }

  // Asks the engine to end and waits up to 30 s for it; its exit code and how long that took.
  struct Ended {
    std::optional<int> code;
    std::chrono::milliseconds took;
  };
  Ended TimedShutdown() {
    Result<control::Response> reply = client_->Call(
        ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
    EXPECT_TRUE(reply.ok() && reply->shutdown().accepted());
    client_.reset();
    const auto asked = std::chrono::steady_clock::now();
    Ended ended{engine_->Wait(30s), {}};
    ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    engine_.reset();
    fs::remove(DescriptorPath());  // a relaunch waits for its own
    return ended;
  }

  std::uint16_t port_ = 0;
};

// An Identify of 1 MiB, an array of empty objects, sent right after the Hello without a password,
// kept a connection thread parsing for half a minute. A connection that has not identified may send
// nothing above 64 KiB: the message is refused at its frame header, before it is received.
TEST_F(RemoteControlOtherUserTest, AWideIdentifyIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartListening());
  Peer peer = StartOtherUsersPeer("wide", port_, {1});
  ASSERT_EQ(peer.Wait(), std::optional<int>(0)) << peer.Errors();
  const std::vector<Json> answers = peer.Lines("answered");
  ASSERT_EQ(answers.size(), 1u) << peer.Errors();
  EXPECT_EQ(answers[0].value("code", 0), 4002) << answers[0].dump();
  EXPECT_EQ(answers[0].value("reason", ""), "not a protocol message");
  EXPECT_LT(answers[0].value("ms", 99'999), 1000) << "answered within a second";
  Result<control::Response> pong = client_->Call(PingRequest(7));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->ping().nonce(), 7u);
  EXPECT_EQ(Stop(), std::optional<int>(0));
}

// Eight of them in flight do not hold the engine when it is asked to end: it is gone within 2 s.
// A sanitizer build's exit alone (its leak check after the engine has stopped) takes over a second
// now and then on a loaded machine, so the bound grows by the time the same engine takes to end
// with no client on its port, measured just before; an idle machine's takes a tenth of a second.
// Connection threads that held the shutdown held it for the identify deadline (10 s) or longer.
TEST_F(RemoteControlOtherUserTest, EightWideIdentifiesDoNotHoldTheShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartListening());
  const Ended plain = TimedShutdown();
  ASSERT_EQ(plain.code, std::optional<int>(0));
  ASSERT_NO_FATAL_FAILURE(StartListening());
  Peer peer = StartOtherUsersPeer("wide", port_, {8});
  ASSERT_TRUE(peer.AwaitLine("sending").is_object());
  const Ended wide = TimedShutdown();
  EXPECT_EQ(wide.code, std::optional<int>(0));
  EXPECT_LE(wide.took, 2s + 3 * plain.took)
      << "the engine still ran " << wide.took.count() << " ms later; with no client it ended in "
      << plain.took.count() << " ms";
  ASSERT_EQ(peer.Wait(), std::optional<int>(0)) << peer.Errors();
  // Refused, or ended by the shutdown without a close frame when it came first.
  const std::vector<Json> answers = peer.Lines("answered");
  EXPECT_EQ(answers.size(), 8u) << peer.Errors();
  for (const Json& answer : answers) {
    EXPECT_TRUE(answer.value("code", -1) == 4002 || answer.value("code", -1) == 0) << answer.dump();
  }
}

// One unmasked frame per connection, from several clients at once, wrote a warning each until the
// log rotated the start-up records away. Now five a minute are written and the rest counted.
TEST_F(RemoteControlOtherUserTest, UnmaskedFramesDoNotFloodTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartListening());
  const std::uintmax_t log_before = fs::file_size(LogFile());
  Peer peer = StartOtherUsersPeer("unmasked", port_, {4, 150});
  ASSERT_EQ(peer.Wait(), std::optional<int>(0)) << peer.Errors();
  const Json flooded = peer.AwaitLine("flooded");
  const std::uint64_t sent = flooded.value("sent", std::uint64_t{0});
  EXPECT_GE(sent, 300u) << flooded.dump();
  // A record each would be some 130 KB.
  EXPECT_LT(fs::file_size(LogFile()) - log_before, 16u * 1024) << "the log grew with the flood";
  EXPECT_TRUE(HasRecord("startup_complete"));
  EXPECT_EQ(Stop(), std::optional<int>(0));
  std::uint64_t written = 0;
  std::uint64_t summarised = 0;
  for (const Json& record : LogRecords()) {
    const std::string event = record.value("event", "");
    if (event == "protocol_error") ++written;
    if (event == "protocol_error_summary") summarised += record["fields"].value("count", 0u);
  }
  EXPECT_LE(written, 5u);
  EXPECT_EQ(written + summarised, sent);
}

// Eight clients that send pings and never read their pongs held their connection threads in a
// blocking send, past the identify deadline and for good. Sends now wait no longer than the
// deadline: each connection ends at it, 10 s after its Hello.
TEST_F(RemoteControlOtherUserTest, ClientsThatNeverReadAreClosedAtTheIdentifyDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartListening());
  Peer peer = StartOtherUsersPeer("pings", port_, {8, 16});
  ASSERT_EQ(peer.Wait(), std::optional<int>(0)) << peer.Errors();
  EXPECT_TRUE(peer.Lines("open").empty()) << "still open 16 s after their Hello";
  const std::vector<Json> ended = peer.Lines("ended");
  EXPECT_EQ(ended.size(), 8u);
  for (const Json& end : ended) {
    SCOPED_TRACE(end.dump());
    EXPECT_GE(end.value("ms", 0), 9000) << "ended before the deadline";
    EXPECT_GT(end.value("sent", 0), 256 * 1024) << "pings went on until the server stopped reading";
  }
  EXPECT_TRUE(Eventually([&] { return Get().connected_clients() == 0; }));
  EXPECT_EQ(Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace quarnelo::test
