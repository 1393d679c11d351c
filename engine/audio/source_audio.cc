#include "audio/source_audio.h"

#include <algorithm>

namespace quarnelo::audio {

void SourceAudioBuffer::Write(const float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.frames_written += frames;
  if (frames > kCapacityFrames) {
    samples += 2 * (frames - kCapacityFrames);
    frames = kCapacityFrames;
  }
  // At most two runs: up to the end of the storage, then from its start.
  const std::size_t first = std::min(frames, kCapacityFrames - s.write_index);
  std::copy_n(samples, 2 * first, s.storage.begin() + 2 * s.write_index);
  std::copy_n(samples + 2 * first, 2 * (frames - first), s.storage.begin());
  s.write_index = (s.write_index + frames) % kCapacityFrames;
  s.available = std::min(s.available + frames, kCapacityFrames);
}

std::size_t SourceAudioBuffer::Read(float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return 0;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::size_t n = std::min(s.available, frames);
  const std::size_t oldest = (s.write_index + kCapacityFrames - s.available) % kCapacityFrames;
  const std::size_t first = std::min(n, kCapacityFrames - oldest);
  std::copy_n(s.storage.begin() + 2 * oldest, 2 * first, samples);
  std::copy_n(s.storage.begin(), 2 * (n - first), samples + 2 * first);
  std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
  s.available -= n;
  return n;
}

void SourceAudioBuffer::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->available = 0;
}

std::uint64_t SourceAudioBuffer::FramesWritten() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames_written;
}

SourceAudioRegistry& SourceAudioRegistry::Instance() {
  static SourceAudioRegistry registry;
  return registry;
}

std::shared_ptr<SourceAudioBuffer> SourceAudioRegistry::Find(std::string_view source_id) const {
  std::lock_guard lock(mutex_);
  const auto it = buffers_.find(source_id);
  return it == buffers_.end() ? nullptr : it->second;
}

std::shared_ptr<SourceAudioBuffer> SourceAudioRegistry::GetOrCreate(std::string_view source_id) {
  // The constructor is private, so make_shared cannot reach it; a derived helper keeps the one
  // allocation for the object and its count.
  struct Constructible : SourceAudioBuffer {};
  std::shared_ptr<SourceAudioBuffer> buffer = std::make_shared<Constructible>();
  std::lock_guard lock(mutex_);
  buffers_.insert_or_assign(std::string(source_id), buffer);
  return buffer;
}

std::vector<std::string> SourceAudioRegistry::ListIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(buffers_.size());
  for (const auto& entry : buffers_) ids.push_back(entry.first);
  return ids;
}

void SourceAudioRegistry::Remove(std::string_view source_id) {
  std::lock_guard lock(mutex_);
  const auto it = buffers_.find(source_id);
  if (it != buffers_.end()) buffers_.erase(it);
}

}  // namespace quarnelo::audio
