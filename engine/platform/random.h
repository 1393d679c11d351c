// The system random generator (getrandom(2) on the kernel's entropy pool).
//
// Thread-safety: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

// Fills `n` bytes at `out`, looping over partial reads and EINTR. Blocks only until the pool is
// first initialised at boot. Success: all n bytes written. Failure: Error(code, message, errno);
// the buffer may hold some random bytes, which the caller discards.
[[nodiscard]] Status FillRandom(std::uint8_t* out, std::size_t n, std::string_view code,
                                std::string_view message);

}  // namespace quarnelo::platform
