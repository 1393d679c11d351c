#include "render/yuv_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/bilinear_rows.h"

namespace quarnelo::render::yuv {
namespace {

constexpr std::int32_t kOne = 1 << kWeightBits;
constexpr int kCoefficientBits = 13;
constexpr int kResultShift = 8 + kCoefficientBits;  // 8.8 samples times 1/8192 coefficients

// BT.709 in byte units on 8.8 samples: y' = Y - y_offset, u' = U - c_offset, v' = V - c_offset;
// R = y' luma + v' rv, G = y' luma - u' gu - v' gv, B = y' luma + u' bu.
struct Coefficients {
  std::int32_t y_offset, c_offset, luma, rv, gu, gv, bu;
};

std::int32_t Fixed(double value) { return static_cast<std::int32_t>(std::lround(value * (1 << kCoefficientBits))); }

Coefficients CoefficientsFor(bool full_range) {
  // Full range takes chroma about 0.5 (127.5 in bytes); limited range stretches 16..235 and 16..240.
  const double y_gain = full_range ? 1.0 : 255.0 / 219.0, c_gain = full_range ? 1.0 : 255.0 / 224.0;
  return {full_range ? 0 : 16 * 256,  full_range ? 32640 : 128 * 256, Fixed(y_gain),
          Fixed(1.5748 * c_gain),     Fixed(0.1873 * c_gain),         Fixed(0.4681 * c_gain),
          Fixed(1.8556 * c_gain)};
}

inline __attribute__((always_inline)) void BlendRowBody(const std::uint8_t* __restrict row0,
                                                        const std::uint8_t* __restrict row1, std::int32_t weight,
                                                        std::size_t count, std::uint32_t* __restrict out) {
  const std::int32_t first = kOne - weight;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint32_t>((row0[i] * first + row1[i] * weight + 8) >> 4);
  }
}

inline __attribute__((always_inline)) std::int32_t Mix(const std::uint32_t* values, std::uint32_t a, std::uint32_t b,
                                                        std::int32_t weight) {
  return (static_cast<std::int32_t>(values[a]) * (kOne - weight) + static_cast<std::int32_t>(values[b]) * weight +
          kOne / 2) >> kWeightBits;
}

inline __attribute__((always_inline)) std::uint32_t Byte(std::int32_t value) {
  return static_cast<std::uint32_t>(std::clamp(value >> kResultShift, 0, 255));
}

inline __attribute__((always_inline)) void PixelsBody(const Columns& c, const Coefficients& k,
                                                      const std::uint32_t* __restrict luma,
                                                      const std::uint32_t* __restrict chroma,
                                                      std::uint8_t* __restrict out) {
  const std::size_t count = c.luma0.size();
  const std::uint32_t* __restrict l0 = c.luma0.data();
  const std::uint32_t* __restrict l1 = c.luma1.data();
  const std::uint32_t* __restrict c0 = c.chroma0.data();
  const std::uint32_t* __restrict c1 = c.chroma1.data();
  const std::int32_t* __restrict lw = c.luma_weight.data();
  const std::int32_t* __restrict cw = c.chroma_weight.data();
  const std::uint32_t vo = c.v_offset;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t y = Mix(luma, l0[i], l1[i], lw[i]) - k.y_offset;
    const std::int32_t u = Mix(chroma, c0[i], c1[i], cw[i]) - k.c_offset;
    const std::int32_t v = Mix(chroma, c0[i] + vo, c1[i] + vo, cw[i]) - k.c_offset;
    const std::int32_t base = y * k.luma + (1 << (kResultShift - 1));
    const std::uint32_t texel = Byte(base + u * k.bu) | Byte(base - u * k.gu - v * k.gv) << 8 |
                                Byte(base + v * k.rv) << 16 | 0xFF000000u;
    std::memcpy(out + i * 4, &texel, 4);
  }
}

inline __attribute__((always_inline)) void ConvertBody(const Columns& columns, const Coefficients& k,
                                                       const RowSources& s, std::uint32_t* luma,
                                                       std::uint32_t* chroma, std::uint8_t* out) {
  BlendRowBody(s.luma0 + columns.luma_first, s.luma1 + columns.luma_first, s.luma_weight, columns.luma_bytes, luma);
  if (s.chroma0 != nullptr) {
    BlendRowBody(s.chroma0 + columns.chroma_first, s.chroma1 + columns.chroma_first, s.chroma_weight,
                 columns.chroma_bytes, chroma);
  }
  PixelsBody(columns, k, luma, s.chroma0 != nullptr ? chroma : luma, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void ConvertAvx2(const Columns& columns, const Coefficients& k, const RowSources& s,
                                                 std::uint32_t* luma, std::uint32_t* chroma, std::uint8_t* out) {
  ConvertBody(columns, k, s, luma, chroma, out);
}
#endif

void ConvertPlain(const Columns& columns, const Coefficients& k, const RowSources& s, std::uint32_t* luma,
                  std::uint32_t* chroma, std::uint8_t* out) {
  ConvertBody(columns, k, s, luma, chroma, out);
}

// Appends one pixel's pair of sample indexes and weight.
void Put(std::vector<std::uint32_t>& first, std::vector<std::uint32_t>& second, std::vector<std::int32_t>& weights,
         std::size_t a, std::size_t b, std::int32_t weight) {
  first.push_back(static_cast<std::uint32_t>(a));
  second.push_back(static_cast<std::uint32_t>(b));
  weights.push_back(weight);
}

}  // namespace

std::int32_t WeightOf(const Tap& tap) {
  return tap.i1 == tap.i0 ? 0 : static_cast<std::int32_t>(std::lround(tap.f * kOne));
}

Columns Nv12Columns(const std::vector<Tap>& luma, const std::vector<Tap>& chroma) {
  Columns c;
  if (luma.empty()) return c;
  // Taps move left to right, so the first pixel's first texel and the last one's second bound them.
  const std::size_t lf = luma.front().i0, cf = chroma.front().i0;
  c.luma_first = lf;
  c.luma_bytes = std::max<std::size_t>(luma.back().i1, luma.back().i0) - lf + 1;
  c.chroma_first = cf * 2;
  c.chroma_bytes = (std::max<std::size_t>(chroma.back().i1, chroma.back().i0) - cf + 1) * 2;
  c.v_offset = 1;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    Put(c.luma0, c.luma1, c.luma_weight, luma[i].i0 - lf, luma[i].i1 - lf, WeightOf(luma[i]));
    Put(c.chroma0, c.chroma1, c.chroma_weight, (chroma[i].i0 - cf) * 2, (chroma[i].i1 - cf) * 2, WeightOf(chroma[i]));
  }
  return c;
}

Columns PackedColumns(const std::vector<Tap>& pairs, const std::vector<std::uint8_t>& luma_channel) {
  Columns c;
  if (pairs.empty()) return c;
  const std::size_t first = pairs.front().i0;
  c.luma_first = first * 4;
  c.luma_bytes = (std::max<std::size_t>(pairs.back().i1, pairs.back().i0) - first + 1) * 4;
  c.v_offset = 2;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t a = (pairs[i].i0 - first) * 4, b = (pairs[i].i1 - first) * 4;
    const std::int32_t w = WeightOf(pairs[i]);
    Put(c.luma0, c.luma1, c.luma_weight, a + luma_channel[i], b + luma_channel[i], w);
    Put(c.chroma0, c.chroma1, c.chroma_weight, a, b, w);
  }
  return c;
}

void ConvertRow(const Columns& columns, bool full_range, const RowSources& sources, std::vector<std::uint32_t>& scratch,
                std::uint8_t* out) {
  if (columns.luma0.empty()) return;
  scratch.resize(columns.luma_bytes + columns.chroma_bytes);
  const Coefficients k = CoefficientsFor(full_range);
  std::uint32_t* luma = scratch.data();
  std::uint32_t* chroma = scratch.data() + columns.luma_bytes;
#if defined(__x86_64__)
  if (bilinear::HaveAvx2()) return ConvertAvx2(columns, k, sources, luma, chroma, out);
#endif
  ConvertPlain(columns, k, sources, luma, chroma, out);
}

}  // namespace quarnelo::render::yuv
