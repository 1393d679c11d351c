// The audio devices of the sound server: the catalog a client picks tracks from, the capture of a
// device track, and the monitor output. They sit on the PulseAudio layer (platform/pulse_audio.h):
// a playback device (sink) is a "system-output" track recorded from the monitor source the sink
// names; an input device (source that monitors no sink) is a "microphone" track. The id part of
// the device identifier is the server's sink or source name, and reaches the server only as a
// name.
//
// Captures and monitor outputs open on threads of their own, each whole open within one 2 s
// deadline (a connection that timed out is tried once more with a fresh one, so a server merely
// slow is not reported missing), so a hung or slow server never stalls the mix thread; each
// catalog listing has one
// 2 s deadline for all its queries on the calling thread.
//
// Thread-safety: `EnumerateAudioDevices` may run on any thread, concurrently with itself (each call
// has its own connection). The capture sources and monitor outputs follow the contracts of
// capture_source.h and monitor_output.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/capture_source.h"
#include "audio/mixer.h"
#include "audio/monitor_output.h"
#include "core/error.h"

namespace quarnelo::platform {
class PulseListingCancel;
}  // namespace quarnelo::platform

namespace quarnelo::audio {

// One catalog entry.
struct AudioDeviceInfo {
  DeviceKind kind = DeviceKind::kNone;
  std::string device_id;     // "system-output:<sink>" or "microphone:<source>"
  // The description, else "Output device" / "Input device"; this and `detail` are made valid
  // UTF-8 and cut to kMaxTrackDisplayNameBytes on a character boundary.
  std::string display_name;
  bool is_default = false;   // the server's default sink or source
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool available = true;  // only present devices are listed
  std::string detail;     // property "device.product.name"; empty when none
};

// Filter 0: the sinks as kind 1, then the sources that monitor no sink as kind 2; filter 1 or 2:
// that kind alone; any other value: an empty list (success, no server contacted). Each section
// starts with the server's default device, then the others in server order. A list the server
// fails to give, or has not given when the listing's one 2 s deadline passes, adds nothing. Logs
// "devices_enumerated" (debug) with the count.
// Failure: "audio.apartment" ("The audio catalog could not use the audio client library") when no
// connection object can be made; "audio.no_enumerator" ("The audio endpoint enumerator could not be
// created") when no server answers within 2 s, or when `cancel` (see platform/pulse_audio.h) ended
// the listing before the server answered. Windows code: the PulseAudio error number.
[[nodiscard]] Result<std::vector<AudioDeviceInfo>> EnumerateAudioDevices(
    DeviceKind filter, platform::PulseListingCancel* cancel = nullptr);

// The capture of one device track (kind system output or microphone), stopped; builds nothing on
// the server until `Start`. `Start` starts a capture thread "audio-capture" that opens the device
// and then records into a one-second ring; `Start` fails only when that thread or its connection
// object cannot be made ("audio.start_failed", "audio.apartment"). The open's errors come through `OpenOutcome`, Windows code the
// PulseAudio error number: "audio.apartment", "audio.no_enumerator", "audio.device_gone" (no
// device of that name and kind), "audio.device_busy", "audio.format_refused",
// "audio.no_capture_service", "audio.start_failed" (PA_ERR_TIMEOUT when the open ran out of time).
// A device that fails while capturing leaves last_error "The audio device stopped delivering",
// healthy false, and logs "capture_failed" once; nothing reopens it.
[[nodiscard]] std::unique_ptr<AudioCaptureSource> CreateDeviceCapture(DeviceKind kind,
                                                                      const std::string& endpoint_id);

// The factory the mix engine takes (AudioEngineHooks::device_captures).
[[nodiscard]] DeviceCaptureFactory DeviceCaptures();

// A monitor output playing on the server's default sink (a playback stream asking for 100 ms;
// its buffer is the length granted) that opens off the calling thread: "audio.monitor_opening"
// until the open has ended. Open errors, Windows code the PulseAudio error number:
// "audio.no_enumerator", "audio.no_render_device" (no default sink), "audio.render_busy",
// "audio.render_format_refused", "audio.no_render_service", "audio.render_start" (PA_ERR_TIMEOUT
// when the open ran out of time); then "audio.monitor_unavailable" until closed. Logs
// "monitor_open" with "buffer_frames".
[[nodiscard]] std::unique_ptr<MonitorOutput> CreateDeviceMonitorOutput();

}  // namespace quarnelo::audio
