#include "render/pixel_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/pixel_kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <hwy/contrib/math/math-inl.h>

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

void PowRow(float* values, std::size_t count, float exponent) {
  HWY_DYNAMIC_DISPATCH(PowRowImpl)(values, count, exponent);
}

}  // namespace quarnelo::render
#endif
