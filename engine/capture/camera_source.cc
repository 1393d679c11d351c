// Cameras and capture cards over V4L2 streaming (see camera_sources.h).
#include <linux/videodev2.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "capture/bgra_conversion.h"
#include "capture/bgra_rows.h"
#include "capture/camera_sources.h"
#include "capture/camera_spec.h"
#include "capture/ffmpeg_file.h"
#include "capture/ffmpeg_log.h"
#include "capture/source_id.h"
#include "core/logger.h"
#include "platform/event_fd.h"
#include "platform/poll.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kComponent = "capture.camera";
constexpr std::uint32_t kBufferCount = 4;
constexpr std::string_view kUnavailable =
    "The video-input device could not be opened; another application may be using it";
constexpr std::string_view kReaderMessage = "The video-input device could not be prepared for capture";
constexpr std::string_view kStoppedMessage = "The video-input device stopped delivering frames";

Error CardRefused(std::uint32_t code) {
  return Win32Error(code, "capture.card_format", "The capture card refused the selected native format");
}
Error UnsupportedFormat() {
  return Error("capture.camera_format", "The video-input device does not offer the selected format");
}

// The device's mode as G_FMT reports it.
struct Mode {
  std::uint32_t fourcc = 0, width = 0, height = 0, pitch = 0;
  std::uint32_t colorspace = 0, ycbcr_enc = 0, quantization = 0;
};

Mode ModeOf(const v4l2_format& format) {
  const v4l2_pix_format& pix = format.fmt.pix;
  return {pix.pixelformat, pix.width, pix.height, pix.bytesperline, pix.colorspace, pix.ycbcr_enc, pix.quantization};
}

int SwsMatrix(const Mode& mode) {
  switch (mode.ycbcr_enc) {
    case V4L2_YCBCR_ENC_709: return SWS_CS_ITU709;
    case V4L2_YCBCR_ENC_601: return SWS_CS_ITU601;
    case V4L2_YCBCR_ENC_BT2020: return SWS_CS_BT2020;
    case V4L2_YCBCR_ENC_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return mode.colorspace == V4L2_COLORSPACE_REC709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

// An explicit quantization wins over the colorspace. For a capture card ReadMode has put the
// declared range there, so the colorspace only decides for cameras whose driver leaves the field
// at its default.
bool FullRange(const Mode& mode) {
  if (mode.quantization == V4L2_QUANTIZATION_FULL_RANGE) return true;
  if (mode.quantization == V4L2_QUANTIZATION_LIM_RANGE) return false;
  return mode.colorspace == V4L2_COLORSPACE_JPEG || mode.colorspace == V4L2_COLORSPACE_SRGB;
}

// Rows of `row_bytes` lie `pitch` apart (0 means tightly packed); all `rows` must be inside
// `size` bytes, which also refuses pitches shorter than a row.
bool RowsFit(std::size_t size, std::size_t pitch, std::size_t row_bytes, std::size_t rows) {
  // The last row needs no padding after it: NV12 at 1920x1080 with a pitch of 2048 has 1620 rows
  // and needs 2048 * 1619 + 1920 = 3317632 bytes, not 3317760. The test for zero rows keeps rows -
  // 1 from wrapping. Callers replace a pitch of 0 by the row length first, since it would fail
  // here.
  return pitch >= row_bytes && (rows == 0 || pitch * (rows - 1) + row_bytes <= size);
}

// A picture's textures: BGRA, or for NV12 passed through, R8 luma and R8G8 chroma.
struct Planes {
  std::unique_ptr<platform::Texture> main, chroma;
};

// Turns one filled buffer into a picture, written straight into the textures CurrentFrame hands
// to the renderer (so the render thread copies nothing).
class FrameConverter {
 public:
  // Picks the path Convert takes: raw formats set source_format_, compressed ones open a decoder.
  // Must succeed before the first Convert, and `mode` must be the one the textures are made for,
  // because copies and scaling both take their size from mode_.
  Status Init(const Mode& mode, bool native_nv12) {
    mode_ = mode;
    native_nv12_ = native_nv12;
    switch (mode.fourcc) {
      case V4L2_PIX_FMT_NV12: source_format_ = AV_PIX_FMT_NV12; break;
      case V4L2_PIX_FMT_YUYV: source_format_ = AV_PIX_FMT_YUYV422; break;
      case V4L2_PIX_FMT_UYVY: source_format_ = AV_PIX_FMT_UYVY422; break;
      case V4L2_PIX_FMT_BGR32:
      case V4L2_PIX_FMT_XBGR32:
      case V4L2_PIX_FMT_ABGR32: source_format_ = AV_PIX_FMT_BGRA; break;
      case V4L2_PIX_FMT_MJPEG:
      case V4L2_PIX_FMT_JPEG: return OpenDecoder(AV_CODEC_ID_MJPEG);
      case V4L2_PIX_FMT_H264: return OpenDecoder(AV_CODEC_ID_H264);
      default: return UnsupportedFormat();
    }
    return {};
  }

  // REQUIRES: `out` has the mode's textures. False: the buffer cannot make a picture (too
  // short, undecodable); the textures' content is then undefined.
  bool Convert(const std::uint8_t* data, std::size_t size, Planes& out) {
    const std::size_t w = mode_.width, h = mode_.height;
    if (decoder_) return Decode(data, size, *out.main);
    if (native_nv12_) {
      const std::size_t pitch = mode_.pitch == 0 ? w : mode_.pitch;
      // NV12 holds h rows of luma, then h / 2 rows of interleaved chroma at the same pitch. One
      // chroma row is w / 2 pairs of bytes, so both planes copy w bytes a row: at 1920x1080, 1080
      // rows and then 540, each 1920 bytes. ReadMode has refused odd sides for this path.
      if (!RowsFit(size, pitch, w, h + h / 2)) return false;
      for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.main->row(y), data + y * pitch, w);
      for (std::uint32_t y = 0; y < h / 2; ++y) std::memcpy(out.chroma->row(y), data + (h + y) * pitch, w);
      return true;
    }
    if (source_format_ == AV_PIX_FMT_BGRA) {
      const std::size_t pitch = mode_.pitch == 0 ? 4 * w : mode_.pitch;
      if (!RowsFit(size, pitch, 4 * w, h)) return false;
      for (std::uint32_t y = 0; y < h; ++y) CopyBgraOpaque(out.main->row(y), data + y * pitch, w);
      return true;
    }
    const bool nv12 = source_format_ == AV_PIX_FMT_NV12;
    const std::size_t row = nv12 ? w : 2 * w;
    const std::size_t pitch = mode_.pitch == 0 ? row : mode_.pitch;
    if (!RowsFit(size, pitch, row, nv12 ? h + h / 2 : h)) return false;
    // NV12 chroma starts right after the h luma rows, padding included: with a pitch of 2048 and
    // 1080 rows, at byte 2211840. Packed formats use the first plane alone.
    const std::uint8_t* planes[4] = {data, nv12 ? data + pitch * h : nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(pitch), nv12 ? static_cast<int>(pitch) : 0, 0, 0};
    return Scale(planes, strides, source_format_, static_cast<int>(w), static_cast<int>(h), SwsMatrix(mode_),
                 FullRange(mode_), *out.main);
  }

 private:
  Status OpenDecoder(AVCodecID id) {
    InstallFfmpegLogging();
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return UnsupportedFormat();
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return UnsupportedFormat();
    // Frame threading would hold pictures back until more packets arrive; one thread adds no such
    // delay, and Decode asks for a picture right after each packet.
    decoder_->thread_count = 1;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
      decoder_.reset();
      return UnsupportedFormat();
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return UnsupportedFormat();
    return {};
  }

  bool Decode(const std::uint8_t* data, std::size_t size, platform::Texture& out) {
    // av_new_packet takes an int and adds padding after the data, so size plus padding must fit in
    // 31 bits. An empty packet is refused because the decoder would take it as the end of the
    // stream.
    if (size == 0 || size > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return false;
    // The data is copied because the decoder may read a little past the end of its input, into
    // padding that av_new_packet allocates and a mapped buffer does not promise.
    std::memcpy(packet_->data, data, size);
    const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // One receive per packet: if the decoder wants more input first, as H.264 can before its first
    // key frame, this counts as no picture, and the reader loop requeues the buffer and goes on.
    if (sent < 0 || avcodec_receive_frame(decoder_.get(), frame_.get()) < 0) return false;
    const AVFrame& f = *frame_;
    const int matrix = f.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const bool full = f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P ||
                      f.format == AV_PIX_FMT_YUVJ422P || f.format == AV_PIX_FMT_YUVJ444P;
    const bool ok = Scale(const_cast<const std::uint8_t**>(f.data), f.linesize, static_cast<AVPixelFormat>(f.format),
                          f.width, f.height, matrix, full, out);
    av_frame_unref(frame_.get());
    return ok;
  }

  // Any picture to BGRA at the mode's size.
  bool Scale(const std::uint8_t* const planes[], const int strides[], AVPixelFormat format, int width, int height,
             int matrix, bool full_range, platform::Texture& out) {
    const int w = static_cast<int>(mode_.width), h = static_cast<int>(mode_.height);
    SwsContext* const previous = scaler_.get();
    // sws_getCachedContext takes over the old context: it returns it when the parameters match and
    // otherwise frees it and makes a new one. Hence release() rather than get(), which would lead
    // to a second free. The source size is taken per picture, so a stream that changes size is
    // still scaled to the fixed textures.
    scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                       nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    // The colour tables are worked out again only for a new context or a new matrix or range.
    if (scaler_.get() != previous || matrix != matrix_ || full_range != full_range_) {
      sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(matrix), full_range ? 1 : 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      matrix_ = matrix;
      full_range_ = full_range;
    }
    // A texture's rows are packed tight: at a width that is no multiple of 16 they go through
    // `scratch_` (see bgra_conversion.h).
    if (ConvertToBgra(scaler_.get(), {planes, strides, height}, mode_.width, mode_.height, out.data(), out.stride(),
                      scratch_) != 0) {
      return false;
    }
    if (format == AV_PIX_FMT_BGRA) {
      for (std::size_t i = 3; i < out.size_bytes(); i += 4) out.data()[i] = 255;
    }
    return true;
  }

  Mode mode_;
  bool native_nv12_ = false;
  AVPixelFormat source_format_ = AV_PIX_FMT_NONE;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<SwsContext, ScalerDeleter> scaler_;
  std::vector<std::uint8_t> scratch_;  // rows of whole 16-pixel blocks, kept from picture to picture
  int matrix_ = -1;
  bool full_range_ = false;
};

struct MappedBuffer {
  void* data = nullptr;
  std::size_t length = 0;
};

class CameraCaptureSource final : public CaptureSource {
 public:
  CameraCaptureSource(std::string device_link, std::optional<CameraSpec> spec, platform::VideoDeviceOpener* opener)
      : device_link_(std::move(device_link)),
        spec_(std::move(spec)),
        opener_(opener != nullptr ? opener : &platform::SystemVideoDeviceOpener()) {}
  // The reader thread uses this object, so it has to be joined before the members go; destroying a
  // joinable std::thread would also end the process.
  ~CameraCaptureSource() override { Stop(); }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override;
  void Stop() override;
  CaptureFrame CurrentFrame() override;
  std::uint64_t FrameCount() const override { return frames_uploaded_.load(); }
  std::uint64_t ContentRevision() const override { return FrameCount() + 1; }  // uploads move it
  std::string LastError() const override {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

 private:
  Status OpenDevice();
  Status SelectCaptureCardMode();
  Status ReadMode();
  Status StartStreaming();
  void ReleaseDevice();
  void ReaderLoop();
  void MarkFailed(std::string_view text);
  Status CreateTextures(platform::RenderDevice& device);

  const std::string device_link_;
  const std::optional<CameraSpec> spec_;
  platform::VideoDeviceOpener* const opener_;

  // Render thread outside Start..Stop; the reader thread owns the device and buffers in between.
  std::unique_ptr<platform::VideoDevice> video_;
  std::vector<MappedBuffer> buffers_;
  bool streaming_ = false;
  Mode mode_;
  bool native_nv12_ = false;
  FrameConverter converter_;
  Planes scratch_;  // the picture being converted

  // Render thread. Three sets of textures rotate: the one shown, the pending one and the one
  // being converted, so a picture is handed over by swapping, never copied.
  Planes shown_;
  bool has_picture_ = false;  // shown_ holds a picture
  std::thread thread_;
  platform::EventFd stop_;

  std::mutex frame_mutex_;
  Planes pending_;             // guarded by frame_mutex_
  bool pending_set_ = false;   // guarded by frame_mutex_

  // Counts pictures CurrentFrame has taken, not buffers the device filled; one that is replaced
  // while pending is not counted. The count goes on across Stop and Start.
  std::atomic<std::uint64_t> frames_uploaded_{0};
  std::atomic<bool> healthy_{true};
  mutable std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
};

Status CameraCaptureSource::Start(platform::RenderDevice* device, platform::RenderContext* context) {
  if (device == nullptr || context == nullptr) {
    return Error("capture.no_device", "A capture source needs a render device");
  }
  // A reader that has ended after a failure is still joinable, so the source has to be stopped
  // before Start will open the device again.
  if (thread_.joinable()) return {};
  if (!stop_.valid()) {
    auto stop = platform::EventFd::Create("capture.camera_reader", kReaderMessage);
    if (stop.failed()) return std::move(stop).error();
    stop_ = std::move(stop).value();
  }
  // Clears the signal the last Stop left behind; the new reader would otherwise see it in its
  // first poll and return at once.
  stop_.Reset();
  // The steps depend on one another: the card's mode is set before it is read, the mode read sizes
  // the converter and textures, and buffers are requested last because the driver sizes them from
  // the format. Gathering them in one lambda gives every failure the same exit through
  // ReleaseDevice.
  Status started = [&]() -> Status {
    QUARNELO_TRY(OpenDevice());
    if (spec_) QUARNELO_TRY(SelectCaptureCardMode());
    // Only a declared NV12 mode is passed through; a camera that happens to be in NV12 is
    // converted. ParseCameraSpec has lowered the token, so a plain comparison is enough.
    native_nv12_ = spec_ && spec_->format == "nv12";
    QUARNELO_TRY(ReadMode());
    QUARNELO_TRY(converter_.Init(mode_, native_nv12_));
    QUARNELO_TRY(CreateTextures(*device));
    return StartStreaming();
  }();
  if (started.failed()) {
    ReleaseDevice();
    return started;
  }
  // Set before the thread starts: afterwards it could overwrite a failure the reader has already
  // reported.
  healthy_ = true;
  auto thread = platform::StartThread("video-input", [this] { ReaderLoop(); });
  if (thread.failed()) {
    ReleaseDevice();
    return Win32Error(thread.error().win32, "capture.camera_reader", std::string(kReaderMessage));
  }
  thread_ = std::move(thread).value();
  if (spec_) {
    LogInfo(kComponent, "capture_card_started", "A capture-card source started",
            {{"width", mode_.width}, {"height", mode_.height}, {"native_nv12", native_nv12_}});
  } else {
    LogInfo(kComponent, "camera_started", "A camera capture source started",
            {{"width", mode_.width}, {"height", mode_.height}, {"native_nv12", native_nv12_}});
  }
  return {};
}

Status CameraCaptureSource::OpenDevice() {
  auto opened = opener_->Open(device_link_);
  if (opened.failed()) return Win32Error(opened.error().win32, "capture.camera_unavailable", std::string(kUnavailable));
  video_ = std::move(opened).value();
  v4l2_capability caps{};
  const std::uint32_t needed = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  if (video_->Ioctl(VIDIOC_QUERYCAP, &caps) != 0) {
    return Win32Error(ENODEV, "capture.camera_unavailable", std::string(kUnavailable));
  }
  // `capabilities` covers the whole physical device, `device_caps` just the node that was opened.
  // A webcam's metadata node can report video capture in the first while offering none itself, so
  // the narrower set is used when the driver fills it in.
  const std::uint32_t device_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
  if ((device_caps & needed) != needed) return Win32Error(ENODEV, "capture.camera_unavailable", std::string(kUnavailable));
  return {};
}

// The declared mode must be one the device enumerates exactly; drivers adjust S_FMT and S_PARM
// silently, so what they settle on is read back and compared.
Status CameraCaptureSource::SelectCaptureCardMode() {
  const CameraSpec& spec = *spec_;
  // The dereference relies on ParseCameraSpec, which refuses tokens without a FourCC. For "rgb32"
  // this is the XBGR32 code, the first row with that token, so a card listing just BGR32 does not
  // match.
  const std::uint32_t fourcc = *CameraFormatSubtype(spec.format);
  bool listed = false;
  v4l2_frmivalenum interval{};
  interval.pixel_format = fourcc;
  interval.width = spec.width;
  interval.height = spec.height;
  for (interval.index = 0; !listed && video_->Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    // V4L2 gives the time per frame, the rate turned over: 60000/1001 frames a second is listed as
    // 1001/60000. Both terms must match exactly here, so a declaration of 120/2 does not find a
    // mode listed as 1/60, although the read-back below would accept it.
    listed = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE && interval.discrete.numerator == spec.fps_denominator &&
             interval.discrete.denominator == spec.fps_numerator;
  }
  if (!listed) {
    return Error("capture.card_format_unavailable", "The selected capture-card format is no longer available");
  }
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.width = spec.width;
  format.fmt.pix.height = spec.height;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.quantization = spec.range == 1 ? V4L2_QUANTIZATION_FULL_RANGE : V4L2_QUANTIZATION_LIM_RANGE;
  if (const int rc = video_->Ioctl(VIDIOC_S_FMT, &format); rc != 0) return CardRefused(static_cast<std::uint32_t>(-rc));
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {spec.fps_denominator, spec.fps_numerator};
  if (const int rc = video_->Ioctl(VIDIOC_S_PARM, &parm); rc != 0) return CardRefused(static_cast<std::uint32_t>(-rc));

  v4l2_format now{};
  now.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  v4l2_streamparm now_parm{};
  now_parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (video_->Ioctl(VIDIOC_G_FMT, &now) != 0 || video_->Ioctl(VIDIOC_G_PARM, &now_parm) != 0) return CardRefused(0);
  // The cross products are taken in 64 bits, since two 32-bit terms could overflow 32. Reading
  // 2/120 against a declared 60/1 gives 2 * 60 = 120 * 1, a match. A driver reporting 0/0 would
  // also balance, so a zero denominator is refused.
  const v4l2_fract got = now_parm.parm.capture.timeperframe;
  // Intervals compare as fractions: 1/60 and 2/120 are the same mode.
  const bool same_rate = std::uint64_t{got.numerator} * spec.fps_numerator ==
                             std::uint64_t{got.denominator} * spec.fps_denominator && got.denominator != 0;
  if (now.fmt.pix.pixelformat != fourcc || now.fmt.pix.width != spec.width || now.fmt.pix.height != spec.height ||
      !same_rate) {
    return CardRefused(0);
  }
  return {};
}

Status CameraCaptureSource::ReadMode() {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (const int rc = video_->Ioctl(VIDIOC_G_FMT, &format); rc != 0) {
    return Win32Error(static_cast<std::uint32_t>(-rc), "capture.camera_format",
                      "The selected video-input format could not be read back");
  }
  mode_ = ModeOf(format);
  // The declared range overrides what the driver reports, so the conversion follows the same
  // setting as the full_range flag CurrentFrame gives for NV12 passed through.
  if (spec_) mode_.quantization = spec_->range == 1 ? V4L2_QUANTIZATION_FULL_RANGE : V4L2_QUANTIZATION_LIM_RANGE;
  const bool size_ok = mode_.width >= 16 && mode_.width <= 4096 && mode_.height >= 16 && mode_.height <= 4096 &&
                       (!native_nv12_ || (mode_.width % 2 == 0 && mode_.height % 2 == 0));
  if (!size_ok) return Error("capture.camera_size", "The video-input device reported an unusable frame size");
  return {};
}

Status CameraCaptureSource::StartStreaming() {
  auto refused = [](int rc) {
    return Win32Error(static_cast<std::uint32_t>(-rc), "capture.camera_reader", std::string(kReaderMessage));
  };
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (const int rc = video_->Ioctl(VIDIOC_REQBUFS, &request); rc != 0) return refused(rc);
  if (request.count == 0) return refused(-ENOMEM);
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (const int rc = video_->Ioctl(VIDIOC_QUERYBUF, &buffer); rc != 0) return refused(rc);
    void* data = video_->Map(buffer.length, buffer.m.offset);
    if (data == nullptr) return refused(-ENOMEM);
    // Recorded before it is queued, so that a refused QBUF still gets the mapping undone. The
    // position in buffers_ equals the V4L2 index, which ReaderLoop relies on to find the data.
    buffers_.push_back({data, buffer.length});
    if (const int rc = video_->Ioctl(VIDIOC_QBUF, &buffer); rc != 0) return refused(rc);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (const int rc = video_->Ioctl(VIDIOC_STREAMON, &type); rc != 0) return refused(rc);
  streaming_ = true;
  return {};
}

// Undoes Start and works from any half-built state, going by video_, buffers_ and streaming_. The
// reader must be joined or not yet started, because it uses the device, the buffers and scratch_
// without a lock.
void CameraCaptureSource::ReleaseDevice() {
  if (video_) {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)video_->Ioctl(VIDIOC_STREAMOFF, &type);
    }
    // Mappings go before REQBUFS with a count of 0, as drivers may refuse to free buffers that are
    // still mapped.
    for (const MappedBuffer& buffer : buffers_) video_->Unmap(buffer.data, buffer.length);
    if (!buffers_.empty()) {
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      (void)video_->Ioctl(VIDIOC_REQBUFS, &none);
    }
  }
  buffers_.clear();
  streaming_ = false;
  video_.reset();
  scratch_ = {};
  shown_ = {};
  has_picture_ = false;
  std::lock_guard lock(frame_mutex_);
  pending_ = {};
  pending_set_ = false;
}

// One turn waits, takes a filled buffer, converts it into scratch_, swaps that into pending_ and
// gives the buffer back. A return ends capture until the next Stop and Start, but leaves the
// device and textures in place, so the last picture stays available.
void CameraCaptureSource::ReaderLoop() {
  pollfd fds[2] = {{video_->PollFd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  while (true) {
    if (platform::PollFor(fds, -1) < 0) {
      MarkFailed(kStoppedMessage);
      return;
    }
    // Stop is looked at first, so a device error arriving along with it is not reported as a
    // failure.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      MarkFailed(kStoppedMessage);
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    const int rc = video_->Ioctl(VIDIOC_DQBUF, &buffer);
    if (rc == -EAGAIN) continue;
    if (rc != 0 || buffer.index >= buffers_.size()) {
      MarkFailed(kStoppedMessage);
      return;
    }
    if ((buffer.flags & V4L2_BUF_FLAG_LAST) != 0) {
      MarkFailed("The video-input stream ended");
      return;
    }
    // `bytesused` comes from the driver, so it is capped at the mapped length before RowsFit and
    // the decoder work with it.
    const std::size_t used = std::min<std::size_t>(buffer.bytesused, buffers_[buffer.index].length);
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 &&
        converter_.Convert(static_cast<const std::uint8_t*>(buffers_[buffer.index].data), used, scratch_)) {
      {
        std::lock_guard lock(frame_mutex_);
        // Only the swap happens under the lock, so the render thread never waits for a conversion.
        // If the pending picture was not yet shown, its textures come back as scratch_ and are
        // overwritten: the newest picture wins.
        std::swap(scratch_, pending_);
        pending_set_ = true;
      }
      if (!healthy_.load()) {
        std::lock_guard lock(error_mutex_);
        last_error_.clear();
        healthy_.store(true);
      }
    }
    // Skipped buffers are given back too; without this, bad frames would use up the queue and
    // leave the driver nothing to fill.
    if (video_->Ioctl(VIDIOC_QBUF, &buffer) != 0) {
      MarkFailed(kStoppedMessage);
      return;
    }
  }
}

void CameraCaptureSource::MarkFailed(std::string_view text) {
  // The error is in place before the health flips: a reader that sees the source unhealthy must
  // also see why.
  bool was_healthy = false;
  {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::string(text);
    was_healthy = healthy_.exchange(false);
  }
  if (was_healthy) LogWarn(kComponent, "video_input_failed", "A video-input source stopped delivering");
}

// May be called without a Start and more than once. The join has to come before the release,
// because until then the reader can still touch the device and its buffers.
void CameraCaptureSource::Stop() {
  if (thread_.joinable()) {
    stop_.Signal();
    thread_.join();
  }
  ReleaseDevice();
}

Status CameraCaptureSource::CreateTextures(platform::RenderDevice& device) {
  auto make = [&](platform::TextureFormat format, std::uint32_t width, std::uint32_t height) {
    return device.CreateTexture(format, width, height, "capture.camera_texture",
                                "The video-input texture could not be created");
  };
  const std::uint32_t w = mode_.width, h = mode_.height;
  Planes sets[3];
  for (Planes& planes : sets) {
    QUARNELO_ASSIGN_OR_RETURN(planes.main,
                              make(native_nv12_ ? platform::TextureFormat::kR8 : platform::TextureFormat::kBgra8, w, h));
    if (native_nv12_) {
      QUARNELO_ASSIGN_OR_RETURN(planes.chroma, make(platform::TextureFormat::kR8G8, w / 2, h / 2));
    }
  }
  scratch_ = std::move(sets[0]);
  shown_ = std::move(sets[1]);
  std::lock_guard lock(frame_mutex_);
  pending_ = std::move(sets[2]);
  return {};
}

// Takes the pending picture if there is one, else shows the last again. The swap hands the old
// shown textures to pending_, where the reader picks them up for a later picture. The returned
// views are of shown_, whose textures the reader does not write to until a later call swaps them
// out.
CaptureFrame CameraCaptureSource::CurrentFrame() {
  {
    std::lock_guard lock(frame_mutex_);
    if (pending_set_) {
      std::swap(pending_, shown_);
      pending_set_ = false;
      has_picture_ = true;
      frames_uploaded_.fetch_add(1);
    }
  }
  if (!has_picture_) return {};
  CaptureFrame frame;
  frame.view = shown_.main->view();
  frame.width = mode_.width;
  frame.height = mode_.height;
  if (native_nv12_) {
    frame.chroma_view = shown_.chroma->view();
    frame.pixel_format = kPixelFormatNv12;
    frame.full_range = spec_->range == 1;
  }
  return frame;
}

}  // namespace

CaptureSourceResult CreateCameraSource(const std::string& source_id, platform::VideoDeviceOpener* opener) {
  // Validation has to come first: the result of the parse below is ignored on the strength of it.
  QUARNELO_TRY(ValidateCameraSourceId(source_id));
  std::string rest;
  (void)ParseCaptureSourceId(source_id, nullptr, &rest);
  return std::unique_ptr<CaptureSource>(new CameraCaptureSource(std::move(rest), std::nullopt, opener));
}

CaptureSourceResult CreateCaptureCardSource(const std::string& source_id, platform::VideoDeviceOpener* opener) {
  SourceKind kind = kSourceKindNone;
  std::string rest;
  CameraSpec spec;
  if (!ParseCaptureSourceId(source_id, &kind, &rest) || kind != kSourceKindCaptureCard ||
      !ParseCameraSpec(rest, &spec)) {
    return Error("capture.bad_source_id", "That capture-card declaration is not valid");
  }
  // Copied out before `spec` is moved: both go into one constructor call, whose arguments are
  // evaluated in no fixed order.
  std::string device = spec.device;
  return std::unique_ptr<CaptureSource>(new CameraCaptureSource(std::move(device), std::move(spec), opener));
}

}  // namespace quarnelo::capture
