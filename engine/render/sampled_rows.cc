#include "render/sampled_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/sampled_rows.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "render/gather_near-inl.h"

#ifndef QUARNELO_RENDER_SAMPLED_ROWS_ONCE
#define QUARNELO_RENDER_SAMPLED_ROWS_ONCE
namespace quarnelo::render::sampled {

// The vertical taps of one row: on the picture (BGRA, luma, packed rows) and on the NV12 chroma
// plane; `exact_row` is the luma row whose bytes are the row's samples as they are (the tap
// lands on it), or -1.
struct RowTaps {
  Tap rows;
  Tap chroma;
  std::int64_t exact_row = -1;
};

}  // namespace quarnelo::render::sampled
#endif

HWY_BEFORE_NAMESPACE();
namespace quarnelo::render::sampled {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using render::HWY_NAMESPACE::LookUpTaps;
using render::HWY_NAMESPACE::MakeTapLanes;

using Df = hn::ScalableTag<float>;
using Di = hn::RebindToSigned<Df>;
using Du = hn::RebindToUnsigned<Df>;
using Du8 = hn::Rebind<std::uint8_t, Df>;
using V = hn::Vec<Df>;
using RowPlanes = rows::ColourPlanes;

// Room the widened rows keep beyond their values for whole vectors.
constexpr std::size_t kWidenSlack = 2 * hn::MaxLanes(Df()) + 4;

HWY_INLINE V Clamp01(V v) { return hn::Min(hn::Max(v, hn::Zero(Df())), hn::Set(Df(), 1.0f)); }

// picture_sampling.h's YuvToRgb, lane by lane.
HWY_INLINE void YuvToRgb(V y, V u, V v, bool full_range, V& r, V& g, V& b) {
  const Df d;
  if (full_range) {
    u = u - hn::Set(d, 0.5f);
    v = v - hn::Set(d, 0.5f);
  } else {
    y = (y - hn::Set(d, 16.0f / 255.0f)) * hn::Set(d, 255.0f / 219.0f);
    u = (u - hn::Set(d, 128.0f / 255.0f)) * hn::Set(d, 255.0f / 224.0f);
    v = (v - hn::Set(d, 128.0f / 255.0f)) * hn::Set(d, 255.0f / 224.0f);
  }
  r = Clamp01(y + hn::Set(d, 1.5748f) * v);
  g = Clamp01(y - hn::Set(d, 0.1873f) * u - hn::Set(d, 0.4681f) * v);
  b = Clamp01(y + hn::Set(d, 1.8556f) * u);
}

// Bilinear's arithmetic on samples already taken: horizontal first, then vertical, then / 255.
HWY_INLINE V Mix(V p00, V p10, V p01, V p11, V fx, V fy) {
  const V top = p00 + (p10 - p00) * fx;
  const V bottom = p01 + (p11 - p01) * fx;
  return (top + (bottom - top) * fy) * hn::Set(Df(), kInv255);
}

template <int kShift>
HWY_INLINE hn::Vec<Du> ByteBits(hn::Vec<Du> texels) {
  if constexpr (kShift == 24) {
    return hn::ShiftRight<24>(texels);
  } else {
    return hn::And(hn::ShiftRight<kShift>(texels), hn::Set(Du(), 0xFFu));
  }
}

HWY_INLINE V ToFloat(hn::Vec<Du> bytes) { return hn::ConvertTo(Df(), hn::BitCast(Di(), bytes)); }

template <int kShift>
HWY_INLINE V ByteOf(hn::Vec<Du> texels) {
  return ToFloat(ByteBits<kShift>(texels));
}

// The straight colour of sampled BGRA channels, by the picture's alpha rule.
HWY_INLINE void Straighten(RowSampler::Alpha alpha, V& r, V& g, V& b, V& a) {
  const Df d;
  if (alpha == RowSampler::Alpha::kOpaque) {
    a = hn::Set(d, 1.0f);
  } else if (alpha == RowSampler::Alpha::kPremultiplied) {
    const auto some = hn::Gt(a, hn::Set(d, 0.0001f));
    r = hn::IfThenElseZero(some, r / a);
    g = hn::IfThenElseZero(some, g / a);
    b = hn::IfThenElseZero(some, b / a);
  }
}

// The alpha of two vectors of pixel pairs: ones interleaved with ones.
HWY_INLINE void StoreOnes(float* at) {
  const Df d;
  const V one = hn::Set(d, 1.0f);
  hn::StoreU(one, d, at);
  hn::StoreU(one, d, at + hn::Lanes(d));
}

HWY_INLINE void StoreColour(V r, V g, V b, V a, const RowPlanes& out, std::size_t i) {
  const Df d;
  hn::StoreU(r, d, out.r + i);
  hn::StoreU(g, d, out.g + i);
  hn::StoreU(b, d, out.b + i);
  hn::StoreU(a, d, out.a + i);
}

// `count` bytes from `in` as floats (`stride` apart when reading one channel of several).
void Widen(const std::uint8_t* in, std::size_t count, std::size_t stride, float* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i * stride]);
}

// ---- Generic columns: each column's texels looked up by index.

// The two rows of 4-byte texels a row of taps reads, and how many texels can be read from each:
// rows narrower than two vectors are copied into buffers that hold two, so their texels are found
// by permutes (LookUpTaps) rather than gathers.
struct TexelRows {
  const std::uint32_t* row0;
  const std::uint32_t* row1;
  std::size_t count;
  HWY_ALIGN std::uint32_t narrow[2][2 * hn::MaxLanes(Df())];

  TexelRows(const platform::TextureView& view, const Tap& rows) {
    row0 = reinterpret_cast<const std::uint32_t*>(view.row(rows.i0));
    row1 = reinterpret_cast<const std::uint32_t*>(view.row(rows.i1));
    count = view.width();
    if (count >= 2 * hn::Lanes(Df())) return;
    std::fill(narrow[0], narrow[0] + 2 * hn::MaxLanes(Df()), 0u);
    std::fill(narrow[1], narrow[1] + 2 * hn::MaxLanes(Df()), 0u);
    std::copy(row0, row0 + count, narrow[0]);
    std::copy(row1, row1 + count, narrow[1]);
    row0 = narrow[0], row1 = narrow[1];
    count = 2 * hn::MaxLanes(Df());
  }
};

// The four texels of each column's bilinear sample, and one channel of their mix.
HWY_INLINE void LookUpFour(Du du, const TexelRows& rows, hn::Vec<Di> x0, hn::Vec<Di> x1, hn::Vec<Du>& t00,
                           hn::Vec<Du>& t10, hn::Vec<Du>& t01, hn::Vec<Du>& t11) {
  const auto lanes = MakeTapLanes(du, rows.count, x0, x1);
  LookUpTaps(du, rows.row0, lanes, t00, t10);
  LookUpTaps(du, rows.row1, lanes, t01, t11);
}
template <int kShift>
HWY_INLINE V MixByte(hn::Vec<Du> t00, hn::Vec<Du> t10, hn::Vec<Du> t01, hn::Vec<Du> t11, V fx, V fy) {
  return Mix(ByteOf<kShift>(t00), ByteOf<kShift>(t10), ByteOf<kShift>(t01), ByteOf<kShift>(t11), fx, fy);
}

void BgraColumns(const RowSampler::Layout& layout, const RowTaps& taps, std::size_t begin, std::size_t end,
                 const RowPlanes& out) {
  const Df d;
  const Du du;
  const Di di;
  const TexelRows rows(*layout.picture.view, taps.rows);
  const V fy = hn::Set(d, taps.rows.f);
  for (std::size_t i = begin; i < end; i += hn::Lanes(d)) {
    const auto x0 = hn::LoadU(di, layout.x0.data() + i), x1 = hn::LoadU(di, layout.x1.data() + i);
    const V fx = hn::LoadU(d, layout.fx.data() + i);
    hn::Vec<Du> t00, t10, t01, t11;
    LookUpFour(du, rows, x0, x1, t00, t10, t01, t11);
    auto channel = [&](auto shift) { return MixByte<decltype(shift)::value>(t00, t10, t01, t11, fx, fy); };
    V b = channel(std::integral_constant<int, 0>()), g = channel(std::integral_constant<int, 8>());
    V r = channel(std::integral_constant<int, 16>()), a = channel(std::integral_constant<int, 24>());
    Straighten(layout.alpha, r, g, b, a);
    StoreColour(r, g, b, a, out, i);
  }
}

void UyvyColumns(const RowSampler::Layout& layout, const RowTaps& taps, std::size_t begin, std::size_t end,
                 const RowPlanes& out) {
  const Df d;
  const Du du;
  const Di di;
  const TexelRows rows(*layout.picture.view, taps.rows);
  const V fy = hn::Set(d, taps.rows.f), one = hn::Set(d, 1.0f);
  for (std::size_t i = begin; i < end; i += hn::Lanes(d)) {
    const auto x0 = hn::LoadU(di, layout.x0.data() + i), x1 = hn::LoadU(di, layout.x1.data() + i);
    const auto second = hn::RebindMask(du, hn::Eq(hn::LoadU(di, layout.luma_byte.data() + i), hn::Set(di, 3)));
    const V fx = hn::LoadU(d, layout.fx.data() + i);
    hn::Vec<Du> t00, t10, t01, t11;
    LookUpFour(du, rows, x0, x1, t00, t10, t01, t11);
    auto channel = [&](auto shift) { return MixByte<decltype(shift)::value>(t00, t10, t01, t11, fx, fy); };
    auto luma_of = [&](hn::Vec<Du> t) { return ToFloat(hn::IfThenElse(second, ByteBits<24>(t), ByteBits<8>(t))); };
    const V y = Mix(luma_of(t00), luma_of(t10), luma_of(t01), luma_of(t11), fx, fy);
    V r, g, b;
    YuvToRgb(y, channel(std::integral_constant<int, 0>()), channel(std::integral_constant<int, 16>()),
             layout.picture.full_range, r, g, b);
    StoreColour(r, g, b, one, out, i);
  }
}

void Nv12Columns(const RowSampler::Layout& layout, const RowTaps& taps, std::size_t begin, std::size_t end,
                 const RowPlanes& out) {
  const Df d;
  const Di di;
  const platform::TextureView& luma = *layout.picture.view;
  const platform::TextureView& chroma = *layout.picture.chroma;
  // The rows the taps read, widened to floats: two of luma, then U and V of two chroma rows. Only
  // the texels of columns [begin, end) (taps rise from column to column): the lanes of a last
  // vector past them, which another part of the row or the planes' slack holds, read whatever
  // numbers are there.
  thread_local std::vector<float> widened;
  const std::size_t lw = luma.width() + kWidenSlack, cw = chroma.width() + kWidenSlack;
  widened.resize(2 * lw + 4 * cw);
  float* l0 = widened.data();
  float* l1 = l0 + lw;
  float* u0 = l1 + lw;
  float* v0 = u0 + cw;
  float* u1 = v0 + cw;
  float* v1 = u1 + cw;
  const std::size_t lo = static_cast<std::size_t>(layout.x0[begin]), hi = static_cast<std::size_t>(layout.x1[end - 1]);
  const std::size_t clo = static_cast<std::size_t>(layout.chroma0[begin]);
  const std::size_t chi = static_cast<std::size_t>(layout.chroma1[end - 1]);
  Widen(luma.row(taps.rows.i0) + lo, hi + 1 - lo, 1, l0 + lo);
  Widen(luma.row(taps.rows.i1) + lo, hi + 1 - lo, 1, l1 + lo);
  Widen(chroma.row(taps.chroma.i0) + 2 * clo, chi + 1 - clo, 2, u0 + clo);
  Widen(chroma.row(taps.chroma.i0) + 2 * clo + 1, chi + 1 - clo, 2, v0 + clo);
  Widen(chroma.row(taps.chroma.i1) + 2 * clo, chi + 1 - clo, 2, u1 + clo);
  Widen(chroma.row(taps.chroma.i1) + 2 * clo + 1, chi + 1 - clo, 2, v1 + clo);
  const V fy = hn::Set(d, taps.rows.f), cfy = hn::Set(d, taps.chroma.f), one = hn::Set(d, 1.0f);
  for (std::size_t i = begin; i < end; i += hn::Lanes(d)) {
    const auto x0 = hn::LoadU(di, layout.x0.data() + i), x1 = hn::LoadU(di, layout.x1.data() + i);
    const auto c0 = hn::LoadU(di, layout.chroma0.data() + i), c1 = hn::LoadU(di, layout.chroma1.data() + i);
    const V fx = hn::LoadU(d, layout.fx.data() + i), cfx = hn::LoadU(d, layout.chroma_fx.data() + i);
    const auto luma_taps = MakeTapLanes(d, lw, x0, x1), chroma_taps = MakeTapLanes(d, cw, c0, c1);
    auto mix = [&](const float* row0, const float* row1, const auto& lanes, V fx_, V fy_) {
      V p00, p10, p01, p11;
      LookUpTaps(d, row0, lanes, p00, p10);
      LookUpTaps(d, row1, lanes, p01, p11);
      return Mix(p00, p10, p01, p11, fx_, fy_);
    };
    const V y = mix(l0, l1, luma_taps, fx, fy);
    const V u = mix(u0, u1, chroma_taps, cfx, cfy);
    const V v = mix(v0, v1, chroma_taps, cfx, cfy);
    V r, g, b;
    YuvToRgb(y, u, v, layout.picture.full_range, r, g, b);
    StoreColour(r, g, b, one, out, i);
  }
}

// ---- YUV at its own size on whole pixels: pixel x reads its own luma byte; NV12 chroma mixes the
// texel under an even pixel 1:3 with the one to its left and under an odd pixel 3:1 with the one
// to its right (the edge texel alone at both ends), which is what each column's taps hold there.

// Pixels [x, x + lanes) of one row from luma bytes `luma` (of pixel x on) and both chroma rows
// mixed along the row (MixChromaRow) from index x on. Half a pixel to the right (kHalf), pixel x
// mixes luma bytes x and x + 1 at 0.5, as its taps do: `luma` then holds lanes + 1 bytes.
template <bool kFullRange, bool kHalf>
HWY_INLINE void Nv12Pixels(const std::uint8_t* luma, const float* top, const float* bottom, std::size_t stride, V fy,
                           const RowPlanes& out, std::size_t at) {
  const Df d;
  const Di di;
  const Du8 d8;
  const V inv255 = hn::Set(d, kInv255);
  V y = hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(d8, luma)));
  if constexpr (kHalf) {
    const V next = hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(d8, luma + 1)));
    y = y + (next - y) * hn::Set(d, 0.5f);
  }
  y = y * inv255;
  auto mix = [&](std::size_t plane) {
    const V t = hn::LoadU(d, top + plane * stride), b = hn::LoadU(d, bottom + plane * stride);
    return (t + (b - t) * fy) * inv255;
  };
  V r, g, b;
  YuvToRgb(y, mix(0), mix(1), kFullRange, r, g, b);
  StoreColour(r, g, b, hn::Set(d, 1.0f), out, at);
}

// `run` with the picture's range and whether it is read half a pixel right of the centres as
// constants of its loops.
template <class Run>
HWY_INLINE void WithRangeAndPhase(bool full_range, bool half, const Run& run) {
  if (half) {
    if (full_range) return run(std::true_type(), std::true_type());
    return run(std::false_type(), std::true_type());
  }
  if (full_range) return run(std::true_type(), std::false_type());
  run(std::false_type(), std::false_type());
}

// One chroma row's U and V as floats from index 1 on, its edge texels repeated at 0 and width + 1.
void WidenChroma(const std::uint8_t* row, std::uint32_t width, float* u, float* v) {
  const Df d;
  const Di di;
  const Du8 d8;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t c = 0;
  for (; c + lanes <= width; c += lanes) {
    hn::Vec<Du8> u8, v8;
    hn::LoadInterleaved2(d8, row + 2 * c, u8, v8);
    hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, u8)), d, u + 1 + c);
    hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, v8)), d, v + 1 + c);
  }
  Widen(row + 2 * c, width - c, 2, u + 1 + c);
  Widen(row + 2 * c + 1, width - c, 2, v + 1 + c);
  u[0] = u[1], v[0] = v[1];
  u[width + 1] = u[width], v[width + 1] = v[width];
}

// One chroma row as the pixels above it read it along the row, in two planes of 2 x `stride`
// values, U and V, index x for pixel x (so a row's pixels take them in their order, with no
// interleaving per row). Even pixel 2 c mixes columns c - 1 and c at 0.75, odd pixel 2 c + 1
// columns c and c + 1 at 0.25; half a pixel to the right (`half`), column c alone (at 1) and
// columns c and c + 1 at 0.5. Whole vectors: the last reads the widened rows' slack (`widened`:
// 2 x `stride` values).
void MixChromaRow(const std::uint8_t* row, std::uint32_t width, std::size_t stride, bool half, float* widened,
                  float* mixed) {
  const Df d;
  WidenChroma(row, width, widened, widened + stride);
  const V left = hn::Set(d, half ? 1.0f : 0.75f), right = hn::Set(d, half ? 0.5f : 0.25f);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const float* w = widened + plane * stride;
    float* pixels = mixed + 2 * plane * stride;
    for (std::size_t c = 0; c < width; c += hn::Lanes(d)) {
      const V a = hn::LoadU(d, w + c), b = hn::LoadU(d, w + c + 1), n = hn::LoadU(d, w + c + 2);
      hn::StoreInterleaved2(a + (b - a) * left, b + (n - b) * right, d, pixels + 2 * c);
    }
  }
}

// A chroma row mixed along the row, kept for the next output rows of the same pass (each chroma
// row serves four): the sampler's number (0: none) and the row.
struct MixedChromaRow {
  std::uint64_t pass = 0;
  std::uint32_t row = 0;
  std::vector<float> values;
};

void Nv12OwnSize(const RowSampler::Layout& layout, const RowTaps& taps, const RowPlanes& out) {
  const Df d;
  const PictureRef& picture = layout.picture;
  const platform::TextureView& chroma = *picture.chroma;
  const std::uint32_t chroma_width = chroma.width();
  const std::size_t stride = chroma_width + kWidenSlack;
  thread_local std::vector<float> widened;
  // Two rows for each of two passes sampling the same rows by turns (a blur's two phases).
  thread_local MixedChromaRow kept[4];
  thread_local std::uint64_t uses = 0;
  thread_local std::uint64_t used[4] = {};
  widened.resize(2 * stride);
  const auto find = [&](std::uint32_t row) -> MixedChromaRow* {
    for (MixedChromaRow& m : kept) {
      if (m.pass == layout.pass && m.row == row) return used[&m - kept] = ++uses, &m;
    }
    return nullptr;
  };
  const auto make = [&](MixedChromaRow* other, std::uint32_t row) {
    std::size_t oldest = other == &kept[0] ? 1 : 0;  // the least recently used but `other`
    for (std::size_t j = 0; j < 4; ++j) {
      if (&kept[j] != other && used[j] < used[oldest]) oldest = j;
    }
    MixedChromaRow& m = kept[oldest];
    m.pass = 0;
    m.values.resize(4 * stride);
    MixChromaRow(chroma.row(row), chroma_width, stride, layout.half_pixel, widened.data(), m.values.data());
    m.pass = layout.pass, m.row = row;
    used[oldest] = ++uses;
    return &m;
  };
  MixedChromaRow* top = find(taps.chroma.i0);
  MixedChromaRow* bottom = find(taps.chroma.i1);
  if (top == nullptr) top = make(bottom, taps.chroma.i0);
  if (bottom == nullptr) bottom = taps.chroma.i1 == taps.chroma.i0 ? top : make(top, taps.chroma.i1);
  const float* m0 = top->values.data();
  const float* m1 = bottom->values.data();
  const std::uint8_t* luma = picture.view->row(static_cast<std::uint32_t>(taps.exact_row));
  const V fy = hn::Set(d, taps.chroma.f);
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t width = 2 * std::size_t{chroma_width};
  const RowPlanes to = out;  // the planes' own copy, which the stores cannot change (as far as the compiler knows)
  const auto run = [&](auto full_range, auto half) {
    constexpr bool kFullRange = decltype(full_range)::value, kHalf = decltype(half)::value;
    // Half a pixel to the right a vector reads a byte more: the row's last is repeated past it.
    std::size_t x = 0;
    for (; x + lanes + (kHalf ? 1 : 0) <= width; x += lanes) {
      Nv12Pixels<kFullRange, kHalf>(luma + x, m0 + x, m1 + x, 2 * stride, fy, to, layout.own_size_at + x);
    }
    while (x < width) {  // the row's last pixels, without reading past it
      const std::size_t count = std::min(lanes, width - x);
      HWY_ALIGN std::uint8_t rest[hn::MaxLanes(Df()) + 1] = {};
      std::memcpy(rest, luma + x, count);
      rest[count] = x + count == width ? luma[width - 1] : luma[x + count];
      Nv12Pixels<kFullRange, kHalf>(rest, m0 + x, m1 + x, 2 * stride, fy, to, layout.own_size_at + x);
      x += count;
    }
  };
  WithRangeAndPhase(picture.full_range, layout.half_pixel, run);
}

// Half a pixel to the right (kHalf), pixel x is the pixel its position falls on, x or x + 1 (its
// pair's second pixel, or the next pair's first) as `next` says for it (1: x + 1): `pairs` then
// holds a pair more.
template <bool kFullRange, bool kHalf = false>
HWY_INLINE void UyvyPairs(const std::uint8_t* pairs, const RowPlanes& out, std::size_t at,
                          const std::int32_t* next = nullptr) {
  const Df d;
  const Di di;
  const Du8 d8;
  hn::Vec<Du8> u8, y0, v8, y1;
  hn::LoadInterleaved4(d8, pairs, u8, y0, v8, y1);
  const V inv255 = hn::Set(d, kInv255);
  auto value = [&](hn::Vec<Du8> bytes) { return hn::ConvertTo(d, hn::PromoteTo(di, bytes)) * inv255; };
  const V u = value(u8), v = value(v8);
  V re, ge, be, ro, go, bo;
  YuvToRgb(value(y0), u, v, kFullRange, re, ge, be);
  YuvToRgb(value(y1), u, v, kFullRange, ro, go, bo);
  if constexpr (kHalf) {
    hn::Vec<Du8> next_u, next_y0, next_v, next_y1;
    hn::LoadInterleaved4(d8, pairs + 4, next_u, next_y0, next_v, next_y1);
    V rn, gn, bn;
    YuvToRgb(value(next_y0), value(next_u), value(next_v), kFullRange, rn, gn, bn);
    hn::Vec<Di> even_next, odd_next;
    hn::LoadInterleaved2(di, next, even_next, odd_next);
    const auto even = hn::RebindMask(d, hn::Eq(even_next, hn::Set(di, 1)));
    const auto odd = hn::RebindMask(d, hn::Eq(odd_next, hn::Set(di, 1)));
    re = hn::IfThenElse(even, ro, re), ge = hn::IfThenElse(even, go, ge), be = hn::IfThenElse(even, bo, be);
    ro = hn::IfThenElse(odd, rn, ro), go = hn::IfThenElse(odd, gn, go), bo = hn::IfThenElse(odd, bn, bo);
  }
  hn::StoreInterleaved2(re, ro, d, out.r + at);
  hn::StoreInterleaved2(ge, go, d, out.g + at);
  hn::StoreInterleaved2(be, bo, d, out.b + at);
  StoreOnes(out.a + at);
}

void UyvyOwnSize(const RowSampler::Layout& layout, const RowTaps& taps, const RowPlanes& out) {
  const PictureRef& picture = layout.picture;
  const std::uint8_t* row = picture.view->row(static_cast<std::uint32_t>(taps.exact_row));
  const std::uint32_t pairs = picture.view->width();
  const std::size_t lanes = hn::Lanes(Df());
  const auto run = [&](auto full_range, auto half) {
    constexpr bool kFullRange = decltype(full_range)::value, kHalf = decltype(half)::value;
    std::size_t p = 0;
    for (; p + lanes + (kHalf ? 1 : 0) <= pairs; p += lanes) {
      UyvyPairs<kFullRange, kHalf>(row + 4 * p, out, layout.own_size_at + 2 * p, layout.next_pixel.data() + 2 * p);
    }
    while (p < pairs) {  // the row's last pixels, without reading past it
      const std::size_t count = std::min(lanes, pairs - p);
      HWY_ALIGN std::uint8_t rest[4 * hn::MaxLanes(Df()) + 4] = {};
      std::memcpy(rest, row + 4 * p, 4 * count);
      if (p + count < pairs) {
        std::memcpy(rest + 4 * count, row + 4 * (p + count), 4);
      } else {  // the last pixel falls on itself: a pair past the end whose first pixel is it
        const std::uint8_t* last = row + 4 * (pairs - 1);
        const std::uint8_t beyond[4] = {last[0], last[3], last[2], last[3]};
        std::memcpy(rest + 4 * count, beyond, 4);
      }
      UyvyPairs<kFullRange, kHalf>(rest, out, layout.own_size_at + 2 * p, layout.next_pixel.data() + 2 * p);
      p += count;
    }
  };
  WithRangeAndPhase(picture.full_range, layout.half_pixel, run);
}

void GenericColumns(const RowSampler::Layout& layout, const RowTaps& taps, std::size_t begin, std::size_t end,
                    const RowPlanes& out) {
  if (begin >= end) return;
  switch (layout.format) {
    case RowSampler::Format::kBgra: return BgraColumns(layout, taps, begin, end, out);
    case RowSampler::Format::kNv12: return Nv12Columns(layout, taps, begin, end, out);
    case RowSampler::Format::kUyvy: return UyvyColumns(layout, taps, begin, end, out);
  }
}

// Columns in order, each part's whole vectors spilling into the next part's, which then writes
// its own: the columns left of the picture, the picture's own pixels, the columns right of it.
void SampleRowImpl(const RowSampler::Layout& layout, const RowTaps& taps, const RowPlanes& out) {
  if (!layout.own_size || taps.exact_row < 0) return GenericColumns(layout, taps, 0, layout.count, out);
  GenericColumns(layout, taps, 0, layout.own_size_at, out);
  if (layout.format == RowSampler::Format::kNv12) {
    Nv12OwnSize(layout, taps, out);
  } else {
    UyvyOwnSize(layout, taps, out);
  }
  GenericColumns(layout, taps, layout.own_size_at + layout.own_width, layout.count, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace quarnelo::render::sampled
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quarnelo::render::sampled {

HWY_EXPORT(SampleRowImpl);

namespace {

// Column taps are followed by a vector of harmless ones (texel 0, weight 0).
constexpr std::size_t kColumnBlock = 16;

// A weight this close to 0 or 1 comes from a row's centre that the float arithmetic put a rounding
// away from a picture row's (a picture at its own size): it moves a sample by at most this part
// of one texel's step, far below a byte's.
constexpr float kNegligibleWeight = 1.0f / (1 << 20);

}  // namespace

rows::ColourPlanes PlaneBuffer::Make(std::uint32_t count) {
  const std::size_t stride = std::size_t{count} + kPlaneSlack;
  if (values_.size() < 4 * stride) values_.resize(4 * stride, 0.0f);
  float* base = values_.data();
  return {base, base + stride, base + 2 * stride, base + 3 * stride};
}

RowSampler::RowSampler(const PictureRef& picture, const FilterConstants& k, std::uint32_t width, std::uint32_t height,
                       std::int64_t first, std::uint32_t count, double phase)
    : first_(first), count_(count), v_origin_(k.uv_rect[1]), v_extent_(k.uv_rect[3]), height_(height) {
  Layout& l = layout_;
  static std::atomic<std::uint64_t> passes{0};
  l.pass = passes.fetch_add(1, std::memory_order_relaxed) + 1;
  l.picture = picture;
  l.format = picture.pixel_format == 1 ? Format::kNv12 : picture.pixel_format == 2 ? Format::kUyvy : Format::kBgra;
  // The straight sample's rule (filter_kernels.h), from the pass's flags as the formula reads them.
  if (k.flags[1] > 0.5f || k.flags[3] > 0.5f) {
    l.alpha = Alpha::kAsSampled;
  } else {
    l.alpha = k.flags[0] < 0.5f ? Alpha::kOpaque : Alpha::kPremultiplied;
  }
  l.count = count;
  // A part of the columns may start anywhere: room for a whole vector after the last.
  const std::size_t padded = std::size_t{count} + kColumnBlock;
  l.x0.assign(padded, 0), l.x1.assign(padded, 0), l.fx.assign(padded, 0.0f);
  if (l.format == Format::kNv12) l.chroma0.assign(padded, 0), l.chroma1.assign(padded, 0), l.chroma_fx.assign(padded, 0);
  if (l.format == Format::kUyvy) l.luma_byte.assign(padded, 1);
  const platform::TextureView& view = *picture.view;
  for (std::uint32_t n = 0; n < count; ++n) {
    const double u = k.uv_rect[0] + (static_cast<double>(first + n) + phase + 0.5) / width * k.uv_rect[2];
    Tap x;
    if (l.format == Format::kUyvy) {  // picture_sampling.h's packed rule
      const double pw = view.width();
      const double position = std::min(u * 2 * pw, 2 * pw - 0.0001);
      x = TapAt((std::floor(position / 2) + 0.5) / pw, view.width());
      l.luma_byte[n] = static_cast<std::int64_t>(std::floor(position)) % 2 == 0 ? 1 : 3;
    } else {
      x = TapAt(u, view.width());
    }
    l.x0[n] = static_cast<std::int32_t>(x.i0), l.x1[n] = static_cast<std::int32_t>(x.i1), l.fx[n] = x.f;
    if (l.format == Format::kNv12) {
      const Tap c = TapAt(u, picture.chroma->width());
      l.chroma0[n] = static_cast<std::int32_t>(c.i0), l.chroma1[n] = static_cast<std::int32_t>(c.i1);
      l.chroma_fx[n] = c.f;
    }
  }
  // Own size: the pass's grid is the picture's pixels (the uv rect whole, no phase), NV12 with
  // even sides and its chroma at half of each.
  const std::uint32_t pixels = l.format == Format::kUyvy ? 2 * view.width() : view.width();
  const bool grid = k.uv_rect[0] == 0 && k.uv_rect[1] == 0 && k.uv_rect[2] == 1 && k.uv_rect[3] == 1;
  const bool yuv = l.format != Format::kBgra;
  const bool halves = l.format != Format::kNv12 ||
                      (view.width() % 2 == 0 && view.height() % 2 == 0 &&
                       picture.chroma->width() == view.width() / 2 && picture.chroma->height() == view.height() / 2);
  if (!yuv || !grid || !halves || width != pixels || height != view.height() || first > 0 ||
      first + std::int64_t{count} < std::int64_t{pixels}) {
    return;
  }
  const auto at = static_cast<std::size_t>(-first);
  // Half a pixel to the right, every column's taps must hold the mixes at 0.5 its kernel makes
  // (the float positions decide): a tap on two texels at 0.5, or on one (both texels alike, or
  // the weight on one, within the rounding that puts a column's centre beside a texel's, which
  // moves a sample by far less than a byte's step, as for rows).
  const auto mixes = [](std::int32_t i0, std::int32_t i1, float f, std::int32_t first_texel, std::int32_t second_texel) {
    if (first_texel != second_texel) return i0 == first_texel && i1 == second_texel && f == 0.5f;
    return (i0 == first_texel && (i1 == i0 || f <= kNegligibleWeight)) || (i1 == first_texel && f >= 1 - kNegligibleWeight);
  };
  bool half = phase == 0.5;
  const auto last = static_cast<std::int32_t>(pixels) - 1;
  // A whole vector of pairs past the last pixel reads harmless zeros.
  std::vector<std::int32_t> next_pixel(l.format == Format::kUyvy && half ? std::size_t{pixels} + 2 * kColumnBlock : 0, 0);
  for (std::int32_t x = 0; half && x <= last; ++x) {
    const std::size_t n = at + static_cast<std::size_t>(x);
    if (l.format == Format::kUyvy) {  // the pixel x or x + 1, whole, by the side the position falls on
      const auto reads = [&](std::int32_t m) {
        return mixes(l.x0[n], l.x1[n], l.fx[n], m / 2, m / 2) && l.luma_byte[n] == (m % 2 == 0 ? 1 : 3);
      };
      const bool next = x < last && reads(x + 1);
      half = next || reads(x);
      next_pixel[static_cast<std::size_t>(x)] = next ? 1 : 0;
      continue;
    }
    const std::int32_t c = x / 2, c1 = x % 2 == 0 ? c : std::min(c + 1, last / 2);
    half = mixes(l.x0[n], l.x1[n], l.fx[n], x, std::min(x + 1, last)) &&
           mixes(l.chroma0[n], l.chroma1[n], l.chroma_fx[n], c, c1);
  }
  if (phase != 0 && !half) return;
  l.own_size = true;
  l.half_pixel = half;
  if (half) l.next_pixel = std::move(next_pixel);
  l.own_size_at = at;
  l.own_width = pixels;
}

namespace {


// A tap whose two rows hold the same bytes (or that lands on one) as a tap on one row alone: the
// mix of equal samples is that sample whatever the weight, so the planes are the same.
Tap OnEqualRows(Tap tap, const platform::TextureView& view) {
  if (tap.f >= 1 - kNegligibleWeight) tap.i0 = tap.i1;
  if (tap.i0 == tap.i1 || tap.f <= kNegligibleWeight || std::memcmp(view.row(tap.i0), view.row(tap.i1), view.stride()) == 0) {
    tap.i1 = tap.i0, tap.f = 0;
  }
  return tap;
}

}  // namespace

RowSampler::Source RowSampler::SourceOf(std::int64_t row) const {
  const double v = v_origin_ + (static_cast<double>(row) + 0.5) / height_ * v_extent_;
  const PictureRef& picture = layout_.picture;
  const Tap rows = OnEqualRows(TapAt(v, picture.view->height()), *picture.view);
  Source source{rows.i0, rows.i1, rows.f};
  if (layout_.format == Format::kNv12) {
    const Tap chroma = OnEqualRows(TapAt(v, picture.chroma->height()), *picture.chroma);
    source.chroma0 = chroma.i0, source.chroma1 = chroma.i1, source.chroma_f = chroma.f;
  }
  return source;
}

void RowSampler::Row(const Source& source, const rows::ColourPlanes& out) const {
  RowTaps taps;
  taps.rows = {source.row0, source.row1, source.f};
  taps.chroma = {source.chroma0, source.chroma1, source.chroma_f};
  // A tap that lands on one row reads its bytes as they are.
  if (taps.rows.f == 0.0f) taps.exact_row = taps.rows.i0;
  HWY_DYNAMIC_DISPATCH(SampleRowImpl)(layout_, taps, out);
}

}  // namespace quarnelo::render::sampled
#endif
