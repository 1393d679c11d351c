// Whole-row kernels over BGRA pixels that the capture sources run on every picture.
//
// PremultiplyBgra turns straight alpha into premultiplied alpha in place: each of B, G and R
// becomes (channel x A + 127) / 255 in integer arithmetic (the nearest integer to
// channel x A / 255), A stays. The division is done as ((channel x A + 128) x 257) >> 16, which
// equals it for every product of two bytes.
//
// CopyBgraOpaque copies pixels and sets every alpha byte to 255 on the way (X and V4L2 leave the
// fourth byte of 24-bit content undefined or 0).
//
// Both run 8 pixels at a time with AVX2 where the processor has it, then 4 at a time with SSE2,
// then one by one; every path gives the same bytes.
//
// Thread-safety: pure functions; any number of threads at once on different pictures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnelo::capture {

// REQUIRES: `pixels` holds `count` x 4 bytes.
void PremultiplyBgra(std::uint8_t* pixels, std::size_t count);

// REQUIRES: `to` and `from` each hold `count` x 4 bytes and do not overlap.
void CopyBgraOpaque(std::uint8_t* to, const std::uint8_t* from, std::size_t count);

}  // namespace quarnelo::capture
