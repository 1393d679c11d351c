/*
 * Computes the weights of a blur pass and applies them to rows of pixels. TapsForStep folds
 * mirrored taps into integer weights per distance, MultipliersOf scales those for 16-bit high-half
 * products, and the Widen functions turn bytes or floats into the words that the convolutions
 * read. ConvolveRow, ConvolveRowPair and ConvolveOpaquePlanes then write BGRA bytes with AVX-512,
 * AVX2 or plain code, chosen from what the processor reports. The variants have to keep the same
 * products, truncation and rounding, or their bytes would differ. The only state kept between
 * calls is the cached processor checks and kernel choices.
 */
#include "render/blur_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnelo::render::blur {
namespace {

constexpr std::int32_t kOne = 1 << kWeightBits;
// The largest side weight is 16383, and 4 x 16383 = 65532 is still a uint16_t; 16384 would become
// 65536 and wrap to 0 in MultipliersOf.
constexpr std::int64_t kMostSideWeight = (1 << 14) - 1;  // x 4 still fits 16 bits

}  // namespace

Multipliers MultipliersOf(const SymmetricTaps& taps) {
  Multipliers m;
  // A centre weight is at most 32767, so the doubled value is at most 65534 and fits.
  m.centre = static_cast<std::uint16_t>(2 * taps.centre);
  // The cap keeps the fixed arrays from overflowing when a caller builds its own taps; entries
  // past it are dropped.
  m.count = std::min(taps.weights.size(), kMostDistances);
  for (std::size_t k = 0; k < m.count; ++k) {
    m.sides[k] = static_cast<std::uint16_t>(4 * taps.weights[k]);
    m.distances[k] = taps.distances[k];
  }
  // There are count + 1 truncated products, the centre's included, each losing half a unit on
  // average. With 16 distances this gives 128 + 17 / 2 = 136. At the cap of 100 it is 178, so the
  // largest sum, 65280, plus rounding is 65458 and does not wrap 16 bits.
  m.rounding = static_cast<std::uint16_t>(128 + (m.count + 1) / 2);
  return m;
}

namespace {

// Both arguments must fit 16 bits for the product to fit 32. For example, byte 200 widens to 25600
// and doubles to 51200; with a centre weight of 3380 the multiplier is 6760, and the high half is
// 5281, which is 20.63 in 1/256 steps of a byte.
inline std::uint16_t HighHalf(std::uint32_t value, std::uint32_t multiplier) {
  return static_cast<std::uint16_t>((value * multiplier) >> 16);
}

void ConvolvePlain(const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                   const std::uint16_t* const* plus, std::uint32_t begin, std::uint32_t pixels, std::uint8_t* out) {
  const std::size_t count = m.count;
  // The index counts channels, four to a pixel, and serves the widened inputs and the output bytes
  // alike. A nonzero begin lets a caller finish a row that it has partly written.
  for (std::size_t i = std::size_t{begin} * 4; i < std::size_t{pixels} * 4; i += 4) {
    std::uint16_t sum[4];
    for (int c = 0; c < 4; ++c) {
      // The centre is doubled so that it has the range of a mirrored pair, at most 2 x 32640 =
      // 65280.
      std::uint16_t s = HighHalf(2u * centre[i + c], m.centre);
      for (std::size_t k = 0; k < count; ++k) {
        s = static_cast<std::uint16_t>(s + HighHalf(std::uint32_t{minus[k][i + c]} + plus[k][i + c], m.sides[k]));
      }
      sum[c] = s;
    }
    // The minimum is taken on the unrounded sums and both get the same rounding, so a colour byte
    // cannot come out above its alpha byte, as premultiplied output requires. All four sums must
    // therefore be ready before the first byte is written.
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((std::min(sum[c], sum[3]) + m.rounding) >> 8);
    out[i + 3] = static_cast<std::uint8_t>((sum[3] + m.rounding) >> 8);
  }
}

// One channel of pixel x on planes, summed as ConvolvePlain sums a texel's channel.
inline std::uint16_t PlaneSum(const Multipliers& m, const OpaquePlane& plane, std::size_t x) {
  std::uint16_t s = HighHalf(2u * plane.centre[x], m.centre);
  for (std::size_t k = 0; k < m.count; ++k) {
    s = static_cast<std::uint16_t>(s + HighHalf(std::uint32_t{plane.minus[k][x]} + plane.plus[k][x], m.sides[k]));
  }
  return s;
}

// Colour sums of texels with alpha 255 never exceed the alpha's sum, so no minimum is taken.
void ConvolvePlanesPlain(const Multipliers& m, const OpaquePlane* planes, std::uint32_t begin, std::uint32_t pixels,
                         std::uint8_t* out) {
  for (std::size_t x = begin; x < pixels; ++x) {
    // Planes come as red, green, blue while the output is blue, green, red, so channel 0 reads
    // planes[2].
    for (int c = 0; c < 3; ++c) out[4 * x + c] = static_cast<std::uint8_t>((PlaneSum(m, planes[2 - c], x) + m.rounding) >> 8);
    // The constant is what the alpha sum would round to: truncation loses less than one unit per
    // product, at most 101 in all, and the rounding term of 128 plus half the product count more
    // than makes up for it.
    out[4 * x + 3] = 255;
  }
}

inline std::uint16_t UnitValueBits(float value) {
  // Clamping first bounds the result to 255 x 128 = 32640, so a doubled value still fits 16 bits.
  // With ties going to even, 0.5 becomes 127.5, then 128, then 16384.
  return static_cast<std::uint16_t>(std::lrint(std::clamp(value, 0.0f, 1.0f) * 255.0f) << 7);
}

// Forced inlining makes the body part of its caller, so the same loop is compiled with AVX2 inside
// WidenAvx2 and with the baseline instructions inside WidenRow.
inline __attribute__((always_inline)) void WidenBody(const std::uint8_t* __restrict in, std::size_t bytes,
                                                     std::uint16_t* __restrict out) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint16_t>(in[i] << 7);
}

// Whether texels (alpha in the top byte of each word) have colour where their alpha is 0.
inline __attribute__((always_inline)) bool ColourWithoutAlphaBody(const std::uint8_t* in, std::size_t bytes) {
  std::uint32_t any = 0;
  for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
    std::uint32_t texel;
    std::memcpy(&texel, in + i, 4);
    // One unsigned comparison covers both conditions. Texel 0 wraps to 0xFFFFFFFF and fails,
    // 0x00000001 to 0x00FFFFFF pass, and 0x01000000, which has alpha 1, becomes 0x00FFFFFF and
    // fails. Results are gathered with OR instead of leaving early, which keeps the loop free of
    // branches and easy to vectorise.
    any |= static_cast<std::uint32_t>(texel - 1u < 0x00FFFFFFu);
  }
  return any != 0;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void WidenAvx2(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out) {
  WidenBody(in, bytes, out);
}

__attribute__((target("avx2"))) bool ColourWithoutAlphaAvx2(const std::uint8_t* in, std::size_t bytes) {
  return ColourWithoutAlphaBody(in, bytes);
}

__attribute__((target("avx2"))) inline __m256i Load(const std::uint16_t* p) {
  // The load is the unaligned form because blocks may start at any pixel, as the overlapping last
  // block does.
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sums of 4 x `kRegisters` pixels from widened position i, four pixels to a register.
template <int kRegisters>
__attribute__((target("avx2"))) inline void Sums(const std::uint16_t* centre, const std::uint16_t* const* minus,
                                                 const std::uint16_t* const* plus, const Multipliers& m,
                                                 std::size_t i, __m256i* sums) {
  // The intrinsic takes a signed word, but the cast keeps the bits and mulhi_epu16 reads them as
  // unsigned, so multipliers above 32767 work.
  const __m256i centre_weight = _mm256_set1_epi16(static_cast<std::int16_t>(m.centre));
  for (int r = 0; r < kRegisters; ++r) {
    const __m256i c = Load(centre + i + 16 * r);
    sums[r] = _mm256_mulhi_epu16(_mm256_add_epi16(c, c), centre_weight);
  }
  // Distances form the outer loop, so each weight is broadcast once and used for the whole block.
  for (std::size_t k = 0; k < m.count; ++k) {
    const std::uint16_t* a = minus[k] + i;
    const std::uint16_t* b = plus[k] + i;
    const __m256i weight = _mm256_set1_epi16(static_cast<std::int16_t>(m.sides[k]));
    for (int r = 0; r < kRegisters; ++r) {
      // The additions may be the wrapping kind: a pair is at most 65280, and because the weights
      // sum to 2^15 the running sum does not pass 65280 either.
      sums[r] = _mm256_add_epi16(sums[r], _mm256_mulhi_epu16(_mm256_add_epi16(Load(a + 16 * r), Load(b + 16 * r)), weight));
    }
  }
}

// Colour = min(colour, alpha) of each pixel, rounded to bytes in the low half of each word.
__attribute__((target("avx2"))) inline __m256i Finish(__m256i sums, __m256i rounding) {
  // Bytes 6 and 7 are the fourth word of a lane's first pixel and 14 and 15 that of its second.
  // The shuffle copies each pixel's alpha sum over its four channels, so the minimum limits the
  // colours and leaves the alpha as it was.
  const __m256i alphas = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                          6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  const __m256i kept = _mm256_min_epu16(sums, _mm256_shuffle_epi8(sums, alphas));
  return _mm256_srli_epi16(_mm256_add_epi16(kept, rounding), 8);
}

// 4 x `kRegisters` pixels from pixel x.
template <int kRegisters>
__attribute__((target("avx2"))) inline void BlockAvx2(const Multipliers& m, const std::uint16_t* centre,
                                                      const std::uint16_t* const* minus, const std::uint16_t* const* plus,
                                                      __m256i rounding, std::uint32_t x, std::uint8_t* out) {
  // The same offset serves inputs and output, since a widened row has one word for each output
  // byte.
  const std::size_t i = std::size_t{x} * 4;
  __m256i sums[kRegisters];
  Sums<kRegisters>(centre, minus, plus, m, i, sums);
  for (int h = 0; h < kRegisters / 2; ++h) {
    // Finish leaves words of at most 255, so the saturating pack changes no value. It packs per
    // 128-bit lane, giving the quarters first-low, second-low, first-high, second-high; the
    // permute below swaps the middle two to restore pixel order.
    const __m256i packed = _mm256_packus_epi16(Finish(sums[2 * h], rounding), Finish(sums[2 * h + 1], rounding));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32 * h), _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

__attribute__((target("avx2"))) void ConvolveAvx2(const Multipliers& m, const std::uint16_t* centre,
                                                  const std::uint16_t* const* minus, const std::uint16_t* const* plus,
                                                  std::uint32_t pixels, std::uint8_t* out) {
  const __m256i rounding = _mm256_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  // Eight registers of four pixels make a block of 32. For a row of 50 pixels this loop covers 0
  // to 31, the next 32 to 47, and the overlapping block 34 to 49.
  for (; x + 32 <= pixels; x += 32) BlockAvx2<8>(m, centre, minus, plus, rounding, x, out);
  for (; x + 16 <= pixels; x += 16) BlockAvx2<4>(m, centre, minus, plus, rounding, x, out);
  if (x == pixels) return;
  // The last sixteen once more (each pixel depends on its inputs alone) rather than a plain remainder.
  if (pixels >= 16) return BlockAvx2<4>(m, centre, minus, plus, rounding, pixels - 16, out);
  // Reached only for rows under sixteen pixels, where x is still 0 and the plain kernel does the
  // whole row.
  ConvolvePlain(m, centre, minus, plus, x, pixels, out);
}

// The same with 512-bit registers of eight pixels each.
#define QUARNELO_AVX512 __attribute__((target("avx512f,avx512bw")))

QUARNELO_AVX512 inline __m512i Load512(const std::uint16_t* p) { return _mm512_loadu_si512(p); }

// Colour = min(colour, alpha), rounded to bytes, of 8 x `kRegisters` pixels. With `kStream`, whole
// cache lines go past the caches: a pass's output is read only after the pass.
template <int kRegisters, bool kStream = false>
QUARNELO_AVX512 inline void Store512(__m512i* sums, __m512i rounding, std::uint8_t* out) {
  // Each pixel's alpha sum under its four channels; packed halves back in pixel order.
  alignas(64) static constexpr std::uint8_t kAlphas[64] = {
      6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,
      6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15};
  const __m512i alphas = _mm512_load_si512(kAlphas);
  // Packing two registers alternates their 64-bit pieces, so the even positions hold the first
  // register's pixels and the odd ones the second's. This order gathers the evens and then the
  // odds.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  for (int r = 0; r < kRegisters; ++r) {
    // The sums are overwritten with their rounded bytes, so a caller cannot use them as sums
    // afterwards.
    sums[r] = _mm512_srli_epi16(_mm512_add_epi16(_mm512_min_epu16(sums[r], _mm512_shuffle_epi8(sums[r], alphas)), rounding), 8);
  }
  for (int h = 0; h < kRegisters / 2; ++h) {
    const __m512i packed = _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(sums[2 * h], sums[2 * h + 1]));
    std::uint8_t* to = out + 64 * h;
    // A streaming store faults on an address that is not 64-byte aligned, hence the test on each
    // line and the ordinary store otherwise. Streamed writes are weakly ordered, so a caller that
    // sets kStream must issue a store fence before handing the output on.
    if (kStream && reinterpret_cast<std::uintptr_t>(to) % 64 == 0) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(to), packed);
    } else {
      _mm512_storeu_si512(to, packed);
    }
  }
}

template <int kRegisters>
QUARNELO_AVX512 inline void Block512(const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                                     const std::uint16_t* const* plus, __m512i rounding, std::uint32_t x,
                                     std::uint8_t* out) {
  const std::size_t i = std::size_t{x} * 4;
  __m512i sums[kRegisters];
  const __m512i centre_weight = _mm512_set1_epi16(static_cast<std::int16_t>(m.centre));
  for (int r = 0; r < kRegisters; ++r) {
    const __m512i c = Load512(centre + i + 32 * r);
    sums[r] = _mm512_mulhi_epu16(_mm512_add_epi16(c, c), centre_weight);
  }
  // These are the same operations as in Sums, with 32 words to a register; a change to the
  // arithmetic here has to be made there and in ConvolvePlain too.
  for (std::size_t k = 0; k < m.count; ++k) {
    const std::uint16_t* a = minus[k] + i;
    const std::uint16_t* b = plus[k] + i;
    const __m512i weight = _mm512_set1_epi16(static_cast<std::int16_t>(m.sides[k]));
    for (int r = 0; r < kRegisters; ++r) {
      sums[r] = _mm512_add_epi16(sums[r], _mm512_mulhi_epu16(_mm512_add_epi16(Load512(a + 32 * r), Load512(b + 32 * r)), weight));
    }
  }
  Store512<kRegisters>(sums, rounding, out + i);
}

QUARNELO_AVX512 void Convolve512(const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                                 const std::uint16_t* const* plus, std::uint32_t pixels, std::uint8_t* out) {
  const __m512i rounding = _mm512_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  for (; x + 32 <= pixels; x += 32) Block512<4>(m, centre, minus, plus, rounding, x, out);
  for (; x + 16 <= pixels; x += 16) Block512<2>(m, centre, minus, plus, rounding, x, out);
  if (x == pixels) return;
  // The overlapping block rewrites some pixels with the bytes they already have, so it is harmless
  // as long as the output does not overlap the input rows.
  if (pixels >= 16) return Block512<2>(m, centre, minus, plus, rounding, pixels - 16, out);
  ConvolvePlain(m, centre, minus, plus, x, pixels, out);
}

// Rows ty and ty + 1 at once, 8 x `kRegisters` pixels from pixel x: going out by distance, the
// row at ty - d also serves ty + 1 at the next distance d + 1, and the row at ty + 1 + d serves ty
// at d + 1, so consecutive distances load each row once for both outputs.
template <int kRegisters>
QUARNELO_AVX512 inline void PairBlock512(const Multipliers& m, const std::uint16_t* const* rows, std::size_t reach,
                                         __m512i rounding, std::uint32_t x, std::uint8_t* out0, std::uint8_t* out1) {
  const std::size_t i = std::size_t{x} * 4;
  const __m512i centre_weight = _mm512_set1_epi16(static_cast<std::int16_t>(m.centre));
  // above: row ty - d of the last distance d; below: row ty + 1 + d.
  __m512i above[kRegisters], below[kRegisters], sums0[kRegisters], sums1[kRegisters];
  for (int r = 0; r < kRegisters; ++r) {
    // The two centre rows start as the rows of distance 0. If the first distance is 1, row ty + 1
    // is then already loaded as the plus row of ty, and row ty as the minus row of ty + 1.
    above[r] = Load512(rows[reach] + i + 32 * r);
    below[r] = Load512(rows[reach + 1] + i + 32 * r);
    sums0[r] = _mm512_mulhi_epu16(_mm512_add_epi16(above[r], above[r]), centre_weight);
    sums1[r] = _mm512_mulhi_epu16(_mm512_add_epi16(below[r], below[r]), centre_weight);
  }
  std::size_t previous = 0;
  for (std::size_t k = 0; k < m.count; ++k) {
    const std::size_t d = m.distances[k];
    const __m512i weight = _mm512_set1_epi16(static_cast<std::int16_t>(m.sides[k]));
    const std::uint16_t* up = rows[reach - d] + i;
    const std::uint16_t* down = rows[reach + 1 + d] + i;
    // Carried rows are valid only when distances follow one another. With distances 1, 2, 3, 5 the
    // steps to 1, 2 and 3 load two rows each, while at 5 the carried rows belong to distance 3, so
    // rows ty + 5 and ty - 4 are loaded afresh.
    if (d != previous + 1) {  // ty + d and ty + 1 - d are not the last distance's rows
      const std::uint16_t* plus0 = rows[reach + d] + i;
      const std::uint16_t* minus1 = rows[reach + 1 - d] + i;
      for (int r = 0; r < kRegisters; ++r) {
        below[r] = Load512(plus0 + 32 * r);
        above[r] = Load512(minus1 + 32 * r);
      }
    }
    for (int r = 0; r < kRegisters; ++r) {
      // The carried rows must be taken before the next two lines overwrite them with this
      // distance's outer rows.
      const __m512i plus0 = below[r], minus1 = above[r];
      above[r] = Load512(up + 32 * r);
      below[r] = Load512(down + 32 * r);
      // Row ty pairs its new upper row with the carried lower one; row ty + 1 does the reverse.
      // Addition is commutative, so the bytes match those of two separate ConvolveRow calls.
      sums0[r] = _mm512_add_epi16(sums0[r], _mm512_mulhi_epu16(_mm512_add_epi16(above[r], plus0), weight));
      sums1[r] = _mm512_add_epi16(sums1[r], _mm512_mulhi_epu16(_mm512_add_epi16(minus1, below[r]), weight));
    }
    previous = d;
  }
  Store512<kRegisters, true>(sums0, rounding, out0 + i);
  Store512<kRegisters, true>(sums1, rounding, out1 + i);
}

// REQUIRES: pixels >= 16.
QUARNELO_AVX512 void ConvolvePair512(const Multipliers& m, const std::uint16_t* const* rows, std::size_t reach,
                                     std::uint32_t pixels, std::uint8_t* out0, std::uint8_t* out1) {
  const __m512i rounding = _mm512_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  for (; x + 32 <= pixels; x += 32) PairBlock512<4>(m, rows, reach, rounding, x, out0, out1);
  for (; x + 16 <= pixels; x += 16) PairBlock512<2>(m, rows, reach, rounding, x, out0, out1);
  // One overlapping block finishes both rows. It starts at pixels - 16, which would wrap below
  // zero for a shorter row, hence the requirement above.
  if (x < pixels) PairBlock512<2>(m, rows, reach, rounding, pixels - 16, out0, out1);
  _mm_sfence();  // the streamed lines are seen before the rows are said to be done
}

// Red, green and blue sums of one block (bytes in the low half of each word) as BGRA texels with
// alpha 255, in pixel order: unpacking interleaves within 128-bit lanes, four texels at a time.
QUARNELO_AVX512 inline __m512i PlaneSums512(const Multipliers& m, const OpaquePlane& plane, std::size_t x,
                                            __m512i rounding) {
  // A plane has one word per pixel, so a register holds 32 pixels here instead of eight, and x is
  // used as the index without the factor of four.
  const __m512i c = Load512(plane.centre + x);
  __m512i s = _mm512_mulhi_epu16(_mm512_add_epi16(c, c), _mm512_set1_epi16(static_cast<std::int16_t>(m.centre)));
  for (std::size_t k = 0; k < m.count; ++k) {
    const __m512i pair = _mm512_add_epi16(Load512(plane.minus[k] + x), Load512(plane.plus[k] + x));
    s = _mm512_add_epi16(s, _mm512_mulhi_epu16(pair, _mm512_set1_epi16(static_cast<std::int16_t>(m.sides[k]))));
  }
  // Rounding happens per plane, before the channels are joined, and leaves each value in the low
  // byte of its word with the high byte clear for OpaqueBlock512 to fill.
  return _mm512_srli_epi16(_mm512_add_epi16(s, rounding), 8);
}

QUARNELO_AVX512 inline void OpaqueBlock512(const Multipliers& m, const OpaquePlane* planes, __m512i rounding,
                                           std::uint32_t x, std::uint8_t* out) {
  const __m512i r = PlaneSums512(m, planes[0], x, rounding), g = PlaneSums512(m, planes[1], x, rounding);
  const __m512i b = PlaneSums512(m, planes[2], x, rounding);
  // On this little-endian target the low byte of a word comes first in memory. Blue with green
  // above it, followed by red with 0xFF above it, therefore reads as B, G, R, A once the words are
  // interleaved.
  const __m512i blue_green = _mm512_or_si512(b, _mm512_slli_epi16(g, 8));
  const __m512i red_alpha = _mm512_or_si512(r, _mm512_set1_epi16(static_cast<std::int16_t>(0xFF00)));
  const __m512i low = _mm512_unpacklo_epi16(blue_green, red_alpha), high = _mm512_unpackhi_epi16(blue_green, red_alpha);
  std::uint8_t* to = out + std::size_t{x} * 4;
  // After unpacking, low holds pixels 0-3, 8-11, 16-19 and 24-27, and high holds the fours between
  // them. Indices 0-7 pick from low and 8-15 from high, so this store writes pixels 0 to 15 and
  // the next one 16 to 31.
  _mm512_storeu_si512(to, _mm512_permutex2var_epi64(low, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), high));
  _mm512_storeu_si512(to + 64, _mm512_permutex2var_epi64(low, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), high));
}

QUARNELO_AVX512 void ConvolvePlanes512(const Multipliers& m, const OpaquePlane* planes, std::uint32_t pixels,
                                       std::uint8_t* out) {
  const __m512i rounding = _mm512_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  for (; x + 32 <= pixels; x += 32) OpaqueBlock512(m, planes, rounding, x, out);
  if (x == pixels) return;
  // A block is 32 pixels wide here, so the overlap needs at least 32; shorter rows go to the plain
  // code from pixel 0.
  if (pixels >= 32) return OpaqueBlock512(m, planes, rounding, pixels - 32, out);
  ConvolvePlanesPlain(m, planes, x, pixels, out);
}

__attribute__((target("avx2"))) inline __m256i PlaneSumsAvx2(const Multipliers& m, const OpaquePlane& plane,
                                                             std::size_t x, __m256i rounding) {
  const __m256i c = Load(plane.centre + x);
  __m256i s = _mm256_mulhi_epu16(_mm256_add_epi16(c, c), _mm256_set1_epi16(static_cast<std::int16_t>(m.centre)));
  for (std::size_t k = 0; k < m.count; ++k) {
    const __m256i pair = _mm256_add_epi16(Load(plane.minus[k] + x), Load(plane.plus[k] + x));
    s = _mm256_add_epi16(s, _mm256_mulhi_epu16(pair, _mm256_set1_epi16(static_cast<std::int16_t>(m.sides[k]))));
  }
  return _mm256_srli_epi16(_mm256_add_epi16(s, rounding), 8);
}

__attribute__((target("avx2"))) inline void OpaqueBlockAvx2(const Multipliers& m, const OpaquePlane* planes,
                                                            __m256i rounding, std::uint32_t x, std::uint8_t* out) {
  const __m256i r = PlaneSumsAvx2(m, planes[0], x, rounding), g = PlaneSumsAvx2(m, planes[1], x, rounding);
  const __m256i b = PlaneSumsAvx2(m, planes[2], x, rounding);
  const __m256i blue_green = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
  const __m256i red_alpha = _mm256_or_si256(r, _mm256_set1_epi16(static_cast<std::int16_t>(0xFF00)));
  const __m256i low = _mm256_unpacklo_epi16(blue_green, red_alpha), high = _mm256_unpackhi_epi16(blue_green, red_alpha);
  auto* to = reinterpret_cast<__m256i*>(out + std::size_t{x} * 4);
  // Selector 0x20 joins the lower lanes, pixels 0-3 and 4-7, and 0x31 the upper lanes, pixels 8-11
  // and 12-15.
  _mm256_storeu_si256(to, _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(low, high, 0x31));
}

__attribute__((target("avx2"))) void ConvolvePlanesAvx2(const Multipliers& m, const OpaquePlane* planes,
                                                        std::uint32_t pixels, std::uint8_t* out) {
  const __m256i rounding = _mm256_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  for (; x + 16 <= pixels; x += 16) OpaqueBlockAvx2(m, planes, rounding, x, out);
  if (x == pixels) return;
  // With 40 pixels the loop writes 0 to 31 and this block 24 to 39.
  if (pixels >= 16) return OpaqueBlockAvx2(m, planes, rounding, pixels - 16, out);
  ConvolvePlanesPlain(m, planes, x, pixels, out);
}

// cvtps2dq rounds to nearest with ties to even, as lrint does in the default rounding mode.
__attribute__((target("avx2"))) void WidenUnitValuesAvx2(const float* in, std::size_t count, std::uint16_t* out) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(255.0f);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i words[2];
    for (int h = 0; h < 2; ++h) {
      // Values are clamped before scaling, so the converted integers lie in 0 to 255 and the
      // packing below does not saturate.
      const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(in + i + 8 * h), zero), one);
      words[h] = _mm256_cvtps_epi32(_mm256_mul_ps(v, scale));
    }
    // Packing works within 128-bit lanes: the middle quarters change places.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(words[0], words[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi16(packed, 7));
  }
  // The last values, fewer than sixteen, are converted one by one; UnitValueBits must round as the
  // vector loop does or a row's tail would differ from its body.
  for (; i < count; ++i) out[i] = UnitValueBits(in[i]);
}

// Widening and the check of WidenPremultipliedRow in one pass over the texels, sixteen at a time.
QUARNELO_AVX512 bool WidenPremultiplied512(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out) {
  const __m512i one = _mm512_set1_epi32(1), limit = _mm512_set1_epi32(0x00FFFFFF);
  __mmask16 colour_without_alpha = 0;
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    const __m512i texels = _mm512_loadu_si512(in + i);
    // This is the wraparound test of ColourWithoutAlphaBody on sixteen texels. The mask only
    // gathers bits, so widening goes on to the end of the row even after a bad texel.
    colour_without_alpha |= _mm512_cmplt_epu32_mask(_mm512_sub_epi32(texels, one), limit);
    // (Full masks spare GCC 12 the undefined merge source its own warning then reports.)
    const __m256i low = _mm512_maskz_extracti64x4_epi64(0xFF, texels, 0);
    const __m256i high = _mm512_maskz_extracti64x4_epi64(0xFF, texels, 1);
    _mm512_storeu_si512(out + i, _mm512_slli_epi16(_mm512_cvtepu8_epi16(low), 7));
    _mm512_storeu_si512(out + i + 32, _mm512_slli_epi16(_mm512_cvtepu8_epi16(high), 7));
  }
  // Fewer than 64 bytes remain, and i is a multiple of 64, so the tail starts on a texel boundary
  // for the check below.
  WidenBody(in + i, bytes - i, out + i);
  return colour_without_alpha == 0 && !ColourWithoutAlphaBody(in + i, bytes - i);
}

// The same sixteen lanes at a time; packing works within 128-bit lanes, which the permute undoes.
// (Full masks as above.)
QUARNELO_AVX512 void WidenUnitValues512(const float* in, std::size_t count, std::uint16_t* out) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), scale = _mm512_set1_ps(255.0f);
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m512i words[2];
    for (int h = 0; h < 2; ++h) {
      const __m512 v = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, _mm512_loadu_ps(in + i + 16 * h), zero), one);
      words[h] = _mm512_maskz_cvtps_epi32(kAll, _mm512_mul_ps(v, scale));
    }
    const __m512i packed = _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi32(words[0], words[1]));
    _mm512_storeu_si512(out + i, _mm512_slli_epi16(packed, 7));
  }
  // Up to 31 values are left, which the AVX2 version takes as at most one block of sixteen and
  // then singly.
  WidenUnitValuesAvx2(in + i, count - i, out + i);
}

bool HaveAvx2() {
  // A local static is initialised once even when several threads arrive together, so later calls
  // just read the answer. The explicit cpu_init matters if the first call comes during static
  // initialisation, before the runtime has filled in its feature data.
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

bool HaveAvx512() {
  static const bool have = [] {
    __builtin_cpu_init();
    // Both features are tested because the functions marked QUARNELO_AVX512 are compiled for both.
    return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512f") != 0;
  }();
  return have;
}
#endif

}  // namespace

std::optional<SymmetricTaps> TapsForStep(double step, bool* integral) {
  if (!std::isfinite(step)) return std::nullopt;
  step = std::fabs(step);
  // Tap i > 0 at d = i x step splits its weight between texels floor(d) and floor(d) + 1; tap -i
  // mirrors it, so one side says everything. What lands on the centre is left to it below.
  std::map<std::uint64_t, double> side;
  double total = 1.0;  // tap 0: exp(0), on the centre
  bool whole = true;
  for (int i = 1; i <= 8; ++i) {
    const double w = std::exp(-0.5 * i * i / 16.0);
    const double d = step * i, base = std::floor(d), f = d - base;
    // This bounds the distance before it is converted to an integer. The eighth tap is the
    // farthest, so steps beyond about 125,000 texels are refused.
    if (base > 1e6) return std::nullopt;
    whole = whole && f == 0;
    // The full weight of both mirrored taps is counted here, including any share that falls on the
    // centre, so the division below normalises over all 17 taps.
    total += 2 * w;
    const auto near = static_cast<std::uint64_t>(base);
    // At step 1.5, tap 1 lies at 1.5 and gives half its weight to distance 1 and half to 2, while
    // tap 2 lies at 3 and gives all of it there. At step 0.5, half of tap 1 would fall on distance
    // 0; it is not stored and so reaches the centre through the subtraction below.
    if (near > 0) side[near] += w * (1 - f);
    if (f > 0) side[near + 1] += w * f;
  }
  SymmetricTaps taps;
  std::int64_t outer = 0;
  for (const auto& [distance, w] : side) {
    // At step 1 the total is about 9.694, so distance 1 gets about 0.969 / 9.694 x 32768 = 3276.
    const auto fixed = static_cast<std::int64_t>(std::lround(w / total * kOne));
    // A weight that rounds to nothing would cost a multiply per channel for no effect; the little
    // it stood for goes to the centre.
    if (fixed == 0) continue;
    if (fixed > kMostSideWeight) return std::nullopt;
    taps.distances.push_back(static_cast<std::uint32_t>(distance));
    taps.weights.push_back(static_cast<std::int16_t>(fixed));
    outer += fixed;
  }
  const std::int64_t middle = kOne - 2 * outer;
  // At step 0 no side weight exists, so the middle is 32768, one more than an int16_t holds, and
  // there is no result. Eight taps touching at most two distances each give at most sixteen
  // entries, well under the array limit.
  if (middle < 0 || middle > 0x7FFF || taps.weights.size() > kMostDistances) return std::nullopt;
  taps.centre = static_cast<std::int16_t>(middle);  // what the others leave: the sum stays exact
  // Written only on success; when nothing is returned the caller's flag keeps its old value.
  if (integral != nullptr) *integral = whole;
  return taps;
}

void WidenRow(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out) {
#if defined(__x86_64__)
  if (HaveAvx2()) return WidenAvx2(in, bytes, out);
#endif
  WidenBody(in, bytes, out);
}

bool WidenPremultipliedRow(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out) {
#if defined(__x86_64__)
  if (HaveAvx512()) return WidenPremultiplied512(in, bytes, out);
#endif
  // Without AVX-512 the row is read twice, once to widen and once to check, so the output is
  // complete whatever the check returns.
  WidenRow(in, bytes, out);
#if defined(__x86_64__)
  if (HaveAvx2()) return !ColourWithoutAlphaAvx2(in, bytes);
#endif
  return !ColourWithoutAlphaBody(in, bytes);
}

void WidenUnitValues(const float* in, std::size_t count, std::uint16_t* out) {
#if defined(__x86_64__)
  if (HaveAvx512()) return WidenUnitValues512(in, count, out);
  if (HaveAvx2()) return WidenUnitValuesAvx2(in, count, out);
#endif
  for (std::size_t i = 0; i < count; ++i) out[i] = UnitValueBits(in[i]);
}

bool HasKernel(Kernel kernel) {
  switch (kernel) {
    case Kernel::kPlain:
      return true;
#if defined(__x86_64__)
    case Kernel::kAvx2:
      return HaveAvx2();
    case Kernel::kAvx512:
      return HaveAvx512();
#endif
    // In a build for another processor family the vector kernels have no case of their own and
    // land here.
    default:
      return false;
  }
}

void ConvolveRowWith(Kernel kernel, const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                     const std::uint16_t* const* plus, std::uint32_t pixels, std::uint8_t* out) {
#if defined(__x86_64__)
  // The processor is not checked here: asking for a kernel it lacks would execute unsupported
  // instructions.
  if (kernel == Kernel::kAvx512) return Convolve512(m, centre, minus, plus, pixels, out);
  if (kernel == Kernel::kAvx2) return ConvolveAvx2(m, centre, minus, plus, pixels, out);
#endif
  ConvolvePlain(m, centre, minus, plus, 0, pixels, out);
}

void ConvolveOpaquePlanesWith(Kernel kernel, const Multipliers& m, const OpaquePlane* planes, std::uint32_t pixels,
                              std::uint8_t* out) {
#if defined(__x86_64__)
  if (kernel == Kernel::kAvx512) return ConvolvePlanes512(m, planes, pixels, out);
  if (kernel == Kernel::kAvx2) return ConvolvePlanesAvx2(m, planes, pixels, out);
#endif
  ConvolvePlanesPlain(m, planes, 0, pixels, out);
}

void ConvolveOpaquePlanes(const Multipliers& m, const OpaquePlane* planes, std::uint32_t pixels, std::uint8_t* out) {
  // The choice is made on the first call and kept for the life of the process, so rows do not
  // repeat the detection.
  static const Kernel best = HasKernel(Kernel::kAvx512) ? Kernel::kAvx512
                             : HasKernel(Kernel::kAvx2) ? Kernel::kAvx2
                                                        : Kernel::kPlain;
  ConvolveOpaquePlanesWith(best, m, planes, pixels, out);
}

void ConvolveRowPair(const Multipliers& m, const std::uint16_t* const* rows, std::uint32_t pixels, std::uint8_t* out0,
                     std::uint8_t* out1) {
  // The last distance is the reach only because distances ascend. Without any distances it is 0
  // and the two rows are rows[0] and rows[1].
  const std::size_t reach = m.count == 0 ? 0 : m.distances[m.count - 1];
#if defined(__x86_64__)
  // Narrower rows take the path below, as the pair kernel cannot place its overlapping block in
  // them.
  if (HaveAvx512() && pixels >= 16) return ConvolvePair512(m, rows, reach, pixels, out0, out1);
#endif
  // Entries from m.count on stay uninitialised, which is fine because the kernels read just the
  // first m.count pointers.
  std::array<const std::uint16_t*, kMostDistances> minus, plus;
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t k = 0; k < m.count; ++k) {
      // Row 0 at the farthest distance reads rows[0], and row 1 reads up to rows[2 x reach + 1],
      // so the caller must supply 2 x reach + 2 pointers. With reach 3 that is eight, with the
      // centres at rows[3] and rows[4].
      minus[k] = rows[reach + row - m.distances[k]];
      plus[k] = rows[reach + row + m.distances[k]];
    }
    ConvolveRow(m, rows[reach + row], minus.data(), plus.data(), pixels, row == 0 ? out0 : out1);
  }
}

void ConvolveRow(const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                 const std::uint16_t* const* plus, std::uint32_t pixels, std::uint8_t* out) {
  static const Kernel best = HasKernel(Kernel::kAvx512) ? Kernel::kAvx512
                             : HasKernel(Kernel::kAvx2) ? Kernel::kAvx2
                                                        : Kernel::kPlain;
  ConvolveRowWith(best, m, centre, minus, plus, pixels, out);
}

}  // namespace quarnelo::render::blur
