/*
 * Checks the stop flag once, then draws a text line whole; a later stop lets it finish.
 */
#include "capture/text_pieces.h"

#include <pango/pangocairo.h>

namespace quarnelo::capture {

bool DrawWholeLine(cairo_t* cairo, PangoLayoutLine* line, const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
  pango_cairo_show_layout_line(cairo, line);
  return true;
}

}  // namespace quarnelo::capture
