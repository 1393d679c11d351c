// AudioController: the control channel's view of the engine's audio mixer. The dispatcher, the
// event builders and the remote-control server call it; the engine application implements it on
// the mixer and the device enumeration.
//
// Thread-safety: entered concurrently from every pipe reader thread and the remote-control
// threads; implementations must be thread-safe.
//
// Contract: every success of AddAudioTrack, SetAudioTrack (also one that flags nothing) and
// SetAudioTrackFilters, a removal by RemoveAudioTrack and a changed selection by
// SetRecordingTracks publish AudioMixerChanged before the operation returns. A failure changes
// nothing and publishes nothing.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class AudioController {
 public:
  virtual ~AudioController() = default;

  // Active endpoints of the filtered kind (kNone: every kind; kSceneSource: none). Failure: the
  // device catalog's Error.
  [[nodiscard]] virtual Result<std::vector<AudioDeviceDescriptor>> EnumerateAudioDevices(
      AudioDeviceKind kind_filter) = 0;

  // Success: the new track (fresh id, 0 dB, unmuted, monitoring off, no filters). Failure: the
  // mixer's refusal; nothing changes.
  [[nodiscard]] virtual Result<AudioTrack> AddAudioTrack(AudioDeviceKind kind,
                                                         const std::string& device_id) = 0;

  // True when a track was removed; false for an unknown id.
  virtual bool RemoveAudioTrack(const std::string& track_id) = 0;

  // Applies the flagged fields; the gain is clamped into -120 to +24 dB. Failure changes nothing.
  [[nodiscard]] virtual Status SetAudioTrack(const std::string& track_id,
                                             const AudioTrackUpdate& update) = 0;

  // Validates `filters` (consumed) and replaces the track's filters. Failure changes nothing.
  [[nodiscard]] virtual Status SetAudioTrackFilters(const std::string& track_id,
                                                    std::vector<FilterSpec> filters) = 0;

  // Exactly the listed tracks are recorded separately (repeats count once). Failure changes
  // nothing.
  [[nodiscard]] virtual Status SetRecordingTracks(const std::vector<std::string>& track_ids) = 0;

  // The whole mixer; cannot fail.
  virtual AudioMixerState GetAudioMixer() = 0;
};

}  // namespace quarnelo::ipc
