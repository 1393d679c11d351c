// Video-input device nodes (V4L2) behind a narrow seam: an opener turns a node path into a
// device that answers ioctls. The system opener opens the node O_RDWR | O_NONBLOCK; tests give
// a scripted fake (this machine's kernel has no video devices).
//
// Thread-safety: an opener may be used from several threads at once; a VideoDevice belongs to
// one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace quarnelo::platform {

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // ioctl(2) on the device, EINTR retried: 0 on success, else the negative errno.
  [[nodiscard]] virtual int Ioctl(unsigned long request, void* argument) = 0;
};

class VideoDeviceOpener {
 public:
  virtual ~VideoDeviceOpener() = default;
  // Success: the open device. Failure: "video.open" with errno; nothing stays open.
  [[nodiscard]] virtual Result<std::unique_ptr<VideoDevice>> Open(const std::string& path) = 0;
};

// Opens real nodes (close-on-exec, non-blocking, no controlling terminal).
[[nodiscard]] VideoDeviceOpener& SystemVideoDeviceOpener();

}  // namespace quarnelo::platform
