// Real peers against the service: Debian's `ws` module under node, the websockets package under
// Debian's python, and curl. Each peer script computes the authentication itself and prints one
// JSON line per step; the test runs it with a deadline and reads the lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "remote/remote_control.h"
#include "remote/remote_test_support.h"
#include "remote/websocket_codec.h"
#include "support/fake_controllers.h"

namespace quarnelo::remote {
namespace {

using testing::Json;
using testing::LogCapture;

constexpr char kPassword[] = "peer password 42";

struct PeerRun {
  int exit_code = -1;
  std::string output;
  std::vector<Json> lines;
  // The first line with this event (null when none).
  Json Line(const std::string& event) const {
    for (const Json& line : lines) {
      if (line.value("event", "") == event) return line;
    }
    return nullptr;
  }
};

// Runs `command` through the shell with a 30-second limit and collects its standard output.
PeerRun RunPeer(const std::string& command) {
  PeerRun run;
  FILE* pipe = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    Json line = Json::parse(run.output.substr(start, end - start), nullptr, false);
    if (line.is_object()) run.lines.push_back(std::move(line));
    start = end + 1;
  }
  return run;
}

std::string Peer(const std::string& name) {
  return std::string(QUARNELO_REMOTE_PEERS_DIR) + "/" + name;
}

class RemotePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene.scenes = {{"s1", "Stage", true, false, 0}};
    scene.active_scene_id = "s1";
    control.SetControllers(&scene, nullptr, nullptr, nullptr);
    ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
    port = std::to_string(control.Port());
  }
  void TearDown() override { control.Stop(); }

  // The steps every peer prints: identified, GetVersion, the fragmented request's answer.
  static void ExpectSession(const PeerRun& run) {
    EXPECT_EQ(run.Line("identified"), (Json{{"event", "identified"}, {"rpc", 1}}));
    EXPECT_EQ(run.Line("version"),
              (Json{{"event", "version"}, {"platform", "linux"}, {"requests", 28}}));
    EXPECT_EQ(run.Line("response"), (Json{{"event", "response"},
                                          {"id", "fragmented"},
                                          {"code", 100},
                                          {"scene", "Stage"}}));
  }

  LogCapture logs;
  testing::FakeSceneController scene;
  RemoteControl control;
  std::string port;
};

TEST_F(RemotePeersTest, WsIdentifiesAndSendsAFragmentedRequestAroundAPing) {
  for (const std::string subprotocol : {"", "obswebsocket.json"}) {
    SCOPED_TRACE(subprotocol);
    const PeerRun run = RunPeer("env NODE_PATH=/usr/share/nodejs node " + Peer("ws_peer.js") + " " +
                            port + " '" + kPassword + "' " + subprotocol);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.Line("open")["protocol"], subprotocol) << "the offered subprotocol is answered";
    ExpectSession(run);
    EXPECT_EQ(run.Line("pong"), (Json{{"event", "pong"}, {"payload", "between"}}));
    EXPECT_EQ(run.Line("close")["code"], 1006) << "the close is not echoed: the stream just ends";
  }
}

TEST_F(RemotePeersTest, WebsocketsIdentifiesAndSendsAFragmentedRequest) {
  const PeerRun run = RunPeer("/usr/bin/python3 " + Peer("websockets_peer.py") + " " + port + " '" +
                          kPassword + "'");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.Line("open")["protocol"], "obswebsocket.json");
  ExpectSession(run);
}

TEST_F(RemotePeersTest, CurlGetsThe426Reply) {
  const PeerRun run = RunPeer("curl -s -i --max-time 10 http://127.0.0.1:" + port + "/");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, UpgradeRequiredReply());
}

}  // namespace
}  // namespace quarnelo::remote
