/*
 * Records a sound server device into a ring on a capture thread while the mix thread drains it.
 * Start hands three callbacks to the record stream: one stores the device's format and the outcome
 * of the open, one fills the ring and counts frames, and one marks the source unhealthy. The mix
 * thread polls these results, with atomics carrying the numbers and the health flag and a mutex
 * guarding the error text and the outcome. Destroying the stream joins the capture thread, so it
 * has to happen while everything the callbacks touch still exists.
 */
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/capture_ring.h"
#include "audio/device_errors.h"
#include "audio/devices.h"
#include "core/logger.h"
#include "platform/pulse_audio.h"

namespace quarnelo::audio {
namespace {

constexpr std::string_view kComponent = "audio.capture";

// The entries are positional and must follow the field order of DeviceErrorTable: no_client,
// no_server, gone, busy, format, no_service, start. Two swapped rows would still compile but
// report the wrong error.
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

// A device track's capture: the server's record stream opens and then fills a one-second ring on
// the capture thread; the mix thread reads it.
class DeviceCaptureSource final : public AudioCaptureSource {
 public:
  DeviceCaptureSource(DeviceKind kind, std::string endpoint_id)
      : kind_(kind), endpoint_id_(std::move(endpoint_id)) {}
  // The callbacks capture `this`, and members are destroyed in reverse order, so the ring, atomics
  // and mutex would go before stream_. Stopping here ends the capture thread while they are all
  // still alive.
  ~DeviceCaptureSource() override { Stop(); }

  // Begins the open on the capture thread; fails only when that thread cannot start.
  Status Start() override {
    // While a stream is held, even one that has failed, another Start does nothing; Stop has to
    // come first to open the device again.
    if (stream_) return {};
    {
      std::lock_guard lock(status_mutex_);
      // Cleared before the stream starts, because the capture thread may run OnOpened before Start
      // returns. Clearing it afterwards could erase a finished outcome and leave the open looking
      // unfinished.
      outcome_.reset();
    }
    platform::PulseRecordStream::Callbacks callbacks;
    callbacks.on_opened = [this](const Status& opened, platform::PulseDeviceFormat format) {
      OnOpened(opened, format);
    };
    callbacks.on_data = [this](const void* bytes, std::size_t frames) { OnData(bytes, frames); };
    callbacks.on_failed = [this] { MarkFailed("The audio device stopped delivering"); };
    // Any kind other than system output is opened as an input source, so callers must pass only
    // the two device kinds.
    const platform::PulseEndpoint endpoint = kind_ == DeviceKind::kSystemOutput
                                                 ? platform::PulseEndpoint::kSinkMonitor
                                                 : platform::PulseEndpoint::kSource;
    Result<std::unique_ptr<platform::PulseRecordStream>> started =
        platform::PulseRecordStream::Start(endpoint, endpoint_id_, std::move(callbacks));
    if (started.failed()) return internal::MapDeviceError(started.error(), kCaptureErrors);
    stream_ = std::move(started).value();
    return {};
  }

  // Cancels an open in progress, joins the capture thread and leaves the server; the ring,
  // counters and status stay.
  void Stop() override { stream_.reset(); }

  std::size_t Read(float* samples, std::size_t frames) override {
    // The stream's state is not consulted, so frames captured before a failure or a Stop can still
    // be drained.
    return ring_.Read(samples, frames);
  }

  AudioFormat NativeFormat() const override {
    return AudioFormat{channels_.load(), sample_rate_.load()};
  }
  std::uint64_t FrameCount() const override { return frames_captured_.load(); }
  std::string LastError() const override {
    std::lock_guard lock(status_mutex_);
    return last_error_;
  }
  bool IsHealthy() const override { return healthy_.load(); }
  std::optional<Status> OpenOutcome() const override {
    std::lock_guard lock(status_mutex_);
    return outcome_;
  }

 private:
  // Capture thread, once.
  void OnOpened(const Status& opened, platform::PulseDeviceFormat format) {
    if (opened.ok()) {
      // The format is stored before the outcome is published, so a mix thread that sees success
      // from OpenOutcome also sees the real format and not the initial zeros.
      channels_.store(format.channels);
      sample_rate_.store(format.sample_rate);
      LogInfo(kComponent, "capture_started", "An audio source started",
              nlohmann::ordered_json{
                  {"kind", kind_ == DeviceKind::kSystemOutput ? "system-output" : "microphone"},
                  {"device_channels", format.channels},
                  {"device_sample_rate", format.sample_rate}});
    }
    std::lock_guard lock(status_mutex_);
    outcome_ =
        opened.ok() ? Status() : Status(internal::MapDeviceError(opened.error(), kCaptureErrors));
  }

  // Capture thread. Null bytes are a hole the server reports as silence.
  void OnData(const void* bytes, std::size_t frames) {
    ring_.Push(bytes, frames);
    // Counts frames handed to the ring, holes included, whether or not the mix thread ever reads
    // them. FrameCount can therefore run ahead of the total that Read has returned.
    frames_captured_.fetch_add(frames);
    // Data arriving after a failure counts as recovery and clears the error. Testing the flag
    // first keeps the mutex out of the usual path, where the source is already healthy.
    if (!healthy_.load()) {
      healthy_.store(true);
      std::lock_guard lock(status_mutex_);
      last_error_.clear();
    }
  }

  void MarkFailed(const std::string& message) {
    // The exchange returns the previous state, so repeated failures log one warning until OnData
    // restores health, while the error text is updated on every call.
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

  internal::CaptureRing ring_;

  std::atomic<std::uint32_t> channels_{0};  // the device's own format, set by the open
  std::atomic<std::uint32_t> sample_rate_{0};
  std::atomic<std::uint64_t> frames_captured_{0};
  std::atomic<bool> healthy_{true};
  mutable std::mutex status_mutex_;
  std::string last_error_;         // guarded by status_mutex_
  std::optional<Status> outcome_;  // guarded by status_mutex_; empty while the open runs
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
