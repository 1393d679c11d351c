// A running engine as a control client sees it: the handshake with the session token, the
// session-level requests, heartbeats, every subsystem present, and the end of the engine by a
// ShutdownRequest or a console signal.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/runtime_descriptor.h"
#include "engine_fixture.h"
#include "support/test_client.h"

namespace quarnelo::test {
namespace {

class EngineSessionTest : public EngineFixture {
 protected:
  // Launches the engine, waits for its descriptor and reads it.
  void StartEngine(std::vector<std::string> extra = {}) {
    engine_.emplace(LaunchOnWorkspace(std::move(extra)));
    ASSERT_TRUE(WaitForDescriptor(*engine_));
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    ASSERT_TRUE(descriptor.ok()) << descriptor.error().code;
    descriptor_ = std::move(descriptor).value();
  }

  HelloOptions Hello(Bytes token) const {
    HelloOptions hello;
    hello.workspace_id = workspace_id_;
    hello.session_token = std::move(token);
    return hello;
  }

  // A client that completed the handshake.
  TestClient Connected() {
    Result<TestClient> client = TestClient::Connect(descriptor_.pipe_name);
    EXPECT_TRUE(client.ok()) << client.error().message;
    Result<control::Response> hello = client->Handshake(Hello(token_));
    EXPECT_TRUE(hello.ok());
    EXPECT_TRUE(hello->server_hello().accepted()) << hello->error().message();
    return std::move(client).value();
  }

  int StopWithSignal() {
    EXPECT_TRUE(engine_->Signal(SIGINT));
    return engine_->Wait(20s).value_or(-1);
  }

  std::optional<shell::EngineProcess> engine_;
  RuntimeDescriptor descriptor_;
};

TEST_F(EngineSessionTest, ClientWithTheTokenIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  Result<TestClient> connected = TestClient::Connect(descriptor_.pipe_name);
  ASSERT_TRUE(connected.ok());
  TestClient& client = *connected;
  Result<control::Response> hello = client.Handshake(Hello(token_));
  ASSERT_TRUE(hello.ok());
  const control::ServerHello& server = hello->server_hello();
  EXPECT_TRUE(server.accepted());
  EXPECT_EQ(server.engine_instance_id(), descriptor_.engine_instance_id);
  EXPECT_EQ(server.pid(), static_cast<std::uint32_t>(engine_->pid()));
  EXPECT_EQ(server.workspace_id(), workspace_id_);
  EXPECT_EQ(server.negotiated().minor(), 19u);

  control::Request version;
  version.mutable_get_version();
  Result<control::Response> version_reply = client.Call(version);
  ASSERT_TRUE(version_reply.ok());
  EXPECT_EQ(version_reply->get_version().engine_version(), "0.1.0");
  EXPECT_EQ(version_reply->get_version().protocol().major(), 1u);

  // The descriptor is published just before the engine marks itself running, so a client that
  // found it early may still see it starting.
  control::Request state;
  state.mutable_get_state();
  Result<control::Response> state_reply = client.Call(state);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       state_reply.ok() && state_reply->get_state().state().lifecycle() == control::LIFECYCLE_STATE_STARTING &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state_reply = client.Call(state);
  }
  ASSERT_TRUE(state_reply.ok());
  EXPECT_EQ(state_reply->get_state().state().lifecycle(), control::LIFECYCLE_STATE_RUNNING);

  Result<control::Response> ping = client.Call(PingRequest(77));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->ping().nonce(), 77u);

  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(EngineSessionTest, WrongTokenIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  Result<TestClient> client = TestClient::Connect(descriptor_.pipe_name);
  ASSERT_TRUE(client.ok());
  Bytes wrong = token_;
  wrong[0] ^= 0xff;
  Result<control::Response> hello = client->Handshake(Hello(wrong));
  ASSERT_TRUE(hello.ok());
  EXPECT_FALSE(hello->server_hello().accepted());
  EXPECT_EQ(hello->error().message(), "The session token was not accepted");
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_EQ(StopWithSignal(), 0);
}

// Every subsystem is present: none of their requests gets the absent-subsystem answer.
TEST_F(EngineSessionTest, NoSubsystemIsAbsent) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  struct Case {
    const char* subsystem;
    void (*fill)(control::Request&);
  };
  const Case cases[] = {
      {"scene", [](control::Request& r) { r.mutable_list_scenes(); }},
      {"audio", [](control::Request& r) { r.mutable_get_audio_mixer(); }},
      {"output", [](control::Request& r) { r.mutable_get_outputs(); }},
      {"virtual camera", [](control::Request& r) { r.mutable_get_virtual_camera(); }},
      {"safe indicator", [](control::Request& r) { r.mutable_get_safe_indicator(); }},
      {"remote control", [](control::Request& r) { r.mutable_get_remote_control(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subsystem);
    control::Request request;
    c.fill(request);
    Result<control::Response> reply = client.Call(request);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->error().code(), control::ERROR_CODE_OK) << reply->error().message();
  }
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(EngineSessionTest, HeartbeatsArriveAtTheSetInterval) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());  // --heartbeat-interval 200
  TestClient client = Connected();
  std::vector<std::int64_t> stamps;
  while (stamps.size() < 4) {
    Result<control::Envelope> beat = client.AwaitEvent(control::Event::kHeartbeat, 3s);
    ASSERT_TRUE(beat.ok()) << beat.error().code;
    EXPECT_EQ(beat->event().heartbeat().engine_instance_id(), descriptor_.engine_instance_id);
    stamps.push_back(beat->event().heartbeat().timestamp_unix_ms());
  }
  // Beats follow the configured cadence rather than the default second. The schedule is fixed,
  // so one beat sent late makes the gap after it short: the cadence is the mean over the span.
  const auto gaps = static_cast<std::int64_t>(stamps.size() - 1);
  const std::int64_t mean_gap = (stamps.back() - stamps.front()) / gaps;
  EXPECT_GE(mean_gap, 150);
  EXPECT_LT(mean_gap, 900);
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(EngineSessionTest, ShutdownRequestEndsTheEngineWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Result<control::Response> reply = client.Call(
      ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->shutdown().accepted());
  Result<control::Envelope> stopping = client.AwaitEvent(control::Event::kEngineStopping);
  ASSERT_TRUE(stopping.ok()) << stopping.error().code;
  EXPECT_EQ(stopping->event().engine_stopping().reason(), control::SHUTDOWN_REASON_QA_AUTOMATION);
  EXPECT_TRUE(client.WaitForClose());
  engine_->Signal(SIGINT);  // a later console event does not change the recorded reason
  EXPECT_EQ(engine_->Wait(20s), std::optional<int>(0));
  EXPECT_EQ(FindRecord("shutdown_begin").value()["fields"]["reason"], "QA_AUTOMATION");
  EXPECT_FALSE(fs::exists(DescriptorPath()));
}

TEST_F(EngineSessionTest, ConsoleSignalSendsEngineStoppingToClients) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  ASSERT_TRUE(engine_->Signal(SIGINT));
  Result<control::Envelope> stopping = client.AwaitEvent(control::Event::kEngineStopping);
  ASSERT_TRUE(stopping.ok()) << stopping.error().code;
  EXPECT_EQ(stopping->event().engine_stopping().reason(), control::SHUTDOWN_REASON_USER_REQUEST);
  EXPECT_EQ(stopping->event().engine_stopping().engine_instance_id(),
            descriptor_.engine_instance_id);
  EXPECT_EQ(engine_->Wait(20s), std::optional<int>(0));
}

// Every descriptor the engine opens (files under its folders, sockets, event descriptors) is
// close-on-exec, so a process it starts inherits nothing by accident. The standard streams, pipes
// and /dev/null come from the test runner and are not the engine's. The engine makes itself
// non-dumpable first thing, which gives its /proc files to root and refuses ptrace and
// pidfd_getfd to its own user, so only root can read its descriptors from outside.
TEST_F(EngineSessionTest, EngineDescriptorsAreCloseOnExec) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can list the descriptors of the engine, which is not dumpable; this "
                    "runner is uid " << ::geteuid();
  }
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const fs::path fds = "/proc/" + std::to_string(engine_->pid()) + "/fd";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fds)) {
    if (std::stoi(entry.path().filename().string()) <= STDERR_FILENO) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    const bool engines = target.rfind(dir_.string(), 0) == 0 || target.rfind("socket:", 0) == 0 ||
                         target.rfind("anon_inode:", 0) == 0;
    if (ec || !engines) continue;
    SCOPED_TRACE(target);
    const std::string info = ReadAll("/proc/" + std::to_string(engine_->pid()) + "/fdinfo/" +
                                     entry.path().filename().string());
    const std::size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u);
    ++checked;
  }
  // The log, the workspace lock, the database, the listening and the session sockets, the
  // shutdown event at least.
  EXPECT_GE(checked, 6);
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(EngineSessionTest, SessionTokenAppearsInNoLog) {
  // Printable bytes: a random token written into a JSON line would come out escaped or replaced,
  // so a search for its raw bytes could never find it.
  for (std::size_t i = 0; i < token_.size(); ++i) token_[i] = static_cast<std::uint8_t>('G' + i % 20);
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--log-level", "trace", "--log-to-stderr"}));
  TestClient client = Connected();
  Result<control::Response> ping = client.Call(PingRequest(1));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(StopWithSignal(), 0);
  const std::string raw(token_.begin(), token_.end());
  const std::string hex = HexEncode(token_);
  const std::string base64 = Base64Encode(token_);
  std::vector<fs::path> logs{dir_ / "engine.err", dir_ / "engine.out"};
  for (const auto& entry : fs::directory_iterator(Root() / "logs")) logs.push_back(entry.path());
  for (const fs::path& log : logs) {
    SCOPED_TRACE(log.string());
    const std::string text = ReadAll(log);
    EXPECT_EQ(text.find(raw), std::string::npos);
    EXPECT_EQ(text.find(hex), std::string::npos);
    EXPECT_EQ(text.find(base64), std::string::npos);
  }
  EXPECT_FALSE(ReadAll(LogFile()).empty());
}

}  // namespace
}  // namespace quarnelo::test
