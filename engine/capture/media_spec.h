// The settings of a media source, read from the rest of its source identifier: "&"-joined
// key=value pairs "p" (the file path) and "loop", keys and values percent-encoded. Also used to
// name new media items.
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnelo::capture {

struct MediaSourceSpec {
  std::string path;  // UTF-8 as given
  bool loop = true;
};

// Every piece with an "=" is percent-decoded (key and value) and handled in order; other keys
// are ignored and a later "p" or "loop" replaces an earlier one. "loop" is on only for "1" or
// "true". Success (the last "p" non-empty): `out` gets both fields. Failure: false, `out`
// untouched.
[[nodiscard]] bool ParseMediaSpec(std::string_view spec, MediaSourceSpec* out);

}  // namespace quarnelo::capture
