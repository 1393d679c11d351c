/*
 * Converts between UTF-8 and UTF-16, repairs and cuts UTF-8, and offers a few small string
 * helpers. Reading UTF-8 goes through DecodeOne, so validation, repair and conversion agree on
 * what is ill-formed and how many bytes each error covers. The two append helpers do the encoding
 * and expect a valid scalar value. Nothing here keeps state between calls.
 */
#include "core/text.h"

#include <string.h>

#include <climits>

namespace quarnelo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at p[0..n). On success returns it and sets `used`; on an ill-formed
// sequence returns kInvalid and sets `used` to the length of its maximal subpart (at least 1), so
// every caller replaces the same bytes with one U+FFFD.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Needs n of at least 1, because the first byte is read unchecked. `used` grows only past accepted
// bytes: for E2 82 41 it stops at 2, so the caller replaces E2 82 once and then decodes 41 as "A".
char32_t DecodeOne(const unsigned char* p, std::size_t n, std::size_t& used) {
  const unsigned char b0 = p[0];
  used = 1;
  if (b0 < 0x80) return b0;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to invalid, as do
  // stray continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n) return kInvalid;
    const unsigned char b = p[i];
    // Only the second byte has a narrowed range; for example E0 80 is refused because E0 needs at
    // least A0 next.
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return kInvalid;
    value = (value << 6) | (b & 0x3F);
    used = i + 1;
  }
  return value;
}

// Picks the shortest form by value: U+20AC is below 0x10000 and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which gives
    // D83D and DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string WideToUtf8(const char16_t* data, std::size_t length) {
  std::string out;
  if (length == 0) return out;
  // Enough for the worst case: a single unit needs at most three bytes, and a surrogate pair needs
  // four for its two units.
  out.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t u = data[i];
    if (IsHighSurrogate(u) && i + 1 < length && IsLowSurrogate(data[i + 1])) {
      // Reverses the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
      // U+1F600.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(data[i + 1]) - 0xDC00);
      AppendUtf8(out, c);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // A surrogate without its partner has no UTF-8 form. Only this unit is consumed, so the next
      // one is still examined by itself.
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) { return WideToUtf8(text.data(), text.size()); }

std::u16string Utf8ToWide(const char* data, std::size_t length) {
  std::u16string out;
  if (length == 0) return out;
  // No sequence yields more units than it has bytes; four bytes make two units.
  out.reserve(length);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < length) {
    std::size_t used = 0;
    const char32_t c = DecodeOne(p + i, length - i, used);
    AppendUtf16(out, c == kInvalid ? kReplacement : c);
    i += used;
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) { return Utf8ToWide(text.data(), text.size()); }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so multi-byte UTF-8 characters survive unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view needle,
                       std::string_view replacement) {
  // An empty needle matches at every position without advancing, so the loop below would never
  // end.
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find(needle, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out.append(replacement);
    // Continues after the match in the source text, so inserted text is not searched again:
    // replacing "aa" with "a" in "aaa" gives "aa".
    position = found + needle.size();
  }
  out.append(text.substr(position));
  return out;
}

std::string FormatWin32Message(std::uint32_t code) {
  // The code is looked up as an errno number, which is an int; larger values would not fit the
  // cast and give an empty text.
  if (code > static_cast<std::uint32_t>(INT_MAX)) return {};
  const char* text = ::strerrordesc_np(static_cast<int>(code));
  if (text == nullptr) return {};
  std::string out(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' ||
                          out.back() == '\t')) {
    out.pop_back();
  }
  return MakeValidUtf8(out);
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t used = 0;
    if (DecodeOne(p + i, bytes.size() - i, used) == kInvalid) return false;
    i += used;
  }
  return true;
}

std::string MakeValidUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t used = 0;
    const char32_t c = DecodeOne(p + i, bytes.size() - i, used);
    if (c == kInvalid) {
      AppendUtf8(out, kReplacement);
    } else {
      // Well-formed sequences are copied byte for byte, so only the ill-formed parts change. The
      // result can outgrow the input, since one bad byte becomes three.
      out.append(bytes.substr(i, used));
    }
    i += used;
  }
  return out;
}

std::string TruncateUtf8(std::string_view text, std::size_t max_bytes) {
  // Past this check text[max_bytes] exists: it is the first byte dropped, and the loop tests it.
  // Cutting 61 E2 82 AC at 3 steps back over AC and 82 to E2 and keeps only "a".
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back up over continuation bytes so the cut falls before the lead byte of a split character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace quarnelo
