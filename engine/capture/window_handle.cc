/*
 * Takes the handle out of a capture source identifier by splitting it, checking its kind and
 * folding the hexadecimal digits into 64 bits.
 */
#include "capture/window_handle.h"

#include <string>

#include "core/text.h"

namespace quarnelo::capture {

bool ParseWindowHandle(std::string_view id, SourceKind expected, std::uint64_t* handle) {
  SourceKind kind = kSourceKindNone;
  std::string rest;
  if (!ParseCaptureSourceId(id, &kind, &rest) || kind != expected) return false;
  std::string_view digits = rest;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    // Above 2^60 - 1 the shift would drop the top bits, so a seventeenth significant digit fails
    // while leading zeros pass.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (handle != nullptr) *handle = value;
  return true;
}

}  // namespace quarnelo::capture
