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
constexpr std::int64_t kMostSideWeight = (1 << 14) - 1;  // x 4 still fits 16 bits

}  // namespace

Multipliers MultipliersOf(const SymmetricTaps& taps) {
  Multipliers m;
  m.centre = static_cast<std::uint16_t>(2 * taps.centre);
  m.count = std::min(taps.weights.size(), kMostDistances);
  for (std::size_t k = 0; k < m.count; ++k) {
    m.sides[k] = static_cast<std::uint16_t>(4 * taps.weights[k]);
    m.distances[k] = taps.distances[k];
  }
  m.rounding = static_cast<std::uint16_t>(128 + (m.count + 1) / 2);
  return m;
}

namespace {

inline std::uint16_t HighHalf(std::uint32_t value, std::uint32_t multiplier) {
  return static_cast<std::uint16_t>((value * multiplier) >> 16);
}

void ConvolvePlain(const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                   const std::uint16_t* const* plus, std::uint32_t begin, std::uint32_t pixels, std::uint8_t* out) {
  const std::size_t count = m.count;
  for (std::size_t i = std::size_t{begin} * 4; i < std::size_t{pixels} * 4; i += 4) {
    std::uint16_t sum[4];
    for (int c = 0; c < 4; ++c) {
      std::uint16_t s = HighHalf(2u * centre[i + c], m.centre);
      for (std::size_t k = 0; k < count; ++k) {
        s = static_cast<std::uint16_t>(s + HighHalf(std::uint32_t{minus[k][i + c]} + plus[k][i + c], m.sides[k]));
      }
      sum[c] = s;
    }
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((std::min(sum[c], sum[3]) + m.rounding) >> 8);
    out[i + 3] = static_cast<std::uint8_t>((sum[3] + m.rounding) >> 8);
  }
}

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
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sums of 4 x `kRegisters` pixels from widened position i, four pixels to a register.
template <int kRegisters>
__attribute__((target("avx2"))) inline void Sums(const std::uint16_t* centre, const std::uint16_t* const* minus,
                                                 const std::uint16_t* const* plus, const Multipliers& m,
                                                 std::size_t i, __m256i* sums) {
  const __m256i centre_weight = _mm256_set1_epi16(static_cast<std::int16_t>(m.centre));
  for (int r = 0; r < kRegisters; ++r) {
    const __m256i c = Load(centre + i + 16 * r);
    sums[r] = _mm256_mulhi_epu16(_mm256_add_epi16(c, c), centre_weight);
  }
  for (std::size_t k = 0; k < m.count; ++k) {
    const std::uint16_t* a = minus[k] + i;
    const std::uint16_t* b = plus[k] + i;
    const __m256i weight = _mm256_set1_epi16(static_cast<std::int16_t>(m.sides[k]));
    for (int r = 0; r < kRegisters; ++r) {
      sums[r] = _mm256_add_epi16(sums[r], _mm256_mulhi_epu16(_mm256_add_epi16(Load(a + 16 * r), Load(b + 16 * r)), weight));
    }
  }
}

// Colour = min(colour, alpha) of each pixel, rounded to bytes in the low half of each word.
__attribute__((target("avx2"))) inline __m256i Finish(__m256i sums, __m256i rounding) {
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
  const std::size_t i = std::size_t{x} * 4;
  __m256i sums[kRegisters];
  Sums<kRegisters>(centre, minus, plus, m, i, sums);
  for (int h = 0; h < kRegisters / 2; ++h) {
    const __m256i packed = _mm256_packus_epi16(Finish(sums[2 * h], rounding), Finish(sums[2 * h + 1], rounding));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32 * h), _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

__attribute__((target("avx2"))) void ConvolveAvx2(const Multipliers& m, const std::uint16_t* centre,
                                                  const std::uint16_t* const* minus, const std::uint16_t* const* plus,
                                                  std::uint32_t pixels, std::uint8_t* out) {
  const __m256i rounding = _mm256_set1_epi16(static_cast<std::int16_t>(m.rounding));
  std::uint32_t x = 0;
  for (; x + 32 <= pixels; x += 32) BlockAvx2<8>(m, centre, minus, plus, rounding, x, out);
  for (; x + 16 <= pixels; x += 16) BlockAvx2<4>(m, centre, minus, plus, rounding, x, out);
  if (x == pixels) return;
  // The last sixteen once more (each pixel depends on its inputs alone) rather than a plain remainder.
  if (pixels >= 16) return BlockAvx2<4>(m, centre, minus, plus, rounding, pixels - 16, out);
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
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  for (int r = 0; r < kRegisters; ++r) {
    sums[r] = _mm512_srli_epi16(_mm512_add_epi16(_mm512_min_epu16(sums[r], _mm512_shuffle_epi8(sums[r], alphas)), rounding), 8);
  }
  for (int h = 0; h < kRegisters / 2; ++h) {
    const __m512i packed = _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(sums[2 * h], sums[2 * h + 1]));
    std::uint8_t* to = out + 64 * h;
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
    if (d != previous + 1) {  // ty + d and ty + 1 - d are not the last distance's rows
      const std::uint16_t* plus0 = rows[reach + d] + i;
      const std::uint16_t* minus1 = rows[reach + 1 - d] + i;
      for (int r = 0; r < kRegisters; ++r) {
        below[r] = Load512(plus0 + 32 * r);
        above[r] = Load512(minus1 + 32 * r);
      }
    }
    for (int r = 0; r < kRegisters; ++r) {
      const __m512i plus0 = below[r], minus1 = above[r];
      above[r] = Load512(up + 32 * r);
      below[r] = Load512(down + 32 * r);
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
  if (x < pixels) PairBlock512<2>(m, rows, reach, rounding, pixels - 16, out0, out1);
  _mm_sfence();  // the streamed lines are seen before the rows are said to be done
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

bool HaveAvx512() {
  static const bool have = [] {
    __builtin_cpu_init();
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
    if (fixed > kMostSideWeight) return std::nullopt;
    taps.distances.push_back(static_cast<std::uint32_t>(distance));
    taps.weights.push_back(static_cast<std::int16_t>(fixed));
    outer += fixed;
  }
  const std::int64_t middle = kOne - 2 * outer;
  if (middle < 0 || middle > 0x7FFF || taps.weights.size() > kMostDistances) return std::nullopt;
  taps.centre = static_cast<std::int16_t>(middle);  // what the others leave: the sum stays exact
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
  WidenRow(in, bytes, out);
#if defined(__x86_64__)
  if (HaveAvx2()) return !ColourWithoutAlphaAvx2(in, bytes);
#endif
  return !ColourWithoutAlphaBody(in, bytes);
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
    default:
      return false;
  }
}

void ConvolveRowWith(Kernel kernel, const Multipliers& m, const std::uint16_t* centre, const std::uint16_t* const* minus,
                     const std::uint16_t* const* plus, std::uint32_t pixels, std::uint8_t* out) {
#if defined(__x86_64__)
  if (kernel == Kernel::kAvx512) return Convolve512(m, centre, minus, plus, pixels, out);
  if (kernel == Kernel::kAvx2) return ConvolveAvx2(m, centre, minus, plus, pixels, out);
#endif
  ConvolvePlain(m, centre, minus, plus, 0, pixels, out);
}

void ConvolveRowPair(const Multipliers& m, const std::uint16_t* const* rows, std::uint32_t pixels, std::uint8_t* out0,
                     std::uint8_t* out1) {
  const std::size_t reach = m.count == 0 ? 0 : m.distances[m.count - 1];
#if defined(__x86_64__)
  if (HaveAvx512() && pixels >= 16) return ConvolvePair512(m, rows, reach, pixels, out0, out1);
#endif
  std::array<const std::uint16_t*, kMostDistances> minus, plus;
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t k = 0; k < m.count; ++k) {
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
