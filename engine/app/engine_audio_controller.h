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
// A device track's name is the catalog's, but the catalog asks the sound server, which may take
// its whole 2 s deadline when the server hangs; a reply never waits for it. AddAudioTrack names the
// track from the names the catalog gave before (every successful listing is remembered), else by
// its identifier, and leaves the lookup to a thread of its own ("audio-names", started on first
// need). Every listing that succeeds (a lookup or a device list request) renames the device
// tracks still named by their identifiers (a lookup that failed, a track restored so) that it
// lists, and calls the mixer-changed callback once when it renamed any; on the lookup thread that
// call is outside any request scope, so the store is left to the persistence thread.
//
// Thread-safety: entered concurrently from every pipe reader and remote-control thread. The mixer
// guards the tracks; names_mutex_ guards the remembered names, lookup_mutex_ the lookup queue.
// StopNameLookups and destruction drop the queued lookups, end a listing still waiting for the
// server at once, and wait only for a lookup that already has its names.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.h"
#include "audio/mixer.h"
#include "ipc/audio_controller.h"
#include "platform/pulse_audio.h"

namespace quarnelo {

class EngineAudioController final : public ipc::AudioController {
 public:
  // A device listing; one given `cancel` gives up at once when it is cancelled.
  using Enumerate = std::function<Result<std::vector<audio::AudioDeviceInfo>>(
      audio::DeviceKind filter, platform::PulseListingCancel* cancel)>;

  // `mixer` must outlive the adapter; `changed` is always called after a change. `enumerate`
  // replaces the device catalog (tests); empty means the sound server's catalog.
  EngineAudioController(audio::AudioMixer* mixer, std::function<void()> changed,
                        Enumerate enumerate = {});
  ~EngineAudioController() override;
  EngineAudioController(const EngineAudioController&) = delete;
  EngineAudioController& operator=(const EngineAudioController&) = delete;

  // Ends the lookup thread: queued lookups are dropped and a listing still waiting for the server
  // gives up at once; a lookup whose listing has answered makes its renames and `changed` call
  // before this returns. Tracks added afterwards keep their identifiers as names. Shutdown calls
  // it before the last store of the mixer, so no rename comes after that store, and a hung server
  // does not hold the shutdown. Idempotent.
  void StopNameLookups();

  Result<std::vector<ipc::AudioDeviceDescriptor>> EnumerateAudioDevices(
      ipc::AudioDeviceKind kind_filter) override;
  // The display name is the one the catalog last gave for that identifier, else the identifier
  // itself (always so for kind source). Without a known name the catalog is asked off this thread
  // and the track renamed (and `changed` called) when it lists the device.
  Result<ipc::AudioTrack> AddAudioTrack(ipc::AudioDeviceKind kind,
                                        const std::string& device_id) override;
  bool RemoveAudioTrack(const std::string& track_id) override;
  Status SetAudioTrack(const std::string& track_id, const ipc::AudioTrackUpdate& update) override;
  Status SetAudioTrackFilters(const std::string& track_id,
                              std::vector<ipc::FilterSpec> filters) override;
  Status SetRecordingTracks(const std::vector<std::string>& track_ids) override;
  ipc::AudioMixerState GetAudioMixer() override;

 private:
  // A track added without a known name: its kind picks the listing.
  struct NameLookup {
    audio::DeviceKind kind = audio::DeviceKind::kNone;
  };

  // Remembers the names of a listing that succeeded and renames the device tracks still named
  // by their identifiers that it lists; true when it renamed any.
  bool Learn(const std::vector<audio::AudioDeviceInfo>& devices);
  std::optional<std::string> KnownName(const std::string& device_id);
  void QueueNameLookup(NameLookup lookup);
  void LookupLoop();
  // The filter of one listing for every lookup of `lookups`.
  static audio::DeviceKind FilterFor(const std::vector<NameLookup>& lookups);

  // Constant after construction.
  audio::AudioMixer* const mixer_;
  const std::function<void()> changed_;
  const Enumerate enumerate_;

  std::mutex names_mutex_;
  std::map<std::string, std::string, std::less<>> known_names_;  // guarded by names_mutex_

  // Ends the lookup thread's listing when the lookups stop.
  platform::PulseListingCancel lookup_cancel_;
  std::mutex lookup_mutex_;
  std::condition_variable lookup_wake_;
  std::vector<NameLookup> lookups_;  // guarded by lookup_mutex_
  bool stopping_ = false;            // guarded by lookup_mutex_
  std::thread lookup_thread_;        // guarded by lookup_mutex_; started on first need
};

// The control record of a mixer track.
[[nodiscard]] ipc::AudioTrack ToControlAudioTrack(const audio::MixerTrack& track);

}  // namespace quarnelo
