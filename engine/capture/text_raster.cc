#include "capture/text_raster.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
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

// Widest line, each measured to the trailing edge of its last character that is not white space
// (pixels).
double TextWidth(PangoLayout* layout) {
  const char* text = pango_layout_get_text(layout);
  int widest = 0;
  for (GSList* item = pango_layout_get_lines_readonly(layout); item != nullptr; item = item->next) {
    auto* line = static_cast<PangoLayoutLine*>(item->data);
    int end = line->start_index + line->length;
    while (end > line->start_index && IsBlank(text[end - 1])) --end;
    if (end == line->start_index) continue;
    // Step back to the first byte of the last character.
    int last = end - 1;
    while (last > line->start_index && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    int x = 0;
    pango_layout_line_index_to_x(line, last, TRUE, &x);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    widest = std::max(widest, x - logical.x);
  }
  return double(widest) / PANGO_SCALE;
}

std::uint32_t Side(double content) {
  return static_cast<std::uint32_t>(
      std::clamp(std::ceil(content + 2.0 * kTextMargin), 1.0, double(kTextMaxSide)));
}

}  // namespace

Result<TextPicture> RenderTextPicture(const TextSourceSpec& spec) {
  if (!IsValidUtf8(spec.font) || spec.font.find('\0') != std::string::npos) {
    return Error("capture.text_font", "That font could not be used. Try another one");
  }
  std::unique_ptr<PangoFontMap, GObjectUnref> map(pango_cairo_font_map_new());
  auto layout = MakeLayout(map.get(), spec);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);

  TextPicture picture;
  picture.width = Side(TextWidth(layout.get()));
  picture.height = Side(double(logical.height) / PANGO_SCALE);
  picture.pixels.assign(std::size_t{picture.width} * picture.height * 4, 0);

  // Cairo's ARGB32 is premultiplied, native-endian: B, G, R, A in memory here.
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_image_surface_create_for_data(
      picture.pixels.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(picture.width),
      static_cast<int>(picture.height), static_cast<int>(picture.width * 4)));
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
  cairo_move_to(cairo.get(), kTextMargin, kTextMargin);
  pango_cairo_show_layout(cairo.get(), layout.get());
  cairo_surface_flush(surface.get());
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
    return CairoError("capture.text_draw", "The text could not be drawn", cairo_status(cairo.get()));
  }
  return picture;
}

}  // namespace quarnelo::capture
