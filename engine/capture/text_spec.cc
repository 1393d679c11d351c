/*
 * Parses a text source's parameter string into a TextSourceSpec. Each decoded value lands in a
 * local spec that starts from the defaults, and a bad size, a bad colour or missing text rejects
 * the whole string. Unknown keys are ignored.
 */
#include "capture/text_spec.h"

#include <cstdint>
#include <utility>

#include "capture/identifier_coding.h"
#include "core/parameter_text.h"

namespace quarnelo::capture {
namespace {

// strtol's reading at 32-bit width: leading white space, one sign, then digits up to the first
// non-digit; no digits give 0; magnitudes beyond the width saturate.
std::int64_t LeadingDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // Only one sign is taken: "+-5" stops at the minus and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication by ten well inside 64 bits, however
    // long the number.
    if (value > 0x80000000LL) value = 0x80000000LL;  // far outside 8..512 already
  }
  return negative ? -value : value;
}

bool IsOn(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace

bool ParseTextSpec(std::string_view spec, TextSourceSpec* out) {
  TextSourceSpec parsed;
  bool valid = true;
  ForEachParamSegment(spec, [&](std::string_view raw_key, std::string_view raw_value) {
    const std::string key = PercentDecode(raw_key);
    std::string value = PercentDecode(raw_value);
    if (key == "t") {
      parsed.text = std::move(value);
    } else if (key == "font") {
      // An empty font keeps the one already set.
      if (!value.empty()) parsed.font = std::move(value);
    } else if (key == "size") {
      // "48px" reads as 48; "abc" reads as 0 and fails the range check.
      const std::int64_t size = LeadingDecimal(value);
      valid = size >= kMinTextSize && size <= kMaxTextSize;
      if (valid) parsed.size = static_cast<std::int32_t>(size);
    } else if (key == "color") {
      valid = ParseColour(value, &parsed.colour);
    } else if (key == "bold") {
      parsed.bold = IsOn(value);
    } else if (key == "italic") {
      parsed.italic = IsOn(value);
    }
    // Each size or colour overwrites `valid`, so a rejection lasts only if returning false ends
    // the walk.
    return valid;
  });
  if (!valid) return false;
  if (parsed.text.empty()) return false;
  // `out` is untouched on failure, and may be null to check only.
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

}  // namespace quarnelo::capture
