#include "render/filter_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/filter_rows.cc"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "render/picture_sampling.h"
#include "render/pixel_kernels.h"

#ifndef QUARNELO_RENDER_FILTER_ROWS_ONCE
#define QUARNELO_RENDER_FILTER_ROWS_ONCE
namespace quarnelo::render::rows {
namespace {

constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

// Slots of RowProgram::p per kind.
enum : int {  // chroma key
  kKeyU = 0, kKeyV, kThreshold, kInverseBand, kInverseReach, kSpill, kFarSquared, kNearSquared,
  kQuickKeyU, kQuickKeyV, kQuickFarSquared, kQuickNearSquared
};
enum : int { kKeyR = 0, kKeyG, kKeyB, kColourThreshold, kColourInverseBand };                 // colour key
enum : int { kLow = 0, kHigh, kBand, kLumaInverseBand, kHighEdge };                           // luma key
enum : int { kContrast = 0, kBrightness, kSaturation, kM0, kM1, kM2, kOpacity, kInverseGamma };  // correction
enum : int { kAmount = 0, kCentre };                                                          // sharpen

// The row loops' blocks are lambdas: inlined into the loop rather than called per block.
#define QUARNELO_INLINE_LAMBDA __attribute__((always_inline))

// Room after a cached row's values for the widest vector's reads past its end.
constexpr std::size_t kRowSlack = 32;

// The chroma key's u and v weights of blue, green and red times 128, rounded to whole numbers
// (SurelyKeyed), and the most that rounding moves a chroma distance: each weight is off by at most
// the difference below, times a byte of at most 255, over 128 x 255.
constexpr std::int8_t kQuickU[3] = {56, -43, -13};  // 0.436, -0.336, -0.100
constexpr std::int8_t kQuickV[3] = {-13, -66, 79};  // -0.100, -0.515, 0.615
constexpr double kQuickScale = 128.0 * 255.0;
constexpr double kQuickErrorU = (0.192 + 0.008 + 0.2) / 128, kQuickErrorV = (0.2 + 0.08 + 0.28) / 128;
constexpr std::int32_t PackedWeights(const std::int8_t (&w)[3]) {
  return static_cast<std::int32_t>(static_cast<std::uint8_t>(w[0]) | static_cast<std::uint8_t>(w[1]) << 8 |
                                   static_cast<std::uint8_t>(w[2]) << 16);
}

// Colour correction of one channel at a time as bytes (RowProgram::bytes), 16 texels at a time
// with AVX-512's byte permutes: blocks whose alphas are all 0 or 255 (any on opaque input) are
// written; the first texel of each other block goes to `others` (room for width / 16 + 1), and
// their count is returned, for the float arithmetic. A last part of fewer than 16 texels counts as
// another block. Highway's dispatch does not cover these instructions here (choosing that target
// would have to be the same in every file that dispatches), so the processor is asked directly.
bool HaveBytePermutes() {
#if defined(__x86_64__)
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
  }();
  return have;
#else
  return false;
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint32_t CorrectBytes(
    const RowProgram& program, const std::uint8_t* in, std::uint32_t width, std::uint8_t* out,
    std::uint32_t* others) {
  const std::uint8_t* bytes = program.bytes.data();
  const __m512i t0 = _mm512_loadu_si512(bytes), t1 = _mm512_loadu_si512(bytes + 64);
  const __m512i t2 = _mm512_loadu_si512(bytes + 128), t3 = _mm512_loadu_si512(bytes + 192);
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(std::uint32_t{program.alpha_byte} << 24));
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF), full = _mm512_set1_epi32(255);
  const bool opaque = program.alpha_mode == 0;
  std::uint32_t count = 0, i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m512i texels = _mm512_loadu_si512(in + 4 * std::size_t{i});
    const __m512i a = _mm512_maskz_srli_epi32(static_cast<__mmask16>(0xFFFF), texels, 24);
    const __mmask16 none = _mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512());
    if (!opaque && static_cast<__mmask16>(none | _mm512_cmpeq_epi32_mask(a, full)) != 0xFFFF) {
      others[count++] = i;
      continue;
    }
    const __m512i low = _mm512_permutex2var_epi8(t0, texels, t1), high = _mm512_permutex2var_epi8(t2, texels, t3);
    __m512i result = _mm512_mask_blend_epi8(_mm512_movepi8_mask(texels), low, high);
    result = _mm512_ternarylogic_epi32(result, colour, alpha, 0xEA);  // (result & colour) | alpha
    if (!opaque) result = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~none), result);
    _mm512_storeu_si512(out + 4 * std::size_t{i}, result);
  }
  if (i < width) others[count++] = i;
  return count;
}

// Whether the processor's gathers are slow: AMD's run them as microcoded sequences. Others keep
// the float arithmetic, whose gathers cost them less.
bool HaveSlowGathers() {
  static const bool slow = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("amd");
  }();
  return slow;
}

// CorrectBytes 8 texels at a time with AVX2's byte shuffles, for processors whose gathers of the
// float powers are slow: each shuffle looks the bytes' low four bits up in one sixteenth of the
// table, and blends on their high four bits pick among the sixteen results.
__attribute__((target("avx2"))) std::uint32_t CorrectBytesByShuffles(const RowProgram& program,
                                                                     const std::uint8_t* in, std::uint32_t width,
                                                                     std::uint8_t* out, std::uint32_t* others) {
  __m256i tables[16];
  for (int k = 0; k < 16; ++k) {
    tables[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(program.bytes.data() + 16 * k)));
  }
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(std::uint32_t{program.alpha_byte} << 24));
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF), low = _mm256_set1_epi8(0x0F), full = _mm256_set1_epi32(255);
  const bool opaque = program.alpha_mode == 0;
  std::uint32_t count = 0, i = 0;
  for (; i + 8 <= width; i += 8) {
    const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * std::size_t{i}));
    const __m256i a = _mm256_srli_epi32(texels, 24);
    const __m256i none = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
    if (!opaque && _mm256_movemask_epi8(_mm256_or_si256(none, _mm256_cmpeq_epi32(a, full))) != -1) {
      others[count++] = i;
      continue;
    }
    // Bit 4 + b of each byte into its sign, which the blends read, for b = 0 to 3.
    const __m256i nibbles = _mm256_and_si256(texels, low);
    const __m256i bit4 = _mm256_slli_epi16(texels, 3), bit5 = _mm256_slli_epi16(texels, 2);
    const __m256i bit6 = _mm256_slli_epi16(texels, 1);
    __m256i pairs[8], quads[4], halves[2];
    for (int k = 0; k < 8; ++k) {
      pairs[k] = _mm256_blendv_epi8(_mm256_shuffle_epi8(tables[2 * k], nibbles),
                                    _mm256_shuffle_epi8(tables[2 * k + 1], nibbles), bit4);
    }
    for (int k = 0; k < 4; ++k) quads[k] = _mm256_blendv_epi8(pairs[2 * k], pairs[2 * k + 1], bit5);
    for (int k = 0; k < 2; ++k) halves[k] = _mm256_blendv_epi8(quads[2 * k], quads[2 * k + 1], bit6);
    __m256i result = _mm256_blendv_epi8(halves[0], halves[1], texels);
    result = _mm256_or_si256(_mm256_and_si256(result, colour), alpha);
    if (!opaque) result = _mm256_andnot_si256(none, result);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{i}), result);
  }
  if (i < width) others[count++] = i;
  return count;
}
#endif

}  // namespace
}  // namespace quarnelo::render::rows
#endif

HWY_BEFORE_NAMESPACE();
namespace quarnelo::render::rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The plain path: one float per "vector". Every kernel below is written once over a tag `d` and
// runs either on these lanes or on Highway's; the operations are IEEE ones applied lane by lane
// (no fused multiply-adds, and this file is compiled without contraction), so both give the same
// bytes. Max and Min pick like the x86 instructions do (the second operand unless the first is
// strictly greater or smaller), which maps NaN to 0 in Clamp01 on either path.
struct One {
  static constexpr std::size_t kLanes = 1;
};
HWY_INLINE float Set(One, float v) { return v; }
HWY_INLINE float Min(float a, float b) { return a < b ? a : b; }
HWY_INLINE float Max(float a, float b) { return a > b ? a : b; }
HWY_INLINE float Sqrt(float v) { return std::sqrt(v); }
HWY_INLINE float IfThenElseZero(bool m, float v) { return m ? v : 0.0f; }
HWY_INLINE float IfThenElse(bool m, float a, float b) { return m ? a : b; }
HWY_INLINE bool AllTrue(One, bool m) { return m; }

template <class D>
using Vf = decltype(Set(D(), 0.0f));

// A block of texels: the channels as whole numbers (indices into tables) and their count.
template <class D>
struct Block;

template <>
struct Block<One> {
  std::int32_t b, g, r, a;
};
HWY_INLINE Block<One> LoadBlock(One, const std::uint8_t* in) { return {in[0], in[1], in[2], in[3]}; }
HWY_INLINE float ToFloat(One, std::int32_t v) { return static_cast<float>(v); }
HWY_INLINE float Gather(One, const float* table, std::int32_t i) { return table[i]; }
HWY_INLINE bool IsUsualAlpha(One, std::int32_t a) { return a == 0 || a == 255; }
HWY_INLINE bool IsNotZero(One, std::int32_t a) { return a != 0; }
HWY_INLINE std::uint32_t Bits(One, std::int32_t v) { return static_cast<std::uint32_t>(v); }
HWY_INLINE std::uint32_t UnormBits(One, float v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 255.0f + 0.5f));
}
HWY_INLINE void StoreTexels(One, std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a, std::uint8_t* out) {
  const std::uint32_t texel = b | g << 8 | r << 16 | a << 24;
  std::memcpy(out, &texel, 4);
}
HWY_INLINE void StoreOpaque(One, const std::uint8_t* in, std::uint8_t* out) {
  std::memcpy(out, in, 3);
  out[3] = 255;
}
HWY_INLINE void StoreNothing(One, std::uint8_t* out) { std::memset(out, 0, 4); }
HWY_INLINE float LoadF(One, const float* p) { return *p; }
HWY_INLINE void StoreF(One, float v, float* p) { *p = v; }
HWY_INLINE std::int32_t BitsOf(One, float v) {
  std::int32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}
HWY_INLINE std::int32_t SetI(One, std::int32_t v) { return v; }
template <int kShift>
HWY_INLINE std::int32_t ShiftRightI(std::int32_t v) {
  return v >> kShift;
}
HWY_INLINE float Look16Low(One, const float* table, std::int32_t i) { return table[i & 15]; }
HWY_INLINE float Look16LowUnder8(One, const float* table, std::int32_t i) { return table[i & 15]; }

#if HWY_TARGET != HWY_SCALAR
using Wide = hn::ScalableTag<float>;
using WideI = hn::RebindToSigned<Wide>;
using WideU = hn::RebindToUnsigned<Wide>;

template <>
struct Block<Wide> {
  hn::Vec<WideI> b, g, r, a;
};
HWY_INLINE Block<Wide> LoadBlock(Wide, const std::uint8_t* in) {
  const WideU du;
  const WideI di;
  const auto texels = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(in));
  const auto byte = hn::Set(du, 0xFFu);
  return {hn::BitCast(di, hn::And(texels, byte)), hn::BitCast(di, hn::And(hn::ShiftRight<8>(texels), byte)),
          hn::BitCast(di, hn::And(hn::ShiftRight<16>(texels), byte)), hn::BitCast(di, hn::ShiftRight<24>(texels))};
}
HWY_INLINE hn::Vec<Wide> ToFloat(Wide d, hn::Vec<WideI> v) { return hn::ConvertTo(d, v); }
HWY_INLINE hn::Vec<Wide> Gather(Wide d, const float* table, hn::Vec<WideI> i) { return hn::GatherIndex(d, table, i); }
HWY_INLINE hn::Mask<Wide> IsUsualAlpha(Wide, hn::Vec<WideI> a) {
  const WideI di;
  return hn::RebindMask(Wide(), hn::Or(hn::Eq(a, hn::Zero(di)), hn::Eq(a, hn::Set(di, 255))));
}
HWY_INLINE hn::Mask<Wide> IsNotZero(Wide, hn::Vec<WideI> a) {
  return hn::RebindMask(Wide(), hn::Ne(a, hn::Zero(WideI())));
}
HWY_INLINE hn::Vec<WideU> Bits(Wide, hn::Vec<WideI> v) { return hn::BitCast(WideU(), v); }
// The value is not negative here: truncation is the floor. It is also far inside the int32 range,
// so the x86 conversion needs none of the fix-ups ConvertTo adds for values beyond it. (AVX-512's
// forms with an all-ones mask: GCC 12 warns about the unmasked ones' undefined operand.)
HWY_INLINE hn::Vec<WideU> UnormBits(Wide d, hn::Vec<Wide> v) {
  const hn::Vec<Wide> scaled = hn::Add(hn::Mul(v, hn::Set(d, 255.0f)), hn::Set(d, 0.5f));
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  return hn::BitCast(WideU(), hn::Vec<WideI>{_mm512_maskz_cvttps_epi32(static_cast<__mmask16>(0xFFFF), scaled.raw)});
#elif HWY_TARGET == HWY_AVX2
  return hn::BitCast(WideU(), hn::Vec<WideI>{_mm256_cvttps_epi32(scaled.raw)});
#elif HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3
  return hn::BitCast(WideU(), hn::Vec<WideI>{_mm_cvttps_epi32(scaled.raw)});
#else
  return hn::BitCast(WideU(), hn::ConvertTo(WideI(), scaled));
#endif
}
HWY_INLINE void StoreTexels(Wide, hn::Vec<WideU> b, hn::Vec<WideU> g, hn::Vec<WideU> r, hn::Vec<WideU> a,
                            std::uint8_t* out) {
  const auto texels = hn::Or(hn::Or(b, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(r), hn::ShiftLeft<24>(a)));
  hn::StoreU(texels, WideU(), reinterpret_cast<std::uint32_t*>(out));
}
HWY_INLINE void StoreOpaque(Wide, const std::uint8_t* in, std::uint8_t* out) {
  const WideU du;
  const auto texels = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(in));
  hn::StoreU(hn::Or(texels, hn::Set(du, 0xFF000000u)), du, reinterpret_cast<std::uint32_t*>(out));
}
HWY_INLINE void StoreNothing(Wide, std::uint8_t* out) {
  const WideU du;
  hn::StoreU(hn::Zero(du), du, reinterpret_cast<std::uint32_t*>(out));
}
HWY_INLINE hn::Vec<Wide> LoadF(Wide d, const float* p) { return hn::LoadU(d, p); }
HWY_INLINE void StoreF(Wide d, hn::Vec<Wide> v, float* p) { hn::StoreU(v, d, p); }
HWY_INLINE hn::Vec<WideI> BitsOf(Wide, hn::Vec<Wide> v) { return hn::BitCast(WideI(), v); }
HWY_INLINE hn::Vec<WideI> SetI(Wide, std::int32_t v) { return hn::Set(WideI(), v); }
template <int kShift>
HWY_INLINE hn::Vec<WideI> ShiftRightI(hn::Vec<WideI> v) {
  return hn::ShiftRight<kShift>(v);
}
// table[i mod 16] lane by lane from vectors that hold the table, the same lanes a gather would
// give: AVX-512's permute reads only the index's low four bits (its form with an all-ones mask, as
// in UnormBits); AVX2's reads the low three in each half of the table, and bit 3, shifted into the
// sign that the blend reads, picks the half. A gather of eight lanes costs more than the two
// permutes and the blend everywhere, and several times more on AMD's processors, which run it as a
// microcoded sequence. Narrower vectors have no gather instruction.
HWY_INLINE hn::Vec<Wide> Look16Low(Wide d, const float* table, hn::Vec<WideI> i) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  return hn::Vec<Wide>{_mm512_maskz_permutexvar_ps(static_cast<__mmask16>(0xFFFF), i.raw, hn::LoadU(d, table).raw)};
#elif HWY_TARGET == HWY_AVX2
  const __m256 low = _mm256_permutevar8x32_ps(hn::LoadU(d, table).raw, i.raw);
  const __m256 high = _mm256_permutevar8x32_ps(hn::LoadU(d, table + 8).raw, i.raw);
  return hn::Vec<Wide>{_mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(i.raw, 28)))};
#else
  return hn::GatherIndex(d, table, hn::And(i, hn::Set(WideI(), 15)));
#endif
}
// Look16Low where every index mod 16 is below 8: AVX2's one permute reads it whole.
HWY_INLINE hn::Vec<Wide> Look16LowUnder8(Wide d, const float* table, hn::Vec<WideI> i) {
#if HWY_TARGET == HWY_AVX2
  return hn::Vec<Wide>{_mm256_permutevar8x32_ps(hn::LoadU(d, table).raw, i.raw)};
#else
  return Look16Low(d, table, i);
#endif
}
#endif

template <class D>
constexpr std::size_t LanesOf() {
  if constexpr (std::is_same_v<D, One>) {
    return 1;
  } else {
    return hn::MaxLanes(D());
  }
}

template <class D, class V = Vf<D>>
HWY_INLINE V Clamp01(D d, V v) {
  return Min(Max(v, Set(d, 0.0f)), Set(d, 1.0f));
}

// smoothstep(e0, e0 + band, x) with 1 / band given.
template <class D, class V = Vf<D>>
HWY_INLINE V Smooth(D d, float e0, float inverse_band, V x) {
  const V t = Clamp01(d, (x - Set(d, e0)) * Set(d, inverse_band));
  return t * t * (Set(d, 3.0f) - Set(d, 2.0f) * t);
}

template <class D, class V = Vf<D>>
struct Colour {
  V r, g, b, a;
};

// The straight colour of a block: premultiplied colour divided by its alpha (0 where alpha is not
// above 0.0001) as a product with the alpha's reciprocal, other colour as stored; an opaque
// picture's alpha reads as 1.
template <class D, class V = Vf<D>>
HWY_INLINE V AlphaOf(D d, const Block<D>& t, std::uint32_t mode) {
  return mode == 0 ? Set(d, 1.0f) : ToFloat(d, t.a) * Set(d, kInv255);
}

template <class D, class V = Vf<D>>
HWY_INLINE Colour<D> Straight(D d, const Block<D>& t, std::uint32_t mode) {
  const V inv255 = Set(d, kInv255);
  Colour<D> c{ToFloat(d, t.r) * inv255, ToFloat(d, t.g) * inv255, ToFloat(d, t.b) * inv255, AlphaOf(d, t, mode)};
  if (mode == 1) {
    // Where every alpha is 0 or 255 (most of a keyed picture) the reciprocal is 0 or exactly 1
    // (255 / 255 is 1 in floats): a mask gives it without dividing.
    const V one = Set(d, 1.0f);
    const V inverse = AllTrue(d, IsUsualAlpha(d, t.a)) ? IfThenElseZero(IsNotZero(d, t.a), one)
                                                        : IfThenElseZero(c.a > Set(d, 0.0001f), one / c.a);
    c.r = c.r * inverse, c.g = c.g * inverse, c.b = c.b * inverse;
  }
  return c;
}

// Premultiplied bytes: rgb = clamp(rgb, 0, 1) x a, each written as floor(clamp(v, 0, 1) x 255 + 0.5).
// With `kUnitAlpha` the caller knows a lies in [0, 1] (a byte's value times smoothstep results,
// which stay in [0, 1] for every float in [0, 1]), so the products do too and need no clamp.
template <bool kUnitAlpha = false, class D>
HWY_INLINE void Store(D d, const Colour<D>& c, std::uint8_t* out) {
  if constexpr (kUnitAlpha) {
    StoreTexels(d, UnormBits(d, Clamp01(d, c.b) * c.a), UnormBits(d, Clamp01(d, c.g) * c.a),
                UnormBits(d, Clamp01(d, c.r) * c.a), UnormBits(d, c.a), out);
  } else {
    StoreTexels(d, UnormBits(d, Clamp01(d, Clamp01(d, c.b) * c.a)), UnormBits(d, Clamp01(d, Clamp01(d, c.g) * c.a)),
                UnormBits(d, Clamp01(d, Clamp01(d, c.r) * c.a)), UnormBits(d, Clamp01(d, c.a)), out);
  }
}

// Store's bytes where every alpha is 0 or 1: `alpha` holds the alpha bytes (0 or 255; with
// `kOpaque` all 255). Products with 1 are the colour itself, with 0 are 0, and 255 / 255 is 1 in
// floats, whose rounded byte is 255 again: the same bytes without the multiplies.
template <bool kOpaque, class D>
HWY_INLINE void StoreWhole(D d, const Colour<D>& c, decltype(Block<D>{}.a) alpha, std::uint8_t* out) {
  if constexpr (kOpaque) {
    StoreTexels(d, UnormBits(d, Clamp01(d, c.b)), UnormBits(d, Clamp01(d, c.g)), UnormBits(d, Clamp01(d, c.r)),
                Bits(d, alpha), out);
  } else {
    const auto shown = IsNotZero(d, alpha);
    StoreTexels(d, UnormBits(d, IfThenElseZero(shown, Clamp01(d, c.b))),
                UnormBits(d, IfThenElseZero(shown, Clamp01(d, c.g))),
                UnormBits(d, IfThenElseZero(shown, Clamp01(d, c.r))), Bits(d, alpha), out);
  }
}

// The squared distance of a colour's chroma from the key's.
template <class D, class V = Vf<D>>
HWY_INLINE V ChromaDistanceSquared(D d, const float* p, const Colour<D>& c) {
  const V du = Set(d, -0.100f) * c.r - Set(d, 0.336f) * c.g + Set(d, 0.436f) * c.b - Set(d, p[kKeyU]);
  const V dv = Set(d, 0.615f) * c.r - Set(d, 0.515f) * c.g - Set(d, 0.100f) * c.b - Set(d, p[kKeyV]);
  return du * du + dv * dv;
}

template <class D, class V = Vf<D>>
HWY_INLINE void ChromaKeyAt(D d, const float* p, V distance_squared, Colour<D>& c) {
  const V distance = Sqrt(distance_squared);
  const V keep = Smooth(d, p[kThreshold], p[kInverseBand], distance);
  const V spill = Clamp01(d, Set(d, 1.0f) - distance * Set(d, p[kInverseReach])) * Set(d, p[kSpill]);
  const V grey = c.r * Set(d, kLumaR) + c.g * Set(d, kLumaG) + c.b * Set(d, kLumaB);
  c.r = c.r + (grey - c.r) * spill;
  c.g = c.g + (grey - c.g) * spill;
  c.b = c.b + (grey - c.b) * spill;
  c.a = c.a * keep;
}

template <class D>
HWY_INLINE void ChromaKey(D d, const float* p, Colour<D>& c) {
  ChromaKeyAt(d, p, ChromaDistanceSquared(d, p, c), c);
}

template <class D, class V = Vf<D>>
HWY_INLINE void ColorKey(D d, const float* p, Colour<D>& c) {
  const V dr = c.r - Set(d, p[kKeyR]), dg = c.g - Set(d, p[kKeyG]), db = c.b - Set(d, p[kKeyB]);
  c.a = c.a * Smooth(d, p[kColourThreshold], p[kColourInverseBand], Sqrt(dr * dr + dg * dg + db * db));
}

template <class D, class V = Vf<D>>
HWY_INLINE void LumaKey(D d, const float* p, Colour<D>& c) {
  const V l = c.r * Set(d, kLumaR) + c.g * Set(d, kLumaG) + c.b * Set(d, kLumaB);
  c.a = c.a * (Smooth(d, p[kLow], p[kLumaInverseBand], l) *
               (Set(d, 1.0f) - Smooth(d, p[kHighEdge], p[kLumaInverseBand], l)));
}

// Everything after the power: contrast, brightness, saturation about the clamped grey, the hue
// rotation and the opacity. Steps that leave the colour as it is (contrast and brightness 0,
// saturation 1, hue 0) are skipped: only their float rounding would move it.
template <class D, class V = Vf<D>>
HWY_INLINE void ColorCorrection(D d, const RowProgram& program, Colour<D>& c) {
  const float* p = program.p;
  c.a = c.a * Set(d, p[kOpacity]);
  if (program.correction == RowProgram::kPowerOnly) return;
  const V gain = Set(d, 1.0f + p[kContrast]), lift = Set(d, 0.5f + p[kBrightness]), half = Set(d, 0.5f);
  V x = (c.r - half) * gain + lift, y = (c.g - half) * gain + lift, z = (c.b - half) * gain + lift;
  if (program.correction == RowProgram::kPerChannel) {
    c.r = x, c.g = y, c.b = z;
    return;
  }
  const V grey = Clamp01(d, x) * Set(d, kLumaR) + Clamp01(d, y) * Set(d, kLumaG) + Clamp01(d, z) * Set(d, kLumaB);
  const V saturation = Set(d, p[kSaturation]);
  x = grey + (x - grey) * saturation;
  y = grey + (y - grey) * saturation;
  z = grey + (z - grey) * saturation;
  const V m0 = Set(d, p[kM0]), m1 = Set(d, p[kM1]), m2 = Set(d, p[kM2]);
  c.r = x * m0 + y * m1 + z * m2;
  c.g = x * m2 + y * m0 + z * m1;
  c.b = x * m1 + y * m2 + z * m0;
}

// The colour correction's powers of a block, pow(clamp(straight colour, 0, 1), 1 / gamma): from
// the table for colour read as stored, for premultiplied colour at alpha 255 and (as 0) at alpha 0;
// premultiplied colour at other alphas goes through the vector power, like any value of it.
template <class D, class V = Vf<D>>
HWY_INLINE void Powers(D d, const RowProgram& program, const Block<D>& t, Colour<D>& c) {
  const float* table = program.powers.data();
  V r = Gather(d, table, t.r), g = Gather(d, table, t.g), b = Gather(d, table, t.b);
  if (program.alpha_mode == 1) {
    const auto alpha = IsNotZero(d, t.a);
    r = IfThenElseZero(alpha, r), g = IfThenElseZero(alpha, g), b = IfThenElseZero(alpha, b);
    const auto usual = IsUsualAlpha(d, t.a);
    if (!AllTrue(d, usual)) {
      const Colour<D> straight = Straight(d, t, 1);
      constexpr std::size_t kLanes = LanesOf<D>();
      HWY_ALIGN float values[3 * kLanes];
      StoreF(d, straight.r, values), StoreF(d, straight.g, values + kLanes), StoreF(d, straight.b, values + 2 * kLanes);
      PowRow(values, 3 * kLanes, program.p[kInverseGamma]);
      r = IfThenElse(usual, r, LoadF(d, values));
      g = IfThenElse(usual, g, LoadF(d, values + kLanes));
      b = IfThenElse(usual, b, LoadF(d, values + 2 * kLanes));
    }
  }
  c.r = r, c.g = g, c.b = b;
}

// x^(1 / gamma) for x in [0, 1] from the program's tables (RowProgram::table_powers). Such an x
// has exponent bits of at most 127, so its octave's index is below 8.
template <class D, class V = Vf<D>>
HWY_INLINE V TablePower(D d, const RowProgram& program, V x) {
  const auto bits = BitsOf(d, x);
  const V octave = Look16LowUnder8(d, program.octaves.data(), ShiftRightI<27>(bits));
  const V step = Look16Low(d, program.steps.data(), ShiftRightI<23>(bits));
  const auto segment = ShiftRightI<19>(bits);
  const V t = ToFloat(d, bits & SetI(d, 0x7FFFF));
  const float* m = program.mantissa.data();
  const V g = Look16Low(d, m, segment) + t * (Look16Low(d, m + 16, segment) +
                                              t * (Look16Low(d, m + 32, segment) + t * Look16Low(d, m + 48, segment)));
  return octave * step * g;
}

// Whether every opaque texel of a block lies surely beyond the chroma key's reach (1) or surely
// within its threshold (-1), else 0, from chroma of the rounded whole-number weights (kQuickU,
// kQuickV) taken with 8-bit multiply-adds: the bounds (RowProgram::p) are widened by what the
// rounding can move a distance and by a margin far above the float rounding, so where this says
// beyond (within), the formula's float distance passes its own test too and the bytes are the same.
// The plain path and processors without these instructions leave it to the formula.
template <class D>
HWY_INLINE int SurelyKeyed(D, const float*, const std::uint8_t*) {
  return 0;
}
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2
HWY_INLINE int SurelyKeyed(Wide d, const float* p, const std::uint8_t* in) {
#if HWY_TARGET == HWY_AVX2
  const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), one = _mm256_set1_epi16(1);
  const hn::Vec<WideI> u{_mm256_madd_epi16(_mm256_maddubs_epi16(texels, _mm256_set1_epi32(PackedWeights(kQuickU))), one)};
  const hn::Vec<WideI> v{_mm256_madd_epi16(_mm256_maddubs_epi16(texels, _mm256_set1_epi32(PackedWeights(kQuickV))), one)};
#else
  const __m512i texels = _mm512_loadu_si512(in), one = _mm512_set1_epi16(1);
  const hn::Vec<WideI> u{_mm512_madd_epi16(_mm512_maddubs_epi16(texels, _mm512_set1_epi32(PackedWeights(kQuickU))), one)};
  const hn::Vec<WideI> v{_mm512_madd_epi16(_mm512_maddubs_epi16(texels, _mm512_set1_epi32(PackedWeights(kQuickV))), one)};
#endif
  const auto du = ToFloat(d, u) - Set(d, p[kQuickKeyU]), dv = ToFloat(d, v) - Set(d, p[kQuickKeyV]);
  const auto distance_squared = du * du + dv * dv;
  if (AllTrue(d, distance_squared > Set(d, p[kQuickFarSquared]))) return 1;
  if (AllTrue(d, distance_squared < Set(d, p[kQuickNearSquared]))) return -1;
  return 0;
}
#endif

// One block of a pass that reads only its own texel.
template <std::int32_t kKind, class D>
HWY_INLINE void PointBlock(D d, const RowProgram& program, const std::uint8_t* in, std::uint8_t* out) {
  if constexpr (kKind == kProgramChromaKey) {
    if (program.alpha_mode == 0) {
      if (const int surely = SurelyKeyed(d, program.p, in); surely != 0) {
        return surely > 0 ? StoreOpaque(d, in, out) : StoreNothing(d, out);
      }
    }
  }
  const Block<D> t = LoadBlock(d, in);
  Colour<D> c;
  if constexpr (kKind == kProgramColorCorrection) {
    c.a = AlphaOf(d, t, program.alpha_mode);
    Powers(d, program, t, c);
    ColorCorrection(d, program, c);
  } else {
    c = Straight(d, t, program.alpha_mode);
  }
  if constexpr (kKind == kProgramChromaKey) {
    // On opaque texels whose chroma all lies beyond the key's reach (kept whole, no spill) or all
    // within its threshold (keyed out), the formula's bytes are the texels with alpha 255 or zeros.
    // The squared distance is the formula's own, and its margins are far above what the rest of
    // the formula rounds, so those bytes are exact.
    const auto distance_squared = ChromaDistanceSquared(d, program.p, c);
    if (program.alpha_mode == 0) {
      if (AllTrue(d, distance_squared > Set(d, program.p[kFarSquared]))) return StoreOpaque(d, in, out);
      if (AllTrue(d, distance_squared < Set(d, program.p[kNearSquared]))) return StoreNothing(d, out);
    }
    ChromaKeyAt(d, program.p, distance_squared, c);
  }
  if constexpr (kKind == kProgramColorKey) ColorKey(d, program.p, c);
  if constexpr (kKind == kProgramLumaKey) LumaKey(d, program.p, c);
  Store<kKind != kProgramColorCorrection>(d, c, out);
}

// Runs `block(i, in, out)` over a row of `width` texels, whole blocks in place and the last part
// through a zero-padded block of its own, so every texel takes the same arithmetic. Without `out`
// the blocks get none.
template <class D, class F>
HWY_INLINE void ForEachBlock(D, const std::uint8_t* in, std::uint32_t width, std::uint8_t* out, const F& block) {
  constexpr std::size_t kLanes = LanesOf<D>();
  std::size_t i = 0;
  for (; i + kLanes <= width; i += kLanes) block(i, in + 4 * i, out != nullptr ? out + 4 * i : nullptr);
  if (i == width) return;
  HWY_ALIGN std::uint8_t from[4 * kLanes] = {};
  HWY_ALIGN std::uint8_t to[4 * kLanes];
  const std::size_t rest = (width - i) * 4;
  std::memcpy(from, in + 4 * i, rest);
  block(i, from, to);
  if (out != nullptr) std::memcpy(out + 4 * i, to, rest);
}

// The straight colour of a row's texels into planes of `stride` values from index `first`.
template <class D>
HWY_INLINE void ConvertRow(D d, const std::uint8_t* in, std::uint32_t width, std::uint32_t mode, float* rgb,
                           std::size_t stride, std::size_t first) {
  ForEachBlock(d, in, width, nullptr, [&](std::size_t i, const std::uint8_t* texels, std::uint8_t*) QUARNELO_INLINE_LAMBDA {
    const Colour<D> c = Straight(d, LoadBlock(d, texels), mode);
    StoreF(d, c.r, rgb + first + i), StoreF(d, c.g, rgb + stride + first + i), StoreF(d, c.b, rgb + 2 * stride + first + i);
  });
}

// The straight colour planes of a row for sharpen (r, g and b of `stride` values, index 1 the
// first texel): from the band's last three rows when there, else converted into the one read
// longest ago, here or (with `fresh`, then set true) by the caller.
template <class D>
float* CachedColour(D d, RowPlanes& planes, const std::uint8_t* texels, std::uint32_t width, std::uint32_t mode,
                    std::size_t stride, bool* fresh = nullptr) {
  RowPlanes::Row* oldest = &planes.rows[0];
  for (RowPlanes::Row& row : planes.rows) {
    if (row.texels == texels && row.rgb.size() == 3 * stride) {
      row.used = planes.clock;
      return row.rgb.data();
    }
    if (row.used < oldest->used) oldest = &row;
  }
  oldest->rgb.resize(3 * stride);
  float* rgb = oldest->rgb.data();
  if (fresh != nullptr) {
    *fresh = true;
  } else {
    ConvertRow(d, texels, width, mode, rgb, stride, 1);
  }
  oldest->texels = texels;
  oldest->used = planes.clock;
  return rgb;
}

template <class D, class V = Vf<D>>
HWY_INLINE V SharpenOf(D d, const float* p, const float* row, const float* up, V down) {
  return LoadF(d, row + 1) * Set(d, p[kCentre]) -
         (LoadF(d, up + 1) + down + LoadF(d, row) + LoadF(d, row + 2)) * Set(d, p[kAmount]);
}

// ---- Sharpen of an amount of h halves in whole numbers (RowProgram::sharpen_halves).

// A texel's four bytes as one little-endian word: whether its alpha is 0 or 255, and all ones
// where its alpha is 255 (of those two), else zero.
HWY_INLINE bool IsUsualTexel(std::uint32_t t) { return ((t + 0x01000000u) & 0xFE000000u) == 0; }
HWY_INLINE std::uint32_t ShownMask(std::uint32_t t) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(t) >> 31);
}

// One block of texels: `left`, `centre` and `right` at the block's first texel's neighbour before
// it, itself and its neighbour after it along the row, `up` and `down` at the texels above and
// below, on input of alpha mode `kMode`. Returns, per texel, whether its taps' straight colour is
// their bytes (opaque input; every tap's alpha 0 or 255 on premultiplied input, where alpha 0 reads
// as black; the texel's own alpha 0 or 255 on straight input); those texels' bytes are written to
// `out`, with the alpha of the texel and no colour where that is 0 (255 on opaque input). The
// plain path leaves `out` alone where it returns false.
template <std::uint32_t kMode>
HWY_INLINE bool WholeSharpen(One, std::int32_t halves, const std::uint8_t* left, const std::uint8_t* centre,
                             const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down,
                             std::uint8_t* out) {
  std::uint32_t t[5];  // the centre first
  for (int k = 0; const std::uint8_t* p : {centre, left, right, up, down}) std::memcpy(&t[k++], p, 4);
  if (kMode != 0 && !IsUsualTexel(t[0])) return false;
  if (kMode == 1) {
    for (const std::uint32_t v : t) {
      if (!IsUsualTexel(v)) return false;
    }
    for (std::uint32_t& v : t) v &= ShownMask(v);
  }
  std::uint32_t result = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const auto at = [&](int k) { return static_cast<std::int32_t>(t[k] >> shift & 0xFF); };
    const std::int32_t twice = at(0) * (2 + 4 * halves) - halves * (at(1) + at(2) + at(3) + at(4));
    result |= static_cast<std::uint32_t>(std::clamp((twice + 1) >> 1, 0, 255)) << shift;
  }
  if (kMode != 0) result &= ShownMask(t[0]);
  std::memcpy(out, &result, 4);
  return true;
}

// `out` where `whole`, else `other` (the texels of a block, each 4 bytes).
HWY_INLINE void PickTexels(One, bool whole, const std::uint8_t* whole_texels, const std::uint8_t* other,
                           std::uint8_t* out) {
  std::memcpy(out, whole ? whole_texels : other, 4);
}

#if HWY_TARGET != HWY_SCALAR
// The same per texel; every texel's bytes are written. Each 16-bit lane takes one byte of a texel,
// blue and red in one vector, green and alpha in another, so no lane leaves its place.
template <std::uint32_t kMode>
HWY_INLINE hn::Mask<WideU> WholeSharpen(Wide, std::int32_t halves, const std::uint8_t* left,
                                        const std::uint8_t* centre, const std::uint8_t* right, const std::uint8_t* up,
                                        const std::uint8_t* down, std::uint8_t* out) {
  const WideU du;
  const WideI di;
  const hn::Repartition<std::int16_t, Wide> dw;
  const hn::Repartition<std::uint16_t, Wide> dv;
  const auto load = [&](const std::uint8_t* p) { return hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(p)); };
  auto c = load(centre), l = load(left), r = load(right), u = load(up), w = load(down);
  const auto shown = [&](hn::Vec<WideU> t) { return hn::BitCast(du, hn::ShiftRight<31>(hn::BitCast(di, t))); };
  auto whole = hn::Eq(c, c);
  // Premultiplied taps all of alpha 255 (most of a keyed picture) are their own straight colour.
  const auto alpha = hn::Set(du, 0xFF000000u);
  const bool opaque = kMode == 1 && hn::AllTrue(du, hn::Eq(hn::And(hn::And(hn::And(c, l), hn::And(r, u)), hn::And(w, alpha)), alpha));
  if (kMode != 0 && !opaque) {
    const auto step = hn::Set(du, 0x01000000u), high = hn::Set(du, 0xFE000000u);
    auto others = hn::Add(c, step);
    if constexpr (kMode == 1) {
      others = hn::Or(others, hn::Or(hn::Or(hn::Add(l, step), hn::Add(r, step)), hn::Or(hn::Add(u, step), hn::Add(w, step))));
      c = hn::And(c, shown(c)), l = hn::And(l, shown(l)), r = hn::And(r, shown(r));
      u = hn::And(u, shown(u)), w = hn::And(w, shown(w));
    }
    whole = hn::Eq(hn::And(others, high), hn::Zero(du));
  }
  const auto centre_weight = hn::Set(dw, static_cast<std::int16_t>(2 + 4 * halves));
  const auto weight = hn::Set(dw, static_cast<std::int16_t>(halves)), one = hn::Set(dw, 1);
  const auto low = hn::Set(dv, 0xFF);
  const auto top = hn::Set(dw, 255);
  const auto sharpen = [&](auto byte) {
    const auto sum = (byte(u) + byte(w)) + (byte(l) + byte(r));
    const auto twice = byte(c) * centre_weight - sum * weight;
    return hn::BitCast(dv, hn::Min(hn::Max(hn::ShiftRight<1>(twice + one), hn::Zero(dw)), top));
  };
  const auto even = sharpen([&](hn::Vec<WideU> t) { return hn::BitCast(dw, hn::And(hn::BitCast(dv, t), low)); });
  const auto odd = sharpen([&](hn::Vec<WideU> t) { return hn::BitCast(dw, hn::ShiftRight<8>(hn::BitCast(dv, t))); });
  auto result = hn::Or(hn::BitCast(du, hn::Or(even, hn::ShiftLeft<8>(odd))), alpha);
  if (kMode != 0 && !opaque) result = hn::And(result, shown(c));
  hn::StoreU(result, du, reinterpret_cast<std::uint32_t*>(out));
  return whole;
}

HWY_INLINE void PickTexels(Wide, hn::Mask<WideU> whole, const std::uint8_t* whole_texels, const std::uint8_t* other,
                           std::uint8_t* out) {
  const WideU du;
  const auto a = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(whole_texels));
  const auto b = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(other));
  hn::StoreU(hn::IfThenElse(whole, a, b), du, reinterpret_cast<std::uint32_t*>(out));
}
HWY_INLINE bool AllTrue(Wide, hn::Mask<WideU> m) { return hn::AllTrue(WideU(), m); }
#endif

// Calls `run` with an alpha mode (0, 1 or 2) as a compile-time constant.
template <class F>
HWY_INLINE void WithAlphaMode(std::uint32_t mode, const F& run) {
  switch (mode) {
    case 0: return run(std::integral_constant<std::uint32_t, 0>());
    case 1: return run(std::integral_constant<std::uint32_t, 1>());
    default: return run(std::integral_constant<std::uint32_t, 2>());
  }
}

// The texels a sharpen in whole numbers reads for a row's block from i: the centre row from the
// texel before the block to the one after it, and the rows above and below.
struct SharpenTaps {
  const std::uint8_t* centre;
  const std::uint8_t* left;
  const std::uint8_t* right;
  const std::uint8_t* up;
  const std::uint8_t* down;
  std::uint32_t width;
  std::int32_t halves;
};

// WholeSharpen on the block of texels from i into `to`, which holds a whole block: blocks within
// the row read it in place, the first and the last (fewer than a vector's worth left: padded with
// zeros) through a copy with the row's `left` and `right` texels beside it.
template <std::uint32_t kMode, class D>
HWY_INLINE auto WholeSharpenAt(D d, const SharpenTaps& taps, std::size_t i, std::uint8_t* to) {
  constexpr std::size_t kLanes = LanesOf<D>();
  if (i > 0 && i + kLanes < taps.width) {
    const std::uint8_t* at = taps.centre + 4 * i;
    return WholeSharpen<kMode>(d, taps.halves, at - 4, at, at + 4, taps.up + 4 * i, taps.down + 4 * i, to);
  }
  const std::size_t n = std::min<std::size_t>(kLanes, taps.width - i);
  HWY_ALIGN std::uint8_t row[4 * (kLanes + 2)] = {};
  HWY_ALIGN std::uint8_t above[4 * kLanes] = {};
  HWY_ALIGN std::uint8_t below[4 * kLanes] = {};
  std::memcpy(row, i == 0 ? taps.left : taps.centre + 4 * (i - 1), 4);
  std::memcpy(row + 4, taps.centre + 4 * i, 4 * n);
  std::memcpy(row + 4 * (n + 1), i + n < taps.width ? taps.centre + 4 * (i + n) : taps.right, 4);
  std::memcpy(above, taps.up + 4 * i, 4 * n);
  std::memcpy(below, taps.down + 4 * i, 4 * n);
  return WholeSharpen<kMode>(d, taps.halves, row, row + 4, row + 8, above, below, to);
}

// A row of WholeSharpenAt: the first texel of every block with a texel it does not cover is added
// to `blocks`.
template <std::uint32_t kMode, class D>
void WholeSharpenRow(D d, const SharpenTaps taps, std::uint8_t* out, std::vector<std::uint32_t>& blocks) {
  constexpr std::size_t kLanes = LanesOf<D>();
  const std::uint32_t width = taps.width;
  const auto end = [&](std::size_t i) {
    HWY_ALIGN std::uint8_t block[4 * kLanes] = {};
    const bool all = AllTrue(d, WholeSharpenAt<kMode>(d, taps, i, block));
    std::memcpy(out + 4 * i, block, 4 * std::min<std::size_t>(kLanes, width - i));
    return all;
  };
  for (std::size_t i = 0; i < width; i += kLanes) {
    const bool inside = i > 0 && i + kLanes < width;
    if (!(inside ? AllTrue(d, WholeSharpenAt<kMode>(d, taps, i, out + 4 * i)) : end(i))) {
      blocks.push_back(static_cast<std::uint32_t>(i));
    }
  }
}

template <class D>
void SharpenRow(D d, const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                RowPlanes& planes, std::uint8_t* out) {
  constexpr std::size_t kLanes = LanesOf<D>();
  const bool whole_numbers = program.sharpen_halves != 0;
  const SharpenTaps taps{centre, left, right, up, down, width, program.sharpen_halves};
  if (whole_numbers) {
    // Blocks with a texel the whole numbers do not cover go to the float arithmetic below.
    planes.blocks.clear();
    WithAlphaMode(program.alpha_mode, [&](auto mode) { WholeSharpenRow<decltype(mode)::value>(d, taps, out, planes.blocks); });
    if (planes.blocks.empty()) return;
  }
  const std::uint32_t mode = program.alpha_mode;
  const std::size_t stride = std::size_t{width} + 2 + kRowSlack;
  ++planes.clock;
  // In the order of the rows: the one to convert evicts the row before `up`, not one of these.
  const float* above = CachedColour(d, planes, up, width, mode, stride);
  float* here = CachedColour(d, planes, centre, width, mode, stride);
  // A row below not seen yet is converted in the same loop as this row's results, which gives the
  // loop work to do while its texels arrive from memory; its last part (a padded block) first.
  // Blocks taken one by one leave it to CachedColour.
  bool fresh = false;
  float* below = CachedColour(d, planes, down, width, mode, stride, whole_numbers ? nullptr : &fresh);
  const std::size_t whole = width / kLanes * kLanes;
  if (fresh && whole < width) {
    ConvertRow(d, down + 4 * whole, static_cast<std::uint32_t>(width - whole), mode, below, stride, 1 + whole);
  }
  // The texels beside the row's ends, which only its own turn as the centre reads.
  const auto side = [&](const std::uint8_t* texel, std::size_t at) {
    const Colour<One> c = Straight(One(), LoadBlock(One(), texel), mode);
    here[at] = c.r, here[stride + at] = c.g, here[2 * stride + at] = c.b;
  };
  side(left, 0);
  side(right, std::size_t{width} + 1);
  const float* p = program.p;
  const auto opaque = SetI(d, 255);
  const auto block = [&](std::size_t i, const std::uint8_t* texels, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
    Colour<D> c, next;
    if (fresh && i < whole) {
      next = Straight(d, LoadBlock(d, down + 4 * i), mode);
      StoreF(d, next.r, below + 1 + i), StoreF(d, next.g, below + stride + 1 + i);
      StoreF(d, next.b, below + 2 * stride + 1 + i);
    } else {
      next.r = LoadF(d, below + 1 + i), next.g = LoadF(d, below + stride + 1 + i);
      next.b = LoadF(d, below + 2 * stride + 1 + i);
    }
    const Block<D> t = LoadBlock(d, texels);
    c.r = SharpenOf(d, p, here + i, above + i, next.r);
    c.g = SharpenOf(d, p, here + stride + i, above + stride + i, next.g);
    c.b = SharpenOf(d, p, here + 2 * stride + i, above + 2 * stride + i, next.b);
    if (mode == 0) return StoreWhole<true>(d, c, opaque, to);
    if (AllTrue(d, IsUsualAlpha(d, t.a))) return StoreWhole<false>(d, c, t.a, to);
    c.a = AlphaOf(d, t, mode);
    Store<true>(d, c, to);
  };
  if (!whole_numbers) return ForEachBlock(d, centre, width, out, block);
  for (const std::uint32_t i : planes.blocks) {
    const std::size_t n = std::min<std::size_t>(kLanes, width - i);
    HWY_ALIGN std::uint8_t texels[4 * kLanes] = {};
    HWY_ALIGN std::uint8_t in_floats[4 * kLanes];
    HWY_ALIGN std::uint8_t in_whole[4 * kLanes];
    HWY_ALIGN std::uint8_t picked[4 * kLanes];
    std::memcpy(texels, centre + 4 * std::size_t{i}, 4 * n);
    block(i, texels, in_floats);
    WithAlphaMode(mode, [&](auto kind) {
      PickTexels(d, WholeSharpenAt<decltype(kind)::value>(d, taps, i, in_whole), in_whole, in_floats, picked);
    });
    std::memcpy(out + 4 * std::size_t{i}, picked, 4 * n);
  }
}

// Calls `run` with the point program `kind` as a compile-time constant (anything else: the copy).
template <class F>
HWY_INLINE void WithPointKind(std::int32_t kind, const F& run) {
  switch (kind) {
    case kProgramChromaKey: return run(std::integral_constant<std::int32_t, kProgramChromaKey>());
    case kProgramColorKey: return run(std::integral_constant<std::int32_t, kProgramColorKey>());
    case kProgramLumaKey: return run(std::integral_constant<std::int32_t, kProgramLumaKey>());
    case kProgramColorCorrection: return run(std::integral_constant<std::int32_t, kProgramColorCorrection>());
    default: return run(std::integral_constant<std::int32_t, kProgramCopy>());
  }
}

template <class D>
void RunRowWith(D d, const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                RowPlanes& planes, std::uint8_t* out) {
  if (program.kind == kProgramSharpen) return SharpenRow(d, program, centre, left, right, up, down, width, planes, out);
#if defined(__x86_64__)
  if (program.kind == kProgramColorCorrection && program.correction != RowProgram::kFull) {
    constexpr std::uint32_t kLanes = LanesOf<D>();
    std::uint32_t (*correct)(const RowProgram&, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) =
        nullptr;
    if constexpr (kLanes == 16) correct = HaveBytePermutes() ? CorrectBytes : nullptr;
    if constexpr (kLanes == 8) correct = HaveSlowGathers() ? CorrectBytesByShuffles : nullptr;
    if (correct != nullptr) {
      // The blocks the table does not cover, one at a time (the last may be shorter).
      planes.blocks.resize(width / kLanes + 1);
      const std::uint32_t count = correct(program, centre, width, out, planes.blocks.data());
      for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t at = planes.blocks[j], length = std::min<std::uint32_t>(kLanes, width - at);
        ForEachBlock(d, centre + 4 * std::size_t{at}, length, out + 4 * std::size_t{at},
                     [&](std::size_t, const std::uint8_t* in, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
                       PointBlock<kProgramColorCorrection>(d, program, in, to);
                     });
      }
      return;
    }
  }
#endif
  const auto run = [&](auto kind) {
    ForEachBlock(d, centre, width, out, [&](std::size_t, const std::uint8_t* in, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
      PointBlock<decltype(kind)::value>(d, program, in, to);
    });
  };
  WithPointKind(program.kind, run);
}

void RunRowVector(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                  const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                  RowPlanes& planes, std::uint8_t* out) {
#if HWY_TARGET != HWY_SCALAR
  RunRowWith(Wide(), program, centre, left, right, up, down, width, planes, out);
#else
  RunRowWith(One(), program, centre, left, right, up, down, width, planes, out);
#endif
}

// ---- Rows whose straight colour was sampled into planes (sampled_rows.h).

template <class D>
HWY_INLINE Colour<D> LoadColour(D d, const ColourPlanes& planes, std::size_t i) {
  return {LoadF(d, planes.r + i), LoadF(d, planes.g + i), LoadF(d, planes.b + i), LoadF(d, planes.a + i)};
}

// Runs `block(i, out)` over a row of `width` pixels: whole vectors in place, the last part through
// a block of its own (its planes read on into their slack).
template <class D, class F>
HWY_INLINE void ForEachPlaneBlock(D, std::uint32_t width, std::uint8_t* out, const F& block) {
  constexpr std::size_t kLanes = LanesOf<D>();
  std::size_t i = 0;
  for (; i + kLanes <= width; i += kLanes) block(i, out + 4 * i);
  if (i == width) return;
  HWY_ALIGN std::uint8_t to[4 * kLanes];
  block(i, to);
  std::memcpy(out + 4 * i, to, (width - i) * 4);
}

// With `quick` (chroma key only), a block whose chroma lies wholly beyond the key's reach or
// wholly within its threshold skips the formula's steps after the distance, and the result says
// whether it did.
// With `kUnit` the planes' colour lies within [0, 1] and their alpha is 1 (RunPlaneRow): the
// clamps that would leave such values as they are and the alpha plane's loads are left out, and
// colour correction's alpha, its opacity, is within [0, 1] too, so its bytes take Store's short
// form, whose products of values within [0, 1] need no clamp after them: the same bytes.
template <std::int32_t kKind, bool kUnit = false, class D>
HWY_INLINE bool PlaneBlock(D d, const RowProgram& program, const ColourPlanes& planes, std::size_t i,
                           std::uint8_t* out, bool quick = false) {
  Colour<D> c;
  if constexpr (kUnit) {
    c = {LoadF(d, planes.r + i), LoadF(d, planes.g + i), LoadF(d, planes.b + i), Set(d, 1.0f)};
  } else {
    c = LoadColour(d, planes, i);
  }
  bool skipped = false;
  if constexpr (kKind == kProgramColorCorrection) {
    if (program.table_powers) {
      c.r = TablePower(d, program, kUnit ? c.r : Clamp01(d, c.r));
      c.g = TablePower(d, program, kUnit ? c.g : Clamp01(d, c.g));
      c.b = TablePower(d, program, kUnit ? c.b : Clamp01(d, c.b));
    }
    ColorCorrection(d, program, c);
  }
  if constexpr (kKind == kProgramChromaKey) {
    // As on texels: beyond the reach the formula keeps colour and alpha exactly (keep 1, spill 0),
    // within the threshold it makes the alpha 0, whatever the alpha; the margins are the texels'.
    const auto distance_squared = ChromaDistanceSquared(d, program.p, c);
    if (quick && AllTrue(d, distance_squared > Set(d, program.p[kFarSquared]))) {
      skipped = true;
    } else if (quick && AllTrue(d, distance_squared < Set(d, program.p[kNearSquared]))) {
      c.a = Set(d, 0.0f), skipped = true;
    } else {
      ChromaKeyAt(d, program.p, distance_squared, c);
    }
  }
  if constexpr (kKind == kProgramColorKey) ColorKey(d, program.p, c);
  if constexpr (kKind == kProgramLumaKey) LumaKey(d, program.p, c);
  Store<kUnit || kKind != kProgramColorCorrection>(d, c, out);
  return skipped;
}

// Blocks of a chroma key tried for its shortcut before a row gives it up, and how many of them must
// take it: noise-like chroma (every pixel its own) seldom keeps a whole vector on one side of the
// key, and its misses cost more than the shortcut saves; a picture's usual chroma (NV12's shared
// by four pixels, regions of one colour) takes it nearly everywhere.
constexpr std::size_t kQuickKeyTrial = 16, kQuickKeyHits = 12;

template <class D>
void PlaneRowWith(D d, const RowProgram& program, const ColourPlanes& planes, bool unit, std::uint32_t width,
                  std::uint8_t* out) {
  if (program.kind == kProgramChromaKey) {
    std::size_t tried = 0, hits = 0;
    bool quick = true;
    ForEachPlaneBlock(d, width, out, [&](std::size_t i, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
      if (!quick) return static_cast<void>(PlaneBlock<kProgramChromaKey>(d, program, planes, i, to));
      hits += PlaneBlock<kProgramChromaKey>(d, program, planes, i, to, true) ? 1 : 0;
      if (++tried == kQuickKeyTrial) quick = hits >= kQuickKeyHits;
    });
    return;
  }
  // The program and the planes as this row's own: the blocks' byte stores may write anywhere as far
  // as the compiler knows, so it would load every per-pass number, table and plane again for each
  // block of what it cannot see is left alone.
  const RowProgram own = program;
  const ColourPlanes from = planes;
  const auto run = [&](auto kind) {
    constexpr std::int32_t kKind = decltype(kind)::value;
    if (unit) {
      return ForEachPlaneBlock(d, width, out, [&](std::size_t i, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
        PlaneBlock<kKind, true>(d, own, from, i, to);
      });
    }
    ForEachPlaneBlock(d, width, out, [&](std::size_t i, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
      PlaneBlock<kKind>(d, own, from, i, to);
    });
  };
  WithPointKind(program.kind, run);
}

template <class D>
void SharpenPlanesWith(D d, const RowProgram& program, const ColourPlanes& up, const ColourPlanes& centre,
                       const ColourPlanes& down, std::uint32_t width, std::uint8_t* out) {
  const float* p = program.p;
  ForEachPlaneBlock(d, width, out, [&](std::size_t i, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
    Colour<D> c;
    c.a = LoadF(d, centre.a + 1 + i);
    c.r = SharpenOf(d, p, centre.r + i, up.r + i, LoadF(d, down.r + 1 + i));
    c.g = SharpenOf(d, p, centre.g + i, up.g + i, LoadF(d, down.g + 1 + i));
    c.b = SharpenOf(d, p, centre.b + i, up.b + i, LoadF(d, down.b + 1 + i));
    Store<true>(d, c, to);
  });
}

// `kBlocks` consecutive vectors of pixels from pixel i: each tap is read for all of them before the
// next, so the sums of one vector do not wait on each other's additions, and every lane still adds
// its taps in order.
template <bool kUnitAlpha, std::size_t kBlocks, class D, class V = Vf<D>>
HWY_INLINE void BlurBlocks(D d, const PlaneTap* taps, std::size_t tap_count, const ColourPlanes* phases, V floor_alpha,
                           V alpha_divisor, std::size_t i, std::uint8_t* out) {
  constexpr std::size_t kLanes = LanesOf<D>();
  V r[kBlocks], g[kBlocks], b[kBlocks], a[kBlocks];
  for (std::size_t j = 0; j < kBlocks; ++j) r[j] = g[j] = b[j] = a[j] = Set(d, 0.0f);
  for (std::size_t t = 0; t < tap_count; ++t) {
    const PlaneTap& tap = taps[t];
    const ColourPlanes& planes = phases[tap.phase];
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) + tap.offset;
    const V w = Set(d, tap.weight);
    for (std::size_t j = 0; j < kBlocks; ++j) {
      const std::ptrdiff_t x = at + static_cast<std::ptrdiff_t>(j * kLanes);
      if constexpr (kUnitAlpha) {
        r[j] = r[j] + LoadF(d, planes.r + x) * w;
        g[j] = g[j] + LoadF(d, planes.g + x) * w;
        b[j] = b[j] + LoadF(d, planes.b + x) * w;
        a[j] = a[j] + w;
      } else {
        const V alpha = LoadF(d, planes.a + x);
        r[j] = r[j] + LoadF(d, planes.r + x) * w * alpha;
        g[j] = g[j] + LoadF(d, planes.g + x) * w * alpha;
        b[j] = b[j] + LoadF(d, planes.b + x) * w * alpha;
        a[j] = a[j] + alpha * w;
      }
    }
  }
  for (std::size_t j = 0; j < kBlocks; ++j) {
    const V divisor = Max(a[j], floor_alpha);
    Colour<D> c{r[j] / divisor, g[j] / divisor, b[j] / divisor, a[j] / alpha_divisor};
    Store(d, c, out + 4 * kLanes * j);
  }
}

template <bool kUnitAlpha, class D, class V = Vf<D>>
void BlurPlanesWith(D d, const PlaneTap* taps, std::size_t tap_count, const ColourPlanes* phases, float total,
                    std::uint32_t width, std::uint8_t* out) {
  const V floor_alpha = Set(d, 0.0001f), alpha_divisor = Set(d, total > 0.0001f ? total : 0.0001f);
  constexpr std::size_t kBlocks = 4, kRun = kBlocks * LanesOf<D>();
  std::size_t i = 0;
  for (; i + kRun <= width; i += kRun) {
    BlurBlocks<kUnitAlpha, kBlocks>(d, taps, tap_count, phases, floor_alpha, alpha_divisor, i, out + 4 * i);
  }
  const std::size_t done = i;
  ForEachPlaneBlock(d, static_cast<std::uint32_t>(width - done), out + 4 * done,
                    [&](std::size_t j, std::uint8_t* to) QUARNELO_INLINE_LAMBDA {
                      BlurBlocks<kUnitAlpha, 1>(d, taps, tap_count, phases, floor_alpha, alpha_divisor, done + j, to);
                    });
}

void PlaneRowVector(const RowProgram& program, const ColourPlanes& planes, bool unit, std::uint32_t width,
                    std::uint8_t* out) {
  if (program.kind == kProgramColorCorrection && !program.table_powers) {
    for (float* plane : {planes.r, planes.g, planes.b}) PowRow(plane, width, program.p[kInverseGamma]);
  }
#if HWY_TARGET != HWY_SCALAR
  PlaneRowWith(Wide(), program, planes, unit, width, out);
#else
  PlaneRowWith(One(), program, planes, unit, width, out);
#endif
}

void SharpenPlanesVector(const RowProgram& program, const ColourPlanes& up, const ColourPlanes& centre,
                         const ColourPlanes& down, std::uint32_t width, std::uint8_t* out) {
#if HWY_TARGET != HWY_SCALAR
  SharpenPlanesWith(Wide(), program, up, centre, down, width, out);
#else
  SharpenPlanesWith(One(), program, up, centre, down, width, out);
#endif
}

void BlurPlanesVector(const PlaneTap* taps, std::size_t tap_count, const ColourPlanes* phases, bool unit_alpha,
                      float total, std::uint32_t width, std::uint8_t* out) {
#if HWY_TARGET != HWY_SCALAR
  using Tag = Wide;
#else
  using Tag = One;
#endif
  if (unit_alpha) return BlurPlanesWith<true>(Tag(), taps, tap_count, phases, total, width, out);
  BlurPlanesWith<false>(Tag(), taps, tap_count, phases, total, width, out);
}

void StreamRowVector(const std::uint8_t* from, std::size_t bytes, std::uint8_t* to) {
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(to) % lanes;
  std::size_t head = misaligned == 0 ? 0 : std::min(bytes, lanes - misaligned);
  std::memcpy(to, from, head);
  std::size_t i = head;
  for (; i + lanes <= bytes; i += lanes) hn::Stream(hn::LoadU(d, from + i), d, to + i);
  std::memcpy(to + i, from + i, bytes - i);
#else
  std::memcpy(to, from, bytes);
#endif
}

// The bytes of a colour correction of one channel at a time: the float arithmetic on grey texels of
// every byte value, at alpha 255 (or opaque).
void FillCorrectionBytes(RowProgram& program) {
  for (int value = 0; value < 256; ++value) {
    const std::uint8_t texel[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value), 255};
    std::uint8_t result[4];
    PointBlock<kProgramColorCorrection>(One(), program, texel, result);
    program.bytes[value] = result[0];
    program.alpha_byte = result[3];
  }
}

void RunRowOneByOne(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                    const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                    RowPlanes& planes, std::uint8_t* out) {
  RunRowWith(One(), program, centre, left, right, up, down, width, planes, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace quarnelo::render::rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quarnelo::render::rows {

HWY_EXPORT(RunRowVector);
HWY_EXPORT(PlaneRowVector);
HWY_EXPORT(SharpenPlanesVector);
HWY_EXPORT(BlurPlanesVector);
HWY_EXPORT(StreamRowVector);

void StreamRow(const std::uint8_t* from, std::size_t bytes, std::uint8_t* to) {
  HWY_DYNAMIC_DISPATCH(StreamRowVector)(from, bytes, to);
}

void FlushStreamedRows() { hwy::FlushStream(); }

bool HasRowKernel(std::int32_t kind) {
  switch (kind) {
    case kProgramChromaKey:
    case kProgramColorCorrection:
    case kProgramSharpen:
    case kProgramLumaKey:
    case kProgramColorKey:
    case kProgramCopy:
      return true;
    default:
      return false;
  }
}

namespace {

// RowProgram's power tables for exponent `e`.
void MakeTablePowers(RowProgram& program, double e) {
  if (!(e >= 1.0 / 16 && e <= 4)) return;
  program.table_powers = true;
  // Below 2^-111 (q = 0) the power is taken as 0; q from 8 on is no exponent of a value in [0, 1].
  for (int q = 0; q < 16; ++q) {
    program.octaves[q] = q >= 1 && q <= 7 ? static_cast<float>(std::exp2(-16.0 * (7 - q) * e)) : 0.0f;
  }
  for (int r = 0; r < 16; ++r) program.steps[r] = static_cast<float>(std::exp2(-e * (15 - r)));
  // m^e on [m0, m0 + 1/16] through its ends and thirds, as a cubic in x = m - m0, then in the
  // mantissa bits below the segment's (x = bits x 2^-23).
  constexpr int kPoints = 4;
  for (int s = 0; s < 16; ++s) {
    const double h = 1.0 / 16, m0 = 1 + s * h;
    double coefficients[kPoints] = {};
    for (int i = 0; i < kPoints; ++i) {
      const double xi = h * i / (kPoints - 1);
      // The Lagrange basis of point i, expanded.
      double basis[kPoints] = {1};
      int degree = 0;
      double scale = std::pow(m0 + xi, e);
      for (int j = 0; j < kPoints; ++j) {
        if (j == i) continue;
        const double xj = h * j / (kPoints - 1);
        for (int n = ++degree; n >= 0; --n) basis[n] = (n > 0 ? basis[n - 1] : 0) - xj * basis[n];
        scale /= xi - xj;
      }
      for (int n = 0; n < kPoints; ++n) coefficients[n] += scale * basis[n];
    }
    coefficients[0] = std::pow(m0, e);  // exactly the power at the segment's start (1 at 1)
    for (int n = 0; n < kPoints; ++n) {
      program.mantissa[16 * n + s] = static_cast<float>(coefficients[n] * std::exp2(-23.0 * n));
    }
  }
}

}  // namespace

RowProgram MakeRowProgram(std::int32_t kind, const FilterConstants& k, std::uint32_t alpha_mode) {
  RowProgram program;
  program.kind = HasRowKernel(kind) ? kind : kProgramCopy;
  program.alpha_mode = alpha_mode;
  float* p = program.p;
  switch (program.kind) {
    case kProgramChromaKey: {
      const float r = k.p0[0], g = k.p0[1], b = k.p0[2];
      const float threshold = k.p0[3] * 0.5f, band = std::max(k.p1[0] * 0.5f, 0.0005f);
      p[kKeyU] = -0.100f * r - 0.336f * g + 0.436f * b;
      p[kKeyV] = 0.615f * r - 0.515f * g - 0.100f * b;
      p[kThreshold] = threshold;
      p[kInverseBand] = 1.0f / band;
      p[kInverseReach] = 1.0f / std::max(threshold + band, 0.0001f);
      p[kSpill] = k.p1[1];
      // Squared distances surely beyond the reach and surely within the threshold (none when it is
      // 0): margins of 1e-5, far above the float rounding of a distance and of the steps after it.
      const double reach = static_cast<double>(threshold) + band;
      p[kFarSquared] = static_cast<float>(reach * reach * (1 + 1e-5));
      p[kNearSquared] = static_cast<float>(static_cast<double>(threshold) * threshold * (1 - 1e-5));
      // SurelyKeyed's, in its units (chroma x 128 x 255): 1e-3 of a distance is far above the float
      // rounding of the distances and of the margins above.
      const double moved = std::hypot(kQuickErrorU, kQuickErrorV) + 1e-3;
      const double far = (reach + moved) * kQuickScale, near = (threshold - moved) * kQuickScale;
      p[kQuickKeyU] = static_cast<float>(p[kKeyU] * kQuickScale);
      p[kQuickKeyV] = static_cast<float>(p[kKeyV] * kQuickScale);
      p[kQuickFarSquared] = static_cast<float>(far * far);
      p[kQuickNearSquared] = near > 0 ? static_cast<float>(near * near) : -1.0f;
      break;
    }
    case kProgramColorKey:
      p[kKeyR] = k.p0[0], p[kKeyG] = k.p0[1], p[kKeyB] = k.p0[2];
      p[kColourThreshold] = k.p0[3] * 1.7320508f;
      p[kColourInverseBand] = 1.0f / std::max(k.p1[0] * 1.7320508f, 0.0005f);
      break;
    case kProgramLumaKey: {
      const float band = std::max(k.p0[2], 0.0005f);
      p[kLow] = k.p0[0], p[kHigh] = k.p0[1], p[kBand] = band, p[kLumaInverseBand] = 1.0f / band;
      p[kHighEdge] = k.p0[1] - band;
      break;
    }
    case kProgramColorCorrection: {
      const float t = k.p1[0];
      const float kk = (1.0f - std::cos(t)) / 3.0f, s = std::sqrt(1.0f / 3.0f) * std::sin(t);
      p[kContrast] = k.p0[1], p[kBrightness] = k.p0[2], p[kSaturation] = k.p0[3];
      p[kM0] = std::cos(t) + kk, p[kM1] = kk - s, p[kM2] = kk + s;
      p[kOpacity] = k.p1[1];
      p[kInverseGamma] = 1.0f / k.p0[0];
      for (int byte = 0; byte < 256; ++byte) {
        program.powers[byte] = std::pow(std::clamp(byte * kInv255, 0.0f, 1.0f), p[kInverseGamma]);
      }
      MakeTablePowers(program, p[kInverseGamma]);
      if (p[kSaturation] == 1.0f && p[kM0] == 1.0f && p[kM1] == 0.0f && p[kM2] == 0.0f) {
        program.correction = p[kContrast] == 0.0f && p[kBrightness] == 0.0f ? RowProgram::kPowerOnly
                                                                              : RowProgram::kPerChannel;
        HWY_STATIC_DISPATCH(FillCorrectionBytes)(program);
      }
      break;
    }
    case kProgramSharpen:
      p[kAmount] = k.p0[0];
      p[kCentre] = 1.0f + 4.0f * k.p0[0];
      if (const float halves = 2.0f * k.p0[0]; halves >= 1.0f && halves <= 8.0f && halves == std::floor(halves)) {
        program.sharpen_halves = static_cast<std::int32_t>(halves);
      }
      break;
    default: break;
  }
  return program;
}

void RunRow(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left, const std::uint8_t* right,
            const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width, RowPlanes& planes,
            std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(RunRowVector)(program, centre, left, right, up, down, width, planes, out);
}

void RunPlaneRow(const RowProgram& program, const ColourPlanes& planes, bool unit, std::uint32_t width,
                 std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(PlaneRowVector)(program, planes, unit, width, out);
}

void SharpenPlaneRow(const RowProgram& program, const ColourPlanes& up, const ColourPlanes& centre,
                     const ColourPlanes& down, std::uint32_t width, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(SharpenPlanesVector)(program, up, centre, down, width, out);
}

void BlurPlaneRow(const PlaneTap* taps, std::size_t tap_count, const ColourPlanes* phases, bool unit_alpha, float total,
                  std::uint32_t width, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(BlurPlanesVector)(taps, tap_count, phases, unit_alpha, total, width, out);
}

void RunRowPlain(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                 const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                 RowPlanes& planes, std::uint8_t* out) {
  HWY_STATIC_DISPATCH(RunRowOneByOne)(program, centre, left, right, up, down, width, planes, out);
}

}  // namespace quarnelo::render::rows
#endif
