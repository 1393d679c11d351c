// Window handles inside "window" and "game" identifiers: "0x" and the handle (an X window id
// here) in hexadecimal.
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "capture/source_id.h"

namespace quarnelo::capture {

// True, with `handle` written, when `id` parses as an identifier of kind `expected` whose rest is
// a hexadecimal number of either case that fits in 64 bits, after an optional "0x" or "0X" that
// is skipped only when the rest is longer than two characters. False otherwise; `handle`
// untouched.
[[nodiscard]] bool ParseWindowHandle(std::string_view id, SourceKind expected, std::uint64_t* handle);

// ParseWindowHandle for the two kinds that carry window handles.
[[nodiscard]] inline bool ParseWindowSourceHandle(std::string_view id, std::uint64_t* handle) {
  return ParseWindowHandle(id, kSourceKindWindow, handle);
}
[[nodiscard]] inline bool ParseGameSourceHandle(std::string_view id, std::uint64_t* handle) {
  return ParseWindowHandle(id, kSourceKindGame, handle);
}

}  // namespace quarnelo::capture
