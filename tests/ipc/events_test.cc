/*
 * Checks the event envelopes that the dispatcher builds for clients and the counter that numbers
 * them. Each builder takes the event number from its caller and fills the payload from the
 * lifecycle, from values passed in, or from an attached controller. The fixture attaches none, so
 * a test that needs scene data sets a fake first. The last test uses no fixture and draws numbers
 * from one counter on several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <string>

#include "core/lifecycle.h"
#include "core/shutdown_signal.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/records.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;

class EventBuildersTest : public ::testing::Test {
 protected:
  // No signal and an empty token are enough, since these tests only build events and never pass a
  // request to Handle.
  EventBuildersTest()
      : lifecycle_("0.1.0", 1, 19, "inst-1", "ws-1", CurrentProcessIdentity().value()),
        dispatcher_(&lifecycle_, nullptr, {}, "ws-1", 1, 19) {}

  // Checks what the events have in common. The correlation id is empty because an event answers no
  // request. The ASSERT ends only this helper, so a test goes on after a missing payload and reads
  // protobuf defaults.
  static void ExpectEnvelope(const pb::Envelope& envelope, pb::Event::KindCase kind) {
    EXPECT_EQ(envelope.message_id().size(), 36u);
    EXPECT_GT(envelope.timestamp_unix_ms(), 0);
    EXPECT_EQ(envelope.correlation_id(), "");
    ASSERT_TRUE(envelope.has_event());
    EXPECT_EQ(envelope.event().kind_case(), kind);
  }

  // Declared ahead of the dispatcher, which is given a pointer to it and so must be built later
  // and destroyed earlier.
  EngineLifecycle lifecycle_;
  ControlDispatcher dispatcher_;
};

TEST_F(EventBuildersTest, EngineStartedCarriesTheRunningState) {
  // The change of state raises the state sequence from 1 to 2, as checked below. It must come
  // before the event is built, because the builder reads the lifecycle at that moment.
  lifecycle_.SetState(kLifecycleRunning);
  const pb::Envelope envelope = dispatcher_.MakeEngineStartedEvent(1);
  ExpectEnvelope(envelope, pb::Event::kEngineStarted);
  const pb::EngineStarted& event = envelope.event().engine_started();
  EXPECT_EQ(event.event_sequence(), 1u);
  EXPECT_EQ(event.state().lifecycle(), pb::LIFECYCLE_STATE_RUNNING);
  EXPECT_EQ(event.state().state_sequence(), 2u);
  EXPECT_EQ(event.state().engine_instance_id(), "inst-1");
  EXPECT_EQ(event.state().workspace_id(), "ws-1");
}

// The event number 5 is the caller's and the state sequence 1 is the lifecycle's; the two count
// separately, and different values show that they aren't mixed up.
TEST_F(EventBuildersTest, HeartbeatReadsOneSnapshot) {
  const pb::Envelope envelope = dispatcher_.MakeHeartbeatEvent(5);
  ExpectEnvelope(envelope, pb::Event::kHeartbeat);
  const pb::Heartbeat& event = envelope.event().heartbeat();
  EXPECT_EQ(event.engine_instance_id(), "inst-1");
  EXPECT_EQ(event.state_sequence(), 1u);
  EXPECT_EQ(event.lifecycle(), pb::LIFECYCLE_STATE_STARTING);
  EXPECT_EQ(event.event_sequence(), 5u);
  // The heartbeat has a time of its own, not earlier than the envelope's. Equality is allowed
  // because both can fall in the same millisecond.
  EXPECT_GE(event.timestamp_unix_ms(), envelope.timestamp_unix_ms());
}

// Reasons 0 to 3 keep their meaning, and a number without a counterpart, here 9, is sent as
// unspecified.
TEST_F(EventBuildersTest, EngineStoppingMapsTheReason) {
  const std::pair<std::int32_t, pb::ShutdownReason> cases[] = {
      {0, pb::SHUTDOWN_REASON_UNSPECIFIED},
      {1, pb::SHUTDOWN_REASON_USER_REQUEST},
      {2, pb::SHUTDOWN_REASON_DEVELOPMENT_TOOL},
      {3, pb::SHUTDOWN_REASON_QA_AUTOMATION},
      {9, pb::SHUTDOWN_REASON_UNSPECIFIED},
  };
  for (const auto& [reason, expected] : cases) {
    SCOPED_TRACE(reason);
    const pb::Envelope envelope = dispatcher_.MakeEngineStoppingEvent(reason, 7);
    ExpectEnvelope(envelope, pb::Event::kEngineStopping);
    EXPECT_EQ(envelope.event().engine_stopping().reason(), expected);
    EXPECT_EQ(envelope.event().engine_stopping().engine_instance_id(), "inst-1");
    EXPECT_EQ(envelope.event().engine_stopping().event_sequence(), 7u);
  }
}

TEST_F(EventBuildersTest, SamplesAreCopiedInOrder) {
  // The arguments after the id are all plain numbers, so a swapped pair would still compile.
  // Distinct values make such a swap visible.
  const pb::Envelope metrics = dispatcher_.MakePreviewMetricsEvent("prev-1", 1000, 59, 4100, 9000, 3, 8);
  ExpectEnvelope(metrics, pb::Event::kPreviewMetrics);
  const pb::PreviewMetrics& m = metrics.event().preview_metrics();
  EXPECT_EQ(m.preview_session_id(), "prev-1");
  EXPECT_EQ(m.frame_counter(), 1000u);
  EXPECT_EQ(m.frames_last_second(), 59u);
  EXPECT_EQ(m.frame_time_avg_us(), 4100u);
  EXPECT_EQ(m.frame_time_max_us(), 9000u);
  EXPECT_EQ(m.late_frames(), 3u);
  EXPECT_EQ(m.event_sequence(), 8u);

  AudioLevels levels;
  levels.tracks = {{"t1", -3.5F, -10.0F, true}, {"t2", -120.0F, -120.0F, false}};
  levels.master_peak_db = -1.0F;
  levels.master_rms_db = -7.0F;
  levels.master_clipped = true;
  const pb::Envelope audio = dispatcher_.MakeAudioLevelsEvent(levels, 9);
  ExpectEnvelope(audio, pb::Event::kAudioLevels);
  const pb::AudioLevels& a = audio.event().audio_levels();
  // Has to stop the test on a wrong count, because the lines below index both tracks.
  ASSERT_EQ(a.tracks_size(), 2);
  EXPECT_EQ(a.tracks(0).track_id(), "t1");
  EXPECT_FLOAT_EQ(a.tracks(0).peak_db(), -3.5F);
  EXPECT_FLOAT_EQ(a.tracks(0).rms_db(), -10.0F);
  EXPECT_TRUE(a.tracks(0).clipped());
  EXPECT_EQ(a.tracks(1).track_id(), "t2");
  EXPECT_FLOAT_EQ(a.master_peak_db(), -1.0F);
  EXPECT_FLOAT_EQ(a.master_rms_db(), -7.0F);
  EXPECT_TRUE(a.master_clipped());

  // Only the id and three statistics are set, each statistic with its own value; the rest of the
  // output keeps its defaults.
  OutputInfo output;
  output.output_id = "out-1";
  output.stats.duration_ms = 5000;
  output.stats.frames_dropped = 2;
  output.stats.reconnects = 1;
  const pb::Envelope stats = dispatcher_.MakeOutputStatsEvent(output, 10);
  ExpectEnvelope(stats, pb::Event::kOutputStats);
  EXPECT_EQ(stats.event().output_stats().output_id(), "out-1");
  EXPECT_EQ(stats.event().output_stats().stats().duration_ms(), 5000u);
  EXPECT_EQ(stats.event().output_stats().stats().frames_dropped(), 2u);
  EXPECT_EQ(stats.event().output_stats().stats().reconnects(), 1u);
}

// Without a controller, the builders still return an event of the right kind, but its content
// stays unset instead of being filled with defaults.
TEST_F(EventBuildersTest, AbsentControllersGiveEventsWithoutContent) {
  struct Case {
    std::string_view name;
    pb::Envelope envelope;
    pb::Event::KindCase kind;
  };
  // The checks after the loop address these cases by position, so a new case belongs at the end.
  const Case cases[] = {
      {"scene changed", dispatcher_.MakeSceneChangedEvent(1), pb::Event::kSceneChanged},
      {"scenes changed", dispatcher_.MakeScenesChangedEvent(2), pb::Event::kScenesChanged},
      {"mixer changed", dispatcher_.MakeAudioMixerChangedEvent(3), pb::Event::kAudioMixerChanged},
      {"outputs changed", dispatcher_.MakeOutputsChangedEvent(4), pb::Event::kOutputsChanged},
      {"virtual camera", dispatcher_.MakeVirtualCameraChangedEvent(5), pb::Event::kVirtualCameraChanged},
      {"safe indicator", dispatcher_.MakeSafeIndicatorChangedEvent(6), pb::Event::kSafeIndicatorChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ExpectEnvelope(c.envelope, c.kind);
  }
  EXPECT_FALSE(cases[0].envelope.event().scene_changed().has_scene());
  const pb::ScenesChanged& scenes = cases[1].envelope.event().scenes_changed();
  EXPECT_EQ(scenes.scenes_size(), 0);
  EXPECT_EQ(scenes.active_scene_id(), "");
  EXPECT_FALSE(scenes.studio_mode());
  EXPECT_FALSE(scenes.has_transition_settings());
  // The event's own number and time are set even when there is nothing else to report.
  EXPECT_EQ(scenes.event_sequence(), 2u);
  EXPECT_GT(scenes.timestamp_unix_ms(), 0);
  EXPECT_FALSE(cases[2].envelope.event().audio_mixer_changed().has_mixer());
  EXPECT_EQ(cases[3].envelope.event().outputs_changed().outputs_size(), 0);
  EXPECT_FALSE(cases[4].envelope.event().virtual_camera_changed().has_state());
  EXPECT_FALSE(cases[5].envelope.event().safe_indicator_changed().has_state());
}

// The fake records each call made on it, which lets the test check both the copied values and the
// order in which they were read.
TEST_F(EventBuildersTest, ScenesChangedReadsTheControllerInOrder) {
  testing::FakeSceneController scenes;
  scenes.scenes.resize(2);
  scenes.scenes[0].scene_id = "s1";
  scenes.scenes[1].scene_id = "s2";
  scenes.active_scene_id = "s2";
  scenes.studio_mode = true;
  scenes.preview_scene_id = "s1";
  scenes.collections.resize(1);
  scenes.active_collection_id = "c1";
  // The dispatcher is given a bare pointer to a local object. The fake goes out of scope before
  // the fixture's dispatcher does, so nothing may use the controller after this test body.
  dispatcher_.SetSceneController(&scenes);
  const pb::Envelope envelope = dispatcher_.MakeScenesChangedEvent(3);
  const pb::ScenesChanged& event = envelope.event().scenes_changed();
  ASSERT_EQ(event.scenes_size(), 2);
  EXPECT_EQ(event.scenes(1).scene_id(), "s2");
  EXPECT_EQ(event.active_scene_id(), "s2");
  EXPECT_TRUE(event.studio_mode());
  EXPECT_EQ(event.preview_scene_id(), "s1");
  // The test never sets transition settings on the fake. They are present because a controller is
  // attached; without one the field is absent.
  EXPECT_TRUE(event.has_transition_settings());
  EXPECT_EQ(event.collections_size(), 1);
  EXPECT_EQ(event.active_collection_id(), "c1");
  const std::vector<std::string> expected = {
      "ListScenes()",         "GetActiveSceneId()",     "IsStudioModeEnabled()",
      "GetPreviewSceneId()",  "GetTransitionSettings()", "ListSceneCollections()",
      "GetActiveSceneCollectionId()"};
  // Comparing the whole list fixes the order and also rules out an additional or repeated call.
  EXPECT_EQ(scenes.calls, expected);
}

// The counter holds the last number taken, so starting from 0 the first result is 1. The four
// threads then take 1000 numbers each, 2 to 4001.
TEST(EventSequenceTest, FirstNumberIsOneAndNumbersAreUniqueAcrossThreads) {
  EventSequence counter{0};
  EXPECT_EQ(TakeEventSequence(counter), 1u);
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    // mine is a reference to an element of taken, so the capture stays valid after the loop moves
    // on. Each thread fills its own list and shares only the counter.
    threads.emplace_back([&counter, &mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(TakeEventSequence(counter));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) {
    // Numbers must not go down within one thread. Sorting alone would allow equal neighbours; the
    // size of the set below excludes those.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // Together, the three checks leave no room for gaps: 4000 distinct numbers between 2 and 4001
  // must be all of them.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), 4001u);
}

}  // namespace
}  // namespace quarnelo::ipc
