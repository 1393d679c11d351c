// Encoding of values inside source identifiers: percent coding, the "&"-joined key=value lookup
// of identifier rests, and the strict decimal reader of their numbers.
//
// Thread-safety: pure functions without state; callable from any thread. None reports an Error:
// decoding never fails, lookups and number reads answer with a boolean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnelo::capture {

// Copies "A"-"Z", "a"-"z", "0"-"9", "-", ".", "_" and "~" and writes every other byte as "%"
// and two upper-case hexadecimal digits. A space becomes "%20", never "+".
[[nodiscard]] std::string PercentEncode(std::string_view value);

// One pass: "+" becomes a space, "%" and two hexadecimal digits (either case) become that byte,
// every other byte (a "%" without two digits after it included) is copied. Never fails; the
// result may hold any byte, NUL included.
[[nodiscard]] std::string PercentDecode(std::string_view value);

// Looks `key` up in an identifier rest of "&"-joined pieces: the first piece whose text before
// its first "=" equals `key` byte for byte decides (pieces without "=" are skipped). True, with
// `value` = PercentDecode of the text after "=", when that text is not empty; false otherwise
// (`value` untouched).
[[nodiscard]] bool FindIdParameter(std::string_view rest, std::string_view key, std::string* value);

// Digits only (at least one, no sign, no blanks), at most 4294967295. True and `out` written on
// success; `out` untouched otherwise.
[[nodiscard]] bool ParseDecimalU32(std::string_view text, std::uint32_t* out);

}  // namespace quarnelo::capture
