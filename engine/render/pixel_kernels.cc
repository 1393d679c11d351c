#include "render/pixel_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/pixel_kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

}  // namespace HWY_NAMESPACE
}  // namespace quarnelo::render
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quarnelo::render {

HWY_EXPORT(BlendRowImpl);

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

}  // namespace quarnelo::render
#endif
