// The audio steps of start-up (step 20) and shutdown, the audio callbacks (levels, mixer changed,
// the deferred start at the first preview), the persistence of "audio_mixer", and the soundtracks
// of sound-carrying scene sources.
#include "app/audio_steps.h"

#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/engine_audio_controller.h"
#include "app/scene_collections_startup.h"
#include "audio/audio_engine.h"
#include "audio/devices.h"
#include "audio/mixer_state.h"
#include "audio/source_audio.h"
#include "core/logger.h"
#include "ipc/dispatcher.h"
#include "ipc/pipe_server.h"
#include "render/scene.h"

namespace quarnelo {
namespace {

// Connects the audio mixer and engine to the rest of the application, from start-up to teardown.
// CreateAudio builds both, loads the stored mixer state, then attaches the controller and the
// change callback; capture starts there or, in managed mode, through StartAudioOnFirstPreview.
// From then on, level samples and mixer changes go out as broadcast events, and a change also
// requests a store of the mixer. StopAudio has to come before DestroyAudio, which detaches the
// users of each object before freeing it.
constexpr std::string_view kComponent = "app.engine";
constexpr std::string_view kMixerKey = "audio_mixer";

// Item id -> display name across every scene; the stinger first, later items win.
std::map<std::string, std::string, std::less<>> SourceNames(const render::SceneSwitcher& switcher) {
  std::map<std::string, std::string, std::less<>> names;
  names[std::string(kStingerSourceId)] = "Stinger";
  for (const std::shared_ptr<render::Scene>& scene : switcher.Scenes()) {
    if (!scene) continue;
    for (const render::SceneItem& item : scene->SnapshotItems().items) {
      names[item.config.item_id] = item.config.display_name;
    }
  }
  return names;
}

}  // namespace

// Reconciles the mixer's source tracks with the registry in two passes: drop the tracks whose id
// is no longer registered, then add the ids that have no track. With ids a and b registered and
// tracks for b and c, c is removed, b stays untouched and a is added. Tracks of other device kinds
// are left alone.
void SyncSourceSoundtracks(const render::SceneSwitcher& switcher, audio::AudioMixer& mixer) {
  const std::vector<std::string> ids = audio::SourceAudioRegistry::Instance().ListIds();
  const std::set<std::string, std::less<>> registered(ids.begin(), ids.end());
  std::set<std::string, std::less<>> present;
  for (const audio::MixerTrack& track : mixer.Snapshot().tracks) {
    if (track.kind != audio::DeviceKind::kSource) continue;
    audio::DeviceKind kind = audio::DeviceKind::kNone;
    std::string id;
    // A source track whose device id does not parse is kept, but does not count as present for any
    // id.
    if (!audio::ParseAudioDeviceId(track.device_id, &kind, &id)) continue;
    if (registered.count(id) != 0) {
      present.insert(std::move(id));
    } else {
      mixer.RemoveTrack(track.track_id);
    }
  }
  const auto names = SourceNames(switcher);
  for (const std::string& id : ids) {
    if (present.count(id) != 0) continue;
    const auto name = names.find(id);
    // An id that no scene item carries still gets a track, under the fallback name. Tracks that
    // already exist are not renamed here.
    Result<audio::MixerTrack> added =
        mixer.AddTrack(audio::DeviceKind::kSource,
                       audio::FormatAudioDeviceId(audio::DeviceKind::kSource, id),
                       name != names.end() ? name->second : "Fonte");
    // One failed add is logged and the remaining ids are still tried.
    if (added.failed()) {
      LogWarn(kComponent, "source_track_failed", "A source soundtrack could not be added to the mixer",
              {{"item_id", id}, {"error", added.error().message}});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up step 20

void EngineApplication::RegisterMixerValue() {
  // OnMixerChanged saves through this handle, so the registration must precede the first reported
  // change.
  audio_mixer_value_ = metadata_writer_.AddValue(
      std::string(kMixerKey),
      [this]() -> std::optional<std::string> {
        audio::AudioMixer* mixer = audio_mixer_.get();
        // The mixer is looked up at each call, not captured, because the registration can outlive
        // it or come before it.
        if (mixer == nullptr) return std::nullopt;
        return audio::SaveMixerState(*mixer);
      },
      // A failed store of the mixer is not worth a log line: the next change stores it again.
      [](const Error&) {});
}

void EngineApplication::CreateAudio(const EngineCommandLine& command_line) {
  auto mixer = std::make_unique<audio::AudioMixer>();
  audio::AudioEngineHooks hooks;
  hooks.device_captures = audio::DeviceCaptures();
  hooks.monitor_outputs = [] { return audio::CreateDeviceMonitorOutput(); };
  auto engine = std::make_unique<audio::AudioEngine>(
      *mixer, [this](const audio::LevelsSample& sample) { PublishAudioLevels(sample); },
      std::move(hooks));
  // Moving the pointer leaves the mixer at the same address, so the reference the engine was built
  // with stays valid.
  audio_mixer_.Publish(std::move(mixer));
  audio_engine_.Publish(std::move(engine));
  // Loaded before the change callback is set below, so restoring cannot trigger a broadcast and a
  // store of the value just read.
  RestoreMixer();
  audio_controller_ = std::make_unique<EngineAudioController>(audio_mixer_.get(),
                                                              [this] { OnMixerChanged(); });
  dispatcher_->SetAudioController(audio_controller_.get());
  audio_mixer_->SetChangedCallback([this] { OnMixerChanged(); });
  if (command_line.managed) {
    LogInfo(kComponent, "audio_start_deferred",
            "Audio capture is deferred until the first preview starts");
    return;
  }
  // A failed start is only logged: start-up goes on with the mixer and controller in place.
  if (Status started = audio_engine_->Start(); started.failed()) {
    LogFailure(kComponent, "audio_start_failed", started.error());
  }
}

void EngineApplication::RestoreMixer() {
  Result<std::optional<std::string>> stored = ReadMetadataValue(database_, kMixerKey);
  if (stored.failed()) {
    LogWarn(kComponent, "mixer_read_failed", "The stored mixer could not be read",
            {{"error_code", stored.error().code}, {"error", stored.error().message}});
    return;
  }
  // No stored value, or an empty one, leaves the new mixer as constructed, without a log line.
  if (!stored->has_value() || (*stored)->empty()) return;
  audio::LoadMixerState(*audio_mixer_.get(), **stored);
  LogInfo(kComponent, "mixer_restored", "The mixer was restored",
          {{"tracks", audio_mixer_->Snapshot().tracks.size()}});
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void EngineApplication::StartAudioOnFirstPreview() {
  // A request still in flight when shutdown began must not restart capture after it stopped:
  // StopAudio shuts the engine down for good, so a start that loses the race starts nothing.
  audio::AudioEngine* engine = audio_engine_.get();
  // This turns away the plain cases; shutdown can still begin between this check and Start, which
  // is the race described above.
  if (engine == nullptr || !lifecycle_ || lifecycle_->GetState() == kLifecycleStopping) return;
  if (Status started = engine->Start(); started.failed()) {
    LogFailure(kComponent, "audio_start_failed", started.error());
  }
}

void EngineApplication::SyncSoundtracksIfPresent() {
  audio::AudioMixer* mixer = audio_mixer_.get();
  if (mixer == nullptr || !scene_switcher_) return;
  SyncSourceSoundtracks(*scene_switcher_, *mixer);
}

// The levels callback handed to the engine in CreateAudio. Values are copied unchanged into the
// ipc types, and the event is built with the sequence number that Broadcast supplies.
void EngineApplication::PublishAudioLevels(const audio::LevelsSample& sample) {
  ipc::AudioLevels levels;
  levels.tracks.reserve(sample.tracks.size());
  for (const audio::TrackLevel& track : sample.tracks) {
    levels.tracks.push_back(
        ipc::AudioTrackLevel{track.track_id, track.peak_db, track.rms_db, track.clipped});
  }
  levels.master_peak_db = sample.master_peak_db;
  levels.master_rms_db = sample.master_rms_db;
  levels.master_clipped = sample.master_clipped;
  Broadcast([&levels](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeAudioLevelsEvent(levels, sequence);
  });
}

// Reached from both the controller and the mixer's own callback. The broadcast comes before the
// save, so a client that sees the event cannot assume the change is already stored.
void EngineApplication::OnMixerChanged() {
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeAudioMixerChangedEvent(sequence);
  });
  // Request threads (inside the adapter's request scope) wait for the store; the mix thread only
  // marks the value for the persistence thread.
  metadata_writer_.Save(audio_mixer_value_, MetadataWriter::WaitOfThisThread());
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void EngineApplication::StopAudio() {
  // A rename still to come would change the mixer after its last store.
  if (audio_controller_) audio_controller_->StopNameLookups();
  audio::AudioEngine* engine = audio_engine_.get();
  if (engine == nullptr) return;
  engine->SetMixSink({});
  // The engine object stays allocated until DestroyAudio, so a late StartAudioOnFirstPreview still
  // finds something valid to call.
  engine->Shutdown();
}

// The dispatcher lets go of the controller before it is freed, and the engine goes before the
// mixer because it was built on a reference to it.
void EngineApplication::DestroyAudio() {
  if (dispatcher_) dispatcher_->SetAudioController(nullptr);
  audio_controller_.reset();
  audio_engine_.Reset();
  // The callback captures this application, so it is cleared before the mixer is released.
  if (audio::AudioMixer* mixer = audio_mixer_.get()) mixer->SetChangedCallback({});
  audio_mixer_.Reset();
}

}  // namespace quarnelo
