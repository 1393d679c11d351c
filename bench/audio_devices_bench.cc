// Costs of the sound-server devices, against a private PulseAudio daemon:
// - BM_CaptureTrackAgainstParec: the CPU a capture track's thread spends per second of audio, next
//   to parec recording the same source with the same 10 ms fragments in the same run. Both are
//   read in nanoseconds from the scheduler's run time of each thread (/proc/.../schedstat) over
//   3 s that begin 0.5 s after the first audio arrived, so neither program's start-up counts.
//   Counters "capture_cpu_ms_per_s", "parec_cpu_ms_per_s" and "ratio" (capture over parec), which
//   should stay at or below 1.
// - BM_MonitorWriteBlock: the time one monitor Write of a 480-frame block takes (counter
//   "block_fraction": that time over the 10 ms of the block).
// - BM_LiveMixDeviceTracks: the mix as the engine runs it, on the real clock, with 16 system-output
//   tracks on null sinks that each play a sine, every track with the full 8-entry chain. Counters
//   "mix_core_fraction" (the mix thread's run time over the window, which should stay below 0.05)
//   and "capture_cpu_ms_per_s" (all 16 capture threads together), read from schedstat like the
//   capture above, over 3 s that begin 0.5 s after every track delivered.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/devices.h"
#include "audio/mixer.h"
#include "support/audio_full_chain.h"
#include "support/pulse_server.h"

extern char** environ;

namespace quarnelo::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kSettle = 500ms;
constexpr auto kWindow = 3s;

// Nanoseconds the scheduler ran the threads of /proc/<process>/task whose name is `name` (every
// thread when `name` is empty): the first field of each thread's schedstat.
std::uint64_t RunNanoseconds(const std::string& process, const std::string& name = "") {
  const std::string folder = "/proc/" + process + "/task";
  DIR* tasks = ::opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = folder + "/" + entry->d_name;
    std::string comm;
    if (!name.empty() && (!std::getline(std::ifstream(task + "/comm"), comm) || comm != name)) {
      continue;
    }
    std::uint64_t ran = 0;
    if (std::ifstream(task + "/schedstat") >> ran) total += ran;
  }
  ::closedir(tasks);
  return total;
}

// Keeps calling `drain` every 10 ms until `until`.
void DrainUntil(Clock::time_point until, const std::function<void()>& drain) {
  while (Clock::now() < until) {
    drain();
    std::this_thread::sleep_for(10ms);
  }
}

// The run time `measure` reads over the window after the settling time, in ms per second.
double CpuMsPerSecond(const std::function<std::uint64_t()>& measure,
                      const std::function<void()>& drain) {
  DrainUntil(Clock::now() + kSettle, drain);
  const std::uint64_t before = measure();
  const auto start = Clock::now();
  DrainUntil(start + kWindow, drain);
  const std::uint64_t after = measure();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(after - before) * 1e-6 / seconds;
}

// The capture thread of a system-output track on `sink`, drained like the mix thread drains it;
// negative when it did not start or delivered nothing within 5 s.
double CaptureCpuMsPerSecond(const std::string& sink) {
  auto capture = CreateDeviceCapture(DeviceKind::kSystemOutput, sink);
  if (capture->Start().failed()) return -1;
  std::vector<float> block(2 * 480);
  const auto drain = [&] { (void)capture->Read(block.data(), 480); };
  const auto deadline = Clock::now() + 5s;
  while (capture->FrameCount() == 0 && Clock::now() < deadline) DrainUntil(Clock::now() + 10ms, drain);
  if (capture->FrameCount() == 0) return -1;
  return CpuMsPerSecond([] { return RunNanoseconds("self", "audio-capture"); }, drain);
}

// parec recording `source` with 10 ms fragments into a pipe this program drains; negative when it
// did not start or delivered nothing within 5 s.
double ParecCpuMsPerSecond(const std::string& source) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const std::string device = "--device=" + source;
  const char* argv[] = {"parec",          "--raw",          "--format=float32le",
                        "--rate=48000",   "--channels=2",   "--latency-msec=10",
                        device.c_str(),   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double result = -1;
  if (rc == 0) {
    char buffer[65536];
    const auto drain = [&] {
      pollfd ready{out[0], POLLIN, 0};
      while (::poll(&ready, 1, 0) > 0 && ::read(out[0], buffer, sizeof buffer) > 0) continue;
    };
    pollfd first{out[0], POLLIN, 0};
    if (::poll(&first, 1, 5000) > 0) {
      const std::string process = std::to_string(pid);
      result = CpuMsPerSecond([&] { return RunNanoseconds(process); }, drain);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  return result;
}

void BM_CaptureTrackAgainstParec(benchmark::State& state) {
  auto server = test::PulseServer::Start();
  if (!server) {
    state.SkipWithError("no sound server");
    return;
  }
  test::SinePlayer player(*server, "speakers", 0.5f);
  for (auto _ : state) {
    const double capture_ms = CaptureCpuMsPerSecond("speakers");
    const double parec_ms = ParecCpuMsPerSecond("speakers.monitor");
    if (capture_ms < 0 || parec_ms <= 0) {
      state.SkipWithError(capture_ms < 0 ? "capture delivered nothing" : "parec delivered nothing");
      return;
    }
    state.counters["capture_cpu_ms_per_s"] = capture_ms;
    state.counters["parec_cpu_ms_per_s"] = parec_ms;
    state.counters["ratio"] = capture_ms / parec_ms;
  }
}
BENCHMARK(BM_CaptureTrackAgainstParec)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonitorWriteBlock(benchmark::State& state) {
  auto server = test::PulseServer::Start();
  if (!server) {
    state.SkipWithError("no sound server");
    return;
  }
  auto monitor = CreateDeviceMonitorOutput();
  // The device opens on a thread of its own; Open answers "still opening" until it has.
  Status opened = monitor->Open();
  const auto open_deadline = Clock::now() + 5s;
  while (opened.failed() && opened.error().code == kMonitorOpeningCode &&
         Clock::now() < open_deadline) {
    std::this_thread::sleep_for(10ms);
    opened = monitor->Open();
  }
  if (opened.failed()) {
    state.SkipWithError("monitor did not open");
    return;
  }
  std::vector<float> block(2 * 480, 0.1f);
  double spent_ns = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    monitor->Write(block.data(), 480);
    spent_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    std::this_thread::sleep_for(10ms);  // the mix thread's pace
    state.ResumeTiming();
  }
  state.counters["block_fraction"] = spent_ns / static_cast<double>(state.iterations()) / 10e6;
}
BENCHMARK(BM_MonitorWriteBlock)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_LiveMixDeviceTracks(benchmark::State& state) {
  auto server = test::PulseServer::Start();
  if (!server) {
    state.SkipWithError("no sound server");
    return;
  }
  constexpr int kTracks = 16;
  AudioMixer mixer;
  std::vector<std::unique_ptr<test::SinePlayer>> players;
  for (int i = 0; i < kTracks; ++i) {
    const std::string sink = "live" + std::to_string(i);
    if (!server->Pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000",
                        "channels=2"})
             .ok) {
      state.SkipWithError("a null sink could not be loaded");
      return;
    }
    players.push_back(std::make_unique<test::SinePlayer>(*server, sink, 0.3f, 200.0 + 50.0 * i));
    Result<MixerTrack> track = mixer.AddTrack(DeviceKind::kSystemOutput, "system-output:" + sink, sink);
    if (track.failed() || mixer.SetTrackFilters(track->track_id, FullChain()).failed()) {
      state.SkipWithError("a track was refused");
      return;
    }
  }
  AudioEngineHooks hooks;
  hooks.device_captures = DeviceCaptures();
  AudioEngine engine(mixer, nullptr, std::move(hooks));
  for (auto _ : state) {
    if (engine.Start().failed()) {
      state.SkipWithError("the mix did not start");
      return;
    }
    const auto all_delivering = [&] {
      const std::vector<MixerTrack> tracks = mixer.Snapshot().tracks;
      return std::all_of(tracks.begin(), tracks.end(),
                         [](const MixerTrack& t) { return t.frames_captured > 0; });
    };
    const auto deadline = Clock::now() + 10s;
    while (!all_delivering() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!all_delivering()) {
      for (const MixerTrack& track : mixer.Snapshot().tracks) {
        if (track.frames_captured == 0) {
          state.SkipWithError(("a track delivered nothing: " + track.device_id + ": " +
                               track.last_error).c_str());
          break;
        }
      }
      return;
    }
    const auto nothing = [] {};
    const double mix_ms = CpuMsPerSecond([] { return RunNanoseconds("self", "audio-mix"); }, nothing);
    const double capture_ms =
        CpuMsPerSecond([] { return RunNanoseconds("self", "audio-capture"); }, nothing);
    engine.Stop();
    state.counters["mix_core_fraction"] = mix_ms / 1000.0;
    state.counters["capture_cpu_ms_per_s"] = capture_ms;
  }
}
BENCHMARK(BM_LiveMixDeviceTracks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarnelo::audio
