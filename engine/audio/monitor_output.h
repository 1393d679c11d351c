// Monitoring: the modes that route a mixer track to the monitor bus, and the monitor output that
// plays that bus on the default playback device.
//
// `MonitorOutput` is the interface the mix thread drives; the playback layer implements it.
// Until one is installed, `CreateUnavailableMonitorOutput` stands in: it has no device, so every
// first opening fails with "audio.no_enumerator".
//
// State machine every implementation follows: Closed -> Open succeeds -> Open; Open -> Close ->
// Closed. Closed -> Open fails -> Unavailable (the failure's message kept); Unavailable -> Open
// fails at once with "audio.monitor_unavailable", that message and Windows code 0, touching no
// device; Unavailable -> Close -> Closed (the next Open tries the device again).
//
// An output whose device opens off the calling thread (the playback layer's, since a sound server
// may hang) has one more state: Closed -> Open -> Opening, in which every Open answers
// "audio.monitor_opening" at once (not a failure of the device: the mix thread logs nothing) until
// the open has ended; the Open after that reports it as above. Writes while Opening do nothing;
// Close cancels the open without waiting for it.
//
// Thread-safety: an output belongs to one thread (the mix thread); the mode functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::audio {

// How a track is routed. The control protocol numbers these one higher.
enum class MonitoringMode : std::uint32_t {
  kOff = 0,              // program bus only
  kMonitorOnly = 1,      // monitor bus only
  kMonitorAndOutput = 2  // both buses
};

// "monitor-only" 1, "monitor-and-output" 2 (exact, case-sensitive); any other text 0.
[[nodiscard]] MonitoringMode ParseMonitoringMode(std::string_view text);
// 1 "monitor-only", 2 "monitor-and-output", any other value "off".
[[nodiscard]] std::string MonitoringModeName(MonitoringMode mode);

class MonitorOutput {
 public:
  virtual ~MonitorOutput() = default;  // closes the output

  // Makes the output ready to play; success when it already is. Failure leaves it Unavailable
  // (see above).
  [[nodiscard]] virtual Status Open() = 0;
  // Queues as many of `frames` interleaved stereo frames as the device has room for and drops the
  // rest; does nothing while not open or for 0 frames. Reports nothing.
  virtual void Write(const float* samples, std::size_t frames) = 0;
  // Stops and releases the stream and forgets an earlier failure; harmless when closed.
  virtual void Close() = 0;
  [[nodiscard]] virtual bool IsOpen() const = 0;
};

// The code of the remembered-failure answer, which the mix thread does not log again.
inline constexpr std::string_view kMonitorUnavailableCode = "audio.monitor_unavailable";
// The code of the answer while the device still opens, which the mix thread does not log either.
inline constexpr std::string_view kMonitorOpeningCode = "audio.monitor_opening";

// An output with no device behind it: Open fails with "audio.no_enumerator" ("The audio endpoint
// enumerator could not be created"), then with the remembered answer until Close.
[[nodiscard]] std::unique_ptr<MonitorOutput> CreateUnavailableMonitorOutput();

}  // namespace quarnelo::audio
