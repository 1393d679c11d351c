// Text helpers: UTF-8 <-> UTF-16 conversion, ASCII lower-casing, substring replacement, the
// system text of an error number, and the two guards every outgoing string passes through
// (MakeValidUtf8, TruncateUtf8).
//
// Text is UTF-8 everywhere in the engine. UTF-16 exists only where a consumer needs it (the crash
// reporter scrubs the UTF-16 form of secrets out of its reports).
//
// Thread-safety: free functions without state; callable from any thread.
// None reports failure: a conversion that cannot produce text returns an empty string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnelo {

// UTF-16 -> UTF-8. Lenient: an unpaired surrogate becomes U+FFFD. Empty input gives "".
[[nodiscard]] std::string WideToUtf8(const char16_t* data, std::size_t length);
[[nodiscard]] std::string WideToUtf8(std::u16string_view text);

// UTF-8 -> UTF-16. Lenient: every maximal ill-formed subsequence (stray continuation byte,
// truncated sequence, overlong form, encoded surrogate, value above U+10FFFF) becomes one U+FFFD.
// Empty input gives u"". The input need not be terminated and may contain NUL bytes.
[[nodiscard]] std::u16string Utf8ToWide(const char* data, std::size_t length);
[[nodiscard]] std::u16string Utf8ToWide(std::string_view text);

// Adds 32 to every byte 'A'..'Z'; every other byte (all bytes of multi-byte sequences included)
// is copied unchanged. No locale is consulted.
[[nodiscard]] std::string ToLowerAscii(std::string_view text);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every non-overlapping occurrence of `needle`, scanning left to right; replacement
// text is never rescanned. An empty needle returns `text` unchanged.
[[nodiscard]] std::string ReplaceAll(std::string_view text, std::string_view needle,
                                     std::string_view replacement);

// English, locale-free description of an errno value (strerrordesc_np), without trailing line
// breaks or blanks; "" for a number the system does not know.
[[nodiscard]] std::string FormatWin32Message(std::uint32_t code);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (EF BF BD), the same
// replacement Utf8ToWide makes. Well-formed input is returned unchanged. Use it on any text from
// outside (file names, system messages, peer input) before it goes into a protobuf string, a log
// record or a database row.
[[nodiscard]] std::string MakeValidUtf8(std::string_view bytes);

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a
// multi-byte character. REQUIRES: `text` is valid UTF-8 (run MakeValidUtf8 first otherwise);
// then the result is valid UTF-8 too.
[[nodiscard]] std::string TruncateUtf8(std::string_view text, std::size_t max_bytes);

}  // namespace quarnelo
