// Parsing JSON that comes from outside the engine (remote-control messages, scene-collection
// files, the browser's DevTools messages) with a bound on how deeply it nests.
//
// The JSON library parses without recursion, but copying, comparing and writing a value recurse
// once per level, so a text of a few hundred kilobytes nested a few hundred thousand levels deep
// would exhaust a thread's stack the first time the value is copied. Real texts nest about ten
// levels; anything deeper than kMaxJsonDepth is refused while parsing (the parse counts the open
// containers and stops at the first one too deep, before it is built), so no value the engine
// holds is ever deeper than that.
//
// Thread-safety: free functions without state; callable from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarnelo {

// Arrays and objects may nest this many levels ("[[1]]" is two levels); a scalar is level 0.
inline constexpr int kMaxJsonDepth = 64;

// The value of `text`, or none when it is not one JSON value (no comments, valid UTF-8, no lone
// surrogates) or when it nests arrays and objects deeper than kMaxJsonDepth. Never throws; the
// work and memory are linear in the text's length whatever its shape, deep or wide.
[[nodiscard]] std::optional<nlohmann::json> ParseBoundedJson(std::string_view text);

}  // namespace quarnelo
