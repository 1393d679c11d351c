// The audio mixer's track table: which inputs are mixed, with what gain, mute state, monitoring
// routing, processor list and recording selection, and the runtime status the mix thread reports
// for each track. It owns no audio and no threads.
//
// Thread-safety: every operation may run on any thread at once. Two mutexes: track_mutex_ guards
// the table, the generation and the status counter; callback_mutex_ guards only the changed
// callback. They are never held together, and the callback runs with neither held, so it may call
// back into the mixer. Only `UpdateTrackStatus` fires the callback (on the mix thread, when a
// status changes); configuration changes leave the announcement to their caller.
//
// A failing operation leaves the table, the generation and the status counter unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_filters.h"
#include "audio/monitor_output.h"
#include "core/error.h"

namespace quarnelo::audio {

// The same numbers as the control protocol's device kinds. 0 is never a track's kind.
enum class DeviceKind : std::uint32_t {
  kNone = 0,
  kSystemOutput = 1,  // "system-output": a render endpoint captured by loopback
  kMicrophone = 2,    // "microphone": a capture endpoint
  kSource = 3,        // "source": a scene source's audio buffer
};

// "system-output", "microphone", "source"; the empty view for any other value.
[[nodiscard]] std::string_view DeviceKindName(DeviceKind kind);

// Device identifier: a kind text, ":" and an id (everything after the first colon, which may hold
// colons itself). True when the kind text is exact and the id not empty; the outputs are written
// (each only when given) only then.
[[nodiscard]] bool ParseAudioDeviceId(std::string_view text, DeviceKind* kind = nullptr,
                                      std::string* id = nullptr);
// The kind text, ":" and the id; "" for a kind outside 1..3 or an empty id.
[[nodiscard]] std::string FormatAudioDeviceId(DeviceKind kind, std::string_view id);

struct MixerTrack {
  // Configuration.
  std::string track_id;  // lower-case UUID given when added; never changes
  DeviceKind kind = DeviceKind::kNone;
  std::string device_id;  // exactly the text given when added
  std::string display_name;
  float gain_db = 0.0f;
  bool muted = false;
  std::vector<AudioFilterSpec> filters;
  MonitoringMode monitoring = MonitoringMode::kOff;
  bool recorded_separately = false;
  // Status, written by the mix thread.
  bool capturing = false;
  std::string last_error;
  std::uint32_t device_channels = 0;
  std::uint32_t device_sample_rate = 0;
  std::uint64_t frames_captured = 0;
};

struct MixerTrackStatus {
  bool capturing = false;
  std::string last_error;
  std::uint32_t device_channels = 0;
  std::uint32_t device_sample_rate = 0;
  std::uint64_t frames_captured = 0;
};

// Only the fields whose flag is set are applied.
struct MixerTrackUpdate {
  bool has_gain = false;
  float gain_db = 0.0f;
  bool has_muted = false;
  bool muted = false;
  bool has_monitoring = false;
  MonitoringMode monitoring = MonitoringMode::kOff;
};

struct MixerSnapshot {
  std::vector<MixerTrack> tracks;               // table order
  std::vector<std::string> recording_track_ids;  // recorded_separately tracks, table order
  std::uint32_t sample_rate = 48'000;
  std::uint32_t channels = 2;
  std::uint64_t revision = 0;  // generation + status counter
};

inline constexpr std::size_t kMaxMixerTracks = 16;
// Room for any device name the sound server gives (it keeps names far shorter) and for a scene
// item identifier; a mixer of 16 such tracks still fits one control frame.
inline constexpr std::size_t kMaxDeviceIdBytes = 1'024;
// Names come from the server's descriptions or from the identifier; longer ones are cut.
inline constexpr std::size_t kMaxTrackDisplayNameBytes = 1'024;
// `name` made valid UTF-8 and cut to kMaxTrackDisplayNameBytes on a character boundary.
[[nodiscard]] std::string BoundedDisplayName(std::string_view name);
inline constexpr float kMinTrackGainDb = -120.0f;
inline constexpr float kMaxTrackGainDb = 24.0f;

class AudioMixer {
 public:
  AudioMixer() = default;
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // Success: a copy of the appended track (new UUID, 0 dB, unmuted, no filters, monitoring off,
  // empty status, `display_name` made valid UTF-8 and cut to kMaxTrackDisplayNameBytes on a
  // character boundary); the generation rises by one. Failures, in the order checked (Windows
  // code 0): "mixer.unsupported_kind", "mixer.device_id_too_long" (over kMaxDeviceIdBytes: "An
  // audio device identifier can be at most 1024 bytes long"),
  // "mixer.bad_device_id" (also a device track's id that is not a device
  // name: all digits, which the sound server reads as an index, or holding "@", as its aliases of
  // the default devices do), "mixer.kind_mismatch", NewUuid's error, "mixer.too_many_tracks"
  // (before duplicates), "mixer.duplicate_device" (whole text compared; since ids are the devices'
  // own names, two identifiers of one kind never name one device).
  [[nodiscard]] Result<MixerTrack> AddTrack(DeviceKind kind, std::string device_id,
                                            std::string display_name);
  // Replaces a track's name (made valid and cut as in AddTrack) and raises the generation; false,
  // with nothing changed, when no track has that id or the name is already the same.
  bool SetTrackDisplayName(const std::string& track_id, std::string_view display_name);
  // True (and the generation raised) when a track was removed; the others keep their order.
  bool RemoveTrack(const std::string& track_id);
  // Applies the flagged fields: the gain clamped to -120..+24 (NaN stored as -120), monitoring
  // as given. Raises the generation even when no flag is set. Failure: "mixer.unknown_track".
  [[nodiscard]] Status UpdateTrack(const std::string& track_id, const MixerTrackUpdate& update);
  // Validates the whole list, fills empty params with the kind's defaults and empty filter ids
  // with new UUIDs, then replaces the track's list. Failures: ValidateAudioFilters' and NewUuid's
  // errors unchanged, "audio.unknown_track".
  [[nodiscard]] Status SetTrackFilters(const std::string& track_id,
                                       std::vector<AudioFilterSpec> filters);
  // Exactly the listed tracks (repeats count once; an empty list clears all) become recorded
  // separately; the generation rises once when a flag changed. Failure:
  // "mixer.unknown_recording_track" when any id names no track.
  [[nodiscard]] Status SetRecordingTracks(const std::vector<std::string>& track_ids);

  [[nodiscard]] MixerSnapshot Snapshot() const;
  [[nodiscard]] std::uint64_t Generation() const;

  // Stores the five fields of an existing track (an unknown id is ignored). A change of capturing,
  // or with capturing equal of last_error or the device format, raises the status counter and
  // then calls the changed callback outside both locks; frames_captured alone never counts.
  void UpdateTrackStatus(const std::string& track_id, const MixerTrackStatus& status);
  // Replaces the changed callback; an empty function removes it.
  void SetChangedCallback(std::function<void()> callback);

 private:
  // REQUIRES: track_mutex_ held.
  MixerTrack* FindLocked(std::string_view track_id);

  mutable std::mutex track_mutex_;
  std::vector<MixerTrack> tracks_;        // guarded by track_mutex_
  std::uint64_t generation_ = 0;          // guarded by track_mutex_
  std::uint64_t status_counter_ = 0;      // guarded by track_mutex_

  std::mutex callback_mutex_;
  std::function<void()> changed_;         // guarded by callback_mutex_
};

}  // namespace quarnelo::audio
