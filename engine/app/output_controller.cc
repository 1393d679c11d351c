/*
 * Hands control requests to the output manager and turns its answers into control records.
 * Settings go in through ToEngineEncoderSettings, and the snapshot of a started output comes back
 * through ToControl. GetOutputs uses the same record conversion, so a start reply and a listing
 * describe an output alike. A failure is passed on as the manager's own error. The mixer is
 * consulted only when a recording starts.
 */
#include "app/output_controller.h"

#include <utility>

#include "audio/mixer.h"
#include "output/encoder_catalog.h"
#include "output/output_manager.h"

namespace quarnelo {
namespace {

// Used in both directions and for the encoder list, so an unset codec of 0 becomes 1 everywhere
// and no record carries a 0.
std::uint32_t CodecOf(std::uint32_t codec) { return codec == 2 ? 2 : 1; }

// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added kind; the return after it catches values outside the enum.
std::uint32_t ControlKind(output::OutputKind kind) {
  switch (kind) {
    case output::OutputKind::kRecording: return 1;
    case output::OutputKind::kStream: return 2;
    case output::OutputKind::kReplayBuffer: return 3;
  }
  return 1;
}

// The bound is kFailed, so that has to stay the last enumerator: a state added after it would be
// reported as 0. The stop hotkeys compare against the shifted numbers, 5 and 6.
std::uint32_t ControlState(output::OutputState state) {
  const auto value = static_cast<std::uint32_t>(state);
  return value <= static_cast<std::uint32_t>(output::OutputState::kFailed) ? value + 1 : 0;
}

// Takes the result by value so that the error can be moved out; the snapshot is read only after
// the failure check.
Result<ipc::OutputInfo> ToControl(Result<output::OutputSnapshot> started) {
  if (started.failed()) return std::move(started).error();
  return ToControlOutputInfo(started.value());
}

}  // namespace

ipc::OutputInfo ToControlOutputInfo(const output::OutputSnapshot& snapshot) {
  ipc::OutputInfo info;
  info.output_id = snapshot.output_id;
  info.kind = ControlKind(snapshot.kind);
  info.display_name = snapshot.display_name;
  info.state = ControlState(snapshot.state);
  info.last_error = snapshot.last_error;
  const output::EncoderSettings& settings = snapshot.settings;
  info.settings.codec = CodecOf(settings.codec);
  info.settings.encoder_id = settings.encoder_id;
  info.settings.bitrate_kbps = settings.bitrate_kbps;
  // A 0 in the snapshot is reported as 1, although ToEngineEncoderSettings keeps 0 on the way in,
  // so a client may read back a value it did not send.
  info.settings.rate_control = settings.rate_control == 2 ? 2 : 1;
  info.settings.keyframe_interval_seconds = settings.keyframe_interval_seconds;
  info.settings.audio_bitrate_kbps = settings.audio_bitrate_kbps;
  info.settings.output_width = settings.output_width;
  info.settings.output_height = settings.output_height;
  info.settings.frames_per_second = settings.frames_per_second;
  info.stats.duration_ms = snapshot.duration_ms;
  info.stats.bytes_written = snapshot.bytes_written;
  info.stats.frames_encoded = snapshot.frames_encoded;
  info.stats.frames_dropped = snapshot.frames_dropped;
  info.stats.video_bitrate_kbps = snapshot.video_bitrate_kbps;
  info.stats.audio_bitrate_kbps = snapshot.audio_bitrate_kbps;
  info.stats.encoder_queue = snapshot.encoder_queue;
  info.stats.reconnects = snapshot.reconnects;
  info.destination = snapshot.destination;
  return info;
}

output::EncoderSettings ToEngineEncoderSettings(const ipc::EncoderSettings& settings) {
  output::EncoderSettings engine;
  engine.codec = CodecOf(settings.codec);
  engine.encoder_id = settings.encoder_id;
  engine.bitrate_kbps = settings.bitrate_kbps;
  // Unlike the codec, an unknown value is not folded to 1: 2 stays 2, but 3 becomes 0, which
  // leaves the choice to the manager.
  engine.rate_control =
      settings.rate_control == 1 || settings.rate_control == 2 ? settings.rate_control : 0;
  engine.keyframe_interval_seconds = settings.keyframe_interval_seconds;
  engine.audio_bitrate_kbps = settings.audio_bitrate_kbps;
  engine.output_width = settings.output_width;
  engine.output_height = settings.output_height;
  engine.frames_per_second = settings.frames_per_second;
  return engine;
}

Result<std::vector<ipc::VideoEncoderDescriptor>> EngineOutputController::EnumerateEncoders() {
  auto encoders = output::EnumerateVideoEncoders();
  if (encoders.failed()) return std::move(encoders).error();
  std::vector<ipc::VideoEncoderDescriptor> descriptors;
  descriptors.reserve(encoders->size());
  for (const output::VideoEncoderInfo& encoder : encoders.value()) {
    // The values are matched by position, so they must follow the descriptor's field order;
    // swapping the two strings or the two flags would still compile.
    descriptors.push_back({CodecOf(encoder.codec), encoder.encoder_id, encoder.display_name,
                           encoder.hardware, encoder.accepts_gpu_frames});
  }
  return descriptors;
}

bool EngineOutputController::IsAudioEncoderAvailable() { return output::IsAudioEncoderAvailable(); }

Result<ipc::OutputInfo> EngineOutputController::StartRecording(
    const std::string& file_name, const ipc::EncoderSettings& settings) {
  // The selection is read once, at the start; without a mixer the list stays empty and the
  // recording is still started.
  std::vector<std::string> tracks;
  if (mixer_ != nullptr) tracks = mixer_->Snapshot().recording_track_ids;
  return ToControl(manager_->StartRecording(file_name, ToEngineEncoderSettings(settings), tracks));
}

Result<ipc::OutputInfo> EngineOutputController::StartStream(const std::string& server_url,
                                                            const std::string& stream_key,
                                                            const ipc::EncoderSettings& settings) {
  return ToControl(
      manager_->StartStream(server_url, stream_key, ToEngineEncoderSettings(settings)));
}

Result<ipc::UploadMeasurement> EngineOutputController::MeasureUpload(
    const std::string& server_url, const std::string& stream_key) {
  auto measured = manager_->MeasureUpload(server_url, stream_key);
  if (measured.failed()) return std::move(measured).error();
  // Also filled by position: rate, duration, then bytes sent.
  return ipc::UploadMeasurement{measured->upload_kbps, measured->duration_ms, measured->bytes_sent};
}

Result<ipc::OutputInfo> EngineOutputController::StartReplayBuffer(
    std::uint32_t seconds, const ipc::EncoderSettings& settings) {
  return ToControl(manager_->StartReplayBuffer(seconds, ToEngineEncoderSettings(settings)));
}

Result<std::string> EngineOutputController::SaveReplay(const std::string& output_id) {
  return manager_->SaveReplay(output_id);
}

// The manager's answer goes back as it is, and the stop hotkeys report it to the remote client.
bool EngineOutputController::StopOutput(const std::string& output_id) {
  return manager_->Stop(output_id);
}

std::vector<ipc::OutputInfo> EngineOutputController::GetOutputs() {
  std::vector<ipc::OutputInfo> outputs;
  // Keeps the manager's order, which matters because the stop hotkeys take the first matching
  // output.
  for (const output::OutputSnapshot& snapshot : manager_->GetSnapshots()) {
    outputs.push_back(ToControlOutputInfo(snapshot));
  }
  return outputs;
}

}  // namespace quarnelo
