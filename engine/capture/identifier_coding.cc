/*
 * Percent-codes identifier values and reads them back. FindIdParameter matches the still encoded
 * text and decodes only the value it picked, so a "%26" inside a value becomes "&" without
 * splitting it.
 */
#include "capture/identifier_coding.h"

#include "core/parameter_text.h"
#include "core/text.h"

namespace quarnelo::capture {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, since a negative char shifted right would index before kHex; byte 0xC3 gives
    // "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && value.size() - i >= 3) {
      const int high = HexDigitValue(value[i + 1]);
      const int low = HexDigitValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a literal "+"; output is not decoded again, so it stays
        // one.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool FindIdParameter(std::string_view rest, std::string_view key, std::string* value) {
  bool found = false;
  ForEachParamSegment(rest, [&](std::string_view k, std::string_view v) {
    if (k != key) return true;
    // The first match ends the search even when empty: "id=&id=5" finds nothing for "id".
    found = !v.empty();
    if (found && value != nullptr) *value = PercentDecode(v);
    return false;
  });
  return found;
}

bool ParseDecimalU32(std::string_view text, std::uint32_t* out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value stays below 2^32 before the next multiplication and 64
    // bits cannot wrap, however long the text.
    if (value > 0xFFFFFFFFu) return false;
  }
  if (out != nullptr) *out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace quarnelo::capture
