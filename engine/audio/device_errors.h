// Maps the PulseAudio layer's stage errors to the codes and messages of the capture and monitor
// contracts (devices.h). Internal to engine/audio.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quarnelo::audio::internal {

struct CodedText {
  std::string_view code;
  std::string_view message;
};

// One contract's answers, by the failing case.
struct DeviceErrorTable {
  CodedText no_client;   // main loop or context not created
  CodedText no_server;   // no server, or the connection failed
  CodedText gone;        // no device of that name (or no default sink), PA_ERR_NOENTITY
  CodedText busy;        // PA_ERR_ACCESS, PA_ERR_BUSY
  CodedText format;      // PA_ERR_NOTSUPPORTED, PA_ERR_INVALID
  CodedText no_service;  // stream not created, or no buffer attributes
  CodedText start;       // any other failure before the stream is ready
};

// The table's error for a layer error; the Windows code (the PulseAudio error) is kept.
[[nodiscard]] Error MapDeviceError(const Error& layer, const DeviceErrorTable& table);

}  // namespace quarnelo::audio::internal
