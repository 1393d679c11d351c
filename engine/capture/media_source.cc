// The media file and stinger clip sources: one class, two modes (see media_sources.h).
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/source_audio.h"
#include "capture/media_reader.h"
#include "capture/media_sources.h"
#include "capture/media_spec.h"
#include "capture/bgra_rows.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kComponent = "capture.media";
// How long a finished stinger keeps its last picture before preloading puts the first one in its
// place; a rewind or a stop cuts the pause short.
constexpr auto kEndedPause = std::chrono::milliseconds(50);

// Default clock. Waiting on the caller's own condition variable is what lets Stop and Rewind end a
// wait before its deadline.
class SteadyClock final : public MediaClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) override {
    // Returns the value of `done` when the wait ends: true if a request came first, false if the
    // deadline simply passed.
    return cv.wait_until(lock, deadline, done);
  }
};

// Both modes share one picture path: the reader thread decodes into `scratch_` and swaps it with
// `pending_`; the render thread swaps `pending_` with `shown_` and uploads that. The three buffers
// rotate, so pictures change hands without being copied. Requests travel the other way, as flags
// under `control_mutex_` that the reader thread picks up at its waits and between samples.
class MediaCaptureSource final : public ControlledMediaSource {
 public:
  MediaCaptureSource(MediaSourceSpec spec, std::string item_id, bool controlled, std::shared_ptr<MediaClock> clock)
      : spec_(std::move(spec)),
        item_id_(std::move(item_id)),
        controlled_(controlled),
        clock_(clock ? std::move(clock) : SteadyMediaClock()) {}
  // The reader thread uses `this`, so it has to be joined before the members go.
  ~MediaCaptureSource() override { Stop(); }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override;
  void Stop() override;
  CaptureFrame CurrentFrame() override;
  std::uint64_t FrameCount() const override { return frames_uploaded_.load(); }
  std::uint64_t ContentRevision() const override { return FrameCount() + 1; }  // uploads move it
  std::string LastError() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

  Status Play() override;
  void Rewind() override;
  bool IsPreloaded() const override { return preloaded_.load(); }
  bool IsPlaying() const override { return playing_.load(); }
  bool HasEnded() const override { return ended_.load(); }
  std::uint32_t DurationMs() const override { return duration_ms_; }

 private:
  void Release();
  void PublishSound();
  void MediaLoop();
  void StingerLoop();
  // Reads up to the first picture, stores it and goes back to the start. False: the thread ends.
  bool Preload();
  // Plays from the start until the end, a rewind or stop. False: the thread ends.
  bool PlayThrough();
  // Waits until `due` on the clock. False when stop (or, with `rewind_too`, a rewind) came first.
  bool WaitUntilDue(MediaClock::TimePoint due, bool rewind_too);
  bool Seek();
  void StorePicture();
  // Hands the decoded sound to the mixer; `due` (media items) is when its first frame is due.
  void WriteSound(std::optional<MediaClock::TimePoint> due = std::nullopt);
  void Fail(std::string_view message);

  // Constant after construction.
  const MediaSourceSpec spec_;
  const std::string item_id_;
  const bool controlled_;  // stinger mode: playback controls, alpha kept and premultiplied
  const std::shared_ptr<MediaClock> clock_;

  // Set by Start before the reader thread starts, released by Stop after it ended; the thread
  // owns `reader_`, `scratch_` and `sound_` while it runs.
  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  std::unique_ptr<MediaReader> reader_;
  std::shared_ptr<audio::SourceAudioBuffer> audio_buffer_;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t duration_ms_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::vector<float> sound_;
  std::thread reader_thread_;

  // Render thread only.
  std::unique_ptr<platform::Texture> texture_;
  std::vector<std::uint8_t> shown_;

  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  bool play_request_ = false;    // guarded by control_mutex_
  bool rewind_request_ = false;  // guarded by control_mutex_
  // Atomic so that the loops can test it without the lock, yet Stop sets it under `control_mutex_`
  // for the sake of the waits.
  std::atomic<bool> stop_{false};

  std::atomic<bool> preloaded_{false}, playing_{false}, ended_{false};
  std::atomic<bool> healthy_{true};
  std::atomic<std::uint64_t> frames_uploaded_{0};

  std::mutex frame_mutex_;
  std::vector<std::uint8_t> pending_;  // guarded by frame_mutex_
  // Needed because `pending_` is rarely empty: after a swap it holds an old buffer, which must not
  // be taken for a new picture.
  bool pending_set_ = false;           // guarded by frame_mutex_

  mutable std::mutex status_mutex_;
  std::string status_;  // guarded by status_mutex_
};

Status MediaCaptureSource::Start(platform::RenderDevice* device, platform::RenderContext* context) {
  if (device == nullptr || context == nullptr) {
    return Error("capture.no_device", "A capture source needs a render device");
  }
  // Joinable also covers a thread that has already returned. Assigning over a joinable std::thread
  // would terminate the process, so Stop has to join it before the source can start again.
  if (reader_thread_.joinable()) return {};
  MediaReaderOptions options;
  options.want_audio = !item_id_.empty();
  options.keep_alpha = controlled_;
  auto opened = MediaReader::Open(spec_.path, options);
  if (opened.failed()) {
    Release();
    return std::move(opened).error();
  }
  reader_ = std::move(opened).value();
  device_ = device;
  context_ = context;
  width_ = reader_->width();
  height_ = reader_->height();
  duration_ms_ = reader_->duration_ms();
  // Comes after `reader_` is set, which it asks for audio, and before the thread starts, which
  // reads `audio_buffer_` without a lock.
  PublishSound();
  // An earlier Stop left this true. The flags are reset before the thread exists, since it would
  // otherwise return at once or have its own changes overwritten.
  stop_ = false;
  healthy_ = true;
  preloaded_ = false;
  playing_ = !controlled_;
  ended_ = false;
  {
    std::lock_guard lock(control_mutex_);
    play_request_ = rewind_request_ = false;
  }
  auto thread = platform::StartThread("media-reader", [this] { controlled_ ? StingerLoop() : MediaLoop(); });
  if (thread.failed()) {
    Release();
    return std::move(thread).error();
  }
  reader_thread_ = std::move(thread).value();
  LogInfo(kComponent, "media_started", "A media source started",
          {{"width", width_}, {"height", height_}, {"file_fps", reader_->file_fps()}, {"loop", spec_.loop}});
  return {};
}

void MediaCaptureSource::PublishSound() {
  if (item_id_.empty()) return;
  if (!reader_->has_audio()) {
    LogDebug(kComponent, "media_no_audio", "That file has no audio this machine can decode");
    return;
  }
  audio_buffer_ = audio::SourceAudioRegistry::Instance().GetOrCreate(item_id_);
  // The sound keeps the time of the pictures: both are due on this one clock.
  audio_buffer_->SetClock([clock = clock_] {
    // Nanoseconds since the clock's epoch, the same unit and origin as the due times WriteSound
    // passes. The lambda holds its own shared_ptr to the clock, so it does not depend on this
    // source staying alive.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  });
  LogInfo(kComponent, "media_audio", "A media source is publishing its soundtrack", {{"item_id", item_id_}});
}

void MediaCaptureSource::Stop() {
  {
    std::lock_guard lock(control_mutex_);
    // Set under the mutex so that it cannot fall between a waiting thread's check of its condition
    // and its going to sleep, where the notification would be lost.
    stop_ = true;
  }
  control_cv_.notify_all();
  // The join comes before Release because the thread uses `reader_` and `audio_buffer_` until it
  // returns.
  if (reader_thread_.joinable()) reader_thread_.join();
  Release();
}

// Runs only while no reader thread exists: after the join in Stop, or when Start fails. Sizes and
// duration keep their last values.
void MediaCaptureSource::Release() {
  // An item that published no sound leaves the registry alone.
  if (audio_buffer_) audio::SourceAudioRegistry::Instance().Remove(item_id_);
  audio_buffer_.reset();
  reader_.reset();
  texture_.reset();
  device_ = nullptr;
  context_ = nullptr;
}

CaptureFrame MediaCaptureSource::CurrentFrame() {
  bool fresh = false;
  {
    std::lock_guard lock(frame_mutex_);
    if (pending_set_) {
      // Only the swap happens under the lock; the upload comes after it, so the reader thread
      // never waits for the graphics device. The buffer shown before goes back for reuse.
      pending_.swap(shown_);
      pending_set_ = false;
      fresh = true;
    }
  }
  if (fresh && !shown_.empty() && device_ != nullptr) {
    if (!texture_) {
      // A texture that cannot be made is only missed: the next picture tries again.
      auto texture = device_->CreateTexture(platform::TextureFormat::kBgra8, width_, height_, "capture.media_texture",
                                            "The video texture could not be created");
      if (texture.ok()) texture_ = std::move(texture).value();
    }
    // Rows are tightly packed, so the pitch is four bytes a pixel: 7680 for a width of 1920. Only
    // a successful upload is counted, which keeps ContentRevision still while the texture is
    // unchanged.
    if (texture_ && context_->UpdateSubresource(*texture_, shown_.data(), std::size_t{width_} * 4)) {
      frames_uploaded_.fetch_add(1);
    }
  }
  // No frame until a first texture exists. After that each call returns the same texture, with or
  // without a new picture, until Release drops it.
  if (!texture_) return {};
  CaptureFrame frame;
  frame.view = texture_->view();
  frame.width = width_;
  frame.height = height_;
  frame.alpha_mode = controlled_ ? kAlphaPremultiplied : kAlphaOpaque;
  return frame;
}

// Only posts a request; StingerLoop starts the playback and sets `playing_` when it wakes.
Status MediaCaptureSource::Play() {
  if (!controlled_) {
    return Error("capture.media_not_controlled", "That media source does not have playback controls");
  }
  // Tested before `preloaded_`, because a clip that failed while preloading would otherwise be
  // reported as still preloading.
  if (!healthy_) {
    std::string status = LastError();
    return Error("capture.media_unhealthy", status.empty() ? "The stinger clip is not readable" : std::move(status));
  }
  if (!preloaded_) return Error("capture.media_not_preloaded", "The stinger clip is still preloading");
  {
    std::lock_guard lock(control_mutex_);
    play_request_ = true;
    // The newest request wins: Play withdraws a rewind not yet taken up, and Rewind does the same
    // to a play request.
    rewind_request_ = false;
  }
  ended_ = false;
  // The held first picture is used up by this request, so another Play is refused until the clip
  // has been preloaded again.
  preloaded_ = false;
  control_cv_.notify_all();
  return {};
}

void MediaCaptureSource::Rewind() {
  if (!controlled_) return;
  // Dropped at once, so callers stop seeing the old state before the reader thread has got round
  // to the rewind itself.
  preloaded_ = playing_ = ended_ = false;
  {
    std::lock_guard lock(control_mutex_);
    play_request_ = false;
    rewind_request_ = true;
  }
  control_cv_.notify_all();
}

bool MediaCaptureSource::WaitUntilDue(MediaClock::TimePoint due, bool rewind_too) {
  std::unique_lock lock(control_mutex_);
  // The condition is evaluated with `control_mutex_` held, as `rewind_request_` requires. With the
  // steady clock a `due` already past returns without sleeping, so late samples are handed on
  // immediately and playback catches up.
  return !clock_->WaitUntil(control_cv_, lock, due, [&] { return stop_.load() || (rewind_too && rewind_request_); });
}

// The text is stored before `healthy_` turns false, so a caller that sees the source unhealthy
// finds the reason in LastError.
void MediaCaptureSource::Fail(std::string_view message) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::string(message);
  }
  healthy_ = false;
}

bool MediaCaptureSource::Seek() {
  if (reader_->SeekToStart().failed()) {
    Fail("That file could not be rewound");
    return false;
  }
  // Sound already written belongs to the pass being left and would otherwise be heard over the new
  // one.
  if (audio_buffer_) audio_buffer_->Clear();
  return true;
}

void MediaCaptureSource::StorePicture() {
  if (scratch_.empty()) return;  // a picture that could not be converted is skipped
  // Done before taking the lock, to keep the render thread's wait short. Media items skip it:
  // their alpha is 255 throughout, so multiplying would change nothing.
  if (controlled_) PremultiplyBgra(scratch_.data(), scratch_.size() / 4);
  {
    std::lock_guard lock(frame_mutex_);
    // A pending picture that was never collected is replaced, so a slow render thread skips
    // pictures instead of queueing them. `scratch_` receives the old buffer for the next decode.
    scratch_.swap(pending_);
    pending_set_ = true;
  }
}

void MediaCaptureSource::WriteSound(std::optional<MediaClock::TimePoint> due) {
  // Two floats make one stereo frame, so fewer than two is no sound at all; 960 floats are 480
  // frames, or 10 ms at 48 kHz.
  if (!audio_buffer_ || sound_.size() < 2) return;
  // Without a due time the caller has already waited for the moment, as PlayThrough does.
  if (!due) {
    audio_buffer_->Write(sound_.data(), sound_.size() / 2);
    return;
  }
  const auto due_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch());
  audio_buffer_->Write(sound_.data(), sound_.size() / 2, due_ns.count());
}

void MediaCaptureSource::MediaLoop() {
  MediaClock::TimePoint base_time = clock_->Now();
  // The first sample's timestamp after a start or a loop, or none yet: pictures and sound are due
  // on one time line, so the sound stays with the pictures whichever comes first in the file.
  constexpr std::int64_t kNoBase = std::numeric_limits<std::int64_t>::min();
  // The smallest integer marks "none yet" because 0 is an ordinary first timestamp.
  std::int64_t base_timestamp = kNoBase;
  while (!stop_) {
    auto sample = reader_->Next(scratch_, sound_);
    if (sample.failed()) {
      Fail("The video could not be read any further");
      return;
    }
    switch (sample->kind) {
      case MediaSampleKind::kEnd:
        if (!spec_.loop) {
          LogDebug(kComponent, "media_ended", "A media source reached its end");
          return;
        }
        if (!Seek()) return;
        // Taken after the seek, so the time the seek took does not make the new turn's first
        // samples late.
        base_time = clock_->Now();
        base_timestamp = kNoBase;
        break;
      case MediaSampleKind::kAudio:
        if (base_timestamp == kNoBase) base_timestamp = sample->timestamp_us;
        // Written as soon as it is decoded, ahead of its time: the buffer plays it when due.
        WriteSound(base_time + std::chrono::microseconds(sample->timestamp_us - base_timestamp));
        break;
      case MediaSampleKind::kVideo: {
        if (base_timestamp == kNoBase) base_timestamp = sample->timestamp_us;
        // With a first timestamp of 40,000 us, a picture stamped 1,040,000 us is due exactly one
        // second after `base_time`.
        const auto due = base_time + std::chrono::microseconds(sample->timestamp_us - base_timestamp);
        // The whole wait, however long the gap: a picture is never shown before it is due.
        if (!WaitUntilDue(due, false)) return;
        StorePicture();
        break;
      }
    }
  }
}

// Cycles through preloading, waiting for a request and playing. A rewind in any phase leads back
// to preloading, and a false result from either helper ends the thread.
void MediaCaptureSource::StingerLoop() {
  while (!stop_) {
    if (!Preload()) return;
    {
      std::unique_lock lock(control_mutex_);
      // The condition is checked before sleeping, so a request posted during preloading is found
      // here and not lost.
      control_cv_.wait(lock, [&] { return stop_.load() || play_request_ || rewind_request_; });
      if (stop_) return;
      if (rewind_request_) {
        rewind_request_ = false;
        continue;
      }
      play_request_ = false;
      playing_ = true;
      ended_ = false;
    }
    if (!PlayThrough()) return;
  }
}

bool MediaCaptureSource::Preload() {
  preloaded_ = playing_ = false;
  // After a playthrough or a rewind the reader stands somewhere inside the file or at its end.
  if (!Seek()) return false;
  for (;;) {
    if (stop_) return false;
    auto sample = reader_->Next(scratch_, sound_);
    if (sample.failed()) {
      Fail("The stinger clip could not preload its first frame");
      return false;
    }
    if (sample->kind == MediaSampleKind::kEnd) {
      Fail("The stinger clip contains no video frame");
      return false;
    }
    // Sound ahead of the first picture is passed over, as are pictures that came out empty.
    if (sample->kind == MediaSampleKind::kVideo && !scratch_.empty()) break;
  }
  StorePicture();
  // Back to the start a second time, so that PlayThrough delivers the first picture again along
  // with any sound passed over above.
  if (!Seek()) return false;
  // Set last: Play is accepted on this flag, and by now the picture is pending and the reader is
  // at the start.
  preloaded_ = true;
  return true;
}

bool MediaCaptureSource::PlayThrough() {
  const MediaClock::TimePoint start_time = clock_->Now();
  std::optional<std::int64_t> base_timestamp;
  while (!stop_) {
    {
      std::lock_guard lock(control_mutex_);
      if (rewind_request_) {
        rewind_request_ = play_request_ = false;
        playing_ = ended_ = false;
        return true;
      }
    }
    auto sample = reader_->Next(scratch_, sound_);
    if (sample.failed()) {
      Fail("The stinger clip could not be read any further");
      return false;
    }
    if (sample->kind == MediaSampleKind::kEnd) {
      playing_ = false;
      ended_ = true;
      LogDebug(kComponent, "stinger_ended", "A stinger clip reached its end");
      // Either outcome leads back to StingerLoop, which tests `stop_` itself, so the result is not
      // needed. `ended_` stays true through the next preload, until Play or Rewind clears it.
      WaitUntilDue(clock_->Now() + kEndedPause, true);
      return true;
    }
    if (!base_timestamp) base_timestamp = sample->timestamp_us;
    const auto due = start_time + std::chrono::microseconds(sample->timestamp_us - *base_timestamp);
    // Going round again lets the top of the loop tell the two apart: `stop_` ends it, a rewind is
    // consumed there.
    if (!WaitUntilDue(due, true)) continue;  // stop or rewind: the sample is dropped
    if (sample->kind == MediaSampleKind::kAudio) {
      WriteSound();
    } else {
      StorePicture();
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<MediaClock> SteadyMediaClock() {
  // Created once, on first use, and shared by the sources that were given no clock.
  static const std::shared_ptr<MediaClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

CaptureSourceResult CreateMediaSource(std::string_view spec, const std::string& item_id,
                                      std::shared_ptr<MediaClock> clock) {
  MediaSourceSpec parsed;
  if (!ParseMediaSpec(spec, &parsed)) return Error("capture.bad_media", "A media source needs a file");
  return std::unique_ptr<CaptureSource>(
      new MediaCaptureSource(std::move(parsed), item_id, false, std::move(clock)));
}

Result<std::unique_ptr<ControlledMediaSource>> CreateStingerSource(const std::string& path, const std::string& item_id,
                                                                   std::shared_ptr<MediaClock> clock) {
  if (path.empty()) return Error("capture.bad_media", "A stinger source needs a file");
  // The false is `loop`: a stinger plays once per Play.
  MediaSourceSpec spec{path, false};
  return std::unique_ptr<ControlledMediaSource>(new MediaCaptureSource(std::move(spec), item_id, true, std::move(clock)));
}

}  // namespace quarnelo::capture
