// The settings of a text source, read from the rest of its source identifier: "&"-joined
// key=value pairs with the keys "t" (the words), "font", "size", "color", "bold" and "italic",
// keys and values percent-encoded. Also used to name new text items.
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/colour.h"

namespace quarnelo::capture {

inline constexpr std::string_view kDefaultTextFont = "sans-serif";
inline constexpr std::int32_t kMinTextSize = 8;
inline constexpr std::int32_t kMaxTextSize = 512;

struct TextSourceSpec {
  std::string text;                          // UTF-8 as given (may be invalid; drawn empty then)
  std::string font{kDefaultTextFont};        // font family
  std::int32_t size = 96;                    // pixels, 8..512
  PremultipliedBgra colour{255, 255, 255, 255};
  bool bold = false;
  bool italic = false;
};

// Every segment (split at "&", key before the first "=", segments without "=" skipped) is
// percent-decoded and handled in order, later keys overriding earlier ones: "t" sets the words;
// a non-empty "font" replaces the font; "size" is a C-style decimal conversion (leading blanks
// and sign, digits up to the first non-digit, none gives 0) outside 8..512 fails at once; a
// "color" ParseColour refuses fails at once; "bold"/"italic" are on only for "1" or "true".
// Success (the last "t" non-empty): `out` gets every field, starting from the defaults. Failure:
// false, `out` untouched.
[[nodiscard]] bool ParseTextSpec(std::string_view spec, TextSourceSpec* out);

}  // namespace quarnelo::capture
