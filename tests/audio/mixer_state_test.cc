/*
 * Checks how a mixer's configuration is written as JSON text and read back. Writing is held to
 * exact text; reading is judged by loading a text into a fresh mixer and saving it again, so the
 * saved document also serves to compare two mixers. A load leaves its complaints in the log, and
 * the tests that count them open a log capture before they load. Track and filter ids are not in
 * the document, so a restored mixer makes new ones.
 */
#include "audio/mixer_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace quarnelo::audio {
namespace {

using LogCapture = quarnelo::testing::CapturedLog;
using Json = nlohmann::json;

// The comparison is exact, so a change in key order, spacing or number format fails here. Keys
// come out alphabetically; a track's kind is written as a number, while the monitoring mode and
// filter kinds are written as names.
TEST(MixerStateTest, SavesTheDocumentByteForByte) {
  AudioMixer empty;
  EXPECT_EQ(SaveMixerState(empty), R"({"tracks":[]})");

  AudioMixer mixer;
  auto mic = mixer.AddTrack(DeviceKind::kMicrophone, "microphone:{0.0.1.00000000}.{a}", "Desk mic");
  ASSERT_TRUE(mic.ok());
  // The params go in empty and come out as "db=0": the mixer fills in the default when the chain
  // is set, and the saved text shows the filled value.
  ASSERT_TRUE(mixer.SetTrackFilters(mic->track_id, {{"", AudioFilterKind::kGain, "", true}}).ok());
  EXPECT_EQ(SaveMixerState(mixer),
            R"({"tracks":[{"device_id":"microphone:{0.0.1.00000000}.{a}","display_name":"Desk mic",)"
            R"("filters":[{"enabled":true,"kind":"gain","params":"db=0"}],"gain_db":0.0,"kind":2,)"
            R"("monitoring":"off","muted":false,"recorded_separately":false}]})");
}

TEST(MixerStateTest, GainsAreWidenedAndWrittenShortest) {
  struct Case {
    float gain;
    const char* text;
  };
  // -6.1 has no exact float, and the nearest one widened to double prints as -6.099999904632568,
  // while -6.5 is exact and stays short. 24 and -120 are the ends of the range the mixer clamps
  // to.
  const Case cases[] = {{-6.0f, "-6.0"}, {-6.5f, "-6.5"}, {-6.1f, "-6.099999904632568"},
                        {24.0f, "24.0"}, {-120.0f, "-120.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AudioMixer mixer;
    auto track = mixer.AddTrack(DeviceKind::kSource, "source:s", "");
    ASSERT_TRUE(track.ok());
    MixerTrackUpdate update;
    update.has_gain = true;
    update.gain_db = c.gain;
    ASSERT_TRUE(mixer.UpdateTrack(track->track_id, update).ok());
    const std::string text = SaveMixerState(mixer);
    // The comma ends the number: without it "-6.0" would also match the start of
    // "-6.099999904632568". It relies on another member following gain_db in the document.
    EXPECT_NE(text.find(std::string("\"gain_db\":") + c.text + ","), std::string::npos) << text;
  }
}

// By default nlohmann's dump throws on invalid UTF-8. Here the byte FF must come out as U+FFFD,
// the bytes EF BF BD; the name, which ends in a lone lead byte, only has to get through without a
// throw.
TEST(MixerStateTest, InvalidTextIsReplacedNotThrown) {
  AudioMixer mixer;
  ASSERT_TRUE(mixer.AddTrack(DeviceKind::kSource, "source:\xff", "bad \xc3").ok());
  const std::string text = SaveMixerState(mixer);
  EXPECT_NE(text.find("source:\xef\xbf\xbd"), std::string::npos) << text;
}

TEST(MixerStateTest, RoundTripKeepsTheConfiguration) {
  AudioMixer mixer;
  auto a = mixer.AddTrack(DeviceKind::kSystemOutput, "system-output:{out}", "Desktop");
  auto b = mixer.AddTrack(DeviceKind::kSource, "source:item:7", "");
  ASSERT_TRUE(a.ok() && b.ok());
  // Pairs of flag and value in member order: gain, muted, monitoring. -12.25 is exact in binary,
  // so the gain cannot drift between float, double and text.
  MixerTrackUpdate update{true, -12.25f, true, true, true, MonitoringMode::kMonitorAndOutput};
  ASSERT_TRUE(mixer.UpdateTrack(a->track_id, update).ok());
  ASSERT_TRUE(mixer
                  .SetTrackFilters(b->track_id, {{"", AudioFilterKind::kNoiseGate, "open=-30", false},
                                                 {"", AudioFilterKind::kEqualiser, "", true}})
                  .ok());
  ASSERT_TRUE(mixer.SetRecordingTracks({b->track_id}).ok());
  const std::string saved = SaveMixerState(mixer);

  AudioMixer restored;
  LoadMixerState(restored, saved);
  EXPECT_EQ(SaveMixerState(restored), saved);
  const MixerSnapshot snapshot = restored.Snapshot();
  ASSERT_EQ(snapshot.tracks.size(), 2u);
  EXPECT_NE(snapshot.tracks[0].track_id, a->track_id);  // fresh ids
  // The document stores the selection as a flag on the track, not as an id, which is how it lands
  // on the second track's new id.
  EXPECT_EQ(snapshot.recording_track_ids, std::vector<std::string>{snapshot.tracks[1].track_id});
  EXPECT_EQ(snapshot.tracks[1].filters[0].filter_id.size(), 36u);
}

TEST(MixerStateTest, BadStoredTextsRestoreWhatTheyCanAndNeverThrow) {
  struct Case {
    const char* name;
    const char* text;
    const char* saved_after;       // the mixer's document after the restore
    std::size_t track_failures;    // "mixer_restore_track_failed" records
    const char* filter_unknown;    // kind of the one "mixer_restore_filter_unknown" record, or null
  };
  // A wrong shape at the top or in "tracks" leaves an empty mixer and no track record. A bad
  // element costs only itself: 5 gives one failure and the source after it is still added. Members
  // of the wrong type fall back to their defaults, except kind, where "2" as text fails the track.
  // 1e300 is beyond a float's range and must still end at 24.0.
  const Case cases[] = {
      {"not JSON", "{tracks", R"({"tracks":[]})", 0, nullptr},
      {"tracks an object", R"({"tracks":{}})", R"({"tracks":[]})", 0, nullptr},
      {"top level an array", R"([{"tracks":[]}])", R"({"tracks":[]})", 0, nullptr},
      {"track without kind", R"({"tracks":[{"device_id":"microphone:a"}]})", R"({"tracks":[]})", 1,
       nullptr},
      {"kind of the wrong type", R"({"tracks":[{"kind":"2","device_id":"microphone:a"}]})",
       R"({"tracks":[]})", 1, nullptr},
      {"element not an object, then a good one",
       R"({"tracks":[5,{"kind":3,"device_id":"source:x"}]})",
       R"({"tracks":[{"device_id":"source:x","display_name":"","filters":[],"gain_db":0.0,)"
       R"("kind":3,"monitoring":"off","muted":false,"recorded_separately":false}]})",
       1, nullptr},
      {"members of the wrong types read as absent",
       R"({"tracks":[{"kind":2,"device_id":"microphone:a","gain_db":null,"muted":"yes",)"
       R"("monitoring":2,"display_name":7,"filters":{},"recorded_separately":1}]})",
       R"({"tracks":[{"device_id":"microphone:a","display_name":"","filters":[],"gain_db":0.0,)"
       R"("kind":2,"monitoring":"off","muted":false,"recorded_separately":false}]})",
       0, nullptr},
      {"huge gains clamp",
       R"({"tracks":[{"kind":3,"device_id":"source:a","gain_db":1e300},)"
       R"({"kind":3,"device_id":"source:b","gain_db":-1e300}]})",
       R"({"tracks":[{"device_id":"source:a","display_name":"","filters":[],"gain_db":24.0,)"
       R"("kind":3,"monitoring":"off","muted":false,"recorded_separately":false},)"
       R"({"device_id":"source:b","display_name":"","filters":[],"gain_db":-120.0,)"
       R"("kind":3,"monitoring":"off","muted":false,"recorded_separately":false}]})",
       0, nullptr},
      {"unknown filter skipped, siblings kept",
       R"({"tracks":[{"kind":3,"device_id":"source:a","filters":[{"kind":"reverb"},)"
       R"({"kind":"gain","params":"db=-3"},{"kind":"delay","enabled":false},"junk"]}]})",
       R"({"tracks":[{"device_id":"source:a","display_name":"","filters":[)"
       R"({"enabled":true,"kind":"gain","params":"db=-3"},{"enabled":false,"kind":"delay",)"
       R"("params":"ms=0"}],"gain_db":0.0,"kind":3,"monitoring":"off","muted":false,)"
       R"("recorded_separately":false}]})",
       0, "reverb"},
      {"duplicate track", R"({"tracks":[{"kind":3,"device_id":"source:a"},{"kind":3,"device_id":"source:a"}]})",
       R"({"tracks":[{"device_id":"source:a","display_name":"","filters":[],"gain_db":0.0,)"
       R"("kind":3,"monitoring":"off","muted":false,"recorded_separately":false}]})",
       1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per text, opened before the load, so that the exact counts below cover this text
    // alone.
    LogCapture log;
    AudioMixer mixer;
    LoadMixerState(mixer, c.text);
    EXPECT_EQ(SaveMixerState(mixer), c.saved_after);
    const auto failures = log.Events("mixer_restore_track_failed");
    EXPECT_EQ(failures.size(), c.track_failures);
    // Runs zero times where no failure is expected. The device_id field must be there even for an
    // element that has none, such as the bare 5.
    for (const auto& record : failures) {
      EXPECT_EQ(record["component"], "app.engine");
      EXPECT_EQ(record["level"], "warn");
      EXPECT_EQ(record["message"], "A stored mixer track could not be restored");
      EXPECT_TRUE(record["fields"].contains("device_id"));
      EXPECT_TRUE(record["fields"].contains("error"));
    }
    const auto unknown = log.Events("mixer_restore_filter_unknown");
    // "junk" (not an object) reads as a filter without a kind: logged with the empty kind text.
    if (c.filter_unknown != nullptr) {
      // Asserted because the next lines index both records. They follow the stored list, "reverb"
      // first and "junk" last; the gain and delay between them log nothing.
      ASSERT_EQ(unknown.size(), 2u);
      EXPECT_EQ(unknown[0]["fields"]["kind"], c.filter_unknown);
      EXPECT_EQ(unknown[1]["fields"]["kind"], "");
    } else {
      EXPECT_TRUE(unknown.empty());
    }
  }
}

// The identifier is well formed, so the missing kind is the one reason to refuse the track, and
// the record must carry that refusal's message.
TEST(MixerStateTest, MissingKindLogsTheMixersRefusal) {
  LogCapture log;
  AudioMixer mixer;
  LoadMixerState(mixer, R"({"tracks":[{"device_id":"microphone:a"}]})");
  const auto failures = log.Events("mixer_restore_track_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["fields"]["device_id"], "microphone:a");
  EXPECT_EQ(failures[0]["fields"]["error"], "That kind of audio device cannot be added");
}

// A mixer stored before identifiers were bounded loads again: the over-long track is dropped
// (a cut identifier would name another device) and logged short, the rest restored, and a name
// longer than the bound is cut.
TEST(MixerStateTest, OverLongStoredTextsAreDroppedOrCut) {
  LogCapture log;
  const std::string long_id = "microphone:" + std::string(120'000, 'x');
  const std::string long_name(5'000, 'n');
  const std::string text = Json{{"tracks", Json::array({
                                              Json{{"device_id", "microphone:a"}, {"kind", 2}},
                                              Json{{"device_id", long_id}, {"kind", 2}},
                                              Json{{"device_id", "microphone:b"},
                                                   {"display_name", long_name},
                                                   {"kind", 2}},
                                          })}}
                               .dump();
  AudioMixer mixer;
  LoadMixerState(mixer, text);
  const MixerSnapshot snapshot = mixer.Snapshot();
  ASSERT_EQ(snapshot.tracks.size(), 2u);
  EXPECT_EQ(snapshot.tracks[0].device_id, "microphone:a");
  EXPECT_EQ(snapshot.tracks[1].device_id, "microphone:b");
  EXPECT_EQ(snapshot.tracks[1].display_name, long_name.substr(0, kMaxTrackDisplayNameBytes));
  const auto failures = log.Events("mixer_restore_track_failed");
  ASSERT_EQ(failures.size(), 1u);
  // The log gets the first 256 bytes, here the 11-byte prefix and 245 of the x's, so an oversized
  // stored text does not swell it.
  EXPECT_EQ(failures[0]["fields"]["device_id"], long_id.substr(0, 256));
  EXPECT_EQ(failures[0]["fields"]["error"],
            "An audio device identifier can be at most 1024 bytes long");
}

}  // namespace
}  // namespace quarnelo::audio
