// The value types the outputs share with the engine application: what a caller asks of an
// output's encoders (`EncoderSettings`), the kinds and states of outputs with their names, the
// record the outside sees of one output (`OutputSnapshot`) and the result of an upload
// measurement; plus the rules that turn requested settings into the ones an output runs with.
//
// Thread-safety: plain copyable values, owned by one thread at a time; the functions are pure
// and safe from any thread. Settings are never refused for their numbers: sizes and rates out of
// range are clamped and zero fields take defaults. Only an encoder identifier longer than any
// catalog identifier can be is refused (`CheckEncoderId`), since every output list repeats it.
//
// The engine numbers kinds and states from 0; the control protocol numbers them one higher, and
// the engine application does that shift.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>

#include "core/error.h"

namespace quarnelo::output {

// What a caller asks of an output's encoders.
struct EncoderSettings {
  std::uint32_t codec = 1;             // 1 H.264, 2 HEVC (the control protocol's numbers)
  std::string encoder_id;              // a catalog encoder identifier, or empty
  std::uint32_t bitrate_kbps = 6000;   // kilobits (1,000 bits) a second; 0: the kind's default
  std::uint32_t rate_control = 1;      // 0 unspecified, 1 constant, 2 variable; others passed on
  std::uint32_t keyframe_interval_seconds = 2;  // 0: 2 s, applied by the encode session
  std::uint32_t audio_bitrate_kbps = 160;       // 0: 160, applied by the encode session
  std::uint32_t output_width = 0;      // 0: the canvas width
  std::uint32_t output_height = 0;     // 0: the canvas height
  std::uint32_t frames_per_second = 0;  // 0: the canvas rate
};

// The catalog's identifiers are 38-character UUID texts.
inline constexpr std::size_t kMaxEncoderIdBytes = 64;

// Failure: an encoder_id over kMaxEncoderIdBytes, "output.encoder_id_too_long" "An encoder
// identifier can be at most 64 bytes long" (no system code).
[[nodiscard]] Status CheckEncoderId(const EncoderSettings& settings);

enum class OutputKind : std::uint32_t {
  kRecording = 0,
  kStream = 1,
  kReplayBuffer = 2,
};

enum class OutputState : std::uint32_t {
  kStarting = 0,      // a live stream until its first connection attempt has ended
  kActive = 1,        // a recording or replay buffer once listed; a connected live stream
  kReconnecting = 2,  // a live stream retrying after a failed attempt or a broken connection
  kStopping = 3,      // set in the same step that removes an output from the list
  kStopped = 4,
  kFailed = 5,
};

// "recording", "stream", "replay_buffer"; "unknown" for any other value.
[[nodiscard]] std::string_view OutputKindName(OutputKind kind);
// "Recording", "Live stream", "Replay buffer"; empty for any other value.
[[nodiscard]] std::string_view OutputKindDisplayName(OutputKind kind);
// "starting", "active", "reconnecting", "stopping", "stopped", "failed"; "unknown" otherwise.
[[nodiscard]] std::string_view OutputStateName(OutputState state);

// Everything the outside sees of one output. A default-constructed snapshot has empty strings,
// kind 0, state 0, default settings and zero statistics.
struct OutputSnapshot {
  std::string output_id;  // lower-case 8-4-4-4-12 UUID made when the output starts
  OutputKind kind = OutputKind::kRecording;
  std::string display_name;  // the kind's display name
  OutputState state = OutputState::kStarting;
  // The English message of the last failure: a live stream's connection (cleared when it
  // connects), or a recording whose finalisation failed.
  std::string last_error;
  EncoderSettings settings;  // as the output runs: geometry resolved, kind defaults applied
  // Statistics, in the order of the control protocol's output statistics record.
  std::uint64_t duration_ms = 0;     // since the start; refreshed once a second
  std::uint64_t bytes_written = 0;   // bytes the output's encoders produced
  std::uint64_t frames_encoded = 0;  // video frames handed to the encoder
  std::uint64_t frames_dropped = 0;  // refused by scaler or encoder, or lost in a send queue
  std::uint32_t video_bitrate_kbps = 0;  // a live stream's video payload of the last second
  std::uint32_t audio_bitrate_kbps = 0;  // the same for audio
  std::uint32_t encoder_queue = 0;       // samples waiting in a live stream's send queue
  std::uint32_t reconnects = 0;          // how often a connected live stream lost its connection
  // Recording: the file's full path; live stream: the server URL as given (never the key);
  // replay buffer: empty.
  std::string destination;
};

// The result of an upload measurement against an RTMP ingest.
struct UploadMeasurement {
  std::uint32_t upload_kbps = 0;  // measured upload rate, kilobits (1,000 bits) per second
  std::uint64_t duration_ms = 0;  // how long the measurement sent data
  std::uint64_t bytes_sent = 0;   // bytes handed to the connection, chunk headers included
};

struct OutputGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 0;
};

// Resolves an output's size and rate against the canvas and writes them back into `settings`:
// rate = requested or canvas, clamped to 24..60, then no higher than the canvas rate; width =
// requested or canvas, clamped to 320..3840, made even; height the same within 180..2160. Width
// and height are resolved independently (the picture is scaled, never cropped).
OutputGeometry ResolveOutputGeometry(EncoderSettings& settings, std::uint32_t canvas_width,
                                     std::uint32_t canvas_height, std::uint32_t canvas_fps);

// Fills the zero `rate_control` and `bitrate_kbps` of `settings` with the kind's defaults:
// recording and replay buffer variable at 12,000 kbps, stream constant at 6,000 kbps. Other
// fields, zeros included, stay as they are; an unknown kind changes nothing.
void ApplyOutputKindDefaults(EncoderSettings& settings, OutputKind kind);

}  // namespace quarnelo::output
