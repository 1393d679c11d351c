// Costs of the capture sources the render thread pays: a test pattern frame against a plain copy
// of a frame of the same size, the first frame after Start, and decoding a 4K image against the
// ffmpeg program decoding it (its user time is reported as the counter "ffmpeg_user_ms"). And the
// text source's drawing thread: sixteen lines of fifteen W at the largest size (a picture of about
// 7,600 x 8,192) drawn as the source draws them, a line at a time with the stop looked at before
// each, against each line drawn by Pango onto the same picture; aim: at most 1.1x.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/sources.h"
#include "capture/text_raster.h"

namespace quarnelo::capture {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

std::unique_ptr<platform::RenderDevice> Device() {
  auto device = platform::RenderDevice::Create({1, false});
  return device.ok() ? std::move(device).value() : nullptr;
}

void BM_MemcpyFrame1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame1080p);

void BM_TestPatternFrame1080p(benchmark::State& state) {
  auto device = Device();
  auto source = CreateTestPatternSource(kWidth, kHeight);
  if (!device || source.failed() || source.value()->Start(device.get(), &device->context()).failed()) {
    state.SkipWithError("no source");
    return;
  }
  benchmark::DoNotOptimize(source.value()->CurrentFrame());
  for (auto _ : state) benchmark::DoNotOptimize(source.value()->CurrentFrame());
}
BENCHMARK(BM_TestPatternFrame1080p);

// The first CurrentFrame after Start (Start itself creates and paints the texture).
void BM_TestPatternFirstFrame1080p(benchmark::State& state) {
  auto device = Device();
  for (auto _ : state) {
    state.PauseTiming();
    auto source = CreateTestPatternSource(kWidth, kHeight);
    if (source.failed() || source.value()->Start(device.get(), &device->context()).failed()) {
      state.SkipWithError("no source");
      return;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(source.value()->CurrentFrame());
    state.PauseTiming();
    source.value().reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TestPatternFirstFrame1080p);

double ChildUserMilliseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
}

// A 4K picture written by the ffmpeg program from its test source (with alpha for PNG).
void BM_CreateImageSource4k(benchmark::State& state, const std::string& extension, const std::string& filter) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quarnelo-bench-" + std::to_string(::getpid()) + "." + extension)).string();
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x2160 -frames:v 1 " +
                           filter + " '" + path + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not write the picture");
    return;
  }
  for (auto _ : state) {
    auto source = CreateImageSource(path);
    if (source.failed()) {
      state.SkipWithError(source.error().code.c_str());
      break;
    }
    benchmark::DoNotOptimize(source.value().get());
  }
  const std::string decode = "ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt bgra -y /dev/null";
  const double before = ChildUserMilliseconds();
  if (std::system(decode.c_str()) == 0) state.counters["ffmpeg_user_ms"] = ChildUserMilliseconds() - before;
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_CreateImageSource4k, png_alpha, "png", "-vf format=rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CreateImageSource4k, jpeg, "jpg", "-q:v 2")->Unit(benchmark::kMillisecond);

// The large text's lines on a picture that holds them, drawn as the text source draws them or
// each by one call of Pango's.
void BM_DrawLargeTextLines(benchmark::State& state, bool as_the_source_draws) {
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(map);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
  pango_font_description_set_absolute_size(font, 512.0 * PANGO_SCALE);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  std::string text;
  for (int line = 0; line < 16; ++line) text += std::string(15, 'W') + "\n";
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, logical.width + 16, 8192);
  cairo_t* cairo = cairo_create(surface);
  const std::atomic<bool> stop{false};
  const auto draw = [&] {
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      cairo_move_to(cairo, 8, 8 + double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE);
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      if (as_the_source_draws) {
        (void)DrawWholeLine(cairo, line, &stop);
      } else {
        pango_cairo_show_layout_line(cairo, line);
      }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    cairo_surface_flush(surface);
  };
  draw();  // the glyph images are made once, outside the timing, for either row
  for (auto _ : state) draw();
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  g_object_unref(layout);
  pango_font_description_free(font);
  g_object_unref(context);
  g_object_unref(map);
}
BENCHMARK_CAPTURE(BM_DrawLargeTextLines, as_the_source_draws, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DrawLargeTextLines, one_pango_draw, false)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnelo::capture
