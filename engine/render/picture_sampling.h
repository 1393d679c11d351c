// Reading pictures the way the compositor's and the filters' pixel programs do, shared by both so
// their YUV conversion and sampling agree to the bit.
//
// Rules: a UNORM byte b reads as b / 255 and a value f is written as floor(clamp(f, 0, 1) x 255 +
// 0.5); sampling is bilinear with clamp-to-edge at texel centres (t = u x W - 0.5), no mips.
// YUV pictures become RGB by BT.709 with the range the picture reports, clamped, alpha 1.
//
// Thread-safety: pure functions over read-only textures; any number of threads at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/texture.h"

namespace quarnelo::render {

// What a pass reads: the fields of a captured frame that matter to pixels.
struct PictureRef {
  const platform::TextureView* view = nullptr;
  const platform::TextureView* chroma = nullptr;  // NV12 only: R8G8 at half size
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t alpha_mode = 0;    // 0 opaque, 1 premultiplied, 2 straight
  std::uint32_t pixel_format = 0;  // 0 BGRA, 1 NV12, 2 packed UYVY
  bool full_range = false;
};

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

inline constexpr float kInv255 = 1.0f / 255.0f;

[[nodiscard]] inline std::uint8_t ToUnorm(float value) {
  const float clamped = std::clamp(value, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::floor(clamped * 255.0f + 0.5f));
}

// One axis of a bilinear lookup: the two texel indices and the weight of the second.
struct Tap {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float f = 0;
};

// t = coordinate x size - 0.5, clamped to the edge texels.
[[nodiscard]] inline Tap TapAt(double coordinate, std::uint32_t size) {
  const double t = coordinate * size - 0.5;
  const double base = std::floor(t);
  Tap tap;
  tap.f = static_cast<float>(t - base);
  const double last = static_cast<double>(size) - 1;
  tap.i0 = static_cast<std::uint32_t>(std::clamp(base, 0.0, last));
  tap.i1 = static_cast<std::uint32_t>(std::clamp(base + 1, 0.0, last));
  if (base + 1 <= 0 || base >= last) tap.f = 0;  // both taps on the same edge texel
  return tap;
}

// Bilinear value of channel `channel` of a texture with `texel` bytes per texel.
[[nodiscard]] inline float Bilinear(const platform::TextureView& view, std::uint32_t texel,
                                    std::uint32_t channel, const Tap& x, const Tap& y) {
  const std::uint8_t* row0 = view.row(y.i0);
  const std::uint8_t* row1 = view.row(y.i1);
  const float p00 = row0[x.i0 * texel + channel], p10 = row0[x.i1 * texel + channel];
  const float p01 = row1[x.i0 * texel + channel], p11 = row1[x.i1 * texel + channel];
  const float top = p00 + (p10 - p00) * x.f;
  const float bottom = p01 + (p11 - p01) * x.f;
  return (top + (bottom - top) * y.f) * kInv255;
}

// YUV (0..1 samples) to clamped RGB, alpha 1, with the picture's range.
[[nodiscard]] inline Rgba YuvToRgb(float y, float u, float v, bool full_range) {
  if (full_range) {
    u -= 0.5f;
    v -= 0.5f;
  } else {
    y = (y - 16.0f / 255.0f) * (255.0f / 219.0f);
    u = (u - 128.0f / 255.0f) * (255.0f / 224.0f);
    v = (v - 128.0f / 255.0f) * (255.0f / 224.0f);
  }
  return {std::clamp(y + 1.5748f * v, 0.0f, 1.0f),
          std::clamp(y - 0.1873f * u - 0.4681f * v, 0.0f, 1.0f),
          std::clamp(y + 1.8556f * u, 0.0f, 1.0f), 1.0f};
}

// The picture at (u, v): BGRA channels as stored (no alpha handling), or YUV converted to RGB.
[[nodiscard]] inline Rgba SampleRaw(const PictureRef& picture, double u, double v) {
  if (picture.pixel_format == 1) {
    const platform::TextureView& luma = *picture.view;
    const platform::TextureView& chroma = *picture.chroma;
    const Tap ly = TapAt(v, luma.height()), lx = TapAt(u, luma.width());
    const Tap cy = TapAt(v, chroma.height()), cx = TapAt(u, chroma.width());
    return YuvToRgb(Bilinear(luma, 1, 0, lx, ly), Bilinear(chroma, 2, 0, cx, cy),
                    Bilinear(chroma, 2, 1, cx, cy), picture.full_range);
  }
  if (picture.pixel_format == 2) {
    const platform::TextureView& packed = *picture.view;
    const double pw = packed.width();
    const double x = std::min(u * 2 * pw, 2 * pw - 0.0001);
    const double pair = std::floor(x / 2);
    const Tap py = TapAt(v, packed.height());
    const Tap px = TapAt((pair + 0.5) / pw, packed.width());
    const bool even = static_cast<std::int64_t>(std::floor(x)) % 2 == 0;
    const float luma = Bilinear(packed, 4, even ? 1 : 3, px, py);
    return YuvToRgb(luma, Bilinear(packed, 4, 0, px, py), Bilinear(packed, 4, 2, px, py),
                    picture.full_range);
  }
  const platform::TextureView& view = *picture.view;
  const Tap y = TapAt(v, view.height()), x = TapAt(u, view.width());
  return {Bilinear(view, 4, 2, x, y), Bilinear(view, 4, 1, x, y), Bilinear(view, 4, 0, x, y),
          Bilinear(view, 4, 3, x, y)};
}

// The BGRA texel at (x, y) as stored, without interpolation.
[[nodiscard]] inline Rgba TexelRaw(const platform::TextureView& view, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = view.row(y) + static_cast<std::size_t>(x) * 4;
  return {p[2] * kInv255, p[1] * kInv255, p[0] * kInv255, p[3] * kInv255};
}

inline void StoreBgra(std::uint8_t* p, const Rgba& c) {
  p[0] = ToUnorm(c.b);
  p[1] = ToUnorm(c.g);
  p[2] = ToUnorm(c.r);
  p[3] = ToUnorm(c.a);
}

// Pixels of a target of `size` whose centre lies in [origin, origin + extent): [begin, end).
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};
[[nodiscard]] inline Span CoveredPixels(double origin, double extent, std::uint32_t size) {
  // Centre px + 0.5 in [origin, origin + extent) <=> ceil(origin - 0.5) <= px < ceil(origin + extent - 0.5).
  const double first = std::ceil(origin - 0.5);
  const double last = std::ceil(origin + extent - 0.5);
  Span span;
  span.begin = static_cast<std::uint32_t>(std::clamp(first, 0.0, static_cast<double>(size)));
  span.end = static_cast<std::uint32_t>(std::clamp(last, 0.0, static_cast<double>(size)));
  if (span.end < span.begin) span.end = span.begin;
  return span;
}

}  // namespace quarnelo::render
