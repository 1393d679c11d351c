#include "render/filter_kernels.h"

#include <array>
#include <cmath>

namespace quarnelo::render {
namespace {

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
  Rgba At(double u, double v) const {
    Rgba c = SampleRaw(input_, u, v);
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
  const float distance = std::hypot(here.u - key.u, here.v - key.v);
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
    for (float& x : rgb) {
      x = std::pow(std::clamp(x, 0.0f, 1.0f), inverse_gamma);
      x = (x - 0.5f) * (1.0f + contrast) + 0.5f + brightness;
    }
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

Rgba Sharpen(const StraightSampler& sample, double u, double v, const FilterConstants& k) {
  Rgba c = sample.At(u, v);
  const Rgba up = sample.At(u, v - k.texel[1]), down = sample.At(u, v + k.texel[1]);
  const Rgba left = sample.At(u - k.texel[0], v), right = sample.At(u + k.texel[0], v);
  const float amount = k.p0[0];
  c.r = c.r * (1 + 4 * amount) - (up.r + down.r + left.r + right.r) * amount;
  c.g = c.g * (1 + 4 * amount) - (up.g + down.g + left.g + right.g) * amount;
  c.b = c.b * (1 + 4 * amount) - (up.b + down.b + left.b + right.b) * amount;
  return Premultiply(c);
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

}  // namespace

void RunFilterProgram(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& k,
                      const PictureRef& input, platform::Texture& target) {
  const StraightSampler sample(input, k);
  const ColorCorrection correction(k);
  const std::uint32_t width = target.width();
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t py = begin; py < end; ++py) {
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

}  // namespace quarnelo::render
