/*
 * Turns requested encoder settings into the ones an output runs with, and names output kinds and
 * states as text. The two resolving functions edit the caller's settings in place and touch
 * different fields, so neither depends on the other having run. Nothing here keeps state between
 * calls.
 */
#include "output/output_records.h"

#include <algorithm>

namespace quarnelo::output {

Status CheckEncoderId(const EncoderSettings& settings) {
  // Exactly 64 bytes still passes, and so does an empty identifier.
  if (settings.encoder_id.size() <= kMaxEncoderIdBytes) return {};
  return Error("output.encoder_id_too_long", "An encoder identifier can be at most " +
                                                 std::to_string(kMaxEncoderIdBytes) + " bytes long");
}

std::string_view OutputKindName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kRecording: return "recording";
    case OutputKind::kStream: return "stream";
    case OutputKind::kReplayBuffer: return "replay_buffer";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "unknown";
}

std::string_view OutputKindDisplayName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kRecording: return "Recording";
    case OutputKind::kStream: return "Live stream";
    case OutputKind::kReplayBuffer: return "Replay buffer";
  }
  return {};
}

std::string_view OutputStateName(OutputState state) {
  switch (state) {
    case OutputState::kStarting: return "starting";
    case OutputState::kActive: return "active";
    case OutputState::kReconnecting: return "reconnecting";
    case OutputState::kStopping: return "stopping";
    case OutputState::kStopped: return "stopped";
    case OutputState::kFailed: return "failed";
  }
  return "unknown";
}

OutputGeometry ResolveOutputGeometry(EncoderSettings& settings, std::uint32_t canvas_width,
                                     std::uint32_t canvas_height, std::uint32_t canvas_fps) {
  const auto requested_or = [](std::uint32_t requested, std::uint32_t canvas) {
    return requested != 0 ? requested : canvas;
  };
  OutputGeometry geometry;
  geometry.frames_per_second =
      std::clamp<std::uint32_t>(requested_or(settings.frames_per_second, canvas_fps), 24, 60);
  // The cap must follow the clamp: a 15 fps canvas is first raised to 24, then brought back to 15.
  geometry.frames_per_second = std::min(geometry.frames_per_second, canvas_fps);
  // Clearing the lowest bit rounds down to even, 1367 to 1366; both limits are even, so the result
  // stays in range.
  geometry.width =
      std::clamp<std::uint32_t>(requested_or(settings.output_width, canvas_width), 320, 3840) &
      ~1U;
  geometry.height =
      std::clamp<std::uint32_t>(requested_or(settings.output_height, canvas_height), 180, 2160) &
      ~1U;
  settings.output_width = geometry.width;
  settings.output_height = geometry.height;
  settings.frames_per_second = geometry.frames_per_second;
  return geometry;
}

void ApplyOutputKindDefaults(EncoderSettings& settings, OutputKind kind) {
  std::uint32_t rate_control = 0;
  std::uint32_t bitrate_kbps = 0;
  switch (kind) {
    case OutputKind::kRecording:
    case OutputKind::kReplayBuffer:
      rate_control = 2;
      bitrate_kbps = 12000;
      break;
    case OutputKind::kStream:
      rate_control = 1;
      bitrate_kbps = 6000;
      break;
    default:
      return;
  }
  // Each field is filled on its own, and only when zero: default-constructed settings keep
  // constant rate at 6,000 kbps even for a recording.
  if (settings.rate_control == 0) settings.rate_control = rate_control;
  if (settings.bitrate_kbps == 0) settings.bitrate_kbps = bitrate_kbps;
}

}  // namespace quarnelo::output
