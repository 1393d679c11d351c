#include "core/error.h"

#include <string>

#include "core/text.h"

namespace quarnelo {

std::string DescribeError(const Error& error) {
  if (error.win32 == 0) return error.message;
  std::string out = error.message;
  out += " (win32=";
  out += std::to_string(error.win32);  // unsigned: a high-bit status never prints a minus sign
  const std::string system_text = FormatWin32Message(error.win32);
  if (!system_text.empty()) {
    out += ": ";
    out += system_text;
  }
  out += ')';
  return out;
}

}  // namespace quarnelo
