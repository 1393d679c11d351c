// Audio handlers over a recording fake of the audio controller: conversions of the request, the
// refusal codes, the mixer read after each change, the gain guard and the records logged.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
using namespace quarnelo::testing;

// Calls the dispatcher's audio handlers directly, with no handshake or framing in between, and
// judges each by what the fake behind it received, what the reply holds and, in some tests, what
// was logged. A test prepares the fake's state or its error table, runs a handler and compares
// `calls`, which lists the controller calls in order as text. A change that is not refused must
// leave two entries, the change itself and then GetAudioMixer(). The fake lives as long as the
// test, so loops clear `calls` between cases while the mixer revision keeps counting.
class AudioHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher is given the address of the fake, so whatever a test later sets on audio_ is
    // what the handlers meet.
    dispatcher_.SetAudioController(&audio_);
    audio_.mixer.sample_rate = 48000;
    audio_.mixer.channels = 2;
    // Starting above zero tells a revision that was really read from one left at its default. The
    // first change makes it 11, and a plain read leaves it at 10.
    audio_.mixer.revision = 10;
  }
  ControlDispatcher dispatcher_ = MakeDispatcher();
  FakeAudioController audio_;
};

// A plain TEST, because the fixture would attach a controller. It has a suite name of its own
// because GoogleTest does not let TEST and TEST_F share one.
TEST(AudioHandlersWithoutController, EveryHandlerNamesTheMissingSubsystem) {
  const std::vector<std::pair<const char*, Invoke>> cases = {
      {"enumerate_audio_devices", Call(&ControlDispatcher::HandleEnumerateAudioDevices)},
      {"add_audio_track", Call(&ControlDispatcher::HandleAddAudioTrack)},
      {"remove_audio_track", Call(&ControlDispatcher::HandleRemoveAudioTrack)},
      {"set_audio_track", Call(&ControlDispatcher::HandleSetAudioTrack)},
      {"get_audio_mixer", Call(&ControlDispatcher::HandleGetAudioMixer)},
      {"set_audio_track_filters", Call(&ControlDispatcher::HandleSetAudioTrackFilters)},
      {"set_recording_tracks", Call(&ControlDispatcher::HandleSetRecordingTracks)},
  };
  ControlDispatcher dispatcher = MakeDispatcher();
  LogCapture log;
  for (const auto& [name, invoke] : cases) {
    SCOPED_TRACE(name);
    ExpectErrorReply(invoke(dispatcher), pb::ERROR_CODE_INVALID_ARGUMENT,
                     "This engine has no audio subsystem");
  }
  // The capture spans the whole loop, so zero means that none of the seven refusals wrote a
  // dispatcher record. A device refused by the controller is different: that one is logged as a
  // warning.
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

TEST_F(AudioHandlers, RefusalsMapToTheirCodes) {
  // `slot` is the controller method that is to fail, the two error fields are what it fails with,
  // and `expected` is the code the client must see. The message has no expected twin because it
  // has to reach the client unchanged.
  struct Case {
    const char* name;
    const char* slot;
    const char* error_code;
    const char* error_message;
    Invoke invoke;
    pb::ErrorCode expected;
  };
  // The reply code depends on the handler as well as on the error. mixer.unknown_track gives
  // NOT_FOUND from SetAudioTrack but INVALID_ARGUMENT from SetAudioTrackFilters, whose own code
  // for a missing track is audio.unknown_track. Even crypto.random, which says nothing about the
  // request's fields, ends as INVALID_ARGUMENT.
  const std::vector<Case> cases = {
      {"add: unsupported kind", "AddAudioTrack", "mixer.unsupported_kind",
       "That kind of audio device cannot be added", Call(&ControlDispatcher::HandleAddAudioTrack),
       pb::ERROR_CODE_INVALID_ARGUMENT},
      {"add: duplicate", "AddAudioTrack", "mixer.duplicate_device",
       "That device is already in the mixer", Call(&ControlDispatcher::HandleAddAudioTrack),
       pb::ERROR_CODE_INVALID_ARGUMENT},
      {"add: no identifier", "AddAudioTrack", "crypto.random", "Could not generate random bytes",
       Call(&ControlDispatcher::HandleAddAudioTrack), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"set: unknown track", "SetAudioTrack", "mixer.unknown_track",
       "That device is no longer in the mixer", Call(&ControlDispatcher::HandleSetAudioTrack),
       pb::ERROR_CODE_NOT_FOUND},
      {"filters: unknown track", "SetAudioTrackFilters", "audio.unknown_track",
       "That track is no longer in the mixer", Call(&ControlDispatcher::HandleSetAudioTrackFilters),
       pb::ERROR_CODE_NOT_FOUND},
      {"filters: too many", "SetAudioTrackFilters", "audio.too_many_filters",
       "A track can carry at most 8 filters", Call(&ControlDispatcher::HandleSetAudioTrackFilters),
       pb::ERROR_CODE_INVALID_ARGUMENT},
      {"filters: unknown kind", "SetAudioTrackFilters", "audio.unknown_filter",
       "That kind of filter does not exist", Call(&ControlDispatcher::HandleSetAudioTrackFilters),
       pb::ERROR_CODE_INVALID_ARGUMENT},
      {"filters: mixer's unknown-track code is not the filter one", "SetAudioTrackFilters",
       "mixer.unknown_track", "That device is no longer in the mixer",
       Call(&ControlDispatcher::HandleSetAudioTrackFilters), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"recording: unknown track", "SetRecordingTracks", "mixer.unknown_recording_track",
       "A selected recording track is no longer in the mixer",
       Call(&ControlDispatcher::HandleSetRecordingTracks), pb::ERROR_CODE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_.calls.clear();
    // Assigning the table instead of adding to it drops the error of the previous case, so only
    // this case's slot fails.
    audio_.errors = {{c.slot, Error(c.error_code, c.error_message)}};
    ExpectErrorReply(c.invoke(dispatcher_), c.expected, c.error_message);
    // The one entry is the refused call itself; a second would be GetAudioMixer().
    EXPECT_EQ(audio_.calls.size(), 1U) << "the mixer is not read after a refusal";
  }
}

TEST_F(AudioHandlers, DeviceListingConvertsTheFilterAndEachDevice) {
  audio_.devices = {
      AudioDeviceDescriptor{AudioDeviceKind::kSystemOutput, "system-output:a", "Speakers", true, 2,
                            48000, true, "HDMI"},
      AudioDeviceDescriptor{AudioDeviceKind::kMicrophone, "microphone:b", "Mic", false, 1, 16000,
                            true, ""},
  };
  struct Case {
    const char* name;
    pb::AudioDeviceKind filter;
    std::string expected_call;
  };
  // The number in the expected call is the kind as the controller gets it: 2 for microphones, 3
  // for scene sources, 0 for no filter. A wire value of 9 falls back to 0, so an unfamiliar filter
  // widens the listing instead of failing the request.
  const std::vector<Case> cases = {
      {"unspecified lists every kind", pb::AUDIO_DEVICE_KIND_UNSPECIFIED,
       "EnumerateAudioDevices(0)"},
      {"microphones", pb::AUDIO_DEVICE_KIND_MICROPHONE, "EnumerateAudioDevices(2)"},
      {"scene sources", pb::AUDIO_DEVICE_KIND_SCENE_SOURCE, "EnumerateAudioDevices(3)"},
      {"unknown 9 lists every kind", static_cast<pb::AudioDeviceKind>(9),
       "EnumerateAudioDevices(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_.calls.clear();
    const DispatchResult result = Call<pb::EnumerateAudioDevicesRequest>(
        &ControlDispatcher::HandleEnumerateAudioDevices,
        [&](pb::EnumerateAudioDevicesRequest& r) { r.set_kind_filter(c.filter); })(dispatcher_);
    ExpectSuccessReply(result, pb::Response::kEnumerateAudioDevices);
    EXPECT_EQ(audio_.calls, Calls{c.expected_call});
    const auto& devices = result.reply.response().enumerate_audio_devices().devices();
    // Both devices come back even in the microphone case, because the handler passes the filter on
    // and does not apply it to the answer. ASSERT is used since the indexing below needs two
    // entries.
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].kind(), pb::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT);
    EXPECT_EQ(devices[0].device_id(), "system-output:a");
    EXPECT_TRUE(devices[0].is_default());
    EXPECT_EQ(devices[1].kind(), pb::AUDIO_DEVICE_KIND_MICROPHONE);
    EXPECT_EQ(devices[1].sample_rate(), 16000U);
  }
}

TEST_F(AudioHandlers, DeviceListingFailureHidesTheErrorAndLogsItsCode) {
  LogCapture log;
  // The code and the detail part ways here: audio.apartment goes to the log, while "COM detail"
  // appears neither in the reply's message nor in the record.
  audio_.errors = {{"EnumerateAudioDevices", Error("audio.apartment", "COM detail")}};
  ExpectErrorReply(Call(&ControlDispatcher::HandleEnumerateAudioDevices)(dispatcher_),
                   pb::ERROR_CODE_INTERNAL, "The audio devices could not be listed");
  const auto records = log.Events("enumerate_audio_failed");
  // Stops the test unless there is a record, since records[0] is read next.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], "Audio devices could not be listed");
  EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"error_code", "audio.apartment"}}));
}

TEST_F(AudioHandlers, AddTrackAnswersTrackAndMixerReadAfterAndLogs) {
  LogCapture log;
  // The track the fake will answer with. Monitoring is left out, so the reply also shows how a
  // mode nobody chose is converted.
  audio_.added_track.track_id = "t-1";
  audio_.added_track.kind = AudioDeviceKind::kMicrophone;
  audio_.added_track.device_id = "microphone:b";
  audio_.added_track.display_name = "microphone:b";
  const DispatchResult result = Call<pb::AddAudioTrackRequest>(
      &ControlDispatcher::HandleAddAudioTrack, [](pb::AddAudioTrackRequest& r) {
        r.set_kind(pb::AUDIO_DEVICE_KIND_MICROPHONE);
        r.set_device_id("microphone:b");
      })(dispatcher_);
  ExpectSuccessReply(result, pb::Response::kAddAudioTrack);
  // 2 is the microphone kind after conversion. The order matters: if the mixer were read first,
  // the reply would carry revision 10 and lack the new track.
  EXPECT_EQ(audio_.calls, (Calls{"AddAudioTrack(2, \"microphone:b\")", "GetAudioMixer()"}));
  const pb::AddAudioTrackResponse& out = result.reply.response().add_audio_track();
  EXPECT_EQ(out.track().track_id(), "t-1");
  // An untouched mode is reported as OFF, not as UNSPECIFIED.
  EXPECT_EQ(out.track().monitoring(), pb::MONITORING_MODE_OFF);
  EXPECT_EQ(out.mixer().mixer_revision(), 11U) << "read after the change";
  EXPECT_EQ(out.mixer().tracks_size(), 1);
  const auto records = log.Events("add_audio_track");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"], "An audio device was added to the mixer");
  // The fields are compared as a whole, so logging the device's identifier or name next to the
  // track's would fail here.
  EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"track_id", "t-1"}}));
}

TEST_F(AudioHandlers, AddTrackKindOutsideTheEnumerationBecomesNone) {
  LogCapture log;
  // Set once for all three kinds, as the entry stays in force after it has failed a call.
  audio_.errors = {{"AddAudioTrack",
                    Error("mixer.unsupported_kind", "That kind of audio device cannot be added")}};
  // All three arrive as kind 0, where a microphone arrives as 2. The handler does not refuse them
  // itself: the call is still recorded, and the refusal comes from the controller.
  for (int kind : {0, 4, 9}) {
    SCOPED_TRACE(kind);
    audio_.calls.clear();
    ExpectErrorReply(
        Call<pb::AddAudioTrackRequest>(&ControlDispatcher::HandleAddAudioTrack,
                                       [&](pb::AddAudioTrackRequest& r) {
                                         r.set_kind(static_cast<pb::AudioDeviceKind>(kind));
                                         r.set_device_id("x:y");
                                       })(dispatcher_),
        pb::ERROR_CODE_INVALID_ARGUMENT, "That kind of audio device cannot be added");
    EXPECT_EQ(audio_.calls, Calls{"AddAudioTrack(0, \"x:y\")"});
  }
  const auto records = log.Events("add_audio_track_refused");
  // One record for each turn of the loop, because the capture was opened before it.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], "An audio device was refused");
  EXPECT_EQ(records[0]["fields"],
            nlohmann::ordered_json({{"error_code", "mixer.unsupported_kind"}}));
}

TEST_F(AudioHandlers, RemoveTrackAnswersTheResultAndTheMixer) {
  // Removing a track that the mixer does not have is an ordinary answer with `removed` false, not
  // an error, and the mixer is read in that case too.
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed);
    audio_.calls.clear();
    audio_.remove_result = removed;
    // Taken anew in each turn because the fake's revision carries over: the first turn goes from
    // 10 to 11, the second starts at 11 and stays there.
    const std::uint64_t before = audio_.mixer.revision;
    const DispatchResult result = Call<pb::RemoveAudioTrackRequest>(
        &ControlDispatcher::HandleRemoveAudioTrack,
        [](pb::RemoveAudioTrackRequest& r) { r.set_track_id("t-1"); })(dispatcher_);
    ExpectSuccessReply(result, pb::Response::kRemoveAudioTrack);
    EXPECT_EQ(result.reply.response().remove_audio_track().removed(), removed);
    EXPECT_EQ(result.reply.response().remove_audio_track().mixer().mixer_revision(),
              before + (removed ? 1 : 0));
    EXPECT_EQ(audio_.calls, (Calls{"RemoveAudioTrack(\"t-1\")", "GetAudioMixer()"}));
  }
}

TEST_F(AudioHandlers, SetTrackPassesPresentFieldsAndGuardsTheGain) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The has_ fields are 0 or 1 and tell whether the request carried the field. The value next to
  // each is what the controller must find even when the flag is 0.
  struct Case {
    const char* name;
    std::function<void(pb::SetAudioTrackRequest&)> fill;
    std::uint8_t has_gain;
    float gain;
    std::uint8_t has_monitoring;
    MonitoringMode monitoring;
  };
  // Only gains that are not finite are replaced, so 30 passes although it is above the 24 that
  // +inf becomes. Monitoring set to UNSPECIFIED still counts as present: it arrives as kOff with
  // the flag at 1, while the first case arrives as kOff with the flag at 0. The flag alone tells
  // the two apart.
  const std::vector<Case> cases = {
      {"no field present still calls the controller", [](pb::SetAudioTrackRequest&) {}, 0, 0.0F, 0,
       MonitoringMode::kOff},
      {"30 dB passes for the mixer to clamp",
       [](pb::SetAudioTrackRequest& r) { r.set_gain_db(30); }, 1, 30.0F, 0, MonitoringMode::kOff},
      {"NaN becomes -120 dB", [&](pb::SetAudioTrackRequest& r) { r.set_gain_db(kNaN); }, 1, -120.0F,
       0, MonitoringMode::kOff},
      {"+inf becomes +24 dB", [&](pb::SetAudioTrackRequest& r) { r.set_gain_db(kInf); }, 1, 24.0F,
       0, MonitoringMode::kOff},
      {"-inf becomes -120 dB", [&](pb::SetAudioTrackRequest& r) { r.set_gain_db(-kInf); }, 1,
       -120.0F, 0, MonitoringMode::kOff},
      {"monitoring unspecified turns it off",
       [](pb::SetAudioTrackRequest& r) { r.set_monitoring(pb::MONITORING_MODE_UNSPECIFIED); }, 0,
       0.0F, 1, MonitoringMode::kOff},
      {"monitor only",
       [](pb::SetAudioTrackRequest& r) { r.set_monitoring(pb::MONITORING_MODE_MONITOR_ONLY); }, 0,
       0.0F, 1, MonitoringMode::kMonitorOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_.calls.clear();
    // Every case raises the revision by one, the case without fields included, so the seventh
    // starts at 16 and expects 17.
    const std::uint64_t before = audio_.mixer.revision;
    const DispatchResult result = Call<pb::SetAudioTrackRequest>(
        &ControlDispatcher::HandleSetAudioTrack, [&](pb::SetAudioTrackRequest& r) {
          r.set_track_id("t-1");
          c.fill(r);
        })(dispatcher_);
    ExpectSuccessReply(result, pb::Response::kSetAudioTrack);
    EXPECT_EQ(audio_.calls, (Calls{"SetAudioTrack(\"t-1\")", "GetAudioMixer()"}));
    EXPECT_EQ(audio_.last_update.has_gain, c.has_gain);
    // Exact comparison is enough because the replacements are finite. A NaN let through would fail
    // it, since NaN equals nothing, itself included.
    EXPECT_EQ(audio_.last_update.gain_db, c.gain);
    // No case sets muted, so a 1 here would mean that the handler reported a field the client
    // never sent.
    EXPECT_EQ(audio_.last_update.has_muted, 0);
    EXPECT_EQ(audio_.last_update.has_monitoring, c.has_monitoring);
    EXPECT_EQ(audio_.last_update.monitoring, c.monitoring);
    EXPECT_EQ(result.reply.response().set_audio_track().mixer().mixer_revision(), before + 1);
  }
}

TEST_F(AudioHandlers, SetFiltersPassesTheListAndAnswersTheMixer) {
  pb::SetAudioTrackFiltersRequest request;
  request.set_track_id("t-1");
  auto* gate = request.add_filters();
  gate->set_kind(pb::AUDIO_FILTER_KIND_NOISE_GATE);
  gate->set_params("open_db=-30");
  gate->set_enabled(true);
  // The handler does not weed out kinds: UNSPECIFIED travels on as 0 and keeps its place in the
  // list, which is why the call below counts 2. `enabled` is left unset and must arrive as false.
  auto* unknown = request.add_filters();
  unknown->set_filter_id("f-2");
  unknown->set_kind(pb::AUDIO_FILTER_KIND_UNSPECIFIED);
  const DispatchResult result = dispatcher_.HandleSetAudioTrackFilters(RequestEnvelope(), request);
  ExpectSuccessReply(result, pb::Response::kSetAudioTrackFilters);
  EXPECT_EQ(audio_.calls, (Calls{"SetAudioTrackFilters(\"t-1\", 2)", "GetAudioMixer()"}));
  ASSERT_EQ(audio_.last_filters.size(), 2U);
  // The noise gate arrives as 1, and its parameter text arrives as it was written.
  EXPECT_EQ(audio_.last_filters[0].kind, 1);
  EXPECT_EQ(audio_.last_filters[0].params, "open_db=-30");
  EXPECT_EQ(audio_.last_filters[1].filter_id, "f-2");
  EXPECT_EQ(audio_.last_filters[1].kind, 0);
  EXPECT_FALSE(audio_.last_filters[1].enabled);
  EXPECT_TRUE(result.reply.response().set_audio_track_filters().has_mixer());

  // An empty list reaches the mixer as an empty list: it removes every filter of the track.
  audio_.calls.clear();
  // The fake still holds two filters from the first request, so finding its list empty afterwards
  // proves that the empty list was delivered.
  pb::SetAudioTrackFiltersRequest empty;
  empty.set_track_id("t-1");
  ExpectSuccessReply(dispatcher_.HandleSetAudioTrackFilters(RequestEnvelope(), empty),
                     pb::Response::kSetAudioTrackFilters);
  EXPECT_EQ(audio_.calls, (Calls{"SetAudioTrackFilters(\"t-1\", 0)", "GetAudioMixer()"}));
  EXPECT_TRUE(audio_.last_filters.empty());
}

TEST_F(AudioHandlers, RecordingTracksKeepOrderAndRepeats) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"repeats and order kept for the mixer to fold", {"t-2", "t-1", "t-2"}},
      {"an empty list records no track separately", {}},
  };
  for (const auto& [name, ids] : cases) {
    SCOPED_TRACE(name);
    audio_.calls.clear();
    // A value that neither case expects. Without it the empty list could pass merely because the
    // fake had never been given anything.
    audio_.last_track_ids = {"stale"};
    pb::SetRecordingTracksRequest request;
    for (const std::string& id : ids) request.add_track_ids(id);
    const DispatchResult result = dispatcher_.HandleSetRecordingTracks(RequestEnvelope(), request);
    ExpectSuccessReply(result, pb::Response::kSetRecordingTracks);
    // Three identifiers, t-2, t-1 and t-2, have to arrive as three. Folding the repeat in the
    // handler would change both this list and the count in the recorded call.
    EXPECT_EQ(audio_.last_track_ids, ids);
    EXPECT_EQ(audio_.calls, (Calls{"SetRecordingTracks(" + std::to_string(ids.size()) + ")",
                                   "GetAudioMixer()"}));
    EXPECT_TRUE(result.reply.response().set_recording_tracks().has_mixer());
  }
}

TEST_F(AudioHandlers, GetMixerConvertsTheWholeState) {
  AudioTrack track;
  track.track_id = "t-1";
  track.monitoring = MonitoringMode::kMonitorAndOutput;
  // Written straight into the fake and not through a handler, which leaves the revision at the 10
  // of SetUp.
  audio_.mixer.tracks = {track};
  audio_.mixer.recording_track_ids = {"t-1"};
  const DispatchResult result = Call(&ControlDispatcher::HandleGetAudioMixer)(dispatcher_);
  ExpectSuccessReply(result, pb::Response::kGetAudioMixer);
  const pb::AudioMixerState& mixer = result.reply.response().get_audio_mixer().mixer();
  EXPECT_EQ(mixer.sample_rate(), 48000U);
  EXPECT_EQ(mixer.channels(), 2U);
  EXPECT_EQ(mixer.mixer_revision(), 10U);
  EXPECT_EQ(mixer.tracks(0).monitoring(), pb::MONITORING_MODE_MONITOR_AND_OUTPUT);
  EXPECT_EQ(mixer.recording_track_ids(0), "t-1");
  // A plain read needs this single call, as there is no change to make before it.
  EXPECT_EQ(audio_.calls, Calls{"GetAudioMixer()"});
}

}  // namespace
}  // namespace quarnelo::ipc
