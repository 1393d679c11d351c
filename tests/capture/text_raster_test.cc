#include "capture/text_raster.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/text_drawing_suppressions.h"

namespace quarnelo::capture {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

// A Pango context with the text source's font options (grey antialiasing, slight hinting,
// unhinted metrics), on a font map of its own.
class Typesetting {
 public:
  Typesetting() {
    context_.reset(pango_font_map_create_context(map_.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_.get(), options);
    cairo_font_options_destroy(options);
  }
  PangoContext* context() const { return context_.get(); }

 private:
  std::unique_ptr<PangoFontMap, GObjectUnref> map_{pango_cairo_font_map_new()};
  std::unique_ptr<PangoContext, GObjectUnref> context_;
};

// One text laid out as the text source lays it out (the font at an absolute size, wrapped within
// 8,192 pixels), optionally with letter spacing (which the settings do not offer, but which sets
// glyphs closer than their ink), drawn line by line onto a transparent picture that holds its ink
// and logical extent with an 8-pixel margin, as the text source's picture does.
class LinePictures {
 public:
  LinePictures(const Typesetting& typesetting, const std::string& text, int size_px, int letter_spacing_px)
      : layout_(pango_layout_new(typesetting.context())) {
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, double(size_px) * PANGO_SCALE);
    pango_layout_set_font_description(layout_.get(), font);
    pango_font_description_free(font);
    pango_layout_set_width(layout_.get(), 8192 * PANGO_SCALE);
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
    if (letter_spacing_px != 0) {
      PangoAttrList* attributes = pango_attr_list_new();
      pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(letter_spacing_px * PANGO_SCALE));
      pango_layout_set_attributes(layout_.get(), attributes);
      pango_attr_list_unref(attributes);
    }
    pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout_.get(), &ink, &logical);
    left_ = std::min(ink.x, logical.x);
    top_ = std::min(ink.y, logical.y);
    width_ = std::max(ink.x + ink.width, logical.x + logical.width) - left_ + 2 * kMargin;
    height_ = std::max(ink.y + ink.height, logical.y + logical.height) - top_ + 2 * kMargin;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  PangoLayoutLine* line() const { return pango_layout_get_line_readonly(layout_.get(), 0); }

  // Premultiplied BGRA rows of the text in `rgba` (straight) into `pixels`, its origin at a
  // fraction of a pixel, each line by one call of Pango's, or as the text source draws it. (The
  // buffer is reused: a fresh picture of tens of megabytes for each draw made the sweep below
  // spend most of its time faulting pages in.)
  void Draw(const double (&rgba)[4], bool as_the_source_draws, std::vector<std::uint8_t>& pixels) const {
    pixels.assign(std::size_t(width_) * height_ * 4, 0);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, width_, height_, width_ * 4);
    cairo_t* cairo = cairo_create(surface);
    cairo_set_source_rgba(cairo, rgba[0], rgba[1], rgba[2], rgba[3]);
    const double x = kMargin - left_ + kFraction, y = kMargin - top_ + kFraction;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_.get());
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      cairo_move_to(cairo, x + double(logical.x) / PANGO_SCALE,
                    y + double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE);
      if (as_the_source_draws) {
        EXPECT_TRUE(DrawWholeLine(cairo, line, nullptr));
      } else {
        pango_cairo_show_layout_line(cairo, line);
      }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    cairo_surface_flush(surface);
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
  }

 private:
  static constexpr int kMargin = 8;
  static constexpr double kFraction = 301.0 / 1024;  // no whole pixel, nor a 1/256 of one
  std::unique_ptr<PangoLayout, GObjectUnref> layout_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
};

std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

bool HasInk(const std::vector<std::uint8_t>& bgra) {
  for (std::size_t i = 3; i < bgra.size(); i += 4) {
    if (bgra[i] != 0) return true;
  }
  return false;
}

// Empty when the pictures are the same; else how many pixels differ, by how much, the first where.
std::string Difference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual,
                       int width) {
  if (expected == actual) return "";
  std::size_t pixels = 0, first = 0;
  int most = 0;
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    int difference = 0;
    for (std::size_t k = 0; k < 4; ++k) difference = std::max(difference, std::abs(expected[i + k] - actual[i + k]));
    if (difference > 0 && pixels++ == 0) first = i / 4;
    most = std::max(most, difference);
  }
  return std::to_string(pixels) + " pixels differ, by up to " + std::to_string(most) + " levels, the first at " +
         std::to_string(first % width) + "," + std::to_string(first / width);
}

struct Colour {
  const char* name;
  double rgba[4];
};
constexpr Colour kColours[] = {{"opaque", {0.9, 0.55, 0.2, 1.0}}, {"translucent", {0.9, 0.55, 0.2, 0.5}}};

// Drawn as the text source draws it, a line has the very pixels of one draw of it, at every size.
// Drawn in strips of the picture of 4 MiB, each the whole line clipped to its strip (1 to 5
// strips a line over these sizes), 11 of the sweep's drawings differed: the Latin line at 458 lost
// 393 pixels of its first ink row, the Arabic line 13 to 201 pixels at 10 sizes from 234 to 507,
// by up to 255 levels. Drawn in pieces of one glyph each, the rows at one size changed 6 to 539
// pixels by up to 96 levels. With QUARNELO_TEST_TEXT_EVERY_SIZE set, the sweep draws every size in
// both colours (minutes under the sanitizers).
TEST(TextRasterTest, SamePixelsAsOneDrawOfTheLine) {
  struct Case {
    std::string name;
    std::string text;
    int first_size;
    int last_size;
    int letter_spacing_px;
  };
  const std::string arabic =
      "\u0671\u0644\u0652\u062D\u064E\u0645\u0652\u062F\u064F \u0644\u0650\u0644\u0651\u064E\u0647\u0650 "
      "\u0631\u064E\u0628\u0651\u0650 \u0671\u0644\u0652\u0639\u064E\u0670\u0644\u064E\u0645\u0650\u064A\u0646\u064E "
      "\u0671\u0644\u0631\u0651\u064E\u062D\u0652\u0645\u064E\u0670\u0646\u0650 "
      "\u0671\u0644\u0631\u0651\u064E\u062D\u0650\u064A\u0645\u0650 \u0645\u064E\u0670\u0644\u0650\u0643\u0650 "
      "\u064A\u064E\u0648\u0652\u0645\u0650 \u0671\u0644\u062F\u0651\u0650\u064A\u0646\u0650 123 ";
  const Case cases[] = {
      // Swept over sizes: ascenders, descenders, letters set closer than their ink, a swash.
      {"Latin", "The quick brown fox jumps over the lazy dog; Waffle \u0192jord AVAVA glyph Qjy", 24, 512, 0},
      {"Arabic with vowel marks and digits", Repeated(arabic, 3), 24, 512, 0},
      {"combining marks",
       Repeated("e\u0301\u0323 a\u0300\u0316\u0317 Z\u0335\u0321\u0322\u0327 o\u0308\u0304 Quarnelo\u0303\u0330 ", 3),
       24, 512, 0},
      // At one size each.
      {"letters apart", Repeated("Quarnelo fjord WAVE 0123456789 ", 3), 61, 61, 0},
      {"marks on one letter", "e\u0301\u0323 a\u0300\u0316\u0317 Z\u0335\u0321\u0322\u0327 o\u0308\u0304", 56, 56, 0},
      {"Arabic with vowel marks",
       "\u0628\u0650\u0633\u0652\u0645\u0650 \u0627\u0644\u0644\u0651\u064E\u0647\u0650 "
       "\u0627\u0644\u0631\u0651\u064E\u062D\u0652\u0645\u064E\u0646\u0650",
       56, 56, 0},
      {"negative letter spacing", "WAVE Tokyo AVATAR", 56, 56, -12},
      {"two lines, mixed directions", "left \u05E9\u05DC\u05D5\u05DD\n\u0645\u0631\u062D\u0628\u0627 right", 48, 48, 0},
  };
  // Every seventh size by default, in one colour and the other in turn: the sizes where the strips
  // failed the Latin line, 25 apart, fall on every remainder of 7, so any start meets some of them.
  const bool every_size = std::getenv("QUARNELO_TEST_TEXT_EVERY_SIZE") != nullptr;
  const int step = every_size ? 1 : 7;
  const Typesetting typesetting;
  std::vector<std::uint8_t> whole, drawn;
  for (const Case& c : cases) {
    const bool both_colours = every_size || c.first_size == c.last_size;
    // Largest first: the pictures' buffers grow once.
    for (int size = c.last_size - (c.last_size - c.first_size) % step; size >= c.first_size; size -= step) {
      const LinePictures pictures(typesetting, c.text, size, c.letter_spacing_px);
      for (std::size_t k = 0; k < std::size(kColours); ++k) {
        if (!both_colours && k != std::size_t(size / step) % std::size(kColours)) continue;
        SCOPED_TRACE(c.name + " at size " + std::to_string(size) + ", " + kColours[k].name);
        pictures.Draw(kColours[k].rgba, false, whole);
        ASSERT_TRUE(HasInk(whole));
        pictures.Draw(kColours[k].rgba, true, drawn);
        EXPECT_EQ(Difference(whole, drawn, pictures.width()), "");
      }
    }
  }
}

// A raised stop is looked at before the line: nothing is drawn.
TEST(TextRasterTest, AStoppedDrawingDrawsNothing) {
  const Typesetting typesetting;
  const LinePictures pictures(typesetting, "Quarnelo", 40, 0);
  std::vector<std::uint8_t> pixels(std::size_t(pictures.width()) * pictures.height() * 4, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, pictures.width(),
                                                                 pictures.height(), pictures.width() * 4);
  cairo_t* cairo = cairo_create(surface);
  cairo_move_to(cairo, 20, 50);
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(DrawWholeLine(cairo, pictures.line(), &stop));
  cairo_surface_flush(surface);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  EXPECT_FALSE(HasInk(pixels));
}

}  // namespace
}  // namespace quarnelo::capture
