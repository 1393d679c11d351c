// Animated WebP with libwebp's demuxer: FFmpeg 5.1 decodes no WebP animation.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_readers.h"

namespace quarnelo::capture {
namespace {

constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);

struct DemuxerDelete {
  void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};
struct IteratorRelease {
  void operator()(WebPIterator* iterator) const { WebPDemuxReleaseIterator(iterator); }
};

// The demuxer keeps every frame inside the canvas; one outside it, or whose picture is not the
// frame's size, is refused all the same, so that its decode writes exactly the frame's rectangle.
bool FitsCanvas(const WebPIterator& frame, std::uint32_t width, std::uint32_t height) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK) return false;
  return features.width == frame.width && features.height == frame.height && frame.x_offset >= 0 &&
         frame.y_offset >= 0 && frame.width > 0 && frame.height > 0 &&
         std::uint64_t{static_cast<std::uint32_t>(frame.x_offset)} + static_cast<std::uint32_t>(frame.width) <= width &&
         std::uint64_t{static_cast<std::uint32_t>(frame.y_offset)} + static_cast<std::uint32_t>(frame.height) <= height;
}

}  // namespace

Result<Picture> ReadAnimatedWebP(int fd, std::uint64_t size, const PictureAllocator& allocate) {
  // The demuxer needs the whole file in memory; the decoder's limit bounds it.
  std::vector<std::uint8_t> file(size);
  if (ReadFileAt(fd, 0, file.data(), file.size()) != file.size()) return ImageFrameError(kInvalidData);
  const WebPData data{file.data(), file.size()};
  std::unique_ptr<WebPDemuxer, DemuxerDelete> demuxer(WebPDemux(&data));
  if (!demuxer) return ImageFrameError(kInvalidData);
  const std::uint32_t width = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
  if (width == 0 || height == 0) return Error("capture.image_size", "That image reports no size");
  if (width > kImageMaxSide || height > kImageMaxSide) return ImageTooLargeError();
  WebPIterator frame{};
  if (WebPDemuxGetFrame(demuxer.get(), 1, &frame) == 0) return ImageFrameError(kInvalidData);
  std::unique_ptr<WebPIterator, IteratorRelease> release(&frame);
  if (!FitsCanvas(frame, width, height)) return ImageFrameError(kInvalidData);
  // The first frame drawn on a transparent canvas: blending onto nothing leaves the frame as it is.
  // The canvas takes memory only where the frame's rows arrive, so a canvas declared huge around a
  // frame that does not decode costs nothing.
  QUARNELO_ASSIGN_OR_RETURN(Picture canvas, AllocatePicture(allocate, width, height));
  const std::size_t stride = canvas->stride();
  const std::size_t at = static_cast<std::size_t>(frame.y_offset) * stride + std::size_t{4} * frame.x_offset;
  if (WebPDecodeBGRAInto(frame.fragment.bytes, frame.fragment.size, canvas->data() + at, canvas->size_bytes() - at,
                         static_cast<int>(stride)) == nullptr) {
    return ImageFrameError(kInvalidData);
  }
  Premultiply(*canvas);
  return canvas;
}

}  // namespace quarnelo::capture
