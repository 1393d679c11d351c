// Asking for a picture's rows a little before a row kernel reads them. A frame's pictures stream
// through the kernels from memory (eight 1080p pictures are four times the last-level cache), and
// the processor's own prefetching follows a band's row-by-row walk only late: a row or two ahead,
// the loads find their lines on the way.
//
// Thread-safety: hints only; they change no bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnelo::render {

inline constexpr std::size_t kCacheLine = 64;

// The cache lines of `bytes` bytes from `row`.
inline void PrefetchRow(const std::uint8_t* row, std::size_t bytes) {
  for (std::size_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(row + at);
}

}  // namespace quarnelo::render
