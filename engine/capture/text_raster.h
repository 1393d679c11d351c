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
// whole, by one call (no smaller piece keeps its pixels: DrawWholeLine below), and the stop flag is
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

#include <cairo.h>
#include <pango/pango.h>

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
// How many text sources of the process lay out and draw their pictures at once, each on a drawing
// thread of the process; the others wait in a queue (text_source.cc).
inline constexpr unsigned kTextDrawingsAtOnce = 4;
// How many text sources of the process a drawing thread works for now (they lay out or draw): for
// diagnostics and tests, which cannot tell a busy drawing thread by its name (threads the font
// libraries start from it carry that name until they first run).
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

// Draws `line` with its left end on the baseline at the current point by one call of
// pango_cairo_show_layout_line, and true; or, when `stop` (may be null) was raised, draws nothing
// and false. Keeps no state of its own; any thread, with a cairo context and a layout of that
// thread's.
//
// The whole line is the smallest piece a drawing that can give up between pieces may draw:
// Cairo decides how to draw a run of glyphs from the whole run. When the box around all its
// glyphs' boxes lies inside the target and its clip, and no two glyph boxes overlap, it draws each
// glyph's image whole, and a hinted image can overstep its glyph's box by a row; otherwise it
// draws only inside that box (through a mask of it where boxes overlap), and such a row is cut
// off. So a part of a line drawn on its own changes the pixels:
// - the line clipped to a strip of the picture, or drawn into a surface of the strip's columns:
//   the run's box no longer fits, and the overstepped rows are cut off in every strip. In strips
//   of 4 MiB, "The quick brown fox jumps over the lazy dog; Waffle ƒjord AVAVA glyph Qjy" lost
//   276 to 439 pixels of its first ink row (up to 255 levels) at every size from 333 to 508 in
//   steps of 25, and Arabic with vowel marks 3 to 201 pixels at sizes from 210 to 507; leaving
//   out of the clip a single column that takes no ink changed 498 pixels elsewhere in a line;
// - a few glyphs at a time: each piece is composited on its own, so a pixel that glyphs of two
//   pieces share (a combining mark on its letter, Arabic vowel marks, letters set closer than
//   their ink) takes the colour twice where one draw takes it once, and each piece has a box of
//   its own.
// A whole line of the largest size takes a few milliseconds of processor time (see above).
[[nodiscard]] bool DrawWholeLine(cairo_t* cairo, PangoLayoutLine* line, const std::atomic<bool>* stop);

}  // namespace quarnelo::capture
