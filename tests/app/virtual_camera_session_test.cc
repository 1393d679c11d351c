// The virtual camera of a running engine over the control channel: its state, the start's
// refusals with their VirtualCameraChanged events, and a shutdown that leaves nothing behind.
#include <sys/wait.h>

#include <cstdio>

#include "app/runtime_descriptor.h"
#include "engine_fixture.h"
#include "support/programs.h"
#include "support/test_client.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::test {
namespace {

class VirtualCameraSessionTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(dir_ / "session");
    fs::create_directories(dir_ / "registry");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "session").c_str(), 1);
    ::setenv("QUARNELO_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    const std::string frame = "Global\\quarnelo-test-frame-" + std::to_string(::getpid());
    ::setenv("QUARNELO_TEST_CAMERA_FRAME_NAME", frame.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("QUARNELO_REGISTRY_ROOT");
    ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
    EngineFixture::TearDown();
  }

  void StartEngine() {
    engine_.emplace(LaunchOnWorkspace());
    ASSERT_TRUE(WaitForDescriptor());
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    ASSERT_TRUE(descriptor.ok());
    Result<TestClient> client = TestClient::Connect(descriptor->pipe_name);
    ASSERT_TRUE(client.ok());
    HelloOptions hello;
    hello.workspace_id = workspace_id_;
    hello.session_token = token_;
    Result<control::Response> accepted = client->Handshake(hello);
    ASSERT_TRUE(accepted.ok() && accepted->server_hello().accepted());
    client_.emplace(std::move(client).value());
  }

  static int RunHarness(const std::string& arguments) {
    const std::string command = ProgramPath("quarnelo-camera-harness") + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::optional<shell::EngineProcess> engine_;
  std::optional<TestClient> client_;
};

TEST_F(VirtualCameraSessionTest, StateAndTheStartsRefusals) {
  StartEngine();
  control::Request get;
  get.mutable_get_virtual_camera();
  Result<control::Response> state = client_->Call(get);
  ASSERT_TRUE(state.ok());
  const control::VirtualCameraState& camera = state->get_virtual_camera().state();
  EXPECT_TRUE(camera.supported());
  EXPECT_FALSE(camera.source_registered());  // probed once, at start-up, before registration
  EXPECT_FALSE(camera.running());
  EXPECT_EQ(camera.display_name(), "Zorvi Quarnelo");
  EXPECT_EQ(camera.width(), 0u);

  control::Request start;
  start.mutable_start_virtual_camera();
  Result<control::Response> refused = client_->Call(start);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error().code(), control::ERROR_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(refused->error().message(), "The virtual camera component is not installed; reinstall Zorvi Quarnelo");
  Result<control::Envelope> changed = client_->AwaitEvent(control::Event::kVirtualCameraChanged);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->event().virtual_camera_changed().state().last_error(), refused->error().message());

  control::Request stop;
  stop.mutable_stop_virtual_camera();
  Result<control::Response> stopped = client_->Call(stop);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->stop_virtual_camera().state().last_error(), "");
  EXPECT_TRUE(engine_->Signal(SIGINT));
  EXPECT_EQ(engine_->Wait(std::chrono::seconds(20)).value_or(-1), 0);
}

TEST_F(VirtualCameraSessionTest, RegisteredButWithoutACanvas) {
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  StartEngine();
  control::Request start;
  start.mutable_start_virtual_camera();
  Result<control::Response> refused = client_->Call(start);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error().message(), "The program canvas is not running");
  EXPECT_TRUE(engine_->Signal(SIGINT));
  EXPECT_EQ(engine_->Wait(std::chrono::seconds(20)).value_or(-1), 0);
  EXPECT_FALSE(fs::exists(dir_ / "session" / "ZorviQuarnelo" / "virtual-cameras" /
                          (std::string(virtual_camera::kMediaSourceClsidText) + ".json")));
}

}  // namespace
}  // namespace quarnelo::test
