// Output handlers of ControlDispatcher, over the OutputController. The handlers check no range,
// URL, key or file name themselves: every validation and default happens behind the interface and
// comes back as an Error. A stream key is registered as a secret before it is used and is never
// logged or echoed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crash_reporter.h"
#include "core/logger.h"
#include "core/url_redaction.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/handlers_common.h"
#include "ipc/output_controller.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

using handlers::Fail;
using handlers::kComponent;
using handlers::Reply;

namespace {

// The shared answer when output_controller() returns null. Handlers return it before touching any
// field of the request, so in that case a stream key is not even registered.
DispatchResult NoOutputSubsystem(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "This engine has no output subsystem");
}

// Registered with both registries so later log text and crash reports never show the key, even
// when the request then fails.
void RegisterStreamKey(std::string_view stream_key) {
  CrashReporter::Instance().RegisterSecret(stream_key);
  Logger::Instance().redactor().RegisterSecret(stream_key);
}

// A request without a settings message converts the default instance: all zero, so every setting
// takes the engine's default.
EncoderSettings RequestSettings(bool has_settings, const pb::EncoderSettings& settings) {
  // Both branches are const references, so choosing between them copies no message. The conversion
  // thus has one path, whether the client left the settings out or sent them with all fields at
  // zero.
  return FromProtoEncoderSettings(has_settings ? settings
                                               : pb::EncoderSettings::default_instance());
}

}  // namespace

// Combines two controller calls: the list of video encoders and a separate flag for the audio
// encoder. A failed listing ends the request with INTERNAL before the flag is asked for, while an
// empty list is still a success and carries the flag.
DispatchResult ControlDispatcher::HandleEnumerateEncoders(
    const pb::Envelope& request, const pb::EnumerateEncodersRequest& /*message*/) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  Result<std::vector<VideoEncoderDescriptor>> encoders = output->EnumerateEncoders();
  if (encoders.failed()) return Fail(request, pb::ERROR_CODE_INTERNAL, encoders.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::EnumerateEncodersResponse* out = reply.mutable_response()->mutable_enumerate_encoders();
  for (const VideoEncoderDescriptor& encoder : encoders.value()) {
    ToProtoVideoEncoderDescriptor(encoder, out->add_encoders());
  }
  out->set_audio_encoder_available(output->IsAudioEncoderAvailable());
  return Reply(std::move(reply));
}

// Passes the file name on unchanged, even when it is empty, and answers with the OutputInfo of the
// new output. Its output_id is what the client sends back in a later StopOutput request. Any
// failure becomes INVALID_ARGUMENT with the controller's message, whatever its cause.
DispatchResult ControlDispatcher::HandleStartRecording(const pb::Envelope& request,
                                                       const pb::StartRecordingRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  Result<OutputInfo> started = output->StartRecording(
      message.file_name(), RequestSettings(message.has_settings(), message.settings()));
  if (started.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, started.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::OutputInfo* info = reply.mutable_response()->mutable_start_recording()->mutable_output();
  ToProtoOutputInfo(started.value(), info);
  // Logged only after a successful start, and read from the filled reply, so the record and the
  // client show the same id.
  LogInfo(kComponent, "start_recording", "A recording was started",
          {{"output_id", info->output_id()}});
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleStartStream(const pb::Envelope& request,
                                                    const pb::StartStreamRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  // Must stay above StartStream: text logged during that call can only be redacted if the key is
  // already known.
  RegisterStreamKey(message.stream_key());
  Result<OutputInfo> started =
      output->StartStream(message.server_url(), message.stream_key(),
                          RequestSettings(message.has_settings(), message.settings()));
  if (started.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, started.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::OutputInfo* info = reply.mutable_response()->mutable_start_stream()->mutable_output();
  ToProtoOutputInfo(started.value(), info);
  // Only the logged copy of the destination goes through RedactUrl; the reply keeps it as
  // ToProtoOutputInfo wrote it. The key is left out of the record altogether.
  LogInfo(kComponent, "start_stream", "A live stream was started",
          {{"output_id", info->output_id()}, {"destination", RedactUrl(info->destination())}});
  return Reply(std::move(reply));
}

// A false from the controller is sent as a normal response with stopped set to false, not as an
// error, so the client has to check the flag.
DispatchResult ControlDispatcher::HandleStopOutput(const pb::Envelope& request,
                                                   const pb::StopOutputRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  const bool stopped = output->StopOutput(message.output_id());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  reply.mutable_response()->mutable_stop_output()->set_stopped(stopped);
  return Reply(std::move(reply));
}

// Having no outputs is a success with an empty list. The only error this handler itself returns is
// the one for a missing controller.
DispatchResult ControlDispatcher::HandleGetOutputs(const pb::Envelope& request,
                                                   const pb::GetOutputsRequest& /*message*/) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::GetOutputsResponse* out = reply.mutable_response()->mutable_get_outputs();
  for (const OutputInfo& info : output->GetOutputs()) ToProtoOutputInfo(info, out->add_outputs());
  return Reply(std::move(reply));
}

// The requested length is passed on as received, including 0, because limits and defaults belong
// to the controller. The reply has the same shape as for a recording, and its output_id is the
// value a later SaveReplay request has to name.
DispatchResult ControlDispatcher::HandleStartReplayBuffer(
    const pb::Envelope& request, const pb::StartReplayBufferRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  Result<OutputInfo> started = output->StartReplayBuffer(
      message.seconds(), RequestSettings(message.has_settings(), message.settings()));
  if (started.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, started.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::OutputInfo* info = reply.mutable_response()->mutable_start_replay_buffer()->mutable_output();
  ToProtoOutputInfo(started.value(), info);
  LogInfo(kComponent, "start_replay_buffer", "The replay buffer was started",
          {{"output_id", info->output_id()}});
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSaveReplay(const pb::Envelope& request,
                                                   const pb::SaveReplayRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  Result<std::string> saved = output->SaveReplay(message.output_id());
  // An output id the controller does not accept also ends here as INVALID_ARGUMENT; none of the
  // output handlers answers NOT_FOUND.
  if (saved.failed()) return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, saved.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::SaveReplayResponse* out = reply.mutable_response()->mutable_save_replay();
  // File names need not be valid UTF-8, but a protobuf string must be, or the client would refuse
  // the frame. The name sent and logged can therefore differ from the one the controller returned.
  out->set_file_name(OutgoingText(saved.value()));
  LogInfo(kComponent, "save_replay", "A replay was saved", {{"file", out->file_name()}});
  return Reply(std::move(reply));
}

// The result travels in the response itself, so the calling thread is held until the controller
// has finished measuring. No encoder settings are involved, and no output_id is returned.
DispatchResult ControlDispatcher::HandleMeasureUpload(const pb::Envelope& request,
                                                      const pb::MeasureUploadRequest& message) {
  OutputController* output = output_controller();
  if (output == nullptr) return NoOutputSubsystem(request);

  // Needed here as well as in HandleStartStream, because a client may measure first and so send
  // the key for the first time in this request.
  RegisterStreamKey(message.stream_key());
  Result<UploadMeasurement> measured =
      output->MeasureUpload(message.server_url(), message.stream_key());
  if (measured.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, measured.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoUploadMeasurement(measured.value(), reply.mutable_response()->mutable_measure_upload());
  // Records only the figures, leaving out both the server URL and the key.
  LogInfo(kComponent, "measure_upload", "An ingest upload measurement completed",
          {{"upload_kbps", measured.value().upload_kbps},
           {"duration_ms", measured.value().duration_ms}});
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
