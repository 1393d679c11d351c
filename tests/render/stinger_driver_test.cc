/*
 * Drives a StingerDriver frame by frame against a real SceneSwitcher and a fake clip, and checks
 * what reaches the switcher. Settings go into the switcher, the driver picks them up on the next
 * frame and makes a clip through the factory, and the clip reads its behaviour from a shared probe
 * and counts the calls it gets there. The tests therefore edit the probe between frames and then
 * read both the probe's counts and the switcher's state. A frame must pass after new settings
 * before a stinger switch can be accepted, because the clip's readiness is reported during that
 * frame.
 */
#include "render/stinger_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

// Clock ticks in one millisecond, so times below read as milliseconds times kMs.
constexpr std::int64_t kMs = kPerformanceFrequency / 1000;

// What the fake clip does; the test edits it between frames.
struct ClipProbe {
  // True from the start, so the first frame can already report the clip ready; Play clears it and
  // Rewind sets it again.
  bool preloaded = true;
  bool healthy = true;
  bool ended = false;
  std::string start_error, play_error, last_error;
  std::uint32_t duration_ms = 1000;
  // The counts stay readable after the clip is gone, since the test holds the probe too, and they
  // add up over all clips that share one probe.
  int starts = 0, stops = 0, plays = 0, rewinds = 0, destroyed = 0;
  std::string path, item_id;
};

class FakeClip final : public capture::ControlledMediaSource {
 public:
  explicit FakeClip(std::shared_ptr<ClipProbe> probe) : probe_(std::move(probe)) {}
  ~FakeClip() override { ++probe_->destroyed; }
  // A start error returns before the texture is made, so a clip that failed to start has no
  // picture to draw.
  Status Start(platform::RenderDevice* device, platform::RenderContext*) override {
    ++probe_->starts;
    if (!probe_->start_error.empty()) return Error("capture.media_open", probe_->start_error);
    auto texture = device->CreateTexture(platform::TextureFormat::kBgra8, 4, 4, "test.clip", "clip");
    if (texture.failed()) return texture.error();
    picture_ = std::move(texture).value();
    return Status();
  }
  void Stop() override {
    ++probe_->stops;
    picture_.reset();
  }
  // Gives an empty frame before a successful Start and after Stop, which lets the tests tell from
  // IsDrawable whether a clip is loaded.
  capture::CaptureFrame CurrentFrame() override {
    capture::CaptureFrame frame;
    if (picture_) frame = {picture_->view(), 4, 4, capture::kAlphaPremultiplied};
    return frame;
  }
  std::uint64_t FrameCount() const override { return 0; }
  std::string LastError() const override { return probe_->last_error; }
  bool IsHealthy() const override { return probe_->healthy; }
  // A refused play is not counted and leaves the clip preloaded. A successful one uses up the
  // preload, so the clip cannot count as preloaded again until a rewind or the test says so.
  Status Play() override {
    if (!probe_->play_error.empty()) return Error("capture.media_unhealthy", probe_->play_error);
    ++probe_->plays;
    probe_->preloaded = false;
    return Status();
  }
  void Rewind() override {
    ++probe_->rewinds;
    probe_->preloaded = true;
    probe_->ended = false;
  }
  bool IsPreloaded() const override { return probe_->preloaded; }
  bool IsPlaying() const override { return false; }
  bool HasEnded() const override { return probe_->ended; }
  std::uint32_t DurationMs() const override { return probe_->duration_ms; }

 private:
  std::shared_ptr<ClipProbe> probe_;
  std::unique_ptr<platform::Texture> picture_;
};

class StingerDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    auto second = switcher_.CreateScene("Second");
    ASSERT_TRUE(second.ok());
    first_id_ = switcher_.ActiveSceneId();
    second_id_ = second->scene_id;
    driver_ = MakeDriver(FakeFactory());
  }

  // The lambda reads probe_ and create_error_ when it is called, so a test can replace them up to
  // the frame that loads the clip. The attempt is counted before it may be refused, which makes
  // repeated tries visible.
  StingerSourceFactory FakeFactory() {
    return [this](const std::string& path, const std::string& item_id) -> StingerSourceResult {
      ++creates_;
      probe_->path = path;
      probe_->item_id = item_id;
      if (!create_error_.empty()) return Error("capture.bad_media", create_error_);
      return std::unique_ptr<capture::ControlledMediaSource>(std::make_unique<FakeClip>(probe_));
    };
  }

  // An empty factory makes the driver open files by its own means; the missing file case relies on
  // that.
  std::unique_ptr<StingerDriver> MakeDriver(StingerSourceFactory factory) {
    return std::make_unique<StingerDriver>(std::move(factory), device_.get(), &device_->context());
  }

  // The assertion only leaves this helper, not the test that called it.
  void UseStinger(const std::string& path, std::uint32_t point_ms = 500) {
    TransitionSettings settings;
    settings.kind = kTransitionStinger;
    settings.stinger_path = path;
    settings.stinger_transition_point_ms = point_ms;
    ASSERT_TRUE(switcher_.SetTransitionSettings(settings).ok());
  }

  // One frame as the render loop runs it: the stinger step, then the transition evaluation.
  capture::CaptureFrame Frame(std::int64_t now) {
    // The driver goes first so that a clip started at this time is already marked as started when
    // the transition is evaluated for the same time.
    const capture::CaptureFrame frame = driver_->Drive(switcher_, now);
    (void)switcher_.EvaluateTransition(now, kPerformanceFrequency);
    return frame;
  }

  // The duration is 0 because the moment of the cut comes from the transition point in the
  // settings.
  Status SwitchTo(const std::string& scene_id, std::int64_t now) {
    return switcher_.SwitchScene(scene_id, kTransitionStinger, 0, now, kPerformanceFrequency);
  }

  // Declared before driver_, which keeps a raw pointer to the device: members are destroyed in
  // reverse order, so the driver and its clip's texture go first.
  std::unique_ptr<platform::RenderDevice> device_;
  SceneSwitcher switcher_{64, 36, "First"};
  std::string first_id_, second_id_;
  std::shared_ptr<ClipProbe> probe_ = std::make_shared<ClipProbe>();
  std::string create_error_;
  int creates_ = 0;
  std::unique_ptr<StingerDriver> driver_;
};

// Preload, report ready, start on arming, cut at the point, finish at the end; the clip is neither
// rewound nor reloaded afterwards and plays again once preloaded.
TEST_F(StingerDriverTest, PlaysAStingerFromPreloadToItsEnd) {
  UseStinger("/clips/wipe.webm");
  EXPECT_TRUE(capture::IsDrawable(Frame(0)));
  EXPECT_EQ(probe_->path, "/clips/wipe.webm");
  EXPECT_EQ(probe_->item_id, "scene-transition-stinger");
  TransitionSettings settings = switcher_.GetTransitionSettings();
  EXPECT_TRUE(settings.stinger_ready);
  EXPECT_EQ(settings.stinger_duration_ms, 1000u);

  ASSERT_TRUE(SwitchTo(second_id_, 5 * kMs).ok());
  EXPECT_TRUE(switcher_.TransitionState().armed);
  // The run counts from this frame at 16 ms, not from the request at 5 ms. With a point of 500 ms
  // the cut falls at 516 ms, so the frame at 515 ms still shows the first scene.
  Frame(16 * kMs);
  EXPECT_EQ(probe_->plays, 1);
  EXPECT_TRUE(switcher_.TransitionState().playing);
  Frame(16 * kMs + 499 * kMs);
  EXPECT_EQ(switcher_.ActiveSceneId(), first_id_);
  Frame(16 * kMs + 500 * kMs);
  EXPECT_EQ(switcher_.ActiveSceneId(), second_id_);
  EXPECT_TRUE(switcher_.TransitionState().playing);  // the clip plays on over the new scene
  probe_->ended = true;
  // Only 884 ms into a clip of 1000 ms, so it is the clip's own report of its end that finishes
  // the run, not its length.
  Frame(900 * kMs);
  EXPECT_FALSE(switcher_.TransitionState().playing);
  // The clip still says it has ended and is not preloaded; idle frames must not take that as a
  // reason to rewind or reload it.
  for (int i = 0; i < 3; ++i) Frame((1000 + i) * kMs);
  EXPECT_EQ(probe_->rewinds, 0);
  EXPECT_EQ(creates_, 1);

  probe_->preloaded = true;  // the clip shows its first frame again
  // This frame passes the renewed readiness to the switcher, without which the next switch would
  // be refused.
  Frame(1100 * kMs);
  ASSERT_TRUE(SwitchTo(first_id_, 1100 * kMs).ok());
  Frame(1116 * kMs);
  EXPECT_EQ(probe_->plays, 2);
  EXPECT_EQ(creates_, 1);
}

// A clip that cannot be made or started is reported with its reason, the stinger switch is
// refused with it, and nothing is tried again until the settings change.
TEST_F(StingerDriverTest, ClipsThatCannotLoadAreReportedOnce) {
  struct Case {
    const char* name;
    bool default_factory;
    std::string create_error, start_error;
    std::string reported;
  };
  const Case cases[] = {
      {"missing file", true, "", "",
       "That file could not be opened. It may have been moved, or need a codec this machine does not have"},
      {"factory refuses", false, "A stinger source needs a file", "", "A stinger source needs a file"},
      {"start fails", false, "", "The clip could not be opened", "The clip could not be opened"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe for each case starts the counts at zero, while the clip of the case before keeps
    // its own until its driver is replaced.
    probe_ = std::make_shared<ClipProbe>();
    probe_->start_error = c.start_error;
    create_error_ = c.create_error;
    creates_ = 0;
    driver_ = MakeDriver(c.default_factory ? StingerSourceFactory() : FakeFactory());
    UseStinger("/clips/" + std::to_string(n++) + ".webm");
    // Three frames with unchanged settings, so a driver that tried again each frame would show
    // more than one create.
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(capture::IsDrawable(Frame(frame * 16 * kMs)));
    const TransitionSettings settings = switcher_.GetTransitionSettings();
    EXPECT_FALSE(settings.stinger_ready);
    EXPECT_EQ(settings.stinger_error, c.reported);
    EXPECT_FALSE(driver_->loaded());
    const Status refused = SwitchTo(second_id_, 100 * kMs);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, "render.stinger_not_ready");
    EXPECT_EQ(refused.error().message, c.reported);
    // The default factory never touches creates_, so the count says nothing in that case.
    if (!c.default_factory) {
      EXPECT_EQ(creates_, 1);
    }
    // The driver is still alive here, so the clip was dropped on the failed start and not in the
    // driver's destructor.
    if (!c.start_error.empty()) {
      EXPECT_EQ(probe_->destroyed, 1);
    }
  }
}

// A clip that cannot play, or fails while the switch waits for it, lets the switch complete as a
// cut; one that fails while playing ends the run.
TEST_F(StingerDriverTest, FailingClipsCompleteTheSwitchAsACut) {
  struct Case {
    const char* name;
    std::string play_error;
    bool fail_while_armed, fail_while_playing;
    bool ready_after;
  };
  const Case cases[] = {
      {"play refused", "The stinger clip is not readable", false, false, false},
      {"unhealthy while armed", "", true, false, false},
      {"unhealthy while playing", "", false, true, false},
  };
  std::int64_t now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *probe_ = ClipProbe();
    // The point lies far beyond the 112 ms that the seven frames of all cases cover, so a change
    // of scene can only come from the failure.
    UseStinger("/clips/cut.webm", 60000);
    Frame(now += 16 * kMs);
    // Each case ends on the other scene, so the target has to swap for the switch to be a real
    // one.
    const std::string from = switcher_.ActiveSceneId();
    const std::string to = from == first_id_ ? second_id_ : first_id_;
    ASSERT_TRUE(SwitchTo(to, now).ok());
    // Set only after the switch was accepted: the stinger is armed by then, and the refusal comes
    // when the next frame tries to play it.
    probe_->play_error = c.play_error;
    if (c.fail_while_armed) {
      probe_->preloaded = false;
      probe_->healthy = false;
      probe_->last_error = "The decoder failed";
    }
    Frame(now += 16 * kMs);
    // The frame above started this clip normally; the failure has to come while the old scene is
    // still showing.
    if (c.fail_while_playing) {
      ASSERT_TRUE(switcher_.TransitionState().playing);
      EXPECT_EQ(switcher_.ActiveSceneId(), from);
      probe_->healthy = false;
      Frame(now += 16 * kMs);
    }
    EXPECT_FALSE(switcher_.TransitionState().armed);
    EXPECT_FALSE(switcher_.TransitionState().playing);
    EXPECT_EQ(switcher_.ActiveSceneId(), to);
    if (!c.play_error.empty()) {
      EXPECT_EQ(switcher_.GetTransitionSettings().stinger_error, c.play_error);
    }
    EXPECT_EQ(switcher_.GetTransitionSettings().stinger_ready, c.ready_after);
  }
}

// A run the switcher cancels (a plain cut while the clip plays) rewinds the clip.
TEST_F(StingerDriverTest, CancelledRunRewindsTheClip) {
  UseStinger("/clips/wipe.webm", 60000);
  Frame(0);
  ASSERT_TRUE(SwitchTo(second_id_, 0).ok());
  Frame(16 * kMs);
  ASSERT_TRUE(switcher_.TransitionState().playing);
  // The switcher drops the run by itself at once, before any frame. The driver can only find out
  // at its next step, which is where the rewind is expected.
  ASSERT_TRUE(switcher_.SwitchScene(second_id_, kTransitionCut, 0, 20 * kMs, kPerformanceFrequency).ok());
  ASSERT_FALSE(switcher_.TransitionState().playing);
  Frame(32 * kMs);
  EXPECT_EQ(probe_->rewinds, 1);
  // A second frame must not rewind again for the same cancelled run.
  Frame(48 * kMs);
  EXPECT_EQ(probe_->rewinds, 1);
}

// A new generation of the same clip keeps it; another path or another kind drops it.
TEST_F(StingerDriverTest, SettingsChangesReloadOnlyForAnotherClip) {
  UseStinger("/clips/a.webm", 500);
  Frame(0);
  // Only the transition point differs, so the loaded clip stays and its readiness must be reported
  // again for the new settings.
  UseStinger("/clips/a.webm", 700);
  Frame(16 * kMs);
  EXPECT_EQ(creates_, 1);
  EXPECT_TRUE(switcher_.GetTransitionSettings().stinger_ready);
  UseStinger("/clips/b.webm", 700);
  Frame(32 * kMs);
  EXPECT_EQ(creates_, 2);
  EXPECT_EQ(probe_->stops, 1);
  EXPECT_EQ(probe_->path, "/clips/b.webm");
  TransitionSettings fade;
  fade.kind = kTransitionFade;
  ASSERT_TRUE(switcher_.SetTransitionSettings(fade).ok());
  EXPECT_FALSE(capture::IsDrawable(Frame(48 * kMs)));
  EXPECT_FALSE(driver_->loaded());
  // Both clips share this probe: the first stop came from the change to b.webm, the second from
  // the change to a fade.
  EXPECT_EQ(probe_->stops, 2);
  EXPECT_EQ(probe_->destroyed, 2);
}

}  // namespace
}  // namespace quarnelo::render
