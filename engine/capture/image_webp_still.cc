// Still WebP with libwebp's own decoder: its RGB output is the format's own drawing, a lossy
// picture's chroma upsampled by libwebp's filter, where FFmpeg 5.1 handed over 4:2:0 planes.
#include <webp/decode.h>

#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_readers.h"

namespace quarnelo::capture {

Result<Picture> ReadStillWebP(int fd, std::uint64_t size, const PictureAllocator& allocate) {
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
  // Rows are written as they are decoded: a header declaring a gigabyte over no data costs nothing.
  QUARNELO_ASSIGN_OR_RETURN(Picture picture, AllocatePicture(allocate, width, height));
  if (WebPDecodeBGRAInto(file.data(), file.size(), picture->data(), picture->size_bytes(),
                         static_cast<int>(picture->stride())) == nullptr) {
    return ImageFrameError(kInvalidData);
  }
  Premultiply(*picture);
  return picture;
}

}  // namespace quarnelo::capture
