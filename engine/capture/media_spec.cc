#include "capture/media_spec.h"

#include <utility>

#include "capture/identifier_coding.h"

namespace quarnelo::capture {

bool ParseMediaSpec(std::string_view spec, MediaSourceSpec* out) {
  MediaSourceSpec parsed;
  while (true) {
    const std::size_t amp = spec.find('&');
    const std::string_view segment = spec.substr(0, amp);
    const std::size_t eq = segment.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = PercentDecode(segment.substr(0, eq));
      if (key == "p") {
        parsed.path = PercentDecode(segment.substr(eq + 1));
      } else if (key == "loop") {
        const std::string value = PercentDecode(segment.substr(eq + 1));
        parsed.loop = value == "1" || value == "true";
      }
    }
    if (amp == std::string_view::npos) break;
    spec.remove_prefix(amp + 1);
  }
  if (parsed.path.empty()) return false;
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

}  // namespace quarnelo::capture
