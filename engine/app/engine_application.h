// EngineApplication: the engine's composition root. It owns every long-lived component, builds
// them in a fixed order at start-up (logging, workspace, one-engine-per-workspace guard, bootstrap
// handoff, identity, database, control channel, scenes, renderer, audio, remote control, runtime
// descriptor, running state, first event and heartbeat), blocks the main thread until a shutdown
// is requested, and takes everything down in order, reporting why the process ends through its
// exit code.
//
// Until start-up has put a subsystem's adapter in the control dispatcher, the dispatcher answers
// that subsystem's requests with "This engine has no ... subsystem".
//
// Thread-safety: Create, Run and the destructor run on the main thread. RequestShutdown may be
// called from any thread at any time (it is an atomic exchange and one write). Every other member
// is touched only by the main thread, apart from what the components' own threads reach through
// the pointers start-up gave them (the shutdown signal, the lifecycle, the dispatcher, the pipe
// server and the event sequence counter), each of which is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/output_controller.h"
#include "app/published_owner.h"
#include "app/persistence.h"
#include "app/published_owner.h"
#include "audio/audio_engine.h"
#include "audio/mixer.h"
#include "core/database.h"
#include "core/error.h"
#include "core/lifecycle.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/shutdown_signal.h"
#include "core/workspace.h"
#include "ipc/events.h"
#include "ipc/remote_control_controller.h"
#include "output/output_manager.h"
#include "remote/remote_control.h"
#include "render/preview_renderer.h"
#include "ipc/virtual_camera_controller.h"
#include "app/published_owner.h"
#include "virtual_camera/virtual_camera.h"

namespace quarnelo {

class EngineSceneController;
class EngineSafeIndicatorController;
class RendererPreviewController;
class SafeIndicator;

namespace output {
struct OutputSnapshot;
}  // namespace output

namespace render {
class SceneCollectionLibrary;
class SceneSwitcher;
}  // namespace render

class EngineAudioController;

namespace ipc {
class ControlDispatcher;
class HeartbeatPublisher;
class OutputController;
class PipeServer;
}  // namespace ipc

// Fixed facts the engine reports about itself.
inline constexpr std::string_view kEngineVersionText = "0.1.0";
inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 19;

class EngineApplication {
 public:
  // Creates the application with its shutdown signal; every other member starts empty. Failure:
  // the signal's error (its event could not be made); nothing is created, so no wait can ever
  // return early for want of an event.
  [[nodiscard]] static Result<std::unique_ptr<EngineApplication>> Create();

  EngineApplication(const EngineApplication&) = delete;
  EngineApplication& operator=(const EngineApplication&) = delete;
  // Runs Shutdown (a no-op after Run) and frees what is left.
  ~EngineApplication();

  // Starts the engine, waits for the shutdown signal and shuts down. Returns the process exit
  // code: 0 after a completed start-up (whatever the shutdown reason), else 10 to 16. Call once.
  [[nodiscard]] int Run(const EngineCommandLine& command_line);

  // Raises the shutdown signal. True when this was the first request (its reason is the one
  // shutdown reports). Safe from any thread.
  bool RequestShutdown(std::int32_t reason);

 private:
  explicit EngineApplication(std::unique_ptr<ShutdownSignal> signal);

  // Start-up. An Error only when the data folders or the logger cannot be set up; otherwise 0
  // when running, or the exit code (10 to 16) the process must end with. Whatever was built
  // before a failure is left for Shutdown.
  [[nodiscard]] Result<int> Startup(const EngineCommandLine& command_line);
  [[nodiscard]] int StartupAfterLogging(const EngineCommandLine& command_line);
  [[nodiscard]] int PrepareWorkspace(const EngineCommandLine& command_line);
  [[nodiscard]] int AcquireWorkspace();
  [[nodiscard]] int ReceiveBootstrap(const EngineCommandLine& command_line);
  [[nodiscard]] int CreateIdentity();
  [[nodiscard]] int OpenDatabase(const EngineCommandLine& command_line);
  // The metadata writer's persistence thread (exit code 16 when it cannot start).
  [[nodiscard]] int StartPersistence();
  [[nodiscard]] int StartControlChannel();
  // Builds the live scene switcher and the collection library from the stored collections
  // (app/scene_collections_startup.cc). Never fails.
  void RestoreSceneCollections();
  // The remote-control steps (remote_control_steps.cc): start-up creates the server, its hotkey
  // bridge and its adapter; shutdown stops the server for good as soon as the engine is stopping;
  // the destructor frees the three before every other member.
  void CreateRemoteControl(const EngineCommandLine& command_line);
  void ShutdownRemoteControl();
  void DestroyRemoteControl();
  // The output adapter the hotkeys act on (the dispatcher's slot), null when absent.
  [[nodiscard]] ipc::OutputController* HotkeyOutputs() const;
  [[nodiscard]] int PublishDescriptor();
  // The renderer's start-up step and its shutdown (renderer_steps.cc).
  void CreateRenderer();
  void StopRenderer();
  // The preview and scene adapters in the dispatcher, the scene callbacks on the switcher, and
  // the library stored once (scene_preview_steps.cc).
  void CreateSceneAndPreviewAdapters();
  // Shutdown: each dispatcher slot is cleared before its adapter is destroyed.
  void DestroySceneAndPreviewAdapters();

  // The safe indicator's steps and the refresh of its flags (safe_indicator_steps.cc).
  void CreateSafeIndicator();
  void StopSafeIndicator();
  void DestroySafeIndicator();
  // The badge's flags from the outputs, the virtual camera and the scenes, all read inside the
  // refresh (app/safe_indicator_controller.h), then SafeIndicatorChanged when they changed.
  void RefreshSafeIndicator();

  // The values the metadata writer stores (constructor).
  void RegisterPersistedValues();

  // Shared operations and callbacks of the scene and preview side (scene_preview_steps.cc).
  // Stores the library text under "scene_collections" through the metadata writer; request
  // threads wait for the store, the render thread only marks it for the persistence thread.
  void PersistSceneCollections();
  // SceneChanged to every client, then the library stored.
  void PublishSceneChanged();
  // The switcher's and the scene adapter's list-level change: ScenesChanged, library stored.
  void OnScenesChanged();
  // An item's capture status changed (render thread).
  void OnSceneContentChanged();
  // After every successful preview start, under the preview adapter's lock: the place of the
  // deferred audio start of a managed launch.
  void OnPreviewStarted();
  // The canvas of the running preview session, or 0 x 0 at 0 when none runs, under the preview
  // adapter's lock: the place where the outputs and the virtual camera learn of it.
  void OnCanvasChanged(std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second);
  // The outputs (output_steps.cc): the manager, its adapter and the frame tap at start-up (exit
  // code 16 when its monitor thread cannot start); shutdown's stop of every output and teardown.
  [[nodiscard]] int CreateOutputs();
  void StopOutputs();
  void DestroyOutputs();
  // Outputs-changed callback: OutputsChanged, then the safe indicator refreshed. Output-stats
  // callback: OutputStatsUpdate.
  void OnOutputsChanged();
  void PublishOutputStats(const output::OutputSnapshot& snapshot);
  // virtual_camera_steps.cc
  void CreateVirtualCamera();
  void ForwardCanvasToVirtualCamera(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t frames_per_second);
  void StopVirtualCamera();
  void DestroyVirtualCamera();
  // Audio (audio_steps.cc): start-up builds the mixer restored from "audio_mixer", the mix engine
  // (started unless managed), the adapter and the callbacks; shutdown stops the mix thread before
  // the database closes and frees the owners afterwards.
  void CreateAudio(const EngineCommandLine& command_line);
  void RestoreMixer();
  void StopAudio();
  void DestroyAudio();
  // The "audio_mixer" value of the metadata writer (constructor).
  void RegisterMixerValue();
  // The deferred start inside the first-preview callback; nothing once shutdown has begun.
  void StartAudioOnFirstPreview();
  // Brings the mixer's source tracks in line with the scenes when both exist (scene callbacks).
  void SyncSoundtracksIfPresent();
  // Levels callback (mix thread): AudioLevels.
  void PublishAudioLevels(const audio::LevelsSample& sample);
  // Mixer-changed callback (mix and request threads): AudioMixerChanged, then "audio_mixer"
  // stored through the metadata writer; request threads wait for the store, the mix thread only
  // marks it for the persistence thread.
  void OnMixerChanged();
  [[nodiscard]] int EnterRunning(const EngineCommandLine& command_line);
  void RegisterTokenSecrets();
  void WipeSessionToken();

  // Shutdown: ordered and idempotent; on the main thread.
  void Shutdown();
  void StopComponents(std::int32_t reason);
  void RemoveDescriptor();
  void DestroyComponents();
  // The library first: it points at the switcher.
  void DestroySceneCollections();

  // Publishes one event to every handshaken client when the channel exists (defined in
  // app/engine_broadcast.h).
  template <typename Build>
  void Broadcast(Build&& build);

  // --- Members, in the order the engine's ownership model gives them; destroyed in reverse. ---
  std::unique_ptr<ShutdownSignal> shutdown_signal_;      // constant after construction
  std::unique_ptr<WorkspaceSingleton> workspace_guard_;  // made when the runtime folder is known
  ipc::EventSequence event_sequence_{0};                 // shared with publishers
  std::string engine_instance_id_;
  std::string workspace_id_;
  std::string workspace_path_;  // requested, then canonical
  std::u16string pipe_name_;
  EngineDatabase database_;
  // The one mutex around every serialise-and-store of a persisted value shared by several threads
  // ("scene_collections", "audio_mixer"); held only through metadata_writer_, whose persistence
  // thread runs from start-up's database step until shutdown closes the database.
  std::mutex persistence_mutex_;
  MetadataWriter metadata_writer_{persistence_mutex_, database_};
  std::size_t scene_collections_value_ = 0;  // metadata_writer_'s handles; constant after construction
  std::size_t audio_mixer_value_ = 0;
  std::unique_ptr<EngineLifecycle> lifecycle_;
  std::unique_ptr<ipc::ControlDispatcher> dispatcher_;
  std::unique_ptr<ipc::PipeServer> pipe_server_;
  std::unique_ptr<ipc::HeartbeatPublisher> heartbeat_;
  std::unique_ptr<render::SceneSwitcher> scene_switcher_;
  std::unique_ptr<render::SceneCollectionLibrary> collection_library_;  // points at the switcher
  std::unique_ptr<render::PreviewRenderer> renderer_;  // no render thread without a preview
  std::unique_ptr<RendererPreviewController> preview_adapter_;
  std::unique_ptr<EngineSceneController> scene_adapter_;
  // Read by the first-preview and scene callbacks, which may run before start-up creates them.
  PublishedOwner<audio::AudioMixer> audio_mixer_;
  PublishedOwner<audio::AudioEngine> audio_engine_;  // the mix thread runs from Start to Stop
  std::unique_ptr<EngineAudioController> audio_controller_;
  // Read by the frame tap and the canvas callback from other threads.
  PublishedOwner<output::OutputManager> output_manager_;
  PublishedOwner<EngineOutputController> output_controller_;
  PublishedOwner<virtual_camera::VirtualCamera> virtual_camera_;
  std::unique_ptr<ipc::VirtualCameraController> virtual_camera_controller_;  // points at the camera
  std::unique_ptr<std::string> descriptor_path_;
  std::unique_ptr<SafeIndicator> safe_indicator_;
  std::unique_ptr<EngineSafeIndicatorController> safe_indicator_adapter_;
  std::mutex safe_indicator_refresh_mutex_;
  // The remote-control trio outlives Shutdown; the destructor frees it first.
  std::unique_ptr<remote::RemoteControl> remote_control_;
  std::unique_ptr<ipc::RemoteControlController> remote_controller_;
  std::unique_ptr<remote::RemoteHotkeyBridge> hotkey_bridge_;
  bool descriptor_published_ = false;

  // Start-up's working state (main thread only).
  std::optional<AppPaths> paths_;
  ProcessIdentity process_identity_;
  std::vector<std::uint8_t> session_token_;  // start-up's copy; wiped on every way out of start-up
  std::u16string texture_access_;  // access text of the shared preview textures
  bool persist_restored_collections_ = true;  // false when the stored library must be left alone
};

}  // namespace quarnelo
