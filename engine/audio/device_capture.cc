#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/device_errors.h"
#include "audio/devices.h"
#include "core/logger.h"
#include "platform/pulse_audio.h"

namespace quarnelo::audio {
namespace {

constexpr std::string_view kComponent = "audio.capture";
constexpr std::size_t kRingFrames = 48'000;  // one second

const internal::DeviceErrorTable kCaptureErrors{
    {"audio.apartment", "The capture thread could not use the audio client library"},
    {"audio.no_enumerator", "The audio endpoint enumerator could not be created"},
    {"audio.device_gone", "That audio device is no longer available"},
    {"audio.device_busy",
     "The audio device could not be opened; another application may be using it"},
    {"audio.format_refused", "The audio device would not accept the engine's format"},
    {"audio.no_capture_service", "The audio device offered no capture service"},
    {"audio.start_failed", "The audio device would not start"},
};

// A device track's capture: the server's record stream fills a one-second ring on the capture
// thread; the mix thread reads it. The ring mutex is held only while frames are pushed or copied.
class DeviceCaptureSource final : public AudioCaptureSource {
 public:
  DeviceCaptureSource(DeviceKind kind, std::string endpoint_id)
      : kind_(kind), endpoint_id_(std::move(endpoint_id)), ring_(2 * kRingFrames, 0.0f) {}
  ~DeviceCaptureSource() override { Stop(); }

  Status Start() override {
    if (stream_) return {};
    platform::PulseRecordStream::Callbacks callbacks;
    callbacks.on_data = [this](const void* bytes, std::size_t frames) { OnData(bytes, frames); };
    callbacks.on_failed = [this] { MarkFailed("The audio device stopped delivering"); };
    const platform::PulseEndpoint endpoint = kind_ == DeviceKind::kSystemOutput
                                                 ? platform::PulseEndpoint::kSinkMonitor
                                                 : platform::PulseEndpoint::kSource;
    Result<std::unique_ptr<platform::PulseRecordStream>> started =
        platform::PulseRecordStream::Start(endpoint, endpoint_id_, std::move(callbacks));
    if (started.failed()) return internal::MapDeviceError(started.error(), kCaptureErrors);
    stream_ = std::move(started).value();
    format_ = AudioFormat{stream_->device_channels(), stream_->device_sample_rate()};
    LogInfo(kComponent, "capture_started", "An audio source started",
            nlohmann::ordered_json{
                {"kind", kind_ == DeviceKind::kSystemOutput ? "system-output" : "microphone"},
                {"device_channels", format_.channels},
                {"device_sample_rate", format_.sample_rate}});
    return {};
  }

  // Joins the capture thread and leaves the server; the ring, counters and status stay.
  void Stop() override { stream_.reset(); }

  std::size_t Read(float* samples, std::size_t frames) override {
    if (samples == nullptr || frames == 0) return 0;
    std::lock_guard lock(ring_mutex_);
    const std::size_t n = std::min(available_, frames);
    for (std::size_t copied = 0; copied < n;) {
      const std::size_t run = std::min(n - copied, kRingFrames - read_index_);
      std::memcpy(samples + 2 * copied, ring_.data() + 2 * read_index_, run * 2 * sizeof(float));
      read_index_ = (read_index_ + run) % kRingFrames;
      copied += run;
    }
    available_ -= n;
    std::fill(samples + 2 * n, samples + 2 * frames, 0.0f);
    return n;
  }

  AudioFormat NativeFormat() const override { return format_; }
  std::uint64_t FrameCount() const override { return frames_captured_.load(); }
  std::string LastError() const override {
    std::lock_guard lock(status_mutex_);
    return last_error_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

 private:
  // Capture thread. Bytes may be unaligned, so they are copied as bytes; null is a hole the
  // server reports as silence.
  void OnData(const void* bytes, std::size_t frames) {
    {
      std::lock_guard lock(ring_mutex_);
      // Of a packet longer than the ring only the newest second can survive.
      const std::size_t skip = frames > kRingFrames ? frames - kRingFrames : 0;
      for (std::size_t i = skip; i < frames; ++i) {
        float* slot = ring_.data() + 2 * write_index_;
        if (bytes != nullptr) {
          std::memcpy(slot, static_cast<const char*>(bytes) + i * 2 * sizeof(float),
                      2 * sizeof(float));
        } else {
          slot[0] = slot[1] = 0.0f;
        }
        write_index_ = (write_index_ + 1) % kRingFrames;
        if (available_ < kRingFrames) {
          ++available_;
        } else {
          read_index_ = (read_index_ + 1) % kRingFrames;
        }
      }
    }
    frames_captured_.fetch_add(frames);
    if (!healthy_.load()) {
      healthy_.store(true);
      std::lock_guard lock(status_mutex_);
      last_error_.clear();
    }
  }

  void MarkFailed(const std::string& message) {
    const bool was_healthy = healthy_.exchange(false);
    {
      std::lock_guard lock(status_mutex_);
      last_error_ = message;
    }
    if (was_healthy) LogWarn(kComponent, "capture_failed", "An audio source stopped delivering");
  }

  const DeviceKind kind_;
  const std::string endpoint_id_;
  std::unique_ptr<platform::PulseRecordStream> stream_;  // mix thread only
  AudioFormat format_;                                   // mix thread only

  std::mutex ring_mutex_;
  std::vector<float> ring_;     // guarded by ring_mutex_
  std::size_t write_index_ = 0;  // guarded by ring_mutex_
  std::size_t read_index_ = 0;   // guarded by ring_mutex_
  std::size_t available_ = 0;    // guarded by ring_mutex_

  std::atomic<std::uint64_t> frames_captured_{0};
  std::atomic<bool> healthy_{true};
  mutable std::mutex status_mutex_;
  std::string last_error_;  // guarded by status_mutex_
};

}  // namespace

std::unique_ptr<AudioCaptureSource> CreateDeviceCapture(DeviceKind kind,
                                                        const std::string& endpoint_id) {
  return std::make_unique<DeviceCaptureSource>(kind, endpoint_id);
}

DeviceCaptureFactory DeviceCaptures() {
  return [](DeviceKind kind, const std::string& endpoint_id) {
    return CreateDeviceCapture(kind, endpoint_id);
  };
}

}  // namespace quarnelo::audio
