// The picture of the test pattern source, computed on the CPU: colour bars, a marker that
// crosses the picture once every 240 frames, a grey ramp in the bottom eighth and the frame
// counter as a strip of 64 bit cells in the top-left corner.
//
// Every channel is the exact rational value of the pattern's formula scaled to 0..255 and
// rounded half up, so the picture is the same on every machine (a float computation would give
// 59 where the exact value is 59.5).
//
// Thread-safety: TestPatternPixel is pure. A TestPatternPainter belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnelo::capture {

// Bytes in memory order B, G, R, A.
using BgraPixel = std::array<std::uint8_t, 4>;

// The pixel (x, y) of frame `counter` in a picture of width x height (all arithmetic unsigned
// 32-bit as the pattern defines it; a width of 0 counts as 1 for the bars). Alpha is 255.
[[nodiscard]] BgraPixel TestPatternPixel(std::uint32_t x, std::uint32_t y, std::uint64_t counter,
                                         std::uint32_t width, std::uint32_t height);

// Paints frames into one buffer that keeps its content between frames: the first frame paints
// everything, later ones only the counter strip and the columns the marker leaves and enters.
class TestPatternPainter {
 public:
  // REQUIRES: width and height above 0.
  TestPatternPainter(std::uint32_t width, std::uint32_t height);

  // Paints frame `counter` into `pixels`, height rows of `stride` bytes (at least 4 x width).
  // The marker's old and new spans are at most 23 columns each.
  // REQUIRES: the buffer holds what the previous Paint left in it, or Reset was called since.
  void Paint(std::uint64_t counter, std::uint8_t* pixels, std::size_t stride);

  // The next Paint repaints the whole picture (after the buffer was replaced).
  void Reset() { painted_ = false; }

 private:
  void PaintAll(std::uint64_t counter, std::uint8_t* pixels, std::size_t stride) const;
  void PaintColumns(std::uint32_t first, std::uint32_t last, std::uint64_t counter,
                    std::uint8_t* pixels, std::size_t stride) const;
  void PaintStrip(std::uint64_t counter, std::uint8_t* pixels, std::size_t stride) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t ramp_top_;        // first row of the grey ramp
  bool painted_ = false;
  std::uint32_t marker_column_ = 0;  // marker column of the last painted frame
};

}  // namespace quarnelo::capture
