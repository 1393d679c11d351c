#include "platform/video_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>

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

 private:
  UniqueFd fd_;
};

class NodeOpener final : public VideoDeviceOpener {
 public:
  Result<std::unique_ptr<VideoDevice>> Open(const std::string& path) override {
    auto fd = OpenFile(path, O_RDWR | O_NONBLOCK | O_NOCTTY, 0, "video.open",
                       "The video-input device could not be opened");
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
