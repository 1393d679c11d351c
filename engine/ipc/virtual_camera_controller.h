// VirtualCameraController: the control channel's view of the system-wide virtual camera. The
// engine application implements it on its virtual camera runtime.
//
// Thread-safety: entered concurrently from the pipe reader threads; implementations must be
// thread-safe. Every change of the camera's state is announced with VirtualCameraChanged.
#pragma once

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class VirtualCameraController {
 public:
  virtual ~VirtualCameraController() = default;

  // The camera's current state; cannot fail.
  virtual VirtualCameraState GetVirtualCamera() = 0;

  // Starts the camera; when it already runs, returns the current state. Failure: the camera's
  // refusal (unsupported, not registered, no canvas, runtime failure); the camera stays stopped.
  [[nodiscard]] virtual Result<VirtualCameraState> StartVirtualCamera() = 0;

  // Stops the camera and clears its last error; cannot fail.
  virtual VirtualCameraState StopVirtualCamera() = 0;
};

}  // namespace quarnelo::ipc
