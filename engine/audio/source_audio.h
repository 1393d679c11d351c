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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::audio {

// A ring of 12,000 stereo frames (250 ms at 48 kHz) of interleaved 32-bit floats. Created only by
// the registry; shared by the registry, the writing source and the reading track.
class SourceAudioBuffer {
 public:
  static constexpr std::size_t kCapacityFrames = 12'000;

  SourceAudioBuffer(const SourceAudioBuffer&) = delete;
  SourceAudioBuffer& operator=(const SourceAudioBuffer&) = delete;

  // Appends `frames` frames (2 x frames floats); of a larger write only the newest 12,000 are
  // kept, and when the ring is full the oldest frames are lost. Null or 0 does nothing.
  void Write(const float* samples, std::size_t frames);
  // Takes up to `frames` frames, oldest first, zero-fills the rest of the request and returns
  // the number taken. Null or 0 returns 0 and touches nothing.
  std::size_t Read(float* samples, std::size_t frames);
  // Drops every available frame; the next read gets silence until new frames arrive.
  void Clear();
  // Frames written since creation (counted before the 12,000-frame cut of a large write).
  [[nodiscard]] std::uint64_t FramesWritten() const;

 private:
  friend class SourceAudioRegistry;
  SourceAudioBuffer() = default;

  struct State {
    std::mutex mutex;
    std::vector<float> storage = std::vector<float>(2 * kCapacityFrames, 0.0f);
    std::size_t write_index = 0;        // guarded by mutex, in frames
    std::size_t available = 0;          // guarded by mutex, never above kCapacityFrames
    std::uint64_t frames_written = 0;   // guarded by mutex
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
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
