// Still WebP with libwebp's own decoder: its RGB output is the format's own drawing, a lossy
// picture's chroma upsampled by libwebp's filter, where FFmpeg 5.1 handed over 4:2:0 planes.
#include <webp/decode.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_pages.h"
#include "capture/image_readers.h"

namespace quarnelo::capture {

Result<DecodedImage> ReadStillWebP(int fd, std::uint64_t size) {
  constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);
  // libwebp decodes from memory; the decoder's limit bounds the file.
  std::vector<std::uint8_t> file(size);
  if (ReadFileAt(fd, 0, file.data(), file.size()) != file.size()) return ImageFrameError(kInvalidData);
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) return ImageFrameError(kInvalidData);
  if (features.width <= 0 || features.height <= 0) return Error("capture.image_size", "That image reports no size");
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (width > kImageMaxSide || height > kImageMaxSide) return ImageTooLargeError();
  // Memory touched only as rows arrive: a header declaring a gigabyte over no data costs nothing.
  std::unique_ptr<ZeroedPages> picture = ZeroedPages::Create(std::size_t{4} * width * height);
  if (!picture) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  if (WebPDecodeBGRAInto(file.data(), file.size(), picture->data(), picture->size(),
                         static_cast<int>(std::size_t{4} * width)) == nullptr) {
    return ImageFrameError(kInvalidData);
  }
  DecodedImage image;
  image.width = width;
  image.height = height;
  if (!picture->MoveInto(image.pixels)) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  Premultiply(image.pixels);
  return image;
}

}  // namespace quarnelo::capture
