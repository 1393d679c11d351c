// The replay buffer: the most recent stretch of an encoded program (H.264 access units in
// Annex-B form and raw AAC frames, as an encode session's sinks hand them over) kept in memory and
// written to an MP4 file on demand, without decoding or re-encoding.
//
// The held video always starts at a key frame; only whole groups of pictures are removed from
// the front: after every video push, the video before the newest key frame that lies at least
// `seconds` before the newest sample goes, and audio older than the first held video with it.
// Held bytes (video and audio) are also capped (512 MiB by default): whole groups of pictures go
// from the front until the rest fits, and a single group larger than the cap empties the buffer,
// which starts again at the next key frame. The H.264 parameter sets of the first key frame that
// carries them are kept for the buffer's whole life.
//
// Video is held in the form the file takes: every NAL unit of the access unit (parameter sets
// included) behind a 4-byte big-endian length, converted once when pushed, so a save neither scans
// nor copies sample bytes. Held bytes count what was pushed (the Annex-B size).
//
// Saving takes the window under the lock (shared references to the held samples, no byte copies)
// and writes it with libavformat's "mp4" muxer (time base 1/10,000,000; the decoder configuration
// record built from the kept SPS and PPS as the stream's extradata, the two AAC configuration
// bytes as the audio's), samples unchanged, in time order. Sample bytes go to the file from where
// they are held, gathered into large vectored writes. The file is created new (never replacing
// one), and a failed save removes what it created.
//
// Thread-safety: `PushVideo`, `PushAudio`, `Save` and `Held` may run on any threads at once; the
// lock is held for the pushes and for taking the window that starts a save, never while the file
// is written. The buffer must outlive a running `Save` (the output manager shares it with the
// save); samples a save holds stay alive until it ends, even when trimmed meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"

namespace quarnelo::output {

struct ReplayBufferSettings {
  std::uint32_t seconds = 30;  // clamped to 5..120 by the buffer
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frames_per_second = 60;
  std::uint32_t audio_sample_rate = 48000;
  std::uint32_t audio_channels = 2;
  std::uint32_t video_bitrate_kbps = 12000;
  std::uint32_t audio_bitrate_kbps = 160;
};

struct ReplaySample {
  std::int64_t time = 0;      // 100 ns units, as the encoder stamped it
  std::int64_t duration = 0;  // 100 ns units
  bool keyframe = false;      // always false for audio
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint64_t kReplayMaxHeldBytes = 512ull * 1024 * 1024;

class ReplayBuffer {
 public:
  // An empty buffer. `max_held_bytes` is the cap on held sample bytes (tests lower it).
  explicit ReplayBuffer(const ReplayBufferSettings& settings,
                        std::uint64_t max_held_bytes = kReplayMaxHeldBytes);

  // Video before the first held key frame and audio while no video is held are dropped. The SPS
  // and PPS of the first key frame whose first SPS and PPS make a decoder configuration record
  // (an SPS of at least 4 bytes) are kept for saves.
  void PushVideo(std::int64_t time, std::int64_t duration, bool keyframe,
                 std::span<const std::uint8_t> bytes);
  void PushAudio(std::int64_t time, std::int64_t duration, std::span<const std::uint8_t> bytes);

  // Writes the window as it is now to a new MP4 file at `path` (mode 0600): the first video
  // sample at time 0, audio from the first sample not older than it. The buffer is not changed. Success: the
  // file is complete and closed. Failure: no file at `path` made by this call (a file already
  // there is left alone), and one of (win32 0 unless said):
  //   "output.replay_empty"      "There is nothing to save yet; the buffer needs a moment to fill"
  //   "output.replay_no_header"  "The encoder has not produced a picture description yet"
  //   "output.replay_create"     "The replay file could not be created" (errno; EEXIST when the
  //                              path exists)
  //   "output.replay_attributes" "The replay writer could not be configured"
  //   "output.replay_buffer"     "A replay sample could not be allocated" (ENOMEM)
  //   "output.replay_video_type" "The replay video format could not be described"
  //   "output.replay_video_stream" "The replay file would not accept a video stream"
  //   "output.replay_begin"      "The replay file could not be started"
  //   "output.replay_write"      "The replay file could not be written"
  //   "output.replay_finalize"   "The replay file could not be finished (0x%08X)"
  // Library errors carry their errno where they have one, else FFmpeg's code as a 32-bit pattern.
  // An audio stream the muxer refuses is logged ("replay_no_audio") and the file holds video.
  [[nodiscard]] Status Save(const std::filesystem::path& path) const;

  [[nodiscard]] const ReplayBufferSettings& settings() const { return settings_; }

  // What the buffer holds at the moment.
  struct Window {
    std::size_t video_samples = 0;
    std::size_t audio_samples = 0;
    std::int64_t first_video_time = 0;  // 0 when no video is held
    std::int64_t last_video_time = 0;
    std::int64_t first_audio_time = 0;  // 0 when no audio is held
    std::uint64_t held_bytes = 0;
  };
  [[nodiscard]] Window Held() const;

 private:
  // REQUIRES: mutex_ held.
  void TrimLocked();
  void DropFrontVideoLocked(std::size_t count);
  void DropAudioBeforeFirstVideoLocked();

  const ReplayBufferSettings settings_;  // seconds clamped
  const std::uint64_t max_held_bytes_;

  // A held sample, shared with the saves that are writing it; `pushed_bytes` is what it counts.
  struct Entry {
    std::shared_ptr<const ReplaySample> sample;
    std::uint64_t pushed_bytes = 0;
  };

  mutable std::mutex mutex_;
  std::deque<Entry> video_;                     // guarded by mutex_; oldest first
  std::deque<Entry> audio_;                     // guarded by mutex_; oldest first
  std::vector<std::uint8_t> sequence_header_;  // guarded by mutex_; decoder configuration record
  std::uint64_t held_bytes_ = 0;               // guarded by mutex_
};

}  // namespace quarnelo::output
