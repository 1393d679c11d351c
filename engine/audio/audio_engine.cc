#include "audio/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "audio/float_vectors.h"
#include "core/logger.h"
#include "platform/poll.h"
#include "platform/thread.h"

namespace quarnelo::audio {
namespace {

constexpr std::string_view kComponent = "audio.engine";
constexpr float kClipThreshold = 0.999f;
constexpr std::uint32_t kLevelsEvery = 5;

class MonotonicMixClock final : public MixClock {
 public:
  std::int64_t NowNs() override { return platform::MonotonicNanoseconds(); }
  bool WaitUntil(std::int64_t deadline_ns, const platform::EventFd& stop) override {
    pollfd fd{stop.fd(), POLLIN, 0};
    return platform::PollUntilNanoseconds({&fd, 1}, deadline_ns) > 0;
  }
};

// Decaying envelopes and filter memories would otherwise crawl through subnormal numbers.
void FlushDenormalsOnThisThread() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
}

// The scheduling the audio threads get is the same for the whole process (the capture threads
// raise themselves the same way), so the first mix thread tells it.
void LogSchedulingOnce(const platform::AudioThreadScheduling& scheduling) {
  static std::once_flag once;
  std::call_once(once, [&scheduling] {
    using Kind = platform::AudioThreadScheduling::Kind;
    switch (scheduling.kind) {
      case Kind::kRealtime:
        LogInfo(kComponent, "audio_thread_scheduling",
                "The audio threads run with real-time scheduling",
                {{"scheduling", "real-time"}, {"priority", scheduling.value}});
        break;
      case Kind::kRaised:
        LogInfo(kComponent, "audio_thread_scheduling", "The audio threads run at a raised priority",
                {{"scheduling", "raised"}, {"nice", scheduling.value}});
        break;
      case Kind::kNormal:
        LogInfo(kComponent, "audio_thread_scheduling", "The audio threads run at normal priority",
                {{"scheduling", "normal"}, {"win32", scheduling.value}});
        break;
    }
  });
}

struct TrackRuntime {
  std::unique_ptr<AudioCaptureSource> capture;  // null when it could not be created or started
  bool opening = false;                         // the capture's open still runs off this thread
  std::string last_error;
  AudioFilterChain chain;
  MixerTrackStatus status;  // reused from block to block, so its text keeps its storage
};

// Everything the mix thread keeps for one run.
class MixRun {
 public:
  MixRun(AudioMixer& mixer, const AudioEngineHooks& hooks)
      : mixer_(mixer),
        hooks_(hooks),
        program_(kBlockSamples, 0.0f),
        monitor_bus_(kBlockSamples, 0.0f),
        monitor_(hooks.monitor_outputs ? hooks.monitor_outputs() : nullptr) {
    if (!monitor_) monitor_ = CreateUnavailableMonitorOutput();
  }

  ~MixRun() {
    monitor_->Close();
    for (auto& [id, runtime] : runtimes_) {
      if (runtime.capture) runtime.capture->Stop();
    }
    runtimes_.clear();
    LogDebug(kComponent, "mixer_stopped", "The audio mixer stopped");
  }

  // Mixes one block; the returned block and levels stay valid until the next call. Only a new
  // generation of the mixer (every change of its configuration raises it) takes a snapshot and
  // reconfigures the chains: a block of an unchanged mixer allocates nothing.
  void MixBlock() {
    const std::uint64_t generation = mixer_.Generation();
    if (!reconciled_ || generation != seen_generation_) {
      snapshot_ = mixer_.Snapshot();
      Reconcile();
      reconciled_ = true;
      seen_generation_ = generation;
    }

    std::fill(program_.begin(), program_.end(), 0.0f);
    std::fill(monitor_bus_.begin(), monitor_bus_.end(), 0.0f);
    monitor_wanted_ = false;
    for (std::size_t i = 0; i < snapshot_.tracks.size(); ++i) {
      MixTrack(snapshot_.tracks[i], *track_runtimes_[i], track_buffers_[i].data(),
               levels_.tracks[i]);
    }
    const BlockLevel master = MeasureBlock(program_.data(), kBlockSamples);
    levels_.master_peak_db = master.peak_db;
    levels_.master_rms_db = master.rms_db;
    levels_.master_clipped = master.clipped;
    PlayMonitor();
  }

  [[nodiscard]] AudioMixBlock Block() const {
    return AudioMixBlock{kBlockFrames, program_.data(), kBlockSamples, track_audio_.data(),
                         track_audio_.size()};
  }

  // True on every fifth block of the run.
  [[nodiscard]] bool LevelsDue() {
    if (++block_counter_ < kLevelsEvery) return false;
    block_counter_ = 0;
    return true;
  }
  [[nodiscard]] const LevelsSample& Levels() const { return levels_; }

 private:
  // Brings the runtimes, the chains and the per-track buffers to the snapshot in hand.
  void Reconcile() {
    for (auto it = runtimes_.begin(); it != runtimes_.end();) {
      const bool present = std::any_of(snapshot_.tracks.begin(), snapshot_.tracks.end(),
                                       [&](const MixerTrack& t) { return t.track_id == it->first; });
      if (present) {
        ++it;
        continue;
      }
      if (it->second.capture) it->second.capture->Stop();
      it = runtimes_.erase(it);
    }
    const std::size_t count = snapshot_.tracks.size();
    track_runtimes_.clear();
    track_buffers_.resize(count);
    track_audio_.clear();
    levels_.tracks.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const MixerTrack& track = snapshot_.tracks[i];
      auto found = runtimes_.find(track.track_id);
      if (found == runtimes_.end()) found = runtimes_.emplace(track.track_id, Prepare(track)).first;
      TrackRuntime& runtime = found->second;
      runtime.chain.Configure(track.filters, kEngineSampleRate, kEngineChannels);
      track_runtimes_.push_back(&runtime);
      track_buffers_[i].resize(kBlockSamples);
      track_audio_.push_back(TrackAudio{track.track_id, track_buffers_[i].data(), kBlockSamples});
      levels_.tracks[i].track_id = track.track_id;
    }
  }

  TrackRuntime Prepare(const MixerTrack& track) {
    TrackRuntime runtime;
    auto created = CreateAudioCaptureSource(track.device_id, hooks_.device_captures);
    if (created.failed()) {
      runtime.last_error = created.error().message;
      LogWarn(kComponent, "track_create_failed", "An audio device could not be prepared",
              {{"track_id", track.track_id}, {"error_code", created.error().code}});
      return runtime;
    }
    std::unique_ptr<AudioCaptureSource> capture = std::move(created.value());
    Status started = capture->Start();
    if (started.failed()) {
      StartFailed(track.track_id, runtime, started.error());
      return runtime;
    }
    runtime.capture = std::move(capture);
    runtime.opening = true;
    (void)StillOpening(track.track_id, runtime);  // most inputs have opened already
    return runtime;
  }

  // A track whose input could not be opened stays silent with the error until it is removed.
  static void StartFailed(const std::string& track_id, TrackRuntime& runtime, const Error& error) {
    runtime.last_error = error.message;
    LogWarn(kComponent, "track_start_failed", "An audio device could not be opened",
            {{"track_id", track_id}, {"error_code", error.code}});
  }

  // True while the runtime's capture still opens off this thread. When its open has ended, the
  // outcome is logged once, and a failed capture is dropped as a failed start.
  static bool StillOpening(const std::string& track_id, TrackRuntime& runtime) {
    if (!runtime.opening) return false;
    const std::optional<Status> outcome = runtime.capture->OpenOutcome();
    if (!outcome.has_value()) return true;
    runtime.opening = false;
    if (outcome->failed()) {
      runtime.capture->Stop();
      runtime.capture.reset();
      StartFailed(track_id, runtime, outcome->error());
      return false;
    }
    LogInfo(kComponent, "track_running", "An audio device is capturing", {{"track_id", track_id}});
    return false;
  }

  void MixTrack(const MixerTrack& track, TrackRuntime& runtime, float* buffer, TrackLevel& out) {
    MixerTrackStatus& status = runtime.status;
    status.capturing = false;
    status.device_channels = 0;
    status.device_sample_rate = 0;
    status.frames_captured = 0;
    BlockLevel level;
    if (StillOpening(track.track_id, runtime)) {
      // Silent, not capturing, no error yet: the other tracks play on.
      std::fill_n(buffer, kBlockSamples, 0.0f);
      status.last_error.clear();
    } else if (runtime.capture) {
      AudioCaptureSource& capture = *runtime.capture;
      (void)capture.Read(buffer, kBlockFrames);  // zero-fills what it does not have
      SanitizeSamples(buffer, kBlockSamples);
      const AudioFormat format = capture.NativeFormat();
      status.device_channels = format.channels;
      status.device_sample_rate = format.sample_rate;
      status.capturing = capture.IsHealthy();
      status.last_error = capture.LastError();
      status.frames_captured = capture.FrameCount();

      if (!runtime.chain.IsEmpty()) runtime.chain.Process(buffer, kBlockFrames);
      level = MeasureBlock(buffer, kBlockSamples);
      if (track.muted) {
        std::fill_n(buffer, kBlockSamples, 0.0f);
      } else {
        ApplyGain(buffer, kBlockSamples, DbToGain(track.gain_db));
      }
      if (track.monitoring != MonitoringMode::kOff) {
        MixInto(monitor_bus_.data(), buffer, kBlockSamples);
        monitor_wanted_ = true;
      }
      if (track.monitoring != MonitoringMode::kMonitorOnly) {
        MixInto(program_.data(), buffer, kBlockSamples);
      }
    } else {
      std::fill_n(buffer, kBlockSamples, 0.0f);
      status.last_error = runtime.last_error;
    }
    mixer_.UpdateTrackStatus(track.track_id, status);
    out.peak_db = level.peak_db;
    out.rms_db = level.rms_db;
    out.clipped = level.clipped;
  }

  void PlayMonitor() {
    if (!monitor_wanted_) {
      if (monitor_->IsOpen()) monitor_->Close();
      return;
    }
    // After a failure the output only repeats its remembered answer until it is closed, which
    // this run never does to an output that is not open: asking again would build that answer
    // (and allocate) every 10 ms for nothing.
    if (!monitor_->IsOpen() && !monitor_failed_) {
      Status opened = monitor_->Open();
      // An open still in progress is no failure yet.
      if (opened.failed() && opened.error().code != kMonitorOpeningCode) {
        monitor_failed_ = true;
        if (opened.error().code != kMonitorUnavailableCode) {
          LogWarn(kComponent, "monitor_unavailable", "Monitoring could not open a playback device",
                  {{"error", opened.error().message}});
        }
      }
    }
    monitor_->Write(monitor_bus_.data(), kBlockFrames);
  }

  AudioMixer& mixer_;
  const AudioEngineHooks& hooks_;
  std::vector<float> program_;
  std::vector<float> monitor_bus_;
  // The snapshot's tracks in table order: each one's runtime, buffer and audio in the block. Set
  // by Reconcile, which also gives levels_ one entry per track.
  MixerSnapshot snapshot_;
  std::vector<TrackRuntime*> track_runtimes_;
  std::vector<std::vector<float>> track_buffers_;
  std::vector<TrackAudio> track_audio_;
  LevelsSample levels_;
  // Node-based, so the pointers in track_runtimes_ stay valid while other entries come and go.
  std::unordered_map<std::string, TrackRuntime> runtimes_;
  std::unique_ptr<MonitorOutput> monitor_;
  bool monitor_wanted_ = false;
  bool monitor_failed_ = false;  // an Open failed; the output stays unavailable for this run
  bool reconciled_ = false;
  std::uint64_t seen_generation_ = 0;
  std::uint32_t block_counter_ = 0;
};

AudioEngineHooks WithDefaults(AudioEngineHooks hooks) {
  if (!hooks.clock) hooks.clock = CreateMonotonicMixClock();
  return hooks;
}

}  // namespace

void ApplyGain(float* samples, std::size_t count, float gain) {
  if (samples == nullptr || count == 0 || gain == 1.0f) return;
  for (std::size_t i = 0; i < count; ++i) samples[i] *= gain;
}

float DbToGain(float db) {
  if (!(db > -120.0f)) return 0.0f;
  return std::pow(10.0f, db / 20.0f);
}

float GainToDb(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude == 0.0f) return -120.0f;
  return std::max(-120.0f, 20.0f * std::log10(magnitude));
}

BlockLevel MeasureBlock(const float* samples, std::size_t count) {
  if (samples == nullptr || count == 0) return {};
  // Four running peaks and sums, in vector registers instead of one chain of additions: a float's
  // square is exact in double, and the order of the additions changes the sum far below what the
  // float result can show.
  Floats4 peaks{};
  Doubles2 sums_low{}, sums_high{};
  const std::size_t whole = count - count % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const Floats4 x = LoadFloats<Floats4>(samples + i);
    const Floats4 magnitude = x < 0.0f ? -x : x;
    peaks = magnitude > peaks ? magnitude : peaks;
    const auto low = __builtin_convertvector(LoadFloats<Floats2>(samples + i), Doubles2);
    const auto high = __builtin_convertvector(LoadFloats<Floats2>(samples + i + 2), Doubles2);
    sums_low += low * low;
    sums_high += high * high;
  }
  float peak = std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
  double sum = (sums_low[0] + sums_low[1]) + (sums_high[0] + sums_high[1]);
  for (std::size_t i = whole; i < count; ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
  return BlockLevel{GainToDb(peak), GainToDb(rms), peak >= kClipThreshold};
}

void MixInto(float* destination, const float* source, std::size_t count) {
  if (destination == nullptr || source == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) destination[i] += source[i];
}

void SanitizeSamples(float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    samples[i] = std::isfinite(x) ? std::clamp(x, -kMaxInputMagnitude, kMaxInputMagnitude) : 0.0f;
  }
}

std::shared_ptr<MixClock> CreateMonotonicMixClock() {
  return std::make_shared<MonotonicMixClock>();
}

AudioEngine::AudioEngine(AudioMixer& mixer, LevelsCallback levels, AudioEngineHooks hooks)
    : mixer_(mixer), levels_(std::move(levels)), hooks_(WithDefaults(std::move(hooks))) {}

AudioEngine::~AudioEngine() { Stop(); }

Status AudioEngine::Start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (worker_.joinable() || shut_down_) return {};
  QUARNELO_ASSIGN_OR_RETURN(stop_event_,
                            platform::EventFd::Create("audio.stop_event",
                                                      "The mixer stop event could not be created"));
  stop_.store(false);
  QUARNELO_ASSIGN_OR_RETURN(worker_, platform::StartThread("audio-mix", [this] { RunMixThread(); }));
  LogInfo(kComponent, "mixer_started", "The audio mixer is running",
          {{"sample_rate", kEngineSampleRate},
           {"channels", kEngineChannels},
           {"block_frames", static_cast<std::uint32_t>(kBlockFrames)}});
  return {};
}

void AudioEngine::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  StopLocked();
}

void AudioEngine::Shutdown() {
  std::lock_guard lock(lifecycle_mutex_);
  shut_down_ = true;
  StopLocked();
}

void AudioEngine::StopLocked() {
  stop_.store(true);
  if (stop_event_.valid()) stop_event_.Signal();
  if (worker_.joinable()) worker_.join();
}

void AudioEngine::SetMixSink(MixSink sink) {
  std::shared_ptr<const MixSink> shared =
      sink ? std::make_shared<const MixSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(shared);
}

void AudioEngine::RunMixThread() {
  LogSchedulingOnce(platform::RaiseThreadForAudio());
  FlushDenormalsOnThisThread();
  MixClock& clock = *hooks_.clock;
  MixRun run(mixer_, hooks_);
  std::int64_t start = clock.NowNs();
  std::int64_t block = 0;  // index of the block in hand since `start`
  for (;;) {
    run.MixBlock();
    std::shared_ptr<const MixSink> sink;
    {
      std::lock_guard lock(sink_mutex_);
      sink = sink_;
    }
    if (sink) (*sink)(run.Block());
    if (run.LevelsDue() && levels_) levels_(run.Levels());

    std::int64_t due = start + (++block) * kBlockNanoseconds;
    const std::int64_t behind = clock.NowNs() - due;
    if (behind > kMaxCatchUpNanoseconds) {
      LogWarn(kComponent, "mixer_behind", "The audio mixer fell behind and skipped ahead",
              {{"skipped_blocks", behind / kBlockNanoseconds}});
      start = due = clock.NowNs();
      block = 0;
    }
    if (clock.WaitUntil(due, stop_event_) || stop_.load()) break;
  }
}

}  // namespace quarnelo::audio
