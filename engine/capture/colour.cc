/*
 * Turns a hexadecimal colour text into bytes in text order, then swaps and premultiplies them for
 * output.
 */
#include "capture/colour.h"

#include "core/text.h"

namespace quarnelo::capture {

bool ParseColour(std::string_view text, PremultipliedBgra* out) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6 && text.size() != 8) return false;
  std::uint8_t channels[4] = {0, 0, 0, 255};  // R, G, B, A
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    channels[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  const unsigned a = channels[3];
  // For "#FF000080" `a` is 128, red becomes 255 * 128 / 255 = 128 and the result is {0, 0, 128,
  // 128}. A null `out` only checks the text.
  if (out != nullptr) {
    *out = {static_cast<std::uint8_t>(channels[2] * a / 255),
            static_cast<std::uint8_t>(channels[1] * a / 255),
            static_cast<std::uint8_t>(channels[0] * a / 255), channels[3]};
  }
  return true;
}

}  // namespace quarnelo::capture
