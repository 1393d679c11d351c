/*
 * Translates an error of the PulseAudio layer into the code and message of whichever table the
 * caller passes. The stage code is tested first and the PulseAudio error number decides only for
 * the remaining stages, so a failed connection is reported as such whatever number came with it.
 */
#include "audio/device_errors.h"

#include <pulse/def.h>

#include <string>

namespace quarnelo::audio::internal {
namespace {

const CodedText& Pick(const Error& layer, const DeviceErrorTable& table) {
  if (layer.code == "pulse.main_loop") return table.no_client;
  if (layer.code == "pulse.connect") return table.no_server;
  if (layer.code == "pulse.no_device") return table.gone;
  if (layer.code == "pulse.stream_new" || layer.code == "pulse.buffer_attr") return table.no_service;
  switch (static_cast<int>(layer.win32)) {
    case PA_ERR_NOENTITY:
      return table.gone;
    case PA_ERR_ACCESS:
    case PA_ERR_BUSY:
      return table.busy;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
      return table.format;
    // A timeout ends up here unless its stage code matched above.
    default:
      return table.start;
  }
}

}  // namespace

Error MapDeviceError(const Error& layer, const DeviceErrorTable& table) {
  const CodedText& text = Pick(layer, table);
  return Error(std::string(text.code), std::string(text.message), layer.win32);
}

}  // namespace quarnelo::audio::internal
