/*
 * Keeps the mixer's track list under one mutex and converts between device identifiers and their
 * kind and id parts. Edits change the list under the lock and raise generation_, while capture
 * status reports raise a separate counter, so Generation follows edits alone and a snapshot's
 * revision follows both. Callers receive copies of tracks, not references into the list. The
 * changed callback has a mutex of its own and runs only for status changes, with neither lock
 * held.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/parameter_text.h"
#include "core/text.h"

namespace quarnelo::audio {
namespace {

// Index i holds the name of the kind with value i + 1, since value 0 is no kind. A new kind must
// be added at the matching position, because parsing and naming both convert by this offset.
constexpr std::array<std::string_view, 3> kKindNames = {"system-output", "microphone", "source"};

bool IsTrackKind(DeviceKind kind) {
  return kind == DeviceKind::kSystemOutput || kind == DeviceKind::kMicrophone ||
         kind == DeviceKind::kSource;
}

// The id of a device track is the sound server's name of the device. The server also reads a
// number as a device's index and "@DEFAULT_SINK@"-style texts as whichever device is the default
// (no name holds an "@"): such an id would let one device be added twice under two identifiers.
bool IsDeviceName(std::string_view id) {
  // "12" is refused as an index while "12a" passes. An empty id also counts as an index, since
  // all_of is true for an empty range.
  const bool index = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !index && id.find('@') == std::string_view::npos;
}

}  // namespace

std::string BoundedDisplayName(std::string_view name) {
  // The text is repaired before it is cut: finding a character boundary needs well-formed UTF-8,
  // and a repair made afterwards could push the name past the limit again.
  return TruncateUtf8(MakeValidUtf8(name), kMaxTrackDisplayNameBytes);
}

std::string_view DeviceKindName(DeviceKind kind) {
  if (!IsTrackKind(kind)) return {};
  return kKindNames[static_cast<std::size_t>(kind) - 1];
}

bool ParseAudioDeviceId(std::string_view text, DeviceKind* kind, std::string* id) {
  // Only the first colon separates, so "microphone:a:b" gives the id "a:b". A missing colon, an
  // empty id or an unknown kind fails, and neither output is written then.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  const std::string_view kind_text = text.substr(0, colon);
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] != kind_text) continue;
    if (kind != nullptr) *kind = static_cast<DeviceKind>(i + 1);
    if (id != nullptr) *id = std::string(text.substr(colon + 1));
    return true;
  }
  return false;
}

std::string FormatAudioDeviceId(DeviceKind kind, std::string_view id) {
  // Refuses what ParseAudioDeviceId could not read back, so a non-empty result parses to the same
  // kind and id.
  if (!IsTrackKind(kind) || id.empty()) return {};
  std::string text(DeviceKindName(kind));
  text += ':';
  text += id;
  return text;
}

Result<MixerTrack> AudioMixer::AddTrack(DeviceKind kind, std::string device_id,
                                        std::string display_name) {
  if (!IsTrackKind(kind)) {
    return Error("mixer.unsupported_kind", "That kind of audio device cannot be added");
  }
  // The limit applies to the whole identifier, kind prefix included.
  if (device_id.size() > kMaxDeviceIdBytes) {
    return Error("mixer.device_id_too_long", "An audio device identifier can be at most " +
                                                 std::to_string(kMaxDeviceIdBytes) + " bytes long");
  }
  DeviceKind parsed = DeviceKind::kNone;
  std::string id;
  // The device name check is skipped for scene items, whose ids are not server names: "source:7"
  // is accepted, "microphone:7" is not.
  if (!ParseAudioDeviceId(device_id, &parsed, &id) ||
      (parsed != DeviceKind::kSource && !IsDeviceName(id))) {
    return Error("mixer.bad_device_id", "The audio device identifier is not valid");
  }
  if (parsed != kind) {
    return Error("mixer.kind_mismatch", "The device identifier does not name that kind of device");
  }
  QUARNELO_ASSIGN_OR_RETURN(std::string track_id, NewUuid());

  // The size check, the duplicate check and the insertion share one lock. Otherwise two threads
  // could add the same device or both take the last free slot.
  std::lock_guard lock(track_mutex_);
  if (tracks_.size() >= kMaxMixerTracks) {
    return Error("mixer.too_many_tracks", "The mixer already holds as many devices as it can");
  }
  for (const MixerTrack& track : tracks_) {
    if (track.device_id == device_id) {
      return Error("mixer.duplicate_device", "That device is already in the mixer");
    }
  }
  MixerTrack track;
  track.track_id = std::move(track_id);
  track.kind = kind;
  track.device_id = std::move(device_id);
  track.display_name = BoundedDisplayName(display_name);
  tracks_.push_back(track);
  ++generation_;
  return track;
}

bool AudioMixer::SetTrackDisplayName(const std::string& track_id, std::string_view display_name) {
  // The name is bounded before the comparison because the stored one is bounded too. A long name
  // that cuts to the same text then counts as unchanged and leaves the generation alone.
  std::string bounded = BoundedDisplayName(display_name);
  std::lock_guard lock(track_mutex_);
  MixerTrack* track = FindLocked(track_id);
  if (track == nullptr || track->display_name == bounded) return false;
  track->display_name = std::move(bounded);
  ++generation_;
  return true;
}

bool AudioMixer::RemoveTrack(const std::string& track_id) {
  std::lock_guard lock(track_mutex_);
  const auto it = std::find_if(tracks_.begin(), tracks_.end(),
                               [&](const MixerTrack& t) { return t.track_id == track_id; });
  if (it == tracks_.end()) return false;
  tracks_.erase(it);
  ++generation_;
  return true;
}

Status AudioMixer::UpdateTrack(const std::string& track_id, const MixerTrackUpdate& update) {
  std::lock_guard lock(track_mutex_);
  MixerTrack* track = FindLocked(track_id);
  if (track == nullptr) return Error("mixer.unknown_track", "That device is no longer in the mixer");
  if (update.has_gain) track->gain_db = ClampFloat(update.gain_db, kMinTrackGainDb, kMaxTrackGainDb);
  if (update.has_monitoring) track->monitoring = update.monitoring;
  if (update.has_muted) track->muted = update.muted;
  // Counts as an edit even when the new values equal the stored ones, unlike SetTrackDisplayName.
  ++generation_;
  return {};
}

Status AudioMixer::SetTrackFilters(const std::string& track_id,
                                   std::vector<AudioFilterSpec> filters) {
  // Validation and id creation finish before the track is touched, and the new chain replaces the
  // old one in a single move, so a failure leaves the track's filters as they were.
  QUARNELO_TRY(ValidateAudioFilters(filters));
  for (AudioFilterSpec& filter : filters) {
    // Empty parameters stand for the defaults of the filter's kind. A filter that arrives with an
    // id keeps it, so it stays recognisable when the chain is replaced.
    if (filter.params.empty()) filter.params = DefaultAudioFilterParams(filter.kind);
    if (filter.filter_id.empty()) {
      QUARNELO_ASSIGN_OR_RETURN(filter.filter_id, NewUuid());
    }
  }
  std::lock_guard lock(track_mutex_);
  MixerTrack* track = FindLocked(track_id);
  if (track == nullptr) return Error("audio.unknown_track", "That track is no longer in the mixer");
  track->filters = std::move(filters);
  ++generation_;
  return {};
}

Status AudioMixer::SetRecordingTracks(const std::vector<std::string>& track_ids) {
  const std::set<std::string, std::less<>> selected(track_ids.begin(), track_ids.end());
  std::lock_guard lock(track_mutex_);
  // Every id is checked before any flag changes, so one unknown id leaves the selection untouched.
  // The list replaces the earlier selection: with A and B selected, passing B and C clears A, and
  // an empty list clears them all.
  for (const std::string& id : selected) {
    if (FindLocked(id) == nullptr) {
      return Error("mixer.unknown_recording_track",
                   "A selected recording track is no longer in the mixer");
    }
  }
  bool changed = false;
  for (MixerTrack& track : tracks_) {
    const bool wanted = selected.contains(track.track_id);
    changed = changed || wanted != track.recorded_separately;
    track.recorded_separately = wanted;
  }
  if (changed) ++generation_;
  return {};
}

MixerSnapshot AudioMixer::Snapshot() const {
  MixerSnapshot snapshot;
  std::lock_guard lock(track_mutex_);
  snapshot.tracks = tracks_;
  for (const MixerTrack& track : tracks_) {
    // The ids come out in track order, not in the order given to SetRecordingTracks.
    if (track.recorded_separately) snapshot.recording_track_ids.push_back(track.track_id);
  }
  // Both counters only grow and are read under the same lock, so a step in either one moves the
  // sum: 5 edits and 3 status changes give 8, and the next change of either sort gives 9.
  snapshot.revision = generation_ + status_counter_;
  return snapshot;
}

std::uint64_t AudioMixer::Generation() const {
  std::lock_guard lock(track_mutex_);
  return generation_;
}

void AudioMixer::UpdateTrackStatus(const std::string& track_id, const MixerTrackStatus& status) {
  bool changed = false;
  {
    std::lock_guard lock(track_mutex_);
    MixerTrack* track = FindLocked(track_id);
    if (track == nullptr) return;
    // The frame count is left out of the comparison, since it grows during capture and would turn
    // nearly every report into a change. It is still stored below, so a snapshot may carry a newer
    // count under the same revision.
    changed = track->capturing != status.capturing || track->last_error != status.last_error ||
              track->device_channels != status.device_channels ||
              track->device_sample_rate != status.device_sample_rate;
    track->capturing = status.capturing;
    track->last_error = status.last_error;
    track->device_channels = status.device_channels;
    track->device_sample_rate = status.device_sample_rate;
    track->frames_captured = status.frames_captured;
    if (changed) ++status_counter_;
  }
  if (!changed) return;
  std::function<void()> callback;
  {
    // The callback is copied under its mutex and called with no lock held, so it can take a
    // Snapshot or replace itself without deadlock. One that is replaced at this moment may still
    // run once more.
    std::lock_guard lock(callback_mutex_);
    callback = changed_;
  }
  if (callback) callback();
}

void AudioMixer::SetChangedCallback(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  changed_ = std::move(callback);
}

// The caller must hold track_mutex_ and use the pointer only while holding it, because adding or
// removing a track can invalidate it. Returns null for an unknown id.
MixerTrack* AudioMixer::FindLocked(std::string_view track_id) {
  for (MixerTrack& track : tracks_) {
    if (track.track_id == track_id) return &track;
  }
  return nullptr;
}

}  // namespace quarnelo::audio
