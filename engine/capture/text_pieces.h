// Draws a laid-out line of text as one piece of a drawing that can give up between two pieces:
// the piece is the whole line, drawn by one call of pango_cairo_show_layout_line, because no
// smaller piece keeps the pixels that one call gives.
//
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
// A whole line of the largest size takes a few milliseconds of processor time (text_raster.h).
//
// Thread-safety: DrawWholeLine keeps no state of its own; any thread, with a cairo context and a
// layout of that thread's.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <atomic>

namespace quarnelo::capture {

// Draws `line` with its left end on the baseline at the current point by one call of
// pango_cairo_show_layout_line, and true; or, when `stop` (may be null) was raised, draws nothing
// and false.
[[nodiscard]] bool DrawWholeLine(cairo_t* cairo, PangoLayoutLine* line, const std::atomic<bool>* stop);

}  // namespace quarnelo::capture
