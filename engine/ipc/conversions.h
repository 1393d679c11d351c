// Conversions between the controller records (ipc/records.h) and the control messages of
// quarnelo.control.v1: which message field receives which record field, how enumerations are
// renumbered, and what a value outside an enumeration becomes.
//
// Thread-safety: stateless free functions; they take no lock, never fail and never log.
//
// Rules every converter keeps:
// - Numbers and booleans are copied unchanged (no clamping, no defaults); lists keep their order.
// - A record-to-message converter writes into a freshly created, empty message: it appends to
//   repeated fields and sets every field it lists, zero values included, and always creates the
//   nested messages it fills (an all-zero transform, settings or stats is still present).
// - Every string that leaves the engine is made valid UTF-8 on the way out: an ill-formed
//   sequence, a stray byte or a character cut short at the end becomes U+FFFD. A client's proto3
//   parser refuses a whole frame over one bad string, so one device or file name holding invalid
//   bytes would otherwise break every later reply and event of that kind. Well-formed text is
//   copied byte for byte. Strings coming in are copied as they are (the parser checked them).
// - Enumeration maps are total: every 32-bit number maps to something.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::ipc {

// ---------------------------------------------------------------------------------------------
// Enumeration maps. FromProto* take the schema's number (the generated enum converts implicitly);
// ToProto* return the generated enum so that it can be stored directly.

// Schema <-> interface capture kinds (different numberings; inverse of each other on 1 to 12).
// Any other number becomes 0.
[[nodiscard]] CaptureSourceKind FromProtoCaptureSourceKind(std::int32_t schema_value);
[[nodiscard]] control::v1::CaptureSourceKind ToProtoCaptureSourceKind(CaptureSourceKind kind);

// Schema 2, 3, 4 -> rounded, circle, diamond; everything else (unspecified, rectangle, unknown)
// -> rectangle. Towards the schema an unknown shape is sent as RECTANGLE, never UNSPECIFIED.
[[nodiscard]] SceneItemShape FromProtoSceneItemShape(std::int32_t schema_value);
[[nodiscard]] control::v1::SceneItemShape ToProtoSceneItemShape(SceneItemShape shape);

// Schema 2, 3 -> monitor only, monitor and output; everything else -> off. Towards the schema an
// unknown mode is sent as OFF, never UNSPECIFIED.
[[nodiscard]] MonitoringMode FromProtoMonitoringMode(std::int32_t schema_value);
[[nodiscard]] control::v1::MonitoringMode ToProtoMonitoringMode(MonitoringMode mode);

// Same numbering on both sides: 1, 2, 3 pass, any other number becomes 0.
[[nodiscard]] AudioDeviceKind FromProtoAudioDeviceKind(std::int32_t schema_value);
[[nodiscard]] control::v1::AudioDeviceKind ToProtoAudioDeviceKind(AudioDeviceKind kind);
[[nodiscard]] SceneTransition FromProtoSceneTransition(std::int32_t schema_value);
[[nodiscard]] control::v1::SceneTransition ToProtoSceneTransition(SceneTransition transition);

// 1, 2 pass, any other number becomes 0.
[[nodiscard]] std::uint32_t FromProtoVideoCodec(std::int32_t schema_value);
[[nodiscard]] control::v1::VideoCodec ToProtoVideoCodec(std::uint32_t codec);
[[nodiscard]] std::uint32_t FromProtoRateControl(std::int32_t schema_value);
[[nodiscard]] control::v1::RateControl ToProtoRateControl(std::uint32_t rate_control);
[[nodiscard]] control::v1::CaptureColourRange ToProtoCaptureColourRange(CaptureColourRange range);

// Output kinds 1 to 3 and states 1 to 6 pass; any other number becomes unspecified.
[[nodiscard]] control::v1::OutputKind ToProtoOutputKind(std::uint32_t kind);
[[nodiscard]] control::v1::OutputState ToProtoOutputState(std::uint32_t state);

// ---------------------------------------------------------------------------------------------
// Record -> message. `out` must be a freshly created, empty message owned by the caller.

void ToProtoSceneItemTransform(const SceneItemTransform& record,
                               control::v1::SceneItemTransform* out);
void ToProtoSceneItem(const SceneItem& record, control::v1::SceneItem* out);
void ToProtoSceneState(const SceneState& record, control::v1::SceneState* out);
void ToProtoSceneDescriptor(const SceneDescriptor& record, control::v1::SceneDescriptor* out);
void ToProtoSceneCollectionDescriptor(const SceneCollectionDescriptor& record,
                                      control::v1::SceneCollectionDescriptor* out);
void ToProtoTransitionSettings(const SceneTransitionSettings& record,
                               control::v1::SceneTransitionSettings* out);

// The catalog entry as it is: kind renumbered, formats one by one; camera_source_id is not sent.
void ToProtoCaptureSourceDescriptor(const CaptureSourceDescriptor& record,
                                    control::v1::CaptureSourceDescriptor* out);
// A capture card shown to an older client as the camera it also is: kind CAMERA, source_id =
// the record's camera_source_id, available true, no formats; name, size and detail as they are.
void ToProtoCaptureSourceAsCamera(const CaptureSourceDescriptor& record,
                                  control::v1::CaptureSourceDescriptor* out);

void ToProtoAudioDeviceDescriptor(const AudioDeviceDescriptor& record,
                                  control::v1::AudioDeviceDescriptor* out);
void ToProtoAudioTrack(const AudioTrack& record, control::v1::AudioTrack* out);
void ToProtoAudioMixerState(const AudioMixerState& record, control::v1::AudioMixerState* out);

void ToProtoVideoEncoderDescriptor(const VideoEncoderDescriptor& record,
                                   control::v1::VideoEncoderDescriptor* out);
void ToProtoOutputStats(const OutputStats& record, control::v1::OutputStats* out);
void ToProtoOutputInfo(const OutputInfo& record, control::v1::OutputInfo* out);
void ToProtoUploadMeasurement(const UploadMeasurement& record,
                              control::v1::MeasureUploadResponse* out);

// The session's names, applied size, keys, and pixel format B8G8R8A8_UNORM (always).
void ToProtoPreviewSession(const PreviewSessionInfo& record,
                           control::v1::StartPreviewResponse* out);
void ToProtoVirtualCameraState(const VirtualCameraState& record,
                               control::v1::VirtualCameraState* out);
void ToProtoSafeIndicatorState(const SafeIndicatorState& record,
                               control::v1::SafeIndicatorState* out);
// The password is copied as the record holds it; whether it holds one is decided behind the
// interface.
void ToProtoRemoteControlSettings(const RemoteControlSettings& record,
                                  control::v1::RemoteControlSettings* out);

// ---------------------------------------------------------------------------------------------
// Message -> record.

[[nodiscard]] SceneItemTransform FromProtoSceneItemTransform(
    const control::v1::SceneItemTransform& message);
// The fields present in the request (explicit presence) set their flag and value; absent ones
// keep the update's defaults, which change nothing.
[[nodiscard]] SceneItemUpdate FromProtoSceneItemUpdate(
    const control::v1::SetSceneItemRequest& request);
// Filter lists: one FilterSpec per message filter, in order, kind number unchanged.
[[nodiscard]] std::vector<FilterSpec> FromProtoVideoFilters(
    const google::protobuf::RepeatedPtrField<control::v1::VideoFilter>& filters);
[[nodiscard]] std::vector<FilterSpec> FromProtoAudioFilters(
    const google::protobuf::RepeatedPtrField<control::v1::AudioFilter>& filters);
// Present fields set their flag and value; a present monitoring goes through
// FromProtoMonitoringMode. A finite gain passes as sent (the mixer clamps it into -120 to +24 dB);
// one that is not a finite number is replaced through FiniteGainDb.
[[nodiscard]] AudioTrackUpdate FromProtoAudioTrackUpdate(
    const control::v1::SetAudioTrackRequest& request);
[[nodiscard]] EncoderSettings FromProtoEncoderSettings(const control::v1::EncoderSettings& message);

// ---------------------------------------------------------------------------------------------
// Shared helpers for the handlers and the engine's adapters.

// `text` made valid UTF-8 for a message or an error reply (see the rules above).
[[nodiscard]] std::string OutgoingText(std::string_view text);

// A gain in dB that the mixer's comparison clamp (-120 to +24) can handle: NaN becomes -120 dB
// (silence rather than a poisoned mix), -inf -120 dB and +inf +24 dB; a finite value is returned
// unchanged. A comparison clamp lets NaN through, and one NaN gain would spoil the program mix,
// every output fed from it and the saved mixer state.
inline constexpr float kMinGainDb = -120.0F;
inline constexpr float kMaxGainDb = 24.0F;
[[nodiscard]] float FiniteGainDb(float gain_db);

}  // namespace quarnelo::ipc
