// Decoding of the PNG pictures a browser's screencast sends, with FFmpeg's PNG decoder, into BGRA
// rows. The browser's pictures hold premultiplied values already (its compositor's output,
// written out as is), so the bytes are reordered, never multiplied again.
//
// Thread-safety: one decoder belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace quarnelo::capture {

struct BgraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // height rows of 4 x width bytes, top row first
};

class PngFrameDecoder {
 public:
  // `max_side`: pictures with a wider or taller side are refused before any picture memory is
  // allocated.
  explicit PngFrameDecoder(std::uint32_t max_side) : guard_{max_side, false} {}
  ~PngFrameDecoder();
  PngFrameDecoder(const PngFrameDecoder&) = delete;
  PngFrameDecoder& operator=(const PngFrameDecoder&) = delete;

  // Decodes one PNG file's bytes into `out` (its buffer is reused); nothing of an earlier
  // picture shapes the result. Failure
  // ("capture.browser_frame", FFmpeg's error number or 0): `out` is unspecified, the decoder
  // stays usable.
  [[nodiscard]] Status Decode(std::span<const std::uint8_t> png, BgraPicture* out);

 private:
  [[nodiscard]] Status Open();
  [[nodiscard]] Status OpenCodec();
  friend int GuardedGetBuffer(AVCodecContext*, AVFrame*, int);
  // What the decoder's buffer callback reads through its opaque pointer.
  struct SizeGuard {
    std::uint32_t max_side;
    bool too_large;
  };
  SizeGuard guard_;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

}  // namespace quarnelo::capture
