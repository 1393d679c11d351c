// The virtual camera service on a scripted runtime.
#include "virtual_camera/virtual_camera.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::virtual_camera {
namespace {

// Records the calls and answers Start with a scripted Status.
class FakeRuntime final : public Runtime {
 public:
  // The log lives outside the fake because the camera owns the fake: the test can still read the
  // entries, including the "destroyed" one, after the camera is gone.
  struct Log {
    std::vector<std::string> calls;
    // The two flags answer "is there a user session" and "is the source registered"; each string
    // is the optional reason that goes with the flag in the same position.
    ProbeResult probe{true, true, "", ""};
    // A default Status means success. The value stays in force for later Start calls until a test
    // replaces it.
    Status next_start;
  };
  explicit FakeRuntime(Log* log) : log_(log) {}
  ~FakeRuntime() override { log_->calls.push_back("destroyed"); }
  ProbeResult Probe() override {
    log_->calls.push_back("probe");
    return log_->probe;
  }
  Status Start(platform::RenderDevice*, std::uint32_t width, std::uint32_t height, std::uint32_t fps) override {
    // Size and rate go into one string, such as "start 1280x720@30", so a single comparison checks
    // the arguments and the order of the calls.
    log_->calls.push_back("start " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps));
    return log_->next_start;
  }
  void Stop() override { log_->calls.push_back("stop"); }
  void SubmitFrame(const platform::Texture*) override { log_->calls.push_back("frame"); }

 private:
  Log* log_;
};

class VirtualCameraTest : public ::testing::Test {
 protected:
  void Make(ProbeResult probe = {true, true, "", ""}, bool with_runtime = true) {
    // This has to come before the construction, since the camera probes its runtime once, in its
    // constructor.
    log_.probe = probe;
    camera_ = std::make_unique<VirtualCamera>(with_runtime ? std::make_unique<FakeRuntime>(&log_) : nullptr,
                                              [this](const Snapshot& s) { published_.push_back(s); });
    // Drops the "probe" entry, and the "destroyed" entry of a camera that this one replaced, so
    // tests see only later calls. Published snapshots are not cleared here.
    log_.calls.clear();
  }
  platform::RenderDevice* Device() {
    // Created on first use and then kept, so repeated SetCanvas calls in a test pass the same
    // device pointer.
    if (!device_) device_ = std::move(platform::RenderDevice::Create({1, false})).value();
    return device_.get();
  }

  // The order of these members matters: camera_ is last and so destroyed first, while the log, the
  // snapshot list and the device that its destructor may reach still exist.
  FakeRuntime::Log log_;
  std::vector<Snapshot> published_;
  std::unique_ptr<platform::RenderDevice> device_;
  std::unique_ptr<VirtualCamera> camera_;
};

TEST_F(VirtualCameraTest, StartRefusalsInOrder) {
  struct Case {
    const char* name;
    bool with_runtime;
    ProbeResult probe;
    bool canvas;
    const char* code;
    const char* message;
  };
  // Each row breaks one condition. A reason joins the unsupported message after ": " and the
  // not-registered message after ". "; an empty reason adds nothing. In the first row no fake is
  // made, so its probe values go unused.
  const Case cases[] = {
      {"no runtime", false, {false, false, "", ""}, true, "virtual_camera.unsupported", "Virtual cameras require a user session (XDG_RUNTIME_DIR)"},
      {"no session", true, {false, true, "", ""}, true, "virtual_camera.unsupported", "Virtual cameras require a user session (XDG_RUNTIME_DIR)"},
      {"no session, and why", true, {false, true, "XDG_RUNTIME_DIR is not set; set it", ""}, true,
       "virtual_camera.unsupported", "Virtual cameras require a user session (XDG_RUNTIME_DIR): XDG_RUNTIME_DIR is not set; set it"},
      {"not registered", true, {true, false, "", ""}, true, "virtual_camera.not_registered",
       "The virtual camera component is not installed; reinstall Zorvi Quarnelo"},
      {"registered unusably, and why", true, {true, false, "", "The library may not be loaded: /l is open"}, true,
       "virtual_camera.not_registered",
       "The virtual camera component is not installed; reinstall Zorvi Quarnelo. The library may not be loaded: /l is open"},
      {"no canvas", true, {true, true, "", ""}, false, "virtual_camera.no_canvas", "The program canvas is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    Make(c.probe, c.with_runtime);
    if (c.canvas) camera_->SetCanvas(1280, 720, 60, Device());
    // Discards whatever SetCanvas published, so the count of one below belongs to Start alone.
    published_.clear();
    auto started = camera_->Start();
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
    // These refusals are decided before the runtime is started, so there is no system error number
    // to carry.
    EXPECT_EQ(started.error().win32, 0u);
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].last_error, c.message);
    EXPECT_FALSE(published_[0].running);
    // The same refusal again changes nothing and calls nothing.
    EXPECT_TRUE(camera_->Start().failed());
    EXPECT_EQ(published_.size(), 1u);
    EXPECT_TRUE(log_.calls.empty());
    camera_.reset();
  }
}

TEST_F(VirtualCameraTest, StartStopAndTheRuntimeError) {
  Make();
  camera_->SetCanvas(1280, 720, 60, Device());
  // The canvas rate of 60 is stored as 30, and that stored rate is what the runtime is started
  // with.
  EXPECT_EQ(camera_->GetSnapshot().frames_per_second, 30u);
  published_.clear();
  // The caller receives the code, message and number unchanged, but the snapshot keeps only the
  // message, "busy".
  log_.next_start = Error("virtual_camera.surface_publish", "busy", 17);
  auto failed = camera_->Start();
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().code, "virtual_camera.surface_publish");
  EXPECT_EQ(failed.error().win32, 17u);
  EXPECT_EQ(camera_->GetSnapshot().last_error, "busy");

  log_.next_start = Status();
  auto started = camera_->Start();
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->last_error, "");
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->display_name, "Zorvi Quarnelo");
  const std::size_t published = published_.size();
  auto again = camera_->Start();  // while running: the current Snapshot, no call, no callback
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->running);
  EXPECT_EQ(published_.size(), published);
  // Two equal entries: the failed attempt and the one that succeeded. The third Start added none.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start 1280x720@30", "start 1280x720@30"}));

  camera_->SubmitFrame(nullptr);  // a null texture does nothing
  auto frame = Device()->CreateTexture(platform::TextureFormat::kBgra8, 1280, 720, "t", "t");
  camera_->SubmitFrame(frame->get());
  Snapshot stopped = camera_->Stop();
  EXPECT_FALSE(stopped.running);
  camera_->SubmitFrame(frame->get());  // stopped: nothing
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start 1280x720@30", "start 1280x720@30", "frame", "stop"}));
}

TEST_F(VirtualCameraTest, StopPublishesOnlyWhenSomethingChanges) {
  Make();
  published_.clear();
  camera_->Stop();  // stopped, no last error: nothing
  EXPECT_TRUE(published_.empty());
  // SetCanvas was not called in this test, so the missing canvas is the reason for the refusal.
  EXPECT_TRUE(camera_->Start().failed());  // no canvas: last error set, one callback
  ASSERT_EQ(published_.size(), 1u);
  camera_->Stop();  // clears it: one callback with an empty last error
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[1].last_error, "");
  EXPECT_TRUE(log_.calls.empty());  // the runtime was never running, so never stopped
}

TEST_F(VirtualCameraTest, CanvasChanges) {
  Make();
  // A valid size and device are not enough: a rate of 0 is kept as 0 and counts as having no
  // canvas.
  camera_->SetCanvas(1280, 720, 0, Device());
  EXPECT_EQ(camera_->GetSnapshot().frames_per_second, 0u);
  auto refused = camera_->Start();
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "virtual_camera.no_canvas");

  camera_->SetCanvas(1280, 720, 60, Device());
  ASSERT_TRUE(camera_->Start().ok());
  published_.clear();
  log_.calls.clear();
  camera_->SetCanvas(1280, 720, 25, Device());  // the same stored values (rate 30): nothing
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(log_.calls.empty());

  camera_->SetCanvas(1920, 1080, 60, Device());  // a new size: restarted on it
  // The old run is stopped before the new one starts, and the pair publishes a single snapshot
  // that is already running at 1920, with no stopped state in between.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"stop", "start 1920x1080@30"}));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_TRUE(published_[0].running);
  EXPECT_EQ(published_[0].width, 1920u);

  log_.next_start = Error("virtual_camera.surface_create", "no room", 28);
  camera_->SetCanvas(640, 360, 60, Device());  // a failed restart: stopped, its message kept
  EXPECT_FALSE(camera_->GetSnapshot().running);
  EXPECT_EQ(camera_->GetSnapshot().last_error, "no room");
  log_.next_start = Status();
  // No SetCanvas comes before this Start, so the 640x360 canvas was kept although the restart on
  // it failed.
  ASSERT_TRUE(camera_->Start().ok());

  published_.clear();
  log_.calls.clear();
  camera_->SetCanvas(0, 0, 0, nullptr);  // the canvas stopped
  // Without a canvas there is nothing to restart on, so "stop" has no "start" after it.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"stop"});
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_FALSE(published_[0].running);
  EXPECT_EQ(published_[0].width, 0u);
  EXPECT_EQ(published_[0].height, 0u);
  EXPECT_EQ(published_[0].last_error, "The virtual camera stopped because the program canvas stopped");
  camera_->SetCanvas(1280, 720, 60, Device());  // it comes back: the camera stays stopped
  EXPECT_FALSE(camera_->GetSnapshot().running);
  EXPECT_EQ(log_.calls, std::vector<std::string>{"stop"});
}

TEST_F(VirtualCameraTest, DestroyingARunningServiceStopsAndPublishes) {
  Make();
  camera_->SetCanvas(1280, 720, 30, Device());
  ASSERT_TRUE(camera_->Start().ok());
  published_.clear();
  log_.calls.clear();
  camera_.reset();
  // The runtime is stopped while it still exists and only then destroyed; the callback also runs
  // during the camera's destruction.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"stop", "destroyed"}));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_FALSE(published_[0].running);
}

TEST_F(VirtualCameraTest, ProbedOnceAtConstruction) {
  log_.probe = {true, false, "", ""};
  // Built directly rather than through Make, which would clear the "probe" entry that this test
  // counts.
  VirtualCamera camera(std::make_unique<FakeRuntime>(&log_), nullptr);
  EXPECT_EQ(log_.calls, std::vector<std::string>{"probe"});
  const Snapshot snapshot = camera.GetSnapshot();
  EXPECT_TRUE(snapshot.supported);
  EXPECT_FALSE(snapshot.source_registered);
  EXPECT_TRUE(camera.Start().failed());  // no callback to call: fine
  // Start was refused using the result stored at construction; it did not probe again.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"probe"});
}

}  // namespace
}  // namespace quarnelo::virtual_camera
