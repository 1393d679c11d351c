// The one-second ring a device capture fills on its capture thread and the mix thread drains.
// Internal to engine/audio; its band-limited catch-up (ReadRingFaster) also plays the late sound of
// a timed source audio buffer (source_audio.h).
//
// Thread-safety: Push and Read may run on different threads at once; one mutex guards the storage
// and the indexes and is held only while frames are copied. The writer never waits for the reader:
// when the ring is full the oldest frames are overwritten.
//
// Depth after an underrun: a read that finds the ring short plays silence for the missing frames
// and owes them. Audio that arrives late would otherwise stay queued behind them for good, so each
// underrun would add its length to the track's delay. While frames are owed, and every read of
// the last kSettleFrames of reads found more than the target depth (TargetDepth), a read drops the
// oldest frames beyond the least of those depths, at most the frames owed, and fades from the
// dropped audio into the kept audio over kFadeFrames so the cut does not click. A ring that one
// read finds deep is not late: a reader that woke late finds the blocks it is about to read back
// to back, and a capture that resumes hands over what it held back just before it may pause
// again. Without an underrun nothing is dropped before the ring is full. Silence read before the
// first push (a device that is still opening) is not owed: no audio was late.
//
// A capture (or a reader) that is merely bursty, as on a loaded machine, or a sound server that
// pauses over and over, looks like a stall after every burst; cutting each burst down to a block or
// two would starve the reads before the next one and underrun over and over, losing a pause's worth
// of audio each time. So a read that underruns soon after a drop (within kRegretFrames of reads,
// plus the cushion already kept, which puts the underrun off by as much) takes the drop as a
// mistake and adds its shortfall, as far as the frames cut by the drops of that window would have
// covered it, to a cushion kept on top of the target depth, at most kMaxCushionFrames. A lone
// stall leaves the cushion as it was, so a pattern that comes back every few seconds costs no new
// underruns.
//
// Coming back down: the cushion is only worth its delay while the reads use it. Once no read of
// the last kQuietFrames of reads left fewer than kSpareFrames frames behind it, the cushion
// shrinks by what they all left beyond that; and once none of them found the ring empty, late
// audio is no longer cut but trimmed: a read makes its `frames` of the next frames + t, t at most
// one in kTrimEvery of the frames read, resampled across the whole read so that nothing is cut
// (the sound runs about 1% fast, 18 cents, while it catches up). The cushion shrinks at that same
// pace. The resampling is band-limited (a Kaiser-windowed sinc over kCatchUpTaps frames): a tone
// anywhere up to 20 kHz keeps its spurs more than 110 dB below it, where a short polynomial would
// modulate high tones at the 500 Hz the read position's fraction sweeps at. It reads up to
// kCatchUpReachBack frames before the read index (the frames last played) and kCatchUpReachAhead
// beyond the last frame consumed, so a read trims only as far as the ring holds both; the first
// frame of every read is a frame as it was pushed, so reads that trim and reads that do not
// follow each other without a seam.
//
// The capture's own jitter does not hold the catch-up back. Once the capture has not paused for
// kQuietFrames of reads (a pause: the reads ran further past its last push than the target depth
// without the cushion covers, a read and the largest piece; for 480-frame pieces, the capture two
// blocks late), the stalls are over: the cushion keeps shrinking at that pace and late audio is
// trimmed, even when a capture a block late makes a read leave less than kSpareFrames behind or
// take the last frame. A capture that pauses again stops it, and the rules above apply. So after a
// burst of stalls the delay is back within a block of where it started at most kQuietFrames plus
// kMaxCushionFrames x kTrimEvery frames of reads (5 s + 48 s) after the last, and on a machine
// whose capture comes a block late now and then up to about a second more: each such read holds
// late audio in the ring for a settle window while the cushion goes on shrinking (53.6 s with a
// block late every second, 54.5 s every half second). On a machine so loaded that the capture
// also pauses now and then (two blocks late or more), a pause that comes once the cushion is below
// it underruns: its late audio is cut a settle window later and the cushion holds for kQuietFrames
// of reads before it shrinks again, as for a pause that recurs. With pauses 10 s apart or more
// that costs up to kQuietFrames more (53.0 to 57.9 s with a 30 ms pause every 10 to 40 s); pauses
// closer than that cost more (62.2 s every 5 s).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace quarnelo::audio::internal {

// The catch-up's resampling filter: the frames it weighs around each position, from
// kCatchUpReachBack before the frame at or before it to kCatchUpReachAhead after.
inline constexpr std::size_t kCatchUpTaps = 48;
inline constexpr std::size_t kCatchUpReachBack = kCatchUpTaps / 2 - 1;
inline constexpr std::size_t kCatchUpReachAhead = kCatchUpTaps / 2;

// Makes `frames` stereo frames in `samples` of the next `frames + trimmed` frames of a ring of
// `capacity` interleaved stereo frames, the first at `read_index`, played that much faster and
// resampled band-limited (a Kaiser-windowed sinc over kCatchUpTaps frames, see CaptureRing). Frame
// 0 of the output is the frame at `read_index` as it is. Reads and writes nothing else.
// REQUIRES: the ring holds, unchanged, the kCatchUpReachBack frames before `read_index` and the
// kCatchUpReachAhead after the last frame consumed; trimmed <= frames.
void ReadRingFaster(const float* storage, std::size_t capacity, std::size_t read_index,
                    float* samples, std::size_t frames, std::size_t trimmed);

// The least of the values the reads noted over the last kPieces pieces of kPieceFrames frames of
// reads (the current piece last). A piece no read has reached yet is left out; a fresh window
// holds zeros. Not thread-safe: the ring's mutex guards it.
template <std::size_t kPieces, std::size_t kPieceFrames>
class LeastOverReads {
 public:
  // Notes `value` for a read of `frames`, which moves the window on by as many frames.
  void Note(std::size_t value, std::size_t frames) {
    for (std::size_t left = frames; left > 0;) {
      least_[piece_] = std::min(least_[piece_], value);
      const std::size_t taken = std::min(left, kPieceFrames - piece_read_);
      piece_read_ += taken;
      left -= taken;
      if (piece_read_ == kPieceFrames) {
        piece_ = (piece_ + 1) % kPieces;
        piece_read_ = 0;
        least_[piece_] = kUnread;
      }
    }
  }
  std::size_t Least() const { return *std::min_element(least_.begin(), least_.end()); }
  // Lowers (down to 0) or raises every value noted in the window, as if each read had found
  // that much less or more.
  void Lower(std::size_t by) {
    for (std::size_t& least : least_) {
      if (least != kUnread) least -= std::min(least, by);
    }
  }
  void Raise(std::size_t by) {
    for (std::size_t& least : least_) {
      if (least != kUnread) least += std::min(kUnread - 1 - least, by);
    }
  }

 private:
  static constexpr std::size_t kUnread = std::numeric_limits<std::size_t>::max();
  std::array<std::size_t, kPieces> least_{};
  std::size_t piece_ = 0;
  std::size_t piece_read_ = 0;
};

class CaptureRing {
 public:
  // 48,000 stereo frames of 32-bit floats: one second of the engine format.
  static constexpr std::size_t kCapacityFrames = 48'000;
  // Two 10 ms blocks: a read of one block leaves one block behind as a cushion for the next.
  static constexpr std::size_t kTargetFrames = 960;
  // The crossfade at a cut, about 1.3 ms.
  static constexpr std::size_t kFadeFrames = 64;
  // An underrun this soon after a drop (300 ms of reads) shows the dropped audio was needed: a
  // server that pauses for a while every 100 ms or so of delivery, some pauses longer than others
  // (the drop comes a settle window after the longer one). Stalls further apart than the settle
  // and this window together are lone ones, and the delay they would teach is not kept.
  static constexpr std::size_t kRegretFrames = 14'400;
  // The most the cushion adds to the target depth, 500 ms: above the bursts of a heavily loaded
  // machine and the recurring pauses of a busy sound server, half the second an unbounded delay
  // could grow to. Losing a share of every pause's audio for good is worse than this delay, while
  // the pauses go on.
  static constexpr std::size_t kMaxCushionFrames = 24'000;
  // Late audio is dropped only once every read of the last 200 ms of reads found it beyond the
  // target depth: a reader that woke late and reads its missed blocks back to back, or a capture
  // that hands over what it held back, fills the ring for a moment without being late.
  static constexpr std::size_t kSettleFrames = 9'600;
  // The cushion comes down once 5 s of reads all left it partly unused: longer than the gaps of a
  // capture that pauses over and over (which would otherwise lose it and learn it again, an
  // underrun each time), short enough to leave the rest of a minute for the trimming.
  static constexpr std::size_t kQuietFrames = 240'000;
  // What the reads keep spare beyond what they take, one block: the cushion comes down only as
  // far as the reads left more than this.
  static constexpr std::size_t kSpareFrames = 480;
  // Trimming plays at most one frame in 96 more than a read returns: 5 of 485 frames in a block,
  // about 1% fast. Spread over the block there is no cut to hear, only a rise of pitch and tempo
  // by 1.04% (18 cents) while the excess goes, below the change of tempo listeners notice (a few
  // per cent) and, with no reference tone beside the programme, the shift of pitch they notice;
  // any slower and the 500 ms cushion would not be gone within a minute.
  static constexpr std::size_t kTrimEvery = 96;
  static constexpr std::size_t kCatchUpTaps = internal::kCatchUpTaps;
  static constexpr std::size_t kCatchUpReachBack = internal::kCatchUpReachBack;
  static constexpr std::size_t kCatchUpReachAhead = internal::kCatchUpReachAhead;

  CaptureRing() = default;
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Appends `frames` stereo frames read from `bytes` (interleaved float32, any alignment), or
  // `frames` frames of silence when `bytes` is null. Of a push longer than the ring only the newest
  // kCapacityFrames survive; when the ring is full the oldest frames are dropped.
  void Push(const void* bytes, std::size_t frames);
  // Copies up to `frames` frames, oldest first, into `samples` (2 x frames floats), zero-fills the
  // rest of the request and returns the number copied. Null or 0 returns 0 and touches nothing.
  // While an underrun is owed, late audio beyond the target depth is dropped or trimmed first, and
  // the cushion the reads leave unused comes down (see above).
  std::size_t Read(float* samples, std::size_t frames);

 private:
  // What a read removes of the late audio: cut before it, or trimmed by playing it faster.
  struct Removal {
    std::size_t cut = 0;
    std::size_t trimmed = 0;
  };

  // The depth a read of `frames` keeps while frames are owed: kTargetFrames, or the read plus the
  // largest piece pushed in the last one to two seconds when that is more, so a capture that
  // delivers in pieces larger than a block is not cut into underruns at every piece; plus the
  // cushion.
  std::size_t TargetDepth(std::size_t frames) const;
  // The frames a read of `frames` may trim or take off the cushion: one in kTrimEvery, the
  // remainder carried to the next read.
  std::size_t TrimAllowance(std::size_t frames);
  // Takes off the cushion, at most `allowance`, what every read of the last kQuietFrames left
  // unused beyond kSpareFrames; once the pauses are over, whatever is left of it at that pace.
  void ShrinkCushion(std::size_t allowance);
  // Notes a read of `frames`: how far the reads have run past the capture's last push, and whether
  // that makes a pause.
  void NoteCapturePause(std::size_t frames);
  // Whether the capture has not paused for kQuietFrames of reads.
  bool PausesOver() const { return read_since_pause_ >= kQuietFrames; }
  // Removes the oldest frames beyond the target depth that every read of the last kSettleFrames
  // found, at most those owed: trimmed, at most `allowance` and as far as the ring holds what a
  // read of `frames` resamples from, when the pauses are over or no read of the last kQuietFrames
  // found the ring empty; else cut at once.
  Removal RemoveLateAudio(std::size_t frames, std::size_t allowance);
  // Copies `frames` frames into `samples` resampled from the next frames + `trimmed`, and
  // consumes those. REQUIRES: available_ >= frames + trimmed + kCatchUpReachAhead, and the
  // kCatchUpReachBack frames before read_index_ not yet overwritten.
  void ReadFaster(float* samples, std::size_t frames, std::size_t trimmed);
  // Grows the cushion when a read `short_by` frames short of `frames` follows a drop closely.
  void LearnFromRead(std::size_t frames, std::size_t short_by);
  // Crossfades the first of `copied` frames in `samples` from the `dropped` frames that began at
  // storage index `cut`.
  void FadeFromDropped(float* samples, std::size_t copied, std::size_t cut,
                       std::size_t dropped) const;

  std::mutex mutex_;
  std::vector<float> storage_ = std::vector<float>(2 * kCapacityFrames, 0.0f);  // guarded by mutex_
  std::size_t write_index_ = 0;  // guarded by mutex_, in frames
  std::size_t read_index_ = 0;   // guarded by mutex_, in frames
  std::size_t available_ = 0;    // guarded by mutex_, never above kCapacityFrames
  // Guarded by mutex_: the silence read in place of audio and not yet made up for (never above
  // kCapacityFrames), and the largest pieces pushed in this window and the one before; a window
  // ends when a second of frames has been pushed in it.
  std::size_t owed_ = 0;
  // Guarded by mutex_: whether anything was pushed yet.
  bool delivered_ = false;
  std::size_t window_frames_ = 0;
  std::size_t largest_piece_ = 0;
  std::size_t largest_piece_before_ = 0;
  // Guarded by mutex_: the extra depth kept for a bursty capture (never above kMaxCushionFrames),
  // the frames asked by reads since the last drop (saturating at kRegretFrames + kMaxCushionFrames)
  // and the frames the drops of that window cut not yet learned from.
  std::size_t cushion_ = 0;
  std::size_t read_since_drop_ = kRegretFrames + kMaxCushionFrames;
  std::size_t regrettable_ = 0;
  // Guarded by mutex_: read frames not yet counted towards a trim allowance (below kTrimEvery).
  std::size_t trim_carry_ = 0;
  // Guarded by mutex_: the frames asked by reads since the last push (saturating at
  // kCapacityFrames) and since the capture last paused (saturating at kQuietFrames). A fresh ring
  // has heard no capture yet.
  std::size_t read_since_push_ = kCapacityFrames;
  std::size_t read_since_pause_ = 0;
  // Guarded by mutex_: the least excess over the target depth that the reads of the last
  // kSettleFrames found, per 480 frames of reads; and the least they left in the ring after them
  // over the last kQuietFrames, per 12,000. A fresh ring has seen no excess and no spare.
  LeastOverReads<kSettleFrames / 480, 480> excess_;
  LeastOverReads<kQuietFrames / 12'000, 12'000> spare_;
};

}  // namespace quarnelo::audio::internal
