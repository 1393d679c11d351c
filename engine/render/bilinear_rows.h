// Fixed-point bilinear row kernels for BGRA pictures read with the renderer's sampling rules
// (picture_sampling.h), shared by the compositor's opaque draws and the output scaler.
//
// A target row is made in two steps: `BlendRows` mixes the two source rows of the row's vertical
// tap over the columns it needs, `BlendColumns` mixes each target pixel's two texels of that row.
//
// Thread-safety: pure functions; any number of threads at once on different outputs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "render/picture_sampling.h"

namespace quarnelo::render::bilinear {

// Fixed point: both axes weigh their second texel in 1/256 steps (the first gets 256 - w). The
// vertical blend of a channel, a x (256 - wy) + b x wy, is at most 255 x 256 and is kept halved
// in 16 bits; the horizontal blend of two such values then fits a 16 x 16 -> 32-bit multiply-add,
// and the channel is (sum + 2^14) >> 15. Every step is integer arithmetic on the same numbers in
// the vector and the plain kernels, so they agree to the bit, and one band or many give the same
// bytes. The weights' rounding moves a channel by less than one step of 255 against the exact
// bilinear value; ratios whose taps fall on 1/256 (1080p to 720p, to 1280 x 1024) are exact.
inline constexpr int kBilinearOne = 256;

// The weight of a tap's second texel; 0 for an edge tap, whose second texel is its first.
[[nodiscard]] inline std::uint16_t BilinearWeight(const Tap& tap) {
  return tap.i1 == tap.i0 ? 0 : static_cast<std::uint16_t>(std::lround(tap.f * kBilinearOne));
}

// Vertical pass over `count` bytes of two source rows into halved 16-bit values.
inline void BlendRowsPlain(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t wy, std::size_t count,
                    std::uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>((row0[i] * (kBilinearOne - wy) + row1[i] * wy) >> 1);
  }
}

// Horizontal pass: target pixel x blends pixels x0[x] and x0[x] + 1 of the blended row with the
// pair of weights at weights[8 x] (first, second, first, second, ...).
inline void BlendColumnsPlain(const std::uint16_t* blended, const std::uint32_t* x0, const std::int16_t* weights,
                       std::uint32_t begin, std::uint32_t width, std::uint8_t* out) {
  for (std::uint32_t x = begin; x < width; ++x) {
    const std::uint16_t* a = blended + static_cast<std::size_t>(x0[x]) * 4;
    const std::int16_t* w = weights + static_cast<std::size_t>(x) * 8;
    for (int c = 0; c < 4; ++c) {
      const std::int32_t sum = a[c] * w[2 * c] + a[4 + c] * w[2 * c + 1];
      out[static_cast<std::size_t>(x) * 4 + c] = static_cast<std::uint8_t>((sum + (1 << 14)) >> 15);
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void BlendRowsAvx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                    std::uint32_t wy, std::size_t count, std::uint16_t* out) {
  const __m256i first = _mm256_set1_epi16(static_cast<std::int16_t>(kBilinearOne - wy));
  const __m256i second = _mm256_set1_epi16(static_cast<std::int16_t>(wy));
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + i)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, first), _mm256_mullo_epi16(b, second));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srli_epi16(sum, 1));
  }
  BlendRowsPlain(row0 + i, row1 + i, wy, count - i, out + i);
}

// Two target pixels per step: each 128-bit lane holds the channels of one pixel pair (a0..a3,
// b0..b3), reordered into (a0, b0, a1, b1, ...) for the multiply-add with the pixel's weights.
__attribute__((target("avx2"))) inline void BlendColumnsAvx2(const std::uint16_t* blended, const std::uint32_t* x0,
                                                       const std::int16_t* weights, std::uint32_t width,
                                                       std::uint8_t* out) {
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i half = _mm256_set1_epi32(1 << 14);
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    __m256i pairs[2];
    for (int k = 0; k < 2; ++k) {
      const auto* p0 = reinterpret_cast<const __m128i*>(blended + static_cast<std::size_t>(x0[x + 2 * k]) * 4);
      const auto* p1 = reinterpret_cast<const __m128i*>(blended + static_cast<std::size_t>(x0[x + 2 * k + 1]) * 4);
      const __m256i texels = _mm256_shuffle_epi8(_mm256_loadu2_m128i(p1, p0), order);
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + static_cast<std::size_t>(x + 2 * k) * 8));
      pairs[k] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(texels, w), half), 15);
    }
    // Lanes: [x, x+2] and [x+1, x+3] after the packs; put them back in order.
    const __m256i words = _mm256_packs_epi32(pairs[0], pairs[1]);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4), _mm256_castsi256_si128(ordered));
  }
  BlendColumnsPlain(blended, x0, weights, x, width, out);
}

inline bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

inline void BlendRows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t wy, std::size_t count,
               std::uint16_t* out) {
#if defined(__x86_64__)
  if (HaveAvx2()) return BlendRowsAvx2(row0, row1, wy, count, out);
#endif
  BlendRowsPlain(row0, row1, wy, count, out);
}

inline void BlendColumns(const std::uint16_t* blended, const std::uint32_t* x0, const std::int16_t* weights,
                  std::uint32_t width, std::uint8_t* out) {
#if defined(__x86_64__)
  if (HaveAvx2()) return BlendColumnsAvx2(blended, x0, weights, width, out);
#endif
  BlendColumnsPlain(blended, x0, weights, 0, width, out);
}


// The weights of a target pixel whose first texel's second weight is `w`, as BlendColumns reads them.
inline void PutColumnWeights(std::uint16_t w, std::int16_t* out) {
  for (int c = 0; c < 4; ++c) {
    out[2 * c] = static_cast<std::int16_t>(kBilinearOne - w);
    out[2 * c + 1] = static_cast<std::int16_t>(w);
  }
}

}  // namespace quarnelo::render::bilinear
