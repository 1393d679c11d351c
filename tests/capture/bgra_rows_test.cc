// The BGRA row kernels against their plain definitions, through each of their loops (8-pixel,
// 4-pixel and single pixels).
#include <gtest/gtest.h>

#include <vector>

#include "capture/bgra_rows.h"

namespace quarnelo::capture {
namespace {

std::uint8_t Expected(unsigned channel, unsigned alpha) {
  return static_cast<std::uint8_t>((channel * alpha + 127) / 255);
}

TEST(PremultiplyTest, EveryChannelAndAlphaPairInEachLoop) {
  std::vector<std::uint8_t> straight;
  for (unsigned i = 0; i < 65536; ++i) {
    const unsigned c = i & 0xFF, a = i >> 8;
    straight.insert(straight.end(), {std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c ^ 0x5A), std::uint8_t(a)});
  }
  // Calls of `run` pixels each: 65,536 at once takes the widest loop; 4 at a time the 4-pixel
  // one; 1 at a time the plain one.
  for (const std::size_t run : {std::size_t{65536}, std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(run);
    std::vector<std::uint8_t> pixels = straight;
    for (std::size_t at = 0; at < pixels.size(); at += run * 4) PremultiplyBgra(pixels.data() + at, run);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      const unsigned a = straight[i + 3];
      ASSERT_EQ(pixels[i], Expected(straight[i], a)) << "pixel " << i / 4;
      ASSERT_EQ(pixels[i + 1], Expected(straight[i + 1], a)) << "pixel " << i / 4;
      ASSERT_EQ(pixels[i + 2], Expected(straight[i + 2], a)) << "pixel " << i / 4;
      ASSERT_EQ(pixels[i + 3], a) << "pixel " << i / 4;
    }
  }
}

// Only `count` pixels change, whatever the count's remainder by the loops' widths.
TEST(PremultiplyTest, StopsAtTheCount) {
  for (std::size_t count = 0; count <= 17; ++count) {
    SCOPED_TRACE(count);
    std::vector<std::uint8_t> pixels(4 * 20, 200);
    PremultiplyBgra(pixels.data(), count);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const bool changed = i < 4 * count && i % 4 != 3;
      ASSERT_EQ(pixels[i], changed ? Expected(200, 200) : 200) << i;
    }
  }
}

TEST(CopyBgraOpaqueTest, CopiesColoursAndSetsAlpha) {
  std::vector<std::uint8_t> from;
  for (unsigned i = 0; i < 4 * 1027; ++i) from.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
  for (const std::size_t run : {std::size_t{1027}, std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(run);
    std::vector<std::uint8_t> to(from.size() + 4, 9);  // one pixel more, which must stay
    for (std::size_t at = 0; at + run * 4 <= from.size(); at += run * 4) {
      CopyBgraOpaque(to.data() + at, from.data() + at, run);
    }
    const std::size_t copied = from.size() / (run * 4) * run * 4;
    for (std::size_t i = 0; i < to.size(); ++i) {
      const std::uint8_t want = i >= copied ? 9 : i % 4 == 3 ? 255 : from[i];
      ASSERT_EQ(to[i], want) << i;
    }
  }
}

}  // namespace
}  // namespace quarnelo::capture
