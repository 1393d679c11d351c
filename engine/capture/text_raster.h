// Draws the words of a text source's settings into premultiplied BGRA rows with Pango and Cairo:
// the picture fits the laid-out text plus an 8-pixel transparent margin on every side.
//
// Layout: the font family is looked up through fontconfig (which substitutes a close family for
// any name), at an absolute pixel size, weight 700 when bold else 400, italic or normal style,
// wrapped at word or character boundaries within 8,192 pixels. A line's width ends at its last
// character that is not white space. Fixed font options (grey antialiasing, slight hinting,
// unhinted metrics) make the picture independent of the machine's fontconfig settings. Text that
// is not valid UTF-8 is laid out as no text at all.
//
// Thread-safety: RenderTextPicture keeps no shared state of its own (each call has its own font
// map and context); any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/text_spec.h"
#include "core/error.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kTextMargin = 8;
inline constexpr std::uint32_t kTextMaxSide = 8192;

struct TextPicture {
  std::uint32_t width = 0;   // ceil(text width + 16), clamped to 1..8192
  std::uint32_t height = 0;  // ceil(text height + 16), clamped to 1..8192
  std::vector<std::uint8_t> pixels;  // height rows of 4 x width bytes, premultiplied BGRA
};

// Failure: "capture.text_font" "That font could not be used. Try another one" (code 0) for a
// family name that is not valid UTF-8; "capture.text_surface", "capture.text_target" and
// "capture.text_draw" with Cairo's status number when Cairo cannot make the picture.
[[nodiscard]] Result<TextPicture> RenderTextPicture(const TextSourceSpec& spec);

}  // namespace quarnelo::capture
