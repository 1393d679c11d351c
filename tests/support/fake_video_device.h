// A scripted V4L2 device for tests: answers QUERYCAP, ENUM_FMT, ENUM_FRAMESIZES,
// ENUM_FRAMEINTERVALS and TRY_FMT from a script, and an opener that hands out such devices by
// node path (and records which nodes were opened). Header-only.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video_device.h"

namespace quarnelo::test {

struct FakeFrameSize {
  std::uint32_t width = 0, height = 0;
  std::vector<v4l2_fract> intervals;  // frame intervals (seconds per frame), discrete
  std::uint32_t quantization = V4L2_QUANTIZATION_DEFAULT;  // what TRY_FMT reports
};

struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::vector<FakeFrameSize> sizes;
};

struct FakeVideoScript {
  std::string card;  // copied into the 32-byte card field, unterminated when 32 bytes long
  std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
  int open_errno = 0;      // non-zero: opening fails with it
  int enum_fmt_errno = 0;  // non-zero: ENUM_FMT fails with it (unreadable modes)
};

class FakeVideoDevice final : public platform::VideoDevice {
 public:
  explicit FakeVideoDevice(FakeVideoScript script) : script_(std::move(script)) {}

  int Ioctl(unsigned long request, void* argument) override {
    switch (request) {
      case VIDIOC_QUERYCAP: return QueryCap(static_cast<v4l2_capability*>(argument));
      case VIDIOC_ENUM_FMT: return EnumFormat(static_cast<v4l2_fmtdesc*>(argument));
      case VIDIOC_ENUM_FRAMESIZES: return EnumSize(static_cast<v4l2_frmsizeenum*>(argument));
      case VIDIOC_ENUM_FRAMEINTERVALS: return EnumInterval(static_cast<v4l2_frmivalenum*>(argument));
      case VIDIOC_TRY_FMT: return TryFormat(static_cast<v4l2_format*>(argument));
      default: return -ENOTTY;
    }
  }

 private:
  int QueryCap(v4l2_capability* cap) const {
    *cap = {};
    std::memcpy(cap->driver, "fake", 4);
    std::memcpy(cap->card, script_.card.data(), std::min(script_.card.size(), sizeof cap->card));
    cap->capabilities = script_.capabilities | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = script_.capabilities;
    return 0;
  }
  const FakeFormat* Find(std::uint32_t fourcc) const {
    for (const FakeFormat& f : script_.formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }
  const FakeFrameSize* Find(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) const {
    const FakeFormat* f = Find(fourcc);
    if (f == nullptr) return nullptr;
    for (const FakeFrameSize& s : f->sizes) {
      if (s.width == w && s.height == h) return &s;
    }
    return nullptr;
  }
  int EnumFormat(v4l2_fmtdesc* d) const {
    if (script_.enum_fmt_errno != 0) return -script_.enum_fmt_errno;
    if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= script_.formats.size()) return -EINVAL;
    d->pixelformat = script_.formats[d->index].fourcc;
    return 0;
  }
  int EnumSize(v4l2_frmsizeenum* s) const {
    const FakeFormat* f = Find(s->pixel_format);
    if (f == nullptr || s->index >= f->sizes.size()) return -EINVAL;
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete.width = f->sizes[s->index].width;
    s->discrete.height = f->sizes[s->index].height;
    return 0;
  }
  int EnumInterval(v4l2_frmivalenum* i) const {
    const FakeFrameSize* s = Find(i->pixel_format, i->width, i->height);
    if (s == nullptr || i->index >= s->intervals.size()) return -EINVAL;
    i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    i->discrete = s->intervals[i->index];
    return 0;
  }
  int TryFormat(v4l2_format* format) const {
    const FakeFrameSize* s = Find(format->fmt.pix.pixelformat, format->fmt.pix.width, format->fmt.pix.height);
    if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || s == nullptr) return -EINVAL;
    format->fmt.pix.quantization = s->quantization;
    return 0;
  }

  FakeVideoScript script_;
};

class FakeVideoDeviceOpener final : public platform::VideoDeviceOpener {
 public:
  void Add(const std::string& path, FakeVideoScript script) { scripts_[path] = std::move(script); }

  Result<std::unique_ptr<platform::VideoDevice>> Open(const std::string& path) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    const auto it = scripts_.find(path);
    const int error = it == scripts_.end() ? ENOENT : it->second.open_errno;
    if (error != 0) {
      return Error("video.open", "The video-input device could not be opened", static_cast<std::uint32_t>(error));
    }
    return std::unique_ptr<platform::VideoDevice>(new FakeVideoDevice(it->second));
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::map<std::string, FakeVideoScript> scripts_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace quarnelo::test
