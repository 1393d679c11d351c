#include "audio/source_audio.h"

#include <algorithm>
#include <deque>

#include "audio/capture_ring.h"

namespace quarnelo::audio {
namespace {

constexpr std::int64_t kFrameRate = 48'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// What is owed may exceed what the ring holds: a writer that began, or stalled, longer ago than
// that owes all of it, and the overflow of its catching up pays part of it. A minute bounds it.
constexpr std::size_t kMaxOwedFrames = 60 * 48'000;

// Whole frames from `from_ns` to `to_ns`, rounded towards minus infinity (a frame not yet wholly
// past does not count as late); at most an hour either way, so that no due time overflows it.
long long FramesBetween(std::int64_t from_ns, std::int64_t to_ns) {
  constexpr std::int64_t kHour = 3'600 * kNanosecondsPerSecond;
  std::int64_t ns = 0;
  if (__builtin_sub_overflow(to_ns, from_ns, &ns)) ns = to_ns > from_ns ? kHour : -kHour;
  ns = std::clamp(ns, -kHour, kHour);
  const std::int64_t scaled = ns * kFrameRate;
  return static_cast<long long>(scaled >= 0 ? scaled / kNanosecondsPerSecond
                                            : -((-scaled + kNanosecondsPerSecond - 1) /
                                                kNanosecondsPerSecond));
}

}  // namespace

struct SourceAudioBuffer::State {
  // The due time of the frame numbered `frame` in the count of frames kept; the frames after it
  // follow at the frame rate, up to the next mark.
  struct Mark {
    std::uint64_t frame = 0;
    std::int64_t due_ns = 0;
  };
  // What a read removes of the late sound: cut before it, or trimmed by playing it faster.
  struct Removal {
    std::size_t cut = 0;
    std::size_t trimmed = 0;
  };

  std::mutex mutex;
  // All guarded by mutex.
  std::vector<float> storage = std::vector<float>(2 * kCapacityFrames, 0.0f);
  std::size_t write_index = 0;       // in frames
  std::size_t available = 0;         // never above kCapacityFrames
  std::uint64_t frames_written = 0;  // counted before the cut of a large write
  std::uint64_t frames_kept = 0;     // frames stored since creation; numbers the marks
  NowFunction now;
  std::deque<Mark> marks;  // of frames still held (the first may be older than the oldest)
  bool playing = false;    // a timed frame was played since creation or the last clear
  // Silence read in place of sound while playing, and the lateness of a start behind the clock,
  // not yet made up for.
  std::size_t owed = 0;
  std::size_t trim_carry = 0;
  // The least lateness beyond the aim that the reads of the last kSettleFrames found.
  internal::LeastOverReads<kSettleFrames / 480, 480> late;

  void Store(const float* samples, std::size_t frames);
  void Copy(float* samples, std::size_t frames);
  void Drop(std::size_t frames);
  // Frames the oldest frame held is later than the aim of a read at `now_ns` (negative: early).
  long long LateBy(std::int64_t now_ns) const;
  // What a read of `frames` that found the oldest frame `late_now` frames beyond the aim removes:
  // owed sound at once, else late sound the reads of the settle window all found, trimmed.
  Removal RemoveLateAudio(std::size_t frames, std::size_t allowance, std::size_t late_now);
  std::size_t TrimAllowance(std::size_t frames);
  void FadeFromDropped(float* samples, std::size_t copied, std::size_t cut, std::size_t dropped) const;
  std::size_t ReadTimed(float* samples, std::size_t frames);
  void Reset();
};

SourceAudioBuffer::SourceAudioBuffer() : state_(std::make_unique<State>()) {}
SourceAudioBuffer::~SourceAudioBuffer() = default;

void SourceAudioBuffer::State::Store(const float* samples, std::size_t frames) {
  // At most two runs: up to the end of the storage, then from its start.
  const std::size_t first = std::min(frames, kCapacityFrames - write_index);
  std::copy_n(samples, 2 * first, storage.begin() + 2 * write_index);
  std::copy_n(samples + 2 * first, 2 * (frames - first), storage.begin());
  write_index = (write_index + frames) % kCapacityFrames;
  const std::size_t overwritten =
      available + frames > kCapacityFrames ? available + frames - kCapacityFrames : 0;
  available += frames - overwritten;
  frames_kept += frames;
  owed -= std::min(owed, overwritten);  // what the overflow dropped makes up for the silence
  const std::uint64_t oldest = frames_kept - available;
  while (marks.size() > 1 && marks[1].frame <= oldest) marks.pop_front();
}

void SourceAudioBuffer::State::Copy(float* samples, std::size_t frames) {
  const std::size_t oldest = (write_index + kCapacityFrames - available) % kCapacityFrames;
  const std::size_t first = std::min(frames, kCapacityFrames - oldest);
  std::copy_n(storage.begin() + 2 * oldest, 2 * first, samples);
  std::copy_n(storage.begin(), 2 * (frames - first), samples + 2 * first);
  Drop(frames);
}

void SourceAudioBuffer::State::Drop(std::size_t frames) {
  available -= frames;
  const std::uint64_t oldest = frames_kept - available;
  while (marks.size() > 1 && marks[1].frame <= oldest) marks.pop_front();
}

long long SourceAudioBuffer::State::LateBy(std::int64_t now_ns) const {
  const Mark& mark = marks.front();
  const auto since_mark = static_cast<long long>(frames_kept - available - mark.frame);
  return FramesBetween(mark.due_ns, now_ns) - since_mark - static_cast<long long>(kLatencyFrames);
}

std::size_t SourceAudioBuffer::State::TrimAllowance(std::size_t frames) {
  const std::size_t counted = trim_carry + frames;
  trim_carry = counted % kTrimEvery;
  return counted / kTrimEvery;
}

SourceAudioBuffer::State::Removal SourceAudioBuffer::State::RemoveLateAudio(std::size_t frames,
                                                                            std::size_t allowance,
                                                                            std::size_t late_now) {
  // Owed sound goes as soon as it is late: the silence in its place was counted frame by frame,
  // so a mix that woke late (which makes this read find the sound later still) cannot make the
  // cut too long.
  // A writer still behind the clock holds no sound due now: cutting or trimming would only
  // starve the reads, so the late sound plays on (as late as the pictures the same writer shows)
  // until the ring holds the sound due now and a read's worth after it.
  if (available < late_now + frames) return {};
  if (owed > 0 && late_now > kTrimDeadFrames) {
    const std::size_t cut = std::min(owed, late_now);
    owed -= cut;
    late.Lower(cut);
    return {.cut = cut};
  }
  // Within the dead band a read's wake-up jitter moves it, and no listener follows a few
  // milliseconds.
  const std::size_t least = late.Least();
  if (least <= kTrimDeadFrames) return {};
  // A trimming read resamples from the frames around the ones it consumes: the ring must still
  // hold the last ones played and those after the last one consumed.
  const std::size_t reach = frames + internal::kCatchUpReachAhead;
  const bool history = kCapacityFrames - available >= internal::kCatchUpReachBack;
  const std::size_t room = history && available > reach ? available - reach : 0;
  const std::size_t trimmed = std::min({allowance, least - kTrimDeadFrames, room});
  late.Lower(trimmed);
  return {.trimmed = trimmed};
}

void SourceAudioBuffer::State::FadeFromDropped(float* samples, std::size_t copied,
                                               std::size_t cut, std::size_t dropped) const {
  // The dropped frames are still in the storage: the writer needs the lock this read holds.
  const std::size_t fade = std::min({kFadeFrames, copied, dropped});
  for (std::size_t i = 0; i < fade; ++i) {
    const float kept = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
    const float* old = storage.data() + 2 * ((cut + i) % kCapacityFrames);
    samples[2 * i] = old[0] + kept * (samples[2 * i] - old[0]);
    samples[2 * i + 1] = old[1] + kept * (samples[2 * i + 1] - old[1]);
  }
}

std::size_t SourceAudioBuffer::State::ReadTimed(float* samples, std::size_t frames) {
  const std::int64_t now_ns = now();
  const std::size_t allowance = TrimAllowance(frames);
  std::size_t silence = 0;  // frames of silence before the sound: it is not due yet
  Removal removal;
  std::size_t cut_at = 0;
  if (available > 0) {
    const long long late_by = LateBy(now_ns);
    if (!playing && late_by > 0) {
      // Nothing was played yet: beginning later in the sound is no cut anyone hears. A writer
      // that has not caught up with the clock yet would leave nothing to play: its sound plays
      // from the oldest frame, owing the lateness, which goes once the writer has caught up.
      const auto behind = static_cast<std::size_t>(late_by);
      if (available >= behind + frames) {
        Drop(behind);
      } else {
        owed = std::min(kMaxOwedFrames, behind);
      }
    } else if (late_by < 0 && (!playing || -late_by >= static_cast<long long>(frames))) {
      // Once playing, a read that is early by less than its length plays on: the next is on time.
      silence = std::min(frames, static_cast<std::size_t>(-late_by));
    }
    if (playing && silence < frames) {
      const std::size_t late_now = late_by > 0 ? static_cast<std::size_t>(late_by) : 0;
      late.Note(late_now, frames);
      cut_at = (write_index + kCapacityFrames - available) % kCapacityFrames;
      removal = RemoveLateAudio(frames, allowance, late_now);
      if (removal.cut > 0) Drop(removal.cut);
    }
  } else if (playing) {
    // No sound to judge: the read neither shows lateness nor hides it.
    late.Note(kCapacityFrames, frames);
  }
  std::fill_n(samples, 2 * silence, 0.0f);
  const std::size_t n = std::min(available, frames - silence);
  float* out = samples + 2 * silence;
  if (removal.trimmed > 0) {
    const std::size_t oldest = (write_index + kCapacityFrames - available) % kCapacityFrames;
    internal::ReadRingFaster(storage.data(), kCapacityFrames, oldest, out, n, removal.trimmed);
    Drop(n + removal.trimmed);
  } else {
    Copy(out, n);
  }
  std::fill(out + 2 * n, samples + 2 * frames, 0.0f);
  if (removal.cut > 0) FadeFromDropped(out, n, cut_at, removal.cut);
  if (n > 0) playing = true;
  if (playing && silence == 0) owed = std::min(kMaxOwedFrames, owed + (frames - n));
  return n;
}

void SourceAudioBuffer::State::Reset() {
  available = 0;
  marks.clear();
  playing = false;
  owed = 0;
  late = {};
}

void SourceAudioBuffer::Write(const float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.frames_written += frames;
  if (frames > kCapacityFrames) {
    samples += 2 * (frames - kCapacityFrames);
    frames = kCapacityFrames;
  }
  s.Store(samples, frames);
}

void SourceAudioBuffer::Write(const float* samples, std::size_t frames, std::int64_t due_ns) {
  if (samples == nullptr || frames == 0) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.frames_written += frames;
  if (frames > kCapacityFrames) {
    const std::size_t skipped = frames - kCapacityFrames;
    samples += 2 * skipped;
    due_ns += static_cast<std::int64_t>(skipped) * kNanosecondsPerSecond / kFrameRate;
    frames = kCapacityFrames;
  }
  s.marks.push_back({s.frames_kept, due_ns});
  s.Store(samples, frames);
}

void SourceAudioBuffer::SetClock(NowFunction now) {
  std::lock_guard lock(state_->mutex);
  state_->now = std::move(now);
}

std::size_t SourceAudioBuffer::Read(float* samples, std::size_t frames) {
  if (samples == nullptr || frames == 0) return 0;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.now && !s.marks.empty()) return s.ReadTimed(samples, frames);
  const std::size_t n = std::min(s.available, frames);
  s.Copy(samples, n);
  std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
  return n;
}

void SourceAudioBuffer::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->Reset();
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
