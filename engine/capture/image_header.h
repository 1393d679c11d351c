// What a still-image file's first bytes say, read before any decoder sees the file: which of the
// formats decoded here it is, and the picture size its header declares.
//
// Only these formats are decoded, recognised by content whatever the file's name: PNG and
// animated PNG, JPEG, GIF, BMP, TIFF, ICO, and WebP still or animated (the animation flag of its
// VP8X header). Their FFmpeg decoders take hostile headers
// without ending the process; some of FFmpeg's other image decoders do not (its Sun raster
// decoder aborts on an assertion from header values alone), so any other content is none of them.
//
// The size matters because FFmpeg's decoders refuse a picture of about 268 million pixels or more
// (20,000 x 20,000, or 16,385 x 16,385) on their own, before the image source's size guard can,
// and they only say that no picture could be decoded; reading the header first tells "too large"
// apart from "not readable". Sizes read: PNG and APNG (IHDR), GIF (logical screen), JPEG (the
// first start-of-frame marker), BMP (the info header; a negative height is a top-down picture),
// WebP (the VP8, VP8L or VP8X canvas) and TIFF (the first image directory). An icon's directory
// holds no side above 256, so an icon declares nothing (its pictures' own headers are judged by
// the decoder), and a header cut short declares nothing either.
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

enum class ImageFormat { kPng, kAnimatedPng, kJpeg, kGif, kBmp, kTiff, kIco, kWebP, kAnimatedWebP };

struct DeclaredImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct ImageHeader {
  ImageFormat format = ImageFormat::kPng;
  std::optional<DeclaredImageSize> size;  // none when the header declares none (see above)
};

// The file's format and declared size, or none when its content is none of the formats above.
// Reads a few dozen bytes, and at most 4,096 chunk or marker-segment headers for PNG and JPEG.
[[nodiscard]] std::optional<ImageHeader> ReadImageHeader(const ReadFileBytes& read);

// The sampling factors of a JPEG's components (in the order stored: Y, Cb, Cr for YCbCr), as its
// first start-of-frame marker declares them; the decoder reads them because FFmpeg hands some
// chroma over already stretched to a pixel format of its own (capture/image_jpeg.h).
struct JpegSampling {
  int components = 0;  // 1 to 4
  int across[4] = {};  // horizontal factor of each, 1 to 15
  int down[4] = {};    // vertical factor of each
};

// None for a file cut short before them, a factor of 0, or not 1 to 4 components.
[[nodiscard]] std::optional<JpegSampling> ReadJpegSampling(const ReadFileBytes& read);

}  // namespace quarnelo::capture
