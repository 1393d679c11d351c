// EngineVirtualCameraController: the control channel's virtual camera requests served by the
// engine's virtual camera service. It creates no errors of its own: an Error of the service is
// returned unchanged (the channel answers it with INVALID_ARGUMENT and its message), and it
// publishes no events (the service's changed callback does).
//
// Thread-safety: entered concurrently from the pipe reader threads; no lock of its own, it relies
// on the service's. The service must outlive the adapter.
#pragma once

#include "ipc/virtual_camera_controller.h"
#include "virtual_camera/virtual_camera.h"

namespace quarnelo {

// Every field copied: supported, source_registered, running, last_error, width, height,
// frames_per_second, display_name.
[[nodiscard]] ipc::VirtualCameraState ToControlVirtualCameraState(const virtual_camera::Snapshot& snapshot);

class EngineVirtualCameraController final : public ipc::VirtualCameraController {
 public:
  explicit EngineVirtualCameraController(virtual_camera::VirtualCamera* camera) : camera_(camera) {}

  ipc::VirtualCameraState GetVirtualCamera() override;
  [[nodiscard]] Result<ipc::VirtualCameraState> StartVirtualCamera() override;
  ipc::VirtualCameraState StopVirtualCamera() override;

 private:
  virtual_camera::VirtualCamera* camera_;  // not owned
};

}  // namespace quarnelo
