#include "render/filter_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "render/bilinear_rows.h"
#include "render/pixel_kernels.h"

namespace quarnelo::render::rows {
namespace {

#define QUARNELO_ROW_INLINE inline __attribute__((always_inline))

constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

// Slots of RowProgram::p per kind.
enum : int { kKeyU = 0, kKeyV, kThreshold, kInverseBand, kInverseReach, kSpill };             // chroma key
enum : int { kKeyR = 0, kKeyG, kKeyB, kColourThreshold, kColourInverseBand };                 // colour key
enum : int { kLow = 0, kHigh, kBand, kLumaInverseBand };                                      // luma key
enum : int { kContrast = 0, kBrightness, kSaturation, kM0, kM1, kM2, kOpacity, kInverseGamma };  // correction
enum : int { kAmount = 0 };                                                                   // sharpen

// NaN becomes 0.
QUARNELO_ROW_INLINE float Clamp01(float v) {
  const float low = v > 0.0f ? v : 0.0f;
  return low < 1.0f ? low : 1.0f;
}

// smoothstep(e0, e0 + band, x) with 1 / band given.
QUARNELO_ROW_INLINE float Smooth(float e0, float inverse_band, float x) {
  const float t = Clamp01((x - e0) * inverse_band);
  return t * t * (3.0f - 2.0f * t);
}

// The planes of one band: the row with one texel either side, and sharpen's result.
struct Planes {
  float *r, *g, *b, *a;
  float *sr, *sg, *sb;
};

Planes Layout(RowPlanes& planes, std::uint32_t width) {
  const std::size_t wide = std::size_t{width} + 2;
  planes.values.resize(wide * 4 + std::size_t{width} * 3);
  float* v = planes.values.data();
  Planes p{};
  p.r = v, p.g = v + wide, p.b = v + 2 * wide, p.a = v + 3 * wide;
  float* rest = v + 4 * wide;
  p.sr = rest, p.sg = rest + width, p.sb = rest + 2 * std::size_t{width};
  return p;
}

// Straight colour of `count` texels: premultiplied colour divided by its alpha (0 where alpha is
// not above 0.0001), as a product with the alpha's reciprocal (one division per texel rather than
// three), other colour as stored.
QUARNELO_ROW_INLINE void LoadColour(const std::uint8_t* __restrict in, std::uint32_t count, std::uint32_t mode,
                                    float* __restrict r, float* __restrict g, float* __restrict b) {
  if (mode == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      const float fa = in[4 * i + 3] * kInv255;
      const float inverse = fa > 0.0001f ? 1.0f / fa : 0.0f;
      b[i] = in[4 * i] * kInv255 * inverse;
      g[i] = in[4 * i + 1] * kInv255 * inverse;
      r[i] = in[4 * i + 2] * kInv255 * inverse;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    b[i] = in[4 * i] * kInv255;
    g[i] = in[4 * i + 1] * kInv255;
    r[i] = in[4 * i + 2] * kInv255;
  }
}

// Alpha of `count` texels; an opaque picture's reads as 1.
QUARNELO_ROW_INLINE void LoadAlpha(const std::uint8_t* __restrict in, std::uint32_t count, std::uint32_t mode,
                                   float* __restrict a) {
  if (mode == 0) {
    std::fill(a, a + count, 1.0f);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) a[i] = in[4 * i + 3] * kInv255;
}

// The colour correction's powers of colour read as stored, from the table.
QUARNELO_ROW_INLINE void LoadPowers(const std::uint8_t* __restrict in, std::uint32_t count,
                                    const float* __restrict powers, float* __restrict r, float* __restrict g,
                                    float* __restrict b) {
  for (std::size_t i = 0; i < count; ++i) {
    b[i] = powers[in[4 * i]];
    g[i] = powers[in[4 * i + 1]];
    r[i] = powers[in[4 * i + 2]];
  }
}

QUARNELO_ROW_INLINE void ChromaKey(const float* p, std::uint32_t n, float* __restrict r, float* __restrict g,
                                   float* __restrict b, float* __restrict a) {
  for (std::size_t i = 0; i < n; ++i) {
    const float du = (-0.100f * r[i] - 0.336f * g[i] + 0.436f * b[i]) - p[kKeyU];
    const float dv = (0.615f * r[i] - 0.515f * g[i] - 0.100f * b[i]) - p[kKeyV];
    const float distance = std::sqrt(du * du + dv * dv);
    const float keep = Smooth(p[kThreshold], p[kInverseBand], distance);
    const float spill = Clamp01(1.0f - distance * p[kInverseReach]) * p[kSpill];
    const float grey = r[i] * kLumaR + g[i] * kLumaG + b[i] * kLumaB;
    r[i] += (grey - r[i]) * spill;
    g[i] += (grey - g[i]) * spill;
    b[i] += (grey - b[i]) * spill;
    a[i] *= keep;
  }
}

QUARNELO_ROW_INLINE void ColorKey(const float* p, std::uint32_t n, const float* __restrict r, const float* __restrict g,
                                  const float* __restrict b, float* __restrict a) {
  for (std::size_t i = 0; i < n; ++i) {
    const float dr = r[i] - p[kKeyR], dg = g[i] - p[kKeyG], db = b[i] - p[kKeyB];
    a[i] *= Smooth(p[kColourThreshold], p[kColourInverseBand], std::sqrt(dr * dr + dg * dg + db * db));
  }
}

QUARNELO_ROW_INLINE void LumaKey(const float* p, std::uint32_t n, const float* __restrict r, const float* __restrict g,
                                 const float* __restrict b, float* __restrict a) {
  for (std::size_t i = 0; i < n; ++i) {
    const float l = r[i] * kLumaR + g[i] * kLumaG + b[i] * kLumaB;
    a[i] *= Smooth(p[kLow], p[kLumaInverseBand], l) * (1.0f - Smooth(p[kHigh] - p[kBand], p[kLumaInverseBand], l));
  }
}

// Everything after the power: contrast, brightness, saturation about the clamped grey, the hue
// rotation and the opacity.
QUARNELO_ROW_INLINE void ColorCorrection(const float* p, std::uint32_t n, float* __restrict r, float* __restrict g,
                                         float* __restrict b, float* __restrict a) {
  // Contrast and brightness 0, saturation 1 and hue 0 leave the colour as it is: only the float
  // rounding of those steps would move it, so a correction of gamma or opacity alone skips them.
  if (p[kContrast] == 0.0f && p[kBrightness] == 0.0f && p[kSaturation] == 1.0f && p[kM0] == 1.0f &&
      p[kM1] == 0.0f && p[kM2] == 0.0f) {
    for (std::size_t i = 0; i < n; ++i) a[i] *= p[kOpacity];
    return;
  }
  const float gain = 1.0f + p[kContrast], lift = 0.5f + p[kBrightness];
  for (std::size_t i = 0; i < n; ++i) {
    float x = (r[i] - 0.5f) * gain + lift, y = (g[i] - 0.5f) * gain + lift, z = (b[i] - 0.5f) * gain + lift;
    const float grey = Clamp01(x) * kLumaR + Clamp01(y) * kLumaG + Clamp01(z) * kLumaB;
    x = grey + (x - grey) * p[kSaturation];
    y = grey + (y - grey) * p[kSaturation];
    z = grey + (z - grey) * p[kSaturation];
    r[i] = x * p[kM0] + y * p[kM1] + z * p[kM2];
    g[i] = x * p[kM2] + y * p[kM0] + z * p[kM1];
    b[i] = x * p[kM1] + y * p[kM2] + z * p[kM0];
    a[i] *= p[kOpacity];
  }
}

// Sharpen on the row with its side texels (index 1 is the first pixel) and the rows above and below.
QUARNELO_ROW_INLINE void Sharpen(const float* p, std::uint32_t n, float* __restrict out, const float* __restrict row,
                                 const float* __restrict up, const float* __restrict down) {
  const float centre = 1.0f + 4.0f * p[kAmount], amount = p[kAmount];
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = row[i + 1] * centre - (up[i] + down[i] + row[i] + row[i + 2]) * amount;
  }
}

QUARNELO_ROW_INLINE std::uint32_t Unorm(float v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(Clamp01(v) * 255.0f + 0.5f));
}

// Premultiplied bytes: rgb = clamp(rgb, 0, 1) x a, each written as floor(clamp(v, 0, 1) x 255 + 0.5)
// (a truncation here: the value is not negative).
QUARNELO_ROW_INLINE void Store(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                               const float* __restrict a, std::uint32_t n, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float alpha = a[i];
    const std::uint32_t texel = Unorm(Clamp01(b[i]) * alpha) | Unorm(Clamp01(g[i]) * alpha) << 8 |
                                Unorm(Clamp01(r[i]) * alpha) << 16 | Unorm(alpha) << 24;
    std::memcpy(out + 4 * i, &texel, 4);
  }
}

#if defined(__x86_64__)
// Eight texels at a time, the same float operations in the same order as the plain loops above
// (Clamp01 is max then min, which keep its NaN and signed-zero results), so every pixel gives the
// same bytes on either path. Each returns how many texels it did: the rest go through the plain
// loops.
__attribute__((target("avx2"))) QUARNELO_ROW_INLINE __m256 ChannelOf(__m256i texels, int channel) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(texels, 8 * channel), _mm256_set1_epi32(0xFF)));
}

__attribute__((target("avx2"))) std::uint32_t LoadColourAvx2(const std::uint8_t* __restrict in, std::uint32_t count,
                                                             std::uint32_t mode, float* __restrict r,
                                                             float* __restrict g, float* __restrict b) {
  const __m256 inv255 = _mm256_set1_ps(kInv255), one = _mm256_set1_ps(1.0f), least = _mm256_set1_ps(0.0001f);
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * std::size_t{i}));
    __m256 cb = ChannelOf(texels, 0), cg = ChannelOf(texels, 1), cr = ChannelOf(texels, 2);
    if (mode == 1) {
      const __m256 fa = _mm256_mul_ps(ChannelOf(texels, 3), inv255);
      const __m256 inverse = _mm256_and_ps(_mm256_cmp_ps(fa, least, _CMP_GT_OQ), _mm256_div_ps(one, fa));
      cb = _mm256_mul_ps(_mm256_mul_ps(cb, inv255), inverse);
      cg = _mm256_mul_ps(_mm256_mul_ps(cg, inv255), inverse);
      cr = _mm256_mul_ps(_mm256_mul_ps(cr, inv255), inverse);
    } else {
      cb = _mm256_mul_ps(cb, inv255);
      cg = _mm256_mul_ps(cg, inv255);
      cr = _mm256_mul_ps(cr, inv255);
    }
    _mm256_storeu_ps(b + i, cb);
    _mm256_storeu_ps(g + i, cg);
    _mm256_storeu_ps(r + i, cr);
  }
  return i;
}

__attribute__((target("avx2"))) std::uint32_t LoadAlphaAvx2(const std::uint8_t* __restrict in, std::uint32_t count,
                                                            float* __restrict a) {
  const __m256 inv255 = _mm256_set1_ps(kInv255);
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * std::size_t{i}));
    _mm256_storeu_ps(a + i, _mm256_mul_ps(ChannelOf(texels, 3), inv255));
  }
  return i;
}

__attribute__((target("avx2"))) QUARNELO_ROW_INLINE __m256 Clamp01Avx2(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

__attribute__((target("avx2"))) QUARNELO_ROW_INLINE __m256i UnormAvx2(__m256 v) {
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(Clamp01Avx2(v), _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

__attribute__((target("avx2"))) std::uint32_t StoreAvx2(const float* __restrict r, const float* __restrict g,
                                                        const float* __restrict b, const float* __restrict a,
                                                        std::uint32_t n, std::uint8_t* __restrict out) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 alpha = _mm256_loadu_ps(a + i);
    const __m256i cb = UnormAvx2(_mm256_mul_ps(Clamp01Avx2(_mm256_loadu_ps(b + i)), alpha));
    const __m256i cg = UnormAvx2(_mm256_mul_ps(Clamp01Avx2(_mm256_loadu_ps(g + i)), alpha));
    const __m256i cr = UnormAvx2(_mm256_mul_ps(Clamp01Avx2(_mm256_loadu_ps(r + i)), alpha));
    const __m256i ca = UnormAvx2(alpha);
    const __m256i texels = _mm256_or_si256(_mm256_or_si256(cb, _mm256_slli_epi32(cg, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(cr, 16), _mm256_slli_epi32(ca, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{i}), texels);
  }
  return i;
}
#endif

// The plain loops after whatever the wide path did.
template <bool kWide>
QUARNELO_ROW_INLINE void LoadColourRow(const std::uint8_t* in, std::uint32_t count, std::uint32_t mode, float* r,
                                       float* g, float* b) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  if constexpr (kWide) done = LoadColourAvx2(in, count, mode, r, g, b);
#endif
  LoadColour(in + 4 * std::size_t{done}, count - done, mode, r + done, g + done, b + done);
}

template <bool kWide>
QUARNELO_ROW_INLINE void LoadAlphaRow(const std::uint8_t* in, std::uint32_t count, std::uint32_t mode, float* a) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  if constexpr (kWide) {
    if (mode != 0) done = LoadAlphaAvx2(in, count, a);
  }
#endif
  LoadAlpha(in + 4 * std::size_t{done}, count - done, mode, a + done);
}

template <bool kWide>
QUARNELO_ROW_INLINE void StoreRow(const float* r, const float* g, const float* b, const float* a, std::uint32_t n,
                                  std::uint8_t* out) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  if constexpr (kWide) done = StoreAvx2(r, g, b, a, n, out);
#endif
  Store(r + done, g + done, b + done, a + done, n - done, out + 4 * std::size_t{done});
}

// The colour correction's powers of premultiplied input. Colour divided by alpha is a byte's value
// read as stored where alpha is 255, and 0 where alpha is 0: those pixels take the table. The
// others go through the vector power together.
QUARNELO_ROW_INLINE void LoadPremultipliedPowers(const std::uint8_t* __restrict in, std::uint32_t count,
                                                 const float* __restrict powers, RowPlanes& planes,
                                                 float* __restrict r, float* __restrict g, float* __restrict b,
                                                 float exponent) {
  std::vector<std::uint32_t>& unusual = planes.unusual;
  unusual.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t alpha = in[4 * i + 3];
    if (alpha == 255) {
      b[i] = powers[in[4 * i]];
      g[i] = powers[in[4 * i + 1]];
      r[i] = powers[in[4 * i + 2]];
    } else if (alpha != 0) {
      unusual.push_back(i);
    }  // alpha 0: the colour read as 0 stays 0
  }
  if (unusual.empty()) return;
  const std::size_t n = unusual.size();
  std::vector<float>& values = planes.powers;
  values.resize(3 * n);
  for (std::size_t j = 0; j < n; ++j) {
    values[j] = r[unusual[j]], values[n + j] = g[unusual[j]], values[2 * n + j] = b[unusual[j]];
  }
  PowRow(values.data(), values.size(), exponent);
  for (std::size_t j = 0; j < n; ++j) {
    r[unusual[j]] = values[j], g[unusual[j]] = values[n + j], b[unusual[j]] = values[2 * n + j];
  }
}

// The straight colour planes of a row for sharpen: from the band's last three rows when there,
// else converted into the one read longest ago.
template <bool kWide>
QUARNELO_ROW_INLINE const float* CachedColour(RowPlanes& planes, const std::uint8_t* texels, std::uint32_t width, std::uint32_t mode) {
  RowPlanes::Row* oldest = &planes.rows[0];
  for (RowPlanes::Row& row : planes.rows) {
    if (row.texels == texels) {
      row.used = planes.clock;
      return row.rgb.data();
    }
    if (row.used < oldest->used) oldest = &row;
  }
  oldest->rgb.resize(std::size_t{width} * 3);
  float* rgb = oldest->rgb.data();
  LoadColourRow<kWide>(texels, width, mode, rgb, rgb + width, rgb + 2 * std::size_t{width});
  oldest->texels = texels;
  oldest->used = planes.clock;
  return rgb;
}

template <bool kWide>
QUARNELO_ROW_INLINE void RunRowBody(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                                    const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down,
                                    std::uint32_t width, RowPlanes& planes, std::uint8_t* out) {
  const Planes v = Layout(planes, width);
  const std::uint32_t mode = program.alpha_mode;
  const float* p = program.p;
  // Index 0 and width + 1 hold the side texels; only sharpen reads them.
  float *r = v.r + 1, *g = v.g + 1, *b = v.b + 1, *a = v.a + 1;
  if (program.kind == kProgramColorCorrection && mode != 1) {
    LoadPowers(centre, width, program.powers.data(), r, g, b);
  } else if (program.kind != kProgramSharpen) {  // sharpen takes its rows from the band's cache
    LoadColourRow<kWide>(centre, width, mode, r, g, b);
  }
  LoadAlphaRow<kWide>(centre, width, mode, a);
  switch (program.kind) {
    case kProgramChromaKey: ChromaKey(p, width, r, g, b, a); break;
    case kProgramColorKey: ColorKey(p, width, r, g, b, a); break;
    case kProgramLumaKey: LumaKey(p, width, r, g, b, a); break;
    case kProgramColorCorrection:
      if (mode == 1) LoadPremultipliedPowers(centre, width, program.powers.data(), planes, r, g, b, p[kInverseGamma]);
      ColorCorrection(p, width, r, g, b, a);
      break;
    case kProgramSharpen: {
      ++planes.clock;
      const float* above = CachedColour<kWide>(planes, up, width, mode);
      const float* here = CachedColour<kWide>(planes, centre, width, mode);
      const float* below = CachedColour<kWide>(planes, down, width, mode);
      const std::size_t plane = width;
      std::memcpy(r, here, plane * sizeof(float));
      std::memcpy(g, here + plane, plane * sizeof(float));
      std::memcpy(b, here + 2 * plane, plane * sizeof(float));
      LoadColour(left, 1, mode, v.r, v.g, v.b);
      LoadColour(right, 1, mode, v.r + width + 1, v.g + width + 1, v.b + width + 1);
      Sharpen(p, width, v.sr, v.r, above, below);
      Sharpen(p, width, v.sg, v.g, above + plane, below + plane);
      Sharpen(p, width, v.sb, v.b, above + 2 * plane, below + 2 * plane);
      r = v.sr, g = v.sg, b = v.sb;
      break;
    }
    default: break;
  }
  StoreRow<kWide>(r, g, b, a, width, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void RunRowAvx2(const RowProgram& program, const std::uint8_t* centre,
                                                const std::uint8_t* left, const std::uint8_t* right,
                                                const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                                                RowPlanes& planes, std::uint8_t* out) {
  RunRowBody<true>(program, centre, left, right, up, down, width, planes, out);
}
#endif

void RunRowPlain(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                 const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                 RowPlanes& planes, std::uint8_t* out) {
  RunRowBody<false>(program, centre, left, right, up, down, width, planes, out);
}

}  // namespace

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
      break;
    }
    case kProgramColorCorrection: {
      const float t = k.p1[0];
      const float kk = (1.0f - std::cos(t)) / 3.0f, s = std::sqrt(1.0f / 3.0f) * std::sin(t);
      p[kContrast] = k.p0[1], p[kBrightness] = k.p0[2], p[kSaturation] = k.p0[3];
      p[kM0] = std::cos(t) + kk, p[kM1] = kk - s, p[kM2] = kk + s;
      p[kOpacity] = k.p1[1];
      p[kInverseGamma] = 1.0f / k.p0[0];
      for (int byte = 0; byte < 256; ++byte) program.powers[byte] = std::pow(Clamp01(byte * kInv255), p[kInverseGamma]);
      break;
    }
    case kProgramSharpen: p[kAmount] = k.p0[0]; break;
    default: break;
  }
  return program;
}

void RunRow(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left, const std::uint8_t* right,
            const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width, RowPlanes& planes,
            std::uint8_t* out) {
#if defined(__x86_64__)
  if (bilinear::HaveAvx2()) return RunRowAvx2(program, centre, left, right, up, down, width, planes, out);
#endif
  RunRowPlain(program, centre, left, right, up, down, width, planes, out);
}

}  // namespace quarnelo::render::rows
