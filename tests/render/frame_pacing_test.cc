/*
 * Checks the arithmetic that times frames and places them on a canvas. A pacer turns a frame index
 * into a deadline in clock ticks and, going the other way, a clock reading into the frames missed
 * and the next index to aim for. FitRect is separate and keeps no state: it maps a placement and a
 * frame size to the rectangle to draw.
 */
#include "render/frame_pacing.h"

#include <string>

#include <gtest/gtest.h>

namespace quarnelo::render {
namespace {

TEST(FramePacerTest, DeadlinesSpreadEachSecondWithoutDrift) {
  const FramePacer pacer(1000, 10'000'000, 60);
  struct Case {
    std::uint64_t index;
    std::int64_t deadline;
  };
  // Each deadline is computed from the start, not by adding up a rounded period: index 2 is
  // 20,000,000 / 60 = 333,333, where twice 166,666 would be 333,332. By the last index, that lost
  // fraction would have grown to 40,000,000,000 ticks.
  const Case cases[] = {{0, 1000}, {1, 1000 + 166'666}, {2, 1000 + 333'333}, {3, 1000 + 500'000},
                        {60, 1000 + 10'000'000}, {61, 1000 + 10'166'666},
                        {60'000'000'000ull, 1000 + 10'000'000'000'000'000}};
  for (const Case& c : cases) EXPECT_EQ(pacer.DeadlineFor(c.index), c.deadline) << c.index;
  EXPECT_EQ(FramePacer(0, 1'000'000'000, 0).DeadlineFor(60), 1'000'000'000);  // 0 fps is 60
}

TEST(FramePacerTest, LatenessAndTheNextSlot) {
  const FramePacer pacer(0, 10'000'000, 60);
  const std::int64_t period = 166'666;
  struct Case {
    const char* name;
    std::uint64_t index;
    std::int64_t now;
    std::uint64_t late, next;
  };
  // Lateness counts whole periods of 166,666.67 ticks, while deadlines are rounded down. So at
  // 166,666 no frame is late yet, but deadline 1 has been reached and the next index is already 2.
  const Case cases[] = {
      {"before the start", 0, -5, 0, 0},
      {"on the deadline", 0, 0, 0, 1},
      {"just after", 0, 1, 0, 1},
      {"2.5 periods late", 10, pacer.DeadlineFor(10) + period * 5 / 2, 2, 13},
      {"exactly one period", 0, 166'667, 1, 2},
      {"one tick short of a period", 0, 166'666, 0, 2},
      {"a second late", 0, 10'000'000, 60, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pacer.FramesLate(c.index, c.now), c.late);
    EXPECT_EQ(pacer.NextIndexAfter(c.now), c.next);
    // The next index is the first whose deadline lies strictly after now, so the one before it
    // must be due already. Index 0 has no predecessor, and subtracting 1 would wrap around.
    if (c.now >= 0) {
      EXPECT_GT(pacer.DeadlineFor(c.next), c.now);
      if (c.next > 0) {
        EXPECT_LE(pacer.DeadlineFor(c.next - 1), c.now);
      }
    }
  }
}

TEST(FitRectTest, Table) {
  struct Case {
    const char* name;
    ItemPlacement placement;
    std::uint32_t fw, fh;
    DrawRect want;
  };
  // Kept aspect centres the frame: 640x480 at height 900 is 1200 wide, leaving 200 on each side of
  // 1600. A zero side selects the whole canvas and drops the origin; a frame without size has no
  // ratio, so it fills its placement.
  const Case cases[] = {
      {"zero width fills the canvas", {10, 20, 0, 100, false}, 640, 480, {0, 0, 1920, 1080}},
      {"zero height fills the canvas", {10, 20, 100, 0, false}, 640, 480, {0, 0, 1920, 1080}},
      {"4:3 in 16:9 is pillarboxed", {0, 0, 1600, 900, true}, 640, 480, {200, 0, 1200, 900}},
      {"16:9 in 4:3 is letterboxed", {100, 50, 400, 300, true}, 1920, 1080, {100, 87.5f, 400, 225}},
      {"aspect not kept", {5, 6, 70, 80, false}, 640, 480, {5, 6, 70, 80}},
      {"frame of zero size", {5, 6, 70, 80, true}, 0, 480, {5, 6, 70, 80}},
      {"canvas fill keeps aspect", {0, 0, 0, 0, true}, 1080, 1080, {420, 0, 1080, 1080}},
      {"negative origin", {-100, -50, 200, 200, true}, 400, 200, {-100, 0, 200, 100}},
      {"width beyond int32", {0, 0, 4294967295u, 100, false}, 1, 1, {0, 0, 4294967295.0f, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DrawRect got = FitRect(c.placement, c.fw, c.fh, 1920, 1080);
    EXPECT_FLOAT_EQ(got.x, c.want.x);
    EXPECT_FLOAT_EQ(got.y, c.want.y);
    EXPECT_FLOAT_EQ(got.width, c.want.width);
    EXPECT_FLOAT_EQ(got.height, c.want.height);
  }
}

}  // namespace
}  // namespace quarnelo::render
