/*
 * Keeps one Snapshot in step with the runtime it drives. Start, Stop and SetCanvas copy the
 * Snapshot under the mutex, change it through the Locked helpers, then release the mutex and pass
 * the old copy to PublishIfChanged. SubmitFrame takes the same mutex, so a frame cannot reach the
 * runtime in the middle of a stop or restart.
 */
#include "virtual_camera/virtual_camera.h"

namespace quarnelo::virtual_camera {
namespace {

constexpr char kNoCanvas[] = "The program canvas is not running";
constexpr char kCanvasStopped[] = "The virtual camera stopped because the program canvas stopped";

}  // namespace

VirtualCamera::VirtualCamera(std::unique_ptr<Runtime> runtime, ChangedCallback on_changed)
    : runtime_(std::move(runtime)), on_changed_(std::move(on_changed)) {
  // Without a runtime both flags keep their default of false, so Start refuses with the
  // unsupported message.
  if (runtime_) {
    const ProbeResult probe = runtime_->Probe();
    snapshot_.supported = probe.supported;
    snapshot_.source_registered = probe.source_registered;
    if (!probe.why_unsupported.empty()) unsupported_ += ": " + probe.why_unsupported;
    if (!probe.why_not_registered.empty()) not_registered_ += ". " + probe.why_not_registered;
  }
}

VirtualCamera::~VirtualCamera() {
  // Must come before the lock, because Stop takes the non-recursive mutex_ itself, and before the
  // resets, because it still uses the runtime and the callback.
  Stop();
  std::lock_guard lock(mutex_);
  on_changed_ = nullptr;
  runtime_.reset();
}

Status VirtualCamera::StartRuntimeLocked() {
  if (!runtime_ || !snapshot_.supported) {
    snapshot_.last_error = unsupported_;
    return Error("virtual_camera.unsupported", unsupported_);
  }
  if (!snapshot_.source_registered) {
    snapshot_.last_error = not_registered_;
    return Error("virtual_camera.not_registered", not_registered_);
  }
  if (device_ == nullptr || snapshot_.width == 0 || snapshot_.height == 0 || snapshot_.frames_per_second == 0) {
    snapshot_.last_error = kNoCanvas;
    return Error("virtual_camera.no_canvas", kNoCanvas);
  }
  Status started = runtime_->Start(device_, snapshot_.width, snapshot_.height, snapshot_.frames_per_second);
  if (started.failed()) {
    snapshot_.running = false;
    snapshot_.last_error = started.error().message;
    return started;
  }
  snapshot_.running = true;
  snapshot_.last_error.clear();
  return {};
}

void VirtualCamera::StopRuntimeLocked() {
  // No null check is needed: `running` becomes true only after a Start on an existing runtime_.
  if (snapshot_.running) runtime_->Stop();
  snapshot_.running = false;
}

void VirtualCamera::PublishIfChanged(const Snapshot& before) {
  ChangedCallback callback;
  Snapshot current;
  {
    std::lock_guard lock(mutex_);
    // Compares with the state as it is now, so a change that another thread has already undone is
    // not announced.
    if (snapshot_ == before) return;
    // Copying the callback and the state lets the call run without mutex_, so the callback may
    // itself call GetSnapshot or Stop without deadlock.
    callback = on_changed_;
    current = snapshot_;
  }
  if (callback) callback(current);
}

Result<Snapshot> VirtualCamera::Start() {
  Snapshot before;
  Snapshot after;
  Status started;
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.running) return snapshot_;
    before = snapshot_;
    started = StartRuntimeLocked();
    // Copied under the same lock as the start, so the caller gets this call's outcome even if
    // another thread stops the camera straight after.
    after = snapshot_;
  }
  PublishIfChanged(before);
  if (started.failed()) return started.error();
  return after;
}

Snapshot VirtualCamera::Stop() {
  Snapshot before;
  Snapshot after;
  {
    std::lock_guard lock(mutex_);
    before = snapshot_;
    StopRuntimeLocked();
    snapshot_.last_error.clear();
    after = snapshot_;
  }
  PublishIfChanged(before);
  return after;
}

void VirtualCamera::SetCanvas(std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second,
                              platform::RenderDevice* device) {
  // Both 60 and 25 become 30, so a switch between them on the same canvas counts as no change and
  // causes no restart.
  const std::uint32_t rate = frames_per_second != 0 ? 30 : 0;
  Snapshot before;
  {
    std::lock_guard lock(mutex_);
    before = snapshot_;
    if (width == snapshot_.width && height == snapshot_.height && rate == snapshot_.frames_per_second &&
        device == device_) {
      return;
    }
    const bool was_running = snapshot_.running;
    // The runtime stops while device_ still holds the device it was started on.
    if (was_running) StopRuntimeLocked();
    device_ = device;
    snapshot_.width = width;
    snapshot_.height = height;
    snapshot_.frames_per_second = rate;
    if (was_running) {
      // The restart's Status is dropped because a refusal is already in last_error, which the
      // callback delivers.
      if (device != nullptr && width != 0 && height != 0 && frames_per_second != 0) {
        (void)StartRuntimeLocked();
      } else {
        snapshot_.last_error = kCanvasStopped;
      }
    }
  }
  PublishIfChanged(before);
}

void VirtualCamera::SubmitFrame(const platform::Texture* frame) {
  std::lock_guard lock(mutex_);
  if (snapshot_.running && runtime_ && frame != nullptr) runtime_->SubmitFrame(frame);
}

Snapshot VirtualCamera::GetSnapshot() {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace quarnelo::virtual_camera
