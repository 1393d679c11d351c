/*
 * Translates control requests into mixer calls and mixer tracks into control records, and finds
 * names for devices that were added without one. Names come from a listing through Learn, which
 * remembers them and patches tracks. AddAudioTrack reads the remembered names and, on a miss,
 * queues work that LookupLoop handles on its own thread. The queue, the stop flag and the thread
 * handle share one mutex and the names have another; neither is held while a listing runs or the
 * mixer is called.
 */
#include "app/engine_audio_controller.h"

#include <algorithm>
#include <utility>

#include "app/persistence.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo {
namespace {

using RequestScope = MetadataWriter::RequestScope;

// The range is tested on the plain number before the cast, so 2 passes as 2, while 4 or -1 becomes
// kNone and no unlisted enumerator reaches the mixer.
audio::DeviceKind ToEngineKind(ipc::AudioDeviceKind kind) {
  const auto value = static_cast<std::int32_t>(kind);
  return value >= 1 && value <= 3 ? static_cast<audio::DeviceKind>(value) : audio::DeviceKind::kNone;
}

ipc::AudioDeviceKind ToControlKind(audio::DeviceKind kind) {
  const auto value = static_cast<std::uint32_t>(kind);
  return value >= 1 && value <= 3 ? static_cast<ipc::AudioDeviceKind>(value)
                                  : ipc::AudioDeviceKind::kNone;
}

audio::MonitoringMode ToEngineMonitoring(ipc::MonitoringMode mode) {
  const auto value = static_cast<std::int32_t>(mode);
  return value == 1 || value == 2 ? static_cast<audio::MonitoringMode>(value)
                                  : audio::MonitoringMode::kOff;
}

ipc::MonitoringMode ToControlMonitoring(audio::MonitoringMode mode) {
  const auto value = static_cast<std::uint32_t>(mode);
  return value == 1 || value == 2 ? static_cast<ipc::MonitoringMode>(value)
                                  : ipc::MonitoringMode::kOff;
}

}  // namespace

ipc::AudioTrack ToControlAudioTrack(const audio::MixerTrack& track) {
  ipc::AudioTrack out;
  out.track_id = track.track_id;
  out.kind = ToControlKind(track.kind);
  out.device_id = track.device_id;
  out.display_name = track.display_name;
  out.gain_db = track.gain_db;
  out.muted = track.muted;
  out.capturing = track.capturing;
  out.last_error = track.last_error;
  out.device_channels = track.device_channels;
  out.device_sample_rate = track.device_sample_rate;
  out.frames_captured = track.frames_captured;
  for (const audio::AudioFilterSpec& filter : track.filters) {
    out.filters.push_back(ipc::FilterSpec{filter.filter_id, static_cast<std::int32_t>(filter.kind),
                                          filter.params, filter.enabled});
  }
  out.monitoring = ToControlMonitoring(track.monitoring);
  return out;
}

// An empty `enumerate` tests false and is replaced by the lambda, so `enumerate_` always holds a
// target and callers need no check before using it.
EngineAudioController::EngineAudioController(audio::AudioMixer* mixer,
                                             std::function<void()> changed, Enumerate enumerate)
    : mixer_(mixer),
      changed_(std::move(changed)),
      enumerate_(enumerate ? std::move(enumerate)
                           : Enumerate([](audio::DeviceKind filter,
                                          platform::PulseListingCancel* cancel) {
                               return audio::EnumerateAudioDevices(filter, cancel);
                             })) {}

// The lookup thread uses this object's mutexes, queue and callback, so it has to be joined before
// the members are destroyed.
EngineAudioController::~EngineAudioController() { StopNameLookups(); }

void EngineAudioController::StopNameLookups() {
  // The handle is moved out under the lock and joined after it is released: LookupLoop must take
  // lookup_mutex_ again after its listing, so joining while holding it would deadlock. A later
  // call finds an empty handle and skips the join.
  std::thread thread;
  {
    std::lock_guard lock(lookup_mutex_);
    // Nothing sets this back to false, so QueueNameLookup can start no new thread once the handle
    // has been taken.
    stopping_ = true;
    lookups_.clear();
    thread = std::move(lookup_thread_);
  }
  lookup_wake_.notify_all();
  // A listing still waiting gives up; one that has answered is renaming, and is waited for.
  lookup_cancel_.Cancel();
  if (thread.joinable()) thread.join();
}

bool EngineAudioController::Learn(const std::vector<audio::AudioDeviceInfo>& devices) {
  {
    std::lock_guard lock(names_mutex_);
    for (const audio::AudioDeviceInfo& device : devices) {
      // Overwrites an older name, so the latest listing wins; devices that this listing lacks keep
      // their earlier entry.
      known_names_[device.device_id] = device.display_name;
    }
  }
  bool renamed = false;
  for (const audio::MixerTrack& track : mixer_->Snapshot().tracks) {
    // A name equal to the identifier marks a track as still unnamed: device "mic0" shown as "mic0"
    // is patched, but one shown as "Desk mic" is left alone.
    if (track.kind == audio::DeviceKind::kSource || track.display_name != track.device_id) continue;
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& device) {
      return device.device_id == track.device_id;
    });
    // A device that is not in this listing, for example because another kind was asked for, stays
    // unnamed until a later listing has it.
    if (found == devices.end()) continue;
    // The mixer call stands left of || so that it runs for every match; with the operands swapped,
    // renaming would end after the first success.
    renamed = mixer_->SetTrackDisplayName(track.track_id, found->display_name) || renamed;
  }
  return renamed;
}

// Returns a copy, because another thread's listing may change the map entry as soon as the lock is
// released.
std::optional<std::string> EngineAudioController::KnownName(const std::string& device_id) {
  std::lock_guard lock(names_mutex_);
  const auto found = known_names_.find(device_id);
  if (found == known_names_.end()) return std::nullopt;
  return found->second;
}

void EngineAudioController::QueueNameLookup(NameLookup lookup) {
  {
    std::lock_guard lock(lookup_mutex_);
    if (stopping_) return;
    // Checking, starting and queueing happen under one lock, so two callers cannot start two
    // threads. The new thread blocks on the same mutex until the lookup below is in the queue.
    if (!lookup_thread_.joinable()) {
      Result<std::thread> started = platform::StartThread("audio-names", [this] { LookupLoop(); });
      if (started.failed()) {
        // The track keeps its identifier as its name; nothing else depends on the lookup.
        LogWarn("app.engine", "device_name_lookup_failed",
                "The audio device's name could not be looked up",
                {{"error", started.error().message}});
        // This lookup is dropped, but the handle stays empty, so the next one queued tries to
        // start the thread again.
        return;
      }
      lookup_thread_ = std::move(started).value();
    }
    lookups_.push_back(std::move(lookup));
  }
  lookup_wake_.notify_all();
}

void EngineAudioController::LookupLoop() {
  std::unique_lock lock(lookup_mutex_);
  while (true) {
    // The condition is checked before sleeping and after each wake-up, so a notification sent
    // while a listing was running is not lost and a spurious one does nothing.
    lookup_wake_.wait(lock, [this] { return stopping_ || !lookups_.empty(); });
    if (stopping_) return;
    // Takes the whole queue at once: three tracks added during one slow listing cost one further
    // listing, not three.
    std::vector<NameLookup> batch = std::move(lookups_);
    // A moved-from vector has no guaranteed content; clearing it makes sure the same lookups do
    // not satisfy the wait again.
    lookups_.clear();
    // Released for the listing so that AddAudioTrack can queue and StopNameLookups can set its
    // flag without waiting for the sound server.
    lock.unlock();
    Result<std::vector<audio::AudioDeviceInfo>> devices =
        enumerate_(FilterFor(batch), &lookup_cancel_);
    // Names in hand are stored with the mixer even when the lookups stopped meanwhile: the stop
    // waits for this thread.
    if (!devices.failed() && Learn(*devices)) changed_();
    // A failed listing is not retried, since its batch is already gone. The lock is needed again
    // for the wait and the stop check at the top.
    lock.lock();
  }
}

// Needs a non-empty list for front(); LookupLoop ensures it by going on only when something is
// queued. Kinds 2 and 2 give 2, while 1 and 2 give kNone, so one listing serves both.
audio::DeviceKind EngineAudioController::FilterFor(const std::vector<NameLookup>& lookups) {
  const bool one_kind = std::all_of(lookups.begin(), lookups.end(), [&](const NameLookup& l) {
    return l.kind == lookups.front().kind;
  });
  return one_kind ? lookups.front().kind : audio::DeviceKind::kNone;
}

Result<std::vector<ipc::AudioDeviceDescriptor>> EngineAudioController::EnumerateAudioDevices(
    ipc::AudioDeviceKind kind_filter) {
  RequestScope request;
  // No cancel object is passed, so StopNameLookups does not cut short a listing that a client
  // asked for.
  Result<std::vector<audio::AudioDeviceInfo>> devices =
      enumerate_(ToEngineKind(kind_filter), nullptr);
  if (devices.failed()) return std::move(devices).error();
  // Must come before the loop below, which moves the identifiers and names out of `devices`.
  if (Learn(*devices)) changed_();
  std::vector<ipc::AudioDeviceDescriptor> out;
  out.reserve(devices->size());
  for (audio::AudioDeviceInfo& device : *devices) {
    out.push_back(ipc::AudioDeviceDescriptor{
        ToControlKind(device.kind), std::move(device.device_id), std::move(device.display_name),
        device.is_default, device.channels, device.sample_rate, device.available,
        std::move(device.detail)});
  }
  return out;
}

Result<ipc::AudioTrack> EngineAudioController::AddAudioTrack(ipc::AudioDeviceKind kind,
                                                             const std::string& device_id) {
  RequestScope request;
  const audio::DeviceKind engine_kind = ToEngineKind(kind);
  // Stays empty for sources, which therefore take their identifier as name; the kind is tested
  // again further down so that they are not queued either.
  std::optional<std::string> known;
  if (engine_kind != audio::DeviceKind::kSource) known = KnownName(device_id);
  Result<audio::MixerTrack> added =
      mixer_->AddTrack(engine_kind, device_id, known.value_or(device_id));
  if (added.failed()) return std::move(added).error();
  changed_();
  // Queued only once the mixer has the track, because a listing that finished earlier would find
  // nothing to rename. The reply below still carries the identifier as the name.
  if (!known && engine_kind != audio::DeviceKind::kSource) QueueNameLookup(NameLookup{engine_kind});
  return ToControlAudioTrack(*added);
}

bool EngineAudioController::RemoveAudioTrack(const std::string& track_id) {
  RequestScope request;
  const bool removed = mixer_->RemoveTrack(track_id);
  if (removed) changed_();
  return removed;
}

Status EngineAudioController::SetAudioTrack(const std::string& track_id,
                                            const ipc::AudioTrackUpdate& update) {
  RequestScope request;
  // Each value is copied whether or not its flag is set; the has_ flags tell the mixer which ones
  // the request gave. Any nonzero flag counts as true.
  audio::MixerTrackUpdate engine_update;
  engine_update.has_gain = update.has_gain != 0;
  engine_update.gain_db = update.gain_db;
  engine_update.has_muted = update.has_muted != 0;
  engine_update.muted = update.muted != 0;
  engine_update.has_monitoring = update.has_monitoring != 0;
  engine_update.monitoring = ToEngineMonitoring(update.monitoring);
  Status status = mixer_->UpdateTrack(track_id, engine_update);
  if (!status.failed()) changed_();
  return status;
}

Status EngineAudioController::SetAudioTrackFilters(const std::string& track_id,
                                                   std::vector<ipc::FilterSpec> filters) {
  RequestScope request;
  std::vector<audio::AudioFilterSpec> engine_filters;
  engine_filters.reserve(filters.size());
  for (ipc::FilterSpec& filter : filters) {
    engine_filters.push_back(audio::AudioFilterSpec{std::move(filter.filter_id),
                                                    static_cast<audio::AudioFilterKind>(filter.kind),
                                                    std::move(filter.params), filter.enabled});
  }
  Status status = mixer_->SetTrackFilters(track_id, std::move(engine_filters));
  if (!status.failed()) changed_();
  return status;
}

Status EngineAudioController::SetRecordingTracks(const std::vector<std::string>& track_ids) {
  RequestScope request;
  // Comparing generations keeps a request that repeats the current selection from triggering the
  // callback. A change by another thread between the two reads also counts as a difference.
  const std::uint64_t before = mixer_->Generation();
  Status status = mixer_->SetRecordingTracks(track_ids);
  if (!status.failed() && mixer_->Generation() != before) changed_();
  return status;
}

ipc::AudioMixerState EngineAudioController::GetAudioMixer() {
  // Everything is filled from one snapshot, so the tracks, the recording list and the revision
  // belong to the same moment.
  audio::MixerSnapshot snapshot = mixer_->Snapshot();
  ipc::AudioMixerState state;
  state.tracks.reserve(snapshot.tracks.size());
  for (const audio::MixerTrack& track : snapshot.tracks) {
    state.tracks.push_back(ToControlAudioTrack(track));
  }
  state.recording_track_ids = std::move(snapshot.recording_track_ids);
  state.sample_rate = snapshot.sample_rate;
  state.channels = snapshot.channels;
  state.revision = snapshot.revision;
  return state;
}

}  // namespace quarnelo
