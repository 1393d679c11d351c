// Draws the words of a text source's settings into premultiplied BGRA rows with Pango and Cairo:
// the picture fits the laid-out text plus an 8-pixel transparent margin on every side.
//
// Layout: the font family is looked up through fontconfig (which substitutes a close family for
// any name), at an absolute pixel size, weight 700 when bold else 400, italic or normal style,
// wrapped at word or character boundaries within 8,192 pixels, each paragraph in its own natural
// direction. A right-to-left paragraph's lines are aligned right, ending where the widest line
// ends (not at the far end of the 8,192-pixel box), the others left. The picture is measured and
// placed by what each line really covers: its ink, and the logical extent of its text up to its
// last character that is not white space, whatever its direction; so right-to-left, mixed and
// left-to-right lines are all held whole. Fixed font options (grey antialiasing, slight
// hinting, unhinted metrics) make the picture independent of the machine's fontconfig settings.
// Text that is not valid UTF-8 is laid out as no text at all.
//
// Cost: shaping is cheap, drawing is not (large glyphs over a large picture take up to a second
// or two), so the text source draws on a thread of its own, never on the render thread.
//
// Thread-safety: RenderTextPicture keeps no shared state of its own (each call has its own font
// map and context); any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/text_spec.h"
#include "core/error.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kTextMargin = 8;
inline constexpr std::uint32_t kTextMaxSide = 8192;

// Gives its pixels back piece by piece when it goes (platform::ReleasePagesInPieces): a quarter of
// a gigabyte freed at once would hold every other thread's mmap, the render thread's included.
struct TextPicture {
  TextPicture() = default;
  TextPicture(TextPicture&&) = default;
  TextPicture& operator=(TextPicture&&) = default;
  ~TextPicture();

  std::uint32_t width = 0;   // ceil(text width + 16), clamped to 1..8192
  std::uint32_t height = 0;  // ceil(text height + 16), clamped to 1..8192
  std::vector<std::uint8_t> pixels;  // height rows of 4 x width bytes, premultiplied BGRA
};

// The "capture.text_font" error for a family name that is not valid UTF-8 or holds NUL (the only
// names fontconfig cannot substitute), else none.
[[nodiscard]] Status CheckTextFont(std::string_view family);

// Failure: "capture.text_font" "That font could not be used. Try another one" (code 0) for a
// family name that is not valid UTF-8 or holds NUL; "capture.text_surface", "capture.text_target"
// and "capture.text_draw" with Cairo's status number when Cairo cannot make the picture;
// "capture.text_draw" with ECANCELED when `stop` (checked between lines) was raised.
[[nodiscard]] Result<TextPicture> RenderTextPicture(const TextSourceSpec& spec,
                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace quarnelo::capture
