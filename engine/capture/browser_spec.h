// The settings of a browser source, read from the rest of its source identifier: "&"-joined
// key=value pairs "url", "w", "h" and "css", values percent-encoded. Also used to name new
// browser items.
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnelo::capture {

inline constexpr std::string_view kDefaultBrowserCss =
    "body { background: transparent !important; margin: 0; overflow: hidden; }";
inline constexpr std::int32_t kDefaultBrowserWidth = 1920;
inline constexpr std::int32_t kDefaultBrowserHeight = 1080;
inline constexpr std::int32_t kMinBrowserDimension = 16;
inline constexpr std::int32_t kMaxBrowserDimension = 4096;

struct BrowserSourceSpec {
  std::string url;                        // begins with "http://" or "https://", any letter case
  std::int32_t width = kDefaultBrowserWidth;
  std::int32_t height = kDefaultBrowserHeight;
  std::string css{kDefaultBrowserCss};    // never empty after parsing
};

// Each key is looked up as FindIdParameter does (first piece with the key decides, an empty
// value counts as absent). "url" must begin with "http://" or "https://" ignoring ASCII case.
// "w"/"h" are read like a 32-bit strtoul (blanks and a sign allowed, trailing text ignored, no
// digits give 0, a negative number wraps, overflow saturates) and then mapped: 0 gives the
// default, 1..15 give 16, above 4096 gives 4096. Success: `out` gets all four fields. Failure
// (no usable address): false, `out` untouched.
[[nodiscard]] bool ParseBrowserSpec(std::string_view spec, BrowserSourceSpec* out);

}  // namespace quarnelo::capture
