// Costs of the sound-server devices, against a private PulseAudio daemon: the CPU a capture track's
// thread spends per second of audio next to parec recording the same source in the same run
// (counters "capture_cpu_ms_per_s" and "parec_cpu_ms_per_s"), and the time one monitor Write of a
// 480-frame block takes (counter "block_fraction": that time over the 10 ms of the block).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.h"
#include "support/pulse_server.h"

extern char** environ;

namespace quarnelo::audio {
namespace {

using namespace std::chrono_literals;
constexpr auto kRun = 3s;

// CPU time (user + system) of this process's thread named `name`, in milliseconds.
double ThreadCpuMs(const std::string& name) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  DIR* tasks = ::opendir("/proc/self/task");
  double total = 0.0;
  while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    if (values.size() > 12) total += 1000.0 * (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }
  if (tasks != nullptr) ::closedir(tasks);
  return total;
}

// parec recording `source` to /dev/null for `run`; its CPU time in milliseconds.
double ParecCpuMs(const test::PulseServer& server, const std::string& source) {
  const std::string device = "--device=" + source;
  const char* argv[] = {"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                        device.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0.0;
  (void)server;
  std::this_thread::sleep_for(kRun);
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 +
         usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
}

void BM_CaptureTrackAgainstParec(benchmark::State& state) {
  auto server = test::PulseServer::Start();
  if (!server) {
    state.SkipWithError("no sound server");
    return;
  }
  test::SinePlayer player(*server, "speakers", 0.5f);
  for (auto _ : state) {
    auto capture = CreateDeviceCapture(DeviceKind::kSystemOutput, "speakers");
    if (capture->Start().failed()) {
      state.SkipWithError("capture did not start");
      return;
    }
    // Drained like the mix thread does, so the ring never overflows.
    std::vector<float> block(2 * 480);
    const double before = ThreadCpuMs("audio-capture");
    const auto end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < end) {
      (void)capture->Read(block.data(), 480);
      std::this_thread::sleep_for(10ms);
    }
    const double capture_ms = ThreadCpuMs("audio-capture") - before;
    capture->Stop();
    const double parec_ms = ParecCpuMs(*server, "speakers.monitor");
    const double seconds = std::chrono::duration<double>(kRun).count();
    state.counters["capture_cpu_ms_per_s"] = capture_ms / seconds;
    state.counters["parec_cpu_ms_per_s"] = parec_ms / seconds;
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
  if (monitor->Open().failed()) {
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

}  // namespace
}  // namespace quarnelo::audio
