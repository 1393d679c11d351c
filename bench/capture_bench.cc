// Costs of the capture sources the render thread pays: a test pattern frame against a plain copy
// of a frame of the same size, the first frame after Start, and decoding a 4K image against the
// ffmpeg program decoding it (its user time is reported as the counter "ffmpeg_user_ms").
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/sources.h"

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

}  // namespace
}  // namespace quarnelo::capture
