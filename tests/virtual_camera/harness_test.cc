// The engine's runtime publishing frames and the camera harness, in its own process, loading the
// registered library and reading them.
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "camera_fixture.h"
#include "platform/registry_store.h"
#include "platform/render_device.h"
#include "platform/texture.h"
#include "virtual_camera/runtime.h"

namespace quarnelo::virtual_camera {
namespace {

using test::FrameWriter;
using test::ScopedEnv;
using test::TempFolder;

struct HarnessRun {
  int exit_code = -1;
  std::string output;
};

HarnessRun Harness(const std::string& arguments) {
  const std::string command = quarnelo::test::ProgramPath("quarnelo-camera-harness") + " " + arguments + " 2>&1";
  HarnessRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameWriter::RemoveLeftover();
    device_ = std::move(platform::RenderDevice::Create({1, false})).value();
  }
  void TearDown() override {
    StopFrames();
    FrameWriter::RemoveLeftover();
  }

  // A render thread stand-in submitting one colour every 10 ms.
  void StartFrames(Runtime* runtime, std::uint32_t bgra) {
    frame_ = std::move(device_->CreateTexture(platform::TextureFormat::kBgra8, 48, 27, "t", "t")).value();
    auto* pixels = reinterpret_cast<std::uint32_t*>(frame_->data());
    std::fill(pixels, pixels + 48 * 27, bgra);
    running_ = true;
    frames_ = std::thread([this, runtime] {
      while (running_) {
        runtime->SubmitFrame(frame_.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void StopFrames() {
    running_ = false;
    if (frames_.joinable()) frames_.join();
  }

  TempFolder session_;
  TempFolder registry_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", session_.path()};
  ScopedEnv root_{"QUARNELO_REGISTRY_ROOT", registry_.path()};
  std::unique_ptr<platform::RenderDevice> device_;
  std::unique_ptr<platform::Texture> frame_;
  std::atomic<bool> running_{false};
  std::thread frames_;
};

TEST_F(HarnessTest, ReadsTheEnginesFramesThroughTheRegisteredLibrary) {
  HarnessRun registered = Harness("register " + test::LibraryPath());
  ASSERT_EQ(registered.exit_code, 0) << registered.output;
  EXPECT_EQ(registered.output, "register hresult=0x00000000\n");

  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Probe().source_registered);
  EXPECT_EQ(Harness("read --frames 1").exit_code, 3);  // no camera listed yet
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  StartFrames(runtime.get(), 0xFF3366CC);
  // A loaded machine can hold the frame thread past the source's 100 ms wait for a frame, and the
  // source must then answer that request with ERROR_TIMEOUT: a run that met one is read again. Any
  // other answer, or a picture other than the one written, fails at once.
  const std::string picture = "hresult=0x00000000 width=48 height=27 pixel=0,0:0xFF3366CC pixel=47,26:0xFF3366CC\n";
  HarnessRun reading;
  for (int run = 0; run < 5; ++run) {
    reading = Harness("read --frames 5 --pixel 0,0 --pixel 47,26");
    ASSERT_EQ(reading.exit_code, 0) << reading.output;
    const std::size_t read = Count(reading.output, picture);
    ASSERT_EQ(read + Count(reading.output, "hresult=0x800705B4\n"), 5u) << reading.output;
    if (read == 5) break;
  }
  EXPECT_EQ(Count(reading.output, picture), 5u) << reading.output;

  StopFrames();
  runtime->Stop();
  EXPECT_EQ(Harness("read --frames 1").exit_code, 3);  // the record is gone

  HarnessRun unregistered = Harness("unregister " + test::LibraryPath());
  EXPECT_EQ(unregistered.exit_code, 0) << unregistered.output;
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  EXPECT_EQ(Harness("read --frames 1").exit_code, 4);  // nothing registered
}

TEST_F(HarnessTest, AStoppedEngineTimesEveryRequestOut) {
  ASSERT_EQ(Harness("register " + test::LibraryPath()).exit_code, 0);
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  // Published but never written: every request waits 100 ms and fails.
  HarnessRun reading = Harness("read --frames 3");
  ASSERT_EQ(reading.exit_code, 0) << reading.output;
  EXPECT_EQ(Count(reading.output, "hresult=0x800705B4\n"), 3u) << reading.output;
}

TEST_F(HarnessTest, ARelativeRegistrationIsNotLoaded) {
  ASSERT_TRUE(platform::WriteRegistryValue(registry_.path(), kMediaSourceServerKey, "",
                                           std::string("l\0i\0b\0.\0s\0o\0\0\0", 14))
                  .ok());
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  EXPECT_EQ(Harness("read --frames 1").exit_code, 4);
}

TEST(HarnessArgumentsTest, BadArguments) {
  const char* cases[] = {"", "read", "read --frames 0", "read --frames x", "read --frames 2 --pixel 1",
                         "register", "register a b", "play --frames 1"};
  for (const char* arguments : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(Harness(arguments).exit_code, 2);
  }
}

}  // namespace
}  // namespace quarnelo::virtual_camera
