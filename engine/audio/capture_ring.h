// The one-second ring a device capture fills on its capture thread and the mix thread drains.
// Internal to engine/audio.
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
// stall leaves the cushion as it was. The cushion never shrinks, so a pattern that comes back
// every few seconds costs no new underruns; its bound keeps the delay it adds at 500 ms.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace quarnelo::audio::internal {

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
  // could grow to. Losing a share of every pause's audio for good is worse than this delay.
  static constexpr std::size_t kMaxCushionFrames = 24'000;
  // Late audio is dropped only once every read of the last 200 ms of reads found it beyond the
  // target depth: a reader that woke late and reads its missed blocks back to back, or a capture
  // that hands over what it held back, fills the ring for a moment without being late.
  static constexpr std::size_t kSettleFrames = 9'600;

  CaptureRing() = default;
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Appends `frames` stereo frames read from `bytes` (interleaved float32, any alignment), or
  // `frames` frames of silence when `bytes` is null. Of a push longer than the ring only the newest
  // kCapacityFrames survive; when the ring is full the oldest frames are dropped.
  void Push(const void* bytes, std::size_t frames);
  // Copies up to `frames` frames, oldest first, into `samples` (2 x frames floats), zero-fills the
  // rest of the request and returns the number copied. Null or 0 returns 0 and touches nothing.
  // While an underrun is owed, late audio beyond the target depth is dropped first (see above).
  std::size_t Read(float* samples, std::size_t frames);

 private:
  // The depth a read of `frames` keeps while frames are owed: kTargetFrames, or the read plus the
  // largest piece pushed in the last one to two seconds when that is more, so a capture that
  // delivers in pieces larger than a block is not cut into underruns at every piece; plus the
  // cushion.
  std::size_t TargetDepth(std::size_t frames) const;
  // Notes how far beyond the target depth a read of `frames` found the ring.
  void NoteExcess(std::size_t excess, std::size_t frames);
  // Drops the oldest frames beyond the target depth that every read of the last kSettleFrames
  // found, at most those owed; returns the count.
  std::size_t DropLateAudio();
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
  // Guarded by mutex_: the least excess over the target depth that the reads found, per 480
  // frames of reads over the last kSettleFrames (the current piece last); kUnread for a piece
  // no read has reached yet. A fresh ring has seen no excess.
  static constexpr std::size_t kExcessPieceFrames = 480;
  static constexpr std::size_t kUnread = std::numeric_limits<std::size_t>::max();
  std::array<std::size_t, kSettleFrames / kExcessPieceFrames> least_excess_{};
  std::size_t excess_piece_ = 0;
  std::size_t excess_piece_read_ = 0;
};

}  // namespace quarnelo::audio::internal
