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
// Cost: drawing large glyphs over a large picture takes up to a second or two, so the text source
// draws on a thread of its own, never on the render thread. The glyphs are drawn straight into the
// texture, which starts out transparent: a picture of up to a quarter of a gigabyte is neither
// cleared nor copied, and only the pages the glyphs cover are ever written. Each line is drawn
// whole, by one call (no smaller piece keeps its pixels: text_pieces.h), and the stop flag is
// looked at before each line: a drawing asked to stop gives up within a line wherever it is (a
// line of the largest size, 8,192 pixels wide, takes a few milliseconds of processor time, and
// its first draw also makes its glyph images). Laying the text out (shaping and wrapping it,
// before the picture is made) cannot be given up: Pango shapes what is left of a paragraph again
// at each line it wraps, so a paragraph of 9,000 narrow letters at the largest size, wrapped into
// 160 lines, takes two seconds on an idle machine; the text source hands such a layout on rather
// than wait for it.
//
// Thread-safety: RenderTextPicture keeps no shared state of its own (each call has its own font
// map and context); any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/text_spec.h"
#include "core/error.h"
#include "platform/texture.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kTextMargin = 8;
inline constexpr std::uint32_t kTextMaxSide = 8192;
// How many text sources of the process lay out and draw their pictures at once; the others wait
// for a turn (text_source.cc).
inline constexpr unsigned kTextDrawingsAtOnce = 4;
// How many text sources of the process hold a turn now (they lay out or draw): for diagnostics and
// tests, which cannot tell a drawing thread by its name (threads the font libraries start from it
// carry that name until they first run).
[[nodiscard]] unsigned TextDrawingsAtWork();
// How many lines the text drawings of the process have begun (mapping its rows, then drawing it):
// for tests that look where a drawing stopped, which the time a stop takes on a busy machine
// cannot tell.
[[nodiscard]] std::uint64_t TextLinesBegun();

// The "capture.text_font" error for a family name that is not valid UTF-8 or holds NUL (the only
// names fontconfig cannot substitute), else none.
[[nodiscard]] Status CheckTextFont(std::string_view family);

// Success: a kBgra8 texture holding the picture, premultiplied; its width is ceil(text width + 16)
// and its height ceil(text height + 16), each clamped to 1..8192. Failure (nothing is left
// allocated): "capture.text_font" "That font could not be used. Try another one" (code 0) for a
// family name that is not valid UTF-8 or holds NUL; "capture.text_texture" "The text texture could
// not be created" with the errno of the mapping; "capture.text_surface", "capture.text_target" and
// "capture.text_draw" with Cairo's status number when Cairo cannot draw; "capture.text_draw" with
// ECANCELED when `stop` was raised (it is looked at before the picture is made and before each
// piece of the drawing).
[[nodiscard]] Result<std::unique_ptr<platform::Texture>> RenderTextPicture(
    const TextSourceSpec& spec, const std::atomic<bool>* stop = nullptr);

}  // namespace quarnelo::capture
