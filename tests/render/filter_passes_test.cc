/*
 * Holds the filter passes to expected bytes: reference programs written from the formulas in
 * double precision, and the engine's own results taken another way. A test describes its picture
 * as a RefInput, which RefPass evaluates pixel by pixel, while Engine turns the same description
 * into the PictureRef that the passes run on. ExpectBytesNear then compares the two within a step
 * or two of 8 bits. Where two engine paths must agree (band counts, chains against single steps)
 * the bytes are compared exactly. Results are views into textures held by the FilterPasses that
 * made them, so a test compares or copies them before running the same object again.
 */
#include "render/filter_passes.h"
#include "render/sampled_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::render {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

// ---- Reference programs in double precision, written from the formulas.

struct D4 {
  // Red comes first here, while texture bytes run blue, green, red, alpha; Straight and RefPass
  // swap the order on the way in and out.
  double r = 0, g = 0, b = 0, a = 0;
};

// Rounds to the nearest byte, halves upward: 0.5 gives floor(127.5 + 0.5) = 128. The clamp comes
// first, because converting a value outside a byte's range would not give 0 or 255.
std::uint8_t RefUnorm(double f) { return static_cast<std::uint8_t>(std::floor(std::clamp(f, 0.0, 1.0) * 255 + 0.5)); }

// Needs e0 and e1 to differ, or the division gives 0/0 at the edge itself; the key programs ensure
// this by widening their band to at least 0.0005.
double RefSmooth(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  // Eases in and out with no slope at either end. From 0.2 to 0.6, x = 0.3 gives t = 0.25 and a
  // result of 0.0625 x 2.5 = 0.15625.
  return t * t * (3 - 2 * t);
}

// Borrows its textures, which must outlive it. Alpha mode 0 is opaque, 1 premultiplied and 2
// straight; pixel format 0 is BGRA, 1 is a luma plane with a chroma plane, and 2 is packed pairs
// in one texture, with chroma left null.
struct RefInput {
  const Texture* view;
  const Texture* chroma;
  std::uint32_t alpha_mode, pixel_format;
  bool full_range;
  std::uint32_t width = 0, height = 0;  // the picture's size; 0: its texture's pixels
};

// A packed texel carries two pixels, so a packed texture 37 texels wide is a picture 74 pixels
// wide. A size set in the input wins over the texture's, which is how pictures shown enlarged or
// reduced are described.
std::uint32_t WidthOf(const RefInput& in) {
  if (in.width != 0) return in.width;
  return in.pixel_format == 2 ? 2 * in.view->width() : in.view->width();
}
std::uint32_t HeightOf(const RefInput& in) { return in.height != 0 ? in.height : in.view->height(); }

// Mixes the four texels around a position. `texel` is the number of bytes in a texel and `channel`
// the byte within it, so one function serves the one, two and four byte formats.
double Bilin(const Texture& t, int texel, int channel, double u, double v) {
  auto axis = [](double c, std::uint32_t n, int& i0, int& i1, double& f) {
    // Texel centres lie at half positions, hence the 0.5. With two texels, c = 0.5 gives x = 0.5,
    // an even mix of texels 0 and 1.
    const double x = c * n - 0.5, base = std::floor(x);
    f = x - base;
    // Both indices are clamped after the fraction is taken. At c = 0 the base is -1 and both
    // become 0, so the edge texel is repeated outside the texture whatever the fraction is.
    i0 = static_cast<int>(std::clamp(base, 0.0, n - 1.0));
    i1 = static_cast<int>(std::clamp(base + 1, 0.0, n - 1.0));
  };
  int x0, x1, y0, y1;
  double fx, fy;
  axis(u, t.width(), x0, x1, fx);
  axis(v, t.height(), y0, y1, fy);
  auto at = [&](int x, int y) { return t.row(y)[x * texel + channel] / 255.0; };
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

// The straight sample of the filters' programs.
D4 Straight(const RefInput& in, double u, double v) {
  // YUV pictures have no alpha of their own: this branch returns alpha 1 and does not look at
  // alpha_mode.
  if (in.pixel_format == 1 || in.pixel_format == 2) {
    double y, cu, cv;
    if (in.pixel_format == 1) {
      y = Bilin(*in.view, 1, 0, u, v), cu = Bilin(*in.chroma, 2, 0, u, v), cv = Bilin(*in.chroma, 2, 1, u, v);
    } else {  // packed: the pair under the pixel, its luma by the pixel's side
      // The cap holds positions at or past the right edge on the last pixel; without it u = 1
      // would fall on a pair beyond the texture. Blur and sharpen taps do go past the edge.
      const double pw = in.view->width(), x = std::min(u * 2 * pw, 2 * pw - 0.0001);
      // Aims at the centre of the pair's texel, so Bilin mixes nothing sideways. With 4 texels and
      // u = 0.7, x is 5.6, the pair is 2 and pu is 2.5 / 4; pixel 5 is odd, so its luma is byte 3.
      const double pu = (std::floor(x / 2) + 0.5) / pw;
      // The remainder is compared with 0 and not 1 because it is -1 for odd positions left of the
      // picture. Those read the second luma of the first pair, as Bilin clamps the texel but not
      // the side.
      y = Bilin(*in.view, 4, static_cast<long>(std::floor(x)) % 2 == 0 ? 1 : 3, pu, v);
      cu = Bilin(*in.view, 4, 0, pu, v), cv = Bilin(*in.view, 4, 2, pu, v);
    }
    // Full range takes the middle as 0.5, which is 127.5 in bytes, so a chroma byte of 128 still
    // leaves about 0.002. Limited range centres on 128 exactly.
    if (in.full_range) {
      cu -= 0.5, cv -= 0.5;
    } else {
      // Stretches limited range to the full one: luma byte 16 becomes 0 and 235 becomes 1, while
      // chroma bytes 16 and 240 become -0.5 and 0.5.
      y = (y - 16 / 255.0) * 255 / 219.0, cu = (cu - 128 / 255.0) * 255 / 224.0, cv = (cv - 128 / 255.0) * 255 / 224.0;
    }
    // The clamp belongs to the sample itself, so keys, sharpen and blur work on colours already
    // within 0 to 1 and not on overshoot from the conversion.
    return {std::clamp(y + 1.5748 * cv, 0.0, 1.0), std::clamp(y - 0.1873 * cu - 0.4681 * cv, 0.0, 1.0),
            std::clamp(y + 1.8556 * cu, 0.0, 1.0), 1};
  }
  // Interpolates the stored bytes first and interprets alpha afterwards. For premultiplied
  // pictures the mix is therefore made on premultiplied colour and divided by the mixed alpha,
  // which is not the same as mixing straight colours.
  D4 c{Bilin(*in.view, 4, 2, u, v), Bilin(*in.view, 4, 1, u, v), Bilin(*in.view, 4, 0, u, v), Bilin(*in.view, 4, 3, u, v)};
  if (in.alpha_mode == 2) return c;
  if (in.alpha_mode == 0) return {c.r, c.g, c.b, 1};
  // Divides the alpha back out: colour 0.2 at alpha 0.4 gives 0.5. Random test bytes can hold more
  // colour than alpha, so the quotient may exceed 1; it is left so here, and the programs see it.
  if (c.a > 0.0001) return {c.r / c.a, c.g / c.a, c.b / c.a, c.a};
  return {0, 0, 0, c.a};
}

// Clamps the colour before multiplying, so overshoot from a program cannot put colour above alpha.
// Alpha passes unclamped and is limited by RefUnorm.
D4 Premul(D4 c) { return {std::clamp(c.r, 0.0, 1.0) * c.a, std::clamp(c.g, 0.0, 1.0) * c.a, std::clamp(c.b, 0.0, 1.0) * c.a, c.a}; }
double Luma(const D4& c) { return c.r * 0.2126 + c.g * 0.7152 + c.b * 0.0722; }

using RefProgram = std::function<D4(const RefInput&, double u, double v, double tu, double tv)>;

// Expected bytes of one pass over the whole input (identity uv).
std::vector<std::uint8_t> RefPass(const RefInput& in, std::uint32_t w, std::uint32_t h, const RefProgram& program) {
  // Rows follow each other without padding, four bytes a pixel, the layout ExpectBytesNear
  // indexes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Programs are evaluated at pixel centres. The last two arguments are one output pixel in uv
      // units, so a neighbour or tap is a pixel of the shown picture away, even when the texture
      // has another size.
      const D4 c = program(in, (x + 0.5) / w, (y + 0.5) / h, 1.0 / w, 1.0 / h);
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = RefUnorm(c.b), p[1] = RefUnorm(c.g), p[2] = RefUnorm(c.r), p[3] = RefUnorm(c.a);
    }
  }
  return out;
}

// Whether a blur of `radius` puts a tap on the edge between two pixels (tap i sits i x radius / 8
// pixels from the pixel's centre). The packed rule takes a pixel's luma from the side its position
// falls on, so at an edge the formula picks by its rounding: such taps on packed pictures are not
// compared.
bool TapsMeetPixelEdges(double radius) {
  // Only positive taps need checking, as the negative ones mirror them. Radius 20 steps by 2.5
  // pixels and meets an edge at once, and 13 steps by 1.625 and meets one at 6.5; 8 and 20.8 meet
  // none.
  for (int i = 1; i <= 8; ++i) {
    const double d = i * radius / 8;
    // The centre sits half a pixel from each edge, so a distance with fraction one half lands on
    // an edge. The tolerance absorbs rounding in radii that floating point cannot hold exactly.
    if (std::fabs(d - std::floor(d) - 0.5) < 1e-6) return true;
  }
  return false;
}

// ---- Fixture

std::unique_ptr<Texture> MakeTexture(TextureFormat format, std::uint32_t w, std::uint32_t h) {
  auto made = Texture::Create(format, w, h, "test.texture", "No texture");
  // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
  // void.
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every run
// and a failure can be repeated. Each byte is the low eight bits of one draw.
std::unique_ptr<Texture> RandomTexture(TextureFormat format, std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto t = MakeTexture(format, w, h);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < t->size_bytes(); ++i) t->data()[i] = static_cast<std::uint8_t>(random());
  return t;
}

// Fills in the size that RefInput may leave at 0, so the engine gets the picture's dimensions in
// pixels. The result points into the input's textures and owns nothing.
PictureRef Engine(const RefInput& in) {
  return {in.view->view(), in.chroma ? in.chroma->view() : nullptr, WidthOf(in), HeightOf(in), in.alpha_mode,
          in.pixel_format, in.full_range};
}

// Reports one failure for the whole picture, at its worst byte, rather than one for each differing
// byte.
void ExpectBytesNear(const PictureRef& got, const std::vector<std::uint8_t>& want, int tolerance) {
  // These fatal checks leave only this helper, before the loop could read a null view or run past
  // `want`; the calling test goes on.
  ASSERT_NE(got.view, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(got.width) * got.height * 4, want.size());
  int worst = 0;
  std::size_t where = 0;
  for (std::uint32_t y = 0; y < got.height; ++y) {
    for (std::uint32_t i = 0; i < got.width * 4; ++i) {
      const std::size_t at = static_cast<std::size_t>(y) * got.width * 4 + i;
      const int diff = std::abs(int(got.view->row(y)[i]) - int(want[at]));
      // The strict comparison keeps the first place where the worst difference occurs.
      if (diff > worst) worst = diff, where = at;
    }
  }
  // The pixel is counted row by row from the top left, and channel 0 is blue. In a picture 13
  // wide, pixel 14 is the second pixel of the second row.
  EXPECT_LE(worst, tolerance) << "pixel " << where / 4 << " channel " << where % 4;
}

// Each test gets a fresh fixture, but within a test RunOne keeps using the same passes_. Later
// steps thus run on an object that already holds textures from earlier steps and sizes.
class FilterPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three bands, so that the formula tests also cross band borders. If creation fails, the fatal
    // assertion keeps the test body from running with a null device_.
    auto device = RenderDevice::Create({.band_count = 3});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    // 13 x 9 is odd both ways and leaves a remainder after vector steps. The luma plane is exactly
    // twice the chroma plane, 14 x 10 to 7 x 5; tests that need chroma not halving evenly make
    // their own planes.
    bgra_ = RandomTexture(TextureFormat::kBgra8, 13, 9, 1);
    luma_ = RandomTexture(TextureFormat::kR8, 14, 10, 2);
    chroma_ = RandomTexture(TextureFormat::kR8G8, 7, 5, 3);
  }
  // The returned picture may lie in a texture of passes_ that the next run writes again, so it
  // must be compared before the next call.
  PictureRef RunOne(const FilterStep& step, const RefInput& in, std::string* error_out = nullptr) {
    std::string error;
    PictureRef out = passes_.Run(*device_, {step}, Engine(in), "plugin missing", error);
    if (error_out) *error_out = error;
    return out;
  }
  std::unique_ptr<RenderDevice> device_;
  std::unique_ptr<Texture> bgra_, luma_, chroma_;
  FilterPasses passes_;
};

// Parameters not listed keep FilterStep's defaults. The lists are copied unchecked and must fit
// the arrays.
FilterStep Step(std::int32_t kind, std::initializer_list<float> p0, std::initializer_list<float> p1 = {}) {
  FilterStep s;
  s.kind = kind;
  std::copy(p0.begin(), p0.end(), s.p0);
  std::copy(p1.begin(), p1.end(), s.p1);
  return s;
}

// Each program over its settings at defaults and at the bounds, on every kind of input.
TEST_F(FilterPassesTest, ProgramsMatchTheFormulas) {
  const double kPi = 3.14159265358979;
  struct Case {
    const char* name;
    FilterStep step;
    RefProgram ref;
  };
  // Both rows of weights sum to 0, so any grey maps to (0, 0) and only the tint counts. Pure green
  // maps to (-0.336, -0.515), about 0.615 from grey.
  auto chroma_of = [](double r, double g, double b) {
    return std::pair{-0.100 * r - 0.336 * g + 0.436 * b, 0.615 * r - 0.515 * g - 0.100 * b};
  };
  // The settings are captured by value because the returned program outlives this call's
  // parameters. The same holds for the other makers below.
  auto chroma_key = [&](double kr, double kg, double kb, double sim, double smooth, double spill) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double, double) {
      D4 c = Straight(in, u, v);
      const auto [cu, cv] = chroma_of(c.r, c.g, c.b);
      const auto [ku, kv] = chroma_of(kr, kg, kb);
      // Both settings are halved: the defaults 0.4 and 0.08 give a threshold of 0.2 and a band of
      // 0.04, so alpha is 0 up to distance 0.2 and untouched from 0.24. The least band keeps
      // RefSmooth defined when smoothness is 0.
      const double d = std::hypot(cu - ku, cv - kv), th = sim * 0.5, band = std::max(smooth * 0.5, 0.0005);
      // Spill removal fades linearly and ends where the key does. With the defaults, a distance of
      // 0.12 gives (1 - 0.12 / 0.24) x 0.5 = 0.25, a quarter of the way to grey.
      const double amount = std::clamp(1 - d / std::max(th + band, 0.0001), 0.0, 1.0) * spill;
      const double grey = Luma(c);
      // Alpha uses the distance measured before the colour was moved to grey; measuring it
      // afterwards would make spill removal weaken the key.
      c = {c.r + (grey - c.r) * amount, c.g + (grey - c.g) * amount, c.b + (grey - c.b) * amount,
           c.a * RefSmooth(th, th + band, d)};
      return Premul(c);
    };
  };
  // Takes the hue in degrees, whereas the engine's step takes radians; the table of cases converts
  // between them.
  auto color_correction = [&](double gamma, double contrast, double brightness, double saturation, double hue,
                              double opacity) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double, double) {
      D4 c = Straight(in, u, v);
      double rgb[3] = {c.r, c.g, c.b};
      // Gamma is applied to a clamped value, since a negative base with a fractional power is not
      // a number. Contrast then turns about 0.5, so -1 flattens every channel to 0.5 plus
      // brightness. The result may leave 0 to 1 and is not clamped here.
      for (double& x : rgb) x = (std::pow(std::clamp(x, 0.0, 1.0), 1 / gamma) - 0.5) * (1 + contrast) + 0.5 + brightness;
      // The grey level comes from clamped channels, but the mix below uses the unclamped ones, so
      // low saturation can bring an overshooting channel back into range.
      const double grey = std::clamp(rgb[0], 0.0, 1.0) * 0.2126 + std::clamp(rgb[1], 0.0, 1.0) * 0.7152 +
                          std::clamp(rgb[2], 0.0, 1.0) * 0.0722;
      for (double& x : rgb) x = grey + (x - grey) * saturation;
      // Turns the colour about the grey axis. The three weights sum to cos t + 3k = 1, so greys
      // keep their value. At 0 degrees they are 1, 0, 0; at 180 degrees they are -1/3, 2/3, 2/3.
      const double t = hue * kPi / 180, k = (1 - std::cos(t)) / 3, s = std::sqrt(1 / 3.0) * std::sin(t);
      const double m0 = std::cos(t) + k, m1 = k - s, m2 = k + s;
      return Premul({rgb[0] * m0 + rgb[1] * m1 + rgb[2] * m2, rgb[0] * m2 + rgb[1] * m0 + rgb[2] * m1,
                     rgb[0] * m1 + rgb[1] * m2 + rgb[2] * m0, c.a * opacity});
    };
  };
  // The weights sum to (1 + 4 x amount) - 4 x amount = 1, so flat areas stay as they are. Alpha is
  // the centre's own, and Premul clamps the overshoot at edges.
  auto sharpen = [](double amount) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double tu, double tv) {
      D4 c = Straight(in, u, v);
      // Neighbours are straight samples, so a premultiplied neighbour with alpha 0 counts as
      // black.
      const D4 n[4] = {Straight(in, u, v - tv), Straight(in, u, v + tv), Straight(in, u - tu, v), Straight(in, u + tu, v)};
      c.r = c.r * (1 + 4 * amount) - (n[0].r + n[1].r + n[2].r + n[3].r) * amount;
      c.g = c.g * (1 + 4 * amount) - (n[0].g + n[1].g + n[2].g + n[3].g) * amount;
      c.b = c.b * (1 + 4 * amount) - (n[0].b + n[1].b + n[2].b + n[3].b) * amount;
      return Premul(c);
    };
  };
  auto luma_key = [](double low, double high, double smooth) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double, double) {
      D4 c = Straight(in, u, v);
      const double l = Luma(c), band = std::max(smooth, 0.0005);
      // One ramp rises from `low` and the other falls towards `high`. With the defaults, white has
      // luma 1 on the ramp from 0.96 to 1.01: t = 0.8, the ramp gives 0.896, and alpha is
      // multiplied by 0.104.
      c.a *= RefSmooth(low, low + band, l) * (1 - RefSmooth(high - band, high, l));
      return Premul(c);
    };
  };
  auto color_key = [](double kr, double kg, double kb, double sim, double smooth) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double, double) {
      D4 c = Straight(in, u, v);
      const double d = std::sqrt((c.r - kr) * (c.r - kr) + (c.g - kg) * (c.g - kg) + (c.b - kb) * (c.b - kb));
      // The factor is the square root of 3, the distance from black to white, so a setting of 1
      // spans the whole range of colours within 0 to 1. A similarity of 0.2 becomes a distance of
      // about 0.346.
      const double th = sim * 1.7320508, band = std::max(smooth * 1.7320508, 0.0005);
      c.a *= RefSmooth(th, th + band, d);
      return Premul(c);
    };
  };
  // Even a copy is not byte for byte on all inputs: straight alpha comes out premultiplied, and
  // YUV comes out as BGRA.
  const RefProgram copy = [](const RefInput& in, double u, double v, double, double) { return Premul(Straight(in, u, v)); };
  // Each case states its settings twice, for the engine's step and for the reference, and both
  // must be changed together. In the colour correction steps the hue is the first value of the
  // second list, in radians.
  const Case cases[] = {
      {"copy (an unknown kind)", Step(0, {}), copy},
      {"chroma key defaults", Step(1, {0, 1, 0, 0.4f}, {0.08f, 0.5f}), chroma_key(0, 1, 0, 0.4, 0.08, 0.5)},
      {"chroma key at 0", Step(1, {0, 1, 0, 0}, {0, 0}), chroma_key(0, 1, 0, 0, 0, 0)},
      {"chroma key at 1", Step(1, {1, 0, 1, 1}, {1, 1}), chroma_key(1, 0, 1, 1, 1, 1)},
      {"colour correction neutral", Step(2, {1, 0, 0, 1}, {0, 1}), color_correction(1, 0, 0, 1, 0, 1)},
      {"colour correction of gamma and opacity alone", Step(2, {2.2f, 0, 0, 1}, {0, 0.7f}),
       color_correction(2.2, 0, 0, 1, 0, 0.7)},
      {"colour correction without saturation or hue", Step(2, {1.8f, 0.4f, -0.2f, 1}, {0, 0.9f}),
       color_correction(1.8, 0.4, -0.2, 1, 0, 0.9)},
      {"colour correction low bounds", Step(2, {0.25f, -1, -1, 0}, {float(-kPi), 0}), color_correction(0.25, -1, -1, 0, -180, 0)},
      {"colour correction high bounds", Step(2, {4, 1, 1, 5}, {float(kPi), 1}), color_correction(4, 1, 1, 5, 180, 1)},
      {"colour correction mixed", Step(2, {2.2f, 0.3f, -0.1f, 1.5f}, {float(40 * kPi / 180), 0.6f}),
       color_correction(2.2, 0.3, -0.1, 1.5, 40, 0.6)},
      {"sharpen default", Step(4, {0.5f}), sharpen(0.5)},
      {"sharpen at 4", Step(4, {4}), sharpen(4)},
      {"luma key defaults", Step(6, {0.05f, 1.01f, 0.05f}), luma_key(0.05, 1.01, 0.05)},
      {"luma key bounds", Step(6, {0, 2, 1}), luma_key(0, 2, 1)},
      {"luma key without band", Step(6, {0.3f, 0.6f, 0}), luma_key(0.3, 0.6, 0)},
      {"colour key defaults", Step(7, {0, 0, 0, 0.2f}, {0.05f}), color_key(0, 0, 0, 0.2, 0.05)},
      {"colour key at 1", Step(7, {1, 1, 1, 1}, {1}), color_key(1, 1, 1, 1, 1)},
  };
  // A keyed picture: alpha mostly 0 or 255 (colour left where alpha is 0), some in between.
  auto keyed = RandomTexture(TextureFormat::kBgra8, 13, 9, 4);
  // Alpha bytes sit at 3, 7 and 11 within each 12, so out of three texels one becomes 0, one 255,
  // and one keeps its random alpha.
  for (std::size_t i = 3; i < keyed->size_bytes(); i += 4) {
    if (i % 12 != 11) keyed->data()[i] = i % 12 == 3 ? 0 : 255;
  }
  // Wider than the widest vector, with runs of alpha 255 and 0 that fill whole vectors.
  auto wide_keyed = RandomTexture(TextureFormat::kBgra8, 45, 5, 5);
  for (std::size_t i = 3; i < wide_keyed->size_bytes(); i += 4) {
    const std::size_t texel = i / 4;
    // In each row columns 0 to 15 get alpha 255, 16 to 19 get 0 and 20 to 31 get 255. Beyond
    // those, columns 33, 36, 39 and 42 get 255 and the others keep random alpha, so the remainder
    // of a row is mixed.
    if (texel % 45 < 32 || texel % 3 == 0) wide_keyed->data()[i] = texel % 45 < 16 ? 255 : texel % 45 < 20 ? 0 : 255;
  }
  // YUV pictures wider than the widest vector of pixel pairs, at their own size and at sizes the
  // chroma does not halve; BGRA textures shown larger and smaller than they are.
  auto wide_luma = RandomTexture(TextureFormat::kR8, 70, 6, 6), wide_chroma = RandomTexture(TextureFormat::kR8G8, 35, 3, 7);
  auto odd_luma = RandomTexture(TextureFormat::kR8, 13, 9, 8), odd_chroma = RandomTexture(TextureFormat::kR8G8, 7, 5, 9);
  auto packed = RandomTexture(TextureFormat::kRgba8, 37, 5, 10);
  auto colour = RandomTexture(TextureFormat::kBgra8, 2, 2, 11);
  const RefInput inputs[] = {
      {bgra_.get(), nullptr, 0, 0, false}, {bgra_.get(), nullptr, 1, 0, false}, {bgra_.get(), nullptr, 2, 0, false},
      {luma_.get(), chroma_.get(), 0, 1, false}, {luma_.get(), chroma_.get(), 0, 1, true},
      {keyed.get(), nullptr, 1, 0, false}, {wide_keyed.get(), nullptr, 0, 0, false},
      {wide_keyed.get(), nullptr, 1, 0, false}, {wide_keyed.get(), nullptr, 2, 0, false},
      {wide_luma.get(), wide_chroma.get(), 0, 1, false}, {odd_luma.get(), odd_chroma.get(), 0, 1, true},
      {packed.get(), nullptr, 0, 2, false}, {packed.get(), nullptr, 0, 2, true},
      {colour.get(), nullptr, 0, 0, false, 21, 13}, {keyed.get(), nullptr, 1, 0, false, 30, 20},
      {wide_keyed.get(), nullptr, 2, 0, false, 17, 3},
  };
  // Matched to `inputs` by position alone, so an input added or moved there needs the same change
  // here.
  const char* input_names[] = {"opaque",      "premultiplied",       "straight",        "nv12 limited",
                               "nv12 full",   "keyed",               "wide opaque",     "wide keyed",
                               "wide straight", "wide nv12",         "odd nv12",        "uyvy limited",
                               "uyvy full",   "2 x 2 at 21 x 13",    "keyed enlarged",  "straight reduced"};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
      SCOPED_TRACE(std::string(c.name) + " on " + input_names[i]);
      const PictureRef out = RunOne(c.step, inputs[i]);
      // Whatever the input's format and alpha mode, a pass puts out premultiplied BGRA without a
      // chroma plane; the next step in a chain depends on this.
      EXPECT_EQ(out.alpha_mode, 1u);
      EXPECT_EQ(out.pixel_format, 0u);
      EXPECT_EQ(out.chroma, nullptr);
      // One step is allowed because a value close to a half between two bytes can round either way
      // in the engine's arithmetic.
      ExpectBytesNear(out, RefPass(inputs[i], WidthOf(inputs[i]), HeightOf(inputs[i]), c.ref), 1);
    }
  }
}

// An opaque BGRA picture whose alpha bytes are 0 is read as alpha 1; a copy of an opaque picture
// is exact.
TEST_F(FilterPassesTest, OpaqueAlphaZeroIsReadAsOne) {
  // If the zero alpha bytes were used, premultiplying would turn the whole result black, so
  // surviving colours show that they are ignored.
  auto picture = RandomTexture(TextureFormat::kBgra8, 8, 4, 7);
  for (std::size_t i = 3; i < picture->size_bytes(); i += 4) picture->data()[i] = 0;
  const PictureRef out = RunOne(Step(0, {}), {picture.get(), nullptr, 0, 0, false});
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t i = 0; i < 32; ++i) {
      const std::uint8_t want = i % 4 == 3 ? 255 : picture->row(y)[i];
      ASSERT_EQ(out.view->row(y)[i], want) << y << "," << i;
    }
  }
}

TEST_F(FilterPassesTest, CropKeepsAtLeastOnePixel) {
  struct Case {
    // The margins asked for; the next four values are where the kept area begins in the source and
    // its expected size.
    std::uint32_t width, height, l, t, r, b;
    std::uint32_t kept_l, kept_t, out_w, out_h;
  };
  // The expected values follow from limiting left to width - 1 and then right to what remains less
  // one pixel, and likewise top and bottom. In the first case left stays 1000, which leaves 920
  // columns, so right can take 919 and one is kept.
  const Case cases[] = {
      {1920, 8, 1000, 0, 1000, 0, 1000, 0, 1, 8},  // right margin shrinks to 919
      {13, 9, 2, 1, 3, 2, 2, 1, 8, 6},
      {13, 9, 20, 30, 0, 0, 12, 8, 1, 1},  // left and top give up the excess when the others are 0
      {13, 9, 65535, 65535, 65535, 65535, 12, 8, 1, 1},
      {1, 1, 5, 5, 5, 5, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " l" + std::to_string(c.l) + " r" + std::to_string(c.r));
    auto picture = RandomTexture(TextureFormat::kBgra8, c.width, c.height, 8);
    // With alpha 255 the source already equals its opaque output, so whole pixels can be compared
    // with memcmp, alpha included.
    for (std::size_t i = 3; i < picture->size_bytes(); i += 4) picture->data()[i] = 255;
    FilterStep crop = Step(kFilterKindCrop, {});
    crop.crop_left = c.l, crop.crop_top = c.t, crop.crop_right = c.r, crop.crop_bottom = c.b;
    const PictureRef out = RunOne(crop, {picture.get(), nullptr, 0, 0, false});
    ASSERT_EQ(out.width, c.out_w);
    ASSERT_EQ(out.height, c.out_h);
    for (std::uint32_t y = 0; y < c.out_h; ++y) {
      // Comparing with the source shifted by the kept corner shows which pixels were kept, which
      // the size alone would not.
      ASSERT_EQ(std::memcmp(out.view->row(y), picture->row(y + c.kept_t) + c.kept_l * 4, c.out_w * 4), 0) << y;
    }
  }
}

// Two separable 17-tap passes: the first reads the input as it is, the second the premultiplied
// result. Each pass rounds to 8 bits. Radii with whole-texel steps (8, 64: wider than the picture)
// and steps between texels (20, 0.5), on each alpha mode.
TEST_F(FilterPassesTest, BlurIsTwoPasses) {
  // dx and dy pick the axis. Taps lie radius / 8 pixels apart, so 17 taps reach `radius` to both
  // sides whatever its size, and large radii skip pixels between taps.
  auto blur_pass = [](double radius, double dx, double dy) -> RefProgram {
    return [=](const RefInput& in, double u, double v, double tu, double tv) {
      double r = 0, g = 0, b = 0, a = 0, total = 0;
      for (int i = -8; i <= 8; ++i) {
        // A Gaussian whose deviation is 4 taps, or half the radius. The outermost tap still weighs
        // exp(-2), about 0.135 of the centre.
        const double w = std::exp(-0.5 * i * i / 16.0);
        const D4 s = Straight(in, u + dx * tu * radius / 8 * i, v + dy * tv * radius / 8 * i);
        // Colour is weighted by alpha, so transparent pixels do not darken or tint their
        // surroundings.
        r += s.r * w * s.a, g += s.g * w * s.a, b += s.b * w * s.a, a += s.a * w, total += w;
      }
      // Where all taps are transparent the sums are 0, and the lower limit makes the colour 0
      // instead of 0/0. Alpha is divided by the weights alone, as transparent taps must thin it.
      const double divisor = std::max(a, 0.0001);
      return Premul({r / divisor, g / divisor, b / divisor, a / std::max(total, 0.0001)});
    };
  };
  // Wide enough for whole vector steps and a remainder; premultiplied colour never above alpha.
  auto opaque = RandomTexture(TextureFormat::kBgra8, 37, 9, 21);
  auto premultiplied = RandomTexture(TextureFormat::kBgra8, 37, 9, 22);
  for (std::size_t i = 0; i < premultiplied->size_bytes(); i += 4) {
    std::uint8_t* p = premultiplied->data() + i;
    // Truncation keeps colour at or below alpha: 200 at alpha 100 gives 78.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
  }
  // Premultiplied bytes with colour where alpha is 0, which the formula reads as nothing.
  auto colour_without_alpha = RandomTexture(TextureFormat::kBgra8, 37, 9, 23);
  // A step of 28 bytes clears every seventh texel's alpha. As 37 is not a multiple of 7, the
  // cleared texels shift from row to row, so both blur directions meet them.
  for (std::size_t i = 3; i < colour_without_alpha->size_bytes(); i += 28) colour_without_alpha->data()[i] = 0;
  // Wider than the column strips of a vertical pass, with a narrower last strip.
  auto wide = RandomTexture(TextureFormat::kBgra8, 203, 40, 24);
  // The first pass on pictures it samples: YUV, and BGRA shown at another size.
  auto wide_luma = RandomTexture(TextureFormat::kR8, 70, 8, 25), wide_chroma = RandomTexture(TextureFormat::kR8G8, 35, 4, 26);
  auto packed = RandomTexture(TextureFormat::kRgba8, 37, 6, 27);
  const RefInput inputs[] = {{opaque.get(), nullptr, 0, 0, false},
                             {wide.get(), nullptr, 0, 0, false},
                             {premultiplied.get(), nullptr, 1, 0, false},
                             {colour_without_alpha.get(), nullptr, 1, 0, false},
                             {bgra_.get(), nullptr, 2, 0, false},
                             {wide_luma.get(), wide_chroma.get(), 0, 1, false},
                             {luma_.get(), chroma_.get(), 0, 1, true},
                             {packed.get(), nullptr, 0, 2, false},
                             {premultiplied.get(), nullptr, 1, 0, false, 50, 12},
                             {bgra_.get(), nullptr, 0, 0, false, 9, 5}};
  for (const RefInput& in : inputs) {
    for (double radius : {8.0, 20.0, 0.5, 64.0, 13.0, 20.8}) {
      // Leaves radii 8, 64 and 20.8 for packed pictures; 20, 0.5 and 13 each put a tap on an edge.
      if (in.pixel_format == 2 && TapsMeetPixelEdges(radius)) continue;
      SCOPED_TRACE("input " + std::to_string(&in - inputs) + " radius " + std::to_string(radius));
      const std::uint32_t w = WidthOf(in), h = HeightOf(in);
      const auto first = RefPass(in, w, h, blur_pass(radius, 1, 0));
      // The reference goes through a real 8-bit texture between its passes, so it rounds where the
      // engine does. Chaining the passes in double precision would give slightly different bytes.
      auto middle = MakeTexture(TextureFormat::kBgra8, w, h);
      std::memcpy(middle->data(), first.data(), first.size());
      // The first result is read as premultiplied BGRA whatever the input was, since RefPass puts
      // out that form.
      const auto want = RefPass({middle.get(), nullptr, 1, 0, false}, w, h, blur_pass(radius, 0, 1));
      const PictureRef out = RunOne(Step(kFilterKindBlur, {float(radius)}), in);
      ExpectBytesNear(out, want, 2);  // one step per pass

      // The second pass alone on the same input: a premultiplied pass read in place.
      if (in.alpha_mode != 1 || in.width != 0) continue;
      // Calling the program directly means filling in the constants that Run would otherwise
      // supply: the radius in p0, the direction in p1, and the picture's texel size and
      // dimensions.
      FilterConstants k;
      k.p0[0] = static_cast<float>(radius);
      // The second value selects the direction down the columns; a pass along the rows sets the
      // first instead.
      k.p1[1] = 1;
      k.texel[0] = 1.0f / w, k.texel[1] = 1.0f / h, k.texel[2] = static_cast<float>(w), k.texel[3] = static_cast<float>(h);
      // Marks the input as premultiplied. The other flags keep their defaults, which fits the BGRA
      // pictures that get this far.
      k.flags[0] = 1;
      auto vertical = MakeTexture(TextureFormat::kBgra8, w, h);
      RunFilterProgram(*device_, kFilterKindBlur, k, Engine(in), *vertical);
      ExpectBytesNear({vertical->view(), nullptr, w, h, 1, 0, false}, RefPass(in, w, h, blur_pass(radius, 0, 1)), 1);
    }
  }
}

TEST_F(FilterPassesTest, ChainsRunInOrderAndPlugInStepsPassThePictureOn) {
  const RefInput in{bgra_.get(), nullptr, 0, 0, false};
  std::string error;
  FilterStep crop = Step(kFilterKindCrop, {});
  crop.crop_left = 3;
  // Plug-in steps stand first and between two real passes, so the picture must be handed on both
  // from the input and from an earlier result.
  const std::vector<FilterStep> steps = {Step(kFilterKindPlugin, {}), crop, Step(4, {1}), Step(kFilterKindPlugin, {}),
                                         Step(2, {1.5f, 0, 0, 1}, {0, 1})};
  const PictureRef out = passes_.Run(*device_, steps, Engine(in), "plugin missing", error);
  EXPECT_EQ(error, "plugin missing");
  // 13 columns less the 3 cropped on the left.
  EXPECT_EQ(out.width, 10u);

  // The same by hand, pass by pass, gives the same bytes.
  FilterPasses single;
  std::string ignored;
  // Each hand-run step has its own FilterPasses, because its result is the next step's input and
  // must not be overwritten by that step's output.
  PictureRef step1 = single.Run(*device_, {crop}, Engine(in), "", ignored);
  FilterPasses second;
  PictureRef step2 = second.Run(*device_, {Step(4, {1})}, step1, "", ignored);
  FilterPasses third;
  PictureRef step3 = third.Run(*device_, {Step(2, {1.5f, 0, 0, 1}, {0, 1})}, step2, "", ignored);
  // 40 bytes are the 10 remaining pixels of a row.
  for (std::uint32_t y = 0; y < out.height; ++y) ASSERT_EQ(std::memcmp(out.view->row(y), step3.view->row(y), 40), 0);

  std::string only_plugin_error;
  const PictureRef untouched = passes_.Run(*device_, {Step(kFilterKindPlugin, {})}, Engine(in), "plugin missing", only_plugin_error);
  // With nothing to run, the input itself comes back: the same view and still alpha mode 0, where
  // a real pass would give a new texture and mode 1.
  EXPECT_EQ(untouched.view, bgra_->view());
  EXPECT_EQ(untouched.alpha_mode, 0u);
}

// A crop between passes changes the size: the next frame must find its textures again rather than
// remake them (every remade texture is fresh memory to fault in), and give the same bytes.
TEST_F(FilterPassesTest, TexturesOfEachSizeAreKeptFromRunToRun) {
  // The passes before the crop work at 13 x 9 and those after it at 11 x 9, so one chain needs
  // textures of two sizes.
  FilterStep crop = Step(kFilterKindCrop, {});
  crop.crop_left = 2;
  const std::vector<FilterStep> steps = {Step(1, {0, 1, 0, 0.4f}, {0.08f, 0.5f}), Step(4, {1}), crop, Step(4, {1}),
                                         Step(2, {1.2f, 0, 0, 1}, {0, 1})};
  std::string error;
  const PictureRef first = passes_.Run(*device_, steps, Engine({bgra_.get(), nullptr, 0, 0, false}), "", error);
  // The bytes are copied because the second run is expected to write into the very texture that
  // `first` points to; comparing the views afterwards would compare it with itself.
  const std::vector<std::uint8_t> bytes(first.view->row(0), first.view->row(0) + first.view->stride() * first.height);
  const PictureRef second = passes_.Run(*device_, steps, Engine({bgra_.get(), nullptr, 0, 0, false}), "", error);
  EXPECT_EQ(second.view, first.view);
  ASSERT_EQ(second.width, 11u);
  EXPECT_EQ(std::memcmp(second.view->row(0), bytes.data(), bytes.size()), 0);
}

// Consecutive steps on a BGRA picture run row by row without textures between them; sharpen reads
// rows a band of the next step does not make. On any band count the bytes equal those of the passes
// run one at a time.
TEST_F(FilterPassesTest, StepsRunTogetherGiveTheBytesOfSinglePasses) {
  const FilterStep key = Step(1, {0, 1, 0, 0.4f}, {0.08f, 0.5f}), correct = Step(2, {1.2f, 0.1f, 0, 1.1f}, {0.2f, 0.9f});
  const FilterStep sharpen = Step(4, {0.7f}), luma = Step(6, {0.2f, 0.8f, 0.1f}), colour = Step(7, {0, 0, 0, 0.2f}, {0.05f});
  // Each sharpen needs one row more above and below from the step before it. The last chain holds
  // three, so a band's output depends on input rows up to three beyond it.
  const std::vector<std::vector<FilterStep>> chains = {
      {key, correct, sharpen}, {sharpen, sharpen, luma}, {correct, sharpen, sharpen, colour, sharpen}};
  auto keyed = RandomTexture(TextureFormat::kBgra8, 37, 23, 31);
  // In each group of ten texels four get alpha 0, five get 255 and one stays random. Runs continue
  // across row ends, and as 37 is not a multiple of 10 they fall on different columns in each row.
  for (std::size_t i = 3; i < keyed->size_bytes(); i += 4) keyed->data()[i] = i % 40 < 16 ? 0 : i % 40 < 36 ? 255 : keyed->data()[i];
  // Two rows are fewer than 4 or 7 bands, and each row is also at the picture's top or bottom
  // edge, where sharpen has no neighbour on one side.
  auto flat = RandomTexture(TextureFormat::kBgra8, 5, 2, 32);
  const RefInput inputs[] = {{keyed.get(), nullptr, 0, 0, false}, {keyed.get(), nullptr, 1, 0, false},
                             {keyed.get(), nullptr, 2, 0, false}, {flat.get(), nullptr, 1, 0, false}};
  // 23 rows over 7 bands come to little more than three rows each, about as many as the longest
  // chain reaches beyond a band.
  for (unsigned bands : {1u, 4u, 7u}) {
    auto device = RenderDevice::Create({.band_count = bands});
    ASSERT_TRUE(device.ok());
    for (const RefInput& in : inputs) {
      for (const std::vector<FilterStep>& chain : chains) {
        SCOPED_TRACE(std::to_string(bands) + " bands, input " + std::to_string(&in - inputs) + ", chain " +
                     std::to_string(&chain - chains.data()));
        std::string error;
        FilterPasses together;
        const PictureRef out = together.Run(**device, chain, Engine(in), "", error);
        // One object for each step keeps every intermediate picture alive while the next step
        // reads it. The vector has its full size from the start, so no element moves while `want`
        // points into its textures.
        std::vector<FilterPasses> singles(chain.size());
        PictureRef want = Engine(in);
        for (std::size_t k = 0; k < chain.size(); ++k) want = singles[k].Run(**device, {chain[k]}, want, "", error);
        ASSERT_EQ(out.width, want.width);
        for (std::uint32_t y = 0; y < out.height; ++y) {
          ASSERT_EQ(std::memcmp(out.view->row(y), want.view->row(y), out.width * 4), 0) << "row " << y;
        }
      }
    }
  }
}

// YUV at its own size sampled at the pixel centres and half a pixel right of them (a blur's taps
// between pixels) gives the formula's samples. NV12: luma mixed with the next pixel's, chroma alone
// or mixed with the next column's, the edge texel alone at the right end, with the rows that mix
// chroma rows at 1:3 and 3:1 alike; UYVY: the pixel the position falls on. Full and limited range.
// (A column's centre a rounding away from a texel's reads that texel alone, which moves the sample
// by far less than 10^-6.)
TEST(SampledRowsTest, YuvAtItsOwnSizeIsTheFormulasSampleOnAndBetweenPixels) {
  auto luma = RandomTexture(TextureFormat::kR8, 70, 6, 51), chroma = RandomTexture(TextureFormat::kR8G8, 35, 3, 52);
  auto packed = RandomTexture(TextureFormat::kRgba8, 35, 6, 53);
  // Modes 0 and 1 are NV12 and 2 and 3 are UYVY; the odd ones are full range.
  for (int mode = 0; mode < 4; ++mode) {
    const bool full_range = mode % 2 == 1;
    // The packed texture is 35 texels wide but the picture is 70 pixels, the same size as the NV12
    // one.
    const PictureRef picture = mode < 2 ? PictureRef{luma->view(), chroma->view(), 70, 6, 0, 1, full_range}
                                        : PictureRef{packed->view(), nullptr, 70, 6, 0, 2, full_range};
    FilterConstants k;
    k.flags[1] = static_cast<float>(picture.pixel_format);
    k.flags[2] = full_range ? 1.0f : 0.0f;
    for (double phase : {0.0, 0.5}) {
      // The columns begin three to the left of the picture, so samples beyond its edge, which a
      // blur needs, are compared as well.
      const sampled::RowSampler sampler(picture, k, 70, 6, -3, 76, phase);
      sampled::PlaneBuffer buffer;
      const rows::ColourPlanes planes = buffer.Make(sampler.count());
      for (std::int64_t row = 0; row < 6; ++row) {
        sampler.Row(row, planes);
        for (std::uint32_t n = 0; n < sampler.count(); ++n) {
          SCOPED_TRACE("format " + std::to_string(picture.pixel_format) + " range " + std::to_string(full_range) + " phase " + std::to_string(phase) + " row " +
                       std::to_string(row) + " column " + std::to_string(n));
          // Index n stands for column n - 3. At n = 3 the position is 0.5 / 70 for phase 0, the
          // first pixel's centre, and 1 / 70 for phase 0.5, the border to the second pixel.
          const Rgba want = SampleRaw(picture, (static_cast<double>(n) - 3 + phase + 0.5) / 70, (row + 0.5) / 6);
          // Compares the planes before they are rounded to bytes, so it is far stricter than the
          // byte tests.
          ASSERT_NEAR(planes.r[n], want.r, 1e-6);
          ASSERT_NEAR(planes.g[n], want.g, 1e-6);
          ASSERT_NEAR(planes.b[n], want.b, 1e-6);
        }
      }
    }
  }
}

TEST_F(FilterPassesTest, OneOrManyBandsGiveTheSameBytes) {
  auto one = RenderDevice::Create({.band_count = 1});
  ASSERT_TRUE(one.ok());
  // YUV and enlarged pictures are sampled; BGRA at its own size is read texel by texel (blurs wider
  // than their strips).
  auto wide = RandomTexture(TextureFormat::kBgra8, 203, 40, 4);
  auto packed = RandomTexture(TextureFormat::kRgba8, 40, 20, 5);
  for (const RefInput& in : {RefInput{luma_.get(), chroma_.get(), 0, 1, false}, RefInput{bgra_.get(), nullptr, 1, 0, false},
                             RefInput{wide.get(), nullptr, 0, 0, false}, RefInput{packed.get(), nullptr, 0, 2, true},
                             RefInput{bgra_.get(), nullptr, 0, 0, false, 60, 33}}) {
    for (const FilterStep& step : {Step(5, {20}), Step(5, {8}), Step(2, {2, 0.2f, 0, 1.2f}, {0.3f, 0.8f}),
                                   Step(1, {0, 1, 0, 0.4f}, {0.08f, 0.5f}), Step(4, {1})}) {
      // Two objects, since both results are needed at once and one object could write the second
      // over the first. `x` comes from one band and `y` from the fixture's three.
      FilterPasses a, b;
      std::string error;
      const PictureRef x = a.Run(**one, {step}, Engine(in), "", error);
      const PictureRef y = b.Run(*device_, {step}, Engine(in), "", error);
      for (std::uint32_t row = 0; row < x.height; ++row) ASSERT_EQ(std::memcmp(x.view->row(row), y.view->row(row), x.width * 4), 0);
    }
  }
}

// Every pass that does not read a BGRA picture texel by texel (YUV pictures, pictures shown at
// another size, crops of those) gives the bytes of the formula taken texel by texel within one
// step, and the same bytes on one band and on several.
TEST_F(FilterPassesTest, SampledPassesHoldToThePerPixelPath) {
  const double kPi = 3.14159265358979;
  auto wide_luma = RandomTexture(TextureFormat::kR8, 70, 12, 41), wide_chroma = RandomTexture(TextureFormat::kR8G8, 35, 6, 42);
  auto odd_luma = RandomTexture(TextureFormat::kR8, 37, 11, 43), odd_chroma = RandomTexture(TextureFormat::kR8G8, 19, 6, 44);
  auto packed = RandomTexture(TextureFormat::kRgba8, 35, 12, 45);
  auto colour = RandomTexture(TextureFormat::kBgra8, 2, 2, 46);
  auto flat = MakeTexture(TextureFormat::kBgra8, 2, 2);  // a colour source's texture: every texel alike
  for (std::size_t i = 0; i < flat->size_bytes(); i += 4) std::memcpy(flat->data() + i, "\x40\xC0\x20\xFF", 4);
  auto picture = RandomTexture(TextureFormat::kBgra8, 45, 30, 47);
  for (std::size_t i = 0; i < picture->size_bytes(); i += 4) {  // premultiplied, with runs of alpha 0 and 255
    std::uint8_t* p = picture->data() + i;
    // Of every 24 texels ten get alpha 255, four get 0 and ten stay random. Alpha is set before
    // the colours are scaled, so colour is 0 wherever alpha is 0.
    p[3] = i % 96 < 40 ? 255 : i % 96 < 56 ? 0 : p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
  }
  // NV12 of a keyed scene: rows that start with whole vectors of the key's green and of grey (wholly
  // within the chroma key's threshold and beyond its reach), then noise; the lower rows' luma is
  // noise throughout.
  auto scene_luma = RandomTexture(TextureFormat::kR8, 300, 8, 48);
  auto scene_chroma = RandomTexture(TextureFormat::kR8G8, 150, 4, 49);
  for (std::uint32_t y = 0; y < 4; ++y) {
    // 160 luma columns belong to the 80 green chroma columns set below, and the 96 after them to
    // the grey ones.
    for (std::uint32_t x = 0; x < 256; ++x) scene_luma->row(y)[x] = x < 160 ? 173 : 128;
  }
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 128; ++x) {
      const bool green = x < 80;
      // With luma 173 these bytes convert to about (0, 1, 0.004), practically the key's green. The
      // grey part has neutral chroma and lies about 0.615 from the key, well beyond the 0.24 where
      // the key's effect ends.
      scene_chroma->row(y)[2 * x] = green ? 42 : 128;
      scene_chroma->row(y)[2 * x + 1] = green ? 26 : 128;
    }
  }
  struct Input {
    const char* name;
    RefInput in;
  };
  const Input inputs[] = {
      {"nv12 at its own size", {wide_luma.get(), wide_chroma.get(), 0, 1, false}},
      {"nv12 of a keyed scene", {scene_luma.get(), scene_chroma.get(), 0, 1, false}},
      {"nv12 full range", {wide_luma.get(), wide_chroma.get(), 0, 1, true}},
      {"nv12 of odd size", {odd_luma.get(), odd_chroma.get(), 0, 1, false}},
      {"uyvy", {packed.get(), nullptr, 0, 2, false}},
      {"2 x 2 opaque at 67 x 20", {colour.get(), nullptr, 0, 0, false, 67, 20}},
      {"2 x 2 premultiplied at 40 x 9", {colour.get(), nullptr, 1, 0, false, 40, 9}},
      {"2 x 2 of one colour at 67 x 20", {flat.get(), nullptr, 0, 0, false, 67, 20}},
      {"premultiplied enlarged", {picture.get(), nullptr, 1, 0, false, 70, 41}},
      {"straight reduced", {picture.get(), nullptr, 2, 0, false, 19, 13}},
  };
  struct Pass {
    const char* name;
    std::int32_t kind;
    std::initializer_list<float> p0, p1;
  };
  // Unlike the cases of the formula test, these go straight to the program, so blur is given its
  // direction in the second list and runs as a single pass.
  const Pass passes[] = {
      {"copy", 0, {}, {}},
      {"plug-in copy", kFilterKindPlugin, {}, {}},
      {"chroma key", 1, {0, 1, 0, 0.4f}, {0.08f, 0.5f}},
      {"colour correction", 2, {2.2f, 0.3f, -0.1f, 1.5f}, {float(40 * kPi / 180), 0.6f}},
      {"colour correction per channel", 2, {1.8f, 0.4f, -0.2f, 1}, {0, 0.9f}},
      {"colour correction at the least gamma", 2, {0.25f, 0.2f, 0, 1}, {0, 1}},
      {"colour correction at the greatest gamma", 2, {4, 0, 0, 1}, {0, 1}},
      {"colour correction beyond the settings' gammas", 2, {0.1f, 0, 0, 1}, {0, 1}},
      {"sharpen", 4, {0.7f}, {}},
      {"luma key", 6, {0.2f, 0.8f, 0.1f}, {}},
      {"colour key", 7, {0.1f, 0.2f, 0.3f, 0.2f}, {0.05f}},
      {"blur along rows, radius 8", kFilterKindBlur, {8}, {1, 0}},
      {"blur along rows, radius 20", kFilterKindBlur, {20}, {1, 0}},
      {"blur along rows, radius 13", kFilterKindBlur, {13}, {1, 0}},
      {"blur along rows, radius 20.8", kFilterKindBlur, {20.8f}, {1, 0}},
      {"crop", kFilterKindCrop, {}, {}},
  };
  auto one_band = RenderDevice::Create({.band_count = 1});
  auto bands = RenderDevice::Create({.band_count = 5});
  ASSERT_TRUE(one_band.ok() && bands.ok());
  for (const Input& input : inputs) {
    const PictureRef in = Engine(input.in);
    for (const Pass& pass : passes) {
      // Drops radii 20 and 13 for the packed picture and keeps 8 and 20.8.
      if (pass.kind == kFilterKindBlur && in.pixel_format == 2 && TapsMeetPixelEdges(*pass.p0.begin())) continue;
      SCOPED_TRACE(std::string(pass.name) + " on " + input.name);
      FilterConstants k;
      std::copy(pass.p0.begin(), pass.p0.end(), k.p0);
      std::copy(pass.p1.begin(), pass.p1.end(), k.p1);
      // The texel size is that of the picture as shown, not of its texture, and stays the input's
      // even for a crop with a smaller output.
      k.texel[0] = 1.0f / in.width, k.texel[1] = 1.0f / in.height;
      k.texel[2] = static_cast<float>(in.width), k.texel[3] = static_cast<float>(in.height);
      // Alpha mode is spread over two flags, the first for premultiplied and the fourth for
      // straight; an opaque picture sets neither.
      k.flags[0] = in.alpha_mode == 1 ? 1.0f : 0.0f;
      k.flags[1] = static_cast<float>(in.pixel_format);
      k.flags[2] = in.full_range ? 1.0f : 0.0f;
      k.flags[3] = in.alpha_mode == 2 ? 1.0f : 0.0f;
      std::uint32_t out_width = in.width, out_height = in.height;
      if (pass.kind == kFilterKindCrop) {  // 3 left, 2 top, 4 right, 1 bottom
        // Left and right together take 7 columns, top and bottom 3 rows. The smallest inputs, 40 x
        // 9 and 19 x 13, still leave 33 x 6 and 12 x 10.
        out_width -= 7, out_height -= 3;
        // The kept area as fractions of the picture, first its corner and then its size. For 70 x
        // 12 that is 3/70 and 2/12, then 63/70 and 9/12.
        k.uv_rect[0] = 3.0f / in.width, k.uv_rect[1] = 2.0f / in.height;
        k.uv_rect[2] = static_cast<float>(out_width) / in.width, k.uv_rect[3] = static_cast<float>(out_height) / in.height;
      }
      auto want = MakeTexture(TextureFormat::kBgra8, out_width, out_height);
      auto got = MakeTexture(TextureFormat::kBgra8, out_width, out_height);
      auto got_on_bands = MakeTexture(TextureFormat::kBgra8, out_width, out_height);
      RunFilterProgramPerPixel(**one_band, pass.kind, k, in, *want);
      RunFilterProgram(**one_band, pass.kind, k, in, *got);
      RunFilterProgram(**bands, pass.kind, k, in, *got_on_bands);
      // The per-pixel path is the yardstick and may differ by one step. Between band counts no
      // difference is accepted, because how the work is split must not show in the picture.
      ExpectBytesNear({got->view(), nullptr, out_width, out_height, 1, 0, false},
                      std::vector<std::uint8_t>(want->data(), want->data() + want->size_bytes()), 1);
      ASSERT_EQ(std::memcmp(got->data(), got_on_bands->data(), got->size_bytes()), 0);
    }
  }
}

TEST(FilterTargetTest, AllocationFailureIsReported) {
  std::unique_ptr<Texture> target;
  // At four bytes a pixel this is just under 2^64 bytes: the product still fits in 64 bits, so the
  // request fails for its size and not because it wrapped to a small number.
  const Status failed = EnsureFilterTarget(target, 0x3FFFFFFF, 0xFFFFFFFF);
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().code, "render.filter_target");
  EXPECT_EQ(failed.error().message, "A filter could not allocate its working texture");
  EXPECT_EQ(failed.error().win32, static_cast<std::uint32_t>(ENOMEM));
  // A failed request leaves the pointer empty, and the next call with a reasonable size succeeds
  // on the same pointer.
  EXPECT_EQ(target, nullptr);
  ASSERT_TRUE(EnsureFilterTarget(target, 4, 4).ok());
  const Texture* first = target.get();
  ASSERT_TRUE(EnsureFilterTarget(target, 4, 4).ok());
  EXPECT_EQ(target.get(), first);  // reused while the size stays
}

}  // namespace
}  // namespace quarnelo::render
