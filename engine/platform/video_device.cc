#include "platform/video_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

class NodeOpener final : public VideoDeviceOpener {
 public:
  Result<std::unique_ptr<VideoDevice>> Open(const std::string& path) override {
    auto fd = OpenFile(path, O_RDWR | O_NONBLOCK | O_NOCTTY, 0, "video.open",
                       "The video-input device could not be opened");
    if (fd.failed()) return std::move(fd).error();
    constexpr unsigned kVideoMajor = 81;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISCHR(info.st_mode) || major(info.st_rdev) != kVideoMajor) {
      return Error("video.open", "The video-input device could not be opened", ENODEV);
    }
    return std::unique_ptr<VideoDevice>(new NodeDevice(std::move(fd).value()));
  }
};

}  // namespace

VideoDeviceOpener& SystemVideoDeviceOpener() {
  static NodeOpener opener;
  return opener;
}

}  // namespace quarnelo::platform
