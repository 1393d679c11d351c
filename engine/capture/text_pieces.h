// Draws a laid-out line of text a piece at a time, so that a drawing can give up between two
// pieces, with the very pixels one draw of the whole line gives.
//
// A piece is a strip of the picture, the full height of it and a few hundred pixels wide, into
// which the whole line is drawn, clipped to the strip. Pieces made of a few glyphs each instead
// change the picture: each piece is composited on its own, so where glyphs of two pieces share a
// pixel (a combining mark on its letter, an Arabic vowel mark, letters set closer than their ink)
// that pixel takes the colour twice where one draw takes it once, through the glyphs' summed
// coverage; and Cairo clips each draw to its glyphs' boxes, which a glyph's hinted image can
// overstep by a row that the boxes of its neighbours in one draw would have held. With strips,
// every pixel is composited exactly once, by the very operations one draw of the line makes,
// since a clip to whole pixels leaves the pixels inside it as they would be without it.
//
// Thread-safety: DrawLineInPieces keeps no state of its own; any thread, with a cairo context and
// a layout of that thread's.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <atomic>

namespace quarnelo::capture {

// How much of the picture (in four-byte pixels of the line's height) one strip covers.
inline constexpr double kTextPieceBytes = 4 << 20;

// Draws `line` with its left end on the baseline at the current point, as
// pango_cairo_show_layout_line draws it (which it calls, once a strip), in strips of about
// `piece_bytes` over `line_height` pixels (at least a pixel wide) from the left edge of the
// target's clip to its right edge. REQUIRES: the user space is the target's pixels, unscaled and
// unrotated. False when `stop` was raised: it is looked at before each strip, and the strips
// before it are drawn.
[[nodiscard]] bool DrawLineInPieces(cairo_t* cairo, PangoLayoutLine* line, double line_height,
                                    const std::atomic<bool>* stop, double piece_bytes = kTextPieceBytes);

}  // namespace quarnelo::capture
