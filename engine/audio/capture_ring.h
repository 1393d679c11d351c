// The one-second ring a device capture fills on its capture thread and the mix thread drains.
// Internal to engine/audio.
//
// Thread-safety: Push and Read may run on different threads at once; one mutex guards the storage
// and the indexes and is held only while frames are copied. The writer never waits for the reader:
// when the ring is full the oldest frames are overwritten.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace quarnelo::audio::internal {

class CaptureRing {
 public:
  // 48,000 stereo frames of 32-bit floats: one second of the engine format.
  static constexpr std::size_t kCapacityFrames = 48'000;

  CaptureRing() = default;
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Appends `frames` stereo frames read from `bytes` (interleaved float32, any alignment), or
  // `frames` frames of silence when `bytes` is null. Of a push longer than the ring only the newest
  // kCapacityFrames survive; when the ring is full the oldest frames are dropped.
  void Push(const void* bytes, std::size_t frames);
  // Copies up to `frames` frames, oldest first, into `samples` (2 x frames floats), zero-fills the
  // rest of the request and returns the number copied. Null or 0 returns 0 and touches nothing.
  std::size_t Read(float* samples, std::size_t frames);

 private:
  std::mutex mutex_;
  std::vector<float> storage_ = std::vector<float>(2 * kCapacityFrames, 0.0f);  // guarded by mutex_
  std::size_t write_index_ = 0;  // guarded by mutex_, in frames
  std::size_t read_index_ = 0;   // guarded by mutex_, in frames
  std::size_t available_ = 0;    // guarded by mutex_, never above kCapacityFrames
};

}  // namespace quarnelo::audio::internal
