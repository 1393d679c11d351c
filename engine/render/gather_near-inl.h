// Highway kernels' lookup of texels by index for rows sampled at other sizes (sampled_rows.cc,
// pixel_kernels.cc): a bilinear tap's two texel indices of a vector of pixels usually lie within
// two vectors' worth of texels (an enlarged picture, a picture halved), where two loads and lane
// permutes find them; the processor's gather, slow on some (a microcoded sequence on AMD's), takes
// the rest. Either way the lanes hold the same values.
//
// Per-target header: included inside HWY_NAMESPACE by files that include hwy/highway.h through
// foreach_target.h.
#if defined(QUARNELO_RENDER_GATHER_NEAR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUARNELO_RENDER_GATHER_NEAR_INL_H_
#undef QUARNELO_RENDER_GATHER_NEAR_INL_H_
#else
#define QUARNELO_RENDER_GATHER_NEAR_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quarnelo::render::HWY_NAMESPACE {

// Where a vector of taps reads: each lane's first and second texel index, and, when all of them
// lie in two vectors' worth of texels from `start`, their lanes in that window.
template <class D>
struct TapLanes {
  using Di = hwy::HWY_NAMESPACE::RebindToSigned<D>;
  hwy::HWY_NAMESPACE::Vec<Di> first, second;
  bool near = false;
  std::size_t start = 0;
  decltype(hwy::HWY_NAMESPACE::IndicesFromVec(D(), hwy::HWY_NAMESPACE::Zero(Di()))) first_lane, second_lane;
  hwy::HWY_NAMESPACE::Mask<D> first_low, second_low;  // the lane lies in the window's first vector
};

// REQUIRES: every index in [0, count) and `second` >= `first` lane by lane.
template <class D>
HWY_INLINE TapLanes<D> MakeTapLanes(D d, std::size_t count, hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::RebindToSigned<D>> first,
                                    hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::RebindToSigned<D>> second) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::RebindToSigned<D> di;
  TapLanes<D> taps;
  taps.first = first, taps.second = second;
  const std::size_t lanes = hn::Lanes(d);
  const auto low = static_cast<std::size_t>(hn::GetLane(hn::MinOfLanes(di, first)));
  const auto high = static_cast<std::size_t>(hn::GetLane(hn::MaxOfLanes(di, second)));
  taps.near = high - low < 2 * lanes && count >= 2 * lanes;
  if (!taps.near) return taps;
  taps.start = std::min(low, count - 2 * lanes);
  const auto origin = hn::Set(di, static_cast<std::int32_t>(taps.start));
  const auto wrap = hn::Set(di, static_cast<std::int32_t>(lanes - 1)), width = hn::Set(di, static_cast<std::int32_t>(lanes));
  const auto a = hn::Sub(first, origin), b = hn::Sub(second, origin);
  taps.first_lane = hn::IndicesFromVec(d, hn::And(a, wrap));
  taps.second_lane = hn::IndicesFromVec(d, hn::And(b, wrap));
  taps.first_low = hn::RebindMask(d, hn::Lt(a, width));
  taps.second_low = hn::RebindMask(d, hn::Lt(b, width));
  return taps;
}

// base[first[i]] and base[second[i]] in lane i. REQUIRES: `count` values of 4 bytes (texels as
// uint32_t, or floats) readable from `base`, the count the taps were made with.
template <class D, typename T>
HWY_INLINE void LookUpTaps(D d, const T* base, const TapLanes<D>& taps, hwy::HWY_NAMESPACE::Vec<D>& first,
                           hwy::HWY_NAMESPACE::Vec<D>& second) {
  namespace hn = hwy::HWY_NAMESPACE;
  if (!taps.near) {
    first = hn::GatherIndex(d, base, taps.first);
    second = hn::GatherIndex(d, base, taps.second);
    return;
  }
  const auto low = hn::LoadU(d, base + taps.start), high = hn::LoadU(d, base + taps.start + hn::Lanes(d));
  first = hn::IfThenElse(taps.first_low, hn::TableLookupLanes(low, taps.first_lane),
                         hn::TableLookupLanes(high, taps.first_lane));
  second = hn::IfThenElse(taps.second_low, hn::TableLookupLanes(low, taps.second_lane),
                          hn::TableLookupLanes(high, taps.second_lane));
}

}  // namespace quarnelo::render::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
