#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <utility>

#include "audio/capture_ring.h"
#include "audio/device_errors.h"
#include "audio/devices.h"
#include "core/logger.h"
#include "platform/pulse_audio.h"

namespace quarnelo::audio {
namespace {

constexpr std::string_view kComponent = "audio.capture";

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
// thread; the mix thread reads it.
class DeviceCaptureSource final : public AudioCaptureSource {
 public:
  DeviceCaptureSource(DeviceKind kind, std::string endpoint_id)
      : kind_(kind), endpoint_id_(std::move(endpoint_id)) {}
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
    return ring_.Read(samples, frames);
  }

  AudioFormat NativeFormat() const override { return format_; }
  std::uint64_t FrameCount() const override { return frames_captured_.load(); }
  std::string LastError() const override {
    std::lock_guard lock(status_mutex_);
    return last_error_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

 private:
  // Capture thread. Null bytes are a hole the server reports as silence.
  void OnData(const void* bytes, std::size_t frames) {
    ring_.Push(bytes, frames);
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

  internal::CaptureRing ring_;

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
