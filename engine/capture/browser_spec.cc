/*
 * Turns the text of a browser source's identifier into a filled BrowserSourceSpec or a refusal.
 * The address is checked first and is the one field that can fail the parse; sizes go from text
 * through a 32-bit reading to a clamp, so bad numbers still yield a usable size. Everything is
 * gathered in a local spec and moved out at the end.
 */
#include "capture/browser_spec.h"

#include <cstdint>
#include <utility>

#include "capture/identifier_coding.h"

namespace quarnelo::capture {
namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsHttpUrl(std::string_view url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

// strtoul at the 32-bit width the dimensions were first written for: a negative number is the
// two's-complement wrap of its magnitude, and any magnitude past 2^32 - 1 saturates there.
std::uint32_t LeadingUnsigned32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Pinning the value at 2^32 - 1 keeps the next multiplication by 10 far inside 64 bits,
    // however many digits follow.
    if (value > 0xFFFFFFFFULL) {
      overflow = true;
      value = 0xFFFFFFFFULL;
    }
  }
  if (overflow) return 0xFFFFFFFFU;
  const auto magnitude = static_cast<std::uint32_t>(value);
  return negative ? 0U - magnitude : magnitude;
}

// "-1920" arrives as 4294965376 and so gives 4096; "abc" arrives as 0 and gives the fallback. Zero
// must be tested first, or it would become 16.
std::int32_t ClampBrowserDimension(std::uint32_t value, std::int32_t fallback) {
  if (value == 0) return fallback;
  if (value < static_cast<std::uint32_t>(kMinBrowserDimension)) return kMinBrowserDimension;
  if (value > static_cast<std::uint32_t>(kMaxBrowserDimension)) return kMaxBrowserDimension;
  return static_cast<std::int32_t>(value);
}

std::int32_t ReadDimension(std::string_view spec, std::string_view key, std::int32_t fallback) {
  std::string text;
  if (!FindIdParameter(spec, key, &text)) return fallback;
  return ClampBrowserDimension(LeadingUnsigned32(text), fallback);
}

}  // namespace

bool ParseBrowserSpec(std::string_view spec, BrowserSourceSpec* out) {
  BrowserSourceSpec parsed;
  if (!FindIdParameter(spec, "url", &parsed.url) || !IsHttpUrl(parsed.url)) return false;
  parsed.width = ReadDimension(spec, "w", kDefaultBrowserWidth);
  parsed.height = ReadDimension(spec, "h", kDefaultBrowserHeight);
  std::string css;
  if (FindIdParameter(spec, "css", &css)) parsed.css = std::move(css);
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

}  // namespace quarnelo::capture
