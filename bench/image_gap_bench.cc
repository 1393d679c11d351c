// The longest gap between preview frames while image items and texts are added to the scene on
// screen, as the shell sees them (a reader thread taking every frame of a 1280 x 720 preview at 30
// frames a second, one test pattern item shown). Images are made by the image decoder program of
// this build (bin/quarnelo-image-decoder), a process per make. `HostileImages` adds, one every
// 250 ms, the files of tests/capture/huge_image_forgeries.h: the TIFFs and an animated WebP of a
// few hundred bytes, each declaring 16,384 x 16,384 and holding next to none of it; besides the
// gap it reports how far the process's peak resident memory grew while they were read
// ("peak_growth_mib"), the peak of the largest decoder ("decoder_peak_mib") and how many were
// refused. `LargeImage` adds one real picture of 8,192 x 8,192 (a deflated TIFF of a
// gradient, 256 MiB of pixels) and `LargeText` a 3 KB text at the largest size (a picture of about
// 7,800 x 8,192, a second or more of drawing); each reports the gap while it arrives and is shown
// ("longest_gap_ms"), how long after it was added it showed, and the longest gap of the quiet
// windows around it ("quiet_gap_ms": three seconds before, and as long as the arrival took after,
// nothing added), so "excess_ms" = gap - quiet is what the arrival cost beyond the machine's own
// stalls. Their argument is the load: 0 beside nothing, 1 beside busy loops on twice as many
// threads as the machine has processors. The frame period is 33.3 ms; an excess of one period is
// one frame missed.
//
// `MapWaitBesidePopulation` fills a 256 MiB texture (huge pages where the system gives them) a
// piece at a time, as a drawing does, while another thread maps and unmaps 64 KiB every 200 us as
// a frame's allocations would: argument 0 faults the pieces in by writes (PopulatePagesInPieces),
// 1 asks madvise(MADV_POPULATE_WRITE) for 4 MiB pieces. It reports how long that thread's mmap
// took at worst ("longest_map_ms") and at the 99th percentile ("p99_map_ms"): madvise holds the
// process's memory map while it fills a piece, a fault only its mapping's own lock.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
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
#include "platform/texture.h"
#include "render/preview_renderer.h"
#include "render/scene_switcher.h"
#include "support/busy_loops.h"

namespace quarnelo::render {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long PeakResidentKib(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

PreviewRendererHooks DecoderOfThisBuild() {
  PreviewRendererHooks hooks;
  hooks.image_decoder_folder = QUARNELO_BENCH_BIN_DIR;
  return hooks;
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
  WatchedPreview() : switcher_(1280, 720, "Bench"), renderer_(&switcher_, nullptr, DecoderOfThisBuild()) {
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

  std::string AddImage(const fs::path& path) { return Add(capture::kSourceKindImage, "image:" + path.string()); }
  std::string Add(capture::SourceKind kind, const std::string& source) {
    auto added = switcher_.EditScene()->AddItem(kind, source, "Item", {0, 0, 320, 180, false});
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

  // The longest time between two frames that arrived from `from` on (up to `to`), in milliseconds.
  double LongestGapMs(Clock::time_point from, Clock::time_point to = Clock::time_point::max()) {
    std::lock_guard lock(mutex_);
    double longest = 0;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      if (arrivals_[i] < from) continue;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(arrivals_[i] - arrivals_[i - 1]).count());
      if (arrivals_[i] >= to) break;
    }
    return longest;
  }
  // The longest gap of a window of `length` from now, nothing added.
  double QuietGapMs(Clock::duration length) {
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(length);
    return LongestGapMs(from, Clock::now());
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
    state.counters["decoder_peak_mib"] = static_cast<double>(PeakResidentKib(RUSAGE_CHILDREN)) / 1024;
    state.counters["refused"] = preview.Refused();
    state.counters["files"] = static_cast<double>(files.size());
  }
  fs::remove_all(folder);
}
BENCHMARK(HostileImages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Adds one item of `kind` and `source` to a running preview beside the load the argument names, and
// reports the longest gap until it shows (plus 500 ms) against the quiet windows around it.
void MeasureArrival(benchmark::State& state, capture::SourceKind kind, const std::string& source) {
  const unsigned load = state.range(0) == 0 ? 0 : 2 * std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    WatchedPreview preview;
    if (!preview.Start()) {
      state.SkipWithError("no preview");
      break;
    }
    test::BusyLoops busy(load);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double quiet = preview.QuietGapMs(std::chrono::seconds(3));
    const Clock::time_point from = Clock::now();
    preview.Add(kind, source);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (preview.Capturing() < 2 && preview.Refused() == 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::duration took = Clock::now() - from;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double gap = preview.LongestGapMs(from);
    quiet = std::max(quiet, preview.QuietGapMs(std::clamp<Clock::duration>(took, std::chrono::seconds(2),
                                                                           std::chrono::seconds(10))));
    state.counters["longest_gap_ms"] = gap;
    state.counters["quiet_gap_ms"] = quiet;
    state.counters["excess_ms"] = gap - quiet;
    state.counters["shown_after_s"] = std::chrono::duration<double>(took).count();
    state.counters["shown"] = preview.Capturing() == 2 ? 1 : 0;
  }
}

void LargeImage(benchmark::State& state) {
  const fs::path folder = Folder();
  const fs::path large = folder / "gradient-8192.tif";
  if (!WriteLargeTiff(large, 8192)) {
    state.SkipWithError("no TIFF written");
    return;
  }
  MeasureArrival(state, capture::kSourceKindImage, "image:" + large.string());
  fs::remove_all(folder);
}
BENCHMARK(LargeImage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void LargeText(benchmark::State& state) {
  MeasureArrival(state, capture::kSourceKindText, "text:t=" + std::string(3072, 'W') + "&size=512");
}
BENCHMARK(LargeText)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Another thread's map and unmap of 64 KiB every 200 us while a 256 MiB texture is filled a piece
// at a time: by write faults (argument 0) or by madvise(MADV_POPULATE_WRITE) over 4 MiB pieces (1).
void MapWaitBesidePopulation(benchmark::State& state) {
  using Ms = std::chrono::duration<double, std::milli>;
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  for (auto _ : state) {
    auto texture = platform::Texture::Create(platform::TextureFormat::kBgra8, 8192, 8192, "bench", "bench");
    if (texture.failed()) {
      state.SkipWithError("no texture");
      break;
    }
    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::thread mapper([&] {
      while (!done.load()) {
        const Clock::time_point before = Clock::now();
        void* mapping = ::mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        waits.push_back(Ms(Clock::now() - before).count());
        if (mapping != MAP_FAILED) ::munmap(mapping, 65536);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::uint8_t* data = (*texture)->data();
    const std::size_t bytes = (*texture)->size_bytes();
    const Clock::time_point start = Clock::now();
    if (state.range(0) == 0) {
      (void)platform::PopulatePagesInPieces(data, bytes, nullptr);
    } else {
      for (std::size_t at = 0; at < bytes; at += kPiece) {
        (void)::madvise(data + at, std::min(kPiece, bytes - at), MADV_POPULATE_WRITE);
      }
    }
    const double filled = Ms(Clock::now() - start).count();
    done.store(true);
    mapper.join();
    std::sort(waits.begin(), waits.end());
    state.counters["populate_ms"] = filled;
    state.counters["longest_map_ms"] = waits.empty() ? 0 : waits.back();
    state.counters["p99_map_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  }
}
BENCHMARK(MapWaitBesidePopulation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarnelo::render
