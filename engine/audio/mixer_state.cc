/*
 * Writes the mixer's track table as JSON text and rebuilds a table from such text. Saving formats
 * one snapshot, so no mixer lock is held while the document is built. Loading replays each stored
 * element through the mixer's own operations: AddTrack first, because it issues the id the later
 * calls need, then gain, mute, monitoring and filters, and the recording selection once after the
 * loop. The readers go through Member and turn missing or mistyped values into defaults, so one
 * bad member does not stop the restore.
 */
#include "audio/mixer_state.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/text.h"

namespace quarnelo::audio {
namespace {

using Json = nlohmann::json;  // std::map objects: keys in ascending byte order

// A refused identifier may be far longer than any log line should be.
constexpr std::size_t kLoggedDeviceIdBytes = 256;

Json FilterDocument(const AudioFilterSpec& filter) {
  return Json{{"enabled", filter.enabled},
              {"kind", AudioFilterKindName(filter.kind)},
              {"params", filter.params}};
}

Json TrackDocument(const MixerTrack& track) {
  Json filters = Json::array();
  for (const AudioFilterSpec& filter : track.filters) filters.push_back(FilterDocument(filter));
  return Json{{"device_id", track.device_id},
              {"display_name", track.display_name},
              {"filters", std::move(filters)},
              {"gain_db", static_cast<double>(track.gain_db)},
              {"kind", static_cast<std::uint32_t>(track.kind)},
              {"monitoring", MonitoringModeName(track.monitoring)},
              {"muted", track.muted},
              {"recorded_separately", track.recorded_separately}};
}

// Member readers: a missing member, a member of another JSON type, or an element that is not an
// object at all, gives the default.
const Json* Member(const Json& object, const char* key) {
  // Text that failed to parse arrives here as a discarded value, which is not an object, so
  // LoadMixerState needs no separate check for it.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer leads into `object` and may be used only while that document lives.
  return it == object.end() ? nullptr : &*it;
}

std::string StringOr(const Json& object, const char* key, std::string fallback) {
  const Json* member = Member(object, key);
  // The type is tested first because get throws on a mismatch.
  return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

bool BoolOr(const Json& object, const char* key, bool fallback) {
  const Json* member = Member(object, key);
  return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

float GainOr(const Json& object, const char* key, float fallback) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_number()) return fallback;
  // Clamped in double first: a stored 1e300 must not overflow the float conversion.
  const double value = std::clamp(member->get<double>(), static_cast<double>(kMinTrackGainDb),
                                  static_cast<double>(kMaxTrackGainDb));
  return static_cast<float>(value);
}

// A stored 2 gives kMicrophone; 7, 2.0 or "2" give kNone, which AddTrack refuses. An unsigned
// number above the signed range turns negative and fails the range test too.
DeviceKind KindOr(const Json& object, const char* key) {
  const Json* member = Member(object, key);
  if (member == nullptr || !member->is_number_integer()) return DeviceKind::kNone;
  const auto value = member->get<std::int64_t>();
  return value >= 1 && value <= 3 ? static_cast<DeviceKind>(value) : DeviceKind::kNone;
}

std::vector<AudioFilterSpec> StoredFilters(const Json& element) {
  std::vector<AudioFilterSpec> filters;
  const Json* list = Member(element, "filters");
  if (list == nullptr || !list->is_array()) return filters;
  for (const Json& stored : *list) {
    const std::string kind_text = StringOr(stored, "kind", "");
    const AudioFilterKind kind = ParseAudioFilterKind(kind_text);
    if (!IsKnownAudioFilterKind(kind)) {
      LogWarn("app.engine", "mixer_restore_filter_unknown",
              "A stored audio filter is not a kind this build knows", {{"kind", kind_text}});
      continue;
    }
    // SetTrackFilters fills in the empty id and any empty params. A filter without "enabled" comes
    // back on, while the track's own flags default to false.
    filters.push_back(AudioFilterSpec{"", kind, StringOr(stored, "params", ""),
                                      BoolOr(stored, "enabled", true)});
  }
  return filters;
}

}  // namespace

std::string SaveMixerState(const AudioMixer& mixer) {
  const MixerSnapshot snapshot = mixer.Snapshot();
  Json tracks = Json::array();
  for (const MixerTrack& track : snapshot.tracks) tracks.push_back(TrackDocument(track));
  // The replace handler is needed because the default one throws on invalid UTF-8.
  return Json{{"tracks", std::move(tracks)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void LoadMixerState(AudioMixer& mixer, std::string_view text) {
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const Json* tracks = Member(document, "tracks");
  if (tracks == nullptr || !tracks->is_array()) return;

  std::vector<std::string> recorded;
  for (const Json& element : *tracks) {
    const std::string device_id = StringOr(element, "device_id", "");
    auto added = mixer.AddTrack(KindOr(element, "kind"), device_id,
                                StringOr(element, "display_name", ""));
    if (added.failed()) {
      LogWarn("app.engine", "mixer_restore_track_failed", "A stored mixer track could not be restored",
              {{"device_id", TruncateUtf8(device_id, kLoggedDeviceIdBytes)},
               {"error", added.error().message}});
      continue;
    }
    const std::string& track_id = added->track_id;
    MixerTrackUpdate update;
    update.has_gain = update.has_muted = update.has_monitoring = true;
    update.gain_db = GainOr(element, "gain_db", 0.0f);
    update.muted = BoolOr(element, "muted", false);
    update.monitoring = ParseMonitoringMode(StringOr(element, "monitoring", "off"));
    (void)mixer.UpdateTrack(track_id, update);
    // Collected for one call after the loop: SetRecordingTracks replaces the whole selection, so a
    // call per track would leave only the last one selected.
    if (BoolOr(element, "recorded_separately", false)) recorded.push_back(track_id);
    std::vector<AudioFilterSpec> filters = StoredFilters(element);
    // The list is validated as a whole, so one refused filter leaves the track with none. An empty
    // list needs no call, as a new track has no filters.
    if (!filters.empty()) (void)mixer.SetTrackFilters(track_id, std::move(filters));
  }
  (void)mixer.SetRecordingTracks(recorded);
}

}  // namespace quarnelo::audio
