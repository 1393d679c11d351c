/*
 * Checks the scaler's pixels against arithmetic worked out in the tests, and its refusals against
 * exact error codes and messages. Canvases are generated from a function of position and channel,
 * so no image files are needed. Each scaler is bound to a device and a target size by Initialize
 * and then renders canvases through Render, which hands back a pointer the tests only read. Exact
 * equality is asked for where the weights are simple fractions, and a difference of one is allowed
 * elsewhere.
 */
#include "output/output_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quarnelo::output {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

// The helpers use EXPECT because gtest's ASSERT macros return without a value, which does not
// compile in a function that returns one.
std::unique_ptr<RenderDevice> MakeDevice(unsigned bands) {
  Result<std::unique_ptr<RenderDevice>> device = RenderDevice::Create({bands, false});
  EXPECT_TRUE(device.ok());
  return std::move(device).value();
}

std::unique_ptr<Texture> MakeCanvas(std::uint32_t width, std::uint32_t height,
                                    std::uint8_t (*value)(std::uint32_t x, std::uint32_t y, int c)) {
  Result<std::unique_ptr<Texture>> texture = Texture::Create(TextureFormat::kBgra8, width, height, "t", "t");
  EXPECT_TRUE(texture.ok());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Four bytes per pixel, written through row(y) so that the code does not depend on how far
      // apart the rows lie in memory.
      for (int c = 0; c < 4; ++c) (*texture)->row(y)[x * 4 + c] = value(x, y, c);
    }
  }
  return std::move(texture).value();
}

// A busy picture: gradients, a hash for fine detail, and hard edges.
std::uint8_t Busy(std::uint32_t x, std::uint32_t y, int c) {
  // The products may wrap around, which is well defined for unsigned integers, so the picture is
  // the same on every run.
  const std::uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<std::uint32_t>(c) * 97u);
  // The picture is split into cells of 64 x 48 pixels, and every third cell along a row or column
  // holds hash noise instead of the gradient.
  if ((x / 64 + y / 48) % 3 == 0) return static_cast<std::uint8_t>((h >> 13) & 0xFF);
  // The gradient wraps at 256, which adds edges inside a cell: x = 100, y = 80, c = 0 gives 260,
  // stored as 4.
  return static_cast<std::uint8_t>((x + 2 * y + 50 * c) & 0xFF);
}

// The same sampling worked in double precision, written independently of the kernel.
double ReferenceChannel(const Texture& source, double u, double v, int c) {
  auto axis = [](double coordinate, std::uint32_t size, std::uint32_t* i0, std::uint32_t* i1) {
    // Texel centres lie at half positions, hence the 0.5. For the first of 1280 pixels over a 1920
    // texel axis, t is 0.5 * 1.5 - 0.5 = 0.25, so texel 0 weighs 0.75 and texel 1 weighs 0.25.
    const double t = coordinate * size - 0.5;
    double base = std::floor(t);
    double f = t - base;
    // Before the first centre the edge texel is repeated. This happens when enlarging: 640 to 1280
    // puts the first pixel at t = -0.25, which would otherwise read texel -1.
    if (base < 0) { base = 0; f = 0; }
    if (base >= size - 1) { base = size - 1; f = 0; }
    *i0 = static_cast<std::uint32_t>(base);
    *i1 = std::min<std::uint32_t>(*i0 + 1, size - 1);
    return f;
  };
  std::uint32_t x0, x1, y0, y1;
  const double fx = axis(u, source.width(), &x0, &x1);
  const double fy = axis(v, source.height(), &y0, &y1);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return static_cast<double>(source.row(y)[x * 4 + c]); };
  const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
  const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

TEST(OutputScalerTest, HalvingGivesExactBlockAverages) {
  auto device = MakeDevice(2);
  // Multiples of 4, so each 2 x 2 block averages to a whole number.
  auto canvas = MakeCanvas(4, 4, [](std::uint32_t x, std::uint32_t y, int c) {
    // The remainder is at most 63, so the value is at most 252 and still fits a byte.
    return static_cast<std::uint8_t>(4 * ((x * 13 + y * 29 + c * 7 + x * y * 5) % 64));
  });
  OutputScaler scaler;
  ASSERT_TRUE(scaler.Initialize(device.get(), 2, 2).ok());
  Result<const Texture*> target = scaler.Render(canvas.get());
  ASSERT_TRUE(target.ok());
  ASSERT_EQ((*target)->width(), 2u);
  ASSERT_EQ((*target)->height(), 2u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Target pixel x covers canvas pixels 2x and 2x + 1, which start at bytes 8x and 8x + 4.
        // At exactly half size each sample falls midway between four texels, so all four weigh a
        // quarter.
        const int sum = canvas->row(2 * y)[8 * x + c] + canvas->row(2 * y)[8 * x + 4 + c] +
                        canvas->row(2 * y + 1)[8 * x + c] + canvas->row(2 * y + 1)[8 * x + 4 + c];
        EXPECT_EQ((*target)->row(y)[4 * x + c], sum / 4) << x << "," << y << " channel " << c;
      }
    }
  }
}

// Whole-picture stretches (the aspect ratio is not kept) against the double-precision reference;
// one scaler takes canvases of two sizes in turn.
TEST(OutputScalerTest, StretchesMatchADoubleReferenceWithinOne) {
  auto device = MakeDevice(0);
  auto full_hd = MakeCanvas(1920, 1080, Busy);
  auto small = MakeCanvas(640, 360, Busy);
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  // The odd size leaves pixels for the kernel's plain tail and has taps off the 1/256 grid.
  for (const Case& c : {Case{"720p", 1280, 720}, Case{"1280 x 1024", 1280, 1024}, Case{"odd", 1283, 717}}) {
    SCOPED_TRACE(c.name);
    OutputScaler scaler;
    ASSERT_TRUE(scaler.Initialize(device.get(), c.width, c.height).ok());
    for (const Texture* canvas : {full_hd.get(), small.get()}) {
      Result<const Texture*> target = scaler.Render(canvas);
      ASSERT_TRUE(target.ok());
      int worst = 0;
      // Only every third row is compared, but each over its full width, so the pixels at the end
      // of a row are included.
      for (std::uint32_t y = 0; y < c.height; y += 3) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
          for (int ch = 0; ch < 4; ++ch) {
            // The half added to x and y samples at the centre of the target pixel; without it the
            // reference would be shifted against the scaled picture.
            const double reference =
                ReferenceChannel(*canvas, (x + 0.5) / c.width, (y + 0.5) / c.height, ch);
            worst = std::max(worst, std::abs((*target)->row(y)[x * 4 + ch] - static_cast<int>(std::lround(reference))));
          }
        }
      }
      EXPECT_LE(worst, 1) << "canvas " << canvas->width() << " x " << canvas->height();
    }
  }
}

// Three canvas texels to two target pixels on both axes puts every tap a quarter or three
// quarters between texels, so each channel is exactly (9 near + 3 + 3 + far + 8) / 16. Sizes
// cover rows with and without a plain tail, and bands that start between the rows of a pair.
TEST(OutputScalerTest, ThreeToTwoIsExact) {
  struct Case {
    const char* name;
    std::uint32_t width, height;  // of the target; the canvas is 3/2 of each
    unsigned bands;
  };
  // Target sizes must be even for the canvas to be exactly 3/2 of them: 26 x 14 needs a 39 x 21
  // canvas.
  const Case cases[] = {
      {"720p, one band", 1280, 720, 1}, {"720p, seven bands", 1280, 720, 7},
      {"narrow: plain only", 4, 2, 1},  {"rows with a tail, odd bands", 26, 14, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = MakeDevice(c.bands);
    auto canvas = MakeCanvas(c.width * 3 / 2, c.height * 3 / 2, Busy);
    OutputScaler scaler;
    ASSERT_TRUE(scaler.Initialize(device.get(), c.width, c.height).ok());
    Result<const Texture*> target = scaler.Render(canvas.get());
    ASSERT_TRUE(target.ok());
    int mismatches = 0;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      // Row 2k leans on canvas row 3k, row 2k + 1 on 3k + 2; both also read 3k + 1. Columns alike.
      const std::uint32_t near_y = y / 2 * 3 + (y % 2) * 2, far_y = y / 2 * 3 + 1;
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint32_t near_x = x / 2 * 3 + (x % 2) * 2, far_x = x / 2 * 3 + 1;
        for (int ch = 0; ch < 4; ++ch) {
          auto at = [&](std::uint32_t px, std::uint32_t py) { return int{canvas->row(py)[px * 4 + ch]}; };
          // The weights are products of 3/4 and 1/4 per axis, so they add up to 16. The 8 rounds
          // to nearest: a near texel of 10 among zeros gives 98 / 16 = 6, where 5.625 would
          // otherwise be cut to 5.
          const int expected =
              (9 * at(near_x, near_y) + 3 * at(far_x, near_y) + 3 * at(near_x, far_y) + at(far_x, far_y) + 8) / 16;
          const int got = (*target)->row(y)[x * 4 + ch];
          // Every mismatch is counted but only the first five are printed, so a broken kernel does
          // not flood the log; the check after the loops reports the total.
          if (got != expected && ++mismatches <= 5) {
            ADD_FAILURE() << x << "," << y << " channel " << ch << ": " << got << " not " << expected;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(OutputScalerTest, OneBandAndManyBandsGiveTheSameBytes) {
  auto one = MakeDevice(1);
  auto many = MakeDevice(7);
  auto canvas = MakeCanvas(1920, 1080, Busy);
  // The device is fixed by Initialize, so each band count needs a scaler of its own.
  OutputScaler a, b;
  ASSERT_TRUE(a.Initialize(one.get(), 1280, 1024).ok());
  ASSERT_TRUE(b.Initialize(many.get(), 1280, 1024).ok());
  Result<const Texture*> ra = a.Render(canvas.get());
  Result<const Texture*> rb = b.Render(canvas.get());
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(std::memcmp((*ra)->data(), (*rb)->data(), (*ra)->size_bytes()), 0);
}

TEST(OutputScalerTest, Refusals) {
  auto device = MakeDevice(1);
  struct InitCase {
    const char* name;
    RenderDevice* device;
    std::uint32_t width, height;
  };
  for (const InitCase& c : {InitCase{"no device", nullptr, 2, 2}, InitCase{"zero width", device.get(), 0, 2},
                            InitCase{"zero height", device.get(), 2, 0}}) {
    SCOPED_TRACE(c.name);
    OutputScaler scaler;
    Status status = scaler.Initialize(c.device, c.width, c.height);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "output.scaler_config");
    EXPECT_EQ(status.error().message, "The output scaler needs a device and dimensions");
    EXPECT_EQ(status.error().win32, 0u);
  }

  auto canvas = MakeCanvas(4, 4, Busy);
  // The same 4 x 4 size as the valid canvas, so that the pixel format is the only thing wrong with
  // it.
  Result<std::unique_ptr<Texture>> luma = Texture::Create(TextureFormat::kR8, 4, 4, "t", "t");
  ASSERT_TRUE(luma.ok());
  OutputScaler uninitialised;
  OutputScaler ready;
  ASSERT_TRUE(ready.Initialize(device.get(), 2, 2).ok());
  struct RenderCase {
    const char* name;
    OutputScaler* scaler;
    const Texture* canvas;
    const char* message;
  };
  // All three refusals share one error code, so the message is what tells a missing source or
  // target from an unusable format. The first row passes a good canvas, which leaves the missing
  // Initialize as its only fault.
  for (const RenderCase& c :
       {RenderCase{"before Initialize", &uninitialised, canvas.get(), "The output scaler has no source or target"},
        RenderCase{"null canvas", &ready, nullptr, "The output scaler has no source or target"},
        RenderCase{"not BGRA", &ready, luma->get(), "The compositor canvas could not be sampled"}}) {
    SCOPED_TRACE(c.name);
    Result<const Texture*> target = c.scaler->Render(c.canvas);
    ASSERT_TRUE(target.failed());
    EXPECT_EQ(target.error().code, "output.scaler_source");
    EXPECT_EQ(target.error().message, c.message);
  }
}

}  // namespace
}  // namespace quarnelo::output
