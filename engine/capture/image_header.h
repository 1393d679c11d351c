// The picture size a still-image file declares in its header, read before any decoder sees the
// file. FFmpeg's decoders refuse a picture of about 268 million pixels or more (20,000 x 20,000,
// or 16,385 x 16,385) on their own, before the image source's size guard can, and they only say
// that no picture could be decoded; reading the header first tells "too large" apart from "not
// readable".
//
// Known headers: PNG and APNG (IHDR), GIF (logical screen), JPEG (the first start-of-frame
// marker), BMP (the info header; a negative height is a top-down picture), WebP (the VP8, VP8L or
// VP8X canvas), QOI, PSD and TIFF (the first image directory). Any other content declares
// nothing, and a header cut short declares nothing either: the decoder then judges the file.
//
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quarnelo::capture {

// Reads up to `length` bytes at `offset` of the file into `out`; returns how many it read (fewer
// only at the end of the file or on an error).
using ReadFileBytes =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* out, std::size_t length)>;

struct DeclaredImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The size the header declares, or none (see above). Reads a few dozen bytes, and for JPEG at most
// 4,096 marker segments.
[[nodiscard]] std::optional<DeclaredImageSize> ReadDeclaredImageSize(const ReadFileBytes& read);

}  // namespace quarnelo::capture
