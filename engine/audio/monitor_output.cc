/*
 * Maps monitoring modes to and from their text, and supplies an output that has no device. That
 * output keeps a failed flag and the failure's message: the first Open sets both, later ones
 * repeat the message under another code, and Close clears them.
 */
#include "audio/monitor_output.h"

#include <utility>

namespace quarnelo::audio {
namespace {

class UnavailableMonitorOutput final : public MonitorOutput {
 public:
  Status Open() override {
    if (failed_) return Error(std::string(kMonitorUnavailableCode), last_error_, 0);
    failed_ = true;
    last_error_ = "The audio endpoint enumerator could not be created";
    return Error("audio.no_enumerator", last_error_, 0);
  }
  void Write(const float*, std::size_t) override {}
  void Close() override {
    failed_ = false;
    last_error_.clear();
  }
  bool IsOpen() const override { return false; }

 private:
  bool failed_ = false;
  std::string last_error_;
};

}  // namespace

MonitoringMode ParseMonitoringMode(std::string_view text) {
  if (text == "monitor-only") return MonitoringMode::kMonitorOnly;
  if (text == "monitor-and-output") return MonitoringMode::kMonitorAndOutput;
  return MonitoringMode::kOff;
}

std::string MonitoringModeName(MonitoringMode mode) {
  switch (mode) {
    case MonitoringMode::kMonitorOnly:
      return "monitor-only";
    case MonitoringMode::kMonitorAndOutput:
      return "monitor-and-output";
    // Also takes numbers outside the enum, so the name returned always parses back to a valid
    // mode.
    default:
      return "off";
  }
}

std::unique_ptr<MonitorOutput> CreateUnavailableMonitorOutput() {
  return std::make_unique<UnavailableMonitorOutput>();
}

}  // namespace quarnelo::audio
