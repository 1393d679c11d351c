// The audio mix engine: the mix thread that, every 10 ms, reads each mixer track's input, runs its
// processors, meters it, applies mute and gain, adds it to the program and monitor buses by its
// monitoring mode, plays the monitor bus, hands the block to the mix sink, reports each track's
// status to the mixer and, every fifth block, the levels to the levels callback.
//
// Engine audio format: 48,000 Hz, two interleaved 32-bit float channels; a block is 480 frames
// (960 floats). Nothing in the mix clips; inputs are made safe as they are read (non-finite
// samples become 0, finite ones are limited to +-64), so one bad sample cannot poison a track's
// processor state or the program bus.
//
// Pacing: block k of a run is due at start + k x 10 ms on the clock; a late block runs at once
// until the schedule is caught up; when the thread falls more than 1 s behind (a stall) the
// schedule restarts from the current time and "mixer_behind" is logged with the number of blocks
// skipped. The block count therefore follows the clock, and recordings whose audio time counts
// samples stay with their clock-stamped video.
//
// Thread-safety: Start, Stop, Shutdown and SetMixSink may be called from any thread, but never from
// the mix thread or from either callback (Stop joins it). Start, Stop and Shutdown are serialised
// by one mutex. The sink and the levels callback run on the mix thread with no lock of this class
// held; every pointer in an `AudioMixBlock` is valid only during the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture_source.h"
#include "audio/mixer.h"
#include "audio/monitor_output.h"
#include "core/error.h"
#include "platform/event_fd.h"

namespace quarnelo::audio {

inline constexpr std::uint32_t kEngineSampleRate = 48'000;
inline constexpr std::uint32_t kEngineChannels = 2;
inline constexpr std::size_t kBlockFrames = 480;
inline constexpr std::size_t kBlockSamples = kBlockFrames * kEngineChannels;
inline constexpr std::int64_t kBlockNanoseconds = 10'000'000;
// Further behind schedule than this, the schedule restarts instead of catching up.
inline constexpr std::int64_t kMaxCatchUpNanoseconds = 1'000'000'000;
// Limit of an input sample's magnitude: 36 dB over full scale.
inline constexpr float kMaxInputMagnitude = 64.0f;

// One track's samples in a mixed block: after mute and gain.
struct TrackAudio {
  std::string_view track_id;
  const float* samples = nullptr;
  std::size_t sample_count = 0;
};

// What the mix sink receives; valid only during the call.
struct AudioMixBlock {
  std::size_t frame_count = kBlockFrames;
  const float* program = nullptr;
  std::size_t program_count = 0;
  const TrackAudio* tracks = nullptr;  // one per mixer track, table order
  std::size_t track_count = 0;
};

struct TrackLevel {
  std::string track_id;
  float peak_db = -120.0f;
  float rms_db = -120.0f;
  bool clipped = false;
};

struct LevelsSample {
  std::vector<TrackLevel> tracks;  // table order
  float master_peak_db = -120.0f;
  float master_rms_db = -120.0f;
  bool master_clipped = false;
};

struct BlockLevel {
  float peak_db = -120.0f;
  float rms_db = -120.0f;
  bool clipped = false;
};

// Multiplies every sample by `gain`; nothing for null, 0 samples or a gain of exactly 1.
void ApplyGain(float* samples, std::size_t count, float gain);
// 0 at or below -120 dB, else 10^(dB/20).
[[nodiscard]] float DbToGain(float db);
// -120 for 0, else max(-120, 20 log10 |x|).
[[nodiscard]] float GainToDb(float x);
// Peak (largest magnitude) and RMS (sum of squares in double) in dB; clipped at a peak of 0.999f
// or more. Null or 0 samples give the neutral level (-120, -120, false).
[[nodiscard]] BlockLevel MeasureBlock(const float* samples, std::size_t count);
// destination[i] += source[i]; nothing when either is null or count is 0.
void MixInto(float* destination, const float* source, std::size_t count);
// Non-finite samples become 0; finite ones are limited to +-kMaxInputMagnitude.
void SanitizeSamples(float* samples, std::size_t count);

// The time base of the mix thread, a seam for tests: the engine reads `NowNs` and waits with
// `WaitUntil`. Called only from the mix thread.
class MixClock {
 public:
  virtual ~MixClock() = default;
  // Nanoseconds on a monotonic time line.
  [[nodiscard]] virtual std::int64_t NowNs() = 0;
  // Waits until `deadline_ns` has come or `stop` is signalled; true when `stop` was signalled (or
  // the clock wants the thread to end). Returns at once for a deadline already past.
  [[nodiscard]] virtual bool WaitUntil(std::int64_t deadline_ns, const platform::EventFd& stop) = 0;
};

// CLOCK_MONOTONIC, waited with ppoll on the stop event.
[[nodiscard]] std::shared_ptr<MixClock> CreateMonotonicMixClock();

// Optional replacements of what the engine reaches outside itself; empty members take the
// defaults (no device layer: device captures and the monitor output fail with
// "audio.no_enumerator"; the monotonic clock).
struct AudioEngineHooks {
  DeviceCaptureFactory device_captures;
  std::function<std::unique_ptr<MonitorOutput>()> monitor_outputs;
  std::shared_ptr<MixClock> clock;
};

class AudioEngine {
 public:
  using LevelsCallback = std::function<void(const LevelsSample&)>;
  using MixSink = std::function<void(const AudioMixBlock&)>;

  // `mixer` must outlive the engine. Starts nothing.
  AudioEngine(AudioMixer& mixer, LevelsCallback levels, AudioEngineHooks hooks = {});
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  // Stops the mix thread.
  ~AudioEngine();

  // Starts the mix thread and logs "mixer_started"; success at once when it runs. Failure:
  // "audio.stop_event" ("The mixer stop event could not be created", errno) or the thread's
  // start error; the engine stays stopped. Every start builds all track inputs afresh.
  [[nodiscard]] Status Start();
  // Stops and joins the mix thread, which finishes the block in hand first; harmless when
  // stopped. The tracks' statuses in the mixer keep their last values.
  void Stop();
  // Stop for good (shutdown): afterwards every Start succeeds without starting anything. Serialised
  // with Start, so a Start that races with it (the deferred start at a first preview) either ran
  // first and is stopped here, or starts nothing.
  void Shutdown();
  // Replaces the sink that receives every block; an empty function removes it.
  void SetMixSink(MixSink sink);

 private:
  void RunMixThread();
  // REQUIRES: lifecycle_mutex_ held.
  void StopLocked();

  AudioMixer& mixer_;
  const LevelsCallback levels_;
  const AudioEngineHooks hooks_;  // clock always set

  std::mutex lifecycle_mutex_;  // serialises Start, Stop and Shutdown
  std::thread worker_;          // guarded by lifecycle_mutex_
  bool shut_down_ = false;      // guarded by lifecycle_mutex_
  std::atomic<bool> stop_{false};
  platform::EventFd stop_event_;  // replaced only by Start while no thread runs

  std::mutex sink_mutex_;
  // Shared, so the mix thread takes the sink in hand for a block without copying the function
  // (which may allocate).
  std::shared_ptr<const MixSink> sink_;  // guarded by sink_mutex_; null for none
};

}  // namespace quarnelo::audio
