/*
 * Drives an output manager from outside and checks what it hands to its encoders, publishes, logs
 * and leaves on disk. A test builds the manager, gives it a canvas, starts a recording, then feeds
 * in composed pictures and blocks of sound; the results are read from the fake encoders, the kept
 * lists and statistics, the captured log or the finished file. That order matters: the helpers
 * call through the manager, and a start without a canvas is refused. The manager's counter is
 * fixed, so the slot a picture lands in depends on the offset a test passes, not on real time. Two
 * tests swap the fakes for the engine's own encoders and scaler.
 */
#include "output/output_manager.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "output_manager_fixture.h"
#include "support/fake_output_encoders.h"
#include "support/log_capture.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

namespace fs = std::filesystem;

using FakeEncoders = testing::FakeOutputEncoders;

// A scaler that hands back a texture of the output size, or fails as told.
class FakeScaler : public OutputPictureScaler {
 public:
  // The count lives in the test, not here, so it adds up over several scalers and outlives one
  // that failed to start. The pointer must stay valid as long as the scaler does.
  FakeScaler(bool fail_initialize, int* initializations)
      : fail_initialize_(fail_initialize), initializations_(initializations) {}
  Status Initialize(platform::RenderDevice* device, std::uint32_t width,
                    std::uint32_t height) override {
    // Counted before the failure check, so failed attempts show up in the number too.
    ++*initializations_;
    if (fail_initialize_) return Error("output.scaler_config", "no");
    auto texture = platform::Texture::Create(platform::TextureFormat::kBgra8, width, height, "t", "t");
    if (texture.failed()) return std::move(texture).error();
    target_ = std::move(texture).value();
    return {};
  }
  // The input picture is ignored: the tests look at the size of the result, not its content. The
  // scaler keeps ownership of the texture, and the pointer is null until Initialize has succeeded.
  Result<const platform::Texture*> Render(const platform::Texture&) override { return target_.get(); }

 private:
  bool fail_initialize_;
  int* initializations_;
  std::unique_ptr<platform::Texture> target_;
};

// Far enough above zero that a frame before the origin still has a positive counter value: an
// offset of -10'000'000 gives 4'990'000'000.
constexpr std::int64_t kOrigin = 5'000'000'000;  // the fixed counter the manager reads
// One tick is one nanosecond, so offsets in nanoseconds can be added to kOrigin without
// conversion.
constexpr std::int64_t kFrequency = 1'000'000'000;
// A canvas frame interval a little longer than 1/30 s, so that frame i lands in 30 fps slot i.
constexpr std::int64_t kThirtieth = 33'400'000;

// Adds the canvas, the scaler switches and short helpers to the shared fixture. The manager's
// callbacks and scaler factory point into this object; TearDown destroys the manager first, while
// these members are still alive.
class OutputManagerTest : public testing::OutputManagerFixture {
 protected:
  // Reads engine_backends_ once, so a test must set it before calling this. A test that needs a
  // second manager resets the first one beforehand.
  void Make(std::int64_t monitor_period_ms = 60'000) {
    OutputManagerOptions options = Options(monitor_period_ms);
    if (engine_backends_) {
      // Clears the fakes that Options() put in; with no backends given the manager uses the
      // engine's own.
      options.backends = {};
    } else {
      // The lambda reads fail_scaler_ when a scaler is built, not when the manager is.
      options.backends.create_scaler = [this]() -> std::unique_ptr<OutputPictureScaler> {
        return std::make_unique<FakeScaler>(fail_scaler_, &scaler_initializations_);
      };
    }
    // A counter that stands still starts the timeline of each output at kOrigin and holds its
    // duration at 0.
    options.counter = [] { return kOrigin; };
    Create(std::move(options));
  }

  // Tells the manager about the canvas and makes a texture of the same size for Frame to send. It
  // may be called again while outputs run, to change the rate or the device. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void Canvas(unsigned width, unsigned height, unsigned fps) {
    manager_->SetCanvas(width, height, fps, device_.get());
    auto canvas = platform::Texture::Create(platform::TextureFormat::kBgra8, width, height, "t", "t");
    ASSERT_TRUE(canvas.ok());
    canvas_ = std::move(canvas).value();
  }

  // A failed start is reported without ending the test, and gives back a snapshot with an empty
  // output_id. Tests that cannot go on without a recording check for that themselves.
  OutputSnapshot Record(const std::string& name, EncoderSettings settings = {},
                        std::vector<std::string> tracks = {}) {
    auto started = manager_->StartRecording(name, settings, tracks);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().code);
    return started.ok() ? started.value() : OutputSnapshot{};
  }

  // A frame composed `nanoseconds` after the output's timeline began.
  void Frame(std::int64_t nanoseconds) {
    manager_->OnVideoFrame(canvas_.get(), kOrigin + nanoseconds, kFrequency);
  }

  std::unique_ptr<platform::Texture> canvas_;
  bool engine_backends_ = false;  // the engine's encode session and scaler instead of fakes
  bool fail_scaler_ = false;
  // Total over all scalers built so far, whether they started or not; a test that makes a second
  // manager sets it back to 0 itself.
  int scaler_initializations_ = 0;
};

TEST_F(OutputManagerTest, RecordingStartsWithResolvedSettingsAndIsPublished) {
  Make();
  Canvas(64, 36, 30);
  // Zero stands for "not chosen" in some settings: the rate control comes back as 2 and the
  // bitrate as 12000. The keyframe interval keeps its 0.
  EncoderSettings zeros;
  zeros.bitrate_kbps = 0;
  zeros.rate_control = 0;
  zeros.keyframe_interval_seconds = 0;
  zeros.audio_bitrate_kbps = 0;
  const OutputSnapshot snapshot = Record("clip", zeros, {"mic", "music"});

  EXPECT_EQ(snapshot.output_id.size(), 36U);
  EXPECT_EQ(snapshot.kind, OutputKind::kRecording);
  EXPECT_EQ(snapshot.display_name, "Recording");
  EXPECT_EQ(snapshot.state, OutputState::kActive);
  EXPECT_EQ(snapshot.destination, (root_ / "recordings" / "clip.mp4").string());
  // The 64 x 36 canvas is below the smallest output size, so the recording is raised to 320 x 180.
  EXPECT_EQ(snapshot.settings.output_width, 320U);
  EXPECT_EQ(snapshot.settings.output_height, 180U);
  EXPECT_EQ(snapshot.settings.frames_per_second, 30U);
  EXPECT_EQ(snapshot.settings.rate_control, 2U);
  EXPECT_EQ(snapshot.settings.bitrate_kbps, 12000U);
  EXPECT_EQ(snapshot.settings.keyframe_interval_seconds, 0U);
  EXPECT_TRUE(fs::exists(snapshot.destination));

  ASSERT_EQ(encoders_.configs.size(), 1U);
  const EncodeSessionConfig& config = encoders_.configs[0];
  EXPECT_EQ(config.width, 320U);
  EXPECT_EQ(config.height, 180U);
  EXPECT_EQ(config.frames_per_second, 30U);
  EXPECT_EQ(config.audio_sample_rate, 48000U);
  EXPECT_EQ(config.audio_channels, 2U);
  // One extra track for each name given to the start, on top of the program sound.
  EXPECT_EQ(config.extra_audio_tracks, 2U);
  EXPECT_EQ(config.output_path, snapshot.destination);
  EXPECT_EQ(config.device, device_.get());

  // The start publishes the list once, and the list already holds the new output.
  ASSERT_EQ(PublishCount(), 1U);
  ASSERT_EQ(published_[0].size(), 1U);
  EXPECT_EQ(published_[0][0].output_id, snapshot.output_id);
  EXPECT_EQ(manager_->GetSnapshots().size(), 1U);
}

TEST_F(OutputManagerTest, FailedStartsLeaveNothingBehind) {
  Make();
  struct Case {
    std::string_view name;
    bool canvas;
    std::optional<Error> create_error;
    std::string_view code;
  };
  // Each row gets past the check that stopped the one before it: a bad name, no canvas, a folder
  // that does not exist, and last an encoder that refuses after the file was made.
  const Case cases[] = {
      // The name is checked before the preview session.
      {"../clip", false, std::nullopt, "output.path"},
      {"clip", false, std::nullopt, "output.no_video"},
      {"missing/clip", true, std::nullopt, "output.file"},
      {"clip", true, Error("output.video_type", "The video output type could not be built", 7),
       "output.video_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.code));
    if (c.canvas) {
      Canvas(64, 36, 30);
    } else {
      // Takes the canvas away, which the manager treats as no preview session running.
      manager_->SetCanvas(0, 0, 0, nullptr);
    }
    // Assigned for each row, so an empty optional also clears an error left from an earlier one.
    encoders_.create_error = c.create_error;
    auto started = manager_->StartRecording(std::string(c.name), {}, {});
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    if (c.code == "output.no_video") {
      EXPECT_EQ(started.error().message, "No preview session is running to record from");
    }
    if (c.create_error) {
      EXPECT_EQ(started.error().win32, 7U);
    }
  }
  // None of the failed starts may be listed or published, not even for a moment: a publish count
  // of 0 rules out an entry that was added and then taken back.
  EXPECT_TRUE(manager_->GetSnapshots().empty());
  EXPECT_EQ(PublishCount(), 0U);
  // The encoders' refusal removed the file it had been given.
  EXPECT_FALSE(fs::exists(root_ / "recordings" / "clip.mp4"));
}

TEST_F(OutputManagerTest, SecondStartInTheSameSecondKeepsTheFirstFile) {
  Make();
  Canvas(64, 36, 30);
  // Two unnamed starts within one second share a name; try again when the clock ticked over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const OutputSnapshot first = Record("");
    ASSERT_FALSE(first.destination.empty());
    // Five known bytes replace the content, so that a second start which truncated or replaced the
    // file would show in its size.
    std::ofstream(first.destination) << "first";
    auto second = manager_->StartRecording("", {}, {});
    // Success means the two starts fell in different seconds and got different names, so this try
    // proves nothing.
    if (second.ok()) {
      manager_->StopAll();
      // The next try's first start may fall in this try's second second and take its name.
      fs::remove(first.destination);
      fs::remove(second->destination);
      continue;
    }
    EXPECT_EQ(second.error().code, "output.file");
    // The refusal carries the system's error for a file that already exists, so the name is
    // claimed by creating the file and not by overwriting it.
    EXPECT_EQ(second.error().win32, static_cast<std::uint32_t>(EEXIST));
    EXPECT_EQ(fs::file_size(first.destination), 5U);
    EXPECT_EQ(manager_->GetSnapshots().size(), 1U);
    return;
  }
  FAIL() << "every attempt crossed a second";
}

TEST_F(OutputManagerTest, StopRemovesFinalisesAndAnswersOnce) {
  Make();
  Canvas(64, 36, 30);
  const OutputSnapshot a = Record("a");
  const OutputSnapshot b = Record("b");
  const OutputSnapshot c = Record("c");

  // An unknown id answers false and publishes nothing: the count stays at the three starts.
  EXPECT_FALSE(manager_->Stop("no-such-output"));
  EXPECT_EQ(PublishCount(), 3U);

  EXPECT_TRUE(manager_->Stop(b.output_id));
  EXPECT_EQ(encoders_.finalized, 1);
  ASSERT_EQ(PublishCount(), 4U);
  ASSERT_EQ(published_[3].size(), 2U);
  // Removing the middle output keeps the others in the order they were started.
  EXPECT_EQ(published_[3][0].output_id, a.output_id);
  EXPECT_EQ(published_[3][1].output_id, c.output_id);
  EXPECT_FALSE(manager_->Stop(b.output_id));
  EXPECT_EQ(PublishCount(), 4U);

  manager_->StopAll();
  // One from the single stop and two from StopAll, for a and c; b is not finalised again.
  EXPECT_EQ(encoders_.finalized, 3);
  EXPECT_TRUE(manager_->GetSnapshots().empty());
}

TEST_F(OutputManagerTest, FailedFinalisationStaysListedAsFailedUntilStoppedAgain) {
  testing::CapturedLog log;
  Make();
  Canvas(64, 36, 30);
  const OutputSnapshot recording = Record("clip");
  // Stays set for the rest of the test, so a second attempt to finalise would fail again and the
  // last Stop could not answer true.
  encoders_.finalize_error = Error("output.file", "The recording could not be finished", 27);

  EXPECT_FALSE(manager_->Stop(recording.output_id));
  auto listed = manager_->GetSnapshots();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].state, OutputState::kFailed);
  EXPECT_EQ(listed[0].last_error, "The recording could not be finished");
  ASSERT_EQ(PublishCount(), 3U);  // started, removed, back as failed
  EXPECT_EQ(published_[2][0].state, OutputState::kFailed);
  auto warnings = log.Events("finalize_failed", "output.manager");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["fields"]["error"], "The recording could not be finished");

  // A failed output takes no more frames and is removed by the next stop, without finalising.
  Frame(0);
  EXPECT_TRUE(encoders_.pictures.empty());
  EXPECT_TRUE(manager_->Stop(recording.output_id));
  EXPECT_EQ(encoders_.finalized, 1);
  EXPECT_TRUE(manager_->GetSnapshots().empty());
}

TEST_F(OutputManagerTest, MonitorReportsStatisticsOfActiveOutputs) {
  Make(/*monitor_period_ms=*/10);
  Canvas(320, 180, 30);
  const OutputSnapshot recording = Record("clip");
  Frame(0);
  Frame(kThirtieth);
  // The monitor may have reported once already before the frames came: wait for a report that
  // counts both.
  const auto counts_both = [this] {
    return std::any_of(stats_.begin(), stats_.end(), [](const OutputSnapshot& s) { return s.frames_encoded == 2; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // The lock is dropped before the sleep; held through it, it would keep the monitor from
      // storing the report this loop waits for.
      std::lock_guard guard(mutex_);
      if (counts_both()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Held to the end because the manager is still running and may add reports while the list is
  // walked.
  std::lock_guard guard(mutex_);
  for (const OutputSnapshot& reported : stats_) {
    EXPECT_EQ(reported.output_id, recording.output_id);
    EXPECT_EQ(reported.bytes_written, 1234U);
    EXPECT_EQ(reported.duration_ms, 0U);  // the fixed counter never moves
  }
  EXPECT_EQ(published_.size(), 1U);  // the monitor never reports the list
}

TEST(OutputCrashContextTest, TextListsEveryOutput) {
  // An empty list still gives the count line, so a reader can tell "no outputs" from "no text".
  EXPECT_EQ(BuildOutputsCrashContext({}), "output_count=0\n");
  OutputSnapshot recording;
  recording.kind = OutputKind::kRecording;
  recording.state = OutputState::kActive;
  recording.duration_ms = 1500;
  recording.settings.bitrate_kbps = 12000;
  OutputSnapshot stream;
  stream.kind = OutputKind::kStream;
  stream.state = OutputState::kReconnecting;
  stream.settings.bitrate_kbps = 6000;
  // The current bitrate comes from the measured video_bitrate_kbps and the configured one from the
  // settings. The recording leaves the measured value unset and is listed with 0.
  stream.video_bitrate_kbps = 5800;
  EXPECT_EQ(BuildOutputsCrashContext({recording, stream}),
            "output_count=2\n"
            "output_0_kind=recording\n"
            "output_0_state=active\n"
            "output_0_duration_ms=1500\n"
            "output_0_configured_bitrate_kbps=12000\n"
            "output_0_current_bitrate_kbps=0\n"
            "output_1_kind=stream\n"
            "output_1_state=reconnecting\n"
            "output_1_duration_ms=0\n"
            "output_1_configured_bitrate_kbps=6000\n"
            "output_1_current_bitrate_kbps=5800\n");
}

// Each picture belongs to the output slot its time falls in, and a slot takes one picture. Times
// and durations are in 100 ns units, cut to whole units at the slot's edges. At 30 fps, slot 2
// starts at 666666 and slot 3 at 1000000, so slot 2 lasts 333334 while its neighbours last 333333;
// rounding therefore does not add up over a long recording.
TEST_F(OutputManagerTest, FramesAreTakenPerOutputSlot) {
  struct Case {
    std::string_view name;
    unsigned start_fps, canvas_fps, output_fps;  // canvas rate at the start, then while running
    std::vector<std::int64_t> composed_ns;  // after the timeline origin (negative: before)
    std::vector<std::int64_t> times, durations;
  };
  const Case cases[] = {
      {"60 on 30: every second frame", 60, 60, 30,
       {0, 16'700'000, 33'400'000, 50'100'000, 66'800'000, 83'500'000, 100'200'000, 116'900'000},
       {0, 333333, 666666, 1000000},
       {333333, 333333, 333334, 333333}},
      {"30 on 60: slots advance by two", 60, 30, 60,
       {0, 33'400'000, 66'800'000},
       {0, 333333, 666666},
       {166666, 166667, 166667}},
      {"before the origin: slot 0, once", 30, 30, 30,
       {-10'000'000, -1, 0, 33'400'000},
       {0, 333333},
       {333333, 333333}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    Canvas(320, 180, c.start_fps);
    EncoderSettings settings;
    settings.frames_per_second = c.output_fps;
    Record("clip-" + std::to_string(c.output_fps) + "-" + std::to_string(c.canvas_fps), settings);
    // Changes the canvas rate under a running output; the slots keep the rate the output was
    // started with.
    Canvas(320, 180, c.canvas_fps);
    encoders_.pictures.clear();
    for (std::int64_t ns : c.composed_ns) Frame(ns);
    ASSERT_EQ(encoders_.pictures.size(), c.times.size());
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(encoders_.pictures[i].time, c.times[i]) << i;
      EXPECT_EQ(encoders_.pictures[i].duration, c.durations[i]) << i;
    }
    // Ends this row's recording before the next Make, so two managers do not share the fake
    // encoders.
    manager_.reset();
  }
}

TEST_F(OutputManagerTest, PicturesOfAnotherSizeAreScaledOrDropped) {
  testing::CapturedLog log;
  Make();
  Canvas(640, 360, 30);
  EncoderSettings small;
  small.output_width = 320;
  small.output_height = 180;
  Record("scaled", small);
  Frame(0);
  ASSERT_EQ(encoders_.pictures.size(), 1U);
  EXPECT_EQ(encoders_.pictures[0].width, 320U);
  EXPECT_EQ(encoders_.pictures[0].height, 180U);
  EXPECT_EQ(scaler_initializations_, 1);
  Frame(kThirtieth);
  EXPECT_EQ(scaler_initializations_, 1);  // made once, used for every later frame
  manager_.reset();

  // A scaler that cannot start costs one frame each time and is tried again; no warning.
  fail_scaler_ = true;
  scaler_initializations_ = 0;
  encoders_.pictures.clear();
  Make(/*monitor_period_ms=*/10);
  Canvas(640, 360, 30);
  const OutputSnapshot recording = Record("unscaled", small);
  for (int i = 0; i < 3; ++i) Frame(i * kThirtieth);
  EXPECT_TRUE(encoders_.pictures.empty());
  // Three frames in three slots give three attempts: a scaler that failed is not kept, and the
  // failure does not end the output.
  EXPECT_EQ(scaler_initializations_, 3);
  EXPECT_TRUE(log.Events("frame_write_failed").empty());
  manager_->StopAll();
}

TEST_F(OutputManagerTest, OnlyTheFirstRefusedPictureIsLogged) {
  testing::CapturedLog log;
  Make();
  Canvas(320, 180, 30);
  const OutputSnapshot recording = Record("clip");
  // The picture is kept by the fake and then refused, which is why the list below still grows to
  // three.
  encoders_.write_error = Error("output.backpressure", "The encoder is behind", 11);
  for (int i = 0; i < 3; ++i) Frame(i * kThirtieth);
  EXPECT_EQ(encoders_.pictures.size(), 3U);  // each was handed over and counted
  auto warnings = log.Events("frame_write_failed", "output.manager");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["fields"]["output"], recording.output_id);
  EXPECT_EQ(warnings[0]["fields"]["code"], "output.backpressure");
  EXPECT_EQ(warnings[0]["fields"]["win32"], 11);
}

TEST_F(OutputManagerTest, AudioIsStampedBySamplesAndTracksFilledWithSilence) {
  testing::CapturedLog log;
  Make();
  Canvas(320, 180, 30);
  // Stream 0 is the program sound and the named tracks follow in the order given here: "first" is
  // stream 1, "second" stream 2.
  Record("clip", {}, {"first", "second"});
  std::vector<float> program(audio::kBlockSamples, 0.25f);
  std::vector<float> second(audio::kBlockSamples, 0.5f);
  // The block has a track the recording did not ask for and lacks one it did. "other" must be left
  // out and "first" filled with silence, so that all streams stay equally long.
  const audio::TrackAudio tracks[] = {{"other", program.data(), program.size()},
                                      {"second", second.data(), second.size()}};
  audio::AudioMixBlock block;
  block.program = program.data();
  block.program_count = program.size();
  block.tracks = tracks;
  block.track_count = 2;
  for (int i = 0; i < 3; ++i) manager_->OnAudio(block);

  // Three blocks, each written to three streams.
  ASSERT_EQ(encoders_.audio.size(), 9U);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto* entries = &encoders_.audio[static_cast<std::size_t>(i) * 3];
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(entries[k].stream, static_cast<std::size_t>(k));
      // A block is 960 samples, or 480 per channel in stereo; at 48000 Hz that is 10 ms, or 100000
      // units of 100 ns. The counter stands still here, so the time can only come from the samples
      // already written.
      EXPECT_EQ(entries[k].time, i * 100000);
      EXPECT_EQ(entries[k].samples.size(), 960U);
    }
    EXPECT_EQ(entries[0].samples[0], 0.25f);
    EXPECT_EQ(entries[1].samples, std::vector<float>(960, 0.0f));
    EXPECT_EQ(entries[2].samples[959], 0.5f);
  }

  // Sound the encoders refuse is logged once per output.
  encoders_.audio_error = Error("output.backpressure", "The encoder is behind", 11);
  manager_->OnAudio(block);
  manager_->OnAudio(block);
  EXPECT_EQ(log.Events("audio_write_failed", "output.manager").size(), 1U);
}

TEST_F(OutputManagerTest, EngineEncodersWriteAPlayableRecording) {
  engine_backends_ = true;
  Make();
  Canvas(64, 36, 30);
  // The smallest output, 320 x 180, is bigger than the canvas: the engine's scaler runs.
  const OutputSnapshot snapshot = Record("real", {}, {"track"});
  ASSERT_FALSE(snapshot.output_id.empty());

  std::vector<float> program(audio::kBlockSamples, 0.25f);
  audio::AudioMixBlock block;
  block.program = program.data();
  block.program_count = program.size();
  // One second: 30 pictures and 100 blocks of sound.
  for (int i = 0; i < 30; ++i) {
    Frame(i * kThirtieth);
    // Three blocks of 10 ms per picture and a fourth on every third one: 30 * 3 + 10 = 100 blocks,
    // so sound and pictures advance together and both end at one second.
    for (int k = 0; k < 3 + (i % 3 == 0); ++k) manager_->OnAudio(block);
  }
  // The file is probed only after this, once Stop has finalised it.
  ASSERT_TRUE(manager_->Stop(snapshot.output_id));
  EXPECT_TRUE(manager_->GetSnapshots().empty());

  EXPECT_GT(fs::file_size(snapshot.destination), 0U);
  // One video stream, then two of sound: the program and the named track, which is present
  // although no block carried it.
  EXPECT_EQ(test::ProbeFile(snapshot.destination, "stream=codec_name,width,height"),
            "codec_name=h264\nwidth=320\nheight=180\ncodec_name=aac\ncodec_name=aac\n");
  const std::string duration = test::ProbeFile(snapshot.destination, "format=duration");
  ASSERT_EQ(duration.rfind("duration=", 0), 0U) << duration;
  EXPECT_NEAR(std::stod(duration.substr(9)), 1.0, 0.1);
}

TEST_F(OutputManagerTest, ANewCanvasDeviceGivesEveryScalerANewStart) {
  Make();
  Canvas(64, 36, 30);
  Record("clip");  // 320 x 180: every picture is scaled
  Frame(0);
  EXPECT_EQ(scaler_initializations_, 1);
  Frame(kThirtieth);
  EXPECT_EQ(scaler_initializations_, 1);

  // A preview that ends and starts again brings another device; the old one is gone.
  manager_->SetCanvas(0, 0, 0, nullptr);
  auto other = platform::RenderDevice::Create({.band_count = 1});
  ASSERT_TRUE(other.ok());
  device_ = std::move(other).value();
  Canvas(64, 36, 30);
  Frame(2 * kThirtieth);
  // The recording ran on through the gap, but its scaler was built again for the new device rather
  // than reused.
  EXPECT_EQ(scaler_initializations_, 2);
}

TEST_F(OutputManagerTest, AFileThatCannotGrowLeavesTheRecordingFailed) {
  engine_backends_ = true;
  Make();
  Canvas(320, 180, 30);
  const OutputSnapshot snapshot = Record("limited");
  ASSERT_FALSE(snapshot.output_id.empty());

  // Past the limit a write fails with EFBIG instead of raising the signal.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  // Only the soft limit is lowered; the hard one stays, so the saved value can be put back without
  // extra rights. The limit holds for the whole process, so nothing between here and the restore
  // may leave the test early.
  limit.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  std::uint32_t noise = 1;  // pictures that do not compress
  for (int i = 0; i < 15; ++i) {
    for (std::size_t b = 0; b < canvas_->size_bytes(); ++b) {
      // Unsigned overflow wraps by definition and is part of the generator. The top byte is used
      // because the low bits of such a generator repeat after a short period. The state carries
      // over from picture to picture, so no two start alike.
      noise = noise * 1664525u + 1013904223u;
      canvas_->data()[b] = static_cast<std::uint8_t>(noise >> 24);
    }
    Frame(i * kThirtieth);
  }
  // Kept in a variable and checked after the limit and the signal handler are back, so a failing
  // check cannot leave them changed for later tests.
  const bool stopped = manager_->Stop(snapshot.output_id);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(stopped);
  const std::vector<OutputSnapshot> left = manager_->GetSnapshots();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].state, OutputState::kFailed);
  EXPECT_FALSE(left[0].last_error.empty());
  // The second stop only takes the failed entry off the list, so it succeeds although the first
  // did not.
  EXPECT_TRUE(manager_->Stop(snapshot.output_id));
  EXPECT_TRUE(manager_->GetSnapshots().empty());
}

}  // namespace
}  // namespace quarnelo::output
