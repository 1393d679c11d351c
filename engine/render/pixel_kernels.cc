#include "render/pixel_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/pixel_kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <hwy/contrib/math/math-inl.h>

#include "render/gather_near-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quarnelo::render {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline std::uint8_t Unorm(float f) {
  return static_cast<std::uint8_t>(std::floor(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f));
}

// Channels are processed flat: every 128-bit block of floats is one pixel, so Broadcast<3> puts
// each pixel's alpha under its own four channels.
void BlendRowImpl(std::uint8_t* target, const std::uint8_t* source, std::uint32_t count, float opacity) {
  const std::size_t bytes = static_cast<std::size_t>(count) * 4;
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  const auto scale = hn::Set(df, opacity / 255.0f);
  const auto inv255 = hn::Set(df, 1.0f / 255.0f);
  const auto one = hn::Set(df, 1.0f);
  const auto zero = hn::Zero(df);
  const auto full = hn::Set(df, 255.0f);
  const auto half = hn::Set(df, 0.5f);
  for (; i + lanes <= bytes; i += lanes) {
    const auto s = hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, source + i))), scale);
    const auto d = hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, target + i))), inv255);
    const auto alpha = hn::Broadcast<3>(s);
    auto out = hn::MulAdd(d, hn::Sub(one, alpha), s);
    out = hn::Min(hn::Max(out, zero), one);
    const auto rounded = hn::Floor(hn::MulAdd(out, full, half));
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, rounded)), d8, target + i);
  }
#endif
  for (; i < bytes; i += 4) {
    float s[4], d[4];
    for (int c = 0; c < 4; ++c) {
      s[c] = source[i + c] * (opacity / 255.0f);
      d[c] = target[i + c] * (1.0f / 255.0f);
    }
    for (int c = 0; c < 4; ++c) target[i + c] = Unorm(s[c] + d[c] * (1.0f - s[3]));
  }
}

// Bytes of values in [0.5, 255.5], truncated (the floor, as they are not negative). In that range
// AVX-512 converts and narrows in two instructions, without the fix-ups ConvertTo and DemoteTo add
// for values beyond it (the masked forms: GCC 12 warns about the unmasked ones' undefined operand).
template <class D>
HWY_INLINE void StoreRoundedBytes(D d, hn::Vec<D> rounded, std::uint8_t* out) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (std::is_same_v<decltype(rounded.raw), __m512>) {
    const __m512i whole = _mm512_maskz_cvttps_epi32(static_cast<__mmask16>(0xFFFF), rounded.raw);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_maskz_cvtepi32_epi8(static_cast<__mmask16>(0xFFFF), whole));
    return;
  }
#endif
  const hn::RebindToSigned<D> di;
  hn::StoreU(hn::DemoteTo(hn::Rebind<std::uint8_t, D>(), hn::ConvertTo(di, rounded)), hn::Rebind<std::uint8_t, D>(), out);
}

// The bilinear values of the pixels whose texels are at p00 (top left), p10 (top right), p01 and
// p11 (below), blended over the bytes at `out` and written back: one pixel per 128-bit block of
// floats in memory order (B, G, R, A), `fx` holding each pixel's column weight in its block. Mul
// and Add stay apart so every target computes what the scalar form below does.
template <class D>
HWY_INLINE void BlendBilinearPixels(D d, const std::uint8_t* p00, const std::uint8_t* p10, const std::uint8_t* p01,
                                    const std::uint8_t* p11, hn::Vec<D> fx, float row_weight, float opacity,
                                    bool straight, std::uint8_t* out) {
  const hn::RebindToSigned<D> di;
  const hn::Rebind<std::uint8_t, D> d8;
  const auto inv255 = hn::Set(d, kInv255);
  auto texel = [&](const std::uint8_t* p) { return hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(d8, p))); };
  const auto q00 = texel(p00), q10 = texel(p10), q01 = texel(p01), q11 = texel(p11);
  const auto top = hn::Add(q00, hn::Mul(hn::Sub(q10, q00), fx));
  const auto bottom = hn::Add(q01, hn::Mul(hn::Sub(q11, q01), fx));
  auto c = hn::Mul(hn::Add(top, hn::Mul(hn::Sub(bottom, top), hn::Set(d, row_weight))), inv255);
  if (straight) {
    const auto alpha_index = hn::Set(di, 3);
    const auto colour_lanes = hn::RebindMask(d, hn::Ne(hn::And(hn::Iota(di, 0), alpha_index), alpha_index));
    c = hn::IfThenElse(colour_lanes, hn::Mul(c, hn::Broadcast<3>(c)), c);
  }
  c = hn::Mul(c, hn::Set(d, opacity));
  const auto one = hn::Set(d, 1.0f);
  const auto keep = hn::Sub(one, hn::Broadcast<3>(c));
  c = hn::Add(c, hn::Mul(hn::Mul(texel(out), inv255), keep));
  c = hn::Min(hn::Max(c, hn::Zero(d)), one);
  StoreRoundedBytes(d, hn::Add(hn::Mul(c, hn::Set(d, 255.0f)), hn::Set(d, 0.5f)), out);
}

// Channel `kShift / 8` of each texel as a float.
template <int kShift, class D>
HWY_INLINE hn::Vec<D> ChannelOf(D d, hn::Vec<hn::RebindToUnsigned<D>> texels) {
  const hn::RebindToUnsigned<D> du;
  const auto bits = kShift == 24 ? hn::ShiftRight<24>(texels) : hn::And(hn::ShiftRight<kShift>(texels), hn::Set(du, 0xFFu));
  return hn::ConvertTo(d, hn::BitCast(hn::RebindToSigned<D>(), bits));
}

// The whole numbers of values in [0.5, 255.5] (truncated: the floor, as they are not negative), by
// the x86 conversion alone where the vector is one, as StoreRoundedBytes does.
template <class D>
HWY_INLINE hn::Vec<hn::RebindToUnsigned<D>> RoundedBits(D d, hn::Vec<D> rounded) {
  const hn::RebindToUnsigned<D> du;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (std::is_same_v<decltype(rounded.raw), __m512>) {
    return hn::BitCast(du, hn::Vec<hn::RebindToSigned<D>>{_mm512_maskz_cvttps_epi32(static_cast<__mmask16>(0xFFFF), rounded.raw)});
  }
#endif
#if HWY_TARGET == HWY_AVX2
  if constexpr (std::is_same_v<decltype(rounded.raw), __m256>) {
    return hn::BitCast(du, hn::Vec<hn::RebindToSigned<D>>{_mm256_cvttps_epi32(rounded.raw)});
  }
#endif
  return hn::BitCast(du, hn::ConvertTo(hn::RebindToSigned<D>(), rounded));
}

// A vector of pixels' bilinear values (blue, green, red and alpha lanes, read as b / 255) blended
// over the canvas pixels at `out` and written back: colour times alpha when `straight`, then every
// channel times `opacity`, then s + canvas x (1 - s alpha), rounded to bytes.
template <class D>
HWY_INLINE void BlendLanesOver(D d, hn::Vec<D> c0, hn::Vec<D> c1, hn::Vec<D> c2, hn::Vec<D> c3, float opacity,
                               bool straight, std::uint32_t* out) {
  const hn::RebindToUnsigned<D> du;
  const auto inv255 = hn::Set(d, kInv255), scale = hn::Set(d, opacity);
  const auto one = hn::Set(d, 1.0f), zero = hn::Zero(d), full = hn::Set(d, 255.0f), half = hn::Set(d, 0.5f);
  const auto below = hn::LoadU(du, out);
  if (straight) c0 = hn::Mul(c0, c3), c1 = hn::Mul(c1, c3), c2 = hn::Mul(c2, c3);
  c0 = hn::Mul(c0, scale), c1 = hn::Mul(c1, scale), c2 = hn::Mul(c2, scale), c3 = hn::Mul(c3, scale);
  const auto keep = hn::Sub(one, c3);
  auto blend = [&](auto c, auto shift) {
    constexpr int kShift = decltype(shift)::value;
    c = hn::Add(c, hn::Mul(hn::Mul(ChannelOf<kShift>(d, below), inv255), keep));
    c = hn::Min(hn::Max(c, zero), one);
    const auto rounded = hn::Add(hn::Mul(c, full), half);  // not negative: truncation is the floor
    return hn::ShiftLeft<kShift>(RoundedBits(d, rounded));
  };
  const auto texels = hn::Or(hn::Or(blend(c0, std::integral_constant<int, 0>()), blend(c1, std::integral_constant<int, 8>())),
                             hn::Or(blend(c2, std::integral_constant<int, 16>()), blend(c3, std::integral_constant<int, 24>())));
  hn::StoreU(texels, du, out);
}

// Whole vectors of pixels, one pixel per lane: each pixel's four texels looked up by index, then
// per channel the arithmetic BlendBilinearPixels does lane by lane in the same order, so the bytes
// are the same. `texels` is the width of the rows. Returns where it stopped.
std::uint32_t BlendBilinearLanes(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1,
                                 std::uint32_t texels, float row_weight, const std::int32_t* x0, const std::int32_t* x1,
                                 const float* fx, std::uint32_t count, float opacity, bool straight) {
  std::uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  using D = hn::ScalableTag<float>;
  const D d;
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  const std::size_t lanes = hn::Lanes(d);
  if (lanes < 8) return 0;
  const auto* texels0 = reinterpret_cast<const std::uint32_t*>(row0);
  const auto* texels1 = reinterpret_cast<const std::uint32_t*>(row1);
  const auto inv255 = hn::Set(d, kInv255), weight = hn::Set(d, row_weight);
  for (; i + lanes <= count; i += static_cast<std::uint32_t>(lanes)) {
    const auto first = hn::LoadU(di, x0 + i), second = hn::LoadU(di, x1 + i);
    const auto f = hn::LoadU(d, fx + i);
    const auto taps = MakeTapLanes(du, texels, first, second);
    hn::Vec<hn::RebindToUnsigned<D>> t00, t10, t01, t11;
    LookUpTaps(du, texels0, taps, t00, t10);
    LookUpTaps(du, texels1, taps, t01, t11);
    auto* out = reinterpret_cast<std::uint32_t*>(target + std::size_t{i} * 4);
    auto sample = [&](auto shift) {
      constexpr int kShift = decltype(shift)::value;
      const auto q00 = ChannelOf<kShift>(d, t00), q10 = ChannelOf<kShift>(d, t10);
      const auto q01 = ChannelOf<kShift>(d, t01), q11 = ChannelOf<kShift>(d, t11);
      const auto top = hn::Add(q00, hn::Mul(hn::Sub(q10, q00), f));
      const auto bottom = hn::Add(q01, hn::Mul(hn::Sub(q11, q01), f));
      return hn::Mul(hn::Add(top, hn::Mul(hn::Sub(bottom, top), weight)), inv255);
    };
    BlendLanesOver(d, sample(std::integral_constant<int, 0>()), sample(std::integral_constant<int, 8>()),
                   sample(std::integral_constant<int, 16>()), sample(std::integral_constant<int, 24>()), opacity,
                   straight, out);
  }
#endif
  return i;
}

// Whole vectors of pixels first, then the rest one pixel per 128-bit vector.
void BlendBilinearRowImpl(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1,
                          std::uint32_t texels, float row_weight, const std::int32_t* x0, const std::int32_t* x1,
                          const float* fx, std::uint32_t count, float opacity, bool straight) {
#if HWY_TARGET != HWY_SCALAR
  std::uint32_t i = BlendBilinearLanes(target, row0, row1, texels, row_weight, x0, x1, fx, count, opacity, straight);
  const hn::Full128<float> d1;
  for (; i < count; ++i) {
    const std::size_t a = static_cast<std::size_t>(x0[i]) * 4, b = static_cast<std::size_t>(x1[i]) * 4;
    BlendBilinearPixels(d1, row0 + a, row0 + b, row1 + a, row1 + b, hn::Set(d1, fx[i]), row_weight, opacity, straight,
                        target + static_cast<std::size_t>(i) * 4);
  }
#else
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t *p00 = row0 + std::size_t(x0[i]) * 4, *p10 = row0 + std::size_t(x1[i]) * 4;
    const std::uint8_t *p01 = row1 + std::size_t(x0[i]) * 4, *p11 = row1 + std::size_t(x1[i]) * 4;
    float c[4];
    for (int ch = 0; ch < 4; ++ch) {
      const float top = p00[ch] + (static_cast<float>(p10[ch]) - p00[ch]) * fx[i];
      const float bottom = p01[ch] + (static_cast<float>(p11[ch]) - p01[ch]) * fx[i];
      c[ch] = (top + (bottom - top) * row_weight) * kInv255;
    }
    if (straight) {
      for (int ch = 0; ch < 3; ++ch) c[ch] *= c[3];
    }
    for (float& v : c) v *= opacity;
    const float keep = 1.0f - c[3];
    std::uint8_t* out = target + static_cast<std::size_t>(i) * 4;
    for (int ch = 0; ch < 4; ++ch) out[ch] = Unorm(c[ch] + out[ch] * kInv255 * keep);
  }
#endif
}

// A picture halved on whole texel pairs: pixel i reads texels 2i and 2i + 1 at column weight 0.5.
// Each channel's pair sum is exact in integers, and half of it is exactly what
// q0 + (q1 - q0) x 0.5 gives in floats (a multiple of 0.5 below 256), so from the column mix on
// the arithmetic is BlendBilinearLanes' and so are the bytes, without looking texels up by index.
// With `kRowsHalved` (row weight 0.5) the row mix is exact too: a quarter of the four texels' sum.
template <bool kRowsHalved>
std::uint32_t BlendPairLanes(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1,
                             float row_weight, std::uint32_t count, float opacity, bool straight) {
  std::uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  using D = hn::ScalableTag<float>;
  const D d;
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  const std::size_t lanes = hn::Lanes(d);
  if (lanes < 8) return 0;
  const auto* texels0 = reinterpret_cast<const std::uint32_t*>(row0);
  const auto* texels1 = reinterpret_cast<const std::uint32_t*>(row1);
  const auto inv255 = hn::Set(d, kInv255), weight = hn::Set(d, row_weight), half = hn::Set(d, 0.5f);
  const auto low_bytes = hn::Set(du, 0x00FF00FFu), low_half = hn::Set(du, 0xFFFFu);
  // Per texel pair of a row: blue and red sums in the 16-bit halves of `br`, green and alpha in `ga`.
  auto pair_sums = [&](const std::uint32_t* texels, hn::Vec<decltype(du)>& br, hn::Vec<decltype(du)>& ga) {
    const auto a = hn::LoadU(du, texels), b = hn::LoadU(du, texels + lanes);
    const auto even = hn::ConcatEven(du, b, a), odd = hn::ConcatOdd(du, b, a);
    br = hn::Add(hn::And(even, low_bytes), hn::And(odd, low_bytes));
    ga = hn::Add(hn::And(hn::ShiftRight<8>(even), low_bytes), hn::And(hn::ShiftRight<8>(odd), low_bytes));
  };
  // Half (or a quarter) of the low or high 16-bit sums, exact in floats.
  auto part_of = [&](hn::Vec<decltype(du)> sums, auto high, hn::Vec<D> scale) {
    const auto part = decltype(high)::value ? hn::ShiftRight<16>(sums) : hn::And(sums, low_half);
    return hn::Mul(hn::ConvertTo(d, hn::BitCast(di, part)), scale);
  };
  auto halved = [&](hn::Vec<decltype(du)> sums, auto high) { return part_of(sums, high, half); };
  const auto quarter = hn::Set(d, 0.25f);
  using Low = std::false_type;
  using High = std::true_type;
  for (; i + lanes <= count; i += static_cast<std::uint32_t>(lanes)) {
    hn::Vec<decltype(du)> br0, ga0, br1, ga1;
    pair_sums(texels0 + 2 * std::size_t{i}, br0, ga0);
    pair_sums(texels1 + 2 * std::size_t{i}, br1, ga1);
    auto* out = reinterpret_cast<std::uint32_t*>(target + std::size_t{i} * 4);
    if constexpr (kRowsHalved) {
      const auto br = hn::Add(br0, br1), ga = hn::Add(ga0, ga1);  // at most 1,020 in each half
      auto mean = [&](hn::Vec<decltype(du)> sums, auto high) { return hn::Mul(part_of(sums, high, quarter), inv255); };
      BlendLanesOver(d, mean(br, Low()), mean(ga, Low()), mean(br, High()), mean(ga, High()), opacity, straight, out);
      continue;
    }
    auto mix = [&](hn::Vec<D> top, hn::Vec<D> bottom) {
      return hn::Mul(hn::Add(top, hn::Mul(hn::Sub(bottom, top), weight)), inv255);
    };
    BlendLanesOver(d, mix(halved(br0, Low()), halved(br1, Low())), mix(halved(ga0, Low()), halved(ga1, Low())),
                   mix(halved(br0, High()), halved(br1, High())), mix(halved(ga0, High()), halved(ga1, High())),
                   opacity, straight, out);
  }
#endif
  return i;
}

// Whole vectors of pairs first, then the rest through BlendBilinearRowImpl with the pairs' taps.
void BlendPairsRowImpl(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1, float row_weight,
                       std::uint32_t count, float opacity, bool straight) {
  std::uint32_t i = row_weight == 0.5f ? BlendPairLanes<true>(target, row0, row1, row_weight, count, opacity, straight)
                                       : BlendPairLanes<false>(target, row0, row1, row_weight, count, opacity, straight);
  constexpr std::uint32_t kChunk = 64;
  std::int32_t x0[kChunk], x1[kChunk];
  float fx[kChunk];
  for (std::uint32_t j = 0; j < kChunk; ++j) x0[j] = static_cast<std::int32_t>(2 * j), x1[j] = x0[j] + 1, fx[j] = 0.5f;
  for (; i < count; i += kChunk) {
    const std::uint32_t n = std::min(kChunk, count - i);
    const std::size_t at = std::size_t{i} * 8;
    BlendBilinearRowImpl(target + std::size_t{i} * 4, row0 + at, row1 + at, 2 * n, row_weight, x0, x1, fx, n, opacity,
                         straight);
  }
}

// A row's last values that fill no whole vector go through a padded vector of their own, so every
// value takes the same vector arithmetic.
void PowRowImpl(float* values, std::size_t count, float exponent) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  const auto one = hn::Set(d, 1.0f);
  const auto power = hn::Set(d, exponent);
  auto pow = [&](decltype(zero) v) {
    const auto x = hn::Min(hn::Max(v, zero), one);
    const auto positive = hn::Gt(x, zero);
    // log of 0 is kept out of the lanes: those lanes give 0 whatever the exponent.
    const auto safe = hn::IfThenElse(positive, x, one);
    return hn::IfThenElseZero(positive, hn::Exp(d, hn::Mul(power, hn::Log(d, safe))));
  };
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) hn::StoreU(pow(hn::LoadU(d, values + i)), d, values + i);
  if (i == count) return;
  HWY_ALIGN float tail[hn::MaxLanes(d)] = {};
  std::copy(values + i, values + count, tail);
  hn::Store(pow(hn::Load(d, tail)), d, tail);
  std::copy(tail, tail + (count - i), values + i);
}

}  // namespace HWY_NAMESPACE
}  // namespace quarnelo::render
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quarnelo::render {

HWY_EXPORT(BlendRowImpl);
HWY_EXPORT(PowRowImpl);
HWY_EXPORT(BlendBilinearRowImpl);
HWY_EXPORT(BlendPairsRowImpl);

void FillRow(std::uint8_t* row, std::uint32_t count, const std::uint8_t texel[4]) {
  if (count == 0) return;
  std::memcpy(row, texel, 4);
  std::size_t filled = 4;
  const std::size_t bytes = static_cast<std::size_t>(count) * 4;
  while (filled < bytes) {  // doubling copies: log2(count) memcpy calls
    const std::size_t chunk = std::min(filled, bytes - filled);
    std::memcpy(row + filled, row, chunk);
    filled += chunk;
  }
}

void BlendPremultipliedRow(std::uint8_t* target, const std::uint8_t* source, std::uint32_t count,
                           float opacity) {
  HWY_DYNAMIC_DISPATCH(BlendRowImpl)(target, source, count, opacity);
}

void BlendBilinearRow(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t texels,
                      float row_weight, const std::int32_t* x0, const std::int32_t* x1, const float* fx,
                      std::uint32_t count, float opacity, bool straight) {
  HWY_DYNAMIC_DISPATCH(BlendBilinearRowImpl)(target, row0, row1, texels, row_weight, x0, x1, fx, count, opacity,
                                             straight);
}

void BlendPairsRow(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1, float row_weight,
                   std::uint32_t count, float opacity, bool straight) {
  HWY_DYNAMIC_DISPATCH(BlendPairsRowImpl)(target, row0, row1, row_weight, count, opacity, straight);
}

void PowRow(float* values, std::size_t count, float exponent) {
  HWY_DYNAMIC_DISPATCH(PowRowImpl)(values, count, exponent);
}

}  // namespace quarnelo::render
#endif
