#include "output/output_scaler.h"

#include "render/bilinear_rows.h"

namespace quarnelo::output {

namespace bilinear = render::bilinear;

namespace {

// Three canvas texels to two target pixels on both axes (1080p to 720p): every tap falls a
// quarter or three quarters between two texels, with no edge clamping, so a target channel is
// (9 x near + 3 x beside + 3 x below + far + 8) >> 4 over the 2 x 2 texels it reads: the bytes
// the bilinear row kernels give at this ratio, with far less work. Each row is first reduced
// across (3 x near + beside per pixel pair), then two reduced rows are combined; a pair of target
// rows shares its middle canvas row's reduction.
namespace thirds {

// Target pixels 2m and 2m + 1 of one reduced canvas row: channel c of each, 3 x near + beside.
inline void ReduceAcross(const std::uint8_t* row, std::uint32_t m, std::uint16_t* out) {
  const std::uint8_t* p = row + 12 * static_cast<std::size_t>(m);
  for (int c = 0; c < 4; ++c) {
    out[c] = static_cast<std::uint16_t>(3 * p[c] + p[4 + c]);
    out[4 + c] = static_cast<std::uint16_t>(3 * p[8 + c] + p[4 + c]);
  }
}

// Target pixels 2m onwards of the target row whose nearer canvas row is `heavy`.
inline void RowPlain(const std::uint8_t* heavy, const std::uint8_t* light, std::uint32_t m, std::uint32_t pairs,
                     std::uint8_t* out) {
  for (; m < pairs; ++m) {
    std::uint16_t near[8], far[8];
    ReduceAcross(heavy, m, near);
    ReduceAcross(light, m, far);
    for (int i = 0; i < 8; ++i) out[8 * static_cast<std::size_t>(m) + i] = static_cast<std::uint8_t>((3 * near[i] + far[i] + 8) >> 4);
  }
}

#if defined(__x86_64__)
// Two pixel pairs of one canvas row reduced across, pair m in the low lane and pair n in the
// high one, as channel sums with weights (near, beside) = (3w, w): each lane takes three texels,
// pairs each channel's near and beside bytes, and a multiply-add sums them.
__attribute__((target("avx2"))) inline __m256i ReduceAcrossAvx2(const std::uint8_t* row, std::uint32_t m,
                                                                 std::uint32_t n, __m256i weights) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 4, 9, 5, 10, 6, 11, 7,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 4, 9, 5, 10, 6, 11, 7);
  const __m256i texels = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + 12 * static_cast<std::size_t>(n)),
                                             reinterpret_cast<const __m128i*>(row + 12 * static_cast<std::size_t>(m)));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(texels, pairs), weights);
}

// Eight target pixels (pairs m to m + 3) of the row whose nearer canvas row is `heavy`, given the
// farther row's sums with weights (3, 1) for pairs (m, m + 2) and (m + 1, m + 3). The nearer row
// weighs (9, 3), so one add gives the 16-bit sum, and a rounding multiply-high by 2^11 is exactly
// (sum + 8) >> 4; the pack then puts the pairs in order.
__attribute__((target("avx2"))) inline void RowStepAvx2(const std::uint8_t* heavy, std::uint32_t m, __m256i far_even,
                                                        __m256i far_odd, std::uint8_t* out) {
  const __m256i nine_three = _mm256_set1_epi16(0x0309);
  const __m256i sixteenth = _mm256_set1_epi16(1 << 11);
  const __m256i even = _mm256_add_epi16(ReduceAcrossAvx2(heavy, m, m + 2, nine_three), far_even);
  const __m256i odd = _mm256_add_epi16(ReduceAcrossAvx2(heavy, m + 1, m + 3, nine_three), far_odd);
  const __m256i bytes = _mm256_packus_epi16(_mm256_mulhrs_epi16(even, sixteenth), _mm256_mulhrs_epi16(odd, sixteenth));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * static_cast<std::size_t>(m)), bytes);
}

// One target row (`heavy` nearer, `light` farther) or, when `second_heavy` is given, two rows
// that share `light` as their farther row. Returns the pixel pairs done; each step reads 16
// bytes at its last texel triple, so it stops where that would pass the end of the row.
__attribute__((target("avx2"))) inline std::uint32_t RowsAvx2(const std::uint8_t* heavy, const std::uint8_t* light,
                                                              const std::uint8_t* second_heavy, std::uint32_t pairs,
                                                              std::uint8_t* out, std::uint8_t* second_out) {
  const __m256i three_one = _mm256_set1_epi16(0x0103);
  std::uint32_t m = 0;
  for (; m + 5 <= pairs; m += 4) {
    const __m256i far_even = ReduceAcrossAvx2(light, m, m + 2, three_one);
    const __m256i far_odd = ReduceAcrossAvx2(light, m + 1, m + 3, three_one);
    RowStepAvx2(heavy, m, far_even, far_odd, out);
    if (second_heavy != nullptr) RowStepAvx2(second_heavy, m, far_even, far_odd, second_out);
  }
  return m;
}
#endif

inline void Rows(const std::uint8_t* heavy, const std::uint8_t* light, const std::uint8_t* second_heavy,
                 std::uint32_t pairs, std::uint8_t* out, std::uint8_t* second_out) {
  std::uint32_t m = 0;
#if defined(__x86_64__)
  if (render::bilinear::HaveAvx2()) m = RowsAvx2(heavy, light, second_heavy, pairs, out, second_out);
#endif
  RowPlain(heavy, light, m, pairs, out);
  if (second_heavy != nullptr) RowPlain(second_heavy, light, m, pairs, second_out);
}

}  // namespace thirds

// Target rows [begin, end) at three canvas texels to two target pixels on both axes. Target row
// 2k reads canvas rows 3k (nearer) and 3k + 1; row 2k + 1 reads 3k + 2 (nearer) and 3k + 1.
void RenderThirds(const platform::TextureView& source, platform::Texture& target, std::uint32_t begin,
                  std::uint32_t end) {
  const std::uint32_t pairs = target.width() / 2;
  std::uint32_t y = begin;
  if (y % 2 == 1 && y < end) {  // a band that starts between the rows of a pair
    const std::uint32_t k = y / 2;
    thirds::Rows(source.row(3 * k + 2), source.row(3 * k + 1), nullptr, pairs, target.row(y), nullptr);
    ++y;
  }
  for (; y + 1 < end; y += 2) {
    const std::uint32_t k = y / 2;
    thirds::Rows(source.row(3 * k), source.row(3 * k + 1), source.row(3 * k + 2), pairs, target.row(y),
                 target.row(y + 1));
  }
  if (y < end) {
    const std::uint32_t k = y / 2;
    thirds::Rows(source.row(3 * k), source.row(3 * k + 1), nullptr, pairs, target.row(y), nullptr);
  }
}

}  // namespace

Status OutputScaler::Initialize(platform::RenderDevice* device, std::uint32_t width, std::uint32_t height) {
  if (device == nullptr || width == 0 || height == 0) {
    return Error("output.scaler_config", "The output scaler needs a device and dimensions");
  }
  Result<std::unique_ptr<platform::Texture>> target =
      device->CreateTexture(platform::TextureFormat::kBgra8, width, height, "output.scaler_target",
                            "The scaled output texture could not be created");
  if (target.failed()) return std::move(target).error();
  target_ = std::move(target).value();
  device_ = device;
  taps_for_width_ = 0;
  return {};
}

Result<const platform::Texture*> OutputScaler::Render(const platform::Texture* canvas) {
  if (canvas == nullptr || target_ == nullptr) {
    return Error("output.scaler_source", "The output scaler has no source or target");
  }
  if (canvas->format() != platform::TextureFormat::kBgra8) {
    return Error("output.scaler_source", "The compositor canvas could not be sampled");
  }
  const std::uint32_t width = target_->width();
  const std::uint32_t height = target_->height();
  const platform::TextureView& source = *canvas->view();
  platform::Texture& target = *target_;
  if (std::uint64_t{source.width()} * 2 == std::uint64_t{width} * 3 &&
      std::uint64_t{source.height()} * 2 == std::uint64_t{height} * 3) {
    auto band = [&](std::uint32_t begin, std::uint32_t end) { RenderThirds(source, target, begin, end); };
    device_->ParallelRows(height, band);
    return static_cast<const platform::Texture*>(target_.get());
  }
  if (taps_for_width_ != canvas->width()) {
    x0_.resize(width);
    weights_.resize(static_cast<std::size_t>(width) * 8);
    for (std::uint32_t x = 0; x < width; ++x) {
      const render::Tap tap = render::TapAt((x + 0.5) / width, canvas->width());
      // An edge tap has weight 0 on the texel after it, which the blended row pads.
      x0_[x] = tap.i0;
      bilinear::PutColumnWeights(bilinear::BilinearWeight(tap), &weights_[static_cast<std::size_t>(x) * 8]);
    }
    taps_for_width_ = canvas->width();
  }
  const std::size_t row_values = static_cast<std::size_t>(source.width()) * 4;
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<std::uint16_t> blended(row_values + 4, 0);  // one padding texel
    for (std::uint32_t y = begin; y < end; ++y) {
      const render::Tap tap = render::TapAt((y + 0.5) / height, source.height());
      bilinear::BlendRows(source.row(tap.i0), source.row(tap.i1), bilinear::BilinearWeight(tap), row_values,
                          blended.data());
      bilinear::BlendColumns(blended.data(), x0_.data(), weights_.data(), width, target.row(y));
    }
  };
  device_->ParallelRows(height, band);
  return static_cast<const platform::Texture*>(target_.get());
}

}  // namespace quarnelo::output
