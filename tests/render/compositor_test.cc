/*
 * Checks the compositor against slow drawing formulas in double precision, and its fast row paths
 * against plainer ones. RefDraw walks the canvas pixel by pixel: RefCovers picks the pixels,
 * RefSample fetches the colour, and RefDrawPixel scales it by opacity and RefMask, blends it and
 * rounds it to bytes. The fixture draws the same picture through Begin, Draw and End, and
 * ExpectNear compares the two. Canvas bytes lie in the order blue, green, red, alpha, while Ref4
 * starts with red. Devices with 1 and 7 bands must agree byte for byte.
 */
#include "render/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/frame_pacing.h"
#include "render/picture_sampling.h"
#include "render/pixel_kernels.h"
#include "render/yuv_rows.h"

namespace quarnelo::render {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

// ---- Reference: the drawing formulas in double precision, written independently of the engine.

struct Ref4 {
  // Channels are fractions from 0 to 1 and stay unrounded until RefUnorm, so a reference draw
  // rounds once, at its end.
  double r = 0, g = 0, b = 0, a = 0;
};

// Rounds to the nearest byte with halves going up: 0.5 becomes 127.5, then 128. The clamp comes
// first because casting a value outside 0 to 255 to a byte is undefined.
std::uint8_t RefUnorm(double f) { return static_cast<std::uint8_t>(std::floor(std::clamp(f, 0.0, 1.0) * 255 + 0.5)); }

double RefBilinear(const Texture& t, int texel, int channel, double u, double v) {
  auto axis = [](double coordinate, std::uint32_t size, int& i0, int& i1, double& f) {
    const double x = coordinate * size - 0.5;
    const double base = std::floor(x);
    f = x - base;
    // Clamping both indices repeats the edge texel. At u 0, x is -0.5 and base -1, so both indices
    // become 0; the fraction of 0.5 then mixes texel 0 with itself.
    i0 = static_cast<int>(std::clamp(base, 0.0, size - 1.0));
    i1 = static_cast<int>(std::clamp(base + 1, 0.0, size - 1.0));
  };
  int x0, x1, y0, y1;
  double fx, fy;
  axis(u, t.width(), x0, x1, fx);
  axis(v, t.height(), y0, y1, fy);
  auto at = [&](int x, int y) { return t.row(y)[x * texel + channel] / 255.0; };
  const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
  const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

Ref4 RefYuv(double y, double u, double v, bool full) {
  if (full) {
    // Full range centres chroma on 0.5, not on 128/255. Byte 128 therefore leaves about 0.002,
    // which moves red by some 0.8 of a byte step, so grey is not perfectly neutral here.
    u -= 0.5;
    v -= 0.5;
  } else {
    // Limited range maps luma bytes 16 to 235 onto 0 to 1 and chroma bytes 16 to 240 onto -0.5 to
    // 0.5. Byte 235 gives 219/255 x 255/219, which is 1.
    y = (y - 16 / 255.0) * 255 / 219.0;
    u = (u - 128 / 255.0) * 255 / 224.0;
    v = (v - 128 / 255.0) * 255 / 224.0;
  }
  // These are the BT.709 weights. The clamp has to come before opacity and blending: limited luma
  // 250 gives about 1.07, and the excess would otherwise brighten a half-transparent pixel.
  return {std::clamp(y + 1.5748 * v, 0.0, 1.0), std::clamp(y - 0.1873 * u - 0.4681 * v, 0.0, 1.0),
          std::clamp(y + 1.8556 * u, 0.0, 1.0), 1.0};
}

// A smooth step from 0 at e0 to 1 at e1, with 0.5 halfway. e0 must be below e1, as equal edges
// would divide by zero.
double RefSmooth(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Gives the share of the picture that shows, 1 inside and 0 at the shape's rim, with a narrow soft
// edge. It works in fractions of the box, so a box that is not square stretches the shape: the
// circle becomes an ellipse. A shape other than 1, 2 or 3 leaves the whole box.
double RefMask(int shape, double u, double v) {
  const double cx = u - 0.5, cy = v - 0.5;
  if (shape == 3) return 1 - RefSmooth(0.49, 0.5, std::fabs(cx) + std::fabs(cy));
  if (shape == 2) return 1 - RefSmooth(0.98, 1.0, std::hypot(2 * cx, 2 * cy));
  if (shape == 1) {
    // Measures the distance to an inner box with half sides of 0.42, which rounds the corners with
    // radius 0.08. In the middle of the right edge cx is 0.5, the distance 0.08 and the mask 0;
    // anywhere within the inner box the distance is 0 and the mask 1.
    return 1 - RefSmooth(0.07, 0.08, std::hypot(std::max(std::fabs(cx) - 0.42, 0.0), std::max(std::fabs(cy) - 0.42, 0.0)));
  }
  return 1;
}

struct RefPicture {
  const Texture* view = nullptr;
  const Texture* chroma = nullptr;
  // Width and height count picture pixels, which for packed UYVY is twice the texture's width.
  // Alpha mode 0 takes the picture as opaque, 1 as premultiplied and 2 as straight. Pixel format 0
  // is BGRA, 1 a luma plane with a chroma plane, and 2 packed UYVY.
  std::uint32_t width = 0, height = 0, alpha_mode = 0, pixel_format = 0;
  bool full_range = false;
  PictureRef Engine() const {
    // The values follow the field order of PictureRef, so a change of that order has to be made
    // here too. Chroma stays null for the formats held in one texture.
    return {view->view(), chroma ? chroma->view() : nullptr, width, height, alpha_mode, pixel_format, full_range};
  }
};

Ref4 RefSample(const RefPicture& p, double u, double v) {
  if (p.pixel_format == 1) {
    // Both planes are read at the same u and v. As these are fractions of a side, the smaller
    // chroma plane needs no halving of coordinates.
    return RefYuv(RefBilinear(*p.view, 1, 0, u, v), RefBilinear(*p.chroma, 2, 0, u, v),
                  RefBilinear(*p.chroma, 2, 1, u, v), p.full_range);
  }
  if (p.pixel_format == 2) {
    const double pw = p.view->width();
    // Keeps u 1 inside the last texel. On 8 texels x would otherwise be 16, an even number, and
    // the last pixel would take its luma from byte 1 instead of byte 3.
    const double x = std::min(u * 2 * pw, 2 * pw - 0.0001);
    // Snaps to the texel's centre, so neighbouring pairs do not mix across. With 8 texels, pixel 5
    // has x 5.5: it lies in texel 2, pu is 2.5/8, and being odd it reads the luma in byte 3.
    const double pu = (std::floor(x / 2) + 0.5) / pw;
    const bool even = static_cast<long>(std::floor(x)) % 2 == 0;
    return RefYuv(RefBilinear(*p.view, 4, even ? 1 : 3, pu, v), RefBilinear(*p.view, 4, 0, pu, v),
                  RefBilinear(*p.view, 4, 2, pu, v), p.full_range);
  }
  Ref4 c{RefBilinear(*p.view, 4, 2, u, v), RefBilinear(*p.view, 4, 1, u, v), RefBilinear(*p.view, 4, 0, u, v),
         RefBilinear(*p.view, 4, 3, u, v)};
  // Straight colour is multiplied by alpha after the bilinear mix. Doing it before would give
  // other values wherever neighbouring texels differ in alpha.
  if (p.alpha_mode == 2) {
    c.r *= c.a;
    c.g *= c.a;
    c.b *= c.a;
  }
  return c;
}

// A pixel belongs to the rectangle when its centre does, with the left and top edges included and
// the right and bottom ones not, so rectangles that touch never share a pixel. From x 1.4 with
// width 13.3 the box ends at 14.7 and covers pixels 1 to 14. The sum is made in double so that
// float rounding cannot move an edge across a centre.
bool RefCovers(DrawRect rect, std::uint32_t px, std::uint32_t py) {
  const double cx = px + 0.5, cy = py + 0.5;
  return cx >= rect.x && cx < double(rect.x) + rect.width && cy >= rect.y && cy < double(rect.y) + rect.height;
}

// Expected bytes of canvas pixel (px, py), whose centre the rectangle covers, drawn over `d`.
void RefDrawPixel(std::uint8_t* d, const RefPicture& p, DrawRect rect, double opacity, int shape, std::uint32_t px,
                  std::uint32_t py) {
  // Without blending the result replaces all four canvas bytes, alpha included. Any shape, opacity
  // below 1 or alpha mode other than 0 makes the old canvas count.
  const bool blend = opacity < 1 || shape != 0 || p.alpha_mode != 0;
  const double u = (px + 0.5 - rect.x) / rect.width, v = (py + 0.5 - rect.y) / rect.height;
  Ref4 c = RefSample(p, u, v);
  // Opacity and mask scale alpha together with colour, which keeps the colour premultiplied, as
  // the blend below needs.
  const double k = opacity * RefMask(shape, u, v);
  c = {c.r * k, c.g * k, c.b * k, c.a * k};
  if (blend) {
    // Adds what the picture lets through. The old bytes of `d` are all read here, before the lines
    // below overwrite them.
    const double keep = 1 - c.a;
    c = {c.r + d[2] / 255.0 * keep, c.g + d[1] / 255.0 * keep, c.b + d[0] / 255.0 * keep, c.a + d[3] / 255.0 * keep};
  }
  d[0] = RefUnorm(c.b);
  d[1] = RefUnorm(c.g);
  d[2] = RefUnorm(c.r);
  d[3] = RefUnorm(c.a);
}

// Expected canvas bytes after one draw over `canvas`.
std::vector<std::uint8_t> RefDraw(const Texture& canvas, const RefPicture& p, DrawRect rect, double opacity, int shape) {
  // Starting from a copy leaves uncovered pixels at their old bytes, so a comparison also catches
  // the engine drawing outside the rectangle.
  std::vector<std::uint8_t> out(canvas.data(), canvas.data() + canvas.size_bytes());
  // Also keeps a width or height of 0 from reaching the division in RefDrawPixel.
  if (rect.width <= 0 || rect.height <= 0 || opacity <= 0) return out;
  for (std::uint32_t py = 0; py < canvas.height(); ++py) {
    for (std::uint32_t px = 0; px < canvas.width(); ++px) {
      if (!RefCovers(rect, px, py)) continue;
      RefDrawPixel(&out[(static_cast<std::size_t>(py) * canvas.width() + px) * 4], p, rect, opacity, shape, px, py);
    }
  }
  return out;
}

// ---- Fixture

std::unique_ptr<Texture> MakeTexture(TextureFormat format, std::uint32_t w, std::uint32_t h) {
  auto made = Texture::Create(format, w, h, "test.texture", "No texture");
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// The seed fixes the bytes, so a failing draw fails again in the same way. With `premultiplied`
// the format must have four bytes per texel with alpha last, since the second loop steps by 4 and
// reads byte 3.
std::unique_ptr<Texture> RandomTexture(TextureFormat format, std::uint32_t w, std::uint32_t h, unsigned seed,
                                       bool premultiplied = false) {
  auto t = MakeTexture(format, w, h);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < t->size_bytes(); ++i) t->data()[i] = static_cast<std::uint8_t>(random());
  if (premultiplied) {  // colour never above alpha
    for (std::size_t i = 0; i < t->size_bytes(); i += 4) {
      for (int c = 0; c < 3; ++c) t->data()[i + c] = std::min(t->data()[i + c], t->data()[i + 3]);
    }
  }
  return t;
}

class CompositorTest : public ::testing::Test {
 protected:
  void SetUp() override { device_ = MakeDevice(3); }
  static std::unique_ptr<RenderDevice> MakeDevice(unsigned bands) {
    auto device = RenderDevice::Create({.band_count = bands});
    EXPECT_TRUE(device.ok());
    return std::move(device).value();
  }
  // Gives a canvas that has been cleared and nothing more. Tests hand it to the reference as the
  // background, so they do not check the clear colour themselves; BackgroundClearsToLinearValues
  // does.
  std::unique_ptr<Texture> Canvas(std::uint32_t w, std::uint32_t h, std::uint32_t background, RenderDevice& device) {
    auto canvas = MakeTexture(TextureFormat::kBgra8, w, h);
    Compositor compositor;
    EXPECT_TRUE(compositor.Create(&device, &device.context()).ok());
    compositor.Begin(canvas.get(), w, h, background);
    compositor.End();
    return canvas;
  }
  // Draws on a fresh canvas with `background`; returns it.
  std::unique_ptr<Texture> DrawOn(std::uint32_t w, std::uint32_t h, std::uint32_t background, const RefPicture& p,
                                  DrawRect rect, float opacity, int shape, RenderDevice* device = nullptr) {
    // Without a device of its own a draw runs on the fixture's, which has three bands.
    RenderDevice& d = device ? *device : *device_;
    auto canvas = Canvas(w, h, background, d);
    Compositor compositor;
    EXPECT_TRUE(compositor.Create(&d, &d.context()).ok());
    compositor.Begin(canvas.get(), w, h, background);
    compositor.Draw(p.Engine(), rect, opacity, shape);
    // End runs the recorded draw, so the textures behind `p` have to live until here, and the
    // canvas is ready to compare only afterwards.
    compositor.End();
    return canvas;
  }
  std::unique_ptr<RenderDevice> device_;
};

// Looks for the largest difference and reports that one byte, so a wrong picture gives one message
// instead of thousands. Sizes are asserted first because the loop indexes both by the size of
// `want`.
void ExpectNear(const Texture& got, const std::vector<std::uint8_t>& want, int tolerance) {
  ASSERT_EQ(got.size_bytes(), want.size());
  int worst = 0;
  std::size_t where = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const int diff = std::abs(int(got.data()[i]) - int(want[i]));
    if (diff > worst) worst = diff, where = i;
  }
  EXPECT_LE(worst, tolerance) << "byte " << where << " (pixel " << where / 4 << ", channel " << where % 4
                              << "): got " << int(got.data()[where]) << ", want " << int(want[where]);
}

TEST_F(CompositorTest, BackgroundClearsToLinearValues) {
  auto linear = [](std::uint32_t byte) {
    const double c = byte / 255.0;
    return RefUnorm(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  };
  EXPECT_EQ(linear(0x80), 0x37);  // 0x808080 clears to 0.2159 in linear terms
  // Colours are written 0xRRGGBB and the top byte is ignored: 0xFF123456 clears like 0x123456,
  // with alpha 255. 0x0A0B0C sits on the bend of the curve: 10/255 is about 0.039 and takes the
  // straight part, 11/255 is about 0.043 and takes the power.
  for (std::uint32_t background : {0x808080u, 0x000000u, 0xFFFFFFu, 0x0A0B0Cu, 0xFF8000u, 0xFF123456u}) {
    SCOPED_TRACE(std::to_string(background));
    auto canvas = Canvas(5, 3, background, *device_);
    for (std::size_t i = 0; i < canvas->size_bytes(); i += 4) {
      ASSERT_EQ(canvas->data()[i + 0], linear(background & 0xFF));
      ASSERT_EQ(canvas->data()[i + 1], linear((background >> 8) & 0xFF));
      ASSERT_EQ(canvas->data()[i + 2], linear((background >> 16) & 0xFF));
      ASSERT_EQ(canvas->data()[i + 3], 255);
    }
  }
}

// Every draw against the double-precision formulas: exact where the picture maps 1:1 and
// replaces the canvas, else within one step.
TEST_F(CompositorTest, DrawsMatchTheFormulas) {
  auto opaque = RandomTexture(TextureFormat::kBgra8, 16, 9, 1);
  for (std::size_t i = 3; i < opaque->size_bytes(); i += 4) opaque->data()[i] = 255;
  auto premultiplied = RandomTexture(TextureFormat::kBgra8, 16, 9, 2, true);
  auto straight = RandomTexture(TextureFormat::kBgra8, 16, 9, 3);
  auto luma = RandomTexture(TextureFormat::kR8, 16, 10, 4);
  auto chroma = RandomTexture(TextureFormat::kR8G8, 8, 5, 5);
  // Each texel holds two pixels, so 8 texels make the 16 pixel columns given in the table below.
  auto uyvy = RandomTexture(TextureFormat::kRgba8, 8, 9, 6);
  const RefPicture pictures[] = {
      {opaque.get(), nullptr, 16, 9, 0, 0, false},      {premultiplied.get(), nullptr, 16, 9, 1, 0, false},
      {straight.get(), nullptr, 16, 9, 2, 0, false},    {luma.get(), chroma.get(), 16, 10, 0, 1, false},
      {luma.get(), chroma.get(), 16, 10, 0, 1, true},   {uyvy.get(), nullptr, 16, 9, 0, 2, false},
      {uyvy.get(), nullptr, 16, 9, 0, 2, true},
  };
  const char* picture_names[] = {"opaque", "premultiplied", "straight", "nv12 limited", "nv12 full", "uyvy limited", "uyvy full"};
  struct Case {
    const char* name;
    DrawRect rect;
    float opacity;
    int shape;
  };
  // The name matters here: the test for exact bytes below looks for "1:1", so renaming that case
  // would quietly loosen its check to one step. The case at x -7.5 lies half a pixel off, so
  // canvas column 0 mixes texels 7 and 8 evenly.
  const Case cases[] = {
      {"1:1", {3, 2, 16, 9}, 1, 0},
      {"1:1 at opacity 0.5", {3, 2, 16, 9}, 0.5f, 0},
      {"2x up", {1, 1, 32, 18}, 1, 0},
      {"half down", {4, 3, 8, 4.5f}, 1, 0},
      {"fractional", {1.4f, 2.6f, 13.3f, 7.7f}, 0.75f, 0},
      {"partly off canvas", {-7.5f, -4, 16, 9}, 1, 0},
      {"rounded", {2, 1, 30, 20}, 1, 1},
      {"circle", {2, 1, 30, 20}, 0.8f, 2},
      {"diamond", {2, 1, 20, 20}, 1, 3},
  };
  for (std::size_t p = 0; p < std::size(pictures); ++p) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(picture_names[p]) + ", " + c.name);
      auto background = Canvas(36, 24, 0x336699, *device_);
      const auto want = RefDraw(*background, pictures[p], c.rect, c.opacity, c.shape);
      auto got = DrawOn(36, 24, 0x336699, pictures[p], c.rect, c.opacity, c.shape);
      const bool exact = p == 0 && c.opacity == 1 && c.shape == 0 && std::string(c.name) == "1:1";
      ExpectNear(*got, want, exact ? 0 : 1);
    }
  }
}

// A scaled draw of one picture.
struct ScaledDraw {
  const char* name;
  RefPicture picture;
  DrawRect rect;
  float opacity;
};

// Scaled blended draws of BGRA pictures take a vector of canvas pixels at a time: pictures halved
// (each vector's texels within two vectors' worth), reduced further (looked up one by one) and
// enlarged, with rows of whole vectors and a remainder. 1 and N bands agree.
TEST_F(CompositorTest, ScaledBlendedDrawsOfWidePicturesMatchTheFormulas) {
  // The drawn widths of 37, 38 and 41 are multiples of neither 8 nor 16, which is what leaves a
  // remainder after whole vectors.
  auto halved = RandomTexture(TextureFormat::kBgra8, 74, 9, 31, true);
  auto reduced = RandomTexture(TextureFormat::kBgra8, 190, 6, 32, true);
  auto straight = RandomTexture(TextureFormat::kBgra8, 40, 7, 33);
  const ScaledDraw cases[] = {
      {"halved", {halved.get(), nullptr, 74, 9, 1, 0, false}, {1, 2, 37, 4.5f}, 1},
      {"reduced five times", {reduced.get(), nullptr, 190, 6, 1, 0, false}, {0, 1, 38, 3}, 0.6f},
      {"straight enlarged", {straight.get(), nullptr, 40, 7, 2, 0, false}, {2, 0, 41, 9.5f}, 1},
  };
  auto one = MakeDevice(1);
  auto many = MakeDevice(7);
  for (const ScaledDraw& c : cases) {
    SCOPED_TRACE(c.name);
    auto background = Canvas(44, 10, 0x336699, *device_);
    auto got = DrawOn(44, 10, 0x336699, c.picture, c.rect, c.opacity, 0, one.get());
    ExpectNear(*got, RefDraw(*background, c.picture, c.rect, c.opacity, 0), 1);
    auto banded = DrawOn(44, 10, 0x336699, c.picture, c.rect, c.opacity, 0, many.get());
    // Bands are compared byte for byte, not within a step, as the split must not show in the
    // picture. Seven bands do not divide the 10 rows evenly.
    EXPECT_EQ(std::memcmp(got->data(), banded->data(), got->size_bytes()), 0);
  }
}

// A picture halved on whole texel pairs (each item of a 1080p scene in a quarter box) sums each
// pair instead of looking texels up: the bytes of the general scaled kernel on the same taps, at
// any row weight and opacity, straight or premultiplied (a keyed picture's alphas of 0 and 255
// too), with rows of whole vectors and a remainder, and rows longer than the parts the draw asks
// for the rows ahead between.
TEST_F(CompositorTest, PicturesHalvedOnTexelPairsGiveTheGeneralKernelsBytes) {
  auto premultiplied = RandomTexture(TextureFormat::kBgra8, 74, 9, 41, true);
  auto wide = RandomTexture(TextureFormat::kBgra8, 600, 6, 44, true);
  auto straight = RandomTexture(TextureFormat::kBgra8, 74, 9, 42);
  auto keyed = RandomTexture(TextureFormat::kBgra8, 74, 9, 43);
  for (std::size_t i = 0; i < keyed->size_bytes(); i += 4) {
    std::uint8_t* t = keyed->data() + i;
    // `i` counts bytes, so every third texel is cleared. Pairs then come as clear with opaque,
    // opaque with clear, and both opaque. The colour is cleared along with alpha because the
    // picture is drawn as premultiplied.
    if (i % 12 == 0) {
      std::memset(t, 0, 4);
    } else {
      t[3] = 255;
    }
  }
  const ScaledDraw cases[] = {
      {"premultiplied", {premultiplied.get(), nullptr, 74, 9, 1, 0, false}, {1, 2, 37, 4.5f}, 1},
      {"straight at 0.6", {straight.get(), nullptr, 74, 9, 2, 0, false}, {1, 2, 37, 4.5f}, 0.6f},
      {"keyed, rows at other weights", {keyed.get(), nullptr, 74, 9, 1, 0, false}, {3, 0.3f, 37, 7.3f}, 1},
      {"wide", {wide.get(), nullptr, 600, 6, 1, 0, false}, {2, 1, 300, 3}, 0.8f},
  };
  for (const ScaledDraw& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves three columns right of the picture, so that writing past a row's end would show. The
    // wide case needs 2 + 300 + 3 = 305.
    const auto canvas_width = std::max(44u, static_cast<std::uint32_t>(c.rect.x + c.rect.width) + 3);
    auto want = Canvas(canvas_width, 10, 0x336699, *device_);
    // Plain casts are enough because each case has a whole x and width; a fractional one would
    // need the rule of RefCovers.
    const auto first_x = static_cast<std::uint32_t>(c.rect.x), count = static_cast<std::uint32_t>(c.rect.width);
    std::vector<std::int32_t> x0(count), x1(count);
    // Halving puts column i at texel position 2i + 0.5, so it takes texels 2i and 2i + 1 with
    // equal weight. Column 3 reads texels 6 and 7.
    std::vector<float> fx(count, 0.5f);
    for (std::uint32_t i = 0; i < count; ++i) x0[i] = static_cast<std::int32_t>(2 * i), x1[i] = x0[i] + 1;
    for (std::uint32_t py = 0; py < want->height(); ++py) {
      // Only the row is in question here, since first_x lies inside the rectangle in each case.
      if (!RefCovers(c.rect, first_x, py)) continue;
      // Turns the row's centre into two source rows and the weight between them. With y 2, height
      // 4.5 and 9 source rows, canvas row 2 falls at 0.5: rows 0 and 1, half each.
      const Tap row = TapAt((py + 0.5 - c.rect.y) / c.rect.height, c.picture.view->height());
      BlendBilinearRow(want->row(py) + std::size_t{first_x} * 4, c.picture.view->row(row.i0),
                       c.picture.view->row(row.i1), c.picture.view->width(), row.f, x0.data(), x1.data(), fx.data(),
                       count, c.opacity, c.picture.alpha_mode == 2);
    }
    auto got = DrawOn(canvas_width, 10, 0x336699, c.picture, c.rect, c.opacity, 0);
    ExpectNear(*got, std::vector<std::uint8_t>(want->data(), want->data() + want->size_bytes()), 0);
  }
}

// YUV pictures drawn at their own size on whole pixels skip sampling: against the formulas at any
// offset (odd ones start mid-pair and mid-chroma texel), clipped on every side, with rows longer
// than a vector step plus a remainder; odd-sided NV12 takes the sampled path. 1 and N bands agree.
TEST_F(CompositorTest, YuvAtItsOwnSizeMatchesTheFormulas) {
  auto luma = RandomTexture(TextureFormat::kR8, 38, 6, 21);
  auto chroma = RandomTexture(TextureFormat::kR8G8, 19, 3, 22);
  // Chroma sides are rounded up for odd luma: 37 columns need 19 and 5 rows need 3. The planes are
  // then no longer exactly two to one.
  auto odd_luma = RandomTexture(TextureFormat::kR8, 37, 5, 23);
  auto odd_chroma = RandomTexture(TextureFormat::kR8G8, 19, 3, 24);
  auto uyvy = RandomTexture(TextureFormat::kRgba8, 19, 5, 25);
  struct Picture {
    const char* name;
    RefPicture picture;
  };
  const Picture pictures[] = {
      {"nv12 limited", {luma.get(), chroma.get(), 38, 6, 0, 1, false}},
      {"nv12 full", {luma.get(), chroma.get(), 38, 6, 0, 1, true}},
      {"nv12 odd sides", {odd_luma.get(), odd_chroma.get(), 37, 5, 0, 1, false}},
      {"uyvy limited", {uyvy.get(), nullptr, 38, 5, 0, 2, false}},
      {"uyvy full", {uyvy.get(), nullptr, 38, 5, 0, 2, true}},
  };
  struct Place {
    const char* name;
    float x, y;
  };
  // The last place leaves a 38-pixel picture just its final column, on canvas column 0. The
  // 37-pixel picture ends at x 0 there and covers nothing, so that case expects an untouched
  // background.
  const Place places[] = {{"inside", 3, 2}, {"odd offset off the top left", -5, -1},
                          {"even offset off the left and bottom", -4, 7}, {"off the right", 9, 0},
                          {"one column left", -37, 1}};
  auto one = MakeDevice(1);
  auto many = MakeDevice(7);
  for (const Picture& picture : pictures) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(picture.name) + ", " + place.name);
      const RefPicture& p = picture.picture;
      const DrawRect rect{place.x, place.y, static_cast<float>(p.width), static_cast<float>(p.height)};
      auto background = Canvas(44, 10, 0x336699, *device_);
      auto got = DrawOn(44, 10, 0x336699, p, rect, 1, 0, one.get());
      ExpectNear(*got, RefDraw(*background, p, rect, 1, 0), 1);
      auto banded = DrawOn(44, 10, 0x336699, p, rect, 1, 0, many.get());
      EXPECT_EQ(std::memcmp(got->data(), banded->data(), got->size_bytes()), 0);
    }
  }
}

// The NV12 row converter's vector loops (sixteen and eight pixels at a time, by what the processor
// has) give the bytes its plain path gives pixel by pixel, from an even and an odd first pixel.
TEST(YuvRowsTest, Nv12RowsAtOwnSizeAreThePlainPathsBytes) {
  auto luma = RandomTexture(TextureFormat::kR8, 70, 1, 26);
  auto chroma = RandomTexture(TextureFormat::kR8G8, 35, 2, 27);
  std::vector<std::uint16_t> scratch;
  for (const bool full_range : {false, true}) {
    for (const std::uint32_t first : {0u, 1u}) {
      SCOPED_TRACE(std::string(full_range ? "full" : "limited") + " from pixel " + std::to_string(first));
      // The count is 70 or 69, so a few pixels are left over after steps of sixteen and of eight.
      const std::uint32_t count = 70 - first;
      std::vector<std::uint8_t> row(std::size_t{count} * 4), pixel(4);
      yuv::ConvertNv12RowAtOwnSize(luma->row(0), chroma->row(0), chroma->row(1), 35, first, count, full_range, scratch,
                                   row.data());
      for (std::uint32_t x = first; x < 70; ++x) {
        // A count of 1 is too short for a vector step and so takes the plain path. Passing x as
        // the first pixel keeps its place in the chroma row, which differs between even and odd
        // pixels.
        yuv::ConvertNv12RowAtOwnSize(luma->row(0), chroma->row(0), chroma->row(1), 35, x, 1, full_range, scratch,
                                     pixel.data());
        ASSERT_EQ(std::memcmp(pixel.data(), row.data() + std::size_t{x - first} * 4, 4), 0) << "pixel " << x;
      }
    }
  }
}

TEST_F(CompositorTest, KnownPixels) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> luma;  // NV12: 2x2 luma, chroma 1x1 (U, V)
    std::vector<std::uint8_t> chroma;
    bool full;
    std::uint8_t expected;  // every channel of the drawn pixels (alpha 255)
  };
  // Chroma 128 is neutral in limited range, so luma alone decides. 235 gives 219 x 255 / 219 =
  // 255; 5 gives about -13 and clamps to 0; 250 gives about 272 and clamps to 255.
  const Case cases[] = {
      {"limited black", {16, 16, 16, 16}, {128, 128}, false, 0},
      {"limited white", {235, 235, 235, 235}, {128, 128}, false, 255},
      {"limited below black", {5, 5, 5, 5}, {128, 128}, false, 0},
      {"limited above white", {250, 250, 250, 250}, {128, 128}, false, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto luma = MakeTexture(TextureFormat::kR8, 2, 2);
    auto chroma = MakeTexture(TextureFormat::kR8G8, 1, 1);
    std::memcpy(luma->data(), c.luma.data(), 4);
    std::memcpy(chroma->data(), c.chroma.data(), 2);
    auto canvas = DrawOn(4, 4, 0x808080, {luma.get(), chroma.get(), 2, 2, 0, 1, c.full}, {0, 0, 4, 4}, 1, 0);
    for (std::size_t i = 0; i < canvas->size_bytes(); i += 4) {
      EXPECT_EQ(canvas->data()[i], c.expected);
      EXPECT_EQ(canvas->data()[i + 1], c.expected);
      EXPECT_EQ(canvas->data()[i + 2], c.expected);
      EXPECT_EQ(canvas->data()[i + 3], 255);
    }
  }

  // Straight alpha 0.5 with colour 1.0 contributes 0.5 x opacity over black.
  auto straight = MakeTexture(TextureFormat::kBgra8, 1, 1);
  // White at alpha 128 becomes 128 when multiplied. Over black that stays 128, and at opacity 0.5
  // it is 64; alpha stays 255 because the canvas fills in what the picture leaves.
  const std::uint8_t white_half[4] = {255, 255, 255, 128};
  std::memcpy(straight->data(), white_half, 4);
  auto canvas = DrawOn(2, 1, 0, {straight.get(), nullptr, 1, 1, 2, 0, false}, {0, 0, 2, 1}, 1, 0);
  EXPECT_EQ(canvas->data()[0], 128);
  EXPECT_EQ(canvas->data()[3], 255);
  canvas = DrawOn(2, 1, 0, {straight.get(), nullptr, 1, 1, 2, 0, false}, {0, 0, 2, 1}, 0.5f, 0);
  EXPECT_EQ(canvas->data()[0], 64);
}

// A 1920-pixel UYVY row is 960 texels; the pixel at u 0.75 reads Y0 of pair 720, its neighbour Y1.
TEST_F(CompositorTest, PackedUyvyPicksTheLumaOfItsHalfPair) {
  auto packed = MakeTexture(TextureFormat::kRgba8, 960, 1);
  for (std::uint32_t i = 0; i < 960; ++i) {
    std::uint8_t* t = packed->row(0) + i * 4;
    t[0] = 128, t[2] = 128;  // grey chroma
    t[1] = i == 720 ? 200 : 16;
    t[3] = i == 720 ? 100 : 16;
  }
  auto canvas = DrawOn(1920, 1, 0, {packed.get(), nullptr, 1920, 1, 0, 2, false}, {0, 0, 1920, 1}, 1, 0);
  EXPECT_EQ(canvas->row(0)[1440 * 4], 214);  // (200 - 16) x 255 / 219
  EXPECT_EQ(canvas->row(0)[1441 * 4], 98);   // (100 - 16) x 255 / 219
  // Pixel 1439 is the second of texel 719 and 1442 the first of texel 721. Both must stay black,
  // which shows that luma does not bleed across pairs.
  EXPECT_EQ(canvas->row(0)[1439 * 4], 0);
  EXPECT_EQ(canvas->row(0)[1442 * 4], 0);
}

TEST_F(CompositorTest, NothingIsDrawnForUnusableInput) {
  auto picture = RandomTexture(TextureFormat::kBgra8, 4, 4, 9);
  auto luma = RandomTexture(TextureFormat::kR8, 4, 4, 9);
  struct Case {
    const char* name;
    PictureRef picture;
    DrawRect rect;
    float opacity;
  };
  // The usable picture that the rectangle and opacity cases share, so that what stops the draw
  // there is the one value each of them spoils.
  const PictureRef good{picture->view(), nullptr, 4, 4, 0, 0, false};
  // 1e9 and -3e9 lie far off the canvas, the second below the int32 range as well. At x 7.6 the
  // box overlaps the last column, but the centre of pixel 7 is at 7.5, so no pixel is covered.
  const Case cases[] = {
      {"opacity 0", good, {0, 0, 8, 8}, 0},
      {"negative opacity", good, {0, 0, 8, 8}, -1},
      {"width 0", good, {0, 0, 0, 8}, 1},
      {"negative height", good, {0, 0, 8, -2}, 1},
      {"no view", {nullptr, nullptr, 4, 4, 0, 0, false}, {0, 0, 8, 8}, 1},
      {"zero size", {picture->view(), nullptr, 0, 4, 0, 0, false}, {0, 0, 8, 8}, 1},
      {"nv12 without chroma", {luma->view(), nullptr, 4, 4, 0, 1, false}, {0, 0, 8, 8}, 1},
      {"format that does not match the texture", {luma->view(), nullptr, 4, 4, 0, 0, false}, {0, 0, 8, 8}, 1},
      {"unknown pixel format", {picture->view(), nullptr, 4, 4, 0, 7, false}, {0, 0, 8, 8}, 1},
      {"far right", good, {1e9f, 0, 8, 8}, 1},
      {"far left", good, {-3e9f, 0, 8, 8}, 1},
      {"centre misses the canvas", good, {7.6f, 0, 8, 8}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto canvas = Canvas(8, 8, 0x204060, *device_);
    const std::vector<std::uint8_t> before(canvas->data(), canvas->data() + canvas->size_bytes());
    Compositor compositor;
    ASSERT_TRUE(compositor.Create(device_.get(), &device_->context()).ok());
    // Begin clears to the colour the canvas already has, so any byte that differs afterwards comes
    // from the draw.
    compositor.Begin(canvas.get(), 8, 8, 0x204060);
    compositor.Draw(c.picture, c.rect, c.opacity, 0);
    compositor.End();
    EXPECT_EQ(std::memcmp(canvas->data(), before.data(), before.size()), 0);
  }
}

// Draws are recorded: the canvas changes only at Flush or End, and each layer lands over the ones
// before it in the order drawn, also across a Flush. A new Begin ends the canvas still open.
TEST_F(CompositorTest, RecordedDrawsRunAtFlushAndEnd) {
  auto red = MakeTexture(TextureFormat::kBgra8, 1, 1);
  auto half_blue = MakeTexture(TextureFormat::kBgra8, 1, 1);
  const std::uint8_t red_texel[4] = {0, 0, 255, 255}, half_blue_texel[4] = {128, 0, 0, 128};
  std::memcpy(red->data(), red_texel, 4);
  std::memcpy(half_blue->data(), half_blue_texel, 4);
  const RefPicture opaque{red.get(), nullptr, 1, 1, 0, 0, false};
  const RefPicture premultiplied{half_blue.get(), nullptr, 1, 1, 1, 0, false};
  auto first = MakeTexture(TextureFormat::kBgra8, 2, 1);
  auto second = MakeTexture(TextureFormat::kBgra8, 2, 1);
  auto texel = [](const Texture& t, std::uint32_t x) {
    return std::vector<std::uint8_t>(t.data() + 4 * x, t.data() + 4 * x + 4);
  };
  // A new texture's bytes are noted instead of assumed, so the check below holds whatever they
  // are.
  const std::vector<std::uint8_t> untouched = texel(*first, 0);

  Compositor compositor;
  ASSERT_TRUE(compositor.Create(device_.get(), &device_->context()).ok());
  compositor.Begin(first.get(), 2, 1, 0x000000);
  compositor.Draw(opaque.Engine(), {0, 0, 2, 1}, 1, 0);
  EXPECT_EQ(texel(*first, 0), untouched);  // neither the clear nor the draw has run
  compositor.Flush();
  EXPECT_EQ(texel(*first, 1), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  // Covers column 1 only, leaving column 0 to show the red alone. Over red it gives blue 128, red
  // 255 x 127/255 = 127 and alpha 128 + 127 = 255.
  compositor.Draw(premultiplied.Engine(), {1, 0, 1, 1}, 1, 0);
  EXPECT_EQ(texel(*first, 1), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  compositor.Begin(second.get(), 2, 1, 0x000000);  // ends the first canvas
  EXPECT_EQ(texel(*first, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(texel(*first, 1), (std::vector<std::uint8_t>{128, 0, 127, 255}));  // blue over red: not cleared again
  compositor.End();
  EXPECT_EQ(texel(*second, 0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

// Rectangles of any int32 origin and width up to 2^32 visit only their part on the canvas.
TEST_F(CompositorTest, HugeRectanglesCoverOnlyTheCanvas) {
  auto white = MakeTexture(TextureFormat::kBgra8, 1, 1);
  std::memset(white->data(), 255, 4);
  const RefPicture p{white.get(), nullptr, 1, 1, 0, 0, false};
  // As a float 4294967295 rounds to 2^32, so the first box runs from -2^31 to 2^31 and the second
  // ends far beyond int32. The single white texel gives the same colour at any u and v, so
  // coordinate precision plays no part.
  for (DrawRect rect : {DrawRect{-2147483648.0f, -2147483648.0f, 4294967295.0f, 4294967295.0f},
                        DrawRect{0, 0, 4294967295.0f, 4294967295.0f}}) {
    auto canvas = DrawOn(6, 4, 0, p, rect, 1, 0);
    for (std::size_t i = 0; i < canvas->size_bytes(); ++i) ASSERT_EQ(canvas->data()[i], 255) << i;
  }
}

TEST_F(CompositorTest, OneOrManyBandsGiveTheSameBytes) {
  auto big = RandomTexture(TextureFormat::kBgra8, 40, 30, 11, true);
  auto one = MakeDevice(1);
  auto many = MakeDevice(7);
  // Premultiplied at 0.7 blends; opaque at full opacity takes the scaled row kernels.
  for (const auto& [alpha_mode, opacity] : {std::pair{1u, 0.7f}, std::pair{0u, 1.0f}}) {
    const RefPicture p{big.get(), nullptr, 40, 30, alpha_mode, 0, false};
    // The second box has a fractional origin and another size, so rows are sampled between texels
    // and begin left of the canvas. Shape 2 makes even the opaque picture blend.
    for (DrawRect rect : {DrawRect{0, 0, 40, 30}, DrawRect{-3.3f, 1.7f, 61, 23}}) {
      for (int shape : {0, 2}) {
        auto a = DrawOn(50, 37, 0x123456, p, rect, opacity, shape, one.get());
        auto b = DrawOn(50, 37, 0x123456, p, rect, opacity, shape, many.get());
        EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size_bytes()), 0);
      }
    }
  }
}

// A picture of any shape placed with the default transform (whole canvas, aspect kept): the box
// is centred; the pixels along its edges and through its centre show the bilinear picture, even
// where one texel spans hundreds of pixels; nothing outside it changes.
TEST_F(CompositorTest, SmallPicturesFitTheCanvasWithTheirAspectKept) {
  struct Case {
    // fw and fh are the picture's sides, cw and ch the canvas's; `box` is the rectangle that
    // FitRect should give.
    std::uint32_t fw, fh, cw, ch;
    DrawRect box;
  };
  // The smaller of the two side ratios sets the scale. For 3x2 on 1920x1080 they are 640 and 540,
  // so the box is 1620 by 1080 and starts at (1920 - 1620) / 2 = 150.
  const Case cases[] = {
      {1, 1, 1920, 1080, {420, 0, 1080, 1080}},       {2, 2, 1920, 1080, {420, 0, 1080, 1080}},
      {3, 2, 1920, 1080, {150, 0, 1620, 1080}},       {16, 16, 1920, 1080, {420, 0, 1080, 1080}},
      {1, 1080, 1920, 1080, {959.5f, 0, 1, 1080}},    {1920, 1, 1920, 1080, {0, 539.5f, 1920, 1}},
      {1, 1, 64, 36, {14, 0, 36, 36}},                {2, 2, 64, 36, {14, 0, 36, 36}},
      {3, 2, 64, 36, {5, 0, 54, 36}},                 {16, 16, 64, 36, {14, 0, 36, 36}},
      // Thinner than a pixel and between two pixel centres: nothing is drawn.
      {1, 1080, 64, 36, {31.98333f, 0, 0.03333f, 36}}, {1920, 1, 64, 36, {0, 17.98333f, 64, 0.03333f}},
  };
  for (const Case& c : cases) {
    const DrawRect rect = FitRect({}, c.fw, c.fh, c.cw, c.ch);
    for (std::uint32_t alpha_mode : {0u, 2u}) {  // opaque takes the fixed-point rows, straight blends
      SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh) + " on " + std::to_string(c.cw) + "x" +
                   std::to_string(c.ch) + ", alpha mode " + std::to_string(alpha_mode));
      EXPECT_NEAR(rect.x, c.box.x, 1e-3);
      EXPECT_NEAR(rect.y, c.box.y, 1e-3);
      EXPECT_NEAR(rect.width, c.box.width, 1e-3);
      EXPECT_NEAR(rect.height, c.box.height, 1e-3);
      auto picture = RandomTexture(TextureFormat::kBgra8, c.fw, c.fh, c.fw * 31 + c.fh);
      if (alpha_mode == 0) {
        for (std::size_t i = 3; i < picture->size_bytes(); i += 4) picture->data()[i] = 255;
      }
      const RefPicture p{picture.get(), nullptr, c.fw, c.fh, alpha_mode, 0, false};
      auto background = Canvas(c.cw, c.ch, 0x336699, *device_);
      auto got = DrawOn(c.cw, c.ch, 0x336699, p, rect, 1, 0);

      // The covered columns and rows; checked: the first, middle and last of each, crossed.
      const Span xs = CoveredPixels(rect.x, rect.width, c.cw), ys = CoveredPixels(rect.y, rect.height, c.ch);
      const bool drawn = xs.begin < xs.end && ys.begin < ys.end;
      // A box exactly one pixel wide still covers one column wherever it lies: from 959.5 to 960.5
      // it includes the centre of pixel 959 and leaves out that of 960.
      EXPECT_EQ(drawn, c.box.width >= 1 && c.box.height >= 1);
      // For an empty span these numbers mean nothing and `end - 1` may wrap around. That does no
      // harm, because RefCovers then turns away each pixel before the lists are searched.
      const std::uint32_t lines_x[] = {xs.begin, (xs.begin + xs.end) / 2, xs.end - 1};
      const std::uint32_t lines_y[] = {ys.begin, (ys.begin + ys.end) / 2, ys.end - 1};
      int outside_changed = 0, inside_wrong = 0;
      for (std::uint32_t py = 0; py < c.ch; ++py) {
        for (std::uint32_t px = 0; px < c.cw; ++px) {
          const std::uint8_t* g = got->row(py) + px * 4;
          std::uint8_t want[4];
          std::memcpy(want, background->row(py) + px * 4, 4);
          // Pixels outside the box are all compared, and exactly. Inside, three rows and three
          // columns are enough to meet each edge and the centre: 8,091 pixels for a box of 1620 by
          // 1080 instead of 1.7 million.
          if (!RefCovers(rect, px, py)) {
            outside_changed += std::memcmp(g, want, 4) != 0;
            continue;
          }
          if (std::find(std::begin(lines_x), std::end(lines_x), px) == std::end(lines_x) &&
              std::find(std::begin(lines_y), std::end(lines_y), py) == std::end(lines_y)) {
            continue;
          }
          // `want` still holds the background here, which the reference needs to blend a straight
          // picture over.
          RefDrawPixel(want, p, rect, 1, 0, px, py);
          for (int k = 0; k < 4; ++k) {
            if (std::abs(int(g[k]) - int(want[k])) > 1) {
              // Only the first wrong channel is described; the others are just counted, so a
              // broken case does not flood the log.
              if (inside_wrong++ == 0) {
                ADD_FAILURE() << "pixel " << px << "," << py << " channel " << k << ": got " << int(g[k]) << ", want "
                              << int(want[k]);
              }
            }
          }
        }
      }
      EXPECT_EQ(outside_changed, 0);
      EXPECT_EQ(inside_wrong, 0);
    }
  }
}

TEST(CompositorCreateTest, NeedsADevice) {
  Compositor compositor;
  // Create reports the null device as a failed status and leaves the compositor not ready. The
  // code and the message are compared as exact text, so rewording either one needs a change here.
  const Status status = compositor.Create(nullptr, nullptr);
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "render.compositor_device");
  EXPECT_EQ(status.error().message, "The compositor needs a render device");
  EXPECT_EQ(status.error().win32, 0u);
  EXPECT_FALSE(compositor.ready());
}

}  // namespace
}  // namespace quarnelo::render
