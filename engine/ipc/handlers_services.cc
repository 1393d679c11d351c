// Virtual camera, safe indicator and remote-control handlers of ControlDispatcher. None of them
// logs; the protocol-minor gate of the safe indicator is applied by Handle before they run.

#include <cstdint>
#include <utility>

#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/handlers_common.h"
#include "ipc/remote_control_controller.h"
#include "ipc/safe_indicator_controller.h"
#include "ipc/virtual_camera_controller.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

using handlers::Fail;
using handlers::Reply;

namespace {

// Both bounds are allowed values. The lower one keeps the server off the ports below 1024, which
// commonly need extra rights to bind; the upper one is the largest 16-bit port. The error text in
// HandleSetRemoteControl spells the numbers out, so it must be changed together with them.
constexpr std::uint32_t kLowestRemotePort = 1024;
constexpr std::uint32_t kHighestRemotePort = 65535;

// One such helper exists for each of the three controllers in this file, because an engine may
// have one of them without the others.
DispatchResult NoVirtualCamera(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT,
              "This engine has no virtual camera subsystem");
}

DispatchResult NoSafeIndicator(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT,
              "This engine has no safe indicator subsystem");
}

DispatchResult NoRemoteControl(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "This engine has no control channel");
}

}  // namespace

// Reads the state and changes nothing. The get, start and stop responses carry the same state
// message, so a client can treat them alike.
DispatchResult ControlDispatcher::HandleGetVirtualCamera(
    const pb::Envelope& request, const pb::GetVirtualCameraRequest& /*message*/) {
  VirtualCameraController* camera = virtual_camera_controller();
  if (camera == nullptr) return NoVirtualCamera(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoVirtualCameraState(
      camera->GetVirtualCamera(),
      reply.mutable_response()->mutable_get_virtual_camera()->mutable_state());
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleStartVirtualCamera(
    const pb::Envelope& request, const pb::StartVirtualCameraRequest& /*message*/) {
  VirtualCameraController* camera = virtual_camera_controller();
  if (camera == nullptr) return NoVirtualCamera(request);

  // Starting can be refused, so it returns a Result. The state in the response is the one the
  // start itself produced, with no second read that could already show something later.
  Result<VirtualCameraState> started = camera->StartVirtualCamera();
  if (started.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, started.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoVirtualCameraState(
      started.value(), reply.mutable_response()->mutable_start_virtual_camera()->mutable_state());
  return Reply(std::move(reply));
}

// Stopping has no refusal: the slot returns the resulting state directly. The handler does not
// check whether the camera was running, so a repeated stop is passed to the controller as well.
DispatchResult ControlDispatcher::HandleStopVirtualCamera(
    const pb::Envelope& request, const pb::StopVirtualCameraRequest& /*message*/) {
  VirtualCameraController* camera = virtual_camera_controller();
  if (camera == nullptr) return NoVirtualCamera(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoVirtualCameraState(
      camera->StopVirtualCamera(),
      reply.mutable_response()->mutable_stop_virtual_camera()->mutable_state());
  return Reply(std::move(reply));
}

// Answers from the controller's current state, without any change to it.
DispatchResult ControlDispatcher::HandleGetSafeIndicator(
    const pb::Envelope& request, const pb::GetSafeIndicatorRequest& /*message*/) {
  SafeIndicatorController* indicator = safe_indicator_controller();
  if (indicator == nullptr) return NoSafeIndicator(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSafeIndicatorState(
      indicator->GetSafeIndicator(),
      reply.mutable_response()->mutable_get_safe_indicator()->mutable_state());
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetSafeIndicator(
    const pb::Envelope& request, const pb::SetSafeIndicatorRequest& message) {
  SafeIndicatorController* indicator = safe_indicator_controller();
  if (indicator == nullptr) return NoSafeIndicator(request);

  Result<SafeIndicatorState> state = indicator->SetSafeIndicator(message.enabled());
  // Answered as INTERNAL and not as an invalid argument: the request holds a single on/off flag,
  // so a failure cannot come from a bad value in it.
  if (state.failed()) return Fail(request, pb::ERROR_CODE_INTERNAL, state.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSafeIndicatorState(
      state.value(), reply.mutable_response()->mutable_set_safe_indicator()->mutable_state());
  return Reply(std::move(reply));
}

// The reveal_password flag is handed to the controller, which builds the settings accordingly. The
// handler itself does not strip or mask anything.
DispatchResult ControlDispatcher::HandleGetRemoteControl(
    const pb::Envelope& request, const pb::GetRemoteControlRequest& message) {
  RemoteControlController* remote = remote_control_controller();
  if (remote == nullptr) return NoRemoteControl(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoRemoteControlSettings(
      remote->GetRemoteControl(message.reveal_password()),
      reply.mutable_response()->mutable_get_remote_control()->mutable_settings());
  return Reply(std::move(reply));
}

// Applies the on/off state, port, host rule and password request in one call, then answers with
// the settings that the call returned.
DispatchResult ControlDispatcher::HandleSetRemoteControl(
    const pb::Envelope& request, const pb::SetRemoteControlRequest& message) {
  RemoteControlController* remote = remote_control_controller();
  if (remote == nullptr) return NoRemoteControl(request);

  // Checked before the controller is touched, so a refused request changes nothing. The port is
  // compared at its full width: 70000 is refused here, not cut down to 16 bits. Port 0, which is
  // also what an unset field gives, is refused too. The check does not look at enabled, so a
  // request to switch the server off needs a valid port as well.
  if (message.port() < kLowestRemotePort || message.port() > kHighestRemotePort) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "Choose a port between 1024 and 65535");
  }
  // Cannot fail: a server that does not start is reported inside the settings.
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // Because a failed start is not an error response, a client has to look into the returned
  // settings to know if the server is running.
  ToProtoRemoteControlSettings(
      remote->SetRemoteControl(message.enabled(), message.port(), message.allow_remote_hosts(),
                               message.regenerate_password()),
      reply.mutable_response()->mutable_set_remote_control()->mutable_settings());
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
