// OutputManager owns every running output of the engine (recordings, live streams, the replay
// buffer): it starts and stops them, feeds them the program picture and sound (the taps), keeps
// their statistics current from a monitor thread, reports changes through two callbacks and keeps
// a short text about them in the crash reporter's context.
//
// Thread-safety: every operation may be called from any thread. One shared-exclusive manager lock
// guards the list: start checks, Stop's removal, SetCanvas and the monitor's refresh take it
// exclusively; snapshots, the taps and lookups take it shared. It is never held while encoders
// are created or finalised, a thread is joined or a callback runs, so callbacks may call
// GetSnapshots. The frame tap is called from one thread at a time, and so is the audio tap.
//
// Error codes (Windows code 0 unless said):
//   "output.file_name_too_long" "A recording file name can be at most 4096 bytes long"
//   "output.url_too_long" "A server URL can be at most 4096 bytes long"
//   "output.encoder_id_too_long" "An encoder identifier can be at most 64 bytes long"
//   "output.path"         "Recordings are written only inside the recordings folder"
//   "output.no_video"     "No preview session is running to record from"
//   "output.file"         "The recording file could not be created" (errno; EEXIST: the name is
//                         taken, also by a start in the same second)
//   "output.no_video"     "No preview session is running to stream from" / "... to buffer from"
//   "output.url"          "Only rtmp:// URLs are supported" (also a URL too long for RTMP)
//   "output.key"          "A stream key is required" / "The stream key is too long" (65,536 bytes
//                         and more do not fit an AMF0 string)
//   "output.codec"        "Live streams and the replay buffer carry H.264 only" (codec 2)
//   "output.probe_running" "An upload measurement is already using the ingest" (StartStream) /
//                         "A stream is starting or an upload measurement is already running"
//   "output.probe_while_live" "An upload measurement cannot run during a live stream"
//   "output.replay_running" "The replay buffer is already running"
//   "output.replay_missing" "The replay buffer is not running"
// Errors of the identifier source and of the encoders are passed through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "output/output_backends.h"
#include "output/output_records.h"
#include "output/rtmp_client.h"
#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::audio {
struct AudioMixBlock;
}

namespace quarnelo::output {

// Every output list repeats a stream's URL; no ingest address comes near this.
inline constexpr std::size_t kMaxServerUrlBytes = 4'096;

struct Output;  // output/output_manager_state.h
struct LiveStreamStateChange;  // output/live_stream.h

using OutputsChangedCallback = std::function<void(const std::vector<OutputSnapshot>&)>;
using OutputStatsCallback = std::function<void(const OutputSnapshot&)>;

// The crash-context text of `snapshots`: "output_count=N" then, per output i, its kind, state,
// duration_ms, configured_bitrate_kbps and current_bitrate_kbps lines, each ending in a line feed.
[[nodiscard]] std::string BuildOutputsCrashContext(const std::vector<OutputSnapshot>& snapshots);
// Replaces the crash reporter's context with BuildOutputsCrashContext(snapshots).
void PublishCrashContext(const std::vector<OutputSnapshot>& snapshots);

// How live streams and upload measurements reach their ingest. The defaults are the engine's;
// tests shorten them.
struct StreamOptions {
  rtmp::RtmpClientOptions client;
  std::chrono::milliseconds retry_unit{1000};  // waits of 1, 2, 4, ... 30 units between attempts
  std::uint32_t probe_duration_ms = 5000;
  std::uint32_t probe_max_kbps = 12000;
};

struct OutputManagerOptions {
  std::string recordings_dir;  // recordings and saved replays; created on first need
  OutputsChangedCallback on_outputs_changed;  // after the list or an output's state changed
  OutputStatsCallback on_output_stats;        // once a second per active or reconnecting output
  OutputBackends backends;                    // empty members: the engine's own
  std::int64_t monitor_period_ms = 1000;      // tests shorten it
  std::function<std::int64_t()> counter;      // empty: PerformanceCounter (tests fix the time)
  StreamOptions streams;
};

class OutputManager {
 public:
  // Starts the monitor thread. Failure: "thread.start" (errno); nothing runs.
  [[nodiscard]] static Result<std::unique_ptr<OutputManager>> Create(OutputManagerOptions options);
  // Stops every output (StopAll), then ends and joins the monitor (up to one period).
  ~OutputManager();
  OutputManager(const OutputManager&) = delete;
  OutputManager& operator=(const OutputManager&) = delete;

  // Starts a recording of the program into the recordings folder. Checks run in this order: the
  // name ("output.file_name_too_long", "output.path"), the encoder id, a preview session ("output.no_video"), the file ("output.file" or
  // "output.path"), the identifier, the encoders. Success: the listed output, active, its
  // settings resolved (recording defaults: variable rate at 12,000 kbps). Failure: nothing is
  // listed, nothing published; a file already created is removed again.
  [[nodiscard]] Result<OutputSnapshot> StartRecording(const std::string& file_name,
                                                      const EncoderSettings& settings,
                                                      const std::vector<std::string>& recording_track_ids);
  // Starts publishing the program to `server_url` (rtmp://host[:port]/app) under `stream_key`.
  // The key is registered as a secret first. Checks run in this order: the URL (its length first,
  // at most kMaxServerUrlBytes), the key, the encoder id, the codec, a measurement under way, a
  // preview session; then the identifier and the encoders.
  // Success: the listed output in state starting, its destination the URL as given (the key is
  // never part of it); its worker connects, and moves it to active or reconnecting. Failure:
  // nothing listed, nothing published, nothing left running.
  [[nodiscard]] Result<OutputSnapshot> StartStream(const std::string& server_url,
                                                   const std::string& stream_key,
                                                   const EncoderSettings& settings);
  // Starts the replay buffer holding the last `seconds` (5..120) of the program. Checks: the
  // encoder id, the codec, a preview session, another replay buffer; then the identifier and the encoders.
  // Success: the listed output, active (replay defaults: variable rate at 12,000 kbps). Failure:
  // nothing listed, nothing published.
  [[nodiscard]] Result<OutputSnapshot> StartReplayBuffer(unsigned seconds,
                                                         const EncoderSettings& settings);
  // Writes what the replay buffer with this identifier (any replay buffer when empty) holds to
  // "replay-YYYYMMDD-HHMMSS.mp4" (local time) in the recordings folder, without the manager lock;
  // a Stop meanwhile does not free the buffer under the save. Success: the file's name. Failure:
  // "output.replay_missing" or the buffer's save error (no file left by this call; a name taken
  // in the same second: "output.replay_create" with EEXIST, the first file kept).
  [[nodiscard]] Result<std::string> SaveReplay(const std::string& output_id);
  // Measures the upload rate towards the ingest for about five seconds, capped at 12,000 kbps.
  // The key is registered as a secret first. Checks: the URL, the key, another measurement or a
  // stream start ("output.probe_running"), a listed live stream ("output.probe_while_live").
  // Errors of the probe ("rtmp.*") are passed through.
  [[nodiscard]] Result<UploadMeasurement> MeasureUpload(const std::string& server_url,
                                                        const std::string& stream_key);

  // Takes the output with exactly this identifier out of the list, publishes, and finalises its
  // encoders. True when it was found and ended cleanly. When finalisation fails, the output comes
  // back at the end of the list in state failed with the error's message as `last_error`
  // (published again), and false is returned; stopping a failed output removes it (true).
  // An unknown identifier: false, nothing published.
  bool Stop(const std::string& output_id);
  // Stop for every output, in list order, one after the other.
  void StopAll();

  // One copy per output, in start order.
  [[nodiscard]] std::vector<OutputSnapshot> GetSnapshots() const;

  // The program canvas and its device (null while no preview session runs). Running outputs keep
  // their geometry; the canvas size only decides whether their pictures are scaled. Their scalers
  // are dropped, so none outlives the device it draws with.
  void SetCanvas(unsigned width, unsigned height, unsigned fps, platform::RenderDevice* device);

  // The frame tap: one composed canvas frame, composed at `counter_now` of a counter running at
  // `counter_frequency` per second. Render thread.
  void OnVideoFrame(const platform::Texture* canvas, std::int64_t counter_now,
                    std::int64_t counter_frequency);
  // The audio tap: one mixed block; its pointers are valid only during the call. Mix thread.
  void OnAudio(const audio::AudioMixBlock& block);

  struct State;  // output/output_manager_state.h

 private:
  explicit OutputManager(std::unique_ptr<State> state);
  void PublishOutputs();
  void MonitorLoop();
  void RefreshStatistics();
  [[nodiscard]] bool FinishStop(std::unique_ptr<Output> output);
  // A live stream's worker reporting a connection or its loss (worker thread, no lock held).
  void OnStreamState(Output* output, const LiveStreamStateChange& change);

  std::unique_ptr<State> state_;
};

}  // namespace quarnelo::output
