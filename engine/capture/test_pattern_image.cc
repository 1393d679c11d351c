/*
 * Computes the test pattern in integer arithmetic, either one pixel at a time or as a whole
 * buffer. Both ways share the same pixel helpers and the same layering: the counter strip covers
 * the ramp and the bars, and the ramp covers the bars. The painter remembers the last marker
 * column, so after a full first paint it repaints only two narrow spans and the strip.
 */
#include "capture/test_pattern_image.h"

#include <algorithm>
#include <cstring>

namespace quarnelo::capture {
namespace {

// Colours in hundredths of full scale, R, G, B.
struct Rgb100 {
  std::uint32_t r, g, b;
};
constexpr Rgb100 kBars[8] = {{100, 100, 100}, {100, 100, 0}, {0, 100, 100}, {0, 100, 0},
                             {100, 0, 100},   {100, 0, 0},   {0, 0, 100},   {5, 5, 5}};
constexpr Rgb100 kOrange = {100, 35, 0};
constexpr Rgb100 kSetBit = {100, 100, 100};
constexpr Rgb100 kClearBit = {6, 6, 6};
constexpr std::uint32_t kMarkerHalfWidth = 12;
constexpr std::uint32_t kSweepFrames = 240;
constexpr std::uint32_t kStripWidth = 256;
constexpr std::uint32_t kStripHeight = 16;

// numerator / denominator rounded half up, numerator >= 0.
constexpr std::uint8_t RoundHalfUp(std::uint64_t numerator, std::uint64_t denominator) {
  // Doubling both terms adds the half without fractions: for 35 hundredths, 255 * 35 = 8925 gives
  // (17850 + 100) / 200 = 89. The quotient must fit in 0..255, or the cast drops high bits.
  return static_cast<std::uint8_t>((2 * numerator + denominator) / (2 * denominator));
}

constexpr BgraPixel Solid(Rgb100 c) {
  return {RoundHalfUp(255u * c.b, 100), RoundHalfUp(255u * c.g, 100), RoundHalfUp(255u * c.r, 100),
          255};
}

std::uint32_t MarkerColumn(std::uint64_t counter, std::uint32_t width) {
  // Multiplying before dividing keeps the steps even: at width 1920 the marker moves 8 columns a
  // frame, so counter 30 gives 30 * 1920 / 240 = 240.
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(counter) % kSweepFrames * width /
                                    kSweepFrames);
}

bool InStrip(std::uint32_t x, std::uint32_t y) { return y < kStripHeight && x < kStripWidth; }

BgraPixel StripPixel(std::uint32_t x, std::uint32_t y, std::uint64_t counter) {
  // Cells are 8 x 8 pixels, 32 to a row, lowest bit at the left; the upper row shows the low word.
  // Pixel (20, 9) is in cell 32 + 2 = 34, which is bit 2 of the high word.
  const std::uint32_t cell = (y / 8) * 32 + x / 8;
  const std::uint32_t word =
      cell < 32 ? static_cast<std::uint32_t>(counter) : static_cast<std::uint32_t>(counter >> 32);
  return Solid(((word >> (cell % 32)) & 1u) != 0 ? kSetBit : kClearBit);
}

BgraPixel RampPixel(std::uint32_t x, std::uint32_t width) {
  // Column 960 of 1920 is exactly 127.5 and becomes 128. A width of 0 divides by 1 instead.
  const std::uint8_t grey = RoundHalfUp(255ull * x, std::max(width, 1u));
  return {grey, grey, grey, 255};
}

// Bars with the marker over them: the same on every row above the ramp, outside the strip.
BgraPixel BarPixel(std::uint32_t x, std::uint32_t marker, std::uint32_t width) {
  // At width 1920 each bar is 240 columns wide: x = 500 gives 4000 / 1920 = 2, the third bar. The
  // cap at 7 matters for an x beyond the width.
  const Rgb100 bar = kBars[std::min<std::uint32_t>(x * 8 / std::max(width, 1u), 7)];
  // Subtracts the smaller from the larger, since an unsigned difference would wrap.
  const std::uint32_t d = x > marker ? x - marker : marker - x;
  if (d >= kMarkerHalfWidth) return Solid(bar);
  // lerp(orange, bar, d / 12) in hundredths, scaled to 255: 255 x (o (12 - d) + b d) / 1200.
  auto mix = [d](std::uint32_t o, std::uint32_t b) {
    // At d = 0 the result is pure orange. At d = 6 over the white bar, green is 255 * (35 * 6 +
    // 100 * 6) / 1200 = 172.125, so 172.
    return RoundHalfUp(255ull * (o * (kMarkerHalfWidth - d) + b * d), 100ull * kMarkerHalfWidth);
  };
  return {mix(kOrange.b, bar.b), mix(kOrange.g, bar.g), mix(kOrange.r, bar.r), 255};
}

void Put(std::uint8_t* pixels, std::size_t stride, std::uint32_t x, std::uint32_t y,
         const BgraPixel& p) {
  std::memcpy(pixels + y * stride + std::size_t{x} * 4, p.data(), 4);
}

}  // namespace

BgraPixel TestPatternPixel(std::uint32_t x, std::uint32_t y, std::uint64_t counter,
                           std::uint32_t width, std::uint32_t height) {
  if (InStrip(x, y)) return StripPixel(x, y, counter);
  // A height of 1080 starts the ramp at row 945; below 8 rows the eighth is 0 and there is no
  // ramp.
  if (y >= height - height / 8) return RampPixel(x, width);
  return BarPixel(x, MarkerColumn(counter, width), width);
}

TestPatternPainter::TestPatternPainter(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), ramp_top_(height - height / 8) {}

void TestPatternPainter::Paint(std::uint64_t counter, std::uint8_t* pixels, std::size_t stride) {
  const std::uint32_t marker = MarkerColumn(counter, width_);
  if (!painted_) {
    PaintAll(counter, pixels, stride);
    painted_ = true;
  } else if (marker != marker_column_) {
    // The marker's old and new spans; columns between them are bars on both frames.
    const auto span_first = [](std::uint32_t m) { return m >= kMarkerHalfWidth - 1 ? m - (kMarkerHalfWidth - 1) : 0; };
    const auto span_last = [this](std::uint32_t m) {
      return std::min(m + kMarkerHalfWidth - 1, width_ - 1);
    };
    // Both spans are computed with the new counter, so the old one turns back into bars except
    // where the new marker overlaps it.
    PaintColumns(span_first(marker_column_), span_last(marker_column_), counter, pixels, stride);
    PaintColumns(span_first(marker), span_last(marker), counter, pixels, stride);
  }
  marker_column_ = marker;
  // Comes last because PaintColumns also writes through the strip's rows.
  PaintStrip(counter, pixels, stride);
}

void TestPatternPainter::PaintAll(std::uint64_t counter, std::uint8_t* pixels,
                                  std::size_t stride) const {
  const std::uint32_t marker = MarkerColumn(counter, width_);
  const std::size_t row_bytes = std::size_t{width_} * 4;
  if (ramp_top_ > 0) {
    // Row 0 is the template for every row above the ramp, so it must be copied down before
    // PaintStrip draws over it; otherwise the strip's cells would repeat down the picture.
    for (std::uint32_t x = 0; x < width_; ++x) Put(pixels, stride, x, 0, BarPixel(x, marker, width_));
    for (std::uint32_t y = 1; y < ramp_top_; ++y) std::memcpy(pixels + y * stride, pixels, row_bytes);
  }
  if (ramp_top_ < height_) {
    std::uint8_t* ramp = pixels + std::size_t{ramp_top_} * stride;
    for (std::uint32_t x = 0; x < width_; ++x) Put(ramp, stride, x, 0, RampPixel(x, width_));
    for (std::uint32_t y = ramp_top_ + 1; y < height_; ++y) {
      std::memcpy(pixels + y * stride, ramp, row_bytes);
    }
  }
  PaintStrip(counter, pixels, stride);
}

void TestPatternPainter::PaintColumns(std::uint32_t first, std::uint32_t last,
                                      std::uint64_t counter, std::uint8_t* pixels,
                                      std::size_t stride) const {
  // The span is the same on every row above the ramp: compute it once, then copy it row by row
  // (row-wise copies touch a few cache lines per row, columns one line per pixel). The strip is
  // painted over it afterwards.
  last = std::min(last, width_ - 1);
  if (first > last) return;
  // Holds 24 pixels, enough for the marker's 23 columns: its centre and 11 on each side.
  BgraPixel span[2 * kMarkerHalfWidth];
  const std::uint32_t count = std::min<std::uint32_t>(last - first + 1, 2 * kMarkerHalfWidth);
  const std::uint32_t marker = MarkerColumn(counter, width_);
  for (std::uint32_t i = 0; i < count; ++i) span[i] = BarPixel(first + i, marker, width_);
  for (std::uint32_t y = 0; y < ramp_top_; ++y) {
    std::memcpy(pixels + y * stride + std::size_t{first} * 4, span, std::size_t{count} * 4);
  }
}

void TestPatternPainter::PaintStrip(std::uint64_t counter, std::uint8_t* pixels,
                                    std::size_t stride) const {
  const std::uint32_t rows = std::min(kStripHeight, height_);
  const std::uint32_t columns = std::min(kStripWidth, width_);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < columns; x += 8) {
      // One pixel serves up to 8 columns, because x advances in whole cells; a narrow picture cuts
      // the last cell short.
      const BgraPixel p = StripPixel(x, y, counter);
      for (std::uint32_t i = x; i < std::min(x + 8, columns); ++i) Put(pixels, stride, i, y, p);
    }
  }
}

}  // namespace quarnelo::capture
