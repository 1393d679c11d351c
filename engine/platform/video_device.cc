#include "platform/video_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "platform/posix.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {
namespace {

class NodeDevice final : public VideoDevice {
 public:
  explicit NodeDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  int Ioctl(unsigned long request, void* argument) override {
    return RetryEintr([&] { return ::ioctl(fd_.get(), request, argument); }) == 0 ? 0 : -errno;
  }
  int PollFd() const override { return fd_.get(); }
  void* Map(std::size_t length, std::uint32_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_.get(), static_cast<off_t>(offset));
    return address == MAP_FAILED ? nullptr : address;
  }
  void Unmap(void* address, std::size_t length) override { ::munmap(address, length); }

 private:
  UniqueFd fd_;
};

constexpr unsigned kVideoMajor = 81;

bool IsVideoNode(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == kVideoMajor;
}

Error NotAVideoNode() { return Error("video.open", "The video-input device could not be opened", ENODEV); }

class NodeOpener final : public VideoDeviceOpener {
 public:
  // The node is checked before anything opens it: opening another device read-write can act on
  // it (a serial port raises its control lines, a watchdog is armed). The path is resolved once,
  // into an O_PATH descriptor that opens nothing; that descriptor is checked, and the very inode
  // it holds is then opened read-write through /proc/self/fd, so a path swapped in between never
  // reaches the read-write open.
  Result<std::unique_ptr<VideoDevice>> Open(const std::string& path) override {
    auto located = OpenFile(path, O_PATH, 0, "video.open", "The video-input device could not be opened");
    if (located.failed()) return std::move(located).error();
    struct stat checked {};
    if (::fstat(located->get(), &checked) != 0) {
      return LastWin32Error("video.open", "The video-input device could not be opened");
    }
    if (!IsVideoNode(checked)) return NotAVideoNode();
    auto fd = OpenFile("/proc/self/fd/" + std::to_string(located->get()), O_RDWR | O_NONBLOCK | O_NOCTTY, 0,
                       "video.open", "The video-input device could not be opened");
    if (fd.failed()) return std::move(fd).error();
    return std::unique_ptr<VideoDevice>(new NodeDevice(std::move(fd).value()));
  }
};

}  // namespace

VideoDeviceOpener& SystemVideoDeviceOpener() {
  static NodeOpener opener;
  return opener;
}

}  // namespace quarnelo::platform
