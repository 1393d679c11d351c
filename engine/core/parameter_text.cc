#include "core/parameter_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>
#include <system_error>

#include "core/text.h"

namespace quarnelo {
namespace {

// The "C" locale as an object, so conversions ignore whatever locale the process has set.
locale_t CLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The C library's conversion, which knows every form the parameter text accepts.
bool ParseFloatWithLocale(std::string_view value, float& out) {
  const std::string terminated(value);  // the C conversion needs a terminator
  char* end = nullptr;
  const float number = ::strtof_l(terminated.c_str(), &end, CLocale());
  if (end != terminated.c_str() + terminated.size()) return false;
  out = number;
  return true;
}

}  // namespace

bool FindFilterParam(std::string_view text, std::string_view key, std::string_view& value) {
  bool found = false;
  ForEachParamSegment(text, [&](std::string_view k, std::string_view v) {
    if (k != key) return true;
    found = !v.empty();
    if (found) value = v;
    return false;
  });
  return found;
}

bool ParseFloatParam(std::string_view text, std::string_view key, float& out) {
  std::string_view value;
  return FindFilterParam(text, key, value) && ParseFloatValue(value, out);
}

bool ParseFloatValue(std::string_view value, float& out) {
  if (value.empty()) return false;
  // Plain decimal numbers, the usual case (filters parse their texts every frame), convert
  // without the C library; both round correctly, so the value is the same. Anything from_chars
  // does not take whole and in range (white space, "+", hexadecimal, overflow, "inf", "nan")
  // goes to strtof_l, which decides as before.
  const char* const end = value.data() + value.size();
  const char lead = value.front() == '-' && value.size() > 1 ? value[1] : value.front();
  float number = 0.0f;
  const auto [stop, ec] = std::from_chars(value.data(), end, number);
  if (ec == std::errc() && stop == end && (lead == '.' || (lead >= '0' && lead <= '9'))) {
    out = number;
    return true;
  }
  return ParseFloatWithLocale(value, out);
}

bool ParseUInt16Param(std::string_view text, std::string_view key, std::uint32_t& out) {
  std::string_view value;
  if (!FindFilterParam(text, key, value)) return false;
  const std::string terminated(value);
  char* end = nullptr;
  const unsigned long long number = ::strtoull_l(terminated.c_str(), &end, 10, CLocale());
  if (end == terminated.c_str() || end != terminated.c_str() + terminated.size()) return false;
  out = number > 65535 ? 65535u : static_cast<std::uint32_t>(number);
  return true;
}

bool ParseColorParam(std::string_view text, std::string_view key, std::uint32_t& out) {
  std::string_view value;
  return FindFilterParam(text, key, value) && ParseColorValue(value, out);
}

bool ParseColorValue(std::string_view value, std::uint32_t& out) {
  if (value.empty()) return false;
  if (value.front() == '#') value.remove_prefix(1);
  if (value.size() != 6) return false;
  std::uint32_t rgb = 0;
  for (const char c : value) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    rgb = (rgb << 4) | static_cast<std::uint32_t>(digit);
  }
  out = rgb;
  return true;
}

float ClampFloat(float v, float lo, float hi) {
  if (v > lo) return v < hi ? v : hi;
  return lo;
}

}  // namespace quarnelo
