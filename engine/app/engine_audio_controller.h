// EngineAudioController: the engine's AudioController, over the audio mixer and the device
// catalog. Numbers pass between the interface and the engine unchanged where both know them:
// device kinds 1..3 and monitoring 1..2; any other value becomes 0 (no kind, monitoring off), in
// both directions. Filter kinds pass unchanged.
//
// After every successful change (an added track, a removal, any successful SetAudioTrack or
// SetAudioTrackFilters, a SetRecordingTracks that moved the mixer's generation) it calls the
// mixer-changed callback on the calling thread, after the mixer call has returned; a failure calls
// nothing and changes nothing.
// Every changing call runs inside a MetadataWriter::RequestScope, so the callback's store of the
// mixer is on disk before the call returns.
//
// Thread-safety: entered concurrently from every pipe reader and remote-control thread; it has no
// lock of its own and relies on the mixer's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "audio/mixer.h"
#include "ipc/audio_controller.h"

namespace quarnelo {

class EngineAudioController final : public ipc::AudioController {
 public:
  using Enumerate =
      std::function<Result<std::vector<audio::AudioDeviceInfo>>(audio::DeviceKind filter)>;

  // `mixer` must outlive the adapter; `changed` is always called after a change. `enumerate`
  // replaces the device catalog (tests); empty means the sound server's catalog.
  EngineAudioController(audio::AudioMixer* mixer, std::function<void()> changed,
                        Enumerate enumerate = {});

  Result<std::vector<ipc::AudioDeviceDescriptor>> EnumerateAudioDevices(
      ipc::AudioDeviceKind kind_filter) override;
  // The display name is the catalog's for that identifier, else the identifier itself (always so
  // for kind source, or when the catalog fails).
  Result<ipc::AudioTrack> AddAudioTrack(ipc::AudioDeviceKind kind,
                                        const std::string& device_id) override;
  bool RemoveAudioTrack(const std::string& track_id) override;
  Status SetAudioTrack(const std::string& track_id, const ipc::AudioTrackUpdate& update) override;
  Status SetAudioTrackFilters(const std::string& track_id,
                              std::vector<ipc::FilterSpec> filters) override;
  Status SetRecordingTracks(const std::vector<std::string>& track_ids) override;
  ipc::AudioMixerState GetAudioMixer() override;

 private:
  audio::AudioMixer* const mixer_;
  const std::function<void()> changed_;
  const Enumerate enumerate_;
};

// The control record of a mixer track.
[[nodiscard]] ipc::AudioTrack ToControlAudioTrack(const audio::MixerTrack& track);

}  // namespace quarnelo
