// The frame and audio taps: the program picture and sound reach every running output here, on
// the render and mix threads, under the manager lock held shared.
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "audio/audio_engine.h"
#include "core/clock.h"
#include "core/logger.h"
#include "output/output_manager.h"
#include "output/output_manager_state.h"

namespace quarnelo::output {
namespace {

// Each call walks the output list and hands the picture or sound, with times in 100 ns units, to
// the session of every output that Feeds accepts. Video times come from the clock, cut into frame
// slots since timeline_origin; audio times come from a running count of sample frames. A failure
// is noted on its own output and the loop carries on with the next. The shared lock does not keep
// two calls apart, so plain fields such as last_frame_index and silence need each tap to be called
// by one thread at a time.
constexpr std::string_view kComponent = "output.manager";
constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns units

bool TracingEnabled() {
  // Read once, at the first call; setting the variable later has no effect.
  static const bool enabled = std::getenv("QUARNELO_TRACE_OUTPUT") != nullptr;
  return enabled;
}

// A reconnecting stream is still fed, so its timeline runs on through the outage.
bool Feeds(const Output& output) {
  const OutputState state = output.snapshot.state;
  return (state == OutputState::kActive || state == OutputState::kReconnecting) && output.session;
}

// a / b in 100 ns units without overflowing: a / b * 10^7 + (a mod b) * 10^7 / b; 0 when a or b
// is not positive.
std::int64_t ToUnits(std::int64_t a, std::int64_t b) {
  if (b < 1 || a < 1) return 0;
  // With a counter of 10^9 ticks a second, a * 10^7 would overflow after about 922 seconds. Split,
  // 91 / 60 gives 10,000,000 + 31 * 10^7 / 60 = 15,166,666.
  return a / b * kUnitsPerSecond + a % b * kUnitsPerSecond / b;
}

void LogFirstFailure(std::string_view event, std::string_view message, const Output& output,
                     const Error& error) {
  LogWarn(kComponent, event, message,
          {{"output", output.snapshot.output_id},
           {"error", error.message},
           {"code", error.code},
           {"win32", error.win32}});
}

}  // namespace

void OutputManager::OnVideoFrame(const platform::Texture* canvas, std::int64_t counter_now,
                                 std::int64_t counter_frequency) {
  if (canvas == nullptr) return;
  const bool tracing = TracingEnabled();
  // Taken before the lock, so the logged cost includes the wait for it and the outputs served
  // earlier in the loop.
  const std::int64_t t0 = tracing ? PerformanceCounter() : 0;
  std::shared_lock lock(state_->lock);
  for (const auto& held : state_->outputs) {
    Output& output = *held;
    if (!Feeds(output)) continue;
    const std::int64_t elapsed = ToUnits(counter_now - output.timeline_origin, counter_frequency);
    const std::int64_t fps = output.fps;
    const std::int64_t slot = elapsed * fps / kUnitsPerSecond;
    // One picture per slot: at 30 fps, calls at 0, 166,667 and 333,334 units fall in slots 0, 0
    // and 1, so the second is skipped. A late call jumps ahead and leaves the missed slots empty.
    if (slot <= output.last_frame_index) continue;
    output.last_frame_index = slot;

    const platform::Texture* picture = canvas;
    if (state_->canvas_width != output.width || state_->canvas_height != output.height) {
      if (!output.scaler) {
        if (state_->backends.create_scaler) output.scaler = state_->backends.create_scaler();
        if (!output.scaler ||
            output.scaler->Initialize(state_->device, output.width, output.height).failed()) {
          // Dropping the scaler makes the next slot try to create it again.
          output.scaler.reset();
          output.frames_dropped.fetch_add(1);
          continue;
        }
      }
      auto scaled = output.scaler->Render(*canvas);
      if (scaled.failed()) {
        output.frames_dropped.fetch_add(1);
        continue;
      }
      picture = scaled.value();
    }

    const std::uint64_t n = output.frames_encoded.fetch_add(1);
    const std::int64_t time = fps > 0 ? ToUnits(slot, fps) : 0;
    // Subtracting two rounded times lets frames meet without gaps: at 60 fps, slot 1 starts at
    // 166,666 and lasts 166,667, up to slot 2 at 333,333.
    const std::int64_t duration = fps > 0 ? ToUnits(slot + 1, fps) - time : 0;
    Status written = output.session->WriteTexture(*picture, time, duration);
    if (tracing && n % 300 == 0) {
      const std::int64_t frequency = PerformanceFrequency();
      LogInfo(kComponent, "frame_tap_cost", "Frame tap timing",
              {{"output", output.snapshot.output_id},
               {"frame", n},
               {"tap_us", (PerformanceCounter() - t0) * 1'000'000 / frequency}});
    }
    if (written.failed() && output.frames_dropped.fetch_add(1) == 0) {
      LogFirstFailure("frame_write_failed", "An output refused its first frame", output,
                      written.error());
    }
  }
}

void OutputManager::OnAudio(const audio::AudioMixBlock& block) {
  const std::size_t sample_count = block.frame_count * audio::kEngineChannels;
  const std::span<const float> program(block.program,
                                       block.program != nullptr ? sample_count : 0);
  std::shared_lock lock(state_->lock);
  for (const auto& held : state_->outputs) {
    Output& output = *held;
    if (!Feeds(output)) continue;
    // The count before this block is the block's start time. It advances even if the write fails,
    // so later sound keeps its place.
    const auto n = static_cast<std::int64_t>(output.audio_frames.fetch_add(block.frame_count));
    const std::int64_t time = ToUnits(n, audio::kEngineSampleRate);
    Status status = output.session->WriteProgramAudio(program, time);
    if (output.snapshot.kind == OutputKind::kRecording && !output.recording_tracks.empty()) {
      output.silence.assign(sample_count, 0.0f);
      for (std::size_t track = 0; track < output.recording_tracks.size(); ++track) {
        // A track missing from the block gets silence, so it stays as long as the program sound.
        std::span<const float> samples = output.silence;
        for (std::size_t i = 0; i < block.track_count; ++i) {
          const audio::TrackAudio& entry = block.tracks[i];
          if (entry.track_id == output.recording_tracks[track] && entry.samples != nullptr) {
            samples = std::span<const float>(entry.samples, entry.sample_count);
            break;
          }
        }
        Status track_status = output.session->WriteTrackAudio(track, samples, time);
        // The first error is kept, and the remaining tracks are still written.
        if (status.ok() && track_status.failed()) status = std::move(track_status);
      }
    }
    // Sound that never reaches the file would otherwise go unnoticed: the first loss is logged.
    if (status.failed() && !output.audio_write_failed.exchange(true)) {
      LogFirstFailure("audio_write_failed", "An output refused its sound", output, status.error());
    }
  }
}

}  // namespace quarnelo::output
