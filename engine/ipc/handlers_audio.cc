// Audio handlers of ControlDispatcher, over the AudioController. Each calls one operation, then,
// where the response carries the mixer, reads it with a second call (not atomically with the
// first; its revision orders the states a client sees). AudioMixerChanged is published inside the
// operation, so it reaches the requesting client before the response.

#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "ipc/audio_controller.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/handlers_common.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

using handlers::Fail;
using handlers::kComponent;
using handlers::NotFoundFor;
using handlers::Reply;

namespace {

// The shared answer when audio_controller() returns null. The connection is kept, so a client of
// an engine without audio can go on with its other requests.
DispatchResult NoAudioSubsystem(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "This engine has no audio subsystem");
}

}  // namespace

// Unlike the other audio handlers, this one does not pass the controller's message on: the client
// gets a fixed sentence with INTERNAL, and the error code goes only to the log. A successful but
// empty listing is an ordinary reply with no devices.
DispatchResult ControlDispatcher::HandleEnumerateAudioDevices(
    const pb::Envelope& request, const pb::EnumerateAudioDevicesRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  Result<std::vector<AudioDeviceDescriptor>> devices =
      audio->EnumerateAudioDevices(FromProtoAudioDeviceKind(message.kind_filter()));
  if (devices.failed()) {
    LogWarn(kComponent, "enumerate_audio_failed", "Audio devices could not be listed",
            {{"error_code", OutgoingText(devices.error().code)}});
    return Fail(request, pb::ERROR_CODE_INTERNAL, "The audio devices could not be listed");
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::EnumerateAudioDevicesResponse* out =
      reply.mutable_response()->mutable_enumerate_audio_devices();
  for (const AudioDeviceDescriptor& device : devices.value()) {
    ToProtoAudioDeviceDescriptor(device, out->add_devices());
  }
  return Reply(std::move(reply));
}

// The device id goes to the controller as received, so accepting or refusing it is decided there.
// A refusal is logged with its code and answered as INVALID_ARGUMENT with the controller's own
// message; no mixer is sent in that case.
DispatchResult ControlDispatcher::HandleAddAudioTrack(const pb::Envelope& request,
                                                      const pb::AddAudioTrackRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  Result<AudioTrack> added =
      audio->AddAudioTrack(FromProtoAudioDeviceKind(message.kind()), message.device_id());
  if (added.failed()) {
    LogWarn(kComponent, "add_audio_track_refused", "An audio device was refused",
            {{"error_code", OutgoingText(added.error().code)}});
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, added.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::AddAudioTrackResponse* out = reply.mutable_response()->mutable_add_audio_track();
  // The track comes from the add itself and the mixer from a later read. If the track is removed
  // between the two calls, the reply names a track that its own mixer no longer lists.
  ToProtoAudioTrack(added.value(), out->mutable_track());
  ToProtoAudioMixerState(audio->GetAudioMixer(), out->mutable_mixer());
  // Has to come before the return: `out` points into `reply`, which is moved away there.
  LogInfo(kComponent, "add_audio_track", "An audio device was added to the mixer",
          {{"track_id", out->track().track_id()}});
  return Reply(std::move(reply));
}

// A false from the controller is not turned into an error. The client gets a normal response with
// removed set to false and the current mixer, so it must read the flag to learn whether anything
// was removed.
DispatchResult ControlDispatcher::HandleRemoveAudioTrack(
    const pb::Envelope& request, const pb::RemoveAudioTrackRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  const bool removed = audio->RemoveAudioTrack(message.track_id());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::RemoveAudioTrackResponse* out = reply.mutable_response()->mutable_remove_audio_track();
  out->set_removed(removed);
  ToProtoAudioMixerState(audio->GetAudioMixer(), out->mutable_mixer());
  return Reply(std::move(reply));
}

// Applies an update to one track and answers with the whole mixer. Any failure is reported as
// NOT_FOUND without looking at its code, so a new kind of error from SetAudioTrack would reach the
// client as NOT_FOUND as well.
DispatchResult ControlDispatcher::HandleSetAudioTrack(const pb::Envelope& request,
                                                      const pb::SetAudioTrackRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  // Called even when no optional field is present: the mixer then only raises its revision.
  Status status = audio->SetAudioTrack(message.track_id(), FromProtoAudioTrackUpdate(message));
  if (status.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, status.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoAudioMixerState(audio->GetAudioMixer(),
                         reply.mutable_response()->mutable_set_audio_track()->mutable_mixer());
  return Reply(std::move(reply));
}

// Changes nothing, and has no error path once a controller exists. A client can use it to fetch
// the full state again, for example after seeing a gap in the revisions.
DispatchResult ControlDispatcher::HandleGetAudioMixer(const pb::Envelope& request,
                                                      const pb::GetAudioMixerRequest& /*message*/) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoAudioMixerState(audio->GetAudioMixer(),
                         reply.mutable_response()->mutable_get_audio_mixer()->mutable_mixer());
  return Reply(std::move(reply));
}

// Hands the complete filter list of the request to the controller in one call, so the handler
// never applies part of a list itself. An empty list is passed on like any other.
DispatchResult ControlDispatcher::HandleSetAudioTrackFilters(
    const pb::Envelope& request, const pb::SetAudioTrackFiltersRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  Status status =
      audio->SetAudioTrackFilters(message.track_id(), FromProtoAudioFilters(message.filters()));
  if (status.failed()) {
    // Tells a wrong track from a bad filter: the code "audio.unknown_track" gives NOT_FOUND, any
    // other code gives INVALID_ARGUMENT. The match is exact, so renaming that code in the
    // controller without changing it here would change what clients receive.
    return Fail(request, NotFoundFor(status.error(), {"audio.unknown_track"}),
                status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoAudioMixerState(
      audio->GetAudioMixer(),
      reply.mutable_response()->mutable_set_audio_track_filters()->mutable_mixer());
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetRecordingTracks(
    const pb::Envelope& request, const pb::SetRecordingTracksRequest& message) {
  AudioController* audio = audio_controller();
  if (audio == nullptr) return NoAudioSubsystem(request);

  // Copies the repeated field into the vector type the controller takes. Order and duplicates are
  // kept, and an empty request becomes an empty vector; what these mean is left to the controller.
  const std::vector<std::string> track_ids(message.track_ids().begin(), message.track_ids().end());
  Status status = audio->SetRecordingTracks(track_ids);
  // Returns before the mixer is read, so a refused selection carries only the error.
  if (status.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, status.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoAudioMixerState(audio->GetAudioMixer(),
                         reply.mutable_response()->mutable_set_recording_tracks()->mutable_mixer());
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
