#include "audio/capture_ring.h"

#include <algorithm>
#include <cstring>

namespace quarnelo::audio::internal {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

}  // namespace

void CaptureRing::Push(const void* bytes, std::size_t frames) {
  if (frames == 0) return;
  // Of a push longer than the ring only the newest second can survive.
  const std::size_t skip = frames > kCapacityFrames ? frames - kCapacityFrames : 0;
  const auto* source = static_cast<const unsigned char*>(bytes);
  if (source != nullptr) source += skip * kFrameBytes;
  std::size_t left = frames - skip;
  std::lock_guard lock(mutex_);
  if (window_frames_ >= kCapacityFrames) {
    largest_piece_before_ = largest_piece_;
    largest_piece_ = 0;
    window_frames_ = 0;
  }
  delivered_ = true;
  largest_piece_ = std::max(largest_piece_, left);
  window_frames_ += left;
  while (left > 0) {
    const std::size_t run = std::min(left, kCapacityFrames - write_index_);
    float* slot = storage_.data() + 2 * write_index_;
    if (source != nullptr) {
      std::memcpy(slot, source, run * kFrameBytes);
      source += run * kFrameBytes;
    } else {
      std::fill_n(slot, 2 * run, 0.0f);
    }
    write_index_ = (write_index_ + run) % kCapacityFrames;
    left -= run;
    const std::size_t overwritten =
        available_ + run > kCapacityFrames ? available_ + run - kCapacityFrames : 0;
    available_ += run - overwritten;
    read_index_ = (read_index_ + overwritten) % kCapacityFrames;
    owed_ -= std::min(owed_, overwritten);  // what the overflow dropped makes up for the silence
  }
}

std::size_t CaptureRing::Read(float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t cut = read_index_;
  const std::size_t target = TargetDepth(frames);
  NoteExcess(available_ > target ? available_ - target : 0, frames);
  const std::size_t dropped = DropLateAudio();
  const std::size_t n = std::min(available_, frames);
  for (std::size_t copied = 0; copied < n;) {
    const std::size_t run = std::min(n - copied, kCapacityFrames - read_index_);
    std::memcpy(samples + 2 * copied, storage_.data() + 2 * read_index_, run * kFrameBytes);
    read_index_ = (read_index_ + run) % kCapacityFrames;
    copied += run;
  }
  available_ -= n;
  std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
  if (dropped > 0) FadeFromDropped(samples, n, cut, dropped);
  // Silence read before the capture delivered anything was not late audio: nothing is owed for it.
  if (delivered_) owed_ = std::min(kCapacityFrames, owed_ + (frames - n));
  if (dropped > 0) {
    // Drops close together are one backlog handed over in pieces: all of it could have been kept.
    regrettable_ = read_since_drop_ < kRegretFrames + cushion_ ? regrettable_ + dropped : dropped;
    regrettable_ = std::min(regrettable_, kCapacityFrames);
    read_since_drop_ = 0;
  }
  LearnFromRead(frames, frames - n);
  return n;
}

void CaptureRing::LearnFromRead(std::size_t frames, std::size_t short_by) {
  // The cushion puts the next underrun off by its own depth; the window runs on by as much.
  if (short_by > 0 && read_since_drop_ < kRegretFrames + cushion_) {
    // Keeping the dropped frames would have spared at most as many.
    const std::size_t learned = std::min(short_by, regrettable_);
    regrettable_ -= learned;
    cushion_ = std::min(kMaxCushionFrames, cushion_ + learned);
  }
  read_since_drop_ = std::min(kRegretFrames + kMaxCushionFrames, read_since_drop_ + frames);
}

std::size_t CaptureRing::TargetDepth(std::size_t frames) const {
  return std::max(kTargetFrames, frames + std::max(largest_piece_, largest_piece_before_)) +
         cushion_;
}

void CaptureRing::NoteExcess(std::size_t excess, std::size_t frames) {
  for (std::size_t left = frames; left > 0;) {
    std::size_t& least = least_excess_[excess_piece_];
    least = std::min(least, excess);
    const std::size_t taken = std::min(left, kExcessPieceFrames - excess_piece_read_);
    excess_piece_read_ += taken;
    left -= taken;
    if (excess_piece_read_ == kExcessPieceFrames) {
      excess_piece_ = (excess_piece_ + 1) % least_excess_.size();
      excess_piece_read_ = 0;
      least_excess_[excess_piece_] = kUnread;
    }
  }
}

std::size_t CaptureRing::DropLateAudio() {
  if (owed_ == 0) return 0;
  const std::size_t late = *std::min_element(least_excess_.begin(), least_excess_.end());
  const std::size_t drop = std::min(owed_, late);
  if (drop == 0) return 0;
  read_index_ = (read_index_ + drop) % kCapacityFrames;
  available_ -= drop;
  owed_ -= drop;
  // Every read of the window would have found the ring that much shallower.
  for (std::size_t& least : least_excess_) {
    if (least != kUnread) least -= std::min(least, drop);
  }
  return drop;
}

void CaptureRing::FadeFromDropped(float* samples, std::size_t copied, std::size_t cut,
                                  std::size_t dropped) const {
  // The dropped frames are still in the storage: the writer needs the lock this read holds.
  const std::size_t fade = std::min({kFadeFrames, copied, dropped});
  for (std::size_t i = 0; i < fade; ++i) {
    const float kept = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
    const float* old = storage_.data() + 2 * ((cut + i) % kCapacityFrames);
    samples[2 * i] = old[0] + kept * (samples[2 * i] - old[0]);
    samples[2 * i + 1] = old[1] + kept * (samples[2 * i + 1] - old[1]);
  }
}

}  // namespace quarnelo::audio::internal
