// Colour texts of colour sources and text settings: an optional "#", then six (RRGGBB) or
// eight (RRGGBBAA) hexadecimal digits of either case; alpha is 255 when only six are given.
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarnelo::capture {

// Four bytes in memory order B, G, R, A; B, G and R are premultiplied by A (channel x A / 255,
// the remainder dropped).
using PremultipliedBgra = std::array<std::uint8_t, 4>;

// True and `out` written for a colour text (exactly one leading "#" is dropped); false, `out`
// untouched, for anything else.
[[nodiscard]] bool ParseColour(std::string_view text, PremultipliedBgra* out);

}  // namespace quarnelo::capture
