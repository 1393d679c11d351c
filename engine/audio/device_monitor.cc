#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "audio/device_errors.h"
#include "audio/devices.h"
#include "core/logger.h"
#include "platform/pulse_audio.h"

namespace quarnelo::audio {
namespace {

const internal::DeviceErrorTable kMonitorErrors{
    {"audio.no_enumerator", "The audio endpoint enumerator could not be created"},
    {"audio.no_enumerator", "The audio endpoint enumerator could not be created"},
    {"audio.no_render_device", "This machine has no playback device to monitor through"},
    {"audio.render_busy", "The playback device could not be opened for monitoring"},
    {"audio.render_format_refused", "The playback device would not accept the engine's format"},
    {"audio.no_render_service", "The playback device offered no render service"},
    {"audio.render_start", "The playback device would not start"},
};

// The monitor bus on the default sink. Mix thread only; no locks.
class DeviceMonitorOutput final : public MonitorOutput {
 public:
  ~DeviceMonitorOutput() override { Close(); }

  Status Open() override {
    if (stream_) return {};
    if (failed_) return Error(std::string(kMonitorUnavailableCode), last_error_, 0);
    Result<std::unique_ptr<platform::PulsePlaybackStream>> opened =
        platform::PulsePlaybackStream::Open();
    if (opened.failed()) {
      Error error = internal::MapDeviceError(opened.error(), kMonitorErrors);
      failed_ = true;
      last_error_ = error.message;
      return error;
    }
    stream_ = std::move(opened).value();
    last_error_.clear();
    LogInfo("audio.monitor", "monitor_open", "Monitoring is playing through the default device",
            nlohmann::ordered_json{{"buffer_frames", stream_->buffer_frames()}});
    return {};
  }

  // Never blocks: what does not fit in the server's buffer is dropped.
  void Write(const float* samples, std::size_t frames) override {
    if (!stream_ || samples == nullptr || frames == 0) return;
    const std::uint32_t buffer = stream_->buffer_frames();
    const std::uint32_t queued = stream_->QueuedFrames();
    if (queued >= buffer) return;
    const std::size_t n = std::min<std::size_t>(buffer - queued, frames);
    (void)stream_->Queue(samples, n);
  }

  void Close() override {
    stream_.reset();
    failed_ = false;
    last_error_.clear();
  }

  bool IsOpen() const override { return stream_ != nullptr; }

 private:
  std::unique_ptr<platform::PulsePlaybackStream> stream_;
  bool failed_ = false;
  std::string last_error_;
};

}  // namespace

std::unique_ptr<MonitorOutput> CreateDeviceMonitorOutput() {
  return std::make_unique<DeviceMonitorOutput>();
}

}  // namespace quarnelo::audio
