/*
 * Checks the test pattern twice: single pixels against values worked out by hand, then whole
 * painted frames against the pixel function. The first test fixes what TestPatternPixel returns
 * for a position, counter and picture size, which lets the second use it as the reference for
 * TestPatternPainter. The painter carries state from one frame to the next, so it is given one
 * buffer per size and a sequence of counters that also jumps.
 */
#include "capture/test_pattern_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnelo::capture {
namespace {

// Channels are in memory order, blue first: orange is blue 0, green 89, red 255.
constexpr BgraPixel kWhite = {255, 255, 255, 255};
constexpr BgraPixel kDarkGrey = {15, 15, 15, 255};  // 0.06 x 255 = 15.3
constexpr BgraPixel kOrange = {0, 89, 255, 255};    // 0.35 x 255 = 89.25

TEST(TestPatternPixelTest, FixedPixels) {
  struct Case {
    std::string name;
    std::uint32_t x, y;
    std::uint64_t counter;
    std::uint32_t width, height;
    BgraPixel expected;
  };
  // Counter cells are 8 pixels square, 32 to a row, so (255, 7) shows bit 255 / 8 = 31. The marker
  // crosses the picture in 240 frames: at counter 30 it stands at 30 x 1920 / 240 = 240, which
  // puts column 251 at d = 11. There the bar weighs 11/12 and the orange 1/12, so green over
  // yellow is 233.75 + 7.44 = 241. The strip lies over the ramp, as the 1x1 case shows, and the
  // ramp over the marker, as (0, 945) on frame 0 shows.
  const Case cases[] = {
      {"first frame: every counter cell clear", 0, 0, 0, 1920, 1080, kDarkGrey},
      {"second frame: bit 0 set", 7, 7, 1, 1920, 1080, kWhite},
      {"second frame: bit 1 clear", 8, 0, 1, 1920, 1080, kDarkGrey},
      {"bit 31 is the last cell of the top row", 255, 7, 0x80000000u, 1920, 1080, kWhite},
      {"bit 32 starts the second row", 0, 8, 1ull << 32, 1920, 1080, kWhite},
      {"low word clear at 2^32", 0, 0, 1ull << 32, 1920, 1080, kDarkGrey},
      {"strip ends at column 256", 256, 0, ~0ull, 1920, 1080, {0, 255, 255, 255}},
      {"marker at column 0 on frame 0", 0, 500, 0, 1920, 1080, kOrange},
      {"marker at width/2 on frame 120", 960, 500, 120, 1920, 1080, kOrange},
      {"marker back at column 0 on frame 240", 0, 500, 240, 1920, 1080, kOrange},
      {"d = 11 over magenta", 971, 500, 120, 1920, 1080, {234, 7, 255, 255}},
      {"d = 12 is the bar", 972, 500, 120, 1920, 1080, {255, 0, 255, 255}},
      {"d = 11 over yellow", 251, 500, 30, 1920, 1080, {0, 241, 255, 255}},
      // Green at d = 4 over a bar without green: 255 x 0.35 x 8/12 = 59.5, rounded up.
      {"half rounds up", 1204, 500, 150, 1920, 1080, {0, 60, 255, 255}},
      {"bar boundary 239/240", 239, 500, 100, 1920, 1080, kWhite},
      {"yellow bar", 240, 500, 100, 1920, 1080, {0, 255, 255, 255}},
      {"cyan bar", 480, 500, 100, 1920, 1080, {255, 255, 0, 255}},
      {"blue bar", 1679, 500, 100, 1920, 1080, {255, 0, 0, 255}},
      {"near-black bar", 1680, 500, 100, 1920, 1080, {13, 13, 13, 255}},
      {"row above the ramp", 1919, 944, 100, 1920, 1080, {13, 13, 13, 255}},
      {"ramp starts 135 rows from the bottom", 0, 945, 0, 1920, 1080, {0, 0, 0, 255}},
      {"ramp right edge", 1919, 1079, 0, 1920, 1080, {255, 255, 255, 255}},  // 254.87
      {"ramp middle", 960, 1000, 0, 1920, 1080, {128, 128, 128, 255}},        // 127.5 up
      {"1x1 is a counter cell", 0, 0, 1, 1, 1, kWhite},
      {"width 0 counts as 1 for the bars", 300, 300, 0, 0, 1080, {13, 13, 13, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestPatternPixel(c.x, c.y, c.counter, c.width, c.height), c.expected);
  }
}

// The painter's incremental frames equal the pure function everywhere, for consecutive and
// skipped counters and for pictures smaller than the counter strip.
TEST(TestPatternPainterTest, FramesMatchThePixelFunction) {
  struct Size {
    std::uint32_t width, height;
  };
  const Size sizes[] = {{1920, 1080}, {1280, 1080}, {1, 1}, {7, 7}, {300, 20}};
  // From 239 to 240 the marker jumps back to column 0, 2^32 clears the low word while setting bit
  // 32, and the final 5 runs the counter backwards.
  const std::uint64_t frames[] = {0, 1, 2, 120, 239, 240, 1ull << 32, 5};
  for (const Size& size : sizes) {
    TestPatternPainter painter(size.width, size.height);
    const std::size_t stride = std::size_t{size.width} * 4 + 12;  // padded rows
    // Made once per size, since later frames build on what earlier ones left. Pattern pixels are
    // opaque, so a pixel the first Paint missed would keep alpha 0xAB and fail.
    std::vector<std::uint8_t> pixels(stride * size.height, 0xAB);
    for (const std::uint64_t frame : frames) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " frame " +
                   std::to_string(frame));
      painter.Paint(frame, pixels.data(), stride);
      int mismatches = 0;
      // Three reports per frame are enough; a wrong 1920x1080 frame could otherwise log some two
      // million.
      for (std::uint32_t y = 0; y < size.height && mismatches < 3; ++y) {
        for (std::uint32_t x = 0; x < size.width && mismatches < 3; ++x) {
          const BgraPixel expected = TestPatternPixel(x, y, frame, size.width, size.height);
          const std::uint8_t* p = pixels.data() + y * stride + x * 4;
          if (BgraPixel{p[0], p[1], p[2], p[3]} != expected) {
            ADD_FAILURE() << "pixel " << x << "," << y;
            ++mismatches;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnelo::capture
