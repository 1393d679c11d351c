// The control dispatcher: the one object through which every request of every client passes.
// A pipe session's reader thread hands it each decoded envelope together with that connection's
// SessionState; the dispatcher applies its gates (payload kind, handshake, shutdown, protocol
// minor), routes the request by kind to one handler and returns a DispatchResult (the reply and
// what the session's writer must do after sending it). The same class builds the engine's event
// envelopes, because they read the same lifecycle and controllers as the handlers.
//
// Thread-safety: Handle, every handler and every event builder run on many threads at once (all
// pipe reader threads, the heartbeat, render, audio and output threads). The dispatcher holds no
// lock of its own. Its fields are constant after construction, except the seven controller slots,
// which the application fills once each during start-up while reader threads may already run:
// they are atomics, stored with release and read with acquire, so a reader sees either null or a
// fully constructed controller. Controllers and the lifecycle must be thread-safe themselves.
//
// Handlers of kinds 6 to 52 live in the controller-specific source files next to this one; the
// handshake, the four session-level handlers, the gates and the event builders live in
// dispatcher.cc and events.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle.h"
#include "ipc/frame_codec.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo {
class ShutdownSignal;
}  // namespace quarnelo

namespace quarnelo::ipc {

class PreviewController;
class SceneController;
class AudioController;
class OutputController;
class RemoteControlController;
class VirtualCameraController;
class SafeIndicatorController;
struct OutputInfo;

// The handshake state of one connection. Created empty by the session's reader thread and passed
// to every Handle call of that connection; touched only by that thread. Only the handshake writes
// it; the gates read it.
struct SessionState {
  bool handshaken = false;
  std::uint32_t negotiated_minor = 0;
  std::string client_instance_id;
  std::string client_app_version;
};

// What one request yields: the reply, and what the writer does after sending it. With
// notify_shutdown the writer flushes and then requests the engine's shutdown with shutdown_reason
// (the engine's ShutdownReason number); with close_after it flushes and closes the connection.
struct DispatchResult {
  control::v1::Envelope reply;
  bool notify_shutdown = false;
  std::int32_t shutdown_reason = 0;
  bool close_after = false;
};

// Input of MakeAudioLevelsEvent: one mixer levels sample, copied by the application from the
// audio engine's own record.
struct AudioTrackLevel {
  std::string track_id;
  float peak_db = 0.0F;
  float rms_db = 0.0F;
  bool clipped = false;
};

struct AudioLevels {
  std::vector<AudioTrackLevel> tracks;
  float master_peak_db = 0.0F;
  float master_rms_db = 0.0F;
  bool master_clipped = false;
};

// Every reply echoes its request's message_id as correlation_id. A longer id is refused before any
// gate ("The message identifier is too long"), with the correlation id cut to this many bytes on a
// character boundary, so that even a request that fills a whole frame gets its one reply.
inline constexpr std::size_t kMaxMessageIdBytes = 4'096;

// Build identity reported by GetVersion.
inline constexpr std::string_view kEngineVersion = "0.1.0";
inline constexpr std::string_view kTargetArchitecture = "x86_64-pc-linux-gnu";

class ControlDispatcher {
 public:
  // `lifecycle` and `shutdown` must outlive the dispatcher. The token is moved in and wiped when
  // the dispatcher is destroyed. Every controller slot starts empty.
  ControlDispatcher(EngineLifecycle* lifecycle, ShutdownSignal* shutdown,
                    std::vector<std::uint8_t> session_token, std::string workspace_id,
                    std::uint32_t protocol_major, std::uint32_t protocol_minor);
  ~ControlDispatcher();

  ControlDispatcher(const ControlDispatcher&) = delete;
  ControlDispatcher& operator=(const ControlDispatcher&) = delete;

  // Applies the gates and routes the request; always returns exactly one reply.
  [[nodiscard]] DispatchResult Handle(const control::v1::Envelope& request, SessionState& session);

  // An error reply correlated to `correlation_id`; every handler reports its failures through it.
  [[nodiscard]] static DispatchResult MakeErrorResponse(std::string_view correlation_id,
                                                        control::v1::ErrorCode code,
                                                        std::string_view message,
                                                        bool close_after);

  // The reply to an undecodable frame (empty correlation identifier).
  [[nodiscard]] static control::v1::Envelope MakeFrameErrorResponse(FrameDecodeStatus status);

  // Controller slots. Set* publishes with release; the getters read with acquire and may return
  // null (the subsystem is absent). A controller must outlive every reader thread (the pipe
  // server is stopped before the application destroys its adapters).
  void SetPreviewController(PreviewController* controller);
  void SetSceneController(SceneController* controller);
  void SetAudioController(AudioController* controller);
  void SetOutputController(OutputController* controller);
  void SetRemoteControlController(RemoteControlController* controller);
  void SetVirtualCameraController(VirtualCameraController* controller);
  void SetSafeIndicatorController(SafeIndicatorController* controller);
  [[nodiscard]] PreviewController* preview_controller() const;
  [[nodiscard]] SceneController* scene_controller() const;
  [[nodiscard]] AudioController* audio_controller() const;
  [[nodiscard]] OutputController* output_controller() const;
  [[nodiscard]] RemoteControlController* remote_control_controller() const;
  [[nodiscard]] VirtualCameraController* virtual_camera_controller() const;
  [[nodiscard]] SafeIndicatorController* safe_indicator_controller() const;

  std::uint32_t protocol_major() const { return protocol_major_; }
  std::uint32_t protocol_minor() const { return protocol_minor_; }
  const std::string& workspace_id() const { return workspace_id_; }
  EngineLifecycle* lifecycle() const { return lifecycle_; }

  // --- Handlers, one per request kind. Each takes the request envelope (for its message_id) and
  // the request's kind message, and returns exactly one reply. ---
  // Session level (dispatcher.cc).
  DispatchResult HandleClientHello(const control::v1::Envelope& request,
                                   const control::v1::ClientHello& hello, SessionState& session);
  DispatchResult HandlePing(const control::v1::Envelope& request,
                            const control::v1::PingRequest& ping);
  DispatchResult HandleGetVersion(const control::v1::Envelope& request,
                                  const control::v1::GetVersionRequest& message);
  DispatchResult HandleGetState(const control::v1::Envelope& request,
                                const control::v1::GetStateRequest& message);
  DispatchResult HandleShutdown(const control::v1::Envelope& request,
                                const control::v1::ShutdownRequest& message);
  // Preview.
  DispatchResult HandleStartPreview(const control::v1::Envelope& request,
                                    const control::v1::StartPreviewRequest& message);
  DispatchResult HandleStopPreview(const control::v1::Envelope& request,
                                   const control::v1::StopPreviewRequest& message);
  DispatchResult HandleSetCanvasBackground(const control::v1::Envelope& request,
                                           const control::v1::SetCanvasBackgroundRequest& message);
  // Capture sources and scene items.
  DispatchResult HandleEnumerateCaptureSources(
      const control::v1::Envelope& request,
      const control::v1::EnumerateCaptureSourcesRequest& message, std::uint32_t negotiated_minor);
  DispatchResult HandleAddSceneItem(const control::v1::Envelope& request,
                                    const control::v1::AddSceneItemRequest& message);
  DispatchResult HandleRemoveSceneItem(const control::v1::Envelope& request,
                                       const control::v1::RemoveSceneItemRequest& message);
  DispatchResult HandleSetSceneItem(const control::v1::Envelope& request,
                                    const control::v1::SetSceneItemRequest& message);
  DispatchResult HandleGetScene(const control::v1::Envelope& request,
                                const control::v1::GetSceneRequest& message);
  DispatchResult HandleSetSceneItemFilters(const control::v1::Envelope& request,
                                           const control::v1::SetSceneItemFiltersRequest& message);
  DispatchResult HandleSetSceneGroup(const control::v1::Envelope& request,
                                     const control::v1::SetSceneGroupRequest& message);
  // Audio.
  DispatchResult HandleEnumerateAudioDevices(
      const control::v1::Envelope& request, const control::v1::EnumerateAudioDevicesRequest& message);
  DispatchResult HandleAddAudioTrack(const control::v1::Envelope& request,
                                     const control::v1::AddAudioTrackRequest& message);
  DispatchResult HandleRemoveAudioTrack(const control::v1::Envelope& request,
                                        const control::v1::RemoveAudioTrackRequest& message);
  DispatchResult HandleSetAudioTrack(const control::v1::Envelope& request,
                                     const control::v1::SetAudioTrackRequest& message);
  DispatchResult HandleGetAudioMixer(const control::v1::Envelope& request,
                                     const control::v1::GetAudioMixerRequest& message);
  DispatchResult HandleSetAudioTrackFilters(const control::v1::Envelope& request,
                                            const control::v1::SetAudioTrackFiltersRequest& message);
  DispatchResult HandleSetRecordingTracks(const control::v1::Envelope& request,
                                          const control::v1::SetRecordingTracksRequest& message);
  // Outputs.
  DispatchResult HandleEnumerateEncoders(const control::v1::Envelope& request,
                                         const control::v1::EnumerateEncodersRequest& message);
  DispatchResult HandleStartRecording(const control::v1::Envelope& request,
                                      const control::v1::StartRecordingRequest& message);
  DispatchResult HandleStartStream(const control::v1::Envelope& request,
                                   const control::v1::StartStreamRequest& message);
  DispatchResult HandleStopOutput(const control::v1::Envelope& request,
                                  const control::v1::StopOutputRequest& message);
  DispatchResult HandleGetOutputs(const control::v1::Envelope& request,
                                  const control::v1::GetOutputsRequest& message);
  DispatchResult HandleStartReplayBuffer(const control::v1::Envelope& request,
                                         const control::v1::StartReplayBufferRequest& message);
  DispatchResult HandleSaveReplay(const control::v1::Envelope& request,
                                  const control::v1::SaveReplayRequest& message);
  DispatchResult HandleMeasureUpload(const control::v1::Envelope& request,
                                     const control::v1::MeasureUploadRequest& message);
  // Scenes, transitions and scene collections.
  DispatchResult HandleListScenes(const control::v1::Envelope& request,
                                  const control::v1::ListScenesRequest& message);
  DispatchResult HandleCreateScene(const control::v1::Envelope& request,
                                   const control::v1::CreateSceneRequest& message);
  DispatchResult HandleRemoveScene(const control::v1::Envelope& request,
                                   const control::v1::RemoveSceneRequest& message);
  DispatchResult HandleSwitchScene(const control::v1::Envelope& request,
                                   const control::v1::SwitchSceneRequest& message);
  DispatchResult HandleSetStudioMode(const control::v1::Envelope& request,
                                     const control::v1::SetStudioModeRequest& message);
  DispatchResult HandleSetPreviewScene(const control::v1::Envelope& request,
                                       const control::v1::SetPreviewSceneRequest& message);
  DispatchResult HandleTransition(const control::v1::Envelope& request,
                                  const control::v1::TransitionRequest& message);
  DispatchResult HandleSetSceneTransition(const control::v1::Envelope& request,
                                          const control::v1::SetSceneTransitionRequest& message);
  DispatchResult HandleCreateSceneCollection(
      const control::v1::Envelope& request, const control::v1::CreateSceneCollectionRequest& message);
  DispatchResult HandleRenameSceneCollection(
      const control::v1::Envelope& request, const control::v1::RenameSceneCollectionRequest& message);
  DispatchResult HandleDuplicateSceneCollection(
      const control::v1::Envelope& request,
      const control::v1::DuplicateSceneCollectionRequest& message);
  DispatchResult HandleRemoveSceneCollection(
      const control::v1::Envelope& request, const control::v1::RemoveSceneCollectionRequest& message);
  DispatchResult HandleSwitchSceneCollection(
      const control::v1::Envelope& request, const control::v1::SwitchSceneCollectionRequest& message);
  DispatchResult HandleExportSceneCollection(
      const control::v1::Envelope& request, const control::v1::ExportSceneCollectionRequest& message);
  DispatchResult HandleImportSceneCollection(
      const control::v1::Envelope& request, const control::v1::ImportSceneCollectionRequest& message);
  // Remote control, virtual camera and safe indicator.
  DispatchResult HandleGetRemoteControl(const control::v1::Envelope& request,
                                        const control::v1::GetRemoteControlRequest& message);
  DispatchResult HandleSetRemoteControl(const control::v1::Envelope& request,
                                        const control::v1::SetRemoteControlRequest& message);
  DispatchResult HandleGetVirtualCamera(const control::v1::Envelope& request,
                                        const control::v1::GetVirtualCameraRequest& message);
  DispatchResult HandleStartVirtualCamera(const control::v1::Envelope& request,
                                          const control::v1::StartVirtualCameraRequest& message);
  DispatchResult HandleStopVirtualCamera(const control::v1::Envelope& request,
                                         const control::v1::StopVirtualCameraRequest& message);
  DispatchResult HandleGetSafeIndicator(const control::v1::Envelope& request,
                                        const control::v1::GetSafeIndicatorRequest& message);
  DispatchResult HandleSetSafeIndicator(const control::v1::Envelope& request,
                                        const control::v1::SetSafeIndicatorRequest& message);

  // --- Event builders (events.cc). Each returns a new event envelope with exactly one kind set
  // and `sequence` as its event_sequence; the caller takes the number from the engine's counter
  // and broadcasts the result. They build only: no lock of their own, no logging, no failure. A
  // builder whose controller is absent sends the event without content. ---
  [[nodiscard]] control::v1::Envelope MakeEngineStartedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeHeartbeatEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeEngineStoppingEvent(std::int32_t reason,
                                                              std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakePreviewMetricsEvent(
      std::string_view preview_session_id, std::uint64_t frame_counter,
      std::uint32_t frames_last_second, std::uint32_t frame_time_avg_us,
      std::uint32_t frame_time_max_us, std::uint64_t late_frames, std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeSceneChangedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeAudioLevelsEvent(const AudioLevels& levels,
                                                           std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeAudioMixerChangedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeOutputsChangedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeOutputStatsEvent(const OutputInfo& output,
                                                           std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeScenesChangedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeVirtualCameraChangedEvent(std::uint64_t sequence) const;
  [[nodiscard]] control::v1::Envelope MakeSafeIndicatorChangedEvent(std::uint64_t sequence) const;

 private:
  // The lifecycle's snapshot; an empty one when the dispatcher was built without a lifecycle.
  [[nodiscard]] EngineStateSnapshot LifecycleSnapshot() const;
  // Routes a handshaken request of kinds 2 to 52 to its handler.
  DispatchResult Route(const control::v1::Envelope& request, const SessionState& session);
  // A response whose ServerHello carries the engine's identity and its own protocol version.
  [[nodiscard]] control::v1::Envelope MakeServerHelloReply(std::string_view correlation_id) const;
  DispatchResult RejectHello(control::v1::Envelope reply, control::v1::ErrorCode code,
                             std::string_view message, SessionState& session);

  // Constant after construction.
  EngineLifecycle* const lifecycle_;
  ShutdownSignal* const shutdown_;
  std::vector<std::uint8_t> session_token_;  // wiped by the destructor
  const std::string workspace_id_;
  const std::uint32_t protocol_major_;
  const std::uint32_t protocol_minor_;

  // Written once each during start-up (release), read by every reader thread (acquire).
  std::atomic<PreviewController*> preview_{nullptr};
  std::atomic<SceneController*> scene_{nullptr};
  std::atomic<AudioController*> audio_{nullptr};
  std::atomic<OutputController*> output_{nullptr};
  std::atomic<RemoteControlController*> remote_control_{nullptr};
  std::atomic<VirtualCameraController*> virtual_camera_{nullptr};
  std::atomic<SafeIndicatorController*> safe_indicator_{nullptr};
};

}  // namespace quarnelo::ipc
