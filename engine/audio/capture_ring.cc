#include "audio/capture_ring.h"

#include <algorithm>
#include <cstring>

namespace quarnelo::audio::internal {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

}  // namespace

void CaptureRing::Push(const void* bytes, std::size_t frames) {
  // Of a push longer than the ring only the newest second can survive.
  const std::size_t skip = frames > kCapacityFrames ? frames - kCapacityFrames : 0;
  const auto* source = static_cast<const unsigned char*>(bytes);
  if (source != nullptr) source += skip * kFrameBytes;
  std::size_t left = frames - skip;
  std::lock_guard lock(mutex_);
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
  }
}

std::size_t CaptureRing::Read(float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(available_, frames);
  for (std::size_t copied = 0; copied < n;) {
    const std::size_t run = std::min(n - copied, kCapacityFrames - read_index_);
    std::memcpy(samples + 2 * copied, storage_.data() + 2 * read_index_, run * kFrameBytes);
    read_index_ = (read_index_ + run) % kCapacityFrames;
    copied += run;
  }
  available_ -= n;
  std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
  return n;
}

}  // namespace quarnelo::audio::internal
