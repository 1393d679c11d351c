// A scripted V4L2 device for tests: answers QUERYCAP, ENUM_FMT, ENUM_FRAMESIZES,
// ENUM_FRAMEINTERVALS and TRY_FMT from a script, streams the frames a test pushes through a
// FakeStream (G_FMT/S_FMT, G_PARM/S_PARM, REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON/OFF, buffers
// mapped from its own memory, an eventfd to poll), and an opener that hands out such devices by
// node path (and records which nodes were opened). Header-only.
#pragma once

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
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

// One buffer the device fills when dequeued: its bytes and flags, or a DQBUF failure.
struct FakeFrame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t flags = 0;
  int dqbuf_errno = 0;
};

// The frames a test feeds to a streaming fake device, shared by the test and the device.
class FakeStream {
 public:
  FakeStream() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeStream() { ::close(fd_); }
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  void Push(FakeFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // The next frame, when one waits; the descriptor stops polling readable once none is left.
  bool Take(FakeFrame* frame) {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return false;
    *frame = std::move(frames_.front());
    frames_.pop_front();
    if (frames_.empty()) {
      std::uint64_t count = 0;
      (void)!::read(fd_, &count, sizeof count);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<FakeFrame> frames_;
};

struct FakeVideoScript {
  std::string card;  // copied into the 32-byte card field, unterminated when 32 bytes long
  std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
  int open_errno = 0;      // non-zero: opening fails with it
  int enum_fmt_errno = 0;  // non-zero: ENUM_FMT fails with it (unreadable modes)
  // Streaming (only with a stream): G_FMT gives `current` (S_FMT replaces it), G_PARM `interval`.
  std::shared_ptr<FakeStream> stream;
  v4l2_pix_format current{};
  v4l2_fract interval{1, 30};
  bool adjust_format = false;    // S_FMT settles on a size 8 pixels wider than asked
  bool adjust_interval = false;  // S_PARM settles on twice the interval asked
  std::uint32_t buffer_bytes = 1 << 20;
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
      default: break;
    }
    if (!script_.stream) return -ENOTTY;
    switch (request) {
      case VIDIOC_G_FMT: static_cast<v4l2_format*>(argument)->fmt.pix = script_.current; return 0;
      case VIDIOC_S_FMT: return SetFormat(static_cast<v4l2_format*>(argument));
      case VIDIOC_G_PARM: static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe = script_.interval; return 0;
      case VIDIOC_S_PARM: {
        v4l2_fract& asked = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe;
        if (script_.adjust_interval) asked.numerator *= 2;
        script_.interval = asked;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* request_buffers = static_cast<v4l2_requestbuffers*>(argument);
        memory_.assign(request_buffers->count, std::vector<std::uint8_t>(script_.buffer_bytes));
        queued_.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= memory_.size()) return -EINVAL;
        buffer->length = script_.buffer_bytes;
        buffer->m.offset = buffer->index * script_.buffer_bytes;
        return 0;
      }
      case VIDIOC_QBUF: queued_.push_back(static_cast<v4l2_buffer*>(argument)->index); return 0;
      case VIDIOC_DQBUF: return Dequeue(static_cast<v4l2_buffer*>(argument));
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF: return 0;
      default: return -ENOTTY;
    }
  }

  int PollFd() const override { return script_.stream ? script_.stream->fd() : -1; }
  void* Map(std::size_t length, std::uint32_t offset) override {
    const std::size_t index = offset / script_.buffer_bytes;
    if (index >= memory_.size() || length > script_.buffer_bytes) return nullptr;
    return memory_[index].data();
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

  int SetFormat(v4l2_format* format) {
    v4l2_pix_format& pix = format->fmt.pix;
    if (script_.adjust_format) pix.width += 8;
    script_.current.pixelformat = pix.pixelformat;
    script_.current.width = pix.width;
    script_.current.height = pix.height;
    script_.current.quantization = pix.quantization;
    return 0;
  }
  int Dequeue(v4l2_buffer* buffer) {
    if (queued_.empty()) return -EAGAIN;
    FakeFrame frame;
    if (!script_.stream->Take(&frame)) return -EAGAIN;
    if (frame.dqbuf_errno != 0) return -frame.dqbuf_errno;
    buffer->index = queued_.front();
    queued_.pop_front();
    std::vector<std::uint8_t>& memory = memory_[buffer->index];
    const std::size_t n = std::min(frame.bytes.size(), memory.size());
    std::memcpy(memory.data(), frame.bytes.data(), n);
    buffer->bytesused = static_cast<std::uint32_t>(n);
    buffer->flags = frame.flags;
    return 0;
  }

  FakeVideoScript script_;
  std::vector<std::vector<std::uint8_t>> memory_;
  std::deque<std::uint32_t> queued_;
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
