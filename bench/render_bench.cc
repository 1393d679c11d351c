// Costs of the CPU renderer against a one-thread memcpy of the same bytes in the same run:
// compositor draws (opaque 1:1, premultiplied at half opacity, bilinear 720p -> 1080p, NV12, packed
// UYVY), each filter, publishing into a shared texture, one frame's capture and composition of N
// items x M filters, and the render loop itself at 1080p60 (one scene of 8 items with 3 filters
// each on screen, 3 scenes of 8 plain items off screen) reporting its mean frame work and late
// frames over 600 frames. Every draw and filter uses the device's bands (one per hardware thread).
// Draws and filters report wall time, and as CPU time the whole process's (the bands' work
// included), which a busy machine inflates less.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "platform/shared_texture.h"
#include "render/compositor.h"
#include "render/filter_chain.h"
#include "render/frame_pacing.h"
#include "render/preview_renderer.h"
#include "render/scene_sources.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

using platform::TextureFormat;

struct Size {
  std::uint32_t width, height;
};
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

Size SizeArg(const benchmark::State& state) { return kSizes[state.range(0)]; }

// QUARNELO_BENCH_BANDS picks the band count (default: one per hardware thread); one band shows a
// kernel's own cost when the machine is busy and band joins wait for the scheduler.
platform::RenderDevice& Device() {
  static std::unique_ptr<platform::RenderDevice> device = [] {
    const char* bands = std::getenv("QUARNELO_BENCH_BANDS");
    auto made = platform::RenderDevice::Create({bands != nullptr ? static_cast<unsigned>(std::atoi(bands)) : 0u, false});
    return made.ok() ? std::move(made).value() : nullptr;
  }();
  return *device;
}

std::unique_ptr<platform::Texture> Filled(TextureFormat format, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t seed) {
  auto texture = Device().CreateTexture(format, width, height, "bench.texture", "bench");
  if (texture.failed()) return nullptr;
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < texture.value()->size_bytes(); ++i) {
    state = state * 1664525u + 1013904223u;
    texture.value()->data()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return std::move(texture).value();
}

// A BGRA picture whose alpha is premultiplied-valid (colour <= alpha).
std::unique_ptr<platform::Texture> Premultiplied(std::uint32_t width, std::uint32_t height) {
  auto texture = Filled(TextureFormat::kBgra8, width, height, 11);
  for (std::size_t i = 0; i < texture->size_bytes(); i += 4) {
    std::uint8_t* p = texture->data() + i;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
  }
  return texture;
}

void Memcpy(benchmark::State& state) {
  const Size size = SizeArg(state);
  std::vector<std::uint8_t> from(std::size_t{size.width} * size.height * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(Memcpy)->Arg(0)->Arg(1);

enum Layer { kOpaque, kHalfPremultiplied, kBilinear720, kNv12, kUyvy, kPremultipliedHalfDown };

// One draw onto a canvas of the benchmark's size.
void Compose(benchmark::State& state, Layer layer) {
  const Size size = SizeArg(state);
  auto canvas = Device().CreateTexture(TextureFormat::kBgra8, size.width, size.height, "bench.canvas", "bench");
  std::vector<std::unique_ptr<platform::Texture>> planes;
  PictureRef picture{nullptr, nullptr, size.width, size.height, 0, 0, false};
  float opacity = 1.0f;
  switch (layer) {
    case kOpaque:
      planes.push_back(Filled(TextureFormat::kBgra8, size.width, size.height, 1));
      break;
    case kHalfPremultiplied:
      planes.push_back(Premultiplied(size.width, size.height));
      picture.alpha_mode = 1;
      opacity = 0.5f;
      break;
    case kBilinear720:
      picture.width = size.width * 2 / 3;
      picture.height = size.height * 2 / 3;
      planes.push_back(Filled(TextureFormat::kBgra8, picture.width, picture.height, 2));
      break;
    case kNv12:
      planes.push_back(Filled(TextureFormat::kR8, size.width, size.height, 3));
      planes.push_back(Filled(TextureFormat::kR8G8, size.width / 2, size.height / 2, 4));
      picture.pixel_format = 1;
      break;
    case kUyvy:
      planes.push_back(Filled(TextureFormat::kRgba8, size.width / 2, size.height, 5));
      picture.pixel_format = 2;
      break;
    case kPremultipliedHalfDown:  // a filtered item in a quarter box
      planes.push_back(Premultiplied(size.width, size.height));
      picture.alpha_mode = 1;
      break;
  }
  picture.view = planes[0]->view();
  if (planes.size() > 1) picture.chroma = planes[1]->view();
  Compositor compositor;
  if (canvas.failed() || compositor.Create(&Device(), &Device().context()).failed()) {
    state.SkipWithError("no canvas");
    return;
  }
  compositor.Begin(canvas.value().get(), size.width, size.height, 0x808080);
  const float scale = layer == kPremultipliedHalfDown ? 0.5f : 1.0f;
  const DrawRect rect{0, 0, static_cast<float>(size.width) * scale, static_cast<float>(size.height) * scale};
  compositor.Draw(picture, rect, opacity, kShapeRectangle);  // the clear and first touches out of the timing
  compositor.Flush();
  for (auto _ : state) {
    compositor.Draw(picture, rect, opacity, kShapeRectangle);
    compositor.Flush();
    benchmark::ClobberMemory();
  }
  compositor.End();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canvas.value()->size_bytes()));
}
BENCHMARK_CAPTURE(Compose, opaque_1to1, kOpaque)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Compose, premultiplied_half_opacity, kHalfPremultiplied)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Compose, bilinear_two_thirds_up, kBilinear720)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Compose, nv12, kNv12)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Compose, uyvy, kUyvy)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Compose, premultiplied_half_down, kPremultipliedHalfDown)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();

// One filter over an opaque BGRA picture of the benchmark's size.
void Filter(benchmark::State& state, FilterKind kind, const char* params) {
  const Size size = SizeArg(state);
  auto input = Filled(TextureFormat::kBgra8, size.width, size.height, 6);
  FilterPipeline pipeline;
  if (CreateFilterPipeline(pipeline, &Device(), &Device().context()).failed()) {
    state.SkipWithError("no pipeline");
    return;
  }
  FilterChain chain;
  chain.SetPipeline(&pipeline);
  chain.Configure({{"f", kind, params, true}});
  const PictureRef picture{input->view(), nullptr, size.width, size.height, 0, 0, false};
  benchmark::DoNotOptimize(chain.Apply(picture));  // working textures made out of the timing
  for (auto _ : state) benchmark::DoNotOptimize(chain.Apply(picture));
  if (!chain.LastError().empty()) state.SkipWithError(chain.LastError().c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size_bytes()));
}
BENCHMARK_CAPTURE(Filter, crop, kFilterCrop, "l=16&t=16&r=16&b=16")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, chroma_key, kFilterChromaKey, "")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, luma_key, kFilterLumaKey, "")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, colour_key, kFilterColorKey, "")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, colour_correction, kFilterColorCorrection, "gamma=1.2&contrast=0.1")
    ->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, sharpen, kFilterSharpen, "")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, blur_8, kFilterBlur, "radius=8")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Filter, blur_20, kFilterBlur, "radius=20")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();

// Acquire with key 0, copy the canvas, release with key 1; the reader's turn is not timed.
void Publish(benchmark::State& state) {
  const Size size = SizeArg(state);
  const std::string name = "QuarneloBench.publish." + std::to_string(::getpid());
  auto writer = platform::SharedTexture::Create(name, size.width, size.height);
  auto canvas = Filled(TextureFormat::kBgra8, size.width, size.height, 7);
  if (writer.failed()) {
    state.SkipWithError("no shared texture");
    return;
  }
  auto reader = platform::SharedTexture::Open(name);
  std::memset(writer->pixels(), 0, canvas->size_bytes());  // first touches out of the timing
  for (auto _ : state) {
    auto acquired = writer->Acquire(0, 0);
    std::memcpy(writer->pixels(), canvas->data(), canvas->size_bytes());
    (void)writer->Release(1);
    benchmark::DoNotOptimize(acquired);
    state.PauseTiming();
    (void)reader->Acquire(1, 0);
    (void)reader->Release(0);
    state.ResumeTiming();
  }
  (void)writer->Unlink();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canvas->size_bytes()));
}
BENCHMARK(Publish)->Arg(0)->Arg(1)->UseRealTime();

// Filter lists of M entries, cycling through the kinds a live scene typically stacks.
std::vector<VideoFilterSpec> Filters(std::int64_t count) {
  const std::pair<FilterKind, const char*> cycle[] = {
      {kFilterChromaKey, ""}, {kFilterColorCorrection, "gamma=1.2"}, {kFilterSharpen, ""},
      {kFilterLumaKey, ""},   {kFilterColorKey, ""},                {kFilterCrop, "l=8&r=8"}};
  std::vector<VideoFilterSpec> filters;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& [kind, params] = cycle[i % std::size(cycle)];
    filters.push_back({"", kind, params, true});
  }
  return filters;
}

// N test-pattern items in a grid of quarter-canvas boxes, each with `filters`.
void FillScene(Scene& scene, std::int64_t items, const std::vector<VideoFilterSpec>& filters) {
  for (std::int64_t i = 0; i < items; ++i) {
    const std::int32_t x = static_cast<std::int32_t>(i % 2) * 960, y = static_cast<std::int32_t>(i / 2 % 2) * 540;
    auto added = scene.AddItem(1, "test-pattern:default", "Pattern", {x, y, 960, 540, false});
    if (added.ok() && !filters.empty()) (void)scene.SetItemFilters(added->config.item_id, filters);
  }
}

// One frame's work for N items x M filters at 1080p: capture and filter every item, compose the
// program scene (the loop's steps 5 to 9, without pacing or publishing).
void FrameWork(benchmark::State& state) {
  const std::int64_t items = state.range(0), filters = state.range(1);
  SceneSwitcher switcher(1920, 1080, "Bench");
  FillScene(*switcher.EditScene(), items, Filters(filters));
  FilterPipeline pipeline;
  Compositor compositor;
  auto canvas = Device().CreateTexture(TextureFormat::kBgra8, 1920, 1080, "bench.canvas", "bench");
  if (CreateFilterPipeline(pipeline, &Device(), &Device().context()).failed() ||
      compositor.Create(&Device(), &Device().context()).failed() || canvas.failed()) {
    state.SkipWithError("no device");
    return;
  }
  ItemRuntimes runtimes({}, &pipeline, &Device(), &Device().context(), "");
  std::vector<FrameScene> scenes;
  std::unordered_map<std::string, PictureRef> frames;
  runtimes.CaptureScenes(switcher, scenes, frames);  // sources started out of the timing
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    runtimes.CaptureScenes(switcher, scenes, frames);
    compositor.Begin(canvas.value().get(), 1920, 1080, 0);
    for (const SceneItem& item : scenes[0].snapshot.items) {
      const auto found = frames.find(item.config.item_id);
      if (found == frames.end()) continue;
      const SceneItemTransform& t = item.config.transform;
      compositor.Draw(found->second,
                      FitRect({t.x, t.y, t.width, t.height, false}, found->second.width, found->second.height, 1920, 1080),
                      1.0f, kShapeRectangle);
    }
    compositor.End();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.counters["period_fraction_at_60"] = spent.count() / static_cast<double>(state.iterations()) * 60.0;
}
BENCHMARK(FrameWork)
    ->ArgsProduct({{1, 2, 4, 8, 16}, {1, 3, 6, 12}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The render loop itself for 600 frames at 1080p60: one scene of 8 items with chroma key, colour
// correction and sharpen on screen, three scenes of 8 plain items off screen, a reader taking
// every frame. Reports the mean frame work as a fraction of the period and the late frames.
void RenderLoop1080p60(benchmark::State& state) {
  SceneSwitcher switcher(1920, 1080, "On screen");
  FillScene(*switcher.EditScene(), 8,
            {{"", kFilterChromaKey, "", true}, {"", kFilterColorCorrection, "gamma=1.2", true}, {"", kFilterSharpen, "", true}});
  for (int i = 0; i < 3; ++i) {
    auto created = switcher.CreateScene("Off screen");
    if (created.failed()) continue;
    for (const auto& scene : switcher.Scenes()) {
      if (scene->Revision() == 0) FillScene(*scene, 8, {});
    }
  }
  std::mutex mutex;
  std::vector<PreviewMetricsSample> samples;
  PreviewRenderer renderer(&switcher, [&](const PreviewMetricsSample& sample) {
    std::lock_guard lock(mutex);
    samples.push_back(sample);
  });
  for (auto _ : state) {
    samples.clear();
    auto started = renderer.StartPreview({1920, 1080, 60, u"", false});
    if (started.failed()) {
      state.SkipWithError("no preview");
      return;
    }
    auto reader = platform::SharedTexture::Open(started->shared_texture_name);
    std::atomic<bool> done{false};
    std::thread shell([&] {
      while (!done.load()) {
        auto got = reader->Acquire(1, 50);
        if (got.ok() && *got != platform::KeyedMutexAcquire::kTimeout) (void)reader->Release(0);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10'050));  // 600 frames and the last sample
    renderer.StopPreview();
    done.store(true);
    shell.join();
  }
  std::lock_guard lock(mutex);
  // Also without the first second, whose first frame starts all 32 sources (and faults in their
  // pictures): what the loop costs once running.
  double work_us = 0, steady_work_us = 0;
  std::uint64_t frames = 0, steady_frames = 0, late = 0, first_late = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const PreviewMetricsSample& sample = samples[i];
    const double work = static_cast<double>(sample.frame_time_avg_us) * sample.frames_last_second;
    work_us += work;
    frames += sample.frames_last_second;
    late = sample.late_frames;
    if (i == 0) {
      first_late = sample.late_frames;
      continue;
    }
    steady_work_us += work;
    steady_frames += sample.frames_last_second;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["mean_work_period_fraction"] = frames == 0 ? 0 : work_us / frames / (1e6 / 60);
  state.counters["late_frames"] = static_cast<double>(late);
  state.counters["steady_mean_work_period_fraction"] = steady_frames == 0 ? 0 : steady_work_us / steady_frames / (1e6 / 60);
  state.counters["steady_late_frames"] = static_cast<double>(late - first_late);
}
BENCHMARK(RenderLoop1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quarnelo::render
