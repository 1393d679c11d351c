/*
 * Converts rows of video samples to four-byte pixels in the memory order blue, green, red, alpha,
 * using BT.709 integer arithmetic. For scaled pictures, Nv12Columns or PackedColumns turns
 * horizontal taps into a table of sample indexes and weights, which can serve many rows.
 * ConvertRow then blends two source rows into the caller's scratch memory and mixes two columns of
 * the result for each pixel. Pictures at their own size skip the tables and go through the two
 * AtOwnSize functions, which use vector loops where the processor has them and finish the
 * remaining pixels one by one. The vector and plain paths must give the same bytes.
 */
#include "render/yuv_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/bilinear_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnelo::render::yuv {
namespace {

// The weight of a whole sample; the two weights of a blend add up to it.
constexpr std::int32_t kOne = 1 << kWeightBits;
constexpr int kCoefficientBits = 13;
// The product carries 8 fraction bits from the sample and 13 from the coefficient, so shifting by
// 21 returns to whole bytes.
constexpr int kResultShift = 8 + kCoefficientBits;  // 8.8 samples times 1/8192 coefficients

// BT.709 in byte units on 8.8 samples: y' = Y - y_offset, u' = U - c_offset, v' = V - c_offset;
// R = y' luma + v' rv, G = y' luma - u' gu - v' gv, B = y' luma + u' bu.
struct Coefficients {
  // The offsets are in 1/256 of a byte, the remaining factors in 1/8192. The green factors are
  // stored positive and subtracted where they are used.
  std::int32_t y_offset, c_offset, luma, rv, gu, gv, bu;
};

// Rounds to the nearest 1/8192: 1.0 becomes 8192, and the limited-range luma gain 255/219 becomes
// 9539.
std::int32_t Fixed(double value) { return static_cast<std::int32_t>(std::lround(value * (1 << kCoefficientBits))); }

Coefficients CoefficientsFor(bool full_range) {
  // Full range takes chroma about 0.5 (127.5 in bytes); limited range stretches 16..235 and 16..240.
  const double y_gain = full_range ? 1.0 : 255.0 / 219.0, c_gain = full_range ? 1.0 : 255.0 / 224.0;
  // 32640 is 127.5 x 256. The largest factor, the limited-range blue one, is 17305; the vector
  // code for pictures at their own size packs these factors into signed 16-bit halves, so they
  // must stay below 32768.
  return {full_range ? 0 : 16 * 256,  full_range ? 32640 : 128 * 256, Fixed(y_gain),
          Fixed(1.5748 * c_gain),     Fixed(0.1873 * c_gain),         Fixed(0.4681 * c_gain),
          Fixed(1.8556 * c_gain)};
}

// Forced inline so that the loop is compiled again inside the AVX2 function with that instruction
// set. The output must not overlap the source rows, or __restrict is broken.
inline __attribute__((always_inline)) void BlendRowBody(const std::uint8_t* __restrict row0,
                                                        const std::uint8_t* __restrict row1, std::int32_t weight,
                                                        std::size_t count, std::uint32_t* __restrict out) {
  const std::int32_t first = kOne - weight;
  for (std::size_t i = 0; i < count; ++i) {
    // The weights add up to kOne, and with kOne at 4096 the shift by 4 leaves 8.8 samples. Bytes
    // 100 and 200 with weight 1024 give 100 x 3072 + 200 x 1024 = 512000, then 32000, which is 125
    // x 256.
    out[i] = static_cast<std::uint32_t>((row0[i] * first + row1[i] * weight + 8) >> 4);
  }
}

inline __attribute__((always_inline)) std::int32_t Mix(const std::uint32_t* values, std::uint32_t a, std::uint32_t b,
                                                        std::int32_t weight) {
  // Adding half of kOne rounds to nearest. The largest 8.8 sample, 65280, times 4096 is about 267
  // million, well within 32 bits.
  return (static_cast<std::int32_t>(values[a]) * (kOne - weight) + static_cast<std::int32_t>(values[b]) * weight +
          kOne / 2) >> kWeightBits;
}

inline __attribute__((always_inline)) std::uint32_t Byte(std::int32_t value) {
  // The clamp is needed because strong chroma can push a channel below 0 or above 255. The caller
  // has already added the rounding half.
  return static_cast<std::uint32_t>(std::clamp(value >> kResultShift, 0, 255));
}

// The indexes in `c` count from the start of the blended rows, not of the source rows. For packed
// pictures `luma` and `chroma` are the same array, which __restrict permits because neither is
// written here.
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
    // V lies a fixed distance after U, 1 for NV12 and 2 for packed pairs, so it shares U's indexes
    // and weight.
    const std::int32_t v = Mix(chroma, c0[i] + vo, c1[i] + vo, cw[i]) - k.c_offset;
    // Luma and the rounding half are common to the three channels. Limited-range white, Y = 235,
    // gives 219 x 256 x 9539 plus the half, which shifts down to 255. Even with the largest chroma
    // term the sum stays near 1.15 billion, inside a signed 32-bit value.
    const std::int32_t base = y * k.luma + (1 << (kResultShift - 1));
    const std::uint32_t texel = Byte(base + u * k.bu) | Byte(base - u * k.gu - v * k.gv) << 8 |
                                Byte(base + v * k.rv) << 16 | 0xFF000000u;
    // The copy works for an output address of any alignment; on a little-endian machine blue lands
    // in the first byte.
    std::memcpy(out + i * 4, &texel, 4);
  }
}

inline __attribute__((always_inline)) void ConvertBody(const Columns& columns, const Coefficients& k,
                                                       const RowSources& s, std::uint32_t* luma,
                                                       std::uint32_t* chroma, std::uint8_t* out) {
  BlendRowBody(s.luma0 + columns.luma_first, s.luma1 + columns.luma_first, s.luma_weight, columns.luma_bytes, luma);
  // A null chroma0 marks a packed picture, whose chroma sits in the same bytes as its luma. One
  // blended row then serves as both inputs of PixelsBody.
  if (s.chroma0 != nullptr) {
    BlendRowBody(s.chroma0 + columns.chroma_first, s.chroma1 + columns.chroma_first, s.chroma_weight,
                 columns.chroma_bytes, chroma);
  }
  PixelsBody(columns, k, luma, s.chroma0 != nullptr ? chroma : luma, out);
}

#if defined(__x86_64__)
// May run only after HaveAvx2 has returned true. It shares its body with ConvertPlain, so the
// integer results match.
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
  // The three vectors grow together, so entry i of each describes pixel i.
  first.push_back(static_cast<std::uint32_t>(a));
  second.push_back(static_cast<std::uint32_t>(b));
  weights.push_back(weight);
}

// ---- Pictures at their own size: 12.4 values (bytes x 16), one rounding at the end.

constexpr int kOwnSizeShift = 4 + kCoefficientBits;

struct OwnSizeOffsets {
  std::int32_t y, c;  // in 1/16 of a byte: limited 16 and 128, full 0 and 127.5
};

// 2040 is 127.5 x 16, the full-range chroma centre, which is exact in this format; 256 and 2048
// are 16 x 16 and 128 x 16.
OwnSizeOffsets OwnSizeOffsetsFor(bool full_range) { return full_range ? OwnSizeOffsets{0, 2040} : OwnSizeOffsets{256, 2048}; }

inline std::uint32_t OwnSizeByte(std::int32_t value) {
  return static_cast<std::uint32_t>(std::clamp(value >> kOwnSizeShift, 0, 255));
}

// One pixel from luma and chroma in 1/16 of a byte, offsets already taken off.
inline void OwnSizePixel(std::int32_t y, std::int32_t u, std::int32_t v, const Coefficients& k, std::uint8_t* out) {
  // Limited-range white is (235 - 16) x 16 = 3504; times 9539, plus the half of 65536, it shifts
  // down by 17 to 255.
  const std::int32_t base = y * k.luma + (1 << (kOwnSizeShift - 1));
  const std::uint32_t texel = OwnSizeByte(base + u * k.bu) | OwnSizeByte(base - u * k.gu - v * k.gv) << 8 |
                              OwnSizeByte(base + v * k.rv) << 16 | 0xFF000000u;
  std::memcpy(out, &texel, 4);
}

// 3 near + far for `count` bytes of two chroma rows, in 1/4 of a byte.
inline __attribute__((always_inline)) void BlendChromaBody(const std::uint8_t* __restrict near,
                                                           const std::uint8_t* __restrict far, std::size_t count,
                                                           std::uint16_t* __restrict out) {
  // The maximum is 4 x 255 = 1020. The later horizontal 3 to 1 mix multiplies the scale by 4
  // again, reaching at most 4080, which is 255 x 16.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(3 * near[i] + far[i]);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void BlendChromaAvx2(const std::uint8_t* near, const std::uint8_t* far,
                                                     std::size_t count, std::uint16_t* out) {
  BlendChromaBody(near, far, count, out);
}
#endif

// The NV12 chroma rows blended vertically as U, V pairs for the chroma columns from `base` on,
// each clamped to the plane.
void BlendChromaRows(const std::uint8_t* near, const std::uint8_t* far, std::int64_t base, std::size_t columns,
                     std::uint32_t chroma_width, std::uint16_t* out) {
  // Columns off either end repeat the edge sample. `chroma_width` must be at least 1, since
  // std::clamp needs its lower bound not to exceed the upper.
  const auto clamped = [&](std::int64_t i) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(base + i, 0, std::int64_t{chroma_width} - 1));
  };
  // The number of leading columns that lie left of the plane: 1 when base is -1, which happens for
  // a first pixel of 0 or 1.
  const auto inside_begin = static_cast<std::size_t>(std::clamp<std::int64_t>(-base, 0, static_cast<std::int64_t>(columns)));
  // With base -1, 6 columns and a plane 4 wide, the inside run is 1 to 5: entry 0 repeats column 0
  // and entry 5 repeats column 3. The lower bound keeps the run from having a negative length.
  const auto inside_end = static_cast<std::size_t>(
      std::clamp<std::int64_t>(std::int64_t{chroma_width} - base, static_cast<std::int64_t>(inside_begin),
                               static_cast<std::int64_t>(columns)));
  for (std::size_t i = 0; i < columns; ++i) {
    if (i == inside_begin && inside_end > inside_begin) {  // the columns on the plane, in one loop
      const std::size_t k = clamped(static_cast<std::int64_t>(i)) * 2, bytes = (inside_end - inside_begin) * 2;
#if defined(__x86_64__)
      if (bilinear::HaveAvx2()) {
        BlendChromaAvx2(near + k, far + k, bytes, out + 2 * i);
      } else {
        BlendChromaBody(near + k, far + k, bytes, out + 2 * i);
      }
#else
      BlendChromaBody(near + k, far + k, bytes, out + 2 * i);
#endif
      // The loop's own increment then moves on to inside_end, the first column past the run.
      i = inside_end - 1;
      continue;
    }
    const std::size_t k = clamped(static_cast<std::int64_t>(i)) * 2;
    // An edge column is blended alone, as two bytes: one U and one V.
    BlendChromaBody(near + k, far + k, 2, out + 2 * i);
  }
}

// Pixel x of an NV12 row from the vertically blended chroma `blended`, whose first pair is the
// chroma column x_first / 2 - 1 for the row's first pixel x_first.
inline const std::uint16_t* ChromaOf(const std::uint16_t* blended, std::uint32_t x, std::uint32_t x_first) {
  // The + 1 skips the extra left column. With x_first 5 and x 8 the result is pair 4 - 2 + 1 = 3,
  // and since the pairs start at column 1, that is column 4.
  return blended + (std::size_t{x / 2} - x_first / 2 + 1) * 2;
}

inline void Nv12PixelPlain(const std::uint8_t* luma, const std::uint16_t* blended, std::uint32_t x, std::uint32_t x_first,
                           const OwnSizeOffsets& o, const Coefficients& k, std::uint8_t* out) {
  const std::uint16_t* at = ChromaOf(blended, x, x_first);
  // A chroma sample is taken to lie midway between its two pixels, so the even pixel leans on the
  // left neighbour and the odd one on the right.
  const std::uint16_t* side = x % 2 == 0 ? at - 2 : at + 2;
  // Together with the vertical blend, the four nearest chroma samples weigh 9, 3, 3 and 1
  // sixteenths. A flat chroma byte of 100 is 400 after the vertical step and 1600 here, which is
  // 100 x 16.
  const std::int32_t u = 3 * at[0] + side[0] - o.c, v = 3 * at[1] + side[1] - o.c;
  OwnSizePixel(luma[x] * 16 - o.y, u, v, k, out);
}

inline void UyvyPixelPlain(const std::uint8_t* packed, std::uint32_t x, const OwnSizeOffsets& o, const Coefficients& k,
                           std::uint8_t* out) {
  const std::uint8_t* pair = packed + std::size_t{x / 2} * 4;
  // Each four bytes hold U, the even pixel's luma, V and the odd pixel's luma. Both pixels use the
  // same chroma, without interpolation.
  OwnSizePixel(pair[x % 2 == 0 ? 1 : 3] * 16 - o.y, pair[0] * 16 - o.c, pair[2] * 16 - o.c, k, out);
}

#if defined(__x86_64__)
// Eight pixels at a time, one per 32-bit lane: luma in the low half of `y`, U and V in the halves
// of `uv`. Each channel is one or two 16 x 16-bit multiply-adds of (luma, chroma) pairs.
struct OwnSizeVectors {
  // Green needs three products but a multiply-add takes two, so its V term has a vector of its
  // own.
  __m256i r, b, g, gv, half, alpha;
};

inline std::int32_t Pair(std::int32_t low, std::int32_t high) {
  // Going through an unsigned 16-bit value keeps the sign bits of a negative low factor out of the
  // high half.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                                   static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16);
}

__attribute__((target("avx2"))) OwnSizeVectors OwnSizeVectorsFor(const Coefficients& k) {
  return {_mm256_set1_epi32(Pair(k.luma, k.rv)), _mm256_set1_epi32(Pair(k.luma, k.bu)),
          _mm256_set1_epi32(Pair(k.luma, -k.gu)), _mm256_set1_epi32(Pair(0, -k.gv)),
          _mm256_set1_epi32(1 << (kOwnSizeShift - 1)), _mm256_set1_epi32(255)};
}

__attribute__((target("avx2"))) inline void StoreEight(__m256i y, __m256i uv, const OwnSizeVectors& c,
                                                       std::uint8_t* out) {
  // The mask 0x55 takes the low half of each 32-bit lane from `y` and leaves V in the high half. A
  // negative luma survives this, since its low 16 bits are the same number in 16-bit form.
  const __m256i yv = _mm256_blend_epi16(uv, y, 0x55);
  // The shift moves U into the high half, where V was, so the same blend pairs it with luma.
  const __m256i yu = _mm256_blend_epi16(_mm256_slli_epi32(uv, 16), y, 0x55);
  // Not clamped yet: the saturating packs below limit the values to 0..255, as OwnSizeByte does.
  const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yv, c.r), c.half), kOwnSizeShift);
  const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu, c.b), c.half), kOwnSizeShift);
  const __m256i g = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu, c.g), _mm256_madd_epi16(uv, c.gv)), c.half),
      kOwnSizeShift);
  // Per 128-bit lane: B0-3 G0-3 R0-3 A0-3 as bytes, then each pixel's four together.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(b, g), _mm256_packs_epi32(r, c.alpha));
  // The packs work within 128-bit lanes, so each lane already holds four neighbouring pixels and
  // the shuffle need not cross lanes.
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(bytes, order));
}

// Pixels [x, end) from an even x, eight at a time; returns where it stopped.
__attribute__((target("avx2"))) std::uint32_t Nv12Avx2(const std::uint8_t* luma, const std::uint16_t* blended,
                                                       std::uint32_t x_first, std::uint32_t x, std::uint32_t end,
                                                       const OwnSizeOffsets& o,
                                                       const Coefficients& k, std::uint8_t* out) {
  const OwnSizeVectors c = OwnSizeVectorsFor(k);
  const __m128i chroma_offset = _mm_set1_epi16(static_cast<std::int16_t>(o.c));
  const __m256i luma_offset = _mm256_set1_epi32(o.y);
  // Leaves up to seven pixels to the plain loop, so neither the luma read nor the output goes past
  // `end`.
  for (; x + 8 <= end; x += 8, out += 32) {
    // An even x makes `at` the chroma column shared by the first two pixels; from an odd x the
    // even and odd mixes would land on the wrong pixels.
    const std::uint16_t* at = ChromaOf(blended, x, x_first);
    const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 2));
    // Reaches one chroma column past those under the eight pixels, which is why the blended row
    // has an extra column at each end.
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    // Subtracting the offset early keeps the sums small: 3 x 1020 plus a neighbour's 1020 is at
    // most 4080, which fits a signed 16-bit half.
    const __m128i three = _mm_sub_epi16(_mm_add_epi16(centre, _mm_add_epi16(centre, centre)), chroma_offset);
    const __m128i even = _mm_add_epi16(three, left), odd = _mm_add_epi16(three, right);
    // Interleaves whole U, V pairs as even, odd, even, odd, which puts them in pixel order across
    // both 128-bit lanes.
    const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi32(even, odd), _mm_unpacklo_epi32(even, odd));
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x));
    const __m256i y = _mm256_sub_epi32(_mm256_slli_epi32(_mm256_cvtepu8_epi32(eight), 4), luma_offset);
    StoreEight(y, uv, c, out);
  }
  return x;
}

// Sixteen pixels at a time where the processor has AVX-512's 16-bit operations: StoreEight's
// multiply-adds, packs and byte order on twice the lanes (each 128-bit lane still four pixels), so
// the bytes are the same with half the instructions.
bool HaveAvx512Words() {
  // The processor is asked once, at the first call, and the answer is kept. Both features are
  // required, because the 16-bit multiply-adds, blends and packs belong to AVX-512BW.
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return have;
}

// (Masked forms with every lane: GCC 12 warns about the unmasked ones' undefined operand.)
constexpr __mmask16 kAll = 0xFFFF;

// A channel's sum of products rounded to its byte (before the clamp of the packs).
__attribute__((target("avx512f,avx512bw"))) inline __m512i Scaled16(__m512i sum, __m512i half) {
  return _mm512_maskz_srai_epi32(kAll, _mm512_add_epi32(sum, half), kOwnSizeShift);
}

// Pixels [x, end) from an even x, sixteen at a time; returns where it stopped.
__attribute__((target("avx512f,avx512bw"))) std::uint32_t Nv12Avx512(const std::uint8_t* luma,
                                                                      const std::uint16_t* blended,
                                                                      std::uint32_t x_first, std::uint32_t x,
                                                                      std::uint32_t end, const OwnSizeOffsets& o,
                                                                      const Coefficients& k, std::uint8_t* out) {
  // The same factor pairs as in OwnSizeVectorsFor; a change to one has to be made in the other as
  // well, or the two widths give different bytes.
  const __m512i r_weights = _mm512_set1_epi32(Pair(k.luma, k.rv)), b_weights = _mm512_set1_epi32(Pair(k.luma, k.bu));
  const __m512i g_weights = _mm512_set1_epi32(Pair(k.luma, -k.gu)), gv_weights = _mm512_set1_epi32(Pair(0, -k.gv));
  const __m512i half = _mm512_set1_epi32(1 << (kOwnSizeShift - 1)), alpha = _mm512_set1_epi32(255);
  const __m256i chroma_offset = _mm256_set1_epi16(static_cast<std::int16_t>(o.c));
  const __m512i luma_offset = _mm512_set1_epi32(o.y);
  constexpr __mmask32 kLuma = 0x55555555;  // the low 16 bits of each pixel's lane
  // Pixel 2 c takes the even mix of chroma column c, pixel 2 c + 1 the odd one.
  const __m512i pairs = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i order =
      _mm512_maskz_broadcast_i32x4(kAll, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  for (; x + 16 <= end; x += 16, out += 64) {
    const std::uint16_t* at = ChromaOf(blended, x, x_first);
    const __m256i centre = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    const __m256i three = _mm256_sub_epi16(_mm256_add_epi16(centre, _mm256_add_epi16(centre, centre)), chroma_offset);
    // The casts leave the upper halves undefined, but `pairs` picks just entries 0 to 7 of each
    // operand, where the eight U, V pairs are.
    const __m512i uv = _mm512_permutex2var_epi32(_mm512_castsi256_si512(_mm256_add_epi16(three, left)), pairs,
                                                 _mm512_castsi256_si512(_mm256_add_epi16(three, right)));
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
    const __m512i y = _mm512_sub_epi32(_mm512_maskz_slli_epi32(kAll, _mm512_maskz_cvtepu8_epi32(kAll, sixteen), 4),
                                       luma_offset);
    const __m512i yv = _mm512_mask_blend_epi16(kLuma, uv, y);
    const __m512i yu = _mm512_mask_blend_epi16(kLuma, _mm512_maskz_slli_epi32(kAll, uv, 16), y);
    const __m512i r = Scaled16(_mm512_madd_epi16(yv, r_weights), half);
    const __m512i b = Scaled16(_mm512_madd_epi16(yu, b_weights), half);
    const __m512i g =
        Scaled16(_mm512_add_epi32(_mm512_madd_epi16(yu, g_weights), _mm512_madd_epi16(uv, gv_weights)), half);
    // The packs again work within 128-bit lanes and clamp to 0..255, so the output needs no
    // reordering between lanes.
    const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(b, g), _mm512_packs_epi32(r, alpha));
    _mm512_storeu_si512(out, _mm512_shuffle_epi8(bytes, order));
  }
  // The caller passes this x on to the AVX2 and plain loops, which finish the row.
  return x;
}

__attribute__((target("avx2"))) std::uint32_t UyvyAvx2(const std::uint8_t* packed, std::uint32_t x, std::uint32_t end,
                                                       const OwnSizeOffsets& o, const Coefficients& k,
                                                       std::uint8_t* out) {
  const OwnSizeVectors c = OwnSizeVectorsFor(k);
  const __m256i chroma_offset = _mm256_set1_epi16(static_cast<std::int16_t>(o.c));
  const __m256i luma_offset = _mm256_set1_epi32(o.y);
  // Picks the eight luma bytes at the odd positions; an index of -1 writes a zero.
  const __m128i lumas = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  // Pixels 0-3 from pairs 0 and 1 in the low lane, 4-7 from pairs 2 and 3 in the high one.
  const __m256i chromas = _mm256_setr_epi8(0, -1, 2, -1, 0, -1, 2, -1, 4, -1, 6, -1, 4, -1, 6, -1,  //
                                           8, -1, 10, -1, 8, -1, 10, -1, 12, -1, 14, -1, 12, -1, 14, -1);
  for (; x + 8 <= end; x += 8, out += 32) {
    // The 16 bytes read are exactly the four pairs of these eight pixels, so nothing past them is
    // touched. x must be even to start at a whole pair.
    const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + std::size_t{x / 2} * 4));
    const __m256i y = _mm256_sub_epi32(_mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(pairs, lumas)), 4),
                                       luma_offset);
    // The byte shuffle cannot cross 128-bit lanes, so both lanes first get a copy of all 16 bytes.
    // The zero bytes in `chromas` widen each sample to 16 bits before it is multiplied by 16.
    const __m256i uv = _mm256_sub_epi16(
        _mm256_slli_epi16(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(pairs), chromas), 4), chroma_offset);
    StoreEight(y, uv, c, out);
  }
  return x;
}
#endif

}  // namespace

std::int32_t WeightOf(const Tap& tap) {
  // A tap with both indexes equal needs no mix, so the whole weight goes to the first sample.
  // Otherwise f = 0.25 becomes 1024 of 4096.
  return tap.i1 == tap.i0 ? 0 : static_cast<std::int32_t>(std::lround(tap.f * kOne));
}

namespace {
// Empties `c` as a new Columns would be, keeping its vectors' memory.
void Reset(Columns& c) {
  for (auto* v : {&c.luma0, &c.luma1, &c.chroma0, &c.chroma1}) v->clear();
  c.luma_weight.clear();
  c.chroma_weight.clear();
  c.v_offset = 1;
  c.luma_first = c.luma_bytes = c.chroma_first = c.chroma_bytes = 0;
}
}  // namespace

Columns Nv12Columns(const std::vector<Tap>& luma, const std::vector<Tap>& chroma) {
  Columns c;
  Nv12Columns(luma, chroma, c);
  return c;
}

// Allocates new vectors on each call; the form taking a Columns reuses the memory of an earlier
// table.
Columns PackedColumns(const std::vector<Tap>& pairs, const std::vector<std::uint8_t>& luma_channel) {
  Columns c;
  PackedColumns(pairs, luma_channel, c);
  return c;
}

// `chroma` must have one tap for each luma tap, as both are read with the same index.
void Nv12Columns(const std::vector<Tap>& luma, const std::vector<Tap>& chroma, Columns& c) {
  Reset(c);
  if (luma.empty()) return;
  // Taps move left to right, so the first pixel's first texel and the last one's second bound them.
  const std::size_t lf = luma.front().i0, cf = chroma.front().i0;
  c.luma_first = lf;
  // Just the span the taps touch is blended later: texels 10 to 20 give a first byte of 10 and 11
  // bytes.
  c.luma_bytes = std::max<std::size_t>(luma.back().i1, luma.back().i0) - lf + 1;
  // A chroma column is two bytes, so columns 5 to 10 start at byte 10 and take 12 bytes.
  c.chroma_first = cf * 2;
  c.chroma_bytes = (std::max<std::size_t>(chroma.back().i1, chroma.back().i0) - cf + 1) * 2;
  c.v_offset = 1;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    Put(c.luma0, c.luma1, c.luma_weight, luma[i].i0 - lf, luma[i].i1 - lf, WeightOf(luma[i]));
    // The index names the U byte; V follows it directly, as v_offset 1 says.
    Put(c.chroma0, c.chroma1, c.chroma_weight, (chroma[i].i0 - cf) * 2, (chroma[i].i1 - cf) * 2, WeightOf(chroma[i]));
  }
}

// Each tap addresses a group of four bytes, and `luma_channel` gives, for each pixel, the position
// of its luma byte in the group. It must be as long as `pairs`.
void PackedColumns(const std::vector<Tap>& pairs, const std::vector<std::uint8_t>& luma_channel, Columns& c) {
  Reset(c);
  if (pairs.empty()) return;
  const std::size_t first = pairs.front().i0;
  c.luma_first = first * 4;
  c.luma_bytes = (std::max<std::size_t>(pairs.back().i1, pairs.back().i0) - first + 1) * 4;
  // U is at byte 0 of a group and V at byte 2. The chroma span stays 0 from Reset, because the
  // luma span already covers those bytes.
  c.v_offset = 2;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t a = (pairs[i].i0 - first) * 4, b = (pairs[i].i1 - first) * 4;
    const std::int32_t w = WeightOf(pairs[i]);
    Put(c.luma0, c.luma1, c.luma_weight, a + luma_channel[i], b + luma_channel[i], w);
    // These indexes point into the blended luma row, so ConvertRow has to be given a null chroma0
    // with this table.
    Put(c.chroma0, c.chroma1, c.chroma_weight, a, b, w);
  }
}

void ConvertRow(const Columns& columns, bool full_range, const RowSources& sources, std::vector<std::uint32_t>& scratch,
                std::uint8_t* out) {
  if (columns.luma0.empty()) return;
  // One buffer holds the blended luma followed by the blended chroma. Reusing it from row to row
  // avoids new allocations once it is large enough.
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

namespace quarnelo::render::yuv {

// `luma` and the chroma pointers address the start of their rows, while `out` addresses the pixel
// `first`. The near chroma row counts three times as much as the far one.
void ConvertNv12RowAtOwnSize(const std::uint8_t* luma, const std::uint8_t* chroma_near, const std::uint8_t* chroma_far,
                             std::uint32_t chroma_width, std::uint32_t first, std::uint32_t count, bool full_range,
                             std::vector<std::uint16_t>& scratch, std::uint8_t* out) {
  if (count == 0) return;
  const Coefficients k = CoefficientsFor(full_range);
  const OwnSizeOffsets o = OwnSizeOffsetsFor(full_range);
  // The chroma columns under the pixels and one beyond on each side.
  const std::int64_t base = std::int64_t{first / 2} - 1;
  // For first 5 and count 4 the pixels 5 to 8 lie over chroma columns 2 to 4, so this gives 4 - 2
  // + 3 = 5 columns, 1 to 5.
  const std::size_t columns = std::size_t{(first + count - 1) / 2} - std::size_t{first / 2} + 3;
  scratch.resize(columns * 2);
  BlendChromaRows(chroma_near, chroma_far, base, columns, chroma_width, scratch.data());
  const std::uint16_t* blended = scratch.data();
  const std::uint32_t end = first + count;
  std::uint32_t x = first;
  // The vector loops need an even x, so an odd first pixel is done alone; count is at least 1
  // here, so that pixel exists.
  if (x % 2 != 0) {
    Nv12PixelPlain(luma, blended, x, first, o, k, out);
    ++x;
  }
#if defined(__x86_64__)
  // The wider loop goes first and the narrower ones take what it leaves: 30 pixels from 0 split
  // into 16, 8 and 6.
  if (HaveAvx512Words()) x = Nv12Avx512(luma, blended, first, x, end, o, k, out + std::size_t{x - first} * 4);
  if (bilinear::HaveAvx2()) x = Nv12Avx2(luma, blended, first, x, end, o, k, out + std::size_t{x - first} * 4);
#endif
  for (; x < end; ++x) Nv12PixelPlain(luma, blended, x, first, o, k, out + std::size_t{x - first} * 4);
}

void ConvertUyvyRowAtOwnSize(const std::uint8_t* packed, std::uint32_t first, std::uint32_t count, bool full_range,
                             std::uint8_t* out) {
  const Coefficients k = CoefficientsFor(full_range);
  const OwnSizeOffsets o = OwnSizeOffsetsFor(full_range);
  const std::uint32_t end = first + count;
  std::uint32_t x = first;
  // A count of 0 is not returned early in this function, so the range check keeps an odd `first`
  // from writing a pixel.
  if (x % 2 != 0 && x < end) {
    UyvyPixelPlain(packed, x, o, k, out);
    ++x;
  }
#if defined(__x86_64__)
  if (bilinear::HaveAvx2()) x = UyvyAvx2(packed, x, end, o, k, out + std::size_t{x - first} * 4);
#endif
  // Handles the last pixels after the vector loop, or the whole row where AVX2 is not available.
  for (; x < end; ++x) UyvyPixelPlain(packed, x, o, k, out + std::size_t{x - first} * 4);
}

}  // namespace quarnelo::render::yuv
