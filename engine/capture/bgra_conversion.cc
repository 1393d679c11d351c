/*
 * Runs sws_scale with rows spaced at least the block-rounded row size apart. ConvertToBgra either
 * writes straight into the caller's rows or goes through a scratch buffer, while
 * ConvertToPackedBgra converts with padding and then closes the gaps in the same vector. Both rely
 * on ConvertRows for a zero-or-negative result and return on failure before copying or packing.
 */
#include "capture/bgra_conversion.h"

#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace quarnelo::capture {
namespace {

constexpr std::size_t kBlockBytes = 64;  // 16 BGRA pixels

// Converts into rows `stride` bytes apart; 0 or a negative FFmpeg error.
// REQUIRES: `out` holds stride x height bytes.
int ConvertRows(SwsContext* scaler, const ScalerInput& input, std::uint32_t height, std::uint8_t* out,
                std::size_t stride) {
  // sws_scale takes int strides, so a larger value would be narrowed by the cast below.
  if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) return AVERROR(EINVAL);
  std::uint8_t* const planes[4] = {out, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  const int rows = sws_scale(scaler, input.planes, input.strides, 0, input.rows, planes, strides);
  if (rows == static_cast<int>(height)) return 0;
  return rows < 0 ? rows : AVERROR_BUG;
}

}  // namespace

std::size_t BgraConversionStride(std::uint32_t width) {
  // Width 17 gives (68 + 63) / 64 = 2 blocks, so 128 bytes; width 16 stays at 64. Widening before
  // the multiplication keeps large widths from wrapping at 32 bits.
  return (std::size_t{width} * 4 + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

int ConvertToBgra(SwsContext* scaler, const ScalerInput& input, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out, std::size_t out_stride, std::vector<std::uint8_t>& scratch) {
  const std::size_t stride = BgraConversionStride(width);
  if (out_stride >= stride) return ConvertRows(scaler, input, height, out, out_stride);
  if (scratch.size() < stride * height) scratch.resize(stride * height);
  const int failed = ConvertRows(scaler, input, height, scratch.data(), stride);
  if (failed != 0) return failed;
  const std::size_t row_bytes = std::size_t{width} * 4;
  // Copying row_bytes rather than the stride leaves the caller's bytes between rows alone.
  for (std::size_t y = 0; y < height; ++y) std::memcpy(out + y * out_stride, scratch.data() + y * stride, row_bytes);
  return 0;
}

int ConvertToPackedBgra(SwsContext* scaler, const ScalerInput& input, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& pixels) {
  const std::size_t stride = BgraConversionStride(width), row_bytes = std::size_t{width} * 4;
  pixels.resize(stride * height);
  const int failed = ConvertRows(scaler, input, height, pixels.data(), stride);
  if (failed != 0) return failed;
  // Top row first: each row moves to an offset at or before its own.
  for (std::size_t y = 1; stride != row_bytes && y < height; ++y) {
    // Source and target can overlap, hence memmove: at width 17, row 1 moves from offset 128 to 68
    // and ends at 136.
    std::memmove(pixels.data() + y * row_bytes, pixels.data() + y * stride, row_bytes);
  }
  pixels.resize(row_bytes * height);
  return 0;
}

}  // namespace quarnelo::capture
