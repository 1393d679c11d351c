// Whole pictures converted to BGRA by libswscale into buffers of our own, without a byte written
// outside them.
//
// libswscale (FFmpeg 5.1) converts 4:2:0 and 4:2:2 pictures to BGRA 16 pixels at a time. Into rows
// packed tight, at a width that is no multiple of 16, it either leaves the last pixels of every
// row unconverted (they keep what the buffer held) or writes its last block past the row's end,
// and for the last row that is past the buffer: up to 60 bytes. Its other converters (NV12,
// packed 4:2:2, 10-bit, scaled pictures) write 8 bytes past a picture 2 pixels wide. Into rows
// `BgraConversionStride` bytes apart (4 x width rounded up to whole 64-byte blocks) nothing is
// written past a row's stride and every pixel is converted, the bytes equal to a conversion at
// any wider stride: measured over widths 1 to 300 and heights 1 to 5 for every source format the
// sources meet (decoded video, camera formats, images), at the same size and scaled.
//
// Every libswscale conversion into memory of ours goes through these functions. AVFrames that
// FFmpeg allocates (the encoder's pictures) have padded rows of their own and need none of this.
//
// Thread-safety: no state of their own; a scaler and the buffers passed belong to the calling
// thread for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace quarnelo::capture {

// Bytes between the rows of a conversion of `width` pixels: 4 x width rounded up to a multiple
// of 64.
[[nodiscard]] std::size_t BgraConversionStride(std::uint32_t width);

// One picture for `scaler`: its planes and their strides as sws_scale takes them, and its rows.
struct ScalerInput {
  const std::uint8_t* const* planes = nullptr;
  const int* strides = nullptr;
  int rows = 0;
};

// Runs `scaler`, made for a `width` x `height` BGRA output, over `input` into `height` rows of
// 4 x width bytes at `out`, `out_stride` bytes apart. REQUIRES: out_stride >= 4 x width and `out`
// holds out_stride x height bytes. When out_stride is at least BgraConversionStride(width) the
// rows are written in place (their bytes past 4 x width too); else they are converted into
// `scratch` (grown when too small, so a caller that keeps it allocates only for the first
// picture) and copied, and nothing else of `out` is touched. Returns 0 when every row was
// written; else a negative FFmpeg error (sws_scale's own, or AVERROR_BUG when it wrote fewer
// rows), with the rows of `out` unspecified.
[[nodiscard]] int ConvertToBgra(SwsContext* scaler, const ScalerInput& input, std::uint32_t width,
                                std::uint32_t height, std::uint8_t* out, std::size_t out_stride,
                                std::vector<std::uint8_t>& scratch);

// The same into `pixels`, which ends as `height` rows of 4 x width bytes packed tight, top row
// first. The rows are converted in `pixels` itself at BgraConversionStride and packed in place;
// its capacity stays, so a vector kept from picture to picture allocates only for the first.
// Returns as ConvertToBgra; on failure `pixels` holds unspecified bytes.
[[nodiscard]] int ConvertToPackedBgra(SwsContext* scaler, const ScalerInput& input, std::uint32_t width,
                                      std::uint32_t height, std::vector<std::uint8_t>& pixels);

}  // namespace quarnelo::capture
