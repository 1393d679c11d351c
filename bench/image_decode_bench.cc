// What decoding one image file into a texture costs, as the image sources and the decoding process
// do it (OpenImage, then DecodeOpenedImage), each in a process of its own: the wall time and how
// far it raised the process's peak resident memory ("peak_growth_mib", VmHWM measured from the
// resident memory before the decode). `Hostile/<file>` are the files of
// tests/capture/huge_image_forgeries.h (a few hundred bytes each, declaring 16,384 x 16,384, each
// refused; "refused" is 1 when it was); `Legal/<file>` are legal pictures of 16,384 x 16,384 (a
// gigabyte of BGRA) whose data is a few kilobytes to a megabyte: TIFFs of one deflated strip (RGB,
// CMYK), of planar strips and of tiles, and PNG, JPEG and WebP made by the ffmpeg program (16,384
// x 16,000, the most FFmpeg makes; 16,383 wide for WebP, its largest), each shown ("refused" 0).
//
//   build/release/bench/image_decode_bench --benchmark_filter=Hostile
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/huge_image_forgeries.h"
#include "capture/image_decoder.h"

namespace quarnelo::capture {
namespace {

namespace fs = std::filesystem;

long PeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

const fs::path& Folder() {
  static const fs::path folder = [] {
    fs::path made = fs::temp_directory_path() / ("quarnelo-image-decode-" + std::to_string(::getpid()));
    fs::create_directories(made);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("quarnelo-image-decode-" + std::to_string(::getpid()))); });
    return made;
  }();
  return folder;
}

std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path path = Folder() / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// What the child measured.
struct Cost {
  double seconds = 0;
  double peak_growth_mib = 0;
  int refused = 0;
};

// Decodes `path` in a child process; false when the child did not report.
bool MeasureInChild(const std::string& path, Cost* cost) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from what the process holds
    const long before = PeakKib();
    const auto start = std::chrono::steady_clock::now();
    auto opened = OpenImage(path);
    const bool decoded = opened.ok() && DecodeOpenedImage(opened.value()).ok();
    Cost measured;
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peak_growth_mib = static_cast<double>(PeakKib() - before) / 1024;
    measured.refused = decoded ? 0 : 1;
    (void)!::write(pipe_ends[1], &measured, sizeof measured);
    std::_Exit(0);
  }
  ::close(pipe_ends[1]);
  const bool read = child > 0 && ::read(pipe_ends[0], cost, sizeof *cost) == static_cast<ssize_t>(sizeof *cost);
  ::close(pipe_ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return read;
}

void Measure(benchmark::State& state, const std::string& path) {
  Cost cost;
  for (auto _ : state) {
    if (!MeasureInChild(path, &cost)) {
      state.SkipWithError("the decoding process did not report");
      return;
    }
    state.SetIterationTime(cost.seconds);
  }
  state.counters["peak_growth_mib"] = cost.peak_growth_mib;
  state.counters["refused"] = cost.refused;
}

// A legal picture the ffmpeg program makes: a flat colour of `side` x `side`.
std::string Encoded(const std::string& name, std::uint32_t width, std::uint32_t height, const std::string& options) {
  const std::string path = (Folder() / name).string();
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x3366cc:s=" + std::to_string(width) +
                              "x" + std::to_string(height) + " -frames:v 1 " + options + " '" + path + "' 2>&1";
  return std::system(command.c_str()) == 0 ? path : std::string();
}

void Register() {
  std::vector<test::HugeImage> hostile = test::HugeTiffs();
  for (const test::HugeImage& huge : test::HugeTiffsOfShortData()) hostile.push_back(huge);
  hostile.push_back(test::HugeStillWebP());
  hostile.push_back(test::HugeAnimatedWebP());
  for (const test::HugeImage& huge : hostile) {
    const std::string path = Write(huge.name, huge.bytes);
    benchmark::RegisterBenchmark(("Hostile/" + huge.name).c_str(), [path](benchmark::State& state) { Measure(state, path); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Made when first measured, so that a filter without them costs no encoding.
  constexpr std::uint32_t kSide = 16384;
  // FFmpeg makes and decodes no picture of 16,384 x 16,384 (its size check stops short of 2^28
  // pixels), so its formats are measured at 16,000 rows.
  constexpr std::uint32_t kFfmpegHeight = 16000;
  using Maker = std::string (*)();
  const std::vector<std::pair<std::string, Maker>> legal = {
      {"rgb-one-strip.tif", [] { return Write("rgb-one-strip.tif", test::LegalTiff(kSide, 3, 2, false)); }},
      {"cmyk-one-strip.tif", [] { return Write("cmyk-one-strip.tif", test::LegalTiff(kSide, 4, 5, false)); }},
      {"rgb-planar-strips.tif", [] { return Write("rgb-planar-strips.tif", test::LegalTiff(kSide, 3, 2, false, true)); }},
      {"rgb-tiles.tif", [] { return Write("rgb-tiles.tif", test::LegalTiff(kSide, 3, 2, true)); }},
      {"flat.png", [] { return Encoded("flat.png", kSide, kFfmpegHeight, "-pix_fmt rgb24"); }},
      {"flat.jpg", [] { return Encoded("flat.jpg", kSide, kFfmpegHeight, "-pix_fmt yuvj420p -q:v 2"); }},
      {"flat.webp", [] { return Encoded("flat.webp", kSide - 1, kFfmpegHeight, "-c:v libwebp -quality 90"); }},
  };
  for (const auto& [name, make] : legal) {
    benchmark::RegisterBenchmark(("Legal/" + name).c_str(),
                                 [make = make](benchmark::State& state) {
                                   const std::string path = make();
                                   if (path.empty()) {
                                     state.SkipWithError("the picture could not be made");
                                     for (auto _ : state) {
                                     }
                                     return;
                                   }
                                   Measure(state, path);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

const bool registered = (Register(), true);

}  // namespace
}  // namespace quarnelo::capture
