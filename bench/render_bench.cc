// Costs of the CPU renderer against a one-thread memcpy of the same bytes in the same run:
// compositor draws (opaque 1:1, premultiplied at half opacity, bilinear 720p -> 1080p, NV12, packed
// UYVY), each filter on BGRA, NV12 and packed UYVY pictures and on a colour source's 2 x 2 texture
// shown at the benchmark's size, the plug-in stage's copy pass on each, publishing into a shared
// texture, one frame's capture and composition of N items x M filters, and the render loop itself
// at 1080p60 (one scene of 8 items with 3 filters each on screen, 3 scenes of 8 plain items off
// screen) reporting its mean frame work, its CPU time per frame and late frames over 600 frames.
// Every draw and filter uses the device's bands (one per hardware thread). Draws and filters
// report wall time, and as CPU time the whole process's (the bands' work included), which a busy
// machine inflates less; filters and copies also report their wall time over the memcpy's
// ("vs_memcpy"). `BandJob` times handing one job to the bands, which every draw and pass pays.
//
// Figures of one kind (names end in the timing's suffixes, so anchor on the size argument):
// --benchmark_filter='^(Filter|PluginCopy).*/0/' (every filter and copy at 1080p; 'FilterNv12/' and
// so on for one input), '^FrameWork/8/3/' (the 8 x 3 frame's wall and CPU time), 'RenderLoop1080p60'.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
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

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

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

// What handing a job of 1080 rows to the bands costs: with no work (arg 0), the hand-out and the
// wait alone; with a millisecond of work spread evenly over the rows (arg 1), also how late the
// workers start and how evenly they end. Every pass of every filter and draw is such a job.
void BandJob(benchmark::State& state) {
  const auto per_row = std::chrono::nanoseconds(state.range(0) == 0 ? 0 : 1000);
  auto rows = [per_row](std::uint32_t begin, std::uint32_t end) {
    const auto until = std::chrono::steady_clock::now() + per_row * (end - begin);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (auto _ : state) Device().ParallelRows(1080, rows);
  state.counters["bands"] = Device().band_count();
}
BENCHMARK(BandJob)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();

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

// The fastest of a few one-thread copies of `bytes` bytes, measured once per size in this run: what
// the filters' times are compared with ("vs_memcpy").
double MemcpySeconds(std::size_t bytes) {
  static std::mutex mutex;
  static std::unordered_map<std::size_t, double> measured;
  std::lock_guard lock(mutex);
  if (const auto found = measured.find(bytes); found != measured.end()) return found->second;
  std::vector<std::uint8_t> from(bytes, 7), to(bytes);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return measured[bytes] = best;
}

// What a filter reads: an opaque BGRA picture of the benchmark's size, the same size as NV12 (limited
// range) or packed UYVY, or a colour source's 2 x 2 texture shown at that size.
enum class Input { kBgra, kNv12, kUyvy, kColour };

struct FilterInput {
  std::vector<std::unique_ptr<platform::Texture>> planes;
  PictureRef picture;
};

FilterInput MakeFilterInput(Input input, Size size) {
  FilterInput made;
  PictureRef& picture = made.picture;
  picture = {nullptr, nullptr, size.width, size.height, 0, 0, false};
  switch (input) {
    case Input::kBgra:
      made.planes.push_back(Filled(TextureFormat::kBgra8, size.width, size.height, 6));
      break;
    case Input::kNv12:
      made.planes.push_back(Filled(TextureFormat::kR8, size.width, size.height, 3));
      made.planes.push_back(Filled(TextureFormat::kR8G8, size.width / 2, size.height / 2, 4));
      picture.pixel_format = 1;
      break;
    case Input::kUyvy:
      made.planes.push_back(Filled(TextureFormat::kRgba8, size.width / 2, size.height, 5));
      picture.pixel_format = 2;
      break;
    case Input::kColour: {
      made.planes.push_back(Filled(TextureFormat::kBgra8, 2, 2, 0));
      const std::uint8_t texel[4] = {0x40, 0xC0, 0x20, 0xFF};  // an opaque green-ish colour, as a colour source keeps it
      for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 2; ++x) std::memcpy(made.planes[0]->row(y) + 4 * x, texel, 4);
      }
      break;
    }
  }
  picture.view = made.planes[0]->view();
  if (made.planes.size() > 1) picture.chroma = made.planes[1]->view();
  return made;
}

// Times `run` per iteration; its bytes and its ratio to a one-thread memcpy of `bytes` bytes.
template <typename Fn>
void TimeAgainstMemcpy(benchmark::State& state, std::size_t bytes, const Fn& run) {
  run();  // working textures made and first touched out of the timing
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["vs_memcpy"] = spent / static_cast<double>(state.iterations()) / MemcpySeconds(bytes);
}

// One filter over a picture of the benchmark's size (`input`), into a BGRA picture of that size.
void Filter(benchmark::State& state, FilterKind kind, const char* params, Input input) {
  const Size size = SizeArg(state);
  const FilterInput in = MakeFilterInput(input, size);
  FilterPipeline pipeline;
  if (CreateFilterPipeline(pipeline, &Device(), &Device().context()).failed()) {
    state.SkipWithError("no pipeline");
    return;
  }
  FilterChain chain;
  chain.SetPipeline(&pipeline);
  chain.Configure({{"f", kind, params, true}});
  TimeAgainstMemcpy(state, std::size_t{size.width} * size.height * 4,
                    [&] { benchmark::DoNotOptimize(chain.Apply(in.picture)); });
  if (!chain.LastError().empty()) state.SkipWithError(chain.LastError().c_str());
}

// The plug-in stage's copy pass: the picture as premultiplied BGRA for the host, whatever it was.
void PluginCopy(benchmark::State& state, Input input) {
  const Size size = SizeArg(state);
  const FilterInput in = MakeFilterInput(input, size);
  auto target = Device().CreateTexture(TextureFormat::kBgra8, size.width, size.height, "bench.target", "bench");
  if (target.failed()) {
    state.SkipWithError("no target");
    return;
  }
  FilterConstants k;
  k.texel[0] = 1.0f / static_cast<float>(size.width), k.texel[1] = 1.0f / static_cast<float>(size.height);
  k.texel[2] = static_cast<float>(size.width), k.texel[3] = static_cast<float>(size.height);
  k.flags[1] = static_cast<float>(in.picture.pixel_format);
  TimeAgainstMemcpy(state, target.value()->size_bytes(),
                    [&] { RunFilterProgram(Device(), kFilterKindPlugin, k, in.picture, *target.value()); });
}

// Filter/<kind>/<size> reads BGRA at its own size (as before), FilterNv12/, FilterUyvy/ and
// FilterColour/ the other inputs; PluginCopy/<input>/<size> the plug-in stage's copy pass. Select
// with --benchmark_filter (for example 'Filter.*/0$' for every filter at 1080p).
const int kFilterBenchmarks = [] {
  const std::pair<const char*, Input> inputs[] = {
      {"Filter", Input::kBgra}, {"FilterNv12", Input::kNv12}, {"FilterUyvy", Input::kUyvy}, {"FilterColour", Input::kColour}};
  struct Kind {
    const char* name;
    FilterKind kind;
    const char* params;
  };
  const Kind kinds[] = {{"crop", kFilterCrop, "l=16&t=16&r=16&b=16"},
                        {"chroma_key", kFilterChromaKey, ""},
                        {"luma_key", kFilterLumaKey, ""},
                        {"colour_key", kFilterColorKey, ""},
                        {"colour_correction", kFilterColorCorrection, "gamma=1.2&contrast=0.1"},
                        {"sharpen", kFilterSharpen, ""},
                        {"blur_8", kFilterBlur, "radius=8"},
                        {"blur_20", kFilterBlur, "radius=20"}};
  for (const auto& [prefix, input] : inputs) {
    for (const Kind& kind : kinds) {
      benchmark::RegisterBenchmark((std::string(prefix) + "/" + kind.name).c_str(), Filter, kind.kind, kind.params, input)
          ->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
    }
  }
  const std::pair<const char*, Input> copies[] = {
      {"PluginCopy/bgra", Input::kBgra}, {"PluginCopy/nv12", Input::kNv12}, {"PluginCopy/uyvy", Input::kUyvy},
      {"PluginCopy/colour", Input::kColour}};
  for (const auto& [name, input] : copies) {
    benchmark::RegisterBenchmark(name, PluginCopy, input)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
  }
  return 0;
}();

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
  std::vector<double> cpu_seconds;  // the process's CPU time at each sample
  PreviewRenderer renderer(&switcher, [&](const PreviewMetricsSample& sample) {
    std::lock_guard lock(mutex);
    samples.push_back(sample);
    cpu_seconds.push_back(ProcessCpuSeconds());
  });
  double cpu_at_start = 0;
  for (auto _ : state) {
    samples.clear();
    cpu_seconds.clear();
    cpu_at_start = ProcessCpuSeconds();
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
  // CPU time per frame on every thread (the bands' work included) beside the wall time above.
  if (!cpu_seconds.empty() && frames > 0) {
    state.counters["cpu_ms_per_frame"] = (cpu_seconds.back() - cpu_at_start) * 1e3 / static_cast<double>(frames);
  }
  if (cpu_seconds.size() > 1 && steady_frames > 0) {
    state.counters["steady_cpu_ms_per_frame"] =
        (cpu_seconds.back() - cpu_seconds.front()) * 1e3 / static_cast<double>(steady_frames);
  }
}
BENCHMARK(RenderLoop1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quarnelo::render
