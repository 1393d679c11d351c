// Preview handlers of ControlDispatcher, over the PreviewController: start and stop the shared
// preview textures and set the canvas background.

#include <utility>

#include "core/logger.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/handlers_common.h"
#include "ipc/preview_controller.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

using handlers::Fail;
using handlers::kComponent;
using handlers::Reply;

namespace {

// Shared answer of the three handlers below when preview_controller() gives null. They return it
// before reading any field of the message, so a missing subsystem is reported the same way
// whatever the request holds.
DispatchResult NoPreviewSubsystem(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "This engine has no preview subsystem");
}

}  // namespace

// Succeeds only when the controller hands back a session; the reply is filled from that session
// and not from the request. A client that sent zeros therefore learns the size and rate from the
// response.
DispatchResult ControlDispatcher::HandleStartPreview(const pb::Envelope& request,
                                                     const pb::StartPreviewRequest& message) {
  PreviewController* preview = preview_controller();
  if (preview == nullptr) return NoPreviewSubsystem(request);

  // Zeros are passed on: they mean the renderer's defaults.
  Result<PreviewSessionInfo> session =
      preview->StartPreview(message.width(), message.height(), message.frames_per_second());
  // The controller's error code goes to the log only. The client gets INTERNAL with a fixed text,
  // so the controller's own message does not reach it here.
  if (session.failed()) {
    LogWarn(kComponent, "start_preview_failed", "A preview session could not start",
            {{"error_code", OutgoingText(session.error().code)}});
    return Fail(request, pb::ERROR_CODE_INTERNAL, "The preview session could not be started");
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::StartPreviewResponse* out = reply.mutable_response()->mutable_start_preview();
  ToProtoPreviewSession(session.value(), out);
  // The values are taken from the filled response, so the log line and the client's answer agree.
  // Logging has to stay ahead of the return, because out points into reply, which is moved there.
  LogInfo(kComponent, "start_preview_accepted", "A preview session started",
          {{"session_id", out->preview_session_id()},
           {"width", out->width()},
           {"height", out->height()},
           {"fps", out->frames_per_second()}});
  return Reply(std::move(reply));
}

// A false result from StopPreview is not turned into an error. The client gets a normal response
// with stopped set to false, and the log line is written in both cases.
DispatchResult ControlDispatcher::HandleStopPreview(const pb::Envelope& request,
                                                    const pb::StopPreviewRequest& message) {
  PreviewController* preview = preview_controller();
  if (preview == nullptr) return NoPreviewSubsystem(request);

  const bool stopped = preview->StopPreview(message.preview_session_id());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  reply.mutable_response()->mutable_stop_preview()->set_stopped(stopped);
  LogInfo(kComponent, "stop_preview", "A preview stop request was served", {{"stopped", stopped}});
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetCanvasBackground(
    const pb::Envelope& request, const pb::SetCanvasBackgroundRequest& message) {
  PreviewController* preview = preview_controller();
  if (preview == nullptr) return NoPreviewSubsystem(request);

  // The slot returns nothing to check, so the missing subsystem is the only refusal here. The
  // write has to come before the read-back below, or the reply would carry the previous colour.
  preview->SetCanvasBackground(message.rgb());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // Read back, so the reply shows the colour actually in force (0xRRGGBB).
  reply.mutable_response()->mutable_set_canvas_background()->set_rgb(
      preview->GetCanvasBackground());
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
