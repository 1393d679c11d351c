/*
 * Answers decoded control messages for the engine and gives back a result that tells the caller
 * what to send and whether to close the connection or begin a shutdown. A connection starts with a
 * hello, which is checked for protocol version, workspace and token and then marks the
 * per-connection session as handshaken. Later requests pass a fixed series of gates and are then
 * routed by kind to one handler each. Handlers build their reply from a response envelope that
 * carries the request's message id. The subsystem controllers are attached through setters and
 * kept in atomic pointers, so they can be swapped while another thread reads them.
 */
#include "ipc/dispatcher.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/lifecycle.h"
#include "core/logger.h"
#include "core/shutdown_signal.h"
#include "core/text.h"
#include "ipc/envelope.h"

#ifndef QUARNELO_BUILD_CONFIGURATION
// Fallback for builds that do not define the macro; the text is sent to clients as it stands in
// the version reply.
#define QUARNELO_BUILD_CONFIGURATION "RelWithDebInfo"
#endif

namespace quarnelo::ipc {
namespace {

constexpr std::string_view kComponent = "ipc.dispatcher";

// Names the request kinds that Handle refuses to sessions negotiated below minor 19. A further
// kind with the same minimum belongs in this list, otherwise it reaches its handler on older
// sessions.
bool IsSafeIndicatorKind(control::v1::Request::KindCase kind) {
  return kind == control::v1::Request::kGetSafeIndicator ||
         kind == control::v1::Request::kSetSafeIndicator;
}

}  // namespace

// The lifecycle and shutdown pointers are borrowed and must outlive the dispatcher. Either may be
// null: LifecycleSnapshot then returns a default snapshot, and Handle skips its shutdown gate. The
// token is taken by value and moved in, so the member holds the buffer that the destructor wipes;
// a caller that passes a copy still has its own bytes to clear.
ControlDispatcher::ControlDispatcher(EngineLifecycle* lifecycle, ShutdownSignal* shutdown,
                                     std::vector<std::uint8_t> session_token,
                                     std::string workspace_id, std::uint32_t protocol_major,
                                     std::uint32_t protocol_minor)
    : lifecycle_(lifecycle),
      shutdown_(shutdown),
      session_token_(std::move(session_token)),
      workspace_id_(std::move(workspace_id)),
      protocol_major_(protocol_major),
      protocol_minor_(protocol_minor) {}

// Handlers take one snapshot by value and read all their fields from it, so a reply does not mix
// values from two moments.
EngineStateSnapshot ControlDispatcher::LifecycleSnapshot() const {
  return lifecycle_ != nullptr ? lifecycle_->Snapshot() : EngineStateSnapshot{};
}

// The destructor body runs before the members are destroyed, so the token bytes are overwritten
// while the vector still owns them and before its memory goes back to the heap.
ControlDispatcher::~ControlDispatcher() {
  SecureWipe(session_token_.data(), session_token_.size());
}

// Each setter publishes a borrowed pointer with a release store, paired with the acquire load in
// the matching getter. A thread that sees the new pointer therefore also sees the writes that set
// the controller up before the call. Replacing a pointer does not wait for a request that already
// loaded the old one, so the old controller has to stay alive until such requests have finished.
void ControlDispatcher::SetPreviewController(PreviewController* c) { preview_.store(c, std::memory_order_release); }
void ControlDispatcher::SetSceneController(SceneController* c) { scene_.store(c, std::memory_order_release); }
void ControlDispatcher::SetAudioController(AudioController* c) { audio_.store(c, std::memory_order_release); }
void ControlDispatcher::SetOutputController(OutputController* c) { output_.store(c, std::memory_order_release); }
void ControlDispatcher::SetRemoteControlController(RemoteControlController* c) {
  remote_control_.store(c, std::memory_order_release);
}
void ControlDispatcher::SetVirtualCameraController(VirtualCameraController* c) {
  virtual_camera_.store(c, std::memory_order_release);
}
void ControlDispatcher::SetSafeIndicatorController(SafeIndicatorController* c) {
  safe_indicator_.store(c, std::memory_order_release);
}
// Two loads in a row may return different controllers if a setter runs in between. A handler
// should load once, test that local pointer and keep using it.
PreviewController* ControlDispatcher::preview_controller() const { return preview_.load(std::memory_order_acquire); }
SceneController* ControlDispatcher::scene_controller() const { return scene_.load(std::memory_order_acquire); }
AudioController* ControlDispatcher::audio_controller() const { return audio_.load(std::memory_order_acquire); }
OutputController* ControlDispatcher::output_controller() const { return output_.load(std::memory_order_acquire); }
RemoteControlController* ControlDispatcher::remote_control_controller() const {
  return remote_control_.load(std::memory_order_acquire);
}
VirtualCameraController* ControlDispatcher::virtual_camera_controller() const {
  return virtual_camera_.load(std::memory_order_acquire);
}
SafeIndicatorController* ControlDispatcher::safe_indicator_controller() const {
  return safe_indicator_.load(std::memory_order_acquire);
}

// Wraps an error envelope in a result. Handle passes close_after as true for a message that is not
// a request and for a missing handshake, and false where the client may carry on with its next
// request.
DispatchResult ControlDispatcher::MakeErrorResponse(std::string_view correlation_id,
                                                    control::v1::ErrorCode code,
                                                    std::string_view message, bool close_after) {
  DispatchResult result;
  result.reply = MakeErrorResponseEnvelope(correlation_id, code, message);
  result.close_after = close_after;
  return result;
}

// Builds the reply for input that never became an envelope. There is no message id to answer to,
// so the correlation id is empty. The result is a bare envelope without a close flag, which leaves
// that decision to the caller.
control::v1::Envelope ControlDispatcher::MakeFrameErrorResponse(FrameDecodeStatus status) {
  switch (status) {
    case FrameDecodeStatus::kTooLarge:
      return MakeErrorResponseEnvelope("", control::v1::ERROR_CODE_MESSAGE_TOO_LARGE,
                                       "The frame exceeds the maximum accepted size");
    case FrameDecodeStatus::kZeroLength:
      return MakeErrorResponseEnvelope("", control::v1::ERROR_CODE_MALFORMED_FRAME,
                                       "A frame declared a zero-length payload");
    default:
      return MakeErrorResponseEnvelope("", control::v1::ERROR_CODE_MALFORMED_FRAME,
                                       "The frame could not be decoded");
  }
}

// The order of the gates matters: id length, message type, hello, handshake, shutdown, minor
// version, then Route. Each gate relies on those before it; the version gate, for example, reads a
// minor that means something only after a handshake.
DispatchResult ControlDispatcher::Handle(const control::v1::Envelope& request,
                                         SessionState& session) {
  const std::string& id = request.message_id();
  // Checked first because every later reply repeats the id. An id of exactly the limit passes; a
  // longer one is answered with its shortened form, so a client that matches replies by full id
  // will not find this one.
  if (id.size() > kMaxMessageIdBytes) {
    return MakeErrorResponse(TruncateUtf8(id, kMaxMessageIdBytes),
                             control::v1::ERROR_CODE_INVALID_ARGUMENT,
                             "The message identifier is too long", false);
  }
  // An envelope may hold something other than a request, such as a response. That breaks the
  // direction of the channel, so the connection is closed after the error.
  if (!request.has_request()) {
    return MakeErrorResponse(id, control::v1::ERROR_CODE_INVALID_ARGUMENT,
                             "Only requests are accepted on this channel", true);
  }
  const control::v1::Request& kind = request.request();
  // Has to come before the handshake gate, since the hello is what opens it. It also comes before
  // the shutdown gate, so a client can still connect during a shutdown and then send its own
  // shutdown request. A second hello on an open session runs the whole check again.
  if (kind.kind_case() == control::v1::Request::kClientHello) {
    return HandleClientHello(request, kind.client_hello(), session);
  }
  if (!session.handshaken) {
    return MakeErrorResponse(id, control::v1::ERROR_CODE_UNAUTHENTICATED,
                             "The connection must complete a handshake first", true);
  }
  // Once a shutdown is requested, even ping and state queries are refused, while a further
  // shutdown request still gets through and is answered normally. The connection stays open.
  if (shutdown_ != nullptr && shutdown_->IsRequested() &&
      kind.kind_case() != control::v1::Request::kShutdown) {
    return MakeErrorResponse(id, control::v1::ERROR_CODE_SHUTTING_DOWN,
                             "The engine is shutting down", false);
  }
  // A session at minor 18 is refused here and one at 19 goes on to Route. The minor is the one
  // agreed in the hello, not the engine's own, so a newer engine still refuses an older client.
  if (IsSafeIndicatorKind(kind.kind_case()) && session.negotiated_minor < 19) {
    return MakeErrorResponse(id, control::v1::ERROR_CODE_INVALID_ARGUMENT,
                             "Safe indicator requires protocol 1.19", false);
  }
  return Route(request, session);
}

// Depends on Handle having passed its gates and checks neither handshake nor shutdown itself, so
// it must not be called directly. A new request kind needs a case here, otherwise it gets the
// unsupported error even if its handler exists.
DispatchResult ControlDispatcher::Route(const control::v1::Envelope& request,
                                        const SessionState& session) {
  const control::v1::Request& kind = request.request();
  switch (kind.kind_case()) {
    case control::v1::Request::kPing:
      return HandlePing(request, kind.ping());
    case control::v1::Request::kGetVersion:
      return HandleGetVersion(request, kind.get_version());
    case control::v1::Request::kGetState:
      return HandleGetState(request, kind.get_state());
    case control::v1::Request::kShutdown:
      return HandleShutdown(request, kind.shutdown());
    case control::v1::Request::kStartPreview:
      return HandleStartPreview(request, kind.start_preview());
    case control::v1::Request::kStopPreview:
      return HandleStopPreview(request, kind.stop_preview());
    case control::v1::Request::kEnumerateCaptureSources:
      // This handler also receives the negotiated minor, because what a capture source looks like
      // to a client can depend on the client's version.
      return HandleEnumerateCaptureSources(request, kind.enumerate_capture_sources(), session.negotiated_minor);
    case control::v1::Request::kAddSceneItem:
      return HandleAddSceneItem(request, kind.add_scene_item());
    case control::v1::Request::kRemoveSceneItem:
      return HandleRemoveSceneItem(request, kind.remove_scene_item());
    case control::v1::Request::kSetSceneItem:
      return HandleSetSceneItem(request, kind.set_scene_item());
    case control::v1::Request::kGetScene:
      return HandleGetScene(request, kind.get_scene());
    case control::v1::Request::kEnumerateAudioDevices:
      return HandleEnumerateAudioDevices(request, kind.enumerate_audio_devices());
    case control::v1::Request::kAddAudioTrack:
      return HandleAddAudioTrack(request, kind.add_audio_track());
    case control::v1::Request::kRemoveAudioTrack:
      return HandleRemoveAudioTrack(request, kind.remove_audio_track());
    case control::v1::Request::kSetAudioTrack:
      return HandleSetAudioTrack(request, kind.set_audio_track());
    case control::v1::Request::kGetAudioMixer:
      return HandleGetAudioMixer(request, kind.get_audio_mixer());
    case control::v1::Request::kEnumerateEncoders:
      return HandleEnumerateEncoders(request, kind.enumerate_encoders());
    case control::v1::Request::kStartRecording:
      return HandleStartRecording(request, kind.start_recording());
    case control::v1::Request::kStartStream:
      return HandleStartStream(request, kind.start_stream());
    case control::v1::Request::kStopOutput:
      return HandleStopOutput(request, kind.stop_output());
    case control::v1::Request::kGetOutputs:
      return HandleGetOutputs(request, kind.get_outputs());
    case control::v1::Request::kListScenes:
      return HandleListScenes(request, kind.list_scenes());
    case control::v1::Request::kCreateScene:
      return HandleCreateScene(request, kind.create_scene());
    case control::v1::Request::kRemoveScene:
      return HandleRemoveScene(request, kind.remove_scene());
    case control::v1::Request::kSwitchScene:
      return HandleSwitchScene(request, kind.switch_scene());
    case control::v1::Request::kSetCanvasBackground:
      return HandleSetCanvasBackground(request, kind.set_canvas_background());
    case control::v1::Request::kSetSceneItemFilters:
      return HandleSetSceneItemFilters(request, kind.set_scene_item_filters());
    case control::v1::Request::kSetAudioTrackFilters:
      return HandleSetAudioTrackFilters(request, kind.set_audio_track_filters());
    case control::v1::Request::kGetRemoteControl:
      return HandleGetRemoteControl(request, kind.get_remote_control());
    case control::v1::Request::kSetRemoteControl:
      return HandleSetRemoteControl(request, kind.set_remote_control());
    case control::v1::Request::kSetStudioMode:
      return HandleSetStudioMode(request, kind.set_studio_mode());
    case control::v1::Request::kSetPreviewScene:
      return HandleSetPreviewScene(request, kind.set_preview_scene());
    case control::v1::Request::kTransition:
      return HandleTransition(request, kind.transition());
    case control::v1::Request::kStartReplayBuffer:
      return HandleStartReplayBuffer(request, kind.start_replay_buffer());
    case control::v1::Request::kSaveReplay:
      return HandleSaveReplay(request, kind.save_replay());
    case control::v1::Request::kSetSceneGroup:
      return HandleSetSceneGroup(request, kind.set_scene_group());
    case control::v1::Request::kSetSceneTransition:
      return HandleSetSceneTransition(request, kind.set_scene_transition());
    case control::v1::Request::kSetRecordingTracks:
      return HandleSetRecordingTracks(request, kind.set_recording_tracks());
    case control::v1::Request::kCreateSceneCollection:
      return HandleCreateSceneCollection(request, kind.create_scene_collection());
    case control::v1::Request::kRenameSceneCollection:
      return HandleRenameSceneCollection(request, kind.rename_scene_collection());
    case control::v1::Request::kDuplicateSceneCollection:
      return HandleDuplicateSceneCollection(request, kind.duplicate_scene_collection());
    case control::v1::Request::kRemoveSceneCollection:
      return HandleRemoveSceneCollection(request, kind.remove_scene_collection());
    case control::v1::Request::kSwitchSceneCollection:
      return HandleSwitchSceneCollection(request, kind.switch_scene_collection());
    case control::v1::Request::kExportSceneCollection:
      return HandleExportSceneCollection(request, kind.export_scene_collection());
    case control::v1::Request::kImportSceneCollection:
      return HandleImportSceneCollection(request, kind.import_scene_collection());
    case control::v1::Request::kMeasureUpload:
      return HandleMeasureUpload(request, kind.measure_upload());
    case control::v1::Request::kGetVirtualCamera:
      return HandleGetVirtualCamera(request, kind.get_virtual_camera());
    case control::v1::Request::kStartVirtualCamera:
      return HandleStartVirtualCamera(request, kind.start_virtual_camera());
    case control::v1::Request::kStopVirtualCamera:
      return HandleStopVirtualCamera(request, kind.stop_virtual_camera());
    case control::v1::Request::kGetSafeIndicator:
      return HandleGetSafeIndicator(request, kind.get_safe_indicator());
    case control::v1::Request::kSetSafeIndicator:
      return HandleSetSafeIndicator(request, kind.set_safe_indicator());
    // Also reached when no kind is set. Protobuf keeps a oneof member it does not know as an
    // unknown field, so a request kind from a newer schema arrives as "not set" and ends here. The
    // connection stays usable.
    default:
      break;
  }
  return MakeErrorResponse(request.message_id(), control::v1::ERROR_CODE_INVALID_ARGUMENT,
                           "Unsupported request for this protocol version", false);
}

// Checks version, then workspace, then token, and stops at the first failure. The session is
// marked as handshaken only after all three pass, and each failure goes through RejectHello, which
// closes the connection.
DispatchResult ControlDispatcher::HandleClientHello(const control::v1::Envelope& request,
                                                    const control::v1::ClientHello& hello,
                                                    SessionState& session) {
  // Built before the checks so that a rejection also carries the engine's version, workspace,
  // instance id and pid. The server_hello pointer below points into this envelope and must not be
  // used once the reply has been moved.
  control::v1::Envelope reply = MakeServerHelloReply(request.message_id());
  control::v1::ServerHello* server_hello = reply.mutable_response()->mutable_server_hello();
  const NegotiationResult negotiated =
      NegotiateProtocolVersion(protocol_major_, protocol_minor_, hello.protocol_major(),
                               hello.min_protocol_minor(), hello.max_protocol_minor());
  if (!negotiated.accepted) {
    LogWarn(kComponent, "handshake_incompatible", "Rejected a client with an incompatible protocol",
            {{"client_major", hello.protocol_major()},
             {"client_min_minor", hello.min_protocol_minor()},
             {"client_max_minor", hello.max_protocol_minor()},
             {"engine_major", protocol_major_},
             {"engine_minor", protocol_minor_}});
    return RejectHello(std::move(reply), negotiated.error_code, negotiated.message, session);
  }
  // Replaces the engine's own version in the reply with the agreed one. As this comes before the
  // next two checks, a workspace or token rejection already reports the agreed version, while a
  // version rejection still shows the engine's.
  server_hello->mutable_negotiated()->set_minor(negotiated.minor);
  server_hello->mutable_negotiated()->set_major(negotiated.major);
  if (hello.workspace_id() != workspace_id_) {
    LogWarn(kComponent, "handshake_workspace_mismatch",
            "Rejected a client that asked for a different workspace");
    return RejectHello(std::move(reply), control::v1::ERROR_CODE_WORKSPACE_MISMATCH,
                       "This engine serves a different workspace", session);
  }
  // The sizes are compared first because the byte comparison takes a single length for both
  // buffers: a 40-byte token against a 32-byte one would read 8 bytes past the end. The log line
  // leaves the token out, and it should stay that way.
  const std::string& token = hello.session_token();
  if (token.size() != session_token_.size() ||
      !ConstantTimeEquals(token.data(), session_token_.data(), token.size())) {
    LogWarn(kComponent, "handshake_unauthenticated", "Rejected a client with an invalid token");
    return RejectHello(std::move(reply), control::v1::ERROR_CODE_UNAUTHENTICATED,
                       "The session token was not accepted", session);
  }
  // From here on Handle lets other requests through, and the stored minor drives its version gate
  // and the capture source listing. A repeated hello that succeeds overwrites all four fields.
  session.handshaken = true;
  session.negotiated_minor = negotiated.minor;
  session.client_instance_id = hello.client_instance_id();
  session.client_app_version = hello.client_app_version();
  server_hello->set_accepted(true);
  LogInfo(kComponent, "handshake_accepted", "A client completed the handshake",
          {{"client_app_version", session.client_app_version},
           {"client_instance_id", session.client_instance_id},
           {"negotiated_minor", negotiated.minor}});
  DispatchResult result;
  result.reply = std::move(reply);
  return result;
}

// Fills in who the engine is but leaves the accepted flag to the caller: HandleClientHello sets it
// to true at its end, RejectHello to false.
control::v1::Envelope ControlDispatcher::MakeServerHelloReply(std::string_view correlation_id) const {
  control::v1::Envelope reply = MakeResponseEnvelope(correlation_id);
  control::v1::ServerHello* server_hello = reply.mutable_response()->mutable_server_hello();
  const EngineStateSnapshot snapshot = LifecycleSnapshot();
  server_hello->set_engine_version(std::string(kEngineVersion));
  server_hello->set_workspace_id(workspace_id_);
  server_hello->set_engine_instance_id(snapshot.engine_instance_id);
  server_hello->set_pid(snapshot.pid);
  // The engine's own version until a negotiation agrees on another.
  server_hello->mutable_negotiated()->set_major(protocol_major_);
  server_hello->mutable_negotiated()->set_minor(protocol_minor_);
  return reply;
}

// Takes the prepared reply by value and turns it into a refusal, keeping the identity and version
// fields already in it. The code and text are written twice, in the hello's error and in the
// response's general error, and the two must stay the same.
DispatchResult ControlDispatcher::RejectHello(control::v1::Envelope reply,
                                              control::v1::ErrorCode code,
                                              std::string_view message, SessionState& session) {
  control::v1::Response* response = reply.mutable_response();
  control::v1::ServerHello* server_hello = response->mutable_server_hello();
  server_hello->set_accepted(false);
  server_hello->mutable_error()->set_code(code);
  server_hello->mutable_error()->set_message(std::string(message));
  response->mutable_error()->set_code(code);
  response->mutable_error()->set_message(std::string(message));
  // Matters for a repeated hello: a session that was already handshaken loses that status when the
  // new attempt fails. The other session fields keep their old values, so they must not be read
  // without checking this flag.
  session.handshaken = false;
  DispatchResult result;
  result.reply = std::move(reply);
  result.close_after = true;
  return result;
}

// Returns the client's nonce unchanged so that it can pair the answer with its ping. Of the two
// times, the steady one suits measuring intervals, while the Unix one can jump when the system
// clock is adjusted.
DispatchResult ControlDispatcher::HandlePing(const control::v1::Envelope& request,
                                             const control::v1::PingRequest& ping) {
  DispatchResult result;
  result.reply = MakeResponseEnvelope(request.message_id());
  control::v1::PingResponse* pong = result.reply.mutable_response()->mutable_ping();
  pong->set_nonce(ping.nonce());
  pong->set_engine_monotonic_ms(static_cast<std::uint64_t>(SteadyMilliseconds()));
  pong->set_engine_timestamp_unix_ms(UnixMilliseconds());
  return result;
}

// Reports the engine's own protocol version, not the one agreed for this session. With an engine
// at minor 19 and a client that settled on 18, this reply says 19 while the hello reply said 18.
DispatchResult ControlDispatcher::HandleGetVersion(const control::v1::Envelope& request,
                                                   const control::v1::GetVersionRequest&) {
  DispatchResult result;
  result.reply = MakeResponseEnvelope(request.message_id());
  control::v1::GetVersionResponse* version = result.reply.mutable_response()->mutable_get_version();
  version->set_engine_version(std::string(kEngineVersion));
  version->set_build_configuration(QUARNELO_BUILD_CONFIGURATION);
  version->set_target_architecture(std::string(kTargetArchitecture));
  version->mutable_protocol()->set_major(protocol_major_);
  version->mutable_protocol()->set_minor(protocol_minor_);
  return result;
}

// Without a lifecycle object the reply is still a normal response, filled from a default snapshot
// rather than turned into an error.
DispatchResult ControlDispatcher::HandleGetState(const control::v1::Envelope& request,
                                                 const control::v1::GetStateRequest&) {
  DispatchResult result;
  result.reply = MakeResponseEnvelope(request.message_id());
  FillEngineState(result.reply.mutable_response()->mutable_get_state()->mutable_state(),
                  LifecycleSnapshot());
  return result;
}

// The client must name the instance it wants to stop, using the id it got in the hello reply. A
// request meant for an earlier engine process is thus refused by the one that replaced it, and the
// connection stays open.
DispatchResult ControlDispatcher::HandleShutdown(const control::v1::Envelope& request,
                                                 const control::v1::ShutdownRequest& message) {
  const EngineStateSnapshot snapshot = LifecycleSnapshot();
  const std::string& expected = message.expected_engine_instance_id();
  // An empty id is refused separately; otherwise it would match a snapshot whose own instance id
  // is empty.
  if (expected.empty() || expected != snapshot.engine_instance_id) {
    LogWarn(kComponent, "shutdown_instance_mismatch",
            "Refused a shutdown request aimed at a different engine instance");
    return MakeErrorResponse(request.message_id(), control::v1::ERROR_CODE_INSTANCE_MISMATCH,
                             "The shutdown request names a different engine instance", false);
  }
  DispatchResult result;
  result.reply = MakeResponseEnvelope(request.message_id());
  result.reply.mutable_response()->mutable_shutdown()->set_accepted(true);
  // Nothing is stopped here. The flag and reason travel back in the result and the caller acts on
  // them, which lets it send the acceptance first. A caller that ignores the flag would leave the
  // engine running after telling the client yes.
  result.notify_shutdown = true;
  result.shutdown_reason = FromProtoShutdownReason(message.reason());
  LogInfo(kComponent, "shutdown_accepted", "Accepted an authenticated shutdown request",
          {{"reason", std::string(ShutdownReasonName(result.shutdown_reason))}});
  return result;
}

}  // namespace quarnelo::ipc
