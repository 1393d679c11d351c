#include "capture/text_pieces.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace quarnelo::capture {

bool DrawLineInPieces(cairo_t* cairo, PangoLayoutLine* line, double line_height, const std::atomic<bool>* stop,
                      double piece_bytes) {
  double origin_x = 0, origin_y = 0;
  cairo_get_current_point(cairo, &origin_x, &origin_y);
  double left = 0, top = 0, right = 0, bottom = 0;
  cairo_clip_extents(cairo, &left, &top, &right, &bottom);
  const double strip = std::max(1.0, std::floor(piece_bytes / (4 * std::max(line_height, 1.0))));
  for (double x = std::floor(left); x < right; x += strip) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    cairo_save(cairo);
    cairo_rectangle(cairo, x, std::floor(top), std::min(strip, std::ceil(right) - x),
                    std::ceil(bottom) - std::floor(top));
    cairo_clip(cairo);
    // The clip took the path; Cairo keeps the point where it was given, in 1/256 of a pixel, so
    // every strip starts from the very point one draw of the line would.
    cairo_move_to(cairo, origin_x, origin_y);
    pango_cairo_show_layout_line(cairo, line);
    cairo_restore(cairo);
  }
  cairo_move_to(cairo, origin_x, origin_y);
  return true;
}

}  // namespace quarnelo::capture
