/*
 * Runs the test pattern source through its life: created, started on a render device, read frame
 * by frame, stopped and started again. Each CurrentFrame call on a started source moves the
 * counter on by one, so the test knows which counter a frame must show and compares it with
 * TestPatternPixel. A Start without a device must fail and leave the source without a picture.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/sources.h"
#include "capture/test_pattern_image.h"

namespace quarnelo::capture {
namespace {

// The source's frames are the pure pattern function at the frame's counter, on every pixel.
TEST(TestPatternSourceTest, FramesAreThePatternAtTheirCounter) {
  auto device = platform::RenderDevice::Create({1, false});
  ASSERT_TRUE(device.ok());
  struct Case {
    std::uint32_t width, height;            // asked for
    std::uint32_t real_width, real_height;  // delivered
  };
  // A size of 0 is replaced for each side on its own, by 1920 or 1080.
  const Case cases[] = {{0, 0, 1920, 1080}, {1280, 0, 1280, 1080}, {1, 1, 1, 1}, {7, 7, 7, 7}};
  // Must stay in ascending order: the loop below walks it with a single cursor.
  const std::uint64_t checked[] = {0, 1, 2, 120, 240};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto source = CreateTestPatternSource(c.width, c.height);
    ASSERT_TRUE(source.ok());
    CaptureSource& s = *source.value();
    EXPECT_EQ(s.CurrentFrame().view, nullptr);
    ASSERT_TRUE(s.Start(device.value().get(), &device.value()->context()).ok());
    std::size_t next = 0;
    for (std::uint64_t counter = 0; counter <= 240; ++counter) {
      // Taken before the skip, because the call itself advances the source.
      const CaptureFrame frame = s.CurrentFrame();
      // The bound is tested first, so checked is not read past its end.
      if (next == std::size(checked) || checked[next] != counter) continue;
      ++next;
      SCOPED_TRACE(counter);
      ASSERT_NE(frame.view, nullptr);
      ASSERT_EQ(frame.width, c.real_width);
      ASSERT_EQ(frame.height, c.real_height);
      EXPECT_EQ(frame.alpha_mode, kAlphaOpaque);
      EXPECT_EQ(frame.pixel_format, kPixelFormatBgra);
      int mismatches = 0;
      for (std::uint32_t y = 0; y < frame.height && mismatches < 3; ++y) {
        const std::uint8_t* row = frame.view->row(y);
        for (std::uint32_t x = 0; x < frame.width && mismatches < 3; ++x) {
          const BgraPixel p = {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
          if (p != TestPatternPixel(x, y, counter, frame.width, frame.height)) {
            ADD_FAILURE() << "pixel " << x << "," << y;
            ++mismatches;
          }
        }
      }
    }
    // Counters 0 to 240 make 241 frames; the call before Start was not counted.
    EXPECT_EQ(s.FrameCount(), 241u);
    // Stop keeps the counter; a new Start repaints the whole picture at the next counter.
    s.Stop();
    EXPECT_EQ(s.CurrentFrame().view, nullptr);
    ASSERT_TRUE(s.Start(device.value().get(), &device.value()->context()).ok());
    const CaptureFrame frame = s.CurrentFrame();
    // In the 1x1 and 7x7 pictures this corner lies in the cell of bit 0, white at 241 but dark at
    // 240, so a counter that stood still would show.
    const std::uint32_t x = frame.width - 1, y = frame.height - 1;
    const std::uint8_t* p = frame.view->row(y) + 4 * x;
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((BgraPixel{p[0], p[1], p[2], p[3]}), TestPatternPixel(x, y, 241, frame.width, frame.height));
    EXPECT_TRUE(s.IsHealthy());
    EXPECT_EQ(s.LastError(), "");
  }
}

TEST(TestPatternSourceTest, StartNeedsADevice) {
  auto source = CreateTestPatternSource(0, 0);
  ASSERT_TRUE(source.ok());
  const Status status = source.value()->Start(nullptr, nullptr);
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "capture.no_device");
  EXPECT_EQ(status.error().message, "A capture source needs a render device");
  EXPECT_EQ(source.value()->CurrentFrame().view, nullptr);
  // The refusal is reported by the returned status alone and does not mark the source unhealthy.
  EXPECT_TRUE(source.value()->IsHealthy());
}

}  // namespace
}  // namespace quarnelo::capture
