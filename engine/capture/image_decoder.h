// Decoding of still-image files into premultiplied BGRA rows, with FFmpeg's libraries and, for
// TIFF and WebP, libtiff and libwebp (capture/image_readers.h); a JPEG's subsampled chroma is
// widened as libjpeg widens it (capture/image_jpeg.h).
//
// Image paths come from requests and imported documents, so the file is treated as hostile:
// only a regular file is read (opened non-blocking and judged by fstat of the descriptor, so a
// FIFO, a device or a directory fails at once and a symbolic link is judged by its target), at
// most kImageFileMaxBytes long; the decoders read that one descriptor and may open nothing else;
// only the formats capture/image_header.h recognises by their first bytes are decoded, each with
// its own demuxer and decoder (FFmpeg never probes, so none of its other image decoders meets a
// file); and a picture with a side above kImageMaxSide is refused from the size its header
// declares before any decoder runs, else from the size the demuxer (or libtiff) reports, else
// when the decoder refuses or asks to allocate it (capture/ffmpeg_log.h).
//
// Each reader writes the picture straight into the memory a PictureAllocator gives (by default a
// texture of its own): a legal picture costs about its own raster once (plus, for the formats
// FFmpeg decodes, FFmpeg's own decoded frame, converted into the picture in bands of rows), and a
// hostile file about the rows its data really fills.
//
// Thread-safety: DecodeImageFile has no shared state; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/image_header.h"
#include "core/error.h"
#include "platform/texture.h"
#include "platform/unique_fd.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kImageMaxSide = 16384;
inline constexpr std::uint64_t kImageFileMaxBytes = (1ull << 30) + (1ull << 20);

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A BGRA texture of width x height: rows of 4 x width bytes, top row first, B G R A with B, G,
  // R premultiplied: c x a / 255 rounded to nearest ((c x a + 127) / 255).
  std::unique_ptr<platform::Texture> texture;
};

// Decodes the first picture of the file at `path` (UTF-8). Failure, with nothing kept:
// "capture.image_open" (EINVAL for a path holding NUL or a file that is not regular; errno of
// open; AVERROR_INVALIDDATA for content none of the decoded formats, or a TIFF libtiff refuses;
// FFmpeg's error number when the format's demuxer refuses the file),
// "capture.image_too_large" (EFBIG for a file above kImageFileMaxBytes; code 0 for a side above
// kImageMaxSide, declared or decoded), "capture.image_frame" (no picture could be decoded, never a
// black one in its place; FFmpeg's error number, AVERROR_INVALIDDATA from libtiff or libwebp),
// "capture.image_size" (a side of 0), "capture.image_convert" (no conversion to BGRA),
// "capture.image_pixels" (the conversion failed; ENOMEM when the picture's memory cannot be had).
// "capture.image_frame" keeps its first sentence; a reader that knows why (libtiff's reason, the
// part of a TIFF refused) carries it after a colon: "That image file has no readable frame: ...".
[[nodiscard]] Result<DecodedImage> DecodeImageFile(const std::string& path);

// An image file opened and judged as DecodeImageFile does before any decoder runs: a regular file
// within kImageFileMaxBytes, of a format recognised by its first bytes, declaring no side above
// kImageMaxSide. The descriptor is read only with pread, so it may be handed to another process.
struct OpenedImage {
  platform::UniqueFd fd;
  std::uint64_t size = 0;  // bytes
  ImageHeader header;
};

// Opens `path` (UTF-8). Failure, nothing open: DecodeImageFile's "capture.image_open" and
// "capture.image_too_large" (a file above the byte limit, or a declared side above the side limit).
[[nodiscard]] Result<OpenedImage> OpenImage(const std::string& path);

// Gives the memory a decoder writes the picture into once its size is known and the file has passed
// every check that needs no picture memory: a zero-filled BGRA texture of `width` x `height` (rows
// 4 x width bytes apart, as platform::Texture makes them). Its pages should cost nothing until
// written: a file refused part-way costs only the rows it filled. Failure is returned by the decode
// unchanged.
using PictureAllocator =
    std::function<Result<std::unique_ptr<platform::Texture>>(std::uint32_t width, std::uint32_t height)>;

// The first picture of `image`, premultiplied BGRA as DecodeImageFile gives it, in a texture made by
// `allocate` (empty: platform::Texture::Create). Failure: DecodeImageFile's, or `allocate`'s.
[[nodiscard]] Result<std::unique_ptr<platform::Texture>> DecodeOpenedImage(const OpenedImage& image,
                                                                          const PictureAllocator& allocate = {});

}  // namespace quarnelo::capture
