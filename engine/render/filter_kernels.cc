#include "render/filter_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "render/blur_rows.h"
#include "render/filter_rows.h"
#include "render/prefetch.h"
#include "render/sampled_rows.h"
#include "render/yuv_rows.h"

namespace quarnelo::render {
namespace {

// How far ahead of the row a pass reads it asks for its input's rows (prefetch.h).
constexpr std::int64_t kRowsAhead = 2;
constexpr std::uint32_t kPartTexels = 256;  // a part of a row for a pass reading it texel by texel

constexpr float kLuma[3] = {0.2126f, 0.7152f, 0.0722f};

float SmoothStep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float Dot(const Rgba& c, const float w[3]) { return c.r * w[0] + c.g * w[1] + c.b * w[2]; }

struct Chroma {
  float u, v;
};
Chroma ChromaOf(float r, float g, float b) {
  return {-0.100f * r - 0.336f * g + 0.436f * b, 0.615f * r - 0.515f * g - 0.100f * b};
}

Rgba Premultiply(Rgba c) {
  c.r = std::clamp(c.r, 0.0f, 1.0f) * c.a;
  c.g = std::clamp(c.g, 0.0f, 1.0f) * c.a;
  c.b = std::clamp(c.b, 0.0f, 1.0f) * c.a;
  return c;
}

class StraightSampler {
 public:
  StraightSampler(const PictureRef& input, const FilterConstants& k) : input_(input) {
    yuv_ = k.flags[1] > 0.5f;
    straight_ = k.flags[3] > 0.5f;
    opaque_ = k.flags[0] < 0.5f;
  }
  Rgba At(double u, double v) const { return Convert(SampleRaw(input_, u, v)); }

  // The straight sample of a raw (stored-form) value.
  Rgba Convert(Rgba c) const {
    if (yuv_ || straight_) return c;
    if (opaque_) {
      c.a = 1.0f;
      return c;
    }
    if (c.a > 0.0001f) {
      c.r /= c.a;
      c.g /= c.a;
      c.b /= c.a;
    } else {
      c.r = c.g = c.b = 0;
    }
    return c;
  }

 private:
  const PictureRef& input_;
  bool yuv_ = false, straight_ = false, opaque_ = false;
};

Rgba ChromaKey(Rgba c, const FilterConstants& k) {
  const Chroma here = ChromaOf(c.r, c.g, c.b), key = ChromaOf(k.p0[0], k.p0[1], k.p0[2]);
  const float du = here.u - key.u, dv = here.v - key.v;
  const float distance = std::sqrt(du * du + dv * dv);
  const float threshold = k.p0[3] * 0.5f;
  const float band = std::max(k.p1[0] * 0.5f, 0.0005f);
  const float keep = SmoothStep(threshold, threshold + band, distance);
  const float spill = std::clamp(1.0f - distance / std::max(threshold + band, 0.0001f), 0.0f, 1.0f) * k.p1[1];
  const float grey = Dot(c, kLuma);
  c.r += (grey - c.r) * spill;
  c.g += (grey - c.g) * spill;
  c.b += (grey - c.b) * spill;
  c.a *= keep;
  return Premultiply(c);
}

Rgba ColorKey(Rgba c, const FilterConstants& k) {
  const float dr = c.r - k.p0[0], dg = c.g - k.p0[1], db = c.b - k.p0[2];
  const float distance = std::sqrt(dr * dr + dg * dg + db * db);
  const float threshold = k.p0[3] * 1.7320508f;
  const float band = std::max(k.p1[0] * 1.7320508f, 0.0005f);
  c.a *= SmoothStep(threshold, threshold + band, distance);
  return Premultiply(c);
}

Rgba LumaKey(Rgba c, const FilterConstants& k) {
  const float l = Dot(c, kLuma);
  const float band = std::max(k.p0[2], 0.0005f);
  c.a *= SmoothStep(k.p0[0], k.p0[0] + band, l) * (1.0f - SmoothStep(k.p0[1] - band, k.p0[1], l));
  return Premultiply(c);
}

// Per-pass values of the colour correction that do not depend on the pixel.
struct ColorCorrection {
  float inverse_gamma, contrast, brightness, saturation, opacity;
  float m0, m1, m2;
  explicit ColorCorrection(const FilterConstants& k) {
    inverse_gamma = 1.0f / k.p0[0];
    contrast = k.p0[1];
    brightness = k.p0[2];
    saturation = k.p0[3];
    const float t = k.p1[0];
    const float kk = (1.0f - std::cos(t)) / 3.0f, s = std::sqrt(1.0f / 3.0f) * std::sin(t);
    m0 = std::cos(t) + kk;
    m1 = kk - s;
    m2 = kk + s;
    opacity = k.p1[1];
  }
  Rgba Apply(Rgba c) const {
    float rgb[3] = {c.r, c.g, c.b};
    for (float& x : rgb) x = std::pow(std::clamp(x, 0.0f, 1.0f), inverse_gamma);
    return Finish(rgb, c.a);
  }
  Rgba Finish(float (&rgb)[3], float alpha) const {
    Rgba c;
    c.a = alpha;
    for (int i = 0; i < 3; ++i) rgb[i] = (rgb[i] - 0.5f) * (1.0f + contrast) + 0.5f + brightness;
    const float grey = std::clamp(rgb[0], 0.0f, 1.0f) * kLuma[0] + std::clamp(rgb[1], 0.0f, 1.0f) * kLuma[1] +
                       std::clamp(rgb[2], 0.0f, 1.0f) * kLuma[2];
    for (float& x : rgb) x = grey + (x - grey) * saturation;
    c.r = rgb[0] * m0 + rgb[1] * m1 + rgb[2] * m2;
    c.g = rgb[0] * m2 + rgb[1] * m0 + rgb[2] * m1;
    c.b = rgb[0] * m1 + rgb[1] * m2 + rgb[2] * m0;
    c.a *= opacity;
    return Premultiply(c);
  }
};

Rgba SharpenOf(Rgba c, const Rgba& up, const Rgba& down, const Rgba& left, const Rgba& right, float amount) {
  c.r = c.r * (1 + 4 * amount) - (up.r + down.r + left.r + right.r) * amount;
  c.g = c.g * (1 + 4 * amount) - (up.g + down.g + left.g + right.g) * amount;
  c.b = c.b * (1 + 4 * amount) - (up.b + down.b + left.b + right.b) * amount;
  return Premultiply(c);
}

Rgba Sharpen(const StraightSampler& sample, double u, double v, const FilterConstants& k) {
  return SharpenOf(sample.At(u, v), sample.At(u, v - k.texel[1]), sample.At(u, v + k.texel[1]),
                   sample.At(u - k.texel[0], v), sample.At(u + k.texel[0], v), k.p0[0]);
}

const std::array<float, 17>& BlurWeights() {
  static const std::array<float, 17> weights = [] {
    std::array<float, 17> w{};
    for (int i = -8; i <= 8; ++i) w[i + 8] = std::exp(-0.5f * i * i / 16.0f);
    return w;
  }();
  return weights;
}

Rgba Blur(const StraightSampler& sample, double u, double v, const FilterConstants& k) {
  const double scale = k.p0[0] / 8.0;
  const double step_u = k.p1[0] * k.texel[0] * scale, step_v = k.p1[1] * k.texel[1] * scale;
  const auto& weights = BlurWeights();
  float r = 0, g = 0, b = 0, a = 0, total = 0;
  for (int i = -8; i <= 8; ++i) {
    const float w = weights[i + 8];
    const Rgba s = sample.At(u + step_u * i, v + step_v * i);
    r += s.r * w * s.a;
    g += s.g * w * s.a;
    b += s.b * w * s.a;
    a += s.a * w;
    total += w;
  }
  const float divisor = std::max(a, 0.0001f);
  return Premultiply({r / divisor, g / divisor, b / divisor, a / std::max(total, 0.0001f)});
}

// Where a pass reads its BGRA input at texel centres: the uv rect covers exactly the target's size
// in whole texels from (x0, y0), so output pixel (px, py) reads texel (x0 + px, y0 + py), where
// bilinear sampling gives the texel itself. Such passes (every filter on an unscaled picture, and
// crops) read texels directly instead of sampling.
struct TexelGrid {
  bool exact = false;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
};

TexelGrid GridOf(const FilterConstants& k, const PictureRef& input, const platform::Texture& target) {
  if (input.pixel_format != 0) return {};
  const double w = input.view->width(), h = input.view->height();
  const double x0 = k.uv_rect[0] * w, y0 = k.uv_rect[1] * h;
  const double rx = std::round(x0), ry = std::round(y0);
  // The rect is carried in floats: a texel's worth of rounding is far above what they lose.
  constexpr double kSlack = 1e-3;
  if (std::fabs(x0 - rx) > kSlack || std::fabs(y0 - ry) > kSlack ||
      std::fabs(k.uv_rect[2] * w - target.width()) > kSlack || std::fabs(k.uv_rect[3] * h - target.height()) > kSlack) {
    return {};
  }
  if (rx < 0 || ry < 0 || rx + target.width() > w || ry + target.height() > h) return {};
  return {true, static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry)};
}

// One blur pass along rows (horizontal) or columns on a texel grid: tap i sits d_i = i x step
// texels from the pixel's own texel, so its two texels and weight are the same for every pixel
// (clamped at the edges, where both texels are the edge texel).
void BlurOnGrid(platform::RenderDevice& device, const StraightSampler& sample, const FilterConstants& k,
                const PictureRef& input, const TexelGrid& grid, bool horizontal, platform::Texture& target) {
  const platform::TextureView& view = *input.view;
  const double scale = k.p0[0] / 8.0;
  const double step = horizontal ? k.p1[0] * static_cast<double>(k.texel[0]) * scale * view.width()
                                 : k.p1[1] * static_cast<double>(k.texel[1]) * scale * view.height();
  struct BlurTap {
    std::int64_t offset;
    float f, w;
  };
  std::array<BlurTap, 17> taps{};
  float total = 0;
  const auto& weights = BlurWeights();
  for (int i = -8; i <= 8; ++i) {
    const double d = step * i;
    const double base = std::floor(d);
    taps[i + 8] = {static_cast<std::int64_t>(base), static_cast<float>(d - base), weights[i + 8]};
    total += weights[i + 8];
  }
  const std::int64_t last_x = static_cast<std::int64_t>(view.width()) - 1;
  const std::int64_t last_y = static_cast<std::int64_t>(view.height()) - 1;
  const std::uint32_t width = target.width();
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t py = begin; py < end && !platform::RenderDevice::WorkAbandoned(); ++py) {
      const std::int64_t ty = grid.y0 + py;
      std::uint8_t* out = target.row(py);
      for (std::uint32_t px = 0; px < width; ++px) {
        const std::int64_t tx = grid.x0 + px;
        float r = 0, g = 0, b = 0, a = 0;
        for (const BlurTap& tap : taps) {
          const std::uint8_t *p0, *p1;
          if (horizontal) {
            const std::uint8_t* row = view.row(static_cast<std::uint32_t>(ty));
            p0 = row + std::clamp<std::int64_t>(tx + tap.offset, 0, last_x) * 4;
            p1 = row + std::clamp<std::int64_t>(tx + tap.offset + 1, 0, last_x) * 4;
          } else {
            p0 = view.row(static_cast<std::uint32_t>(std::clamp<std::int64_t>(ty + tap.offset, 0, last_y))) + tx * 4;
            p1 = view.row(static_cast<std::uint32_t>(std::clamp<std::int64_t>(ty + tap.offset + 1, 0, last_y))) + tx * 4;
          }
          auto lerp = [&](int c) {
            const float a0 = p0[c], a1 = p1[c];
            return (a0 + (a1 - a0) * tap.f) * kInv255;
          };
          const Rgba s = sample.Convert({lerp(2), lerp(1), lerp(0), lerp(3)});
          r += s.r * tap.w * s.a;
          g += s.g * tap.w * s.a;
          b += s.b * tap.w * s.a;
          a += s.a * tap.w;
        }
        const float divisor = std::max(a, 0.0001f);
        StoreBgra(out + static_cast<std::size_t>(px) * 4,
                  Premultiply({r / divisor, g / divisor, b / divisor, a / std::max(total, 0.0001f)}));
      }
    }
  };
  device.ParallelRows(target.height(), rows);
}

// How far apart a blur pass's taps are in texels of its input along its direction. On a texel
// grid the constants' texel size times the input's size means 1, which a float reciprocal misses
// by a few parts in 10^8: taken as 1, whole-texel steps stay whole.
double BlurStep(const FilterConstants& k, const platform::TextureView& view, bool horizontal) {
  double unit = horizontal ? static_cast<double>(k.texel[0]) * view.width() : static_cast<double>(k.texel[1]) * view.height();
  if (std::fabs(unit - 1) < 1e-6) unit = 1;
  return (horizontal ? k.p1[0] : k.p1[1]) * unit * (k.p0[0] / 8.0);
}

// A texel as premultiplied bytes the blur can weigh directly: opaque alpha forced to 255,
// straight colour multiplied by its alpha, and colour 0 where alpha is 0 (read as nothing).
void PremultipliedTexels(const std::uint8_t* in, std::uint32_t count, std::uint32_t alpha_mode, std::uint8_t* out) {
  const std::size_t bytes = std::size_t{count} * 4;
  if (alpha_mode == 2) {
    for (std::size_t i = 0; i < bytes; i += 4) {
      const std::uint32_t a = in[i + 3];
      for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((in[i + c] * a + 127) / 255);
      out[i + 3] = static_cast<std::uint8_t>(a);
    }
    return;
  }
  // Whole texels as little-endian words, alpha in the top byte: loops the compiler vectorises.
  std::uint32_t texel;
  if (alpha_mode == 0) {
    for (std::size_t i = 0; i < bytes; i += 4) {
      std::memcpy(&texel, in + i, 4);
      texel |= 0xFF000000u;
      std::memcpy(out + i, &texel, 4);
    }
    return;
  }
  for (std::size_t i = 0; i < bytes; i += 4) {
    std::memcpy(&texel, in + i, 4);
    texel = texel >> 24 == 0 ? 0 : texel;
    std::memcpy(out + i, &texel, 4);
  }
}

// Whether a premultiplied picture has colour where its alpha is 0 in the columns a pass reads:
// a texel word (alpha in the top byte) from 1 to 0xFFFFFF.
bool HasColourWithoutAlpha(platform::RenderDevice& device, const platform::TextureView& view, std::uint32_t x0,
                           std::uint32_t width) {
  std::atomic<bool> found{false};
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    std::uint32_t any = 0;
    for (std::uint32_t y = begin; y < end; ++y) {
      const std::uint8_t* p = view.row(y) + std::size_t{x0} * 4;
      for (std::size_t i = 0; i < std::size_t{width} * 4; i += 4) {
        std::uint32_t texel;
        std::memcpy(&texel, p + i, 4);
        any |= static_cast<std::uint32_t>(texel - 1u < 0x00FFFFFFu);
      }
    }
    if (any != 0) found.store(true, std::memory_order_relaxed);
  };
  device.ParallelRows(view.height(), rows);
  return found.load();
}

// A vertical pass works down its rows in column strips narrow enough that the widened rows its
// taps reach for two output rows (2 x reach + 2 of them, in a ring) stay in the core's
// first-level cache.
std::uint32_t StripPixels(std::uint32_t reach, std::uint32_t width) {
  constexpr std::size_t kRingBytes = 24 * 1024;
  const std::size_t rows = 2 * std::size_t{reach} + 2;
  const auto fit = static_cast<std::uint32_t>(std::min<std::size_t>(kRingBytes / (rows * 8), width));
  return std::clamp<std::uint32_t>(fit & ~15u, std::min(width, 16u), width);
}

// One blur pass on a texel grid in fixed point (blur_rows.h). Horizontal rows are first turned
// into premultiplied bytes with the edge texels repeated beyond both ends; vertical passes read the
// rows in place, which only premultiplied input without colour at alpha 0 allows. Taps between two
// texels mix them before the formula reads the sample: that equals mixing the converted texels
// unless the input is straight (colour and alpha are mixed apart before being multiplied) or
// premultiplied with colour at alpha 0 next to a texel with alpha. False when the pass does not
// qualify; the target is then to be written in full by the caller.
// blur::TapsForStep, from the last steps this thread asked for when one of them is asked again:
// a blur runs the same two steps every frame, and working them out allocates. The taps stay
// valid until this thread asks for more steps than the cache holds since.
const std::optional<blur::SymmetricTaps>& TapsForStepCached(double step, bool* integral) {
  struct Entry {
    double step = std::numeric_limits<double>::quiet_NaN();
    bool integral = false;
    std::optional<blur::SymmetricTaps> taps;
  };
  thread_local std::array<Entry, 8> entries;
  thread_local std::size_t next = 0;
  for (const Entry& entry : entries) {
    if (entry.step == step) {
      *integral = entry.integral;
      return entry.taps;
    }
  }
  Entry& entry = entries[next];
  next = (next + 1) % entries.size();
  entry.step = step;
  entry.integral = false;
  entry.taps = blur::TapsForStep(step, &entry.integral);
  *integral = entry.integral;
  return entry.taps;
}

bool BlurOnGridFixed(platform::RenderDevice& device, const FilterConstants& k, const PictureRef& input,
                     const TexelGrid& grid, bool horizontal, platform::Texture& target) {
  const platform::TextureView& view = *input.view;
  bool integral = false;
  const std::optional<blur::SymmetricTaps>& found = TapsForStepCached(BlurStep(k, view, horizontal), &integral);
  if (!found) return false;
  const blur::SymmetricTaps& taps = *found;
  const blur::Multipliers multipliers = blur::MultipliersOf(taps);
  const std::uint32_t width = target.width();
  const std::size_t count = taps.distances.size();
  const std::uint32_t reach = taps.reach();
  if (horizontal) {
    if (!integral && (input.alpha_mode == 2 || (input.alpha_mode == 1 && HasColourWithoutAlpha(device, view, 0, view.width())))) {
      return false;
    }
    auto rows = [&](std::uint32_t begin, std::uint32_t end) {
      thread_local std::vector<std::uint8_t> line;  // kept by the band workers from pass to pass
      thread_local std::vector<std::uint16_t> wide;
      const std::size_t bytes = (std::size_t{width} + 2 * std::size_t{reach}) * 4;
      thread_local std::vector<const std::uint16_t*> minus, plus;
      line.resize(bytes);
      wide.resize(bytes);
      minus.resize(count);
      plus.resize(count);
      const std::uint16_t* centre = wide.data() + std::size_t{reach} * 4;
      for (std::size_t i = 0; i < count; ++i) {
        minus[i] = centre - std::size_t{taps.distances[i]} * 4;
        plus[i] = centre + std::size_t{taps.distances[i]} * 4;
      }
      const std::int64_t last_x = static_cast<std::int64_t>(view.width()) - 1;
      for (std::uint32_t py = begin; py < end && !platform::RenderDevice::WorkAbandoned(); ++py) {
        const std::uint8_t* row = view.row(grid.y0 + py);
        PremultipliedTexels(row + std::size_t{grid.x0} * 4, width, input.alpha_mode, line.data() + std::size_t{reach} * 4);
        for (std::uint32_t j = 0; j < reach; ++j) {  // the texels beyond both ends, clamped to the picture
          const std::int64_t left = std::clamp<std::int64_t>(std::int64_t{grid.x0} - reach + j, 0, last_x);
          const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{grid.x0} + width + j, 0, last_x);
          PremultipliedTexels(row + left * 4, 1, input.alpha_mode, line.data() + std::size_t{j} * 4);
          PremultipliedTexels(row + right * 4, 1, input.alpha_mode, line.data() + (std::size_t{reach} + width + j) * 4);
        }
        blur::WidenRow(line.data(), bytes, wide.data());
        blur::ConvolveRow(multipliers, centre, minus.data(), plus.data(), width, target.row(py));
      }
    };
    // A row needs its own input row alone, so finer chunks cost nothing.
    device.ParallelRows(target.height(), rows, platform::RenderDevice::Grain::kFine);
    return true;
  }
  if (input.alpha_mode != 1) return false;
  const std::int64_t last_y = static_cast<std::int64_t>(view.height()) - 1;
  const std::uint32_t strip = StripPixels(reach, width);
  // Two output rows at a time read 2 x reach + 2 rows.
  const std::size_t slots = 2 * std::size_t{reach} + 2, slot_words = std::size_t{strip} * 4;
  // Every row a band reads is widened first, so the bands find colour at alpha 0 wherever the pass
  // would read it; the caller then redoes the pass in full.
  std::atomic<bool> unweighable{false};
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    // Widened rows of one strip in a ring of slots; slot j is listed at j and j + slots, so the
    // rows from any ty - reach on are consecutive entries.
    thread_local std::vector<std::uint16_t> ring;
    thread_local std::vector<std::uint16_t*> slot;
    ring.resize(slots * slot_words);
    slot.resize(2 * slots);
    for (std::size_t j = 0; j < 2 * slots; ++j) slot[j] = ring.data() + (j % slots) * slot_words;
    thread_local std::vector<const std::uint16_t*> minus, plus;
    minus.resize(count);
    plus.resize(count);
    const std::int64_t first = std::int64_t{grid.y0} + begin;
    for (std::uint32_t x = 0; x < width && !platform::RenderDevice::WorkAbandoned(); x += strip) {
      const std::size_t words = std::size_t{std::min(strip, width - x)} * 4;
      const auto pixels = static_cast<std::uint32_t>(words / 4);
      std::size_t oldest = 0;  // the slot of row ty - reach
      auto source = [&](std::int64_t y) {
        return view.row(static_cast<std::uint32_t>(std::clamp<std::int64_t>(y, 0, last_y))) + (std::size_t{grid.x0} + x) * 4;
      };
      // A strip reads a few cache lines of each row, a row's length apart, which the processor's
      // own prefetching does not follow: the row two ahead is asked for as each row is widened.
      auto widen = [&](std::int64_t y, std::size_t j) {  // row y into entry oldest + j
        PrefetchRow(source(y + kRowsAhead), words);
        if (!blur::WidenPremultipliedRow(source(y), words, slot[oldest + j])) {
          unweighable.store(true, std::memory_order_relaxed);
        }
      };
      for (std::size_t j = 0; j < 2 * std::size_t{reach}; ++j) widen(first - reach + static_cast<std::int64_t>(j), j);
      for (std::uint32_t py = begin; py < end;) {
        const std::int64_t ty = std::int64_t{grid.y0} + py;
        std::uint8_t* out = target.row(py) + std::size_t{x} * 4;
        widen(ty + reach, 2 * std::size_t{reach});
        if (py + 1 < end) {
          widen(ty + reach + 1, 2 * std::size_t{reach} + 1);
          blur::ConvolveRowPair(multipliers, slot.data() + oldest, pixels, out, target.row(py + 1) + std::size_t{x} * 4);
          py += 2;
          oldest = oldest + 2 >= slots ? oldest + 2 - slots : oldest + 2;
          continue;
        }
        const std::size_t centre = oldest + reach;
        for (std::size_t i = 0; i < count; ++i) {
          minus[i] = slot[centre - taps.distances[i]];
          plus[i] = slot[centre + taps.distances[i]];
        }
        blur::ConvolveRow(multipliers, slot[centre], minus.data(), plus.data(), pixels, out);
        py += 1;
      }
    }
  };
  // Each chunk widens 2 x reach rows beyond its own (reach above, reach below), again for every
  // strip. Fine chunks pay that more often, which their shorter tail repays while it stays within
  // about two and a half of their rows (1080 rows on 8 bands: up to radius 20; past it the CPU
  // time rose by a tenth at radius 24 and a fifth at 32, without a shorter frame).
  using Grain = platform::RenderDevice::Grain;
  const std::uint32_t height = target.height();
  const std::uint32_t fine_chunks = platform::RenderDevice::ChunkCount(height, device.band_count(), Grain::kFine);
  const bool fine = 4 * std::uint64_t{reach} <= 5 * std::uint64_t{height / std::max(1u, fine_chunks)};
  device.ParallelRows(height, rows, fine ? Grain::kFine : Grain::kBands);
  return !unweighable.load();
}

// Every program but the blur on a texel grid, row by row (filter_rows.h); an opaque copy (a crop)
// takes the colour bytes as they are with alpha 255.
void RunOnGrid(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k, const PictureRef& input,
               const TexelGrid& grid, platform::Texture& target) {
  const platform::TextureView& view = *input.view;
  const rows::RowProgram program = rows::MakeRowProgram(kind, k, input.alpha_mode);
  const bool opaque_copy = program.kind == kProgramCopy && input.alpha_mode == 0;
  const std::uint32_t width = target.width();
  const std::uint32_t last_x = view.width() - 1, last_y = view.height() - 1;
  auto texel_at = [&](std::uint32_t x, std::uint32_t y) { return view.row(y) + std::size_t{x} * 4; };
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    thread_local rows::RowPlanes planes;  // the band workers keep theirs from pass to pass
    planes.Forget();
    for (std::uint32_t py = begin; py < end; ++py) {
      const std::uint32_t ty = grid.y0 + py;
      if (py + kRowsAhead < end) PrefetchRow(texel_at(grid.x0, ty + kRowsAhead), std::size_t{width} * 4);
      if (opaque_copy) {
        PremultipliedTexels(texel_at(grid.x0, ty), width, 0, target.row(py));
        continue;
      }
      const std::uint32_t left = grid.x0 > 0 ? grid.x0 - 1 : 0, right = std::min(grid.x0 + width, last_x);
      rows::RunRow(program, texel_at(grid.x0, ty), texel_at(left, ty), texel_at(right, ty),
                   texel_at(grid.x0, ty > 0 ? ty - 1 : 0), texel_at(grid.x0, std::min(ty + 1, last_y)), width, planes,
                   target.row(py));
    }
  };
  device.ParallelRows(target.height(), band);
}

// One step's state in a band of RunFilterPrograms.
struct StepRows {
  rows::RowProgram program;
  bool neighbours = false;         // reads the rows above and below (sharpen)
  std::vector<std::uint8_t> ring;  // its last three rows, row y at slot y mod 3
  std::int64_t next = 0;           // the next row it makes
  rows::RowPlanes planes;
};

class ProgramBand {
 public:
  ProgramBand(std::vector<StepRows>& steps, std::vector<std::uint8_t>& output, const PictureRef& input,
              platform::Texture& target)
      : steps_(steps), output_(output), input_(*input.view), target_(target), width_(target.width()),
        last_row_(static_cast<std::int64_t>(target.height()) - 1) {
    output_.resize(std::size_t{width_} * 4);
  }

  // Makes rows [begin, end) of the last step into the target.
  void Run(std::uint32_t begin, std::uint32_t end) {
    // Each step starts at the first row the step after it reads.
    std::int64_t first = begin;
    for (std::size_t k = steps_.size(); k-- > 0;) {
      steps_[k].next = first;
      steps_[k].planes.Forget();
      if (steps_[k].neighbours) first = std::max<std::int64_t>(first - 1, 0);
    }
    const std::size_t last = steps_.size() - 1;
    for (std::int64_t y = begin; y < end; ++y) Make(last, y);
  }

 private:
  // Row y of the output of step k (k < 0: the input).
  const std::uint8_t* RowOf(std::int64_t k, std::int64_t y, bool prefetch = true) {
    if (k < 0) {
      if (prefetch && y + kRowsAhead <= last_row_) {
        PrefetchRow(input_.row(static_cast<std::uint32_t>(y + kRowsAhead)), std::size_t{width_} * 4);
      }
      return input_.row(static_cast<std::uint32_t>(y));
    }
    StepRows& step = steps_[static_cast<std::size_t>(k)];
    while (step.next <= y) Make(static_cast<std::size_t>(k), step.next);
    return Slot(step, y);
  }
  std::uint8_t* Slot(StepRows& step, std::int64_t y) const {
    return step.ring.data() + static_cast<std::size_t>(y % 3) * width_ * 4;
  }

  void Make(std::size_t k, std::int64_t y) {
    StepRows& step = steps_[k];
    const auto from = static_cast<std::int64_t>(k) - 1;
    const std::uint8_t* up = nullptr;
    const std::uint8_t* down = nullptr;
    if (step.neighbours) {  // in order: the step before keeps only three rows
      up = RowOf(from, std::max<std::int64_t>(y - 1, 0));
      down = RowOf(from, std::min(y + 1, last_row_));
    }
    // A step reading the input texel by texel asks for the row ahead a part at a time between its
    // parts of this row: asked for at once, a row's lines would fill the processor's queue of
    // misses and stall it, with no work to overlap.
    const bool in_parts = from < 0 && !step.neighbours;
    const std::uint8_t* centre = RowOf(from, y, !in_parts);
    if (!step.neighbours) up = down = centre;
    const bool last = k + 1 == steps_.size();
    std::uint8_t* out = last ? output_.data() : Slot(step, y);
    if (!last) steps_[k + 1].planes.Forget(out);
    if (in_parts) {
      const std::uint8_t* ahead = y + kRowsAhead <= last_row_ ? input_.row(static_cast<std::uint32_t>(y + kRowsAhead)) : nullptr;
      for (std::uint32_t x = 0; x < width_; x += kPartTexels) {
        const std::uint32_t n = std::min(kPartTexels, width_ - x);
        const std::uint8_t* part = centre + std::size_t{x} * 4;
        if (ahead != nullptr) PrefetchRow(ahead + std::size_t{x} * 4, std::size_t{n} * 4);
        rows::RunRow(step.program, part, part, part, part, part, n, step.planes, out + std::size_t{x} * 4);
      }
    } else {
      rows::RunRow(step.program, centre, centre, centre + (std::size_t{width_} - 1) * 4, up, down, width_,
                   step.planes, out);
    }
    if (last) rows::StreamRow(out, std::size_t{width_} * 4, target_.row(static_cast<std::uint32_t>(y)));
    step.next = y + 1;
  }

  std::vector<StepRows>& steps_;
  std::vector<std::uint8_t>& output_;  // the last step's row, streamed into the target
  const platform::TextureView& input_;
  platform::Texture& target_;
  const std::uint32_t width_;
  const std::int64_t last_row_;
};

// A YUV picture's pixel grid, where a pass reads it on whole pixels of its own size (NV12 with
// even sides and its chroma at half of each): the place of the target's first pixel.
TexelGrid YuvGridOf(const FilterConstants& k, const PictureRef& input, const platform::Texture& target) {
  const platform::TextureView& view = *input.view;
  std::uint32_t width = view.width();
  if (input.pixel_format == 2) {
    width = 2 * view.width();
  } else if (input.pixel_format != 1 || view.width() % 2 != 0 || view.height() % 2 != 0 ||
             input.chroma->width() != view.width() / 2 || input.chroma->height() != view.height() / 2) {
    return {};
  }
  if (input.width != width || input.height != view.height()) return {};
  const double x0 = k.uv_rect[0] * width, y0 = k.uv_rect[1] * view.height();
  const double rx = std::round(x0), ry = std::round(y0);
  constexpr double kSlack = 1e-3;
  if (std::fabs(x0 - rx) > kSlack || std::fabs(y0 - ry) > kSlack ||
      std::fabs(k.uv_rect[2] * width - target.width()) > kSlack ||
      std::fabs(k.uv_rect[3] * view.height() - target.height()) > kSlack) {
    return {};
  }
  if (rx < 0 || ry < 0 || rx + target.width() > width || ry + target.height() > view.height()) return {};
  return {true, static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry)};
}

// A copy (crops, plug-in input and kinds without a program) of a YUV picture on its own pixels:
// the compositor's fixed-point row converters (yuv_rows.h), within one step of the formula.
bool CopyYuvOnGrid(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k, const PictureRef& input,
                   platform::Texture& target) {
  const bool copies = kind == kProgramCopy || (kind != kProgramBlur && !rows::HasRowKernel(kind));
  if (!copies) return false;
  const TexelGrid grid = YuvGridOf(k, input, target);
  if (!grid.exact) return false;
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    thread_local std::vector<std::uint16_t> scratch;  // kept by the band workers from pass to pass
    for (std::uint32_t py = begin; py < end; ++py) {
      const std::uint32_t ty = grid.y0 + py;
      if (input.pixel_format == 2) {
        yuv::ConvertUyvyRowAtOwnSize(input.view->row(ty), grid.x0, target.width(), input.full_range, target.row(py));
        continue;
      }
      const std::uint32_t near = ty / 2, last = input.chroma->height() - 1;
      const std::uint32_t far = ty % 2 == 0 ? (near == 0 ? 0 : near - 1) : std::min(near + 1, last);
      yuv::ConvertNv12RowAtOwnSize(input.view->row(ty), input.chroma->row(near), input.chroma->row(far),
                                   input.chroma->width(), grid.x0, target.width(), input.full_range, scratch,
                                   target.row(py));
    }
  };
  device.ParallelRows(target.height(), band);
  return true;
}

// The taps of a blur pass along rows on sampled planes: tap i sits i x step pixels from the pixel,
// a whole number of columns in the planes of its phase (the fraction left over, each phase one set
// of planes sampled that far right of the pixel centres).
struct PlaneBlur {
  std::vector<rows::PlaneTap> taps;
  std::vector<double> phases;
  std::uint32_t reach = 0;
  float total = 0;
};

PlaneBlur PlaneBlurOf(double step) {
  PlaneBlur blur;
  const auto& weights = BlurWeights();
  for (int i = -8; i <= 8; ++i) {
    const double d = step * i;
    double whole = std::floor(d), phase = d - whole;
    // Float texel sizes leave a texel's worth of slack far above what they lose.
    constexpr double kSlack = 1e-6;
    if (phase < kSlack) phase = 0;
    if (phase > 1 - kSlack) phase = 0, whole += 1;
    std::size_t index = 0;
    while (index < blur.phases.size() && std::fabs(blur.phases[index] - phase) > kSlack) ++index;
    if (index == blur.phases.size()) blur.phases.push_back(phase);
    blur.taps.push_back({static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(index), weights[i + 8]});
    blur.reach = std::max(blur.reach, static_cast<std::uint32_t>(std::fabs(whole)));
    blur.total += weights[i + 8];
  }
  return blur;
}

// A blur along rows on sampled planes of an opaque picture in fixed point (blur_rows.h): each
// sample rounded to its byte first, then the 17 taps weighed as the texel-grid passes weigh theirs
// (tap i's weight as that of distance i of a one-texel step). The sample's rounding moves the sum
// by half a step at most and the kernel by a tenth, so the bytes stay within one step of the
// formula's. False when the weights do not fit the kernel.
bool BlurOpaquePlanes(platform::RenderDevice& device, const PlaneBlur& blur,
                      const std::vector<sampled::RowSampler>& samplers, platform::Texture& target) {
  const std::optional<blur::SymmetricTaps> by_index = blur::TapsForStep(1.0);
  if (!by_index || by_index->distances.size() != 8 || blur.taps.size() != 17) return false;
  const blur::Multipliers multipliers = blur::MultipliersOf(*by_index);
  const std::uint32_t width = target.width(), height = target.height();
  const std::size_t count = samplers.front().count(), phases = samplers.size();
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    thread_local std::vector<sampled::PlaneBuffer> buffers;
    thread_local std::vector<std::uint16_t> wide;  // red, green and blue of each phase in turn
    buffers.resize(std::max(buffers.size(), phases));
    wide.resize(phases * 3 * count);
    const auto plane = [&](std::size_t phase, std::size_t channel) { return wide.data() + (phase * 3 + channel) * count + blur.reach; };
    blur::OpaquePlane planes[3];
    for (std::size_t c = 0; c < 3; ++c) {
      const rows::PlaneTap& centre = blur.taps[8];
      planes[c].centre = plane(centre.phase, c) + centre.offset;
      for (std::size_t i = 1; i <= 8; ++i) {
        const rows::PlaneTap &minus = blur.taps[8 - i], &plus = blur.taps[8 + i];
        planes[c].minus[i - 1] = plane(minus.phase, c) + minus.offset;
        planes[c].plus[i - 1] = plane(plus.phase, c) + plus.offset;
      }
    }
    for (std::uint32_t py = begin; py < end; ++py) {
      const auto alike = [&](const sampled::RowSampler& s) { return s.SourceOf(py) == s.SourceOf(py - 1); };
      if (py > begin && std::all_of(samplers.begin(), samplers.end(), alike)) {
        std::memcpy(target.row(py), target.row(py - 1), std::size_t{width} * 4);
        continue;
      }
      for (std::size_t p = 0; p < phases; ++p) {
        const rows::ColourPlanes made = buffers[p].Make(samplers[p].count());
        samplers[p].Row(py, made);
        const float* values[3] = {made.r, made.g, made.b};
        for (std::size_t c = 0; c < 3; ++c) blur::WidenUnitValues(values[c], count, plane(p, c) - blur.reach);
      }
      blur::ConvolveOpaquePlanes(multipliers, planes, width, target.row(py));
    }
  };
  // A row needs its own sampled rows alone, so finer chunks cost next to nothing.
  device.ParallelRows(height, band, platform::RenderDevice::Grain::kFine);
  return true;
}

// Passes that do not read a BGRA picture texel by texel: YUV pictures and pictures whose texture
// is not the pass's size. Each row is sampled once into planes of straight colour (sampled_rows.h),
// for sharpen with the columns beside it and the rows above and below kept from row to row, for a
// blur along rows once per phase of its taps, and the plane kernels (filter_rows.h) make the
// bytes. False for a blur along columns (the chain's second blur pass reads a BGRA picture of its
// own size) or along both axes.
bool RunSampled(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k, const PictureRef& input,
                platform::Texture& target) {
  const std::uint32_t width = target.width(), height = target.height();
  // An output row whose sampled rows equal those of the row before it in the band (a picture shown
  // larger repeats its rows; a colour's 2 x 2 texture all of them) is that row's bytes again.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const auto repeat = [&](std::uint32_t py) { std::memcpy(target.row(py), target.row(py - 1), row_bytes); };
  if (kind == kProgramBlur) {
    if (k.p1[1] != 0 || k.p1[0] == 0) return false;
    double unit = static_cast<double>(k.texel[0]) * width / k.uv_rect[2];
    if (std::fabs(unit - 1) < 1e-6) unit = 1;
    const PlaneBlur blur = PlaneBlurOf(k.p1[0] * unit * (k.p0[0] / 8.0));
    std::vector<sampled::RowSampler> samplers;
    for (const double phase : blur.phases) {
      samplers.emplace_back(input, k, width, height, -std::int64_t{blur.reach}, width + 2 * blur.reach, phase);
    }
    // A YUV picture or an opaque one: every sampled alpha is 1.
    const bool unit_alpha = k.flags[1] > 0.5f || (k.flags[3] < 0.5f && k.flags[0] < 0.5f);
    if (unit_alpha && BlurOpaquePlanes(device, blur, samplers, target)) return true;
    auto band = [&](std::uint32_t begin, std::uint32_t end) {
      thread_local std::vector<sampled::PlaneBuffer> buffers;
      thread_local std::vector<rows::ColourPlanes> planes;
      buffers.resize(std::max(buffers.size(), samplers.size()));
      planes.resize(samplers.size());
      for (std::uint32_t py = begin; py < end; ++py) {
        const auto alike = [&](const sampled::RowSampler& s) { return s.SourceOf(py) == s.SourceOf(py - 1); };
        if (py > begin && std::all_of(samplers.begin(), samplers.end(), alike)) {
          repeat(py);
          continue;
        }
        for (std::size_t p = 0; p < samplers.size(); ++p) {
          const rows::ColourPlanes made = buffers[p].Make(samplers[p].count());
          samplers[p].Row(py, made);
          planes[p] = made.Offset(blur.reach);
        }
        rows::BlurPlaneRow(blur.taps.data(), blur.taps.size(), planes.data(), unit_alpha, blur.total, width,
                           target.row(py));
      }
    };
    device.ParallelRows(height, band, platform::RenderDevice::Grain::kFine);  // as BlurOpaquePlanes
    return true;
  }
  const rows::RowProgram program = rows::MakeRowProgram(kind, k, 2);
  if (program.kind == kProgramSharpen) {
    using Source = sampled::RowSampler::Source;
    const sampled::RowSampler sampler(input, k, width, height, -1, width + 2);
    auto band = [&](std::uint32_t begin, std::uint32_t end) {
      // The straight colour of the last three rows sampled, row y in slot y mod 3.
      thread_local sampled::PlaneBuffer buffers[3];
      std::int64_t made[3] = {-2, -2, -2};
      auto row = [&](std::int64_t y, const Source& source) {
        const std::size_t slot = static_cast<std::size_t>((y + 3) % 3);
        const rows::ColourPlanes planes = buffers[slot].Make(sampler.count());
        if (made[slot] != y) sampler.Row(source, planes), made[slot] = y;
        return planes;
      };
      // Row py reads the sources of rows py - 1 to py + 1; the row before it, those of py - 2 on.
      Source before = sampler.SourceOf(std::int64_t{begin} - 2), above = sampler.SourceOf(std::int64_t{begin} - 1);
      Source here = sampler.SourceOf(begin);
      for (std::uint32_t py = begin; py < end; ++py) {
        const Source below = sampler.SourceOf(std::int64_t{py} + 1);
        if (py > begin && before == above && above == here && here == below) {
          repeat(py);
        } else {
          const rows::ColourPlanes up = row(std::int64_t{py} - 1, above), centre = row(py, here);
          rows::SharpenPlaneRow(program, up, centre, row(std::int64_t{py} + 1, below), width, target.row(py));
        }
        before = above, above = here, here = below;
      }
    };
    device.ParallelRows(height, band);
    return true;
  }
  const sampled::RowSampler sampler(input, k, width, height, 0, width);
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    thread_local sampled::PlaneBuffer buffer;
    sampled::RowSampler::Source last;
    for (std::uint32_t py = begin; py < end; ++py) {
      const sampled::RowSampler::Source source = sampler.SourceOf(py);
      if (py > begin && source == last) {
        repeat(py);
        continue;
      }
      const rows::ColourPlanes planes = buffer.Make(width);
      sampler.Row(source, planes);
      rows::RunPlaneRow(program, planes, sampler.unit(), width, target.row(py));
      last = source;
    }
  };
  device.ParallelRows(height, band);
  return true;
}

}  // namespace

void RunFilterPrograms(platform::RenderDevice& device, const std::vector<ProgramStep>& steps, const PictureRef& input,
                       platform::Texture& target) {
  if (steps.empty()) return;
  // Kept by the thread that runs the chain; the bands read this thread's through the reference.
  thread_local std::vector<rows::RowProgram> kept;
  std::vector<rows::RowProgram>& programs = kept;
  programs.clear();
  for (std::size_t k = 0; k < steps.size(); ++k) {
    programs.push_back(rows::MakeRowProgram(steps[k].kind, steps[k].constants, k == 0 ? input.alpha_mode : 1));
  }
  const std::size_t row_bytes = std::size_t{target.width()} * 4;
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    thread_local std::vector<StepRows> state;  // the band workers keep theirs from run to run
    state.resize(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
      state[k].program = programs[k];
      state[k].neighbours = programs[k].kind == kProgramSharpen;
      state[k].ring.resize(3 * row_bytes);
    }
    thread_local std::vector<std::uint8_t> output;
    ProgramBand(state, output, input, target).Run(begin, end);
    rows::FlushStreamedRows();
  };
  device.ParallelRows(target.height(), band);
}

void RunFilterProgramPerPixel(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k,
                              const PictureRef& input, platform::Texture& target) {
  const StraightSampler sample(input, k);
  const ColorCorrection correction(k);
  const std::uint32_t width = target.width();
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t py = begin; py < end && !platform::RenderDevice::WorkAbandoned(); ++py) {
      const double v = k.uv_rect[1] + (py + 0.5) / target.height() * k.uv_rect[3];
      std::uint8_t* out = target.row(py);
      for (std::uint32_t px = 0; px < width; ++px) {
        const double u = k.uv_rect[0] + (px + 0.5) / width * k.uv_rect[2];
        Rgba c;
        switch (kind) {
          case kProgramChromaKey: c = ChromaKey(sample.At(u, v), k); break;
          case kProgramColorCorrection: c = correction.Apply(sample.At(u, v)); break;
          case kProgramSharpen: c = Sharpen(sample, u, v, k); break;
          case kProgramBlur: c = Blur(sample, u, v, k); break;
          case kProgramLumaKey: c = LumaKey(sample.At(u, v), k); break;
          case kProgramColorKey: c = ColorKey(sample.At(u, v), k); break;
          default: c = Premultiply(sample.At(u, v)); break;
        }
        StoreBgra(out + static_cast<std::size_t>(px) * 4, c);
      }
    }
  };
  device.ParallelRows(target.height(), rows);
}

void RunFilterProgram(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k,
                      const PictureRef& input, platform::Texture& target) {
  if (const TexelGrid grid = GridOf(k, input, target); grid.exact) {
    if (kind != kProgramBlur) return RunOnGrid(device, kind, k, input, grid, target);
    const bool horizontal = k.p1[1] == 0, vertical = k.p1[0] == 0;
    if (horizontal != vertical) {
      if (BlurOnGridFixed(device, k, input, grid, horizontal, target)) return;
      return BlurOnGrid(device, StraightSampler(input, k), k, input, grid, horizontal, target);
    }
  }
  if (CopyYuvOnGrid(device, kind, k, input, target)) return;
  if (RunSampled(device, kind, k, input, target)) return;
  RunFilterProgramPerPixel(device, kind, k, input, target);
}

}  // namespace quarnelo::render
