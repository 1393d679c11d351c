/*
 * Translates between the engine's plain records and the protobuf messages of the control channel.
 * Outgoing converters fill a message the caller owns, building nested records from smaller
 * converters, and pass text through OutgoingText. Incoming converters return a new record by value
 * and copy text as received. Enumerations go through maps that turn an unknown number into a
 * defined fallback instead of an error; filter kinds are the exception and are cast as they are.
 * The functions share no mutable state and report no failure, so checks on sizes, rates and
 * identifiers are left to whoever takes the records.
 */
#include "ipc/conversions.h"

#include <array>
#include <cmath>

#include "core/text.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

namespace {

// Interface capture kind indexed by schema number (0 to 12).
constexpr std::array<CaptureSourceKind, 13> kInterfaceKindBySchema = {
    CaptureSourceKind::kNone,    CaptureSourceKind::kTestPattern, CaptureSourceKind::kMonitor,
    CaptureSourceKind::kWindow,  CaptureSourceKind::kCamera,      CaptureSourceKind::kColour,
    CaptureSourceKind::kImage,   CaptureSourceKind::kText,        CaptureSourceKind::kMedia,
    CaptureSourceKind::kBrowser, CaptureSourceKind::kGame,        CaptureSourceKind::kCaptureCard,
    CaptureSourceKind::kNdi,
};

// Schema capture kind indexed by interface number (0 to 12).
constexpr std::array<pb::CaptureSourceKind, 13> kSchemaKindByInterface = {
    pb::CAPTURE_SOURCE_KIND_UNSPECIFIED,  pb::CAPTURE_SOURCE_KIND_TEST_PATTERN,
    pb::CAPTURE_SOURCE_KIND_MONITOR,      pb::CAPTURE_SOURCE_KIND_WINDOW,
    pb::CAPTURE_SOURCE_KIND_GAME,         pb::CAPTURE_SOURCE_KIND_CAMERA,
    pb::CAPTURE_SOURCE_KIND_CAPTURE_CARD, pb::CAPTURE_SOURCE_KIND_NDI,
    pb::CAPTURE_SOURCE_KIND_COLOR,        pb::CAPTURE_SOURCE_KIND_IMAGE,
    pb::CAPTURE_SOURCE_KIND_TEXT,         pb::CAPTURE_SOURCE_KIND_MEDIA,
    pb::CAPTURE_SOURCE_KIND_BROWSER,
};

// `value` when it lies in [low, high], else 0: the rule of every map whose numbering is shared.
constexpr std::int64_t KeepInRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  // The 64-bit parameter holds both signed and unsigned 32-bit arguments without wrapping. With
  // limits 1 and 3, an input of 3 stays 3, while 4, -1 and 4294967295 all become 0.
  return value >= low && value <= high ? value : 0;
}

// The two overloads differ only in message type, and the pointer returned by add_filters() picks
// the right one at the call. The kind is cast without KeepInRange, so a number this code does not
// know is not turned into 0 here.
void ToProtoFilter(const FilterSpec& record, pb::VideoFilter* out) {
  out->set_filter_id(OutgoingText(record.filter_id));
  out->set_kind(static_cast<pb::VideoFilterKind>(record.kind));
  out->set_params(OutgoingText(record.params));
  out->set_enabled(record.enabled);
}

void ToProtoFilter(const FilterSpec& record, pb::AudioFilter* out) {
  out->set_filter_id(OutgoingText(record.filter_id));
  out->set_kind(static_cast<pb::AudioFilterKind>(record.kind));
  out->set_params(OutgoingText(record.params));
  out->set_enabled(record.enabled);
}

// One template serves video and audio filters because both messages have the same four accessors.
// The order of the list is kept, an empty list gives an empty vector, and neither kind nor params
// is checked; that is left to the operation that receives the records.
template <typename FilterMessage>
std::vector<FilterSpec> FromProtoFilters(
    const google::protobuf::RepeatedPtrField<FilterMessage>& filters) {
  std::vector<FilterSpec> records;
  records.reserve(static_cast<std::size_t>(filters.size()));
  for (const FilterMessage& filter : filters) {
    // The reference is used only within this pass of the loop, so a later emplace_back cannot
    // leave it dangling while it is in use.
    FilterSpec& record = records.emplace_back();
    record.filter_id = filter.filter_id();
    record.kind = static_cast<std::int32_t>(filter.kind());
    record.params = filter.params();
    record.enabled = filter.enabled();
  }
  return records;
}

// The frame rate travels as a numerator and a denominator, so a rate such as 30000/1001 arrives
// exact instead of rounded to 29.97.
void ToProtoCaptureFormat(const CaptureDeviceFormat& record, pb::CaptureDeviceFormat* out) {
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_frames_per_second_numerator(record.frames_per_second_numerator);
  out->set_frames_per_second_denominator(record.frames_per_second_denominator);
  out->set_raw_format(OutgoingText(record.raw_format));
  out->set_reported_colour_range(ToProtoCaptureColourRange(record.reported_colour_range));
  out->set_limited_source_id(OutgoingText(record.limited_source_id));
  out->set_full_source_id(OutgoingText(record.full_source_id));
}

}  // namespace

// --- Enumeration maps ---

CaptureSourceKind FromProtoCaptureSourceKind(std::int32_t schema_value) {
  // The test must come before the cast to size_t, where -1 would turn into a huge index. The limit
  // 12 is the last index of the 13-entry table and has to move with it when a kind is added.
  if (schema_value < 0 || schema_value > 12) return CaptureSourceKind::kNone;
  return kInterfaceKindBySchema[static_cast<std::size_t>(schema_value)];
}

// A plain cast would give wrong kinds because the two numberings diverge after 3: index 4 of this
// table is GAME, while index 4 of the opposite table is kCamera. The tables must stay inverses of
// each other, so a new kind needs an entry in both.
pb::CaptureSourceKind ToProtoCaptureSourceKind(CaptureSourceKind kind) {
  const auto value = static_cast<std::int32_t>(kind);
  if (value < 0 || value > 12) return pb::CAPTURE_SOURCE_KIND_UNSPECIFIED;
  return kSchemaKindByInterface[static_cast<std::size_t>(value)];
}

// Takes the raw integer, not the schema enumeration, so a number from a peer with a newer schema
// is still a legal argument; it falls to the default and becomes a rectangle.
SceneItemShape FromProtoSceneItemShape(std::int32_t schema_value) {
  switch (schema_value) {
    case pb::SCENE_ITEM_SHAPE_ROUNDED: return SceneItemShape::kRounded;
    case pb::SCENE_ITEM_SHAPE_CIRCLE: return SceneItemShape::kCircle;
    case pb::SCENE_ITEM_SHAPE_DIAMOND: return SceneItemShape::kDiamond;
    default: return SceneItemShape::kRectangle;
  }
}

pb::SceneItemShape ToProtoSceneItemShape(SceneItemShape shape) {
  switch (shape) {
    case SceneItemShape::kRounded: return pb::SCENE_ITEM_SHAPE_ROUNDED;
    case SceneItemShape::kCircle: return pb::SCENE_ITEM_SHAPE_CIRCLE;
    case SceneItemShape::kDiamond: return pb::SCENE_ITEM_SHAPE_DIAMOND;
    // Covers kRectangle and also a record value outside the enumeration, so the message gets a
    // concrete shape in either case.
    default: return pb::SCENE_ITEM_SHAPE_RECTANGLE;
  }
}

MonitoringMode FromProtoMonitoringMode(std::int32_t schema_value) {
  switch (schema_value) {
    case pb::MONITORING_MODE_MONITOR_ONLY: return MonitoringMode::kMonitorOnly;
    case pb::MONITORING_MODE_MONITOR_AND_OUTPUT: return MonitoringMode::kMonitorAndOutput;
    // An unspecified or unknown mode means no monitoring, so a number this code does not
    // understand cannot start playback on the monitor.
    default: return MonitoringMode::kOff;
  }
}

pb::MonitoringMode ToProtoMonitoringMode(MonitoringMode mode) {
  switch (mode) {
    case MonitoringMode::kMonitorOnly: return pb::MONITORING_MODE_MONITOR_ONLY;
    case MonitoringMode::kMonitorAndOutput: return pb::MONITORING_MODE_MONITOR_AND_OUTPUT;
    default: return pb::MONITORING_MODE_OFF;
  }
}

// The cast relies on both enumerations using the same numbers for 1 to 3. Renumbering either side
// would still compile but would silently swap kinds, and a new kind is reported as 0 until the
// upper limit is raised.
AudioDeviceKind FromProtoAudioDeviceKind(std::int32_t schema_value) {
  return static_cast<AudioDeviceKind>(KeepInRange(schema_value, 1, 3));
}

pb::AudioDeviceKind ToProtoAudioDeviceKind(AudioDeviceKind kind) {
  return static_cast<pb::AudioDeviceKind>(KeepInRange(static_cast<std::int32_t>(kind), 1, 3));
}

// Shared numbering again: 1 to 3 pass through in both directions, and anything else becomes 0.
SceneTransition FromProtoSceneTransition(std::int32_t schema_value) {
  return static_cast<SceneTransition>(KeepInRange(schema_value, 1, 3));
}

pb::SceneTransition ToProtoSceneTransition(SceneTransition transition) {
  return static_cast<pb::SceneTransition>(KeepInRange(static_cast<std::int32_t>(transition), 1, 3));
}

// Records hold the codec as an unsigned number while the schema value is signed. The range test
// runs before the conversion, so -1 gives 0 and not 4294967295.
std::uint32_t FromProtoVideoCodec(std::int32_t schema_value) {
  return static_cast<std::uint32_t>(KeepInRange(schema_value, 1, 2));
}

// The unsigned argument widens to 64 bits without changing value, so 4294967295 is seen as too
// large and gives 0 instead of being read as -1.
pb::VideoCodec ToProtoVideoCodec(std::uint32_t codec) {
  return static_cast<pb::VideoCodec>(KeepInRange(codec, 1, 2));
}

std::uint32_t FromProtoRateControl(std::int32_t schema_value) {
  return static_cast<std::uint32_t>(KeepInRange(schema_value, 1, 2));
}

// Together with FromProtoRateControl this preserves 1 and 2 on a round trip; a number outside that
// range comes back as 0.
pb::RateControl ToProtoRateControl(std::uint32_t rate_control) {
  return static_cast<pb::RateControl>(KeepInRange(rate_control, 1, 2));
}

pb::CaptureColourRange ToProtoCaptureColourRange(CaptureColourRange range) {
  return static_cast<pb::CaptureColourRange>(KeepInRange(static_cast<std::int32_t>(range), 1, 2));
}

// Output kinds and states are converted only towards the message here.
pb::OutputKind ToProtoOutputKind(std::uint32_t kind) {
  return static_cast<pb::OutputKind>(KeepInRange(kind, 1, 3));
}

// The upper limit is the highest state passed on: 6 stays 6, but a state numbered 7 would reach
// the client as 0 until this limit is raised.
pb::OutputState ToProtoOutputState(std::uint32_t state) {
  return static_cast<pb::OutputState>(KeepInRange(state, 1, 6));
}

// --- Scene records ---

void ToProtoSceneItemTransform(const SceneItemTransform& record, pb::SceneItemTransform* out) {
  out->set_x(record.x);
  out->set_y(record.y);
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_preserve_aspect_ratio(record.preserve_aspect_ratio);
}

// Expects a fresh message. Scalar setters overwrite, but filters and group members are appended,
// so filling the same message twice from an item with two filters would leave four.
void ToProtoSceneItem(const SceneItem& record, pb::SceneItem* out) {
  out->set_item_id(OutgoingText(record.item_id));
  out->set_kind(ToProtoCaptureSourceKind(record.kind));
  out->set_source_id(OutgoingText(record.source_id));
  out->set_display_name(OutgoingText(record.display_name));
  // Calling mutable_transform() marks the field as present, so the receiver sees a transform even
  // when its numbers are all zero.
  ToProtoSceneItemTransform(record.transform, out->mutable_transform());
  out->set_visible(record.visible);
  out->set_z_order(record.z_order);
  out->set_capturing(record.capturing);
  out->set_last_error(OutgoingText(record.last_error));
  out->set_source_width(record.source_width);
  out->set_source_height(record.source_height);
  out->set_frames_captured(record.frames_captured);
  out->set_shape(ToProtoSceneItemShape(record.shape));
  for (const FilterSpec& filter : record.filters) ToProtoFilter(filter, out->add_filters());
  out->set_locked(record.locked);
  out->set_is_group(record.is_group);
  for (const std::string& member : record.group_member_ids) {
    // Each member goes through the same repair as item_id above, so an identifier with ill-formed
    // bytes is altered in the same way in both places and still matches.
    out->add_group_member_ids(OutgoingText(member));
  }
}

// Items are appended in record order and are not sorted by z_order; stacking is carried by that
// field of each item.
void ToProtoSceneState(const SceneState& record, pb::SceneState* out) {
  for (const SceneItem& item : record.items) ToProtoSceneItem(item, out->add_items());
  out->set_canvas_width(record.canvas_width);
  out->set_canvas_height(record.canvas_height);
  out->set_scene_revision(record.scene_revision);
}

// The active and preview flags are copied independently. Nothing here checks that only one scene
// in a list carries either of them; that is up to the code that fills the descriptors.
void ToProtoSceneDescriptor(const SceneDescriptor& record, pb::SceneDescriptor* out) {
  out->set_scene_id(OutgoingText(record.scene_id));
  out->set_name(OutgoingText(record.name));
  out->set_is_active(record.is_active);
  out->set_item_count(record.item_count);
  out->set_is_preview(record.is_preview);
}

void ToProtoSceneCollectionDescriptor(const SceneCollectionDescriptor& record,
                                      pb::SceneCollectionDescriptor* out) {
  out->set_collection_id(OutgoingText(record.collection_id));
  out->set_name(OutgoingText(record.name));
  out->set_is_active(record.is_active);
  out->set_scene_count(record.scene_count);
}

void ToProtoTransitionSettings(const SceneTransitionSettings& record,
                               pb::SceneTransitionSettings* out) {
  // A transition outside 1 to 3 goes out as 0, while the duration and stinger fields are still
  // sent as stored.
  out->set_kind(ToProtoSceneTransition(record.kind));
  out->set_duration_ms(record.duration_ms);
  out->set_stinger_path(OutgoingText(record.stinger_path));
  out->set_stinger_transition_point_ms(record.stinger_transition_point_ms);
  out->set_stinger_ready(record.stinger_ready);
  out->set_stinger_error(OutgoingText(record.stinger_error));
  out->set_stinger_duration_ms(record.stinger_duration_ms);
}

void ToProtoCaptureSourceDescriptor(const CaptureSourceDescriptor& record,
                                    pb::CaptureSourceDescriptor* out) {
  out->set_kind(ToProtoCaptureSourceKind(record.kind));
  out->set_source_id(OutgoingText(record.source_id));
  out->set_display_name(OutgoingText(record.display_name));
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_available(record.available);
  out->set_detail(OutgoingText(record.detail));
  // Formats are appended in record order; a source without any leaves the repeated field empty.
  for (const CaptureDeviceFormat& format : record.capture_formats) {
    ToProtoCaptureFormat(format, out->add_capture_formats());
  }
}

// Presents a source of another kind as a camera: the kind is fixed, the identifier comes from
// camera_source_id instead of source_id, and the formats are left out. Neither camera_source_id
// nor record.available is tested, yet the result is marked available, so the caller must pick
// records for which that holds.
void ToProtoCaptureSourceAsCamera(const CaptureSourceDescriptor& record,
                                  pb::CaptureSourceDescriptor* out) {
  out->set_kind(pb::CAPTURE_SOURCE_KIND_CAMERA);
  out->set_source_id(OutgoingText(record.camera_source_id));
  out->set_display_name(OutgoingText(record.display_name));
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_available(true);
  out->set_detail(OutgoingText(record.detail));
}

// --- Audio records ---

void ToProtoAudioDeviceDescriptor(const AudioDeviceDescriptor& record,
                                  pb::AudioDeviceDescriptor* out) {
  // A kind outside 1 to 3 is sent as 0, and the rest of the descriptor is still filled.
  out->set_kind(ToProtoAudioDeviceKind(record.kind));
  out->set_device_id(OutgoingText(record.device_id));
  out->set_display_name(OutgoingText(record.display_name));
  out->set_is_default(record.is_default);
  out->set_channels(record.channels);
  out->set_sample_rate(record.sample_rate);
  out->set_available(record.available);
  out->set_detail(OutgoingText(record.detail));
}

void ToProtoAudioTrack(const AudioTrack& record, pb::AudioTrack* out) {
  out->set_track_id(OutgoingText(record.track_id));
  out->set_kind(ToProtoAudioDeviceKind(record.kind));
  out->set_device_id(OutgoingText(record.device_id));
  out->set_display_name(OutgoingText(record.display_name));
  // The gain goes out as stored. FiniteGainDb is applied on the way in, by
  // FromProtoAudioTrackUpdate, and not repeated here.
  out->set_gain_db(record.gain_db);
  out->set_muted(record.muted);
  out->set_capturing(record.capturing);
  out->set_last_error(OutgoingText(record.last_error));
  out->set_device_channels(record.device_channels);
  out->set_device_sample_rate(record.device_sample_rate);
  out->set_frames_captured(record.frames_captured);
  // Here add_filters() returns an audio filter message, which selects the audio overload of
  // ToProtoFilter.
  for (const FilterSpec& filter : record.filters) ToProtoFilter(filter, out->add_filters());
  out->set_monitoring(ToProtoMonitoringMode(record.monitoring));
}

// Tracks and recording identifiers are both appended, so the message must start empty. The
// recording list is copied as it is, without checking that each identifier names a track in the
// message.
void ToProtoAudioMixerState(const AudioMixerState& record, pb::AudioMixerState* out) {
  for (const AudioTrack& track : record.tracks) ToProtoAudioTrack(track, out->add_tracks());
  out->set_sample_rate(record.sample_rate);
  out->set_channels(record.channels);
  out->set_mixer_revision(record.revision);
  for (const std::string& id : record.recording_track_ids) {
    out->add_recording_track_ids(OutgoingText(id));
  }
}

// --- Output records ---

void ToProtoVideoEncoderDescriptor(const VideoEncoderDescriptor& record,
                                   pb::VideoEncoderDescriptor* out) {
  // The codec is limited to 1 and 2; an encoder with any other number is still listed, with codec
  // 0.
  out->set_codec(ToProtoVideoCodec(record.codec));
  out->set_encoder_id(OutgoingText(record.encoder_id));
  out->set_display_name(OutgoingText(record.display_name));
  out->set_hardware(record.hardware);
  out->set_accepts_gpu_frames(record.accepts_gpu_frames);
}

void ToProtoOutputStats(const OutputStats& record, pb::OutputStats* out) {
  out->set_duration_ms(record.duration_ms);
  out->set_bytes_written(record.bytes_written);
  out->set_frames_encoded(record.frames_encoded);
  out->set_frames_dropped(record.frames_dropped);
  out->set_video_bitrate_kbps(record.video_bitrate_kbps);
  out->set_audio_bitrate_kbps(record.audio_bitrate_kbps);
  out->set_encoder_queue(record.encoder_queue);
  out->set_reconnects(record.reconnects);
}

void ToProtoOutputInfo(const OutputInfo& record, pb::OutputInfo* out) {
  out->set_output_id(OutgoingText(record.output_id));
  out->set_kind(ToProtoOutputKind(record.kind));
  out->set_display_name(OutgoingText(record.display_name));
  out->set_state(ToProtoOutputState(record.state));
  out->set_last_error(OutgoingText(record.last_error));
  // The settings message belongs to `out`, so it is filled in place through this pointer and needs
  // no copy or release. These nine fields mirror FromProtoEncoderSettings; a setting added to one
  // side only would be lost when a client sends back what it received.
  pb::EncoderSettings* settings = out->mutable_settings();
  settings->set_codec(ToProtoVideoCodec(record.settings.codec));
  settings->set_encoder_id(OutgoingText(record.settings.encoder_id));
  settings->set_bitrate_kbps(record.settings.bitrate_kbps);
  settings->set_rate_control(ToProtoRateControl(record.settings.rate_control));
  settings->set_keyframe_interval_seconds(record.settings.keyframe_interval_seconds);
  settings->set_audio_bitrate_kbps(record.settings.audio_bitrate_kbps);
  settings->set_output_width(record.settings.output_width);
  settings->set_output_height(record.settings.output_height);
  settings->set_frames_per_second(record.settings.frames_per_second);
  // The statistics field is marked present even for an output whose counters are all zero.
  ToProtoOutputStats(record.stats, out->mutable_stats());
  out->set_destination(OutgoingText(record.destination));
}

// The measurement has no message of its own: its three values are written straight into the
// response.
void ToProtoUploadMeasurement(const UploadMeasurement& record, pb::MeasureUploadResponse* out) {
  out->set_upload_kbps(record.upload_kbps);
  out->set_duration_ms(record.duration_ms);
  out->set_bytes_sent(record.bytes_sent);
}

// --- Preview, virtual camera, safe indicator, remote control ---

void ToProtoPreviewSession(const PreviewSessionInfo& record, pb::StartPreviewResponse* out) {
  out->set_shared_texture_name(OutgoingText(record.shared_texture_name));
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_frames_per_second(record.frames_per_second);
  // The record supplies no pixel format to this function, so the value is fixed. If the shared
  // texture changes format, this line has to change with it, or the client will misread the
  // pixels.
  out->set_pixel_format(pb::PREVIEW_PIXEL_FORMAT_B8G8R8A8_UNORM);
  // The two keys are passed on unchanged and in their own roles; exchanging them would make each
  // side wait for the other's turn.
  out->set_producer_mutex_key(record.producer_mutex_key);
  out->set_consumer_mutex_key(record.consumer_mutex_key);
  out->set_preview_session_id(OutgoingText(record.preview_session_id));
  out->set_studio_shared_texture_name(OutgoingText(record.studio_shared_texture_name));
}

void ToProtoVirtualCameraState(const VirtualCameraState& record, pb::VirtualCameraState* out) {
  out->set_supported(record.supported);
  out->set_source_registered(record.source_registered);
  out->set_running(record.running);
  // The error text is copied whatever the running flag says, so a client must not take a non-empty
  // text alone as a sign that the camera has stopped.
  out->set_last_error(OutgoingText(record.last_error));
  out->set_width(record.width);
  out->set_height(record.height);
  out->set_frames_per_second(record.frames_per_second);
  out->set_display_name(OutgoingText(record.display_name));
}

// The flags are independent copies, and none is derived from another: enabled may be true while
// supported is false if the record says so.
void ToProtoSafeIndicatorState(const SafeIndicatorState& record, pb::SafeIndicatorState* out) {
  out->set_supported(record.supported);
  out->set_enabled(record.enabled);
  out->set_streaming(record.streaming);
  out->set_recording(record.recording);
  out->set_camera_active(record.camera_active);
  out->set_affinity_protected(record.affinity_protected);
  out->set_last_error(OutgoingText(record.last_error));
}

void ToProtoRemoteControlSettings(const RemoteControlSettings& record,
                                  pb::RemoteControlSettings* out) {
  out->set_enabled(record.enabled);
  out->set_port(record.port);
  out->set_allow_remote_hosts(record.allow_remote_hosts);
  out->set_password(OutgoingText(record.password));
  out->set_running(record.running);
  // The client count is a snapshot from the record, as is the running flag; neither is recomputed
  // here.
  out->set_connected_clients(record.connected_clients);
  out->set_last_error(OutgoingText(record.last_error));
}

// --- Message -> record ---

SceneItemTransform FromProtoSceneItemTransform(const pb::SceneItemTransform& message) {
  // The values are matched by position. x, y, width and height must stay in the order in which
  // SceneItemTransform declares them, because a swap of two numbers would compile and move or
  // stretch the item.
  return SceneItemTransform{message.x(), message.y(), message.width(), message.height(),
                            message.preserve_aspect_ratio()};
}

// Builds a partial update: a field is copied only when the client sent it, and the matching has_
// flag records that. This keeps "set visible to false" apart from "visible not mentioned". Whoever
// applies the update must test the flag first, since an unflagged value is only the record's
// default.
SceneItemUpdate FromProtoSceneItemUpdate(const pb::SetSceneItemRequest& request) {
  SceneItemUpdate update;
  // A transform counts as one unit. A message that carries x but omits width passes on the default
  // width, not the item's current one, so a client has to send all the fields.
  if (request.has_transform()) {
    update.has_transform = true;
    update.transform = FromProtoSceneItemTransform(request.transform());
  }
  if (request.has_visible()) {
    update.has_visible = true;
    update.visible = request.visible();
  }
  if (request.has_z_order()) {
    update.has_z_order = true;
    update.z_order = request.z_order();
  }
  if (request.has_shape()) {
    update.has_shape = true;
    // An unknown shape is still flagged as present, so it asks for a rectangle and does not leave
    // the old shape alone.
    update.shape = FromProtoSceneItemShape(request.shape());
  }
  if (request.has_locked()) {
    update.has_locked = true;
    update.locked = request.locked();
  }
  return update;
}

// The typed wrappers keep the template private to this file, and callers see two ordinary
// functions.
std::vector<FilterSpec> FromProtoVideoFilters(
    const google::protobuf::RepeatedPtrField<pb::VideoFilter>& filters) {
  return FromProtoFilters(filters);
}

std::vector<FilterSpec> FromProtoAudioFilters(
    const google::protobuf::RepeatedPtrField<pb::AudioFilter>& filters) {
  return FromProtoFilters(filters);
}

// Follows the same presence rule as FromProtoSceneItemUpdate, but the flags and the muted value
// are stored as 0 or 1. An update with no field present comes back with nothing flagged.
AudioTrackUpdate FromProtoAudioTrackUpdate(const pb::SetAudioTrackRequest& request) {
  AudioTrackUpdate update;
  if (request.has_gain_db()) {
    update.has_gain = 1;
    // Only non-finite gains are replaced here. A gain of 200 passes through, and SetAudioTrack
    // then clamps it to 24 under the AudioController contract.
    update.gain_db = FiniteGainDb(request.gain_db());
  }
  if (request.has_muted()) {
    update.has_muted = 1;
    update.muted = request.muted() ? 1 : 0;
  }
  if (request.has_monitoring()) {
    update.has_monitoring = 1;
    // A present but unknown mode is flagged and becomes kOff, so it switches monitoring off; only
    // an absent field leaves the current mode unchanged.
    update.monitoring = FromProtoMonitoringMode(request.monitoring());
  }
  return update;
}

// Only codec and rate control are normalised, to 0 when unknown. Bit rates, dimensions and frame
// rate are copied without a range check, so a zero or very large number reaches the code that uses
// the settings.
EncoderSettings FromProtoEncoderSettings(const pb::EncoderSettings& message) {
  EncoderSettings settings;
  settings.codec = FromProtoVideoCodec(message.codec());
  settings.encoder_id = message.encoder_id();
  settings.bitrate_kbps = message.bitrate_kbps();
  settings.rate_control = FromProtoRateControl(message.rate_control());
  settings.keyframe_interval_seconds = message.keyframe_interval_seconds();
  settings.audio_bitrate_kbps = message.audio_bitrate_kbps();
  settings.output_width = message.output_width();
  settings.output_height = message.output_height();
  settings.frames_per_second = message.frames_per_second();
  return settings;
}

// --- Helpers ---

std::string OutgoingText(std::string_view text) { return MakeValidUtf8(text); }

// Makes a gain usable in the later clamp and in arithmetic. Finite values are returned as they
// are, even outside the limits.
float FiniteGainDb(float gain_db) {
  // NaN compares false with both limits, so an ordinary clamp would let it through; it becomes the
  // lowest gain, which is the quiet choice.
  if (std::isnan(gain_db)) return kMinGainDb;
  // The sign decides the limit: plus infinity gives kMaxGainDb and minus infinity gives
  // kMinGainDb.
  if (std::isinf(gain_db)) return gain_db > 0 ? kMaxGainDb : kMinGainDb;
  return gain_db;
}

}  // namespace quarnelo::ipc
