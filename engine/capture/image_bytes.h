// Numbers as image files store them, little- and big-endian, read from bytes already in memory.
//
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>

namespace quarnelo::capture {

[[nodiscard]] inline std::uint32_t Be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
[[nodiscard]] inline std::uint32_t Be32(const std::uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
[[nodiscard]] inline std::uint32_t Le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
[[nodiscard]] inline std::uint32_t Le24(const std::uint8_t* p) { return std::uint32_t{p[2]} << 16 | Le16(p); }
[[nodiscard]] inline std::uint32_t Le32(const std::uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

}  // namespace quarnelo::capture
