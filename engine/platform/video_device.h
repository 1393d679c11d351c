// Video-input device nodes (V4L2) behind a narrow seam: an opener turns a node path into a
// device that answers ioctls, maps streaming buffers and can be polled. The system opener accepts
// only V4L2 character devices (major 81): it resolves the path once into an O_PATH descriptor,
// checks that descriptor, then opens the very inode it holds O_RDWR | O_NONBLOCK through
// /proc/self/fd, so nothing else is ever opened read-write. Tests give a scripted fake (this
// machine's kernel has no video devices).
//
// Thread-safety: an opener may be used from several threads at once; a VideoDevice belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace quarnelo::platform {

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // ioctl(2) on the device, EINTR retried: 0 on success, else the negative errno.
  [[nodiscard]] virtual int Ioctl(unsigned long request, void* argument) = 0;
  // The descriptor to poll: readable when a filled buffer can be dequeued, POLLERR when the
  // device is gone. -1 for a device that cannot stream.
  [[nodiscard]] virtual int PollFd() const { return -1; }
  // Maps `length` bytes of the streaming buffer at `offset` (VIDIOC_QUERYBUF's m.offset) for
  // reading; null on failure. Each mapping is undone by Unmap before the device is destroyed.
  [[nodiscard]] virtual void* Map(std::size_t /*length*/, std::uint32_t /*offset*/) { return nullptr; }
  virtual void Unmap(void* /*address*/, std::size_t /*length*/) {}
};

class VideoDeviceOpener {
 public:
  virtual ~VideoDeviceOpener() = default;
  // Success: the open device. Failure: "video.open" with errno (ENODEV for a file that is not a
  // V4L2 character device); nothing stays open.
  [[nodiscard]] virtual Result<std::unique_ptr<VideoDevice>> Open(const std::string& path) = 0;
};

// Opens real nodes (close-on-exec, non-blocking, no controlling terminal).
[[nodiscard]] VideoDeviceOpener& SystemVideoDeviceOpener();

}  // namespace quarnelo::platform
