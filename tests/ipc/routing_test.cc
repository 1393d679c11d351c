// Routing: every request kind, sent through the dispatcher, reaches its own handler. Each kind's
// request is filled with plain non-default values, dispatched on a handshaken session, and the
// reply and the controller calls compared with those of the handler called directly; a kind
// wired to a neighbour's handler (a scene removal answered by the collection removal) answers
// differently or calls another slot.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {

using namespace quarnelo::testing;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Every field set to a plain value that is not the default: strings "v1", numbers 1, booleans
// true, enumerations their second value, one element in repeated fields, nested messages filled
// the same way down to `depth`.
void Fill(Message& message, int depth) {
  // The fields are walked through reflection, so a field added to the schema is filled here
  // without an edit, and a kind added later needs a table row but no filling code.
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Setting one member of a oneof clears the others, so just the first declared member is
    // filled. Without this the last member would win. A proto3 optional field sits alone in a
    // oneof of its own at index 0 and is therefore still set.
    if (field->containing_oneof() != nullptr && field->index_in_oneof() != 0) continue;
    // The Set calls of reflection accept singular fields and the Add calls repeated ones, and the
    // library aborts on a mismatch. Each case below therefore picks its call by this flag.
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        repeated ? reflection->AddString(&message, field, "v1") : reflection->SetString(&message, field, "v1");
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        repeated ? reflection->AddInt32(&message, field, 1) : reflection->SetInt32(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        repeated ? reflection->AddInt64(&message, field, 1) : reflection->SetInt64(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        repeated ? reflection->AddUInt32(&message, field, 1) : reflection->SetUInt32(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        repeated ? reflection->AddUInt64(&message, field, 1) : reflection->SetUInt64(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        repeated ? reflection->AddFloat(&message, field, 1) : reflection->SetFloat(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        repeated ? reflection->AddDouble(&message, field, 1) : reflection->SetDouble(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // The index counts declaration order, not the enum's numbers: index 1 is the second
        // declared value, whatever its number. An enum with a single value falls back to index 0,
        // because index 1 would be out of range.
        const auto* value = field->enum_type()->value(field->enum_type()->value_count() > 1 ? 1 : 0);
        repeated ? reflection->AddEnum(&message, field, value) : reflection->SetEnum(&message, field, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The depth bound ends the recursion for message types that contain themselves. At depth 0
        // the scalars of a message are still set but its message fields stay absent.
        if (depth > 0) {
          // MutableMessage marks the nested message as present even if it has no fields of its
          // own, and AddMessage appends exactly one element. Handlers that test for presence
          // therefore see the field as sent.
          Fill(repeated ? *reflection->AddMessage(&message, field)
                        : *reflection->MutableMessage(&message, field),
               depth - 1);
        }
        break;
    }
  }
}

// One complete set of controllers for a single run. The fakes record their calls and hold state
// that slots may change, so a set shared by two runs would mix their call lists.
struct Fakes {
  FakeSceneController scene;
  FakeAudioController audio;
  FakeOutputController output;
  FakePreviewController preview;
  FakeVirtualCameraController camera;
  FakeSafeIndicatorController indicator;
  FakeRemoteControlController remote;

  // The dispatcher receives pointers to members of this object, so the object must stay in place
  // and outlive the last call made through the dispatcher.
  void Attach(ControlDispatcher& dispatcher) {
    dispatcher.SetSceneController(&scene);
    dispatcher.SetAudioController(&audio);
    dispatcher.SetOutputController(&output);
    dispatcher.SetPreviewController(&preview);
    dispatcher.SetVirtualCameraController(&camera);
    dispatcher.SetSafeIndicatorController(&indicator);
    dispatcher.SetRemoteControlController(&remote);
  }
  // Every slot call, each line named after its controller.
  Calls All() const {
    // The list is grouped by controller in the fixed order below. Order within one controller is
    // kept, but the interleaving of calls to different controllers is not visible in it.
    Calls all;
    const auto add = [&](std::string_view owner, const Calls& calls) {
      // The prefix keeps equal slot names of two controllers apart: a recorded "GetScene()" of the
      // scene fake becomes "scene.GetScene()".
      for (const std::string& call : calls) all.push_back(std::string(owner) + "." + call);
    };
    add("scene", scene.calls);
    add("audio", audio.calls);
    add("output", output.calls);
    add("preview", preview.calls);
    add("camera", camera.calls);
    add("indicator", indicator.calls);
    add("remote", remote.calls);
    return all;
  }
};

using Direct = std::function<DispatchResult(ControlDispatcher&, const pb::Envelope&)>;

// Turns a handler and a request accessor, both given as member pointers at compile time, into a
// plain function with one common signature. The ping row becomes dispatcher.HandlePing(envelope,
// envelope.request().ping()).
template <auto Handler, auto Kind>
DispatchResult DirectCall(ControlDispatcher& dispatcher, const pb::Envelope& envelope) {
  // The accessor runs on the same envelope that the handler receives, so the handler sees the
  // envelope and its inner request just as they were filled.
  return (dispatcher.*Handler)(envelope, (envelope.request().*Kind)());
}

// Shorthand for the address of the instantiated function, which converts to Direct in the table.
// The auto parameters need members that are not overloaded, since an overloaded name has no single
// type to deduce.
template <auto Handler, auto Kind>
constexpr auto Direct_ = &DirectCall<Handler, Kind>;

// One row of the table: the request kind to dispatch and the handler call expected to give the
// same outcome.
struct Route {
  // A KindCase value equals the field number of its oneof member. The test relies on this when it
  // looks up the field descriptor by kind.
  pb::Request::KindCase kind;
  Direct direct;
};

// What one run left behind: the reply's kind and error, and the controller calls.
struct Outcome {
  // Kind and code are read through the response's accessors, so a reply without an error
  // contributes the default code and an empty message.
  pb::Response::KindCase kind;
  pb::ErrorCode code;
  std::string message;
  Calls calls;
  // The defaulted comparison covers each member, so a member added to Outcome joins the check
  // without further code.
  bool operator==(const Outcome&) const = default;
};

// Builds the request for a kind known only by its number, by selecting the oneof member through
// reflection instead of a generated setter.
pb::Envelope FilledRequest(pb::Request::KindCase kind) {
  pb::Envelope envelope = RequestEnvelope("route");
  const FieldDescriptor* field = pb::Request::descriptor()->FindFieldByNumber(kind);
  // MutableMessage selects this member of the oneof, so kind_case() reports the wanted kind even
  // for a request without fields. Depth 3 fills the request itself and up to three levels of
  // messages nested in it.
  Fill(*envelope.mutable_request()->GetReflection()->MutableMessage(envelope.mutable_request(), field), 3);
  return envelope;
}

// Runs one call against a new dispatcher and new fakes. Both runs of a row start from the same
// state, so a slot that changes a fake in the dispatched run cannot alter the direct one.
Outcome OutcomeOf(const std::function<DispatchResult(ControlDispatcher&)>& call) {
  // Declared before the dispatcher so that it is destroyed after it; the dispatcher holds pointers
  // into this object.
  Fakes fakes;
  ControlDispatcher dispatcher = MakeDispatcher();
  fakes.Attach(dispatcher);
  const DispatchResult result = call(dispatcher);
  const pb::Response& response = result.reply.response();
  // The strings and calls are copied into the Outcome, because the reply and the fakes end with
  // this function.
  return {response.kind_case(), response.error().code(), response.error().message(), fakes.All()};
}

TEST(RoutingTest, EveryRequestKindReachesItsOwnHandler) {
  // Rows are checked independently, so their order does not matter. A row must name the handler
  // and the accessor of its own kind; a missing row is caught by the loop at the end of the test.
  const Route routes[] = {
      {pb::Request::kPing, Direct_<&ControlDispatcher::HandlePing, &pb::Request::ping>},
      {pb::Request::kGetVersion, Direct_<&ControlDispatcher::HandleGetVersion, &pb::Request::get_version>},
      {pb::Request::kGetState, Direct_<&ControlDispatcher::HandleGetState, &pb::Request::get_state>},
      {pb::Request::kStartPreview, Direct_<&ControlDispatcher::HandleStartPreview, &pb::Request::start_preview>},
      {pb::Request::kStopPreview, Direct_<&ControlDispatcher::HandleStopPreview, &pb::Request::stop_preview>},
      {pb::Request::kEnumerateCaptureSources,
       [](ControlDispatcher& dispatcher, const pb::Envelope& envelope) {
         // This handler takes the negotiated minor as a third argument, so the shared template
         // does not fit. The 19 must stay equal to the negotiated_minor set on the session below,
         // because the listing depends on it and the two runs could otherwise differ.
         return dispatcher.HandleEnumerateCaptureSources(
             envelope, envelope.request().enumerate_capture_sources(), 19);
       }},
      {pb::Request::kAddSceneItem, Direct_<&ControlDispatcher::HandleAddSceneItem, &pb::Request::add_scene_item>},
      {pb::Request::kRemoveSceneItem, Direct_<&ControlDispatcher::HandleRemoveSceneItem, &pb::Request::remove_scene_item>},
      {pb::Request::kSetSceneItem, Direct_<&ControlDispatcher::HandleSetSceneItem, &pb::Request::set_scene_item>},
      {pb::Request::kGetScene, Direct_<&ControlDispatcher::HandleGetScene, &pb::Request::get_scene>},
      {pb::Request::kEnumerateAudioDevices, Direct_<&ControlDispatcher::HandleEnumerateAudioDevices, &pb::Request::enumerate_audio_devices>},
      {pb::Request::kAddAudioTrack, Direct_<&ControlDispatcher::HandleAddAudioTrack, &pb::Request::add_audio_track>},
      {pb::Request::kRemoveAudioTrack, Direct_<&ControlDispatcher::HandleRemoveAudioTrack, &pb::Request::remove_audio_track>},
      {pb::Request::kSetAudioTrack, Direct_<&ControlDispatcher::HandleSetAudioTrack, &pb::Request::set_audio_track>},
      {pb::Request::kGetAudioMixer, Direct_<&ControlDispatcher::HandleGetAudioMixer, &pb::Request::get_audio_mixer>},
      {pb::Request::kEnumerateEncoders, Direct_<&ControlDispatcher::HandleEnumerateEncoders, &pb::Request::enumerate_encoders>},
      {pb::Request::kStartRecording, Direct_<&ControlDispatcher::HandleStartRecording, &pb::Request::start_recording>},
      {pb::Request::kStartStream, Direct_<&ControlDispatcher::HandleStartStream, &pb::Request::start_stream>},
      {pb::Request::kStopOutput, Direct_<&ControlDispatcher::HandleStopOutput, &pb::Request::stop_output>},
      {pb::Request::kGetOutputs, Direct_<&ControlDispatcher::HandleGetOutputs, &pb::Request::get_outputs>},
      {pb::Request::kListScenes, Direct_<&ControlDispatcher::HandleListScenes, &pb::Request::list_scenes>},
      {pb::Request::kCreateScene, Direct_<&ControlDispatcher::HandleCreateScene, &pb::Request::create_scene>},
      {pb::Request::kRemoveScene, Direct_<&ControlDispatcher::HandleRemoveScene, &pb::Request::remove_scene>},
      {pb::Request::kSwitchScene, Direct_<&ControlDispatcher::HandleSwitchScene, &pb::Request::switch_scene>},
      {pb::Request::kSetCanvasBackground, Direct_<&ControlDispatcher::HandleSetCanvasBackground, &pb::Request::set_canvas_background>},
      {pb::Request::kSetSceneItemFilters, Direct_<&ControlDispatcher::HandleSetSceneItemFilters, &pb::Request::set_scene_item_filters>},
      {pb::Request::kSetAudioTrackFilters, Direct_<&ControlDispatcher::HandleSetAudioTrackFilters, &pb::Request::set_audio_track_filters>},
      {pb::Request::kGetRemoteControl, Direct_<&ControlDispatcher::HandleGetRemoteControl, &pb::Request::get_remote_control>},
      {pb::Request::kSetRemoteControl, Direct_<&ControlDispatcher::HandleSetRemoteControl, &pb::Request::set_remote_control>},
      {pb::Request::kSetStudioMode, Direct_<&ControlDispatcher::HandleSetStudioMode, &pb::Request::set_studio_mode>},
      {pb::Request::kSetPreviewScene, Direct_<&ControlDispatcher::HandleSetPreviewScene, &pb::Request::set_preview_scene>},
      {pb::Request::kTransition, Direct_<&ControlDispatcher::HandleTransition, &pb::Request::transition>},
      {pb::Request::kStartReplayBuffer, Direct_<&ControlDispatcher::HandleStartReplayBuffer, &pb::Request::start_replay_buffer>},
      {pb::Request::kSaveReplay, Direct_<&ControlDispatcher::HandleSaveReplay, &pb::Request::save_replay>},
      {pb::Request::kSetSceneGroup, Direct_<&ControlDispatcher::HandleSetSceneGroup, &pb::Request::set_scene_group>},
      {pb::Request::kSetSceneTransition, Direct_<&ControlDispatcher::HandleSetSceneTransition, &pb::Request::set_scene_transition>},
      {pb::Request::kSetRecordingTracks, Direct_<&ControlDispatcher::HandleSetRecordingTracks, &pb::Request::set_recording_tracks>},
      {pb::Request::kCreateSceneCollection, Direct_<&ControlDispatcher::HandleCreateSceneCollection, &pb::Request::create_scene_collection>},
      {pb::Request::kRenameSceneCollection, Direct_<&ControlDispatcher::HandleRenameSceneCollection, &pb::Request::rename_scene_collection>},
      {pb::Request::kDuplicateSceneCollection, Direct_<&ControlDispatcher::HandleDuplicateSceneCollection, &pb::Request::duplicate_scene_collection>},
      {pb::Request::kRemoveSceneCollection, Direct_<&ControlDispatcher::HandleRemoveSceneCollection, &pb::Request::remove_scene_collection>},
      {pb::Request::kSwitchSceneCollection, Direct_<&ControlDispatcher::HandleSwitchSceneCollection, &pb::Request::switch_scene_collection>},
      {pb::Request::kExportSceneCollection, Direct_<&ControlDispatcher::HandleExportSceneCollection, &pb::Request::export_scene_collection>},
      {pb::Request::kImportSceneCollection, Direct_<&ControlDispatcher::HandleImportSceneCollection, &pb::Request::import_scene_collection>},
      {pb::Request::kMeasureUpload, Direct_<&ControlDispatcher::HandleMeasureUpload, &pb::Request::measure_upload>},
      {pb::Request::kGetVirtualCamera, Direct_<&ControlDispatcher::HandleGetVirtualCamera, &pb::Request::get_virtual_camera>},
      {pb::Request::kStartVirtualCamera, Direct_<&ControlDispatcher::HandleStartVirtualCamera, &pb::Request::start_virtual_camera>},
      {pb::Request::kStopVirtualCamera, Direct_<&ControlDispatcher::HandleStopVirtualCamera, &pb::Request::stop_virtual_camera>},
      {pb::Request::kGetSafeIndicator, Direct_<&ControlDispatcher::HandleGetSafeIndicator, &pb::Request::get_safe_indicator>},
      {pb::Request::kSetSafeIndicator, Direct_<&ControlDispatcher::HandleSetSafeIndicator, &pb::Request::set_safe_indicator>},
  };
  // Collects the field numbers of the rows, for the completeness check after the loop.
  std::set<int> routed;
  for (const Route& route : routes) {
    const FieldDescriptor* field = pb::Request::descriptor()->FindFieldByNumber(route.kind);
    // An unknown number would give a null descriptor, which the trace line and FilledRequest would
    // then dereference, so the test stops here.
    ASSERT_NE(field, nullptr);
    SCOPED_TRACE(field->name());
    routed.insert(route.kind);
    const pb::Envelope request = FilledRequest(route.kind);
    const Outcome dispatched = OutcomeOf([&](ControlDispatcher& dispatcher) {
      // Each dispatched run gets its own session, so nothing a handler leaves in it reaches the
      // next row.
      SessionState session;
      session.handshaken = true;
      session.negotiated_minor = 19;
      return dispatcher.Handle(request, session);
    });
    // The same request object is used for both runs, so a difference between the outcomes comes
    // from the routing and not from the input.
    const Outcome direct = OutcomeOf([&](ControlDispatcher& dispatcher) {
      return route.direct(dispatcher, request);
    });
    // Equality covers the reply's kind, error code, error message and the controller calls.
    // Payload fields of a successful reply are not part of it; the handler tests check those.
    EXPECT_EQ(dispatched, direct) << "dispatched: " << dispatched.message << " / direct: "
                                  << direct.message;
  }
  // Every kind but the two that need a session's or the engine's state of their own.
  const auto* kinds = pb::Request::descriptor()->oneof_decl(0);
  for (int i = 0; i < kinds->field_count(); ++i) {
    const FieldDescriptor* field = kinds->field(i);
    if (field->number() == pb::Request::kClientHello || field->number() == pb::Request::kShutdown) {
      continue;
    }
    // A kind added to the schema without a row fails here with its name. The check is an
    // expectation, so one run reports each missing kind.
    EXPECT_TRUE(routed.contains(field->number())) << field->name() << " has no row";
  }
}

}  // namespace
}  // namespace quarnelo::ipc
