// Walks the descriptor compiled into quarnelo_protocol and checks the facts that hold for the
// schema as a whole: what the file may and may not contain, the declaration order, the field
// types in use, explicit presence, the empty messages, and how Request, Response and Event
// members line up. A field added, dropped or renumbered in control.proto trips one of these.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

#include "quarnelo/control/v1/control.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = quarnelo::control::v1;

// Goes through Envelope to reach the file, though another message of control.proto would lead to
// the same descriptor. Generated descriptors belong to the generated pool and live as long as the
// process, so the references and pointers handed out by the helpers below stay valid throughout a
// test.
const pb::FileDescriptor& SchemaFile() { return *v1::Envelope::descriptor()->file(); }

// Looks up a top-level message by its short name, such as "Envelope", without the package.
// REQUIRES: the name exists in the schema, because the result is returned as a reference; the
// streamed name tells which lookup failed.
const pb::Descriptor& Message(const std::string& name) {
  const pb::Descriptor* message = SchemaFile().FindMessageTypeByName(name);
  EXPECT_NE(message, nullptr) << name;
  return *message;
}

// Builds the "Message.field" key that the expected sets are written in, for example
// "SceneItemTransform.x". The short message name is enough because the schema has no nested
// messages, so two messages cannot share one.
std::string FullFieldName(const pb::FieldDescriptor& field) {
  return field.containing_type()->name() + "." + field.name();
}

// Every field of every message, in declaration order.
std::vector<const pb::FieldDescriptor*> AllFields() {
  // The vector holds borrowed pointers into the descriptor pool; nothing here has to be freed.
  std::vector<const pb::FieldDescriptor*> fields;
  // Only top-level messages are walked. That reaches every field because
  // IsOneSelfContainedProto3FileWithoutOptions requires zero nested types and zero extensions; if
  // either were allowed, this loop would have to descend into them.
  for (int m = 0; m < SchemaFile().message_type_count(); ++m) {
    const pb::Descriptor& message = *SchemaFile().message_type(m);
    for (int f = 0; f < message.field_count(); ++f) fields.push_back(message.field(f));
  }
  return fields;
}

// Runs the predicate over AllFields() and returns the matches as sorted "Message.field" names.
// Message names are unique in the file and field names within a message, so nothing collapses in
// the set and its size() is also the number of matching fields.
template <typename Predicate>
std::set<std::string> FieldsWhere(Predicate predicate) {
  std::set<std::string> names;
  for (const pb::FieldDescriptor* field : AllFields()) {
    if (predicate(*field)) names.insert(FullFieldName(*field));
  }
  return names;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test has to come first: with a text shorter than the suffix the unsigned
  // subtraction would wrap and compare() would throw std::out_of_range. For "gain_db" and "_db"
  // the comparison starts at 7 - 3 = 4 and covers the last three characters.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(ControlSchemaFile, IsOneSelfContainedProto3FileWithoutOptions) {
  const pb::FileDescriptor& file = SchemaFile();
  EXPECT_EQ(file.name(), "quarnelo/control/v1/control.proto");
  EXPECT_EQ(file.package(), "quarnelo.control.v1");
  EXPECT_EQ(file.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // No imports means no well-known types either: a google.protobuf.Timestamp field, for instance,
  // would need a dependency and fail here. This is why times are plain int64 fields.
  EXPECT_EQ(file.dependency_count(), 0);
  EXPECT_EQ(file.service_count(), 0);
  EXPECT_EQ(file.extension_count(), 0);
  // Options that were never set serialize to zero bytes, so one size check rules out every file
  // option at once. The same check is repeated below for messages, fields, enums and enum values;
  // a single deprecated = true would trip it.
  EXPECT_EQ(file.options().ByteSizeLong(), 0u);
  // Registered with the generated pool before main, as every parse relies on it.
  EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(file.name()), &file);

  for (int m = 0; m < file.message_type_count(); ++m) {
    const pb::Descriptor& message = *file.message_type(m);
    SCOPED_TRACE(message.name());
    // A map field would fail here as well as at is_map(), since protobuf represents it as a
    // repeated field of a generated nested entry message.
    EXPECT_EQ(message.nested_type_count(), 0);
    EXPECT_EQ(message.enum_type_count(), 0);
    EXPECT_EQ(message.extension_count(), 0);
    EXPECT_EQ(message.extension_range_count(), 0);
    // With nothing reserved, a removed field leaves no marker in the schema. The numbering test
    // then expects the remaining fields to close up to 1..n.
    EXPECT_EQ(message.reserved_range_count(), 0);
    EXPECT_EQ(message.reserved_name_count(), 0);
    EXPECT_EQ(message.options().ByteSizeLong(), 0u);
    for (int f = 0; f < message.field_count(); ++f) {
      EXPECT_EQ(message.field(f)->options().ByteSizeLong(), 0u) << message.field(f)->name();
      EXPECT_FALSE(message.field(f)->is_map()) << message.field(f)->name();
    }
  }
  for (int e = 0; e < file.enum_type_count(); ++e) {
    const pb::EnumDescriptor& enumeration = *file.enum_type(e);
    SCOPED_TRACE(enumeration.name());
    EXPECT_EQ(enumeration.options().ByteSizeLong(), 0u);
    EXPECT_EQ(enumeration.reserved_range_count(), 0);
    for (int v = 0; v < enumeration.value_count(); ++v) {
      EXPECT_EQ(enumeration.value(v)->options().ByteSizeLong(), 0u);
    }
  }
}

TEST(ControlSchemaFile, DeclaresTheMessagesInOrder) {
  // Compared by index, so a new message must be inserted at the place where control.proto declares
  // it, and both counts below raised with it.
  const std::vector<std::string> expected = {
      "ProtocolVersion", "Error", "EngineState", "ClientHello", "ServerHello", "PingRequest",
      "PingResponse", "GetVersionRequest", "GetVersionResponse", "GetStateRequest",
      "GetStateResponse", "ShutdownRequest", "ShutdownResponse", "StartPreviewRequest",
      "StartPreviewResponse", "StopPreviewRequest", "StopPreviewResponse", "CaptureDeviceFormat",
      "CaptureSourceDescriptor", "EnumerateCaptureSourcesRequest",
      "EnumerateCaptureSourcesResponse", "SceneItemTransform", "SceneItem", "VideoFilter",
      "SetSceneItemFiltersRequest", "SetSceneItemFiltersResponse", "SceneState",
      "AddSceneItemRequest", "AddSceneItemResponse", "RemoveSceneItemRequest",
      "RemoveSceneItemResponse", "SetSceneItemRequest", "SetSceneItemResponse",
      "SetSceneGroupRequest", "SetSceneGroupResponse", "GetSceneRequest", "GetSceneResponse",
      "AudioDeviceDescriptor", "EnumerateAudioDevicesRequest", "EnumerateAudioDevicesResponse",
      "AudioFilter", "SetAudioTrackFiltersRequest", "SetAudioTrackFiltersResponse",
      "SetRecordingTracksRequest", "SetRecordingTracksResponse", "AudioTrack", "AudioMixerState",
      "AddAudioTrackRequest", "AddAudioTrackResponse", "RemoveAudioTrackRequest",
      "RemoveAudioTrackResponse", "SetAudioTrackRequest", "SetAudioTrackResponse",
      "GetAudioMixerRequest", "GetAudioMixerResponse", "SceneDescriptor",
      "SceneCollectionDescriptor", "SceneTransitionSettings", "ListScenesRequest",
      "ListScenesResponse", "SetSceneTransitionRequest", "SetSceneTransitionResponse",
      "SetStudioModeRequest", "SetStudioModeResponse", "SetPreviewSceneRequest",
      "SetPreviewSceneResponse", "TransitionRequest", "TransitionResponse", "CreateSceneRequest",
      "CreateSceneResponse", "RemoveSceneRequest", "RemoveSceneResponse", "SwitchSceneRequest",
      "SwitchSceneResponse", "CreateSceneCollectionRequest", "CreateSceneCollectionResponse",
      "RenameSceneCollectionRequest", "RenameSceneCollectionResponse",
      "DuplicateSceneCollectionRequest", "DuplicateSceneCollectionResponse",
      "RemoveSceneCollectionRequest", "RemoveSceneCollectionResponse",
      "SwitchSceneCollectionRequest", "SwitchSceneCollectionResponse",
      "ExportSceneCollectionRequest", "ExportSceneCollectionResponse",
      "ImportSceneCollectionRequest", "ImportSceneCollectionResponse", "VideoEncoderDescriptor",
      "EnumerateEncodersRequest", "EnumerateEncodersResponse", "EncoderSettings", "OutputStats",
      "OutputInfo", "StartRecordingRequest", "StartStreamRequest", "StartOutputResponse",
      "MeasureUploadRequest", "MeasureUploadResponse", "VirtualCameraState",
      "GetVirtualCameraRequest", "GetVirtualCameraResponse", "StartVirtualCameraRequest",
      "StartVirtualCameraResponse", "StopVirtualCameraRequest", "StopVirtualCameraResponse",
      "SafeIndicatorState", "GetSafeIndicatorRequest", "GetSafeIndicatorResponse",
      "SetSafeIndicatorRequest", "SetSafeIndicatorResponse", "StartReplayBufferRequest",
      "SaveReplayRequest", "SaveReplayResponse", "StopOutputRequest", "StopOutputResponse",
      "GetOutputsRequest", "GetOutputsResponse", "EngineStarted", "Heartbeat", "EngineStopping",
      "EngineError", "SceneChanged", "ScenesChanged", "AudioMixerChanged", "AudioTrackLevel",
      "AudioLevels", "OutputsChanged", "OutputStatsUpdate", "VirtualCameraChanged",
      "SafeIndicatorChanged", "PreviewMetrics", "SetCanvasBackgroundRequest",
      "SetCanvasBackgroundResponse", "RemoteControlSettings", "GetRemoteControlRequest",
      "GetRemoteControlResponse", "SetRemoteControlRequest", "SetRemoteControlResponse",
      "Request", "Response", "Event", "Envelope"};
  // Both sizes are asserted before the loop, which stops the test on a mismatch and keeps
  // expected[m] within the vector.
  ASSERT_EQ(expected.size(), 143u);
  ASSERT_EQ(SchemaFile().message_type_count(), 143);
  for (int m = 0; m < SchemaFile().message_type_count(); ++m) {
    EXPECT_EQ(SchemaFile().message_type(m)->name(), expected[m]) << "message #" << m;
  }
}

// Every enum is numbered from 0 without gaps, each value spelled as the enum's prefix and a name;
// value 0 is PREFIX_UNSPECIFIED, except ERROR_CODE_OK.
TEST(ControlSchemaFile, DeclaresTheEnumsInOrderWithTheirValues) {
  // One row per enum. The prefix includes its trailing underscore, and value_count includes the
  // value numbered 0, so ErrorCode with 12 values runs from 0 to 11.
  struct EnumCase {
    const char* name;
    const char* prefix;
    int value_count;
  };
  // Rows follow the declaration order, because row e is checked against enum_type(e). ErrorCode
  // has to stay first: the zero-value check below recognizes it by index 0, not by name.
  const EnumCase cases[] = {
      {"ErrorCode", "ERROR_CODE_", 12},
      {"LifecycleState", "LIFECYCLE_STATE_", 5},
      {"ShutdownReason", "SHUTDOWN_REASON_", 4},
      {"PreviewPixelFormat", "PREVIEW_PIXEL_FORMAT_", 2},
      {"CaptureSourceKind", "CAPTURE_SOURCE_KIND_", 13},
      {"CaptureColourRange", "CAPTURE_COLOUR_RANGE_", 3},
      {"SceneItemShape", "SCENE_ITEM_SHAPE_", 5},
      {"VideoFilterKind", "VIDEO_FILTER_KIND_", 9},
      {"AudioDeviceKind", "AUDIO_DEVICE_KIND_", 4},
      {"AudioFilterKind", "AUDIO_FILTER_KIND_", 8},
      {"MonitoringMode", "MONITORING_MODE_", 4},
      {"SceneTransition", "SCENE_TRANSITION_", 4},
      {"VideoCodec", "VIDEO_CODEC_", 3},
      {"RateControl", "RATE_CONTROL_", 3},
      {"OutputKind", "OUTPUT_KIND_", 4},
      {"OutputState", "OUTPUT_STATE_", 7},
  };
  ASSERT_EQ(SchemaFile().enum_type_count(), 16);
  for (int e = 0; e < 16; ++e) {
    const EnumCase& expected = cases[e];
    const pb::EnumDescriptor& enumeration = *SchemaFile().enum_type(e);
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(enumeration.name(), expected.name);
    // Asserted, unlike the name, so that value(0) below is known to exist.
    ASSERT_EQ(enumeration.value_count(), expected.value_count);
    // Row 0 gives "ERROR_CODE_OK"; row 1 gives "LIFECYCLE_STATE_UNSPECIFIED", and the rest follow
    // that second pattern.
    const std::string first = std::string(expected.prefix) + (e == 0 ? "OK" : "UNSPECIFIED");
    EXPECT_EQ(enumeration.value(0)->name(), first);
    for (int v = 0; v < enumeration.value_count(); ++v) {
      // value(v) goes by declaration position, so equality with v rules out gaps, reordering and
      // two names sharing one number.
      EXPECT_EQ(enumeration.value(v)->number(), v) << enumeration.value(v)->name();
      // rfind with position 0 can only match at the very start, which makes it a starts-with test:
      // it returns 0 for a match and npos otherwise.
      EXPECT_EQ(enumeration.value(v)->name().rfind(expected.prefix, 0), 0u)
          << enumeration.value(v)->name();
    }
  }
}

// Fields are numbered 1..n in declaration order; Envelope alone leaves 5 to 9 free.
TEST(ControlSchemaFields, AreNumberedFromOneWithoutGaps) {
  size_t total = 0;
  for (int m = 0; m < SchemaFile().message_type_count(); ++m) {
    const pb::Descriptor& message = *SchemaFile().message_type(m);
    SCOPED_TRACE(message.name());
    // Numbers are collected in declaration order and not sorted, so swapping two field
    // declarations fails even when the set of numbers is unchanged.
    std::vector<int> numbers;
    for (int f = 0; f < message.field_count(); ++f) numbers.push_back(message.field(f)->number());
    std::vector<int> expected;
    if (message.name() == "Envelope") {
      expected = {1, 2, 3, 4, 10, 11, 12};
    } else {
      // A message with three fields must give {1, 2, 3}. A message without fields gives two empty
      // vectors, which compare equal.
      for (int n = 1; n <= message.field_count(); ++n) expected.push_back(n);
    }
    EXPECT_EQ(numbers, expected);
    total += numbers.size();
  }
  // Appending a field with the next free number keeps its message gapless and passes the loop;
  // this total is what notices it. Envelope's seven fields are included.
  EXPECT_EQ(total, 513u);
}

TEST(ControlSchemaFields, UseOnlyTheScalarTypesTheProtocolAllows) {
  using F = pb::FieldDescriptor;
  // Makes a predicate for FieldsWhere that matches one wire type, singular or repeated. The inner
  // lambda copies the type, since it outlives the parameter it was made from.
  const auto is = [](F::Type type) {
    return [type](const F& field) { return field.type() == type; };
  };
  // Singular strings are too many to list, so only their number is pinned. Fields marked optional
  // count as singular here.
  EXPECT_EQ(FieldsWhere([](const F& f) { return f.type() == F::TYPE_STRING && !f.is_repeated(); })
                .size(),
            114u);
  // The extra parentheses around the expected set are needed: the preprocessor does not treat
  // braces as grouping, so the commas between the names would otherwise split the macro's
  // arguments.
  EXPECT_EQ(FieldsWhere([](const F& f) { return f.type() == F::TYPE_STRING && f.is_repeated(); }),
            (std::set<std::string>{"SceneItem.group_member_ids",
                                   "SetSceneGroupRequest.member_item_ids",
                                   "SetRecordingTracksRequest.track_ids",
                                   "AudioMixerState.recording_track_ids"}));
  EXPECT_EQ(FieldsWhere(is(F::TYPE_BYTES)), std::set<std::string>{"ClientHello.session_token"});
  EXPECT_EQ(FieldsWhere(is(F::TYPE_INT32)),
            (std::set<std::string>{"SceneItemTransform.x", "SceneItemTransform.y"}));
  EXPECT_EQ(FieldsWhere([](const F& f) { return f.type() == F::TYPE_MESSAGE && f.is_repeated(); })
                .size(),
            17u);
  // Together with the two repeated checks above, this leaves strings and messages as the only
  // repeated element types: no repeated numbers, bools, enums or bytes.
  EXPECT_EQ(FieldsWhere([](const F& f) {
              return f.is_repeated() && f.type() != F::TYPE_MESSAGE && f.type() != F::TYPE_STRING;
            }),
            std::set<std::string>{});

  // Bool, enum, uint32 and uint64 are neither banned nor counted in this test, so a new field of
  // one of those types shows up in the total of 513 instead.
  for (F::Type banned : {F::TYPE_SINT32, F::TYPE_SINT64, F::TYPE_FIXED32, F::TYPE_FIXED64,
                         F::TYPE_SFIXED32, F::TYPE_SFIXED64, F::TYPE_DOUBLE, F::TYPE_GROUP}) {
    EXPECT_EQ(FieldsWhere(is(banned)), std::set<std::string>{}) << F::TypeName(banned);
  }
  // Units live in the names: every int64 is a Unix time in ms, every float a level in dB.
  for (const std::string& name : FieldsWhere(is(F::TYPE_INT64))) {
    // The name has the form "Message.field", so a suffix check looks at the end of the field name
    // whatever the message is called.
    EXPECT_TRUE(EndsWith(name, "_unix_ms")) << name;
  }
  for (const std::string& name : FieldsWhere(is(F::TYPE_FLOAT))) {
    EXPECT_TRUE(EndsWith(name, "_db")) << name;
  }
}

// Explicit presence is what lets "absent" mean "leave unchanged"; everywhere else a zero value
// and an absent field are the same thing on the wire.
TEST(ControlSchemaFields, ExactlyEightFieldsHaveExplicitPresenceAndFourOneofsAreReal) {
  // Asks for the keyword itself and not for presence in general, because singular message fields
  // and oneof members track presence without it and would swell the set.
  EXPECT_EQ(FieldsWhere([](const pb::FieldDescriptor& f) { return f.has_optional_keyword(); }),
            (std::set<std::string>{
                "SetSceneItemRequest.transform", "SetSceneItemRequest.visible",
                "SetSceneItemRequest.z_order", "SetSceneItemRequest.shape",
                "SetSceneItemRequest.locked", "SetAudioTrackRequest.gain_db",
                "SetAudioTrackRequest.muted", "SetAudioTrackRequest.monitoring"}));

  std::set<std::string> real_oneofs;
  for (int m = 0; m < SchemaFile().message_type_count(); ++m) {
    const pb::Descriptor& message = *SchemaFile().message_type(m);
    // In proto3 each optional field is wrapped in a synthetic oneof, and oneof_decl() lists the
    // real ones first. Stopping at the real count skips the synthetic ones, such as the five that
    // SetSceneItemRequest gets for its five optional fields.
    for (int o = 0; o < message.real_oneof_decl_count(); ++o) {
      real_oneofs.insert(message.name() + "." + message.oneof_decl(o)->name());
    }
  }
  EXPECT_EQ(real_oneofs, (std::set<std::string>{"Envelope.payload", "Request.kind",
                                                "Response.kind", "Event.kind"}));
}

TEST(ControlSchemaMessages, ElevenRequestsHaveNoFields) {
  // Gathers empty messages of every sort, not just requests, so a response or event left without
  // fields fails too, as does adding a field to one of the eleven.
  std::set<std::string> empty;
  for (int m = 0; m < SchemaFile().message_type_count(); ++m) {
    if (SchemaFile().message_type(m)->field_count() == 0) {
      empty.insert(SchemaFile().message_type(m)->name());
    }
  }
  EXPECT_EQ(empty, (std::set<std::string>{
                       "GetVersionRequest", "GetStateRequest", "GetSceneRequest",
                       "GetAudioMixerRequest", "ListScenesRequest", "EnumerateEncodersRequest",
                       "GetVirtualCameraRequest", "StartVirtualCameraRequest",
                       "StopVirtualCameraRequest", "GetSafeIndicatorRequest",
                       "GetOutputsRequest"}));
}

TEST(ControlSchemaEnvelope, CarriesItsHeaderThenOnePayload) {
  // An empty oneof string marks a header field, one that stands outside the payload oneof and can
  // be set with any payload.
  struct FieldCase {
    int number;
    const char* name;
    const char* type;  // message or enum name, or the scalar type name
    const char* oneof;
  };
  const FieldCase cases[] = {
      {1, "message_id", "string", ""},       {2, "correlation_id", "string", ""},
      {3, "protocol", "ProtocolVersion", ""}, {4, "timestamp_unix_ms", "int64", ""},
      {10, "request", "Request", "payload"}, {11, "response", "Response", "payload"},
      {12, "event", "Event", "payload"},
  };
  for (const FieldCase& expected : cases) {
    SCOPED_TRACE(expected.name);
    // Looked up by number because position and number part ways after the gap: field 10 is the
    // fifth declared, at index 4.
    const pb::FieldDescriptor* field = Message("Envelope").FindFieldByNumber(expected.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), expected.name);
    // message_type() is null for a field that is not a message, in which case the scalar's name is
    // used: "string" for message_id, "ProtocolVersion" for protocol.
    EXPECT_EQ(field->message_type() ? field->message_type()->name() : field->type_name(),
              expected.type);
    EXPECT_EQ(field->real_containing_oneof() ? field->real_containing_oneof()->name() : "",
              expected.oneof);
  }
}

// Request member N is answered by Response member N + 1 with the same name and the matching
// message; client_hello is answered by server_hello, and the three output starts share
// StartOutputResponse.
TEST(ControlSchemaRequests, MemberNIsAnsweredByResponseMemberNPlusOne) {
  const pb::Descriptor& request = Message("Request");
  const pb::Descriptor& response = Message("Response");
  // Response has one member more than Request because its field 1 is the error. That extra member
  // is what shifts each answer's number up by one.
  ASSERT_EQ(request.field_count(), 52);
  ASSERT_EQ(response.field_count(), 53);

  const pb::FieldDescriptor& error = *response.field(0);
  EXPECT_EQ(error.number(), 1);
  EXPECT_EQ(error.name(), "error");
  EXPECT_EQ(error.message_type()->name(), "Error");
  // The error stands outside the kind oneof, so setting it does not clear an answer.
  // containing_oneof() also reports synthetic oneofs, so null here rules out the optional keyword
  // as well.
  EXPECT_EQ(error.containing_oneof(), nullptr);

  // Serves twice: it selects the expected type inside the loop, and after it is the complete set
  // of members allowed to use StartOutputResponse.
  const std::set<std::string> output_starts = {"start_recording", "start_stream",
                                               "start_replay_buffer"};
  // Pairs run from request 1 with response 2 up to request 52 with response 53. With the two field
  // counts asserted above, no member of either message is left unpaired.
  for (int n = 1; n <= 52; ++n) {
    const pb::FieldDescriptor* asked = request.FindFieldByNumber(n);
    const pb::FieldDescriptor* answer = response.FindFieldByNumber(n + 1);
    ASSERT_NE(asked, nullptr) << n;
    ASSERT_NE(answer, nullptr) << n + 1;
    SCOPED_TRACE(asked->name());
    // Both types are asserted before message_type() is dereferenced, since it is null for a scalar
    // or enum field.
    ASSERT_EQ(asked->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    ASSERT_EQ(answer->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(asked->real_containing_oneof()->name(), "kind");
    EXPECT_EQ(answer->real_containing_oneof()->name(), "kind");

    const std::string& asked_type = asked->message_type()->name();
    std::string expected_name = asked->name();
    std::string expected_type;
    // The handshake is the one pair whose member names differ, so both sides are spelled out
    // instead of derived.
    if (n == 1) {
      EXPECT_EQ(asked->name(), "client_hello");
      EXPECT_EQ(asked_type, "ClientHello");
      expected_name = "server_hello";
      expected_type = "ServerHello";
    } else if (output_starts.count(asked->name()) != 0) {
      expected_type = "StartOutputResponse";
    } else {
      ASSERT_TRUE(EndsWith(asked_type, "Request")) << asked_type;
      // Drops the 7 characters of "Request" and appends "Response": "PingRequest" has 11
      // characters, keeps the first 4 and becomes "PingResponse". The suffix assertion before it
      // guarantees there are 7 characters to drop.
      expected_type = asked_type.substr(0, asked_type.size() - 7) + "Response";
    }
    EXPECT_EQ(answer->name(), expected_name);
    EXPECT_EQ(answer->message_type()->name(), expected_type);
  }
  // Every StartOutputResponse member answers one of the three starts, and no other member does.
  std::set<std::string> sharing;
  // Starts at index 0 and so includes the error, which is a message too. The loop above has
  // already asserted that the other 52 members are messages, so message_type() is not null here.
  for (int f = 0; f < response.field_count(); ++f) {
    if (response.field(f)->message_type()->name() == "StartOutputResponse") {
      sharing.insert(response.field(f)->name());
    }
  }
  // Response members can be compared with a set of request names because the loop above expects
  // each start's answer to carry the same member name.
  EXPECT_EQ(sharing, output_starts);
}

TEST(ControlSchemaEvents, ThirteenMembersEachCarryingTheEventSequence) {
  // has_timestamp says whether the event's message must have a timestamp_unix_ms field. It is
  // false for three rows: engine_started, engine_stopping and engine_error.
  struct EventCase {
    int number;
    const char* member;
    const char* type;
    bool has_timestamp;
  };
  const EventCase cases[] = {
      {1, "engine_started", "EngineStarted", false},
      {2, "heartbeat", "Heartbeat", true},
      {3, "engine_stopping", "EngineStopping", false},
      {4, "engine_error", "EngineError", false},
      {5, "preview_metrics", "PreviewMetrics", true},
      {6, "scene_changed", "SceneChanged", true},
      {7, "audio_levels", "AudioLevels", true},
      {8, "audio_mixer_changed", "AudioMixerChanged", true},
      {9, "outputs_changed", "OutputsChanged", true},
      {10, "output_stats", "OutputStatsUpdate", true},
      {11, "scenes_changed", "ScenesChanged", true},
      {12, "virtual_camera_changed", "VirtualCameraChanged", true},
      {13, "safe_indicator_changed", "SafeIndicatorChanged", true},
  };
  const pb::Descriptor& event = Message("Event");
  // Thirteen members in total and thirteen distinct numbers found below leave no room for an event
  // missing from the table.
  ASSERT_EQ(event.field_count(), 13);
  for (const EventCase& expected : cases) {
    SCOPED_TRACE(expected.member);
    const pb::FieldDescriptor* member = event.FindFieldByNumber(expected.number);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->name(), expected.member);
    ASSERT_NE(member->message_type(), nullptr);
    EXPECT_EQ(member->message_type()->name(), expected.type);
    EXPECT_EQ(member->real_containing_oneof()->name(), "kind");

    // Found by name, so the field's number may differ from event to event; only its name and its
    // uint64 type are fixed. A new event message needs this field before it can join the table.
    const pb::FieldDescriptor* sequence = member->message_type()->FindFieldByName("event_sequence");
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->type(), pb::FieldDescriptor::TYPE_UINT64);
    const pb::FieldDescriptor* timestamp =
        member->message_type()->FindFieldByName("timestamp_unix_ms");
    // Works in both directions: an event that gains a timestamp fails just like one that loses it,
    // until its row is changed.
    EXPECT_EQ(timestamp != nullptr, expected.has_timestamp);
    // Null is the expected result for the rows without a timestamp, so the type is checked only
    // when the field exists.
    if (timestamp != nullptr) {
      EXPECT_EQ(timestamp->type(), pb::FieldDescriptor::TYPE_INT64);
    }
  }
}

}  // namespace
