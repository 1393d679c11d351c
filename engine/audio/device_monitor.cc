#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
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

// The monitor bus on the default sink. Mix thread only; no locks. The stream opens on a thread of
// its own, so `Open` never waits for the server: it answers kMonitorOpeningCode until the open
// has ended.
class DeviceMonitorOutput final : public MonitorOutput {
 public:
  ~DeviceMonitorOutput() override { Close(); }

  Status Open() override {
    if (open_) return {};
    if (failed_) return Error(std::string(kMonitorUnavailableCode), last_error_, 0);
    if (!stream_) {
      Result<std::unique_ptr<platform::PulsePlaybackStream>> begun =
          platform::PulsePlaybackStream::Open();
      if (begun.failed()) return Fail(begun.error());
      stream_ = std::move(begun).value();
    }
    const std::optional<Status> opened = stream_->Opened();
    if (!opened.has_value()) {
      return Error(std::string(kMonitorOpeningCode),
                   "Monitoring is still opening its playback device", 0);
    }
    if (opened->failed()) return Fail(opened->error());
    open_ = true;
    last_error_.clear();
    LogInfo("audio.monitor", "monitor_open", "Monitoring is playing through the default device",
            nlohmann::ordered_json{{"buffer_frames", stream_->buffer_frames()}});
    return {};
  }

  // Never blocks: what does not fit in the server's buffer is dropped.
  void Write(const float* samples, std::size_t frames) override {
    if (!open_ || samples == nullptr || frames == 0) return;
    const std::uint32_t buffer = stream_->buffer_frames();
    const std::uint32_t queued = stream_->QueuedFrames();
    if (queued >= buffer) return;
    const std::size_t n = std::min<std::size_t>(buffer - queued, frames);
    (void)stream_->Queue(samples, n);
  }

  // Cancels an open in progress without waiting for the server.
  void Close() override {
    stream_.reset();
    open_ = false;
    failed_ = false;
    last_error_.clear();
  }

  bool IsOpen() const override { return open_; }

 private:
  Error Fail(const Error& layer) {
    Error error = internal::MapDeviceError(layer, kMonitorErrors);
    stream_.reset();
    failed_ = true;
    last_error_ = error.message;
    return error;
  }

  std::unique_ptr<platform::PulsePlaybackStream> stream_;  // opening or open
  bool open_ = false;
  bool failed_ = false;
  std::string last_error_;
};

}  // namespace

std::unique_ptr<MonitorOutput> CreateDeviceMonitorOutput() {
  return std::make_unique<DeviceMonitorOutput>();
}

}  // namespace quarnelo::audio
