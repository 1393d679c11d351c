#include "audio/capture_ring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quarnelo::audio::internal {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr std::size_t kTaps = kCatchUpTaps;
constexpr std::size_t kReachBack = kCatchUpReachBack;
constexpr std::size_t kReachAhead = kCatchUpReachAhead;

// The catch-up's filter at kPhases + 1 fractions of a frame, 0 to 1, between which a read
// interpolates linearly: a sinc with its cut-off at half the rate, under a Kaiser window of beta
// kKaiserBeta as wide as the taps. Together: errors below -109 dB for tones up to 20 kHz, at every
// fraction. The sinc is 0 at every other whole frame, so at fraction 0 a frame passes as it is.
constexpr std::size_t kPhases = 512;
constexpr double kKaiserBeta = 12.0;

// The zeroth-order modified Bessel function of the first kind, by its series.
double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; term > 1e-17 * sum; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
  }
  return sum;
}

// kPhases + 1 rows of kTaps weights: row p weighs the frames -kReachBack..kReachAhead around a
// position p / kPhases of a frame past frame 0. Built once, then only read.
using CatchUpTable = std::array<float, (kPhases + 1) * kTaps>;
const CatchUpTable& CatchUpFilter() {
  static const CatchUpTable table = [] {
    CatchUpTable rows{};
    const double half_width = static_cast<double>(kTaps) / 2.0;
    const double peak = BesselI0(kKaiserBeta);
    for (std::size_t p = 0; p <= kPhases; ++p) {
      const double fraction = static_cast<double>(p) / static_cast<double>(kPhases);
      for (std::size_t j = 0; j < kTaps; ++j) {
        const double t =
            static_cast<double>(j) - static_cast<double>(kReachBack) - fraction;  // in frames
        const double x = t / half_width;
        if (std::abs(x) >= 1.0) continue;
        const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double window = BesselI0(kKaiserBeta * std::sqrt(1.0 - x * x)) / peak;
        rows[p * kTaps + j] = static_cast<float>(sinc * window);
      }
    }
    return rows;
  }();
  return table;
}

// Built as the program starts (a few milliseconds), not when the mix thread makes the first
// device track's ring.
[[maybe_unused]] const CatchUpTable& kBuiltAtStart = CatchUpFilter();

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
  const Removal removal = RemoveLateAudio(frames, allowance);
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

CaptureRing::Removal CaptureRing::RemoveLateAudio(std::size_t frames, std::size_t allowance) {
  if (owed_ == 0) return {};
  // After an underrun the late audio goes at once, the gap having been heard; long after the
  // last one, in pieces no listener hears.
  const bool gently = PausesOver() || spare_.Least() > 0;
  // A trimming read resamples from the frames around the ones it consumes: the ring must still
  // hold the last ones played and those after the last one consumed.
  const std::size_t reach = frames + kReachAhead;
  const bool history = kCapacityFrames - available_ >= kReachBack;
  const std::size_t room = history && available_ > reach ? available_ - reach : 0;
  const std::size_t late = excess_.Least();
  const std::size_t removed =
      std::min({owed_, late, gently ? std::min(allowance, room) : kCapacityFrames});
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

void ReadRingFaster(const float* storage, std::size_t capacity, std::size_t read_index,
                    float* samples, std::size_t frames, std::size_t trimmed) {
  // Output frame i lies i x consumed / frames frames past the read index: a whole part and a
  // fraction in units of 1 / frames, kept exact so that no position drifts.
  const CatchUpTable& filter = CatchUpFilter();
  const std::size_t consumed = frames + trimmed;
  float around[2 * kTaps];
  float weights[kTaps];
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t whole = i * consumed / frames;
    const std::size_t part = i * consumed % frames;
    const float* here = storage + 2 * ((read_index + whole) % capacity);
    float* out = samples + 2 * i;
    if (part == 0) {
      out[0] = here[0];
      out[1] = here[1];
      continue;
    }
    // The frames around the position, the ring's end unwrapped.
    const std::size_t first = (read_index + capacity + whole - kReachBack) % capacity;
    const std::size_t run = std::min(kTaps, capacity - first);
    std::memcpy(around, storage + 2 * first, run * kFrameBytes);
    std::memcpy(around + 2 * run, storage, (kTaps - run) * kFrameBytes);
    // The filter at that fraction, between the two rows of the table around it.
    const std::size_t scaled = part * kPhases;
    const float* below = filter.data() + scaled / frames * kTaps;
    const float* above = below + kTaps;
    const float between = static_cast<float>(scaled % frames) / static_cast<float>(frames);
    for (std::size_t j = 0; j < kTaps; ++j) weights[j] = below[j] + between * (above[j] - below[j]);
    // Relative to the frame at or before the position, which keeps the sums small and the
    // filter's gain at 0 Hz exactly 1.
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t j = 0; j < kTaps; ++j) {
      left += weights[j] * (around[2 * j] - here[0]);
      right += weights[j] * (around[2 * j + 1] - here[1]);
    }
    out[0] = here[0] + left;
    out[1] = here[1] + right;
  }
}

void CaptureRing::ReadFaster(float* samples, std::size_t frames, std::size_t trimmed) {
  ReadRingFaster(storage_.data(), kCapacityFrames, read_index_, samples, frames, trimmed);
  read_index_ = (read_index_ + frames + trimmed) % kCapacityFrames;
  available_ -= frames + trimmed;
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
