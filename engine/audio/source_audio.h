// Source audio buffers: how scene sources that carry sound (NDI, media files, the stinger clip)
// hand their audio to the mixer. A source publishes a `SourceAudioBuffer` under its id in the
// process-wide `SourceAudioRegistry` and writes into it from its own thread; the mixer track of
// kind source reads it on the mix thread.
//
// Thread-safety: every operation of both classes may run on any thread at once. The registry
// mutex is held only for map operations, a buffer's mutex only while frames are copied; the two
// are never nested. A writer never waits for the reader: when the ring is full the oldest frames
// are overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::audio {

// A ring of 12,000 stereo frames (250 ms at 48 kHz) of interleaved 32-bit floats. Created only by
// the registry; shared by the registry, the writing source and the reading track.
//
// Untimed, a read takes the oldest frames: sound that arrives late stays queued behind the
// silence read in its place, so each underrun adds its length to the delay for good.
//
// Timed: a source that paces pictures by a clock gives the buffer that clock (SetClock) and each
// write the time on it at which the write's first frame is due; later frames are due 1/48,000 s
// apart. Reads then keep the sound with the pictures. A read at clock time t aims to begin with
// the frame due at t - kLatencyFrames, the slack left for a writer that is a little late (the
// mix reads ahead of a writer that delivers the sound due up to its next picture).
//  - Start: until a frame has been played since the buffer was made or cleared, frames already
//    later than that are skipped, and a read before the first frame is due plays silence for the
//    frames before it, so a track that begins reading after the writer began (the mixer adds it
//    once the source runs) starts in step. When the ring does not yet hold a read's worth of
//    sound due from the aim on (a writer behind the clock), the read plays the oldest frames and
//    their lateness is owed.
//  - Underruns: silence read in place of sound, once playing, is owed. The sound that arrives
//    for it is late by as much; the first read that finds it more than kTrimDeadFrames later
//    than the aim, with a read's worth of sound due from the aim on behind it, drops the oldest
//    frames, at most those owed and as many as it found late, fading from the dropped sound into
//    the kept over kFadeFrames. A writer that stays behind the clock (starved, as its pictures
//    then are too) is played late rather than cut to nothing. The gap was heard already;
//    keeping the late sound would move it off the pictures for good (a writer starved on a
//    loaded machine would add each stall to the delay), and trimming an underrun of tens of
//    milliseconds at a listener's pace would take seconds. The count of what is owed bounds the
//    cut, so a mix that woke late cannot lengthen it.
//  - Late sound nobody owes (reads that fell behind the clock, as a mix that skipped ahead),
//    once every read of the last kSettleFrames of reads found it beyond the dead band, is
//    trimmed as a device track's is: a read plays its frames from the next frames + n, n at
//    most one in kTrimEvery of the frames read, resampled band-limited across the read
//    (capture_ring.h), beyond a dead band of kTrimDeadFrames that a read's wake-up jitter
//    stays within.
//  - Sound due after the end of a read (a hole in the file's sound) is held: the read plays
//    silence, which is not owed.
// A read never looks at the clock when no write was timed since the last clear.
class SourceAudioBuffer {
 public:
  // Nanoseconds on the clock that the due times of writes are on.
  using NowFunction = std::function<std::int64_t()>;

  static constexpr std::size_t kCapacityFrames = 12'000;
  // The frame a read begins with is due this much before the read: a block, and one for a writer
  // that wakes late or decodes a picture before the sound after it.
  static constexpr std::size_t kLatencyFrames = 960;
  // Late sound nobody owes is trimmed once it stayed late through 100 ms of reads: a mix thread
  // that woke late reads its blocks back to back, and only the last of them is on time.
  static constexpr std::size_t kSettleFrames = 4'800;
  static constexpr std::size_t kFadeFrames = 64;
  // Trimming plays at most one frame in 96 more than a read returns (about 1% fast, 18 cents).
  static constexpr std::size_t kTrimEvery = 96;
  // Lateness up to 5 ms is left alone: the reads' own wake-up jitter, which no listener follows.
  static constexpr std::size_t kTrimDeadFrames = 240;

  SourceAudioBuffer(const SourceAudioBuffer&) = delete;
  SourceAudioBuffer& operator=(const SourceAudioBuffer&) = delete;
  ~SourceAudioBuffer();

  // Appends `frames` frames (2 x frames floats); of a larger write only the newest 12,000 are
  // kept, and when the ring is full the oldest frames are lost. Null or 0 does nothing.
  void Write(const float* samples, std::size_t frames);
  // As Write, the first frame due at `due_ns` on the clock given to SetClock (that of the
  // first frame kept, for a write cut to the newest 12,000).
  void Write(const float* samples, std::size_t frames, std::int64_t due_ns);
  // The clock of the due times; empty: reads are untimed. Set it before the first timed write.
  void SetClock(NowFunction now);
  // Takes up to `frames` frames, zero-fills the rest of the request and returns the number of
  // frames it holds from the ring (each frame of a trimming read counts once). Untimed, the oldest
  // first; timed, as above. Null or 0 returns 0 and touches nothing.
  std::size_t Read(float* samples, std::size_t frames);
  // Drops every available frame and every due time; the next read gets silence until new frames
  // arrive, and the next timed frames start in step again.
  void Clear();
  // Frames written since creation (counted before the 12,000-frame cut of a large write).
  [[nodiscard]] std::uint64_t FramesWritten() const;

 private:
  friend class SourceAudioRegistry;
  SourceAudioBuffer();

  struct State;  // source_audio.cc
  std::unique_ptr<State> state_;
};

// The process-wide map from source id (compared byte for byte) to the buffer published under it.
class SourceAudioRegistry {
 public:
  // Created on first use from any thread; lives until process exit.
  static SourceAudioRegistry& Instance();

  // The buffer published under `source_id`; empty when none is.
  [[nodiscard]] std::shared_ptr<SourceAudioBuffer> Find(std::string_view source_id) const;
  // Publishes a fresh, empty buffer under `source_id` (replacing any earlier one, which lives on
  // for its holders) and returns it.
  std::shared_ptr<SourceAudioBuffer> GetOrCreate(std::string_view source_id);
  // Every registered id in ascending byte order.
  [[nodiscard]] std::vector<std::string> ListIds() const;
  // Unregisters the id; nothing happens when it is not registered. Holders keep the buffer.
  void Remove(std::string_view source_id);

 private:
  SourceAudioRegistry() = default;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SourceAudioBuffer>, std::less<>> buffers_;  // guarded
};

}  // namespace quarnelo::audio
