/*
 * Exercises the text form of device ids, the names of monitoring modes, and the track table of
 * AudioMixer. The mixer tests add tracks, make a call and read the result back through Snapshot.
 * Two counters carry much of the proof: Generation rises with the configuration and stands still
 * on a refusal, while the snapshot's revision also rises when a track's status changes. Many
 * expected counts include the setup's own adds, so an extra add early in a test shifts them.
 */
#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quarnelo::audio {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// A failed add is reported and the test goes on with an empty id. Each success raises Generation
// by one, which the callers count on.
std::string AddOrFail(AudioMixer& mixer, DeviceKind kind, const std::string& device_id) {
  auto added = mixer.AddTrack(kind, device_id, "name");
  EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().code);
  return added.ok() ? added->track_id : "";
}

std::vector<std::string> DeviceIds(const AudioMixer& mixer) {
  std::vector<std::string> ids;
  for (const auto& track : mixer.Snapshot().tracks) ids.push_back(track.device_id);
  return ids;
}

TEST(AudioDeviceIdTest, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    DeviceKind kind;
    const char* id;
  };
  // The text is split at its first colon, so "source:item:with:colons" gives the id
  // "item:with:colons". The prefix must match in case, and an empty id, an empty prefix or a
  // missing colon is refused.
  const Case cases[] = {
      {"system-output:{0.0.0.1}", true, DeviceKind::kSystemOutput, "{0.0.0.1}"},
      {"microphone:m", true, DeviceKind::kMicrophone, "m"},
      {"source:item:with:colons", true, DeviceKind::kSource, "item:with:colons"},
      {"source:", false, DeviceKind::kNone, ""},
      {"source", false, DeviceKind::kNone, ""},
      {"Source:x", false, DeviceKind::kNone, ""},
      {":x", false, DeviceKind::kNone, ""},
      {"camera:x", false, DeviceKind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DeviceKind kind = DeviceKind::kNone;
    // The marker shows that a failed parse leaves the id alone. The kind starts at kNone, so a
    // parse that reset it to kNone would pass too.
    std::string id = "untouched";
    ASSERT_EQ(ParseAudioDeviceId(c.text, &kind, &id), c.ok);
    EXPECT_EQ(ParseAudioDeviceId(c.text), c.ok);  // outputs are optional
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(id, c.ok ? c.id : "untouched");
    if (c.ok) {
      EXPECT_EQ(FormatAudioDeviceId(kind, id), c.text);
    }
  }
  // Formatting signals refusal only by an empty text: for an empty id, for kNone and for a number
  // outside the known kinds.
  EXPECT_EQ(FormatAudioDeviceId(DeviceKind::kSource, ""), "");
  EXPECT_EQ(FormatAudioDeviceId(static_cast<DeviceKind>(4), "x"), "");
  EXPECT_EQ(FormatAudioDeviceId(DeviceKind::kNone, "x"), "");
  EXPECT_EQ(DeviceKindName(DeviceKind::kMicrophone), "microphone");
  EXPECT_EQ(DeviceKindName(static_cast<DeviceKind>(9)), "");
}

TEST(MonitoringModeTest, NamesAndParsing) {
  EXPECT_EQ(MonitoringModeName(MonitoringMode::kOff), "off");
  EXPECT_EQ(MonitoringModeName(MonitoringMode::kMonitorOnly), "monitor-only");
  EXPECT_EQ(MonitoringModeName(MonitoringMode::kMonitorAndOutput), "monitor-and-output");
  // Both directions fall back to off. Unknown text, wrong case included, parses as kOff, so a
  // caller cannot tell it from a real "off". The fallback for numbers can be reached, since
  // UpdateTrack stores out-of-range modes.
  EXPECT_EQ(MonitoringModeName(static_cast<MonitoringMode>(7)), "off");
  EXPECT_EQ(ParseMonitoringMode("monitor-only"), MonitoringMode::kMonitorOnly);
  EXPECT_EQ(ParseMonitoringMode("monitor-and-output"), MonitoringMode::kMonitorAndOutput);
  EXPECT_EQ(ParseMonitoringMode("Monitor-Only"), MonitoringMode::kOff);
  EXPECT_EQ(ParseMonitoringMode(""), MonitoringMode::kOff);
}

TEST(AudioMixerTest, AddTrackRefusalsInOrder) {
  AudioMixer mixer;
  AddOrFail(mixer, DeviceKind::kMicrophone, "microphone:taken");
  // The prefix "microphone:" is 11 bytes, so the whole text is exactly at the bound; with 1024 the
  // filler is 1013 bytes. One more byte makes the shortest text refused for its length.
  const std::string kLongestId = "microphone:" + std::string(kMaxDeviceIdBytes - 11, 'm');
  struct Case {
    int kind;
    std::string device_id;
    const char* code;
  };
  // Kinds 1, 2 and 3 are system output, microphone and source. "not even an id" with kind 0 shows
  // that the kind is judged before the form. "system-output:x" is well formed but disagrees with
  // kind 2. Bare numbers are refused for kinds 1 and 2 here, while a later test adds "source:0".
  const Case cases[] = {
      {4, "microphone:x", "mixer.unsupported_kind"},
      {0, "not even an id", "mixer.unsupported_kind"},
      {2, "microphone:", "mixer.bad_device_id"},
      {2, "microphone", "mixer.bad_device_id"},
      {2, "Microphone:x", "mixer.bad_device_id"},
      {2, ":x", "mixer.bad_device_id"},
      // The sound server would read these as an index or as the default device, not as a name.
      {2, "microphone:0", "mixer.bad_device_id"},
      {1, "microphone:0", "mixer.bad_device_id"},
      {1, "system-output:12", "mixer.bad_device_id"},
      {1, "system-output:@DEFAULT_SINK@", "mixer.bad_device_id"},
      {2, "microphone:@DEFAULT_SOURCE@", "mixer.bad_device_id"},
      {2, "microphone:@DEFAULT_MONITOR@", "mixer.bad_device_id"},
      {2, "system-output:x", "mixer.kind_mismatch"},
      {2, "microphone:taken", "mixer.duplicate_device"},
      // The length is judged before the form: a long text is refused without being read.
      {2, kLongestId + "x", "mixer.device_id_too_long"},
      {3, "source:" + std::string(kMaxDeviceIdBytes, 'a'), "mixer.device_id_too_long"},
      {2, "microphone" + std::string(kMaxDeviceIdBytes, ':'), "mixer.device_id_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id.substr(0, 40));
    auto added = mixer.AddTrack(static_cast<DeviceKind>(c.kind), c.device_id, "");
    ASSERT_TRUE(added.failed());
    EXPECT_EQ(added.error().code, c.code);
    EXPECT_EQ(added.error().win32, 0u);
    EXPECT_EQ(mixer.Generation(), 1u);
  }
}

TEST(AudioMixerTest, AddTrackBoundsTheIdentifierAndCutsTheName) {
  AudioMixer mixer;
  const std::string longest = "microphone:" + std::string(kMaxDeviceIdBytes - 11, 'm');
  // "é" is two bytes: the last whole one ends at an even byte, so the cut falls before it.
  std::string name(kMaxTrackDisplayNameBytes - 1, 'n');
  name += "\xC3\xA9 and more";
  auto added = mixer.AddTrack(DeviceKind::kMicrophone, longest, name);
  ASSERT_TRUE(added.ok()) << added.error().code;
  EXPECT_EQ(added->device_id, longest);
  // One byte under the bound: the lead byte C3 would still have fitted, but alone it would be
  // broken text.
  EXPECT_EQ(added->display_name, std::string(kMaxTrackDisplayNameBytes - 1, 'n'));

  auto refused = mixer.AddTrack(DeviceKind::kMicrophone, longest + "m", "");
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().message, "An audio device identifier can be at most 1024 bytes long");

  // A later name (the catalog's, once it answers) is bounded the same way; bad bytes replaced.
  const std::string id = added->track_id;
  const std::uint64_t generation = mixer.Generation();
  EXPECT_TRUE(mixer.SetTrackDisplayName(id, "Mic \xFF"));
  EXPECT_EQ(mixer.Snapshot().tracks[0].display_name, "Mic \xEF\xBF\xBD");
  // The same raw name again is no change, so the comparison has to use the cleaned name: the
  // stored EF BF BD differs from the FF passed in.
  EXPECT_FALSE(mixer.SetTrackDisplayName(id, "Mic \xFF"));
  EXPECT_FALSE(mixer.SetTrackDisplayName("no such track", "x"));
  EXPECT_EQ(mixer.Generation(), generation + 1);
  EXPECT_TRUE(mixer.SetTrackDisplayName(id, std::string(3 * kMaxTrackDisplayNameBytes, 'x')));
  EXPECT_EQ(mixer.Snapshot().tracks[0].display_name.size(), kMaxTrackDisplayNameBytes);
}

TEST(AudioMixerTest, AddTrackAppendsAFreshTrack) {
  AudioMixer mixer;
  auto added = mixer.AddTrack(DeviceKind::kSource, "source:item:1", "Clip");
  ASSERT_TRUE(added.ok());
  // A version 4 UUID has 36 characters with its hyphens and the digit 4 at index 14, after 8 + 1 +
  // 4 + 1 characters.
  EXPECT_EQ(added->track_id.size(), 36u);
  EXPECT_EQ(added->track_id[14], '4');
  EXPECT_EQ(added->kind, DeviceKind::kSource);
  EXPECT_EQ(added->device_id, "source:item:1");
  EXPECT_EQ(added->display_name, "Clip");
  EXPECT_EQ(added->gain_db, 0.0f);
  EXPECT_FALSE(added->muted);
  EXPECT_TRUE(added->filters.empty());
  EXPECT_EQ(added->monitoring, MonitoringMode::kOff);
  EXPECT_FALSE(added->recorded_separately);
  EXPECT_FALSE(added->capturing);
  EXPECT_EQ(mixer.Generation(), 1u);
  // One endpoint as both loopback and microphone: duplicates compare the whole identifier.
  AddOrFail(mixer, DeviceKind::kSystemOutput, "system-output:{e}");
  AddOrFail(mixer, DeviceKind::kMicrophone, "microphone:{e}");
  const MixerSnapshot snapshot = mixer.Snapshot();
  EXPECT_EQ(snapshot.tracks.size(), 3u);
  EXPECT_EQ(snapshot.sample_rate, 48000u);
  EXPECT_EQ(snapshot.channels, 2u);
  EXPECT_EQ(snapshot.revision, 3u);
}

TEST(AudioMixerTest, SeventeenthTrackIsRefusedBeforeDuplicates) {
  AudioMixer mixer;
  for (int i = 0; i < 16; ++i) AddOrFail(mixer, DeviceKind::kSource, "source:" + std::to_string(i));
  // This request breaks two rules, a full table and a device already present; the code returned
  // shows that the table size is judged first.
  auto added = mixer.AddTrack(DeviceKind::kSource, "source:0", "");
  ASSERT_TRUE(added.failed());
  EXPECT_EQ(added.error().code, "mixer.too_many_tracks");
  EXPECT_EQ(mixer.Generation(), 16u);
}

TEST(AudioMixerTest, RemoveKeepsTheOrderOfTheRest) {
  AudioMixer mixer;
  AddOrFail(mixer, DeviceKind::kSource, "source:a");
  const std::string middle = AddOrFail(mixer, DeviceKind::kSource, "source:b");
  AddOrFail(mixer, DeviceKind::kSource, "source:c");
  EXPECT_TRUE(mixer.RemoveTrack(middle));
  EXPECT_EQ(DeviceIds(mixer), (std::vector<std::string>{"source:a", "source:c"}));
  // Three adds and one removal; the failed removals below leave it at 4.
  EXPECT_EQ(mixer.Generation(), 4u);
  EXPECT_FALSE(mixer.RemoveTrack(middle));
  EXPECT_FALSE(mixer.RemoveTrack(""));
  EXPECT_EQ(mixer.Generation(), 4u);
}

TEST(AudioMixerTest, UpdateClampsTheGainAndAppliesFlaggedFields) {
  struct Case {
    float gain;
    float stored;
  };
  // NaN ends at the quietest gain, not the loudest, and infinity clamps like any large gain. The
  // last case must leave 24 stored, since the check after the loop expects that gain to be
  // untouched.
  const Case cases[] = {{30.0f, 24.0f},
                        {-500.0f, -120.0f},
                        {-6.5f, -6.5f},
                        {24.0f, 24.0f},
                        {std::numeric_limits<float>::quiet_NaN(), -120.0f},
                        {std::numeric_limits<float>::infinity(), 24.0f}};
  AudioMixer mixer;
  const std::string id = AddOrFail(mixer, DeviceKind::kMicrophone, "microphone:m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    MixerTrackUpdate update;
    update.has_gain = true;
    update.gain_db = c.gain;
    ASSERT_TRUE(mixer.UpdateTrack(id, update).ok());
    EXPECT_EQ(mixer.Snapshot().tracks[0].gain_db, c.stored);
  }
  const std::uint64_t before = mixer.Generation();
  MixerTrackUpdate update;
  update.has_gain = false;
  update.gain_db = 3.0f;  // not flagged: ignored
  update.has_muted = true;
  update.muted = true;
  update.has_monitoring = true;
  update.monitoring = static_cast<MonitoringMode>(9);  // stored without a range test
  ASSERT_TRUE(mixer.UpdateTrack(id, update).ok());
  const MixerTrack track = mixer.Snapshot().tracks[0];
  EXPECT_EQ(track.gain_db, 24.0f);
  EXPECT_TRUE(track.muted);
  EXPECT_EQ(track.monitoring, static_cast<MonitoringMode>(9));
  EXPECT_TRUE(mixer.UpdateTrack(id, MixerTrackUpdate{}).ok());  // no flag still counts
  // The flagged update and the empty one count once each, though the empty one changes nothing.
  // SetRecordingTracks and SetTrackDisplayName differ: repeating the same value there does not
  // count.
  EXPECT_EQ(mixer.Generation(), before + 2);

  const Status unknown = mixer.UpdateTrack("nope", update);
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "mixer.unknown_track");
  EXPECT_EQ(unknown.error().message, "That device is no longer in the mixer");
  EXPECT_EQ(mixer.Generation(), before + 2);
}

TEST(AudioMixerTest, SetTrackFiltersFillsDefaultsAndIds) {
  AudioMixer mixer;
  const std::string id = AddOrFail(mixer, DeviceKind::kMicrophone, "microphone:m");
  // The first spec leaves its id and params empty to be filled in; the second has both and must
  // come through as given.
  std::vector<AudioFilterSpec> filters = {{"", AudioFilterKind::kGain, "", true},
                                          {"mine", AudioFilterKind::kDelay, "ms=5", false}};
  ASSERT_TRUE(mixer.SetTrackFilters(id, filters).ok());
  const auto stored = mixer.Snapshot().tracks[0].filters;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].filter_id.size(), 36u);
  EXPECT_EQ(stored[0].params, "db=0");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[1].filter_id, "mine");
  EXPECT_EQ(stored[1].params, "ms=5");
  EXPECT_EQ(mixer.Generation(), 2u);

  struct Case {
    const char* name;
    std::string track_id;
    std::vector<AudioFilterSpec> filters;
    const char* code;
  };
  // Each refusal must leave the two stored filters and the generation alone. The second case is
  // wrong twice, a filter of kind kNone and an unknown track, and the code returned shows that the
  // list is judged first.
  const Case cases[] = {
      {"refused list", id, std::vector<AudioFilterSpec>(9, filters[0]), "audio.too_many_filters"},
      {"validation before the track", "nope", {{"", AudioFilterKind::kNone, "", true}},
       "audio.unknown_filter"},
      {"unknown track", "nope", {}, "audio.unknown_track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = mixer.SetTrackFilters(c.track_id, c.filters);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(mixer.Generation(), 2u);
    EXPECT_EQ(mixer.Snapshot().tracks[0].filters.size(), 2u);
  }
  // An unknown id has a different text and code here than in UpdateTrack: "audio.unknown_track"
  // against "mixer.unknown_track".
  EXPECT_EQ(mixer.SetTrackFilters("nope", {}).error().message, "That track is no longer in the mixer");
}

TEST(AudioMixerTest, RecordingSelection) {
  AudioMixer mixer;
  const std::string a = AddOrFail(mixer, DeviceKind::kSource, "source:a");
  const std::string b = AddOrFail(mixer, DeviceKind::kSource, "source:b");
  const std::string c = AddOrFail(mixer, DeviceKind::kSource, "source:c");
  const std::uint64_t start = mixer.Generation();

  ASSERT_TRUE(mixer.SetRecordingTracks({c, a, c}).ok());  // repeats collapse; table order kept
  EXPECT_EQ(mixer.Snapshot().recording_track_ids, (std::vector<std::string>{a, c}));
  EXPECT_EQ(mixer.Generation(), start + 1);

  ASSERT_TRUE(mixer.SetRecordingTracks({a, c}).ok());  // the same selection: no change
  EXPECT_EQ(mixer.Generation(), start + 1);

  // b is valid, yet the whole call is refused and the earlier selection stays: a list is taken in
  // full or not at all.
  const Status unknown = mixer.SetRecordingTracks({b, "nope"});
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "mixer.unknown_recording_track");
  EXPECT_EQ(mixer.Snapshot().recording_track_ids, (std::vector<std::string>{a, c}));
  EXPECT_EQ(mixer.Generation(), start + 1);

  ASSERT_TRUE(mixer.SetRecordingTracks({}).ok());
  EXPECT_TRUE(mixer.Snapshot().recording_track_ids.empty());
  EXPECT_EQ(mixer.Generation(), start + 2);
}

TEST(AudioMixerTest, StatusChangesCountAndCallBackUnlocked) {
  AudioMixer mixer;
  const std::string id = AddOrFail(mixer, DeviceKind::kMicrophone, "microphone:m");
  int calls = 0;
  std::uint64_t revision_seen = 0;
  // A named std::function, because the body registers the callback again and so has to refer to
  // itself.
  std::function<void()> callback = [&] {
    ++calls;
    // Neither lock may be held here: the engine application persists a snapshot from this call.
    revision_seen = mixer.Snapshot().revision;
    mixer.SetChangedCallback(callback);
  };
  mixer.SetChangedCallback(callback);
  struct Case {
    const char* name;
    MixerTrackStatus status;
    bool counts;
  };
  // Each status is compared with the one before it, so the order matters. The values are
  // capturing, error, channels, sample rate and frames. Frames going from 10 to 999 do not count,
  // or a running capture would call back with each new total; in the last case the end of
  // capturing is what counts.
  const Case cases[] = {
      {"capturing", {true, "", 2, 48000, 10}, true},
      {"frames only", {true, "", 2, 48000, 999}, false},
      {"error text", {true, "broke", 2, 48000, 999}, true},
      {"channels", {true, "broke", 1, 48000, 999}, true},
      {"sample rate", {true, "broke", 1, 44100, 999}, true},
      {"nothing", {true, "broke", 1, 44100, 999}, false},
      {"stopped capturing", {false, "broke", 1, 44100, 1000}, true},
  };
  int expected_calls = 0;
  // Starts at 1 for the one add; five of the seven cases count, which ends it at 6 with five
  // calls.
  std::uint64_t expected_revision = mixer.Generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mixer.UpdateTrackStatus(id, c.status);
    if (c.counts) {
      ++expected_calls;
      ++expected_revision;
    }
    EXPECT_EQ(calls, expected_calls);
    EXPECT_EQ(mixer.Snapshot().revision, expected_revision);
    const MixerTrack track = mixer.Snapshot().tracks[0];
    EXPECT_EQ(track.frames_captured, c.status.frames_captured);  // always stored
    EXPECT_EQ(track.last_error, c.status.last_error);
  }
  // The callback already sees the raised revision, so the count has to go up before the call.
  EXPECT_EQ(revision_seen, expected_revision);
  EXPECT_EQ(mixer.Generation(), 1u);  // statuses are not configuration
  // These values differ from the stored status, so only the unknown id can keep the callback
  // quiet.
  mixer.UpdateTrackStatus("nope", {true, "x", 1, 1, 1});  // ignored
  EXPECT_EQ(calls, expected_calls);
}

}  // namespace
}  // namespace quarnelo::audio
