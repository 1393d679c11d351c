// Saving a full replay window next to writing the same bytes with write(2): 30 s of 60 fps video
// at 12,000 kbps (a key frame every 2 s) with 48 kHz AAC at 160 kbps, into a fresh file each time;
// alone, and in turns with counters for the ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "output/replay_buffer.h"

namespace {

using quarnelo::output::ReplayBuffer;
using quarnelo::output::ReplayBufferSettings;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kSecond = 10'000'000;
constexpr int kFps = 60;
constexpr int kSeconds = 30;
constexpr std::size_t kFrameBytes = 12'000'000 / 8 / kFps;
constexpr std::size_t kAacBytes = 160'000 / 8 * 1024 / 48'000;

Bytes NonZeroBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(1 + generator() % 255);
  return out;
}

Bytes Frame(bool key) {
  Bytes out;
  if (key) out = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xDA, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  for (const std::uint8_t byte : {0, 0, 0, 1, key ? 0x65 : 0x41}) out.push_back(byte);
  const Bytes body = NonZeroBytes(kFrameBytes - out.size(), key ? 1 : 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A full window and the number of sample bytes it holds.
std::pair<std::unique_ptr<ReplayBuffer>, std::uint64_t> FullBuffer() {
  ReplayBufferSettings settings;
  settings.seconds = kSeconds;
  auto buffer = std::make_unique<ReplayBuffer>(settings);
  const Bytes key = Frame(true);
  const Bytes inter = Frame(false);
  const Bytes aac = NonZeroBytes(kAacBytes, 3);
  std::int64_t audio_time = 0;
  for (int i = 0; i < kFps * kSeconds; ++i) {
    const std::int64_t t = i * kSecond / kFps;
    buffer->PushVideo(t, kSecond / kFps, i % (2 * kFps) == 0, i % (2 * kFps) == 0 ? key : inter);
    for (; audio_time <= t; audio_time += 1024 * kSecond / 48'000) {
      buffer->PushAudio(audio_time, 1024 * kSecond / 48'000, aac);
    }
  }
  const std::uint64_t held = buffer->Held().held_bytes;
  return {std::move(buffer), held};
}

std::filesystem::path Target() {
  return std::filesystem::temp_directory_path() /
         ("quarnelo-replay-bench-" + std::to_string(::getpid()) + ".mp4");
}

void BM_ReplaySave30s(benchmark::State& state) {
  auto [buffer, bytes] = FullBuffer();
  const std::filesystem::path path = Target();
  for (auto _ : state) {
    std::filesystem::remove(path);
    if (buffer->Save(path).failed()) state.SkipWithError("save failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReplaySave30s)->Unit(benchmark::kMillisecond);

// The reference: the same number of bytes into a fresh file with write(2). False when it failed.
bool WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return fd >= 0 && done == data.size();
}

void BM_Write30sOfTheSameBytes(benchmark::State& state) {
  auto [buffer, bytes] = FullBuffer();
  const Bytes data(bytes, 0x5A);
  const std::filesystem::path path = Target();
  for (auto _ : state) {
    if (!WriteFile(path, data)) state.SkipWithError("write failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write30sOfTheSameBytes)->Unit(benchmark::kMillisecond);

// A save and the write(2) reference taken in turns, so both meet the same disk and load; the
// figure is the ratio of their total times (target: within 1.5).
void BM_ReplaySaveAgainstWrite(benchmark::State& state) {
  auto [buffer, bytes] = FullBuffer();
  const Bytes data(bytes, 0x5A);
  const std::filesystem::path path = Target();
  using Clock = std::chrono::steady_clock;
  double saving = 0, writing = 0;
  for (auto _ : state) {
    std::filesystem::remove(path);
    const auto start = Clock::now();
    if (buffer->Save(path).failed()) state.SkipWithError("save failed");
    const auto saved = Clock::now();
    if (!WriteFile(path, data)) state.SkipWithError("write failed");
    saving += std::chrono::duration<double>(saved - start).count();
    writing += std::chrono::duration<double>(Clock::now() - saved).count();
  }
  std::filesystem::remove(path);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["save_ms"] = saving * 1000 / iterations;
  state.counters["write_ms"] = writing * 1000 / iterations;
  state.counters["ratio"] = writing > 0 ? saving / writing : 0;
}
BENCHMARK(BM_ReplaySaveAgainstWrite)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
