/*
 * Answers the control channel's camera requests by calling the service and converting the snapshot
 * that same call returns into the channel's own state type.
 */
#include "app/virtual_camera_adapter.h"

namespace quarnelo {

ipc::VirtualCameraState ToControlVirtualCameraState(const virtual_camera::Snapshot& snapshot) {
  // Copied by name, so a field added to both structs keeps its default here until it is assigned
  // too.
  ipc::VirtualCameraState state;
  state.supported = snapshot.supported;
  state.source_registered = snapshot.source_registered;
  state.running = snapshot.running;
  state.last_error = snapshot.last_error;
  state.width = snapshot.width;
  state.height = snapshot.height;
  state.frames_per_second = snapshot.frames_per_second;
  state.display_name = snapshot.display_name;
  return state;
}

ipc::VirtualCameraState EngineVirtualCameraController::GetVirtualCamera() {
  return ToControlVirtualCameraState(camera_->GetSnapshot());
}

Result<ipc::VirtualCameraState> EngineVirtualCameraController::StartVirtualCamera() {
  Result<virtual_camera::Snapshot> started = camera_->Start();
  // A failed result holds no snapshot, so it has to leave before value() is read.
  if (started.failed()) return std::move(started).error();
  return ToControlVirtualCameraState(started.value());
}

ipc::VirtualCameraState EngineVirtualCameraController::StopVirtualCamera() {
  // Uses the snapshot Stop returns: a separate GetSnapshot could already show a start made by
  // another reader thread.
  return ToControlVirtualCameraState(camera_->Stop());
}

}  // namespace quarnelo
