// The virtual camera's steps of start-up and shutdown, and the calls the renderer's callbacks
// make into it.
#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/virtual_camera_adapter.h"
#include "render/preview_renderer.h"
#include "virtual_camera/runtime.h"
#include "virtual_camera/virtual_camera.h"

namespace quarnelo {

// Start-up, after the renderer and before the preview adapter: the service over the session's
// runtime (probed once here), its adapter in the dispatcher, and the renderer's second frame tap.
// Every change of the camera's state becomes a VirtualCameraChanged event, built from the state
// the dispatcher reads itself.
void EngineApplication::CreateVirtualCamera() {
  auto on_changed = [this](const virtual_camera::Snapshot&) {
    Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
      return dispatcher.MakeVirtualCameraChangedEvent(sequence);
    });
    RefreshSafeIndicator();
  };
  virtual_camera_.Publish(std::make_unique<virtual_camera::VirtualCamera>(
      virtual_camera::CreateRuntime(), std::move(on_changed)));
  virtual_camera_controller_ =
      std::make_unique<EngineVirtualCameraController>(virtual_camera_.get());
  dispatcher_->SetVirtualCameraController(virtual_camera_controller_.get());
  if (renderer_) {
    renderer_->SetVirtualCameraFrameTap(
        [camera = virtual_camera_.get()](const platform::Texture* canvas, long long, long long) {
          camera->SubmitFrame(canvas);
        });
  }
}

// The canvas callback's part for the camera: a running camera follows the new canvas (restarted
// on it, or stopped when the width is 0, which comes with no device).
void EngineApplication::ForwardCanvasToVirtualCamera(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t frames_per_second) {
  virtual_camera::VirtualCamera* camera = virtual_camera_.get();
  if (camera == nullptr) return;
  camera->SetCanvas(width, height, frames_per_second,
                    width != 0 && renderer_ ? renderer_->Device() : nullptr);
}

// Shutdown, before the frame taps and previews: the camera is stopped (its record and texture
// removed); the result is not needed.
void EngineApplication::StopVirtualCamera() {
  if (virtual_camera::VirtualCamera* camera = virtual_camera_.get()) (void)camera->Stop();
}

// The adapter leaves the dispatcher before the service it points at is destroyed.
void EngineApplication::DestroyVirtualCamera() {
  if (dispatcher_) dispatcher_->SetVirtualCameraController(nullptr);
  virtual_camera_controller_.reset();
  virtual_camera_.Reset();
}

}  // namespace quarnelo
