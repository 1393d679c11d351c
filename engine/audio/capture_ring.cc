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
  read_since_push_ = 0;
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
  NoteCapturePause(frames);
  const std::size_t allowance = TrimAllowance(frames);
  ShrinkCushion(allowance);
  const std::size_t cut = read_index_;
  const std::size_t target = TargetDepth(frames);
  excess_.Note(available_ > target ? available_ - target : 0, frames);
  const Removal removal = RemoveLateAudio(allowance);
  const std::size_t n = std::min(available_, frames);
  if (removal.trimmed > 0) {
    ReadFaster(samples, n, removal.trimmed);
  } else {
    for (std::size_t copied = 0; copied < n;) {
      const std::size_t run = std::min(n - copied, kCapacityFrames - read_index_);
      std::memcpy(samples + 2 * copied, storage_.data() + 2 * read_index_, run * kFrameBytes);
      read_index_ = (read_index_ + run) % kCapacityFrames;
      copied += run;
    }
    available_ -= n;
  }
  std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
  if (removal.cut > 0) FadeFromDropped(samples, n, cut, removal.cut);
  // Silence read before the capture delivered anything was not late audio: nothing is owed for it.
  if (delivered_) owed_ = std::min(kCapacityFrames, owed_ + (frames - n));
  if (removal.cut > 0) {
    // Drops close together are one backlog handed over in pieces: all of it could have been kept.
    regrettable_ =
        read_since_drop_ < kRegretFrames + cushion_ ? regrettable_ + removal.cut : removal.cut;
    regrettable_ = std::min(regrettable_, kCapacityFrames);
    read_since_drop_ = 0;
  }
  LearnFromRead(frames, frames - n);
  spare_.Note(available_, frames);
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

void CaptureRing::NoteCapturePause(std::size_t frames) {
  read_since_push_ = std::min(kCapacityFrames, read_since_push_ + frames);
  // The target depth without the cushion covers a read and the largest piece: a capture a piece
  // late. Reads that run further past the last push than that find the capture paused.
  const std::size_t covered = TargetDepth(frames) - cushion_;
  read_since_pause_ =
      read_since_push_ > covered ? 0 : std::min(kQuietFrames, read_since_pause_ + frames);
}

std::size_t CaptureRing::TargetDepth(std::size_t frames) const {
  return std::max(kTargetFrames, frames + std::max(largest_piece_, largest_piece_before_)) +
         cushion_;
}

std::size_t CaptureRing::TrimAllowance(std::size_t frames) {
  const std::size_t counted = trim_carry_ + frames;
  trim_carry_ = counted % kTrimEvery;
  return counted / kTrimEvery;
}

void CaptureRing::ShrinkCushion(std::size_t allowance) {
  if (cushion_ == 0) return;
  // Once the stalls are over, a read the capture's jitter left short of its spare block does not
  // show that the cushion is needed.
  const std::size_t spare = spare_.Least();
  const std::size_t unused =
      PausesOver() ? cushion_ : spare > kSpareFrames ? spare - kSpareFrames : 0;
  const std::size_t shrink = std::min({allowance, cushion_, unused});
  if (shrink == 0) return;
  cushion_ -= shrink;
  // Against the lower target every read of the settle window found the ring that much deeper.
  excess_.Raise(shrink);
}

CaptureRing::Removal CaptureRing::RemoveLateAudio(std::size_t allowance) {
  if (owed_ == 0) return {};
  // After an underrun the late audio goes at once, the gap having been heard; long after the
  // last one, in pieces no listener hears.
  const bool gently = PausesOver() || spare_.Least() > 0;
  const std::size_t late = excess_.Least();
  const std::size_t removed = std::min({owed_, late, gently ? allowance : kCapacityFrames});
  if (removed == 0) return {};
  owed_ -= removed;
  // Every read of the windows would have found the ring that much shallower.
  excess_.Lower(removed);
  spare_.Lower(removed);
  if (gently) return {.trimmed = removed};
  read_index_ = (read_index_ + removed) % kCapacityFrames;
  available_ -= removed;
  return {.cut = removed};
}

void CaptureRing::ReadFaster(float* samples, std::size_t frames, std::size_t trimmed) {
  // Catmull-Rom between the four frames around each position: smooth, exact on the frames
  // themselves, and it never reaches past the frame after the last one consumed.
  const std::size_t consumed = frames + trimmed;
  const double step = static_cast<double>(consumed) / static_cast<double>(frames);
  const auto at = [&](std::ptrdiff_t offset, int channel) {
    const auto last = static_cast<std::ptrdiff_t>(available_) - 1;
    const auto clamped = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, last));
    return storage_[2 * ((read_index_ + clamped) % kCapacityFrames) + channel];
  };
  for (std::size_t i = 0; i < frames; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto k = static_cast<std::ptrdiff_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(k));
    for (int channel = 0; channel < 2; ++channel) {
      // Relative to the frame before the position, which keeps the sums small.
      const float p1 = at(k, channel);
      const float d0 = at(k - 1, channel) - p1;
      const float d2 = at(k + 1, channel) - p1;
      const float d3 = at(k + 2, channel) - p1;
      samples[2 * i + channel] =
          p1 + 0.5f * f * (d2 - d0 + f * (2.0f * d0 + 4.0f * d2 - d3 + f * (d3 - d0 - 3.0f * d2)));
    }
  }
  read_index_ = (read_index_ + consumed) % kCapacityFrames;
  available_ -= consumed;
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
