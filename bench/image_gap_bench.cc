// The longest gap between preview frames while image items are added to the scene on screen, as
// the shell sees them (a reader thread taking every frame of a 1280 x 720 preview at 30 frames a
// second, one test pattern item shown). `HostileImages` adds, one every 250 ms, the files of
// tests/capture/huge_image_forgeries.h: the TIFFs and an animated WebP of a few hundred bytes,
// each declaring 16,384 x 16,384 and holding next to none of it; besides the gap it reports how
// far the process's peak resident memory grew while they were read ("peak_growth_mib") and how
// many were refused. `LargeImage` adds one real picture of 8,192 x 8,192 (a deflated TIFF of a
// gradient, 256 MiB of pixels) and reports the gap while it is decoded and shown, and how long
// after it was added it showed. The frame period is 33.3 ms; a gap of two periods is one frame
// missed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/huge_image_forgeries.h"
#include "capture/source_id.h"
#include "platform/shared_texture.h"
#include "render/preview_renderer.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long PeakResidentKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path Folder() {
  const fs::path folder = fs::temp_directory_path() / ("quarnelo-image-gap-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

void Write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An RGB TIFF of `side` x `side`, deflated, in strips of 64 rows: a gradient.
bool WriteLargeTiff(const fs::path& path, std::uint32_t side) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<std::uint8_t> row(std::size_t{3} * side);
  bool written = true;
  for (std::uint32_t y = 0; y < side && written; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x >> 5);
      row[3 * x + 1] = static_cast<std::uint8_t>(y >> 5);
      row[3 * x + 2] = static_cast<std::uint8_t>((x + y) >> 6);
    }
    written = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
  }
  TIFFClose(tiff);
  return written;
}

// A preview of one test pattern item, its frames taken as the shell takes them, the arrival of
// each kept.
class WatchedPreview {
 public:
  WatchedPreview() : switcher_(1280, 720, "Bench"), renderer_(&switcher_, nullptr) {
    (void)switcher_.EditScene()->AddItem(capture::kSourceKindTestPattern, "test-pattern:default", "Pattern",
                                         {0, 0, 1280, 720, false});
  }
  ~WatchedPreview() { Stop(); }

  bool Start() {
    auto started = renderer_.StartPreview({1280, 720, 30, u"", false});
    if (started.failed()) return false;
    auto reader = platform::SharedTexture::Open(started->shared_texture_name);
    if (reader.failed()) return false;
    reader_ = std::thread([this, texture = std::move(reader).value()]() mutable {
      while (!done_.load()) {
        auto got = texture.Acquire(1, 50);
        if (got.failed() || *got == platform::KeyedMutexAcquire::kTimeout) continue;
        {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
        (void)texture.Release(0);
      }
    });
    return true;
  }

  void Stop() {
    if (!reader_.joinable()) return;
    renderer_.StopPreview();
    done_.store(true);
    reader_.join();
  }

  std::string AddImage(const fs::path& path) {
    auto added = switcher_.EditScene()->AddItem(capture::kSourceKindImage, "image:" + path.string(), "Image",
                                                {0, 0, 320, 180, false});
    return added.ok() ? added->config.item_id : std::string();
  }

  // Items whose status carries an error.
  int Refused() {
    int refused = 0;
    for (const SceneItem& item : switcher_.EditScene()->SnapshotItems().items) refused += !item.status.last_error.empty();
    return refused;
  }
  // Items capturing, the test pattern among them.
  int Capturing() {
    int capturing = 0;
    for (const SceneItem& item : switcher_.EditScene()->SnapshotItems().items) capturing += item.status.capturing;
    return capturing;
  }

  // The longest time between two frames that arrived from `from` on, in milliseconds.
  double LongestGapMs(Clock::time_point from) {
    std::lock_guard lock(mutex_);
    double longest = 0;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      if (arrivals_[i] < from) continue;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(arrivals_[i] - arrivals_[i - 1]).count());
    }
    return longest;
  }

 private:
  SceneSwitcher switcher_;
  PreviewRenderer renderer_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;  // guarded by mutex_
};

void HostileImages(benchmark::State& state) {
  const fs::path folder = Folder();
  std::vector<test::HugeImage> files = test::HugeTiffs();
  files.push_back(test::HugeAnimatedWebP());
  for (const test::HugeImage& file : files) Write(folder / file.name, file.bytes);
  for (auto _ : state) {
    WatchedPreview preview;
    if (!preview.Start()) {
      state.SkipWithError("no preview");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the pattern's first frames
    const long peak_before = PeakResidentKib();
    const Clock::time_point from = Clock::now();
    for (const test::HugeImage& file : files) {
      preview.AddImage(folder / file.name);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Until every file is refused, or 60 s.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (preview.Refused() < static_cast<int>(files.size()) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["longest_gap_ms"] = preview.LongestGapMs(from);
    state.counters["peak_growth_mib"] = static_cast<double>(PeakResidentKib() - peak_before) / 1024;
    state.counters["refused"] = preview.Refused();
    state.counters["files"] = static_cast<double>(files.size());
  }
  fs::remove_all(folder);
}
BENCHMARK(HostileImages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void LargeImage(benchmark::State& state) {
  const fs::path folder = Folder();
  const fs::path large = folder / "gradient-8192.tif";
  if (!WriteLargeTiff(large, 8192)) {
    state.SkipWithError("no TIFF written");
    return;
  }
  for (auto _ : state) {
    WatchedPreview preview;
    if (!preview.Start()) {
      state.SkipWithError("no preview");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point from = Clock::now();
    preview.AddImage(large);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (preview.Capturing() < 2 && preview.Refused() == 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double shown_s = std::chrono::duration<double>(Clock::now() - from).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["longest_gap_ms"] = preview.LongestGapMs(from);
    state.counters["shown_after_s"] = shown_s;
    state.counters["shown"] = preview.Capturing() == 2 ? 1 : 0;
  }
  fs::remove_all(folder);
}
BENCHMARK(LargeImage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quarnelo::render
