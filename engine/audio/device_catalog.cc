/*
 * Lists the sound server's playback and input devices as catalog entries. The filter decides which
 * kinds are queried, one listing call fetches the devices together with the default names, and
 * AppendSection turns the results into entries, outputs before inputs. A failed listing becomes an
 * error, whereas an empty section within a successful one simply adds nothing.
 */
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "audio/devices.h"
#include "core/logger.h"
#include "core/text.h"
#include "platform/pulse_audio.h"

namespace quarnelo::audio {
namespace {

// Appends one section: the default device first, the others in server order.
void AppendSection(const std::vector<platform::PulseDevice>& devices, const std::string& default_name,
                   DeviceKind kind, std::vector<AudioDeviceInfo>& list) {
  // Remembers where this section begins, so that the default device goes to its head and not to
  // the head of the whole list. With three outputs already listed, the default microphone is
  // inserted at index 3.
  const std::size_t section_start = list.size();
  for (const platform::PulseDevice& device : devices) {
    // A sink's monitor appears among the server's sources, but its sound is already offered as
    // system output.
    if (kind == DeviceKind::kMicrophone && device.monitors_sink) continue;
    // FormatAudioDeviceId returns an empty identifier for an empty name, and no track could be
    // added from that.
    if (device.name.empty()) continue;
    AudioDeviceInfo info;
    info.kind = kind;
    info.device_id = FormatAudioDeviceId(kind, device.name);
    // The server's texts go into every device list: valid UTF-8, cut like a track's name.
    info.display_name = !device.description.empty()         ? BoundedDisplayName(device.description)
                        : kind == DeviceKind::kSystemOutput ? "Output device"
                                                            : "Input device";
    info.is_default = !default_name.empty() && device.name == default_name;
    info.channels = device.channels;
    info.sample_rate = device.sample_rate;
    info.available = true;
    info.detail = BoundedDisplayName(device.product_name);
    if (info.is_default) {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(section_start), std::move(info));
    } else {
      list.push_back(std::move(info));
    }
  }
}

}  // namespace

Result<std::vector<AudioDeviceInfo>> EnumerateAudioDevices(DeviceKind filter,
                                                           platform::PulseListingCancel* cancel) {
  std::vector<AudioDeviceInfo> list;
  const bool outputs = filter == DeviceKind::kNone || filter == DeviceKind::kSystemOutput;
  const bool inputs = filter == DeviceKind::kNone || filter == DeviceKind::kMicrophone;
  if (!outputs && !inputs) return list;

  Result<platform::PulseDeviceList> server = platform::ListPulseDevices(outputs, inputs, cancel);
  if (server.failed()) {
    const Error& error = server.error();
    // Only a main loop failure is blamed on the client library. Every other listing error is
    // reported as a missing enumerator, and both keep the layer's error number.
    if (error.code == "pulse.main_loop") {
      return Error("audio.apartment", "The audio catalog could not use the audio client library",
                   error.win32);
    }
    return Error("audio.no_enumerator", "The audio endpoint enumerator could not be created",
                 error.win32);
  }
  AppendSection(server->sinks, server->default_sink, DeviceKind::kSystemOutput, list);
  AppendSection(server->sources, server->default_source, DeviceKind::kMicrophone, list);
  LogDebug("audio.catalog", "devices_enumerated", "Audio devices enumerated",
           nlohmann::ordered_json{{"count", list.size()}});
  return list;
}

}  // namespace quarnelo::audio
