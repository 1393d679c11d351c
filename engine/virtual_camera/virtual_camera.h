// The engine's virtual camera service: holds the camera's observable state as a Snapshot, starts
// and stops the runtime when the control channel asks, follows the program canvas the renderer
// reports, forwards program frames to the runtime while the camera runs, and announces every
// change of its state through one callback.
//
// Start refuses, in this order and leaving `running` as it was: no runtime or no user session
// ("virtual_camera.unsupported", "Virtual cameras require a user session (XDG_RUNTIME_DIR)", then
// ": " and the probe's reason when it gave one), the media source not registered
// ("virtual_camera.not_registered", "The virtual camera component is not installed; reinstall
// Zorvi Quarnelo", then ". " and the probe's reason when something is registered that cannot be
// used), no canvas ("virtual_camera.no_canvas"); then the runtime's own Error is returned
// unchanged. Each refusal's message becomes `last_error`. A running camera follows a canvas change by a restart on
// the new canvas, or stops with "The virtual camera stopped because the program canvas stopped".
// A stopped camera never starts by itself.
//
// Thread-safety: every operation may come from any thread. One mutex guards the state; the
// runtime's Start, Stop and SubmitFrame run with it held (lock order: service, then runtime).
// on_changed runs outside the mutex, on the thread that made the change, with the newest Snapshot;
// it is called only when the Snapshot differs from the one before the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "virtual_camera/runtime.h"

namespace quarnelo::virtual_camera {

struct Snapshot {
  bool supported = false;
  bool source_registered = false;
  bool running = false;
  std::string last_error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 0;
  std::string display_name = "Zorvi Quarnelo";
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class VirtualCamera {
 public:
  using ChangedCallback = std::function<void(const Snapshot&)>;

  // Probes the runtime once (when given): `supported` and `source_registered` never change after.
  VirtualCamera(std::unique_ptr<Runtime> runtime, ChangedCallback on_changed);
  // Stops the camera, which may call on_changed one last time.
  ~VirtualCamera();
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;

  // Success: the Snapshot after the start (the current one when it already runs).
  [[nodiscard]] Result<Snapshot> Start();
  // Stops the camera and clears `last_error`; returns the Snapshot after.
  Snapshot Stop();
  // The renderer's canvas: a null device and width 0 when it stopped. Rates are stored as 30
  // (any non-zero rate) or 0.
  void SetCanvas(std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second,
                 platform::RenderDevice* device);
  // One program frame from the renderer's frame tap (borrowed for the call).
  void SubmitFrame(const platform::Texture* frame);
  [[nodiscard]] Snapshot GetSnapshot();

 private:
  Status StartRuntimeLocked();
  void StopRuntimeLocked();
  void PublishIfChanged(const Snapshot& before);

  std::mutex mutex_;
  std::unique_ptr<Runtime> runtime_;         // guarded by mutex_
  ChangedCallback on_changed_;               // guarded by mutex_
  Snapshot snapshot_;                        // guarded by mutex_
  // The two probe refusals' messages, with the probe's reasons; constant after construction.
  std::string unsupported_ = "Virtual cameras require a user session (XDG_RUNTIME_DIR)";
  std::string not_registered_ = "The virtual camera component is not installed; reinstall Zorvi Quarnelo";
  platform::RenderDevice* device_ = nullptr;  // guarded by mutex_; not owned
};

}  // namespace quarnelo::virtual_camera
