// Parameter text: the settings of video filters, audio processors and plug-in filters, written as
// key=value segments joined by "&" (for example "threshold=-18&ratio=4").
//
// Rules: empty segments and segments without "=" are ignored; a segment's key is everything
// before its first "=", its value everything after it (further "=" belong to the value). Nothing
// is trimmed, unescaped or decoded; keys compare byte for byte. The first segment with the key
// decides: when its value is empty the key counts as absent, whatever later segments say.
//
// Number parsing never depends on the process locale: "." is always the decimal separator.
// Texts of any length are accepted; callers bound the length with their own errors.
//
// Thread-safety: stateless free functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnelo {

// Calls `visit(key, value)` (views into `text`) for each segment that has a "=", in order, until
// it returns false. The one splitting rule every key=value text of the engine shares; what a
// repeated key or an empty value means is the caller's.
template <typename Visit>
void ForEachParamSegment(std::string_view text, Visit&& visit) {
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view segment = text.substr(0, amp);
    const std::size_t eq = segment.find('=');
    if (eq != std::string_view::npos && !visit(segment.substr(0, eq), segment.substr(eq + 1))) {
      return;
    }
    if (amp == std::string_view::npos) return;
    text.remove_prefix(amp + 1);
  }
}

// True, with `value` viewing into `text`, when the first segment whose key equals `key` has a
// non-empty value. `value` is written only on true.
[[nodiscard]] bool FindFilterParam(std::string_view text, std::string_view key,
                                   std::string_view& value);

// Single-precision conversion of the value (leading white space, sign, decimal, exponent and
// hexadecimal forms, "inf", "nan"). True, and `out` written, only when the whole value converts.
[[nodiscard]] bool ParseFloatParam(std::string_view text, std::string_view key, float& out);

// Unsigned 64-bit decimal conversion of the value (leading white space and a sign accepted; a
// negative number wraps, an out-of-range one saturates), then capped at 65,535. True, and `out`
// written, only when the whole value converts.
[[nodiscard]] bool ParseUInt16Param(std::string_view text, std::string_view key,
                                    std::uint32_t& out);

// The conversions of ParseFloatParam and ParseColorParam applied to a value already found (for
// callers that look several keys up in one pass). An empty value is false.
[[nodiscard]] bool ParseFloatValue(std::string_view value, float& out);
[[nodiscard]] bool ParseColorValue(std::string_view value, std::uint32_t& out);

// "#RRGGBB" or "RRGGBB" (hex digits of either case) as 0x00RRGGBB. True, and `out` written, only
// for exactly six hex digits after the optional "#".
[[nodiscard]] bool ParseColorParam(std::string_view text, std::string_view key,
                                   std::uint32_t& out);

// v when lo < v < hi; hi when v >= hi (and v > lo); lo otherwise, including when v is NaN.
[[nodiscard]] float ClampFloat(float v, float lo, float hi);

}  // namespace quarnelo
