#include "render/blur_rows.h"

#include <algorithm>
#include <cmath>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnelo::render::blur {
namespace {

constexpr std::int32_t kOne = 1 << kWeightBits;
constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

void ConvolvePlain(const SymmetricTaps& taps, const std::uint8_t* centre, const std::uint8_t* const* minus,
                   const std::uint8_t* const* plus, std::uint32_t begin, std::uint32_t pixels, std::uint8_t* out) {
  const std::size_t count = taps.weights.size();
  for (std::size_t i = std::size_t{begin} * 4; i < std::size_t{pixels} * 4; i += 4) {
    std::int32_t sum[4];
    for (int c = 0; c < 4; ++c) {
      std::int32_t s = centre[i + c] * taps.centre;
      for (std::size_t k = 0; k < count; ++k) s += (minus[k][i + c] + plus[k][i + c]) * taps.weights[k];
      sum[c] = s;
    }
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((std::min(sum[c], sum[3]) + kHalf) >> kWeightBits);
    out[i + 3] = static_cast<std::uint8_t>((sum[3] + kHalf) >> kWeightBits);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i Widen(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Term 0 is the centre, term t > 0 the two texels at distance t - 1; beyond the last, nothing.
__attribute__((target("avx2"))) inline __m256i Term(const std::uint8_t* centre, const std::uint8_t* const* minus,
                                                    const std::uint8_t* const* plus, std::size_t terms,
                                                    std::size_t term, std::size_t i) {
  if (term >= terms) return _mm256_setzero_si256();
  if (term == 0) return Widen(centre + i);
  return _mm256_add_epi16(Widen(minus[term - 1] + i), Widen(plus[term - 1] + i));
}

// The channels' premultiplied result from the sums of one register: colour = min(colour, alpha).
__attribute__((target("avx2"))) inline __m256i Finish(__m256i sums) {
  const __m256i alpha = _mm256_shuffle_epi32(sums, 0xFF);
  const __m256i kept = _mm256_min_epi32(sums, alpha);
  return _mm256_srai_epi32(_mm256_add_epi32(kept, _mm256_set1_epi32(kHalf)), kWeightBits);
}

// Sixteen channels (four pixels) at a time in 16-bit lanes; two terms meet their two weights in
// one multiply-add, which leaves pixels 0 and 2 in one register and 1 and 3 in the other.
__attribute__((target("avx2"))) void ConvolveAvx2(const SymmetricTaps& taps, const std::uint8_t* centre,
                                                  const std::uint8_t* const* minus, const std::uint8_t* const* plus,
                                                  std::uint32_t pixels, std::uint8_t* out) {
  const std::size_t terms = taps.weights.size() + 1;
  auto weight = [&](std::size_t term) -> std::int32_t {
    if (term >= terms) return 0;
    return term == 0 ? taps.centre : taps.weights[term - 1];
  };
  __m256i pair_weights[64];
  const std::size_t pairs = (terms + 1) / 2;
  for (std::size_t g = 0; g < pairs; ++g) {
    pair_weights[g] = _mm256_set1_epi32((weight(2 * g + 1) << 16) | (weight(2 * g) & 0xFFFF));
  }
  std::uint32_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    const std::size_t i = std::size_t{x} * 4;
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (std::size_t g = 0; g < pairs; ++g) {
      const __m256i a = Term(centre, minus, plus, terms, 2 * g, i), b = Term(centre, minus, plus, terms, 2 * g + 1, i);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair_weights[g]));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair_weights[g]));
    }
    const __m256i words = _mm256_packs_epi32(Finish(even), Finish(odd));  // pixels 0 1 | 2 3
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i ordered = _mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(ordered));
  }
  ConvolvePlain(taps, centre, minus, plus, x, pixels, out);
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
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
    if (base > 1e6) return std::nullopt;
    whole = whole && f == 0;
    total += 2 * w;
    const auto near = static_cast<std::uint64_t>(base);
    if (near > 0) side[near] += w * (1 - f);
    if (f > 0) side[near + 1] += w * f;
  }
  SymmetricTaps taps;
  std::int64_t outer = 0;
  for (const auto& [distance, w] : side) {
    const auto fixed = static_cast<std::int64_t>(std::lround(w / total * kOne));
    if (fixed == 0) continue;
    taps.distances.push_back(static_cast<std::uint32_t>(distance));
    taps.weights.push_back(static_cast<std::int16_t>(fixed));
    outer += fixed;
  }
  const std::int64_t middle = kOne - 2 * outer;
  if (middle < 0 || middle > 0x7FFF || taps.weights.size() > 100) return std::nullopt;
  taps.centre = static_cast<std::int16_t>(middle);  // what the others leave: the sum stays exact
  if (integral != nullptr) *integral = whole;
  return taps;
}

void ConvolveRow(const SymmetricTaps& taps, const std::uint8_t* centre, const std::uint8_t* const* minus,
                 const std::uint8_t* const* plus, std::uint32_t pixels, std::uint8_t* out) {
#if defined(__x86_64__)
  if (HaveAvx2()) return ConvolveAvx2(taps, centre, minus, plus, pixels, out);
#endif
  ConvolvePlain(taps, centre, minus, plus, 0, pixels, out);
}

}  // namespace quarnelo::render::blur
