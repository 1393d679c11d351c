/*
 * Checks the sample arithmetic with plain calls, and the mix loop by running an engine on fakes.
 * In a rig run, the mixer lists the tracks, fake endpoints supply their samples, and the engine
 * hands the sink one block of 480 stereo frames at a time, with a levels report after every fifth
 * block. Tests act from inside the sink, which ties a change to a block number, and look for its
 * effect in a later block. What the callbacks record is mostly asserted after the engine has
 * stopped. The last two tests run on the real clock instead of the fake one.
 */
#include "audio/audio_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "support/log_capture.h"
#include "platform/poll.h"

namespace quarnelo::audio {
namespace {

using testing::FakeClock;
using testing::FakeDevices;
using testing::FakeEndpoint;
using testing::FakeMonitor;
using LogCapture = quarnelo::testing::CapturedLog;

constexpr double kPi = 3.14159265358979323846;
// Nanoseconds in a millisecond, as the clock readings compared below are in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

TEST(MixArithmeticTest, DecibelHelpersAndTheirFloor) {
  struct Case {
    float db;
    float gain;
  };
  // -6.0206 dB is 20 * log10(0.5), so it halves a sample, and 20 dB multiplies it by ten.
  const Case to_gain[] = {{-120.0f, 0.0f}, {-500.0f, 0.0f}, {0.0f, 1.0f}, {-6.0206f, 0.5f},
                          {20.0f, 10.0f}};
  for (const Case& c : to_gain) {
    SCOPED_TRACE(c.db);
    EXPECT_NEAR(DbToGain(c.db), c.gain, 1e-5);
  }
  // Exact on purpose: the plain formula gives 1e-6 for -120 dB, which the 1e-5 tolerance above
  // could not tell from zero.
  EXPECT_EQ(DbToGain(-120.0f), 0.0f);
  // A gain that is not a number has to end as silence and must not spread NaN into the samples.
  EXPECT_EQ(DbToGain(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(GainToDb(0.0f), -120.0f);
  // 1e-7 would be -140 dB, so it is raised to the -120 dB floor.
  EXPECT_EQ(GainToDb(1e-7f), -120.0f);
  // The sign is ignored: -0.5 has the same level as 0.5.
  EXPECT_NEAR(GainToDb(-0.5f), -6.0206f, 1e-4);
  EXPECT_EQ(GainToDb(1.0f), 0.0f);
}

std::vector<float> SineBlock(double amplitude) {
  // One stereo block: 480 frames at 48 kHz last 10 ms and take 960 interleaved samples.
  std::vector<float> block(960);
  // A 1 kHz wave has 48 frames per period, so the block holds ten whole periods. Its RMS is
  // therefore exactly amplitude / sqrt(2), or -3.0103 dB at full scale, and frame 12 lands on the
  // crest.
  for (std::size_t i = 0; i < 480; ++i) {
    block[2 * i] = block[2 * i + 1] =
        static_cast<float>(amplitude * std::sin(2 * kPi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  return block;
}

TEST(MixArithmeticTest, MeterBlocks) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float peak_db;
    float rms_db;
    bool clipped;
  };
  std::vector<float> lone(960, 0.0f);
  // One full sample among 960 gives a peak of 0 dB but an RMS of 1 / sqrt(960), which is -29.823
  // dB.
  lone[17] = 1.0f;
  // These two blocks bracket the clipping threshold: 0.998 is still below it and 0.999 already
  // counts. The first is negative, so the peak has to be taken from the magnitude.
  std::vector<float> peak_0998(960, 0.0f), peak_0999(960, 0.0f);
  peak_0998[0] = -0.998f;
  peak_0999[0] = 0.999f;
  const Case cases[] = {
      {"full-scale 1 kHz sine", SineBlock(1.0), 0.0f, -3.0103f, true},
      {"DC 0.5", std::vector<float>(960, 0.5f), -6.0206f, -6.0206f, false},
      {"a lone 1.0", lone, 0.0f, -29.823f, true},
      {"0.998", peak_0998, GainToDb(0.998f), GainToDb(0.998f / std::sqrt(960.0f)), false},
      {"0.999f", peak_0999, GainToDb(0.999f), GainToDb(0.999f / std::sqrt(960.0f)), true},
      {"silence", std::vector<float>(960, 0.0f), -120.0f, -120.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockLevel level = MeasureBlock(c.samples.data(), c.samples.size());
    EXPECT_NEAR(level.peak_db, c.peak_db, 1e-3);
    EXPECT_NEAR(level.rms_db, c.rms_db, 1e-3);
    EXPECT_EQ(level.clipped, c.clipped);
  }
  const float one = 1.0f;
  // A null pointer or a count of zero reads as silence at the floor, with no division by zero and
  // no infinite level.
  for (const BlockLevel level : {MeasureBlock(nullptr, 960), MeasureBlock(&one, 0)}) {
    EXPECT_EQ(level.peak_db, -120.0f);
    EXPECT_EQ(level.rms_db, -120.0f);
    EXPECT_FALSE(level.clipped);
  }
}

TEST(MixArithmeticTest, GainMixAndSanitise) {
  std::vector<float> samples = {0.1f, -0.3f};
  // Unity gain must leave the samples bit for bit as they were, hence the exact comparison.
  ApplyGain(samples.data(), 2, 1.0f);
  EXPECT_EQ(samples, (std::vector<float>{0.1f, -0.3f}));
  ApplyGain(samples.data(), 2, 0.5f);
  EXPECT_EQ(samples, (std::vector<float>{0.05f, -0.15f}));
  // Null buffers are skipped by both calls. The sums checked below also show that the samples kept
  // their values.
  ApplyGain(nullptr, 2, 0.5f);
  MixInto(samples.data(), nullptr, 2);
  const std::vector<float> add = {1.0f, 1.0f};
  MixInto(samples.data(), add.data(), 2);
  // Mixing adds without limiting: 0.05 + 1.0 stays 1.05, above full scale.
  EXPECT_EQ(samples, (std::vector<float>{1.05f, 0.85f}));

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> wild = {std::nanf(""), inf, -inf, 100.0f, -100.0f, 0.5f, 64.0f, -1e-40f};
  SanitizeSamples(wild.data(), wild.size());
  // NaN and both infinities become zero, while finite values are clamped to the range -64 to 64.
  // Values inside the range pass unchanged, including the limit itself and the tiny denormal at
  // the end.
  EXPECT_EQ(wild, (std::vector<float>{0.0f, 0.0f, 0.0f, 64.0f, -64.0f, 0.5f, 64.0f, -1e-40f}));
}

// An engine on fakes: a device layer, a recording monitor and a clock that runs a fixed number of
// blocks. `Run` starts it, lets the budget run out and stops it.
class Rig {
 public:
  // Members are built in the order they are declared, not as listed here. The engine comes last,
  // so the mixer, the fakes and the clock already exist when Hooks hands them over. Each levels
  // report is stored with the number of blocks the sink had seen by then.
  explicit Rig(std::int64_t blocks, bool fake_monitor = true)
      : clock_(std::make_shared<FakeClock>(blocks)),
        engine(mixer, [this](const LevelsSample& s) { levels.emplace_back(blocks_seen, s); },
               Hooks(fake_monitor)) {}

  using OnBlock = std::function<void(int block, const AudioMixBlock&)>;
  void Run(OnBlock on_block = {}) {
    // The callback gets a block index from 0, because the count goes up only afterwards. The count
    // is not reset, so a second Run on the same rig continues the numbering.
    engine.SetMixSink([this, on_block](const AudioMixBlock& block) {
      if (on_block) on_block(blocks_seen, block);
      ++blocks_seen;
    });
    ASSERT_TRUE(engine.Start().ok());
    // Blocks until the clock has used up its blocks, so the number of blocks does not depend on
    // how fast the machine is.
    clock_->AwaitBudget();
    engine.Stop();
  }

  // Adds a track for the endpoint, applies the settings and returns the track id, or an empty
  // string if adding failed. The track id is not the endpoint name, so callers keep it for later
  // updates and removal.
  std::string AddDevice(const std::string& endpoint, MixerTrackUpdate update = {}) {
    auto added = mixer.AddTrack(DeviceKind::kMicrophone, "microphone:" + endpoint, endpoint);
    EXPECT_TRUE(added.ok());
    if (!added.ok()) return "";
    EXPECT_TRUE(mixer.UpdateTrack(added->track_id, update).ok());
    return added->track_id;
  }

  FakeClock& clock() { return *clock_; }

  AudioMixer mixer;
  FakeDevices devices;
  FakeMonitor::Record monitor;
  int blocks_seen = 0;  // blocks the sink has seen; written on the mix thread
  std::vector<std::pair<int, LevelsSample>> levels;

 private:
  AudioEngineHooks Hooks(bool fake_monitor) {
    AudioEngineHooks hooks;
    hooks.device_captures = devices.Factory();
    // Without the fake, the hook stays empty and the engine falls back on its own monitor output.
    if (fake_monitor) hooks.monitor_outputs = [this] { return std::make_unique<FakeMonitor>(monitor); };
    hooks.clock = clock_;
    return hooks;
  }

  std::shared_ptr<FakeClock> clock_;

 public:
  AudioEngine engine;  // last: stopped before the fakes go
};

TEST(AudioEngineTest, WithoutTracksEveryBlockIsSilentAndLevelsComeEveryFifth) {
  Rig rig(10);
  int silent_blocks = 0;
  rig.Run([&](int, const AudioMixBlock& block) {
    EXPECT_EQ(block.frame_count, 480u);
    EXPECT_EQ(block.program_count, 960u);
    EXPECT_EQ(block.track_count, 0u);
    if (std::all_of(block.program, block.program + 960, [](float x) { return x == 0.0f; })) {
      ++silent_blocks;
    }
  });
  EXPECT_EQ(rig.blocks_seen, 10);
  EXPECT_EQ(silent_blocks, 10);
  // Ten blocks give two reports, as one follows every fifth block.
  ASSERT_EQ(rig.levels.size(), 2u);
  EXPECT_EQ(rig.levels[0].first, 5);  // after the sink of the fifth block
  EXPECT_EQ(rig.levels[1].first, 10);
  for (const auto& [block, sample] : rig.levels) {
    EXPECT_TRUE(sample.tracks.empty());
    EXPECT_EQ(sample.master_peak_db, -120.0f);
    EXPECT_EQ(sample.master_rms_db, -120.0f);
    EXPECT_FALSE(sample.master_clipped);
  }
}

TEST(AudioEngineTest, TrackRoutingMuteAndGain) {
  struct Case {
    const char* name;
    MixerTrackUpdate update;
    float track_sample;  // after mute and gain
    float program_sample;
    bool monitored;
  };
  const auto update = [](float gain, bool muted, MonitoringMode mode) {
    // Each value follows a flag that marks it as set: gain, then mute, then monitoring mode. Here
    // all three are set.
    return MixerTrackUpdate{true, gain, true, muted, true, mode};
  };
  const Case cases[] = {
      {"0 dB is untouched", update(0, false, MonitoringMode::kOff), 0.3f, 0.3f, false},
      {"-6 dB halves", update(-6.0206f, false, MonitoringMode::kOff), 0.15f, 0.15f, false},
      {"-120 dB is silence", update(-120, false, MonitoringMode::kOff), 0.0f, 0.0f, false},
      {"muted", update(0, true, MonitoringMode::kOff), 0.0f, 0.0f, false},
      {"monitor only", update(0, false, MonitoringMode::kMonitorOnly), 0.3f, 0.0f, true},
      {"monitor and output", update(0, false, MonitoringMode::kMonitorAndOutput), 0.3f, 0.3f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(5);
    rig.devices.endpoints["m"].signal = [](std::size_t) { return 0.3f; };
    const std::string id = rig.AddDevice("m", c.update);
    std::vector<float> track, program;
    rig.Run([&](int block, const AudioMixBlock& b) {
      // The signal is constant, so the first block is enough for the sample checks.
      if (block != 0) return;
      ASSERT_EQ(b.track_count, 1u);
      EXPECT_EQ(b.tracks[0].track_id, id);
      track.assign(b.tracks[0].samples, b.tracks[0].samples + b.tracks[0].sample_count);
      program.assign(b.program, b.program + b.program_count);
    });
    // Comparing with a block filled from the first sample proves both the length of 960 and that
    // all samples are equal.
    EXPECT_EQ(track, std::vector<float>(960, track[0]));
    EXPECT_NEAR(track[0], c.track_sample, 1e-6);
    EXPECT_EQ(program, std::vector<float>(960, program[0]));
    EXPECT_NEAR(program[0], c.program_sample, 1e-6);
    if (c.track_sample == 0.0f || c.track_sample == 0.3f) {
      EXPECT_EQ(track[0], c.track_sample);  // exact: no multiplication at 0 dB, none left at -120
    }
    // A monitored track causes one monitor write per block, so five blocks give five writes.
    // Otherwise nothing is written.
    ASSERT_EQ(rig.monitor.writes.size(), c.monitored ? 5u : 0u);
    if (c.monitored) {
      EXPECT_EQ(rig.monitor.writes[0], std::vector<float>(960, 0.3f));
    }
    // Levels are taken before mute and gain.
    ASSERT_EQ(rig.levels.size(), 1u);
    ASSERT_EQ(rig.levels[0].second.tracks.size(), 1u);
    // The track meter shows the input, about -10.46 dB for 0.3, even when the track is muted.
    EXPECT_NEAR(rig.levels[0].second.tracks[0].peak_db, GainToDb(0.3f), 1e-4);
    // The master meter follows the mixed program instead, so a muted or monitor-only track leaves
    // it at -120 dB.
    EXPECT_NEAR(rig.levels[0].second.master_peak_db, GainToDb(c.program_sample), 1e-3);
  }
}

TEST(AudioEngineTest, NonFiniteInputNeverReachesTheProcessorsOrTheProgram) {
  Rig rig(20);
  const float inf = std::numeric_limits<float>::infinity();
  // Six values divide 960 evenly, so the pattern starts afresh with each block.
  const std::vector<float> wild = {std::nanf(""), inf, -inf, 100.0f, -100.0f, 0.5f};
  for (const char* endpoint : {"raw", "filtered"}) {
    rig.devices.endpoints[endpoint].signal = [wild](std::size_t i) { return wild[i % wild.size()]; };
  }
  rig.AddDevice("raw");
  const std::string filtered = rig.AddDevice("filtered");
  // Filters that feed their output back would keep a single NaN in their state and spoil the
  // blocks after it, so the input has to be cleaned before it reaches them.
  ASSERT_TRUE(rig.mixer
                  .SetTrackFilters(filtered, {{"", AudioFilterKind::kEqualiser, "low=6&mid=-6&high=3", true},
                                              {"", AudioFilterKind::kNoiseSuppression, "", true}})
                  .ok());
  bool all_finite = true;
  std::vector<float> raw_head;
  rig.Run([&](int block, const AudioMixBlock& b) {
    if (block == 0) raw_head.assign(b.tracks[0].samples, b.tracks[0].samples + 6);
    // Checked over all 20 blocks, as damage to a filter's state could show up only after the first
    // one.
    for (std::size_t i = 0; i < 960; ++i) {
      all_finite = all_finite && std::isfinite(b.program[i]) && std::isfinite(b.tracks[1].samples[i]);
    }
  });
  // The clamp limit is 64, not 1, so loud finite input stays far above full scale on the track.
  EXPECT_EQ(raw_head, (std::vector<float>{0.0f, 0.0f, 0.0f, 64.0f, -64.0f, 0.5f}));
  EXPECT_TRUE(all_finite);
}

TEST(AudioEngineTest, TracksComeAndGoWithTheMixer) {
  // Declared before the rig, so the capture outlives the engine and is still there when the engine
  // is destroyed.
  LogCapture log;
  Rig rig(8);
  rig.devices.endpoints["a"].start_error = "audio.device_busy";
  rig.devices.endpoints["b"].format = {6, 96000};
  std::string a = rig.AddDevice("a");
  const std::string b = rig.AddDevice("b");
  int changes = 0;
  // Set after both tracks were added, so only changes during the run are counted. The total of
  // three below shows that adding and removing tracks does not call it.
  rig.mixer.SetChangedCallback([&] { ++changes; });
  std::vector<MixerTrack> after_first;
  rig.Run([&](int block, const AudioMixBlock& mixed) {
    if (block == 0) after_first = rig.mixer.Snapshot().tracks;
    if (block == 2) {
      EXPECT_EQ(rig.devices.endpoints["a"].starts, 1);  // a failed start is not retried
      // These calls enter the mixer from inside the sink, so the engine must allow that while it
      // delivers a block.
      EXPECT_TRUE(rig.mixer.RemoveTrack(b));
      EXPECT_TRUE(rig.mixer.RemoveTrack(a));
    }
    if (block == 3) {
      EXPECT_EQ(mixed.track_count, 0u);
      EXPECT_EQ(rig.devices.endpoints["b"].stops, 1);  // stopped at the next block
      rig.devices.endpoints["a"].start_error.clear();
      a = rig.AddDevice("a");  // added again: a new capture retries the device
    }
  });
  ASSERT_EQ(after_first.size(), 2u);
  EXPECT_FALSE(after_first[0].capturing);
  EXPECT_EQ(after_first[0].last_error, "The fake device refused");
  EXPECT_TRUE(after_first[1].capturing);
  EXPECT_EQ(after_first[1].device_channels, 6u);
  EXPECT_EQ(after_first[1].device_sample_rate, 96000u);
  // Frames are counted after conversion to the mix rate: one block is 480, although the device
  // runs at 96 kHz.
  EXPECT_EQ(after_first[1].frames_captured, 480u);
  EXPECT_EQ(changes, 3);  // a failed, b capturing, the new a capturing

  const FakeEndpoint& ea = rig.devices.endpoints["a"];
  EXPECT_EQ(ea.creates, 2);
  EXPECT_EQ(ea.starts, 2);
  EXPECT_EQ(ea.stops, 1);  // the one that started, when the thread ended
  // The new track is added in block 3 and first captured in block 4, so blocks 4 to 7 give 4 * 480
  // = 1920 frames.
  EXPECT_EQ(rig.mixer.Snapshot().tracks[0].frames_captured, 4u * 480u);

  const auto failed = log.Events("track_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["error_code"], "audio.device_busy");
  // One for b and one for the second a. The first a never ran.
  EXPECT_EQ(log.Events("track_running").size(), 2u);
  EXPECT_EQ(log.Events("mixer_started").size(), 1u);
  EXPECT_EQ(log.Events("mixer_stopped").size(), 1u);
}

TEST(AudioEngineTest, ATrackWhoseDeviceStillOpensIsSilentWhileTheOthersPlay) {
  struct Case {
    const char* name;
    std::string open_error;
    float program_after;  // block 4, once the open has ended
    bool capturing_after;
    std::string last_error_after;
    int stops_before_end;  // of the slow capture when the run ends
  };
  const Case cases[] = {
      {"the open succeeds", "", 0.75f, true, "", 0},
      {"the open fails", "audio.device_busy", 0.25f, false, "The fake device never opened", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig(6);
    FakeEndpoint& slow_endpoint = rig.devices.endpoints["slow"];
    slow_endpoint.opening = true;
    slow_endpoint.open_error = c.open_error;
    slow_endpoint.signal = [](std::size_t) { return 0.5f; };
    rig.devices.endpoints["fast"].signal = [](std::size_t) { return 0.25f; };
    const std::string slow = rig.AddDevice("slow");
    rig.AddDevice("fast");
    // -1 is a value no block here can produce, so an entry the sink never filled cannot pass for
    // silence.
    std::vector<float> program(6, -1.0f), slow_samples(6, -1.0f);
    MixerTrack while_opening, after;
    int stops_before_end = -1;
    rig.Run([&](int block, const AudioMixBlock& mixed) {
      program[block] = mixed.program[0];
      // The slow track keeps its place in the block while its device opens. It contributes zeros
      // instead of being left out.
      const float* slow_track = mixed.tracks[0].samples;
      slow_samples[block] = *std::max_element(slow_track, slow_track + 960);
      if (block == 2) {
        while_opening = rig.mixer.Snapshot().tracks[0];
        slow_endpoint.opening = false;  // the open ends before block 3
      }
      if (block == 4) {
        after = rig.mixer.Snapshot().tracks[0];
        stops_before_end = slow_endpoint.stops;
      }
    });
    EXPECT_EQ(program[0], 0.25f);
    EXPECT_EQ(program[2], 0.25f);
    EXPECT_EQ(slow_samples[2], 0.0f);
    EXPECT_FALSE(while_opening.capturing);
    EXPECT_EQ(while_opening.last_error, "") << "no error while the open runs";
    // 0.25 from the fast track plus 0.5 from the slow one once it is open, or 0.25 alone if the
    // open failed.
    EXPECT_EQ(program[4], c.program_after);
    EXPECT_EQ(after.capturing, c.capturing_after);
    EXPECT_EQ(after.last_error, c.last_error_after);
    EXPECT_EQ(stops_before_end, c.stops_before_end);
    EXPECT_EQ(slow_endpoint.starts, 1) << "an open is never retried";
    const auto failed = log.Events("track_start_failed");
    // The failure is logged once, although further blocks run after it.
    ASSERT_EQ(failed.size(), c.open_error.empty() ? 0u : 1u);
    if (!failed.empty()) {
      EXPECT_EQ(failed[0]["fields"]["error_code"], c.open_error);
    }
    EXPECT_EQ(log.Events("track_running").size(), c.open_error.empty() ? 2u : 1u);
  }
}

TEST(AudioEngineTest, ATrackRemovedWhileItsDeviceOpensIsStopped) {
  LogCapture log;
  Rig rig(4);
  // The open never ends in this test, so the removal has to stop a capture that never got as far
  // as running.
  rig.devices.endpoints["slow"].opening = true;
  const std::string slow = rig.AddDevice("slow");
  int stops_after_removal = -1;
  rig.Run([&](int block, const AudioMixBlock&) {
    if (block == 1) {
      EXPECT_TRUE(rig.mixer.RemoveTrack(slow));
    }
    if (block == 2) stops_after_removal = rig.devices.endpoints["slow"].stops;
  });
  // Removed in block 1 and stopped by the time block 2 reaches the sink, without waiting for the
  // open to end.
  EXPECT_EQ(stops_after_removal, 1);
  // Giving up an unfinished open counts neither as a start nor as a failure, so nothing is logged
  // for either.
  EXPECT_TRUE(log.Events("track_running").empty());
  EXPECT_TRUE(log.Events("track_start_failed").empty());
}

TEST(AudioEngineTest, StartAfterShutdownStartsNothing) {
  LogCapture log;
  Rig rig(3);
  rig.Run();
  rig.engine.Shutdown();
  // Start still reports success after Shutdown, but no mix thread runs. The single mixer_started
  // event below proves it.
  EXPECT_TRUE(rig.engine.Start().ok());
  rig.engine.Shutdown();  // harmless again
  EXPECT_EQ(log.Events("mixer_started").size(), 1u) << "a first-preview start after shutdown";
  EXPECT_EQ(log.Events("mixer_stopped").size(), 1u);
}

TEST(AudioEngineTest, RestartBuildsInputsAfreshAndCountsLevelsPerRun) {
  Rig rig(3);
  rig.AddDevice("m");
  rig.Run();
  // The first run used up the clock's blocks, so it needs a new budget before the engine can mix
  // again.
  rig.clock().Rearm(3);
  rig.Run();
  EXPECT_EQ(rig.devices.endpoints["m"].creates, 2);
  EXPECT_EQ(rig.devices.endpoints["m"].stops, 2);
  // The two runs make six blocks together, so a counter carried over from the first run would have
  // produced a report.
  EXPECT_TRUE(rig.levels.empty());  // three blocks per run never reach a fifth
  rig.engine.Stop();                // harmless when stopped
}

TEST(AudioEngineTest, MonitorOpensOnDemandAndClosesWhenUnused) {
  Rig rig(6);
  // Only the monitoring mode is marked as set. Gain and mute keep what the track already has.
  const std::string id = rig.AddDevice("m", {false, 0, false, false, true, MonitoringMode::kMonitorOnly});
  rig.Run([&](int block, const AudioMixBlock&) {
    if (block == 2) {
      // The change takes effect from the next block, so blocks 0, 1 and 2 are the three that were
      // written.
      ASSERT_TRUE(rig.mixer.UpdateTrack(id, {false, 0, false, false, true, MonitoringMode::kOff}).ok());
    }
  });
  EXPECT_EQ(rig.monitor.opens, 1);
  EXPECT_EQ(rig.monitor.closes, 1);
  EXPECT_EQ(rig.monitor.writes.size(), 3u);
}

TEST(AudioEngineTest, AMissingPlaybackDeviceIsLoggedOnce) {
  struct Case {
    const char* name;
    bool fake_monitor;
    const char* error;
  };
  const Case cases[] = {
      {"no device layer", false, "The audio endpoint enumerator could not be created"},
      {"device refused", true, "no playback here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig(1000, c.fake_monitor);
    // Has no effect in the first case, where no fake monitor is ever created.
    rig.monitor.fail_with = "audio.render_busy";
    rig.AddDevice("m", {false, 0, false, false, true, MonitoringMode::kMonitorAndOutput});
    rig.Run();
    // A missing playback device must not hold up the mix: all blocks still reach the sink, and the
    // warning is not repeated for each of them.
    EXPECT_EQ(rig.blocks_seen, 1000);
    const auto warnings = log.Events("monitor_unavailable");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["fields"]["error"], c.error);
    EXPECT_EQ(warnings[0]["component"], "audio.engine");
  }
}

// Block start times on the fake clock, with 3 ms of work per block and one stall.
std::vector<std::int64_t> BlockStarts(Rig& rig, int stall_block, std::int64_t stall_ns) {
  std::vector<std::int64_t> starts;
  rig.Run([&](int block, const AudioMixBlock&) {
    // The time is read before the work is added, so it is the start of the block. A stall_block of
    // -1 matches no block and leaves the run without a stall.
    starts.push_back(rig.clock().NowNs());
    rig.clock().Advance(3 * kMs + (block == stall_block ? stall_ns : 0));
  });
  return starts;
}

TEST(AudioEngineTest, BlocksFollowTheClock) {
  LogCapture log;
  Rig rig(200);
  const auto starts = BlockStarts(rig, -1, 0);
  // With 3 ms of work in each 10 ms slot the loop waits 7 ms, so block k starts at exactly k * 10
  // ms.
  for (std::size_t k = 0; k < starts.size(); ++k) ASSERT_EQ(starts[k], static_cast<std::int64_t>(k) * 10 * kMs) << k;
  EXPECT_TRUE(log.Events("mixer_behind").empty());
}

TEST(AudioEngineTest, AShortStallIsCaughtUpWithoutLosingABlock) {
  LogCapture log;
  Rig rig(200);
  const auto starts = BlockStarts(rig, 50, 200 * kMs);
  // Block 50 starts at 500 ms and takes 3 + 200 ms, so block 51 starts at 703 ms instead of 510
  // ms.
  EXPECT_EQ(starts[51], 703 * kMs);  // late blocks run at once...
  EXPECT_EQ(starts[52], 706 * kMs);
  // Each late block takes 3 ms of a 10 ms slot and wins back 7 ms. The lag of 193 ms is gone after
  // 28 blocks, at block 79, so checking from 100 leaves room.
  for (std::size_t k = 100; k < starts.size(); ++k) {
    ASSERT_EQ(starts[k], static_cast<std::int64_t>(k) * 10 * kMs) << k;  // ...until caught up
  }
  EXPECT_TRUE(log.Events("mixer_behind").empty());
}

TEST(AudioEngineTest, ALongStallRestartsTheSchedule) {
  LogCapture log;
  Rig rig(100);
  const auto starts = BlockStarts(rig, 50, 5000 * kMs);
  // 500 + 3 + 5000 ms. Block 51 was due at 510 ms, which is too late to catch up, so the schedule
  // starts again from here.
  EXPECT_EQ(starts[51], 5503 * kMs);
  for (std::size_t k = 52; k < starts.size(); ++k) {
    ASSERT_EQ(starts[k], 5503 * kMs + static_cast<std::int64_t>(k - 51) * 10 * kMs) << k;
  }
  const auto behind = log.Events("mixer_behind");
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0]["level"], "warn");
  // The lag is 5503 - 510 = 4993 ms, which holds 499 whole blocks of 10 ms.
  EXPECT_EQ(behind[0]["fields"]["skipped_blocks"], 499);
}

TEST(AudioEngineTest, StopFinishesTheBlockInHand) {
  // The budget is far larger than needed, so only Stop can end this run. The sink is set directly
  // because Run would wait for the budget.
  Rig rig(1'000'000);
  std::promise<void> in_fifth;
  rig.engine.SetMixSink([&](const AudioMixBlock&) {
    // Only the fifth block goes on, so the promise is set exactly once.
    if (++rig.blocks_seen != 5) return;
    in_fifth.set_value();
    // In hand until Stop is asked for, however late a loaded machine lets the test ask.
    EXPECT_TRUE(rig.clock().AwaitStop());
  });
  ASSERT_TRUE(rig.engine.Start().ok());
  in_fifth.get_future().wait();
  rig.engine.Stop();
  EXPECT_EQ(rig.blocks_seen, 5);
  EXPECT_EQ(rig.levels.size(), 1u);  // the fifth block's levels were still delivered
}

TEST(AudioEngineTest, RealClockKeepsTenMillisecondBlocks) {
  AudioMixer mixer;
  AudioEngine engine(mixer, nullptr);
  std::vector<std::int64_t> times;
  // Room for about twice the thousand blocks expected, so the mix thread does not have to
  // reallocate while it is being timed.
  times.reserve(2000);
  engine.SetMixSink([&](const AudioMixBlock&) { times.push_back(platform::MonotonicNanoseconds()); });
  ASSERT_TRUE(engine.Start().ok());
  // A second Start must succeed without adding another mix thread, which would roughly double the
  // block count.
  ASSERT_TRUE(engine.Start().ok());  // already running
  std::this_thread::sleep_for(std::chrono::seconds(10));
  engine.Stop();
  ASSERT_GT(times.size(), 2u);
  // Measured from the first block to the last, so a slow start or an overlong sleep does not
  // count. n time stamps span n - 1 blocks, and the result may be off by two.
  const double elapsed_blocks = static_cast<double>(times.back() - times.front()) / (10.0 * kMs);
  EXPECT_NEAR(static_cast<double>(times.size() - 1), elapsed_blocks, 2.0);
}

TEST(AudioEngineTest, StartAndStopFromSeveralThreads) {
  AudioMixer mixer;
  AudioEngine engine(mixer, nullptr);
  // The two threads overlap freely: a Start may find the engine already running, and a Stop may
  // end a run the other thread began. Both calls have to cope with that, and Start must still
  // report success.
  auto churn = [&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(engine.Start().ok());
      engine.Stop();
    }
  };
  std::thread other(churn);
  churn();
  other.join();
  AudioEngine never_started(mixer, nullptr);
  // Stop on an engine that never ran has no thread to end and must simply return.
  never_started.Stop();
}

}  // namespace
}  // namespace quarnelo::audio
