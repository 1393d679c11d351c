// Cost of the mix thread and of noise suppression, and the block schedule's drift.
//
// - BM_MixBlock/<chains>: 200 blocks of 16 tracks on synthetic inputs, with empty chains (0) or
//   8-entry chains (1: gate, noise suppression, compressor, limiter, equaliser with every band set,
//   250 ms delay, gain, second equaliser). The iteration's time is the mix thread's own CPU time
//   for its blocks after the first (which builds the inputs and chains), so threads of other
//   programs on a busy machine do not count. Counters: "block_us", that time per block, and
//   "core_fraction" = time per block / 10 ms; the full chains should stay below 0.05.
// - BM_NoiseSuppressionVsAvTx: one stereo track's 10 ms through noise suppression, against the
//   same number of 512-point complex transforms (7.5) through libavutil's av_tx in the same run.
//   Counter "ratio" should stay at or below 4.
// - BM_ScheduleDrift: 360,000 blocks (an hour) on a simulated clock with 3 ms of work per block.
//   Counter "drift_frames" = frames the clock called for minus frames produced; it should be 0.
// - BM_CatchUpSpurs: sines of 1 to 20 kHz through a device ring while it catches up (trims late
//   audio at one frame in 96), as the ring's tests play them (tests/audio/catch_up_tone.h).
//   Counters "spur_dbc_<kHz>": the largest spur beside each tone, in dB below it, which should
//   stay below -90 up to 16 kHz; "worst_spur_dbc_to_16k" the largest of those; "error_db_to_16k"
//   the largest difference of a sample from the tone where it was read from; "trim_read_us" and
//   "plain_read_us", the mean time of a 480-frame read that trims and of one that does not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <time.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include "audio/audio_engine.h"
#include "audio/catch_up_tone.h"
#include "audio/noise_suppression.h"
#include "support/audio_full_chain.h"

namespace quarnelo::audio {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Noise from a fixed table, so the inputs cost nothing to make.
class SyntheticCapture final : public AudioCaptureSource {
 public:
  explicit SyntheticCapture(unsigned seed) : table_(4096) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    for (float& x : table_) x = uniform(generator);
  }
  Status Start() override { return {}; }
  void Stop() override {}
  // Copies in runs up to the table's end, as cheap as a capture's read from its ring.
  std::size_t Read(float* samples, std::size_t frames) override {
    for (std::size_t done = 0; done < 2 * frames;) {
      const std::size_t run = std::min(2 * frames - done, table_.size() - at_);
      std::copy_n(table_.begin() + static_cast<std::ptrdiff_t>(at_), run, samples + done);
      at_ = (at_ + run) % table_.size();
      done += run;
    }
    return frames;
  }
  AudioFormat NativeFormat() const override { return {2, 48000}; }
  std::uint64_t FrameCount() const override { return 0; }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }

 private:
  std::vector<float> table_;
  std::size_t at_ = 0;
};

// Never waits; ends the run after `blocks` blocks. `work_ns` is added to the time per block.
class SimulatedClock final : public MixClock {
 public:
  SimulatedClock(std::int64_t blocks, std::int64_t work_ns) : budget_(blocks), work_ns_(work_ns) {}
  std::int64_t NowNs() override { return now_; }
  bool WaitUntil(std::int64_t deadline_ns, const platform::EventFd& stop) override {
    now_ = std::max(now_ + work_ns_, deadline_ns);
    if (++waits_ < budget_) return false;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    (void)stop.Wait(-1);
    return true;
  }
  void Await() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  std::int64_t now() const { return now_; }

 private:
  std::int64_t now_ = 0;
  std::int64_t waits_ = 0;
  const std::int64_t budget_;
  const std::int64_t work_ns_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `blocks` blocks of the mixer on a simulated clock; returns the CPU seconds the mix thread
// spent on the blocks after the first, read on the mix thread itself from the sink.
double RunBlocks(AudioMixer& mixer, std::int64_t blocks, std::int64_t work_ns,
                 std::int64_t* produced = nullptr, std::int64_t* clock_end = nullptr) {
  auto clock = std::make_shared<SimulatedClock>(blocks, work_ns);
  AudioEngineHooks hooks;
  unsigned seed = 1;
  hooks.device_captures = [&seed](DeviceKind, const std::string&) {
    return std::make_unique<SyntheticCapture>(seed++);
  };
  hooks.clock = clock;
  AudioEngine engine(mixer, nullptr, hooks);
  std::int64_t count = 0;
  double first_done = 0, last_done = 0;
  engine.SetMixSink([&](const AudioMixBlock&) {
    ++count;
    if (count == 1) first_done = ThreadCpuSeconds();
    if (count == blocks) last_done = ThreadCpuSeconds();
  });
  if (engine.Start().failed()) return 0;
  clock->Await();
  engine.Stop();
  if (produced != nullptr) *produced = count;
  if (clock_end != nullptr) *clock_end = clock->now();
  return count > 1 ? last_done - first_done : 0.0;
}

void BM_MixBlock(benchmark::State& state) {
  AudioMixer mixer;
  for (int i = 0; i < 16; ++i) {
    // A device id is the device's name: an index such as "0" is refused.
    auto track = mixer.AddTrack(DeviceKind::kMicrophone, "microphone:mic" + std::to_string(i), "");
    if (track.failed()) {
      state.SkipWithError("a track was refused");
      return;
    }
    if (state.range(0) == 1) (void)mixer.SetTrackFilters(track->track_id, FullChain());
  }
  constexpr std::int64_t kBlocks = 200;
  double seconds = 0;
  for (auto _ : state) {
    const double run = RunBlocks(mixer, kBlocks, 0);
    seconds += run;
    state.SetIterationTime(run);
  }
  const double block_s = seconds / static_cast<double>(state.iterations() * (kBlocks - 1));
  state.counters["block_us"] = block_s * 1e6;
  state.counters["core_fraction"] = block_s / 0.010;
}
BENCHMARK(BM_MixBlock)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NoiseSuppressionVsAvTx(benchmark::State& state) {
  auto processor = CreateNoiseSuppressionProcessor(0.7f, 2);
  std::vector<float> block(2 * 480);
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  std::vector<float> source(block.size());
  for (float& x : source) x = uniform(generator);

  AVTXContext* tx = nullptr;
  av_tx_fn transform = nullptr;
  const float scale = 1.0f;
  if (av_tx_init(&tx, &transform, AV_TX_FLOAT_FFT, 0, 512, &scale, 0) < 0) {
    state.SkipWithError("av_tx_init failed");
    return;
  }
  // The SIMD transforms want 32-byte aligned buffers.
  auto* in = static_cast<AVComplexFloat*>(av_malloc(512 * sizeof(AVComplexFloat)));
  auto* out = static_cast<AVComplexFloat*>(av_malloc(512 * sizeof(AVComplexFloat)));
  for (std::size_t i = 0; i < 512; ++i) in[i] = {uniform(generator), 0.0f};

  // Two 10 ms blocks per round: 15 transforms on the libavutil side (7.5 per block).
  double suppression_s = 0, av_tx_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
      std::copy(source.begin(), source.end(), block.begin());
      processor->Process(block.data(), 480);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 15; ++i) transform(tx, out, in, sizeof(AVComplexFloat));
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(out);
    suppression_s += std::chrono::duration<double>(t1 - t0).count();
    av_tx_s += std::chrono::duration<double>(t2 - t1).count();
  }
  av_tx_uninit(&tx);
  av_free(in);
  av_free(out);
  const double blocks = 2.0 * static_cast<double>(state.iterations());
  state.counters["suppression_us_per_block"] = suppression_s / blocks * 1e6;
  state.counters["av_tx_us_per_block"] = av_tx_s / blocks * 1e6;
  state.counters["ratio"] = suppression_s / av_tx_s;
}
BENCHMARK(BM_NoiseSuppressionVsAvTx)->Unit(benchmark::kMicrosecond);

void BM_ScheduleDrift(benchmark::State& state) {
  for (auto _ : state) {
    AudioMixer mixer;
    std::int64_t produced = 0, clock_end = 0;
    constexpr std::int64_t kHour = 360'000;
    (void)RunBlocks(mixer, kHour, 3 * kMs, &produced, &clock_end);
    // The clock stands at the deadline of the block after the last one produced.
    const std::int64_t due = clock_end / (10 * kMs);
    state.counters["drift_frames"] = static_cast<double>((due - produced) * 480);
  }
}
BENCHMARK(BM_ScheduleDrift)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatchUpSpurs(benchmark::State& state) {
  for (auto _ : state) {
    double worst_spur = -300.0;
    double worst_error = -300.0;
    double trim_us = 0.0;
    double plain_us = 0.0;
    int tones = 0;
    for (const std::size_t hertz : {1'000u, 5'000u, 10'000u, 12'000u, 15'000u, 16'000u, 18'000u,
                                    20'000u}) {
      const test::CatchUpTone tone = test::PlayToneThroughCatchUp(hertz);
      if (!tone.continuous || tone.longest_run * 480 < 65'536) {
        state.SkipWithError("the ring did not catch up as the tests expect");
        return;
      }
      state.counters["spur_dbc_" + std::to_string(hertz / 1000)] = tone.spur_dbc;
      if (hertz <= 16'000) {
        worst_spur = std::max(worst_spur, tone.spur_dbc);
        worst_error = std::max(worst_error, tone.worst_error_db);
      }
      trim_us += tone.trimming_read_us;
      plain_us += tone.plain_read_us;
      ++tones;
    }
    state.counters["worst_spur_dbc_to_16k"] = worst_spur;
    state.counters["error_db_to_16k"] = worst_error;
    state.counters["trim_read_us"] = trim_us / tones;
    state.counters["plain_read_us"] = plain_us / tones;
  }
}
BENCHMARK(BM_CatchUpSpurs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnelo::audio
