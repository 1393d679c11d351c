// The event builders of ControlDispatcher. Each takes MakeEventEnvelope, selects its event
// member, fills it from the lifecycle or its controller (when attached), sets event_sequence and,
// where the message has one, timestamp_unix_ms read after the content.
#include <string>

#include "core/clock.h"
#include "core/lifecycle.h"
#include "core/text.h"
#include "ipc/audio_controller.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/output_controller.h"
#include "ipc/safe_indicator_controller.h"
#include "ipc/scene_controller.h"
#include "ipc/virtual_camera_controller.h"

namespace quarnelo::ipc {

control::v1::Envelope ControlDispatcher::MakeEngineStartedEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::EngineStarted* event = envelope.mutable_event()->mutable_engine_started();
  // Built without a lifecycle, the dispatcher yields an empty snapshot; the state message is then
  // still present, filled from that snapshot's values.
  FillEngineState(event->mutable_state(), LifecycleSnapshot());
  event->set_event_sequence(sequence);
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeHeartbeatEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::Heartbeat* event = envelope.mutable_event()->mutable_heartbeat();
  // One snapshot serves all four fields, so revision, uptime and lifecycle state belong together.
  // A separate read for each field could pair a new revision with an old state.
  const EngineStateSnapshot snapshot = LifecycleSnapshot();
  event->set_engine_instance_id(snapshot.engine_instance_id);
  event->set_state_sequence(snapshot.revision);
  event->set_uptime_ms(snapshot.uptime_ms);
  event->set_lifecycle(ToProtoLifecycleState(snapshot.state));
  event->set_event_sequence(sequence);
  // This is a second clock reading. The envelope's own timestamp was taken when MakeEventEnvelope
  // ran, before the content was gathered, so the two may differ slightly.
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeEngineStoppingEvent(std::int32_t reason,
                                                                 std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::EngineStopping* event = envelope.mutable_event()->mutable_engine_stopping();
  // Only the instance identifier is needed, and the temporary snapshot lives until the end of this
  // statement, long enough for the setter to take the text.
  event->set_engine_instance_id(LifecycleSnapshot().engine_instance_id);
  // A reason outside 1 to 3 goes out as 0, so an unknown number never reaches the client: 2 stays
  // 2, 9 becomes 0.
  event->set_reason(ToProtoShutdownReason(reason));
  event->set_event_sequence(sequence);
  return envelope;
}

// Everything here comes from the arguments; neither the lifecycle nor a controller is consulted.
// The counters and the microsecond times are passed on unchanged, so their consistency with one
// another is up to the caller.
control::v1::Envelope ControlDispatcher::MakePreviewMetricsEvent(
    std::string_view preview_session_id, std::uint64_t frame_counter,
    std::uint32_t frames_last_second, std::uint32_t frame_time_avg_us,
    std::uint32_t frame_time_max_us, std::uint64_t late_frames, std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::PreviewMetrics* event = envelope.mutable_event()->mutable_preview_metrics();
  // Proto3 strings must be valid UTF-8, and a receiver may refuse the whole envelope over one bad
  // identifier, so text is repaired before it is stored.
  event->set_preview_session_id(MakeValidUtf8(preview_session_id));
  event->set_frame_counter(frame_counter);
  event->set_frames_last_second(frames_last_second);
  event->set_frame_time_avg_us(frame_time_avg_us);
  event->set_frame_time_max_us(frame_time_max_us);
  event->set_late_frames(late_frames);
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeSceneChangedEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::SceneChanged* event = envelope.mutable_event()->mutable_scene_changed();
  // The slot is read once into a local, so the null test and the call use the same pointer even if
  // start-up fills the slot meanwhile. As mutable_scene is reached only inside the branch, an
  // absent controller leaves the scene field unset, not present and empty.
  if (SceneController* scenes = scene_controller()) {
    // The scene is read now, after the caller obtained the sequence number. The event therefore
    // shows the state at building time, which may already include a change made after the one
    // being announced.
    ToProtoSceneState(scenes->GetScene(), event->mutable_scene());
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeAudioLevelsEvent(const AudioLevels& levels,
                                                              std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::AudioLevels* event = envelope.mutable_event()->mutable_audio_levels();
  // The levels arrive as an argument and are not fetched from the audio controller, so the event
  // reports exactly the sample the caller took. Tracks keep their order, and a sample without
  // tracks still sends the master values.
  for (const AudioTrackLevel& track : levels.tracks) {
    control::v1::AudioTrackLevel* out = event->add_tracks();
    out->set_track_id(MakeValidUtf8(track.track_id));
    out->set_peak_db(track.peak_db);
    out->set_rms_db(track.rms_db);
    out->set_clipped(track.clipped);
  }
  event->set_master_peak_db(levels.master_peak_db);
  event->set_master_rms_db(levels.master_rms_db);
  event->set_master_clipped(levels.master_clipped);
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeAudioMixerChangedEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::AudioMixerChanged* event = envelope.mutable_event()->mutable_audio_mixer_changed();
  if (AudioController* audio = audio_controller()) {
    // The whole mixer state is sent, not a difference, so a receiver can replace what it holds
    // without knowing earlier events.
    ToProtoAudioMixerState(audio->GetAudioMixer(), event->mutable_mixer());
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeOutputsChangedEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::OutputsChanged* event = envelope.mutable_event()->mutable_outputs_changed();
  // An absent controller and a controller with no outputs both produce an empty list; unlike the
  // scene event, the message does not tell the two cases apart.
  if (OutputController* outputs = output_controller()) {
    for (const OutputInfo& output : outputs->GetOutputs()) {
      ToProtoOutputInfo(output, event->add_outputs());
    }
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeOutputStatsEvent(const OutputInfo& output,
                                                              std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::OutputStatsUpdate* event = envelope.mutable_event()->mutable_output_stats();
  // Only the identifier and the statistics are sent. The identifier is what lets a receiver match
  // them to an entry of the outputs list, whose full description travels in
  // MakeOutputsChangedEvent.
  event->set_output_id(MakeValidUtf8(output.output_id));
  ToProtoOutputStats(output.stats, event->mutable_stats());
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeScenesChangedEvent(std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::ScenesChanged* event = envelope.mutable_event()->mutable_scenes_changed();
  if (SceneController* scenes = scene_controller()) {
    // Separate reads, not one atomic snapshot, in the order the list-scenes reply uses.
    for (const SceneDescriptor& scene : scenes->ListScenes()) {
      ToProtoSceneDescriptor(scene, event->add_scenes());
    }
    // Because the reads are separate, this identifier can name a scene missing from the list
    // above, for example one created and activated just after ListScenes returned. A receiver has
    // to tolerate such a mismatch.
    event->set_active_scene_id(MakeValidUtf8(scenes->GetActiveSceneId()));
    event->set_studio_mode(scenes->IsStudioModeEnabled());
    // The preview scene is reported whatever the studio mode flag says; the flag and the
    // identifier are independent reads.
    event->set_preview_scene_id(MakeValidUtf8(scenes->GetPreviewSceneId()));
    // This is a message field set only when a controller is attached, so its presence separates a
    // real report from an event without content.
    ToProtoTransitionSettings(scenes->GetTransitionSettings(), event->mutable_transition_settings());
    for (const SceneCollectionDescriptor& collection : scenes->ListSceneCollections()) {
      ToProtoSceneCollectionDescriptor(collection, event->add_collections());
    }
    event->set_active_collection_id(MakeValidUtf8(scenes->GetActiveSceneCollectionId()));
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeVirtualCameraChangedEvent(
    std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::VirtualCameraChanged* event =
      envelope.mutable_event()->mutable_virtual_camera_changed();
  // As in the scene event, the state field stays unset without a controller, while the sequence
  // number and time below are still written, so the event keeps its place in the numbering.
  if (VirtualCameraController* camera = virtual_camera_controller()) {
    ToProtoVirtualCameraState(camera->GetVirtualCamera(), event->mutable_state());
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope ControlDispatcher::MakeSafeIndicatorChangedEvent(
    std::uint64_t sequence) const {
  control::v1::Envelope envelope = MakeEventEnvelope();
  control::v1::SafeIndicatorChanged* event =
      envelope.mutable_event()->mutable_safe_indicator_changed();
  if (SafeIndicatorController* indicator = safe_indicator_controller()) {
    // The converter writes straight into the event's own state message, which the envelope owns,
    // so nothing needs releasing here.
    ToProtoSafeIndicatorState(indicator->GetSafeIndicator(), event->mutable_state());
  }
  event->set_event_sequence(sequence);
  event->set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

}  // namespace quarnelo::ipc
