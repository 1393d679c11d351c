/*
 * Turns a media identifier's parameter text into a MediaSourceSpec, filling a local copy that
 * replaces the caller's only once a path was found.
 */
#include "capture/media_spec.h"

#include <utility>

#include "capture/identifier_coding.h"
#include "core/parameter_text.h"

namespace quarnelo::capture {

bool ParseMediaSpec(std::string_view spec, MediaSourceSpec* out) {
  MediaSourceSpec parsed;
  ForEachParamSegment(spec, [&](std::string_view raw_key, std::string_view raw_value) {
    const std::string key = PercentDecode(raw_key);
    if (key == "p") {
      parsed.path = PercentDecode(raw_value);
    } else if (key == "loop") {
      const std::string value = PercentDecode(raw_value);
      // Without this key the struct's default, on, stays; "loop=0" and "loop=TRUE" both turn it
      // off.
      parsed.loop = value == "1" || value == "true";
    }
    return true;
  });
  if (parsed.path.empty()) return false;
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

}  // namespace quarnelo::capture
