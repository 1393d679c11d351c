// Cost of out-of-process plug-in filters, each next to the copy it should stay close to:
// - the invert plug-in's process at 1080p and 4K against memcpy of the frame (target: within 6x),
//   at a strength of 0.75 and of 0.3;
// - a round trip through a real host (copy in, host inverts, poll, copy out) against memcpy of
//   the frame (target: within 10x; at 4K under a tenth of the 250 ms budget);
// - the protocol on a 16 x 16 frame against a raw eventfd ping-pong with another process
//   (target: within 2x).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/plugin_filter_client.h"
#include "quarnelo_plugin.h"

namespace {

const std::string kBinDir = QUARNELO_BENCH_BIN_DIR;

struct Size {
  std::uint32_t width, height;
};
Size SizeOf(const benchmark::State& state) {
  return state.range(0) == 0 ? Size{1920, 1080} : Size{3840, 2160};
}

void BM_Memcpy(benchmark::State& state) {
  const Size size = SizeOf(state);
  std::vector<std::uint8_t> in(std::size_t{size.width} * size.height * 4, 7), out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

void BM_InvertProcess(benchmark::State& state) {
  void* library = ::dlopen((kBinDir + "/plugins/zorvi.example.invert.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return state.SkipWithError("the invert plug-in is not built");
  auto get_api = reinterpret_cast<quarnelo_video_filter_get_api_fn>(::dlsym(library, "quarnelo_video_filter_get_api"));
  quarnelo_video_filter_api api{};
  api.struct_size = 48;
  char error[512] = {};
  get_api(0, &api, error, sizeof error);
  void* instance = nullptr;
  // 0.75 takes the plug-in's fixed-point kernel, 0.3 its float one.
  api.create(state.range(1) == 0 ? "strength=0.75" : "strength=0.3", &instance, error, sizeof error);
  const Size size = SizeOf(state);
  std::vector<std::uint8_t> in(std::size_t{size.width} * size.height * 4, 100), out(in.size());
  const quarnelo_video_frame frame{32, size.width, size.height, size.width * 4, in.data(), out.data()};
  for (auto _ : state) {
    api.process(instance, &frame, error, sizeof error);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
  api.destroy(instance);
  ::dlclose(library);
}
BENCHMARK(BM_InvertProcess)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// One frame through a running host: submit, poll until done, copy the output out. The budget is
// generous so that a busy machine's first frame does not end the run; the figure to compare with
// the filter chain's 250 ms is the steady time per frame.
void RoundTrip(benchmark::State& state, Size size) {
  quarnelo::plugin::PluginFilterClient client(2000, kBinDir);
  if (client.Start({"zorvi.example.invert", "strength=0.75"}, size.width, size.height, "").failed()) {
    return state.SkipWithError("the host could not start");
  }
  while (client.Poll() == quarnelo::plugin::kPollNothing) ::usleep(100);
  std::vector<std::uint8_t> in(std::size_t{size.width} * size.height * 4, 100), out(in.size());
  const auto frame = [&]() -> bool {
    if (client.SubmitFrame(in.data(), size.width * 4).failed()) return false;
    int result;
    while ((result = client.Poll()) == quarnelo::plugin::kPollNothing) {
    }
    if (result != quarnelo::plugin::kPollFrame) return false;
    std::memcpy(out.data(), client.Output(), out.size());
    return true;
  };
  // One frame outside the timing: the first touches every page of the exchange in both
  // processes, which on a virtual machine can cost more than a run of steady frames, and a 4K
  // run may time only a single iteration.
  if (!frame()) return state.SkipWithError(client.LastError().c_str());
  for (auto _ : state) {
    if (!frame()) return state.SkipWithError(client.LastError().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_HostRoundTrip(benchmark::State& state) { RoundTrip(state, SizeOf(state)); }
BENCHMARK(BM_HostRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostRoundTrip16x16(benchmark::State& state) { RoundTrip(state, {16, 16}); }
BENCHMARK(BM_HostRoundTrip16x16)->Unit(benchmark::kMicrosecond);

// The floor of any exchange: one eventfd each way with another process that answers at once.
void BM_EventfdPingPong(benchmark::State& state) {
  const int request = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int response = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      pollfd wait{request, POLLIN, 0};
      ::poll(&wait, 1, -1);
      std::uint64_t count;
      if (::read(request, &count, sizeof count) != sizeof count) continue;
      const std::uint64_t one = 1;
      if (::write(response, &one, sizeof one) != sizeof one) ::_exit(1);
    }
  }
  const std::uint64_t one = 1;
  for (auto _ : state) {
    if (::write(request, &one, sizeof one) != sizeof one) return state.SkipWithError("write failed");
    std::uint64_t count;
    while (::read(response, &count, sizeof count) != sizeof count) {
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(request);
  ::close(response);
}
BENCHMARK(BM_EventfdPingPong)->Unit(benchmark::kMicrosecond);

}  // namespace
