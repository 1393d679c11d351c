// The encode session: turns the program canvas (BGRA textures) and the program audio (32-bit
// float PCM) into H.264 (libx264; HEVC with libx265 for codec 2) and AAC (FFmpeg's native
// encoder, LC). One session serves one output, in one of two modes:
//
//   File mode (recordings, `output_path` not empty): an MP4 file written by libavformat over the
//   session's own descriptor, with global headers: one video stream, then 1 + n AAC streams (the
//   program mix first, then the n extra recording tracks). AAC priming sits in the file's edit
//   list. Finalize writes the index and fsyncs the file.
//   Callback mode (streams and replay buffers, `output_path` empty): every encoded packet goes to
//   the video or the audio sink as an `EncodedSample`. Video access units are Annex-B, and SPS and
//   PPS ride with every IDR; `keyframe` is the packet's key flag, which libx264 sets exactly on
//   IDR units. Audio samples are raw AAC frames (no ADTS).
//
// Encoding: libx264 Main (libx265: no profile), preset veryfast, tune zerolatency, no B-frames,
// an IDR exactly every keyint = interval x fps frames (no scene cuts). Rate control 2 is an
// average bit rate; any other value constant bit rate (maxrate = bit rate, a one-second VBV).
// BGRA becomes yuv420p by libswscale with BT.709 coefficients in limited range, tagged so in the
// stream. Audio comes in blocks of any size and is regrouped into 1,024-frame AAC frames, the
// last one short. Products of settings are 64-bit and clamped (see ResolveCodecSettings); the
// settings themselves are not changed.
//
// Times are 100-ns units on the output's own timeline. The video time base is 1 / fps and each
// encoded picture is paired with the time and duration it was written with, so sinks receive
// exactly the times written. Audio sinks receive the input timeline: the first AAC frame of a
// block stream starting at time 0 has time 0, then 213333, 426666, ... (priming added back; no
// time is negative). A block that starts more than a millisecond after the sound before it ends
// (the hole a refused block leaves) is preceded by silence, so the sound after a refusal keeps its
// written time.
//
// Threads: WriteTexture copies the picture into one of at most 6 pooled BGRA frames (2 made by
// Create) and queues it for the session's own thread "output-encode", which converts, encodes and
// muxes or calls the sinks; the sinks run on that thread. While 6 frames are queued every further
// frame is refused at once ("output.backpressure"): the render thread never waits. Audio blocks
// go through the same queue in order, bounded at 5 s of audio per stream. An error on the session
// thread is logged once (warn "encode_failed"), every later write is refused, and Finalize
// reports it. The configured device is never kept: it may end with its preview session.
//
// Errors of Create:
//   "output.video_type" "The video output type could not be built": the video encoder is missing
//                       or refuses the settings (AVERROR as a 32-bit pattern)
//   "output.video_type" "The video input type could not be built": no BGRA converter
//   "output.audio_type" "The audio output type could not be built": likewise for AAC
//   "output.file"       "The recording file could not be created" (errno, or AVERROR for the
//                       muxer)
//   "output.file_streams" "The recording's streams could not be configured"
//   "output.begin"      "The recording could not start" (the file header) / "The stream encoders
//                       could not start"; the session thread could not start (errno)
//   "output.allocator"  "The video sample allocator could not be initialised" (ENOMEM)
// The other creation codes of the interface ("output.startup", "output.device_manager",
// "output.attributes", "output.grabber", "output.grabber_writer") never occur here.
//
// Thread-safety: WriteTexture (render thread) and WriteAudio (mix thread) may run at the same
// time; Finalize and BytesWritten may run on any thread; Finalize calls are serialised. No write
// may follow Finalize (such writes are refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "output/output_records.h"
#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::output {

struct EncodeSessionConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frames_per_second = 60;
  std::uint32_t audio_sample_rate = 48000;
  std::uint32_t audio_channels = 2;
  // Read: codec, bitrate_kbps, rate_control, keyframe_interval_seconds, audio_bitrate_kbps.
  EncoderSettings settings;
  std::size_t extra_audio_tracks = 0;  // file mode: AAC streams after the program stream
  std::string output_path;             // the MP4 file; empty selects callback mode
  // File mode: an already opened, writable and seekable descriptor of `output_path` (the session
  // duplicates it; the caller keeps and closes its own). -1: the session creates `output_path`
  // itself, O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600.
  int output_fd = -1;
  // Whether frames can be written at all: null gives a session whose every WriteTexture is
  // refused. Not kept.
  platform::RenderDevice* device = nullptr;
};

struct EncodedSample {
  std::int64_t time = 0;      // 100-ns units, as written with the input
  std::int64_t duration = 0;  // 100-ns units
  bool keyframe = false;      // video: an IDR access unit; audio: always true
  const std::uint8_t* data = nullptr;  // borrowed: valid only during the sink call
  std::uint32_t size = 0;
};

using EncodedSampleSink = std::function<void(const EncodedSample&)>;

// The encoder parameters a session derives from its settings, in 64-bit arithmetic and clamped:
// video 1..1,000,000 kbps (0 means 6,000), audio 16..512 kbps (0 means 160), keyint 1..2^30
// frames (an interval of 0 means 2 s).
struct CodecParameters {
  bool hevc = false;             // codec 2
  bool constant_rate = true;     // every rate control but 2
  std::int64_t video_bit_rate = 0;  // bits per second
  std::int64_t audio_bit_rate = 0;  // bits per second
  std::int64_t keyint = 0;          // frames between IDRs
};
[[nodiscard]] CodecParameters ResolveCodecParameters(const EncoderSettings& settings,
                                                     std::uint32_t frames_per_second);

class EncodeSession {
 public:
  // Success: a session ready to take input; its thread runs and, in file mode, the file's header
  // is written. Failure: an error listed above; nothing is left running (a file the session
  // created may remain, partly written).
  [[nodiscard]] static Result<std::unique_ptr<EncodeSession>> Create(const EncodeSessionConfig& config,
                                                                     EncodedSampleSink video_sink,
                                                                     EncodedSampleSink audio_sink);
  // Finalizes a session that was not finalized (warn "finalize_failed" when that fails).
  ~EncodeSession();
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  // Queues one frame. Errors ("output.write" unless said): "A null texture cannot be encoded";
  // "This session has no GPU path" (made without a device); "The picture does not match the
  // session" (another format or size, or rows shorter than width x 4); "output.backpressure" "The
  // encoder is not keeping up" (6 frames queued); "output.allocator" (no memory for a pooled
  // frame, ENOMEM); "The video sample was refused" (after Finalize or a failure of the session
  // thread, with that failure's number). A refused frame changes nothing.
  [[nodiscard]] Status WriteTexture(const platform::Texture* texture, std::int64_t time, std::int64_t duration);

  // Queues one block of interleaved float samples (frames x audio_channels floats) for audio
  // stream `stream`. An empty block writes nothing and succeeds. Errors: "output.audio_stream"
  // "That recording audio stream does not exist" (file mode, stream > extra tracks) or "A streamed
  // output accepts only the master audio bus" (callback mode, stream > 0); "output.write" "The
  // audio sample could not be built" (not whole frames); "output.backpressure" (5 s queued for the
  // stream; the next block accepted finds silence in its place); "output.write" "The audio sample
  // was refused" (as for video).
  [[nodiscard]] Status WriteAudio(std::size_t stream, std::span<const float> samples, std::int64_t time);
  [[nodiscard]] Status WriteProgramAudio(std::span<const float> samples, std::int64_t time) {
    return WriteAudio(0, samples, time);
  }
  [[nodiscard]] Status WriteTrackAudio(std::size_t track, std::span<const float> samples, std::int64_t time) {
    return WriteAudio(track + 1, samples, time);
  }

  // Drains the queue and the encoders (the last samples reach the sinks during the call), writes
  // the file's index and fsyncs it. Only the first call does anything; later calls succeed.
  // Failure: "output.finalize" "The encoders did not drain cleanly" with the number of the first
  // failure of the session (a write error of the file included).
  [[nodiscard]] Status Finalize();

  // Encoded bytes produced so far, video and audio.
  [[nodiscard]] std::uint64_t BytesWritten() const;

  struct State;

 private:
  explicit EncodeSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarnelo::output
