#include "capture/text_raster.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "core/text.h"

namespace quarnelo::capture {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FontOptionsFree {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct IterFree {
  void operator()(PangoLayoutIter* i) const { pango_layout_iter_free(i); }
};

Error CairoError(std::string code, std::string message, cairo_status_t status) {
  return Error(std::move(code), std::move(message), static_cast<std::uint32_t>(status));
}

// A layout on a context of its own, with the fixed font options and the settings' font.
std::unique_ptr<PangoLayout, GObjectUnref> MakeLayout(PangoFontMap* map, const TextSourceSpec& spec) {
  std::unique_ptr<PangoContext, GObjectUnref> context(pango_font_map_create_context(map));
  std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context.get(), options.get());

  std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(pango_font_description_new());
  pango_font_description_set_family(font.get(), spec.font.c_str());
  pango_font_description_set_absolute_size(font.get(), double(spec.size) * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), spec.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(font.get(), spec.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);

  std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context.get()));
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_width(layout.get(), static_cast<int>(kTextMaxSide) * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  // Invalid UTF-8 would make Pango warn and substitute; such text is drawn as nothing.
  const std::string& text = IsValidUtf8(spec.text) ? spec.text : std::string();
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of `line`'s text without its trailing white space (the line's start when all blank).
int ContentEnd(const char* text, const PangoLayoutLine* line) {
  int end = line->start_index + line->length;
  while (end > line->start_index && IsBlank(text[end - 1])) --end;
  return end;
}

// Where the text lies, in the layout's coordinates (Pango units) with right-aligned lines moved
// (below). Each line contributes its ink and the logical extent of its text without trailing white
// space, whatever its direction.
struct TextBox {
  bool has_width = false;  // false: only white space
  int left = 0;
  int right = 0;
  int top = 0;     // the first line's top or higher ink
  int bottom = 0;  // the last line's bottom or lower ink
  // Each paragraph takes its natural direction, and a right-to-left one is aligned to the right
  // end of the 8,192-pixel layout box, far from the left-to-right ones. Right-aligned lines move
  // by this much, so that they end where the widest line does and the text holds together.
  int right_aligned_shift = 0;
};

bool IsRightAligned(PangoLayoutLine* line) {
  return pango_layout_line_get_resolved_direction(line) == PANGO_DIRECTION_RTL;
}

int LineShift(const TextBox& box, PangoLayoutLine* line) {
  return IsRightAligned(line) ? box.right_aligned_shift : 0;
}

void Include(TextBox& box, int left, int right) {
  box.left = box.has_width ? std::min(box.left, left) : left;
  box.right = box.has_width ? std::max(box.right, right) : right;
  box.has_width = true;
}

TextBox MeasureText(PangoLayout* layout) {
  TextBox box;
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  box.top = std::min(0, logical.y);
  box.bottom = logical.y + logical.height;
  int widest = 0;
  std::unique_ptr<PangoLayoutIter, IterFree> iter(pango_layout_get_iter(layout));
  do {
    PangoRectangle line_logical;
    pango_layout_iter_get_line_extents(iter.get(), nullptr, &line_logical);
    widest = std::max(widest, line_logical.width);
  } while (pango_layout_iter_next_line(iter.get()));
  box.right_aligned_shift = widest - pango_layout_get_width(layout);

  const char* text = pango_layout_get_text(layout);
  iter.reset(pango_layout_get_iter(layout));
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter.get());
    const int shift = LineShift(box, line);
    PangoRectangle ink;
    pango_layout_iter_get_line_extents(iter.get(), &ink, nullptr);
    if (ink.width > 0 && ink.height > 0) {
      Include(box, shift + ink.x, shift + ink.x + ink.width);
      box.top = std::min(box.top, ink.y);
      box.bottom = std::max(box.bottom, ink.y + ink.height);
    }
    const int end = ContentEnd(text, line);
    if (end == line->start_index) continue;
    int* ranges = nullptr;
    int count = 0;
    pango_layout_line_get_x_ranges(line, line->start_index, end, &ranges, &count);
    for (int i = 0; i < count; ++i) Include(box, shift + ranges[2 * i], shift + ranges[2 * i + 1]);
    g_free(ranges);
  } while (pango_layout_iter_next_line(iter.get()));
  return box;
}

std::uint32_t Side(double content) {
  return static_cast<std::uint32_t>(
      std::clamp(std::ceil(content + 2.0 * kTextMargin), 1.0, double(kTextMaxSide)));
}

Error Cancelled() { return Error("capture.text_draw", "The text could not be drawn", ECANCELED); }

std::atomic<std::uint64_t> lines_begun{0};

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Draws the lines into `picture` with the layout's origin at (x, y) pixels, each where `box`
// places it, skipping lines below the picture. The rows down to each line's foot are mapped before
// the line is drawn, a few MiB at a time with a look at `stop` between (platform/texture.h): a
// line of the largest size covers 16 MiB, and faulting that in as the glyphs write it took 25 to
// 65 ms of processor time where the kernel compacted memory for huge pages, against 2 to 4 ms for
// the drawing itself. False when `stop` was raised.
bool DrawLines(cairo_t* cairo, PangoLayout* layout, const TextBox& box, double x, double y,
               platform::Texture& picture, const std::atomic<bool>* stop) {
  const double picture_height = picture.height();
  std::size_t mapped_rows = 0;
  std::unique_ptr<PangoLayoutIter, IterFree> iter(pango_layout_get_iter(layout));
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter.get());
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
    if (y + double(logical.y) / PANGO_SCALE >= picture_height) break;
    lines_begun.fetch_add(1, std::memory_order_relaxed);
    const auto foot = static_cast<std::size_t>(std::clamp(
        std::ceil(y + double(logical.y + logical.height) / PANGO_SCALE), 0.0, picture_height));
    if (foot > mapped_rows) {
      if (!platform::PopulatePagesInPieces(picture.row(static_cast<std::uint32_t>(mapped_rows)),
                                           (foot - mapped_rows) * picture.stride(), stop)) {
        return false;
      }
      mapped_rows = foot;
    }
    const double baseline = double(pango_layout_iter_get_baseline(iter.get())) / PANGO_SCALE;
    cairo_move_to(cairo, x + double(LineShift(box, line) + logical.x) / PANGO_SCALE, y + baseline);
    if (!DrawWholeLine(cairo, line, stop)) return false;
  } while (pango_layout_iter_next_line(iter.get()));
  return true;
}

}  // namespace

std::uint64_t TextLinesBegun() { return lines_begun.load(std::memory_order_relaxed); }

Status CheckTextFont(std::string_view family) {
  if (!IsValidUtf8(family) || family.find('\0') != std::string_view::npos) {
    return Error("capture.text_font", "That font could not be used. Try another one");
  }
  return {};
}

Result<std::unique_ptr<platform::Texture>> RenderTextPicture(const TextSourceSpec& spec,
                                                             const std::atomic<bool>* stop) {
  QUARNELO_TRY(CheckTextFont(spec.font));
  std::unique_ptr<PangoFontMap, GObjectUnref> map(pango_cairo_font_map_new());
  auto layout = MakeLayout(map.get(), spec);
  const TextBox box = MeasureText(layout.get());
  const double left = double(box.left) / PANGO_SCALE;
  const double top = double(box.top) / PANGO_SCALE;

  if (Stopped(stop)) return Cancelled();
  // A new texture reads as zeros: transparent black, with no page of it written yet. Made without
  // a render device's workers, which the render thread's frames need meanwhile, and mapped a few
  // MiB at a time ahead of each line (DrawLines): populating a quarter of a gigabyte in one call
  // holds the process's memory map long enough (about 100 ms) to stall the render thread's own
  // page faults.
  QUARNELO_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::Texture> picture,
      platform::Texture::Create(platform::TextureFormat::kBgra8,
                                Side(box.has_width ? double(box.right - box.left) / PANGO_SCALE : 0.0),
                                Side(double(box.bottom - box.top) / PANGO_SCALE), "capture.text_texture",
                                "The text texture could not be created"));

  // Cairo's ARGB32 is premultiplied, native-endian: B, G, R, A in memory here; its rows need no
  // padding beyond the texture's 4 x width.
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_image_surface_create_for_data(
      picture->data(), CAIRO_FORMAT_ARGB32, static_cast<int>(picture->width()),
      static_cast<int>(picture->height()), static_cast<int>(picture->stride())));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return CairoError("capture.text_surface", "The text surface could not be prepared",
                      cairo_surface_status(surface.get()));
  }
  std::unique_ptr<cairo_t, CairoFree> cairo(cairo_create(surface.get()));
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
    return CairoError("capture.text_target", "The text render target could not be created",
                      cairo_status(cairo.get()));
  }
  // The brush takes the straight colour back from the premultiplied bytes.
  const double a = spec.colour[3] / 255.0;
  auto straight = [a](std::uint8_t c) { return a == 0 ? 0.0 : std::min(c / 255.0 / a, 1.0); };
  cairo_set_source_rgba(cairo.get(), straight(spec.colour[2]), straight(spec.colour[1]),
                        straight(spec.colour[0]), a);
  if (!DrawLines(cairo.get(), layout.get(), box, kTextMargin - left, kTextMargin - top, *picture,
                 stop)) {
    return Cancelled();
  }
  cairo_surface_flush(surface.get());
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
    return CairoError("capture.text_draw", "The text could not be drawn", cairo_status(cairo.get()));
  }
  return picture;
}

bool DrawWholeLine(cairo_t* cairo, PangoLayoutLine* line, const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
  pango_cairo_show_layout_line(cairo, line);
  return true;
}

}  // namespace quarnelo::capture
