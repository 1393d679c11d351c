#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/sources.h"
#include "capture/text_raster.h"
#include "support/eventually.h"
#include "support/text_drawing_suppressions.h"

namespace quarnelo::capture {
namespace {

class TextSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }
  // The first frame that shows the source's picture, once its drawing thread has drawn it.
  static CaptureFrame Shown(CaptureSource& source) {
    CaptureFrame frame;
    // A picture of 8,192 x 8,192 at the largest size takes a few seconds to draw on a busy machine.
    EXPECT_TRUE(test::Eventually([&] { return (frame = source.CurrentFrame()).view != nullptr; },
                                 std::chrono::seconds(60)));
    return frame;
  }
  // Creates and starts a text source; the frame that first shows its picture.
  CaptureFrame Draw(const std::string& spec) {
    auto source = CreateTextSource(spec);
    EXPECT_TRUE(source.ok()) << spec;
    if (source.failed()) return {};
    sources_.push_back(std::move(source).value());
    const Status status = sources_.back()->Start(device_.get(), &device_->context());
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().code);
    return Shown(*sources_.back());
  }
  std::unique_ptr<platform::RenderDevice> device_;
  std::vector<std::unique_ptr<CaptureSource>> sources_;
};

TEST_F(TextSourceTest, PictureHasATransparentMarginAndThePremultipliedColour) {
  const CaptureFrame frame = Draw("t=Quarnelo%20W&size=64&color=ff000080");
  ASSERT_NE(frame.view, nullptr);
  EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
  EXPECT_EQ(frame.pixel_format, kPixelFormatBgra);
  EXPECT_GT(frame.width, 64u);
  EXPECT_GT(frame.height, 64u);
  int covered = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.view->row(y);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      const bool margin = x < 8 || y < 8 || x >= frame.width - 8 || y >= frame.height - 8;
      if (margin) {
        ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
      }
      // Premultiplied: no channel above alpha. Fully covered pixels are the colour itself.
      ASSERT_LE(p[2], p[3]) << x << "," << y;
      if (p[3] == 128) {
        ++covered;
        EXPECT_NEAR(p[2], 128, 1);
        EXPECT_LE(p[1], 1);
        EXPECT_LE(p[0], 1);
      }
    }
  }
  EXPECT_GT(covered, 100);
}

TEST_F(TextSourceTest, Sizes) {
  struct Case {
    std::string name;
    std::string spec;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"only spaces", "t=%20%20%20&size=40", 16},
      {"invalid UTF-8 is laid out empty", "t=%FF%FE&size=40", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFrame frame = Draw(c.spec);
    ASSERT_NE(frame.view, nullptr);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_GT(frame.height, 40u + 16u);  // one line of the font plus the margins
  }
  EXPECT_GT(Draw("t=Hello&size=48&bold=1").width, Draw("t=Hello&size=48").width);
  // Lines wrap inside the 8,192-pixel layout box, and the picture is clamped to 8,192. (Narrow
  // pictures keep the drawing short: its cost grows with the area the glyphs cover.)
  const CaptureFrame wide = Draw("t=" + std::string(3000, 'W') + "&size=24");
  EXPECT_LE(wide.width, 8192u);
  EXPECT_GT(wide.width, 4096u);
  std::string column;
  for (int line = 0; line < 20; ++line) column += "W%0A";
  const CaptureFrame tall = Draw("t=" + column + "&size=512");
  EXPECT_LT(tall.width, 1024u);
  EXPECT_EQ(tall.height, 8192u);
}

TEST_F(TextSourceTest, Failures) {
  auto bad = CreateTextSource("t=x&size=7");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().code, "capture.bad_text");
  EXPECT_EQ(bad.error().message, "A text source needs some words, and a size between 8 and 512");

  auto font = CreateTextSource("t=x&font=%FF");
  ASSERT_TRUE(font.ok());
  const Status status = font.value()->Start(device_.get(), &device_->context());
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "capture.text_font");
  EXPECT_EQ(status.error().message, "That font could not be used. Try another one");
  EXPECT_EQ(font.value()->CurrentFrame().view, nullptr);

  const Status no_device = font.value()->Start(nullptr, nullptr);
  ASSERT_TRUE(no_device.failed());
  EXPECT_EQ(no_device.error().code, "capture.no_device");
}

TEST_F(TextSourceTest, StopAndStartDrawAgain) {
  auto source = CreateTextSource("t=again");
  ASSERT_TRUE(source.ok());
  CaptureSource& s = *source.value();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  const std::uint32_t width = Shown(s).width;
  s.Stop();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  EXPECT_EQ(Shown(s).width, width);
  EXPECT_EQ(s.FrameCount(), 2u);
  EXPECT_TRUE(s.IsHealthy());
  EXPECT_EQ(s.LastError(), "");
}

TEST_F(TextSourceTest, StartHandsALongDrawingOffAndStopGivesItUp) {
  // Drawing this takes a second or more of CPU, dozens of frames: Start returns without the
  // picture, which the render thread would otherwise wait for. Stop ends the drawing between two
  // lines, which is no failure of the source.
  auto source = CreateTextSource("t=" + std::string(4000, 'W') + "&size=512");
  ASSERT_TRUE(source.ok());
  CaptureSource& s = *source.value();
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  s.Stop();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  EXPECT_TRUE(s.IsHealthy());
  EXPECT_EQ(s.LastError(), "");
  EXPECT_EQ(s.FrameCount(), 0u);
}

// Stopped while it lays its text out, which cannot be interrupted (6,000 narrow letters at the
// largest size wrap into some 110 lines, each shaped again from where the last one ended: about a
// second), a source starts again beside that layout instead of waiting for it, and hands the
// layouts over with the turns they hold: destroying the source then waits for nothing, destroying
// what it handed over waits for them. Joining its drawing instead, a Start after a Stop waited
// out the layout, and so did the source's destruction, on the render thread.
TEST_F(TextSourceTest, AStopHandsAnUnfinishedLayoutOver) {
  auto source = CreateTextSource("t=" + std::string(6000, 'i') + "&size=512");
  ASSERT_TRUE(source.ok());
  CaptureSource& s = *source.value();
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  ASSERT_TRUE(test::Eventually([] { return TextDrawingsAtWork() == 1; }));
  s.Stop();
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(test::Eventually([] { return TextDrawingsAtWork() == 2; }));
  s.Stop();
  std::unique_ptr<UnfinishedWork> work = s.TakeUnfinishedWork();
  ASSERT_NE(work, nullptr);
  source.value().reset();
  EXPECT_FALSE(work->Ended());
  EXPECT_EQ(TextDrawingsAtWork(), 2u);
  work.reset();
  EXPECT_EQ(TextDrawingsAtWork(), 0u);
}

// Sixteen lines of fifteen W at the largest size: a picture of about 7,600 x 8,192, a quarter of
// a gigabyte, drawn a line at a time (the lines that fit in it).
std::string LargeText() {
  std::string lines;
  for (int line = 0; line < 16; ++line) lines += std::string(15, 'W') + "%0A";
  return "t=" + lines + "&size=512";
}

// Stopped anywhere in its drawing, a source ends within the line under way: after the stop is
// raised at most one more line is begun (one whose start raced the stop, which then looks at it
// before drawing). Where a stop lands is chosen by the lines already begun, not by time, so a busy
// machine moves neither the stop nor the judgement. A drawing that went on to its end after a stop
// begins the rest of its lines. That a line's own pieces (its rows mapped a few MiB at a time, the
// line drawn in one call) look at the stop is for their own tests: TextureTest and TextRasterTest.
TEST_F(TextSourceTest, AStopIsSeenWithinALineWhereverTheDrawingIs) {
  std::uint64_t lines = 0;  // in a whole drawing: what the stops below are counted against
  {
    auto source = CreateTextSource(LargeText());
    ASSERT_TRUE(source.ok());
    const std::uint64_t before = TextLinesBegun();
    ASSERT_TRUE(source.value()->Start(device_.get(), &device_->context()).ok());
    ASSERT_EQ(Shown(*source.value()).height, 8192u);
    lines = TextLinesBegun() - before;
    ASSERT_GE(lines, 8u);
  }
  std::uint64_t stopped_with_lines_to_go = 0;
  for (std::uint64_t stop_after = 0; stop_after < lines; ++stop_after) {
    SCOPED_TRACE("stopped once " + std::to_string(stop_after) + " lines were begun");
    auto source = CreateTextSource(LargeText());
    ASSERT_TRUE(source.ok());
    const std::uint64_t first = TextLinesBegun();
    ASSERT_TRUE(source.value()->Start(device_.get(), &device_->context()).ok());
    // Watched closely: a wait of the usual 10 ms would let lines go by.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (TextLinesBegun() - first < stop_after) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the drawing did not go on";
      std::this_thread::yield();
    }
    source.value()->Stop();
    const std::uint64_t at_stop = TextLinesBegun() - first;
    source.value().reset();  // waits for the drawing thread
    const std::uint64_t begun = TextLinesBegun() - first;
    EXPECT_LE(begun - at_stop, 1u) << "begun " << begun << " of " << lines << ", " << at_stop << " at the stop";
    if (at_stop + 1 < lines) ++stopped_with_lines_to_go;
  }
  // The case itself: stops that left more than a line to draw.
  EXPECT_GE(stopped_with_lines_to_go, lines / 2);
}

// Texts beyond the turns of drawing at once wait for theirs and are all drawn, while those stopped
// meanwhile, waiting or drawing, give their turns up: none is held once the sources are gone.
TEST_F(TextSourceTest, MoreTextsThanTurnsAreAllDrawn) {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (unsigned i = 0; i < 3 * kTextDrawingsAtOnce; ++i) {
    auto source = CreateTextSource("t=" + std::string(40, 'W') + "&size=" + std::to_string(100 + i));
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(source.value()->Start(device_.get(), &device_->context()).ok());
    sources.push_back(std::move(source).value());
    EXPECT_LE(TextDrawingsAtWork(), kTextDrawingsAtOnce);
  }
  for (std::size_t i = 1; i < sources.size(); i += 2) sources[i]->Stop();
  for (std::size_t i = 0; i < sources.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_NE(Shown(*sources[i]).view, nullptr);
  }
  for (std::size_t i = 1; i < sources.size(); i += 2) {
    EXPECT_EQ(sources[i]->CurrentFrame().view, nullptr);
    EXPECT_EQ(sources[i]->LastError(), "");
  }
  sources.clear();
  EXPECT_EQ(TextDrawingsAtWork(), 0u);
}

// Sum of the alpha of every pixel: how much ink a picture holds.
double Ink(const std::uint8_t* bgra, std::size_t bytes) {
  double sum = 0;
  for (std::size_t i = 3; i < bytes; i += 4) sum += bgra[i];
  return sum;
}

// The ink of `text` laid out by Pango on its own, without a width and far from every edge of a
// surface much larger than the text: all of it, whatever the direction, for a picture to hold.
double ReferenceInk(const std::string& text, int size_px) {
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(map);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif");
  pango_font_description_set_absolute_size(font, double(size_px) * PANGO_SCALE);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  const int width = 3 * logical.width + 4 * size_px;
  const int height = 3 * logical.height + 4 * size_px;
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                 width, height, width * 4);
  cairo_t* cairo = cairo_create(surface);
  cairo_move_to(cairo, logical.width + 2 * size_px, logical.height + 2 * size_px);
  pango_cairo_show_layout(cairo, layout);
  cairo_surface_flush(surface);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  g_object_unref(layout);
  pango_font_description_free(font);
  cairo_font_options_destroy(options);
  g_object_unref(context);
  g_object_unref(map);
  return Ink(pixels.data(), pixels.size());
}

TEST(TextPictureTest, HoldsTheWholeTextInEveryDirection) {
  const std::string cases[] = {
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD",             // Hebrew
      "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",  // Arabic
      "abc \u05E9\u05DC\u05D5\u05DD",                                        // mixed, left to right
      "\u05E9\u05DC\u05D5\u05DD abc",                                        // mixed, right to left
      "\u05E9\u05DC\u05D5\u05DD\nleft to right, longer\nabc \u05D0",      // lines of both kinds
      "Quarnelo fjord",                                                          // left to right
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TextSourceSpec spec;
    spec.text = text;
    spec.size = 64;
    Result<std::unique_ptr<platform::Texture>> picture = RenderTextPicture(spec);
    ASSERT_TRUE(picture.ok()) << picture.error().code;
    const platform::Texture& texture = **picture;
    const std::uint32_t width = texture.width();
    const std::uint32_t height = texture.height();
    ASSERT_GT(width, 16u);
    // Nothing reaches the margin, and nothing was lost beyond it: the picture holds as much ink as
    // the text has.
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (x >= 8 && y >= 8 && x < width - 8 && y < height - 8) continue;
        ASSERT_EQ(texture.row(y)[4 * x + 3], 0) << x << "," << y;
      }
    }
    const double reference = ReferenceInk(text, spec.size);
    ASSERT_GT(reference, 0);
    EXPECT_NEAR(Ink(texture.data(), texture.size_bytes()) / reference, 1.0, 0.03);
  }
}

}  // namespace
}  // namespace quarnelo::capture
