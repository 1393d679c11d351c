// The 28 requests on the recording fakes of the control interfaces: what each answers, which
// engine calls it makes, and how it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "remote/remote_control.h"
#include "support/fake_controllers.h"

namespace quarnelo::remote {
namespace {

using Json = nlohmann::json;
using Calls = std::vector<std::string>;

// Stands in for the hotkey bridge. It records the name before looking it up, so a call shows in
// the expected list even when the name is unknown. A name that is missing from the map and one
// mapped to false both return false, which is why the two cases in Actions expect the same 600.
class FakeHotkeys : public RemoteHotkeyBridge {
 public:
  std::map<std::string, bool> actions;  // name -> result
  Calls calls;
  bool TriggerHotkey(const std::string& name) override {
    calls.push_back("TriggerHotkey(\"" + name + "\")");
    auto found = actions.find(name);
    return found != actions.end() && found->second;
  }
};

// The tests use kind 1 for recordings, 2 for streams and 3 for replay buffers. State 2 is the one
// that status requests report as active, and state 1 is used for an output that is still starting.
// Duration and bytes matter only to the status cases, hence the zero defaults.
ipc::OutputInfo Output(std::string id, std::uint32_t kind, std::uint32_t state,
                       std::uint64_t duration = 0, std::uint64_t bytes = 0) {
  ipc::OutputInfo info;
  info.output_id = std::move(id);
  info.kind = kind;
  info.state = state;
  info.stats.duration_ms = duration;
  info.stats.bytes_written = bytes;
  return info;
}

// The gain is in decibels. The track id is what the requests call inputUuid, and the display name
// is what they call inputName.
ipc::AudioTrack Track(std::string id, ipc::AudioDeviceKind kind, std::string name, float gain,
                      bool muted) {
  ipc::AudioTrack track;
  track.track_id = std::move(id);
  track.kind = kind;
  track.display_name = std::move(name);
  track.gain_db = gain;
  track.muted = muted;
  return track;
}

// The id answers to sceneItemIdString. The numeric sceneItemId is not stored here: the expected
// answers take it from the item's place in the list.
ipc::SceneItem Item(std::string id, std::string name, bool visible, std::uint32_t z) {
  ipc::SceneItem item;
  item.item_id = std::move(id);
  item.display_name = std::move(name);
  item.visible = visible;
  item.z_order = z;
  return item;
}

// Three scenes (two share a name), two items, three mixer tracks, every fake installed.
struct Rig {
  // Hands the control service pointers to the sibling members, so a Rig has to stay where it was
  // built. A copied or moved one would still point at the fakes of the old object.
  Rig() {
    // The active id "s2" is set separately from the list. A case can therefore make the two
    // disagree, as the one with the id "gone" does.
    scene.scenes = {{"s1", "Intro", false, false, 0},
                    {"s2", "Main", true, false, 2},
                    {"s3", "Main", false, false, 0}};
    scene.active_scene_id = "s2";
    scene.scene.items = {Item("item-a", "Camera", true, 0), Item("item-b", "Logo", false, 1)};
    // Mic starts muted at -6 dB and Desktop starts unmuted at 0 dB, so the toggle tests can check
    // both directions: Mic turns to false and Desktop to true.
    audio.mixer.tracks = {Track("t-desk", ipc::AudioDeviceKind::kSystemOutput, "Desktop", 0, false),
                          Track("t-mic", ipc::AudioDeviceKind::kMicrophone, "Mic", -6, true),
                          Track("t-src", ipc::AudioDeviceKind::kSceneSource, "Clip", 3, false)};
    control.SetControllers(&scene, &audio, &output, &hotkeys);
  }

  // What one request gave back. The code starts at 100 and the comment empty because HandleRequest
  // takes both by reference, so a handler that leaves them untouched reads as a success.
  struct Answer {
    std::uint16_t code = 100;
    std::string comment;
    Json data;
  };
  // Sends one request straight to the service, without a socket or a session. Calls pile up in the
  // fakes across several Ask calls on the same Rig, since nothing here clears them.
  Answer Ask(const std::string& type, const Json& data = Json::object()) {
    Answer answer;
    answer.data = control.HandleRequest(type, data, answer.code, answer.comment);
    return answer;
  }
  // Every call the fakes saw: scene, audio, output, then the bridge.
  Calls AllCalls() const {
    // The lists are joined fake by fake, so the result does not show how calls to different fakes
    // interleaved. The order within one fake is the real one, and that is enough here because no
    // expected list mixes two fakes.
    Calls all = scene.calls;
    all.insert(all.end(), audio.calls.begin(), audio.calls.end());
    all.insert(all.end(), output.calls.begin(), output.calls.end());
    all.insert(all.end(), hotkeys.calls.begin(), hotkeys.calls.end());
    return all;
  }

  testing::FakeSceneController scene;
  testing::FakeAudioController audio;
  testing::FakeOutputController output;
  FakeHotkeys hotkeys;
  // Declared after the fakes so that it is destroyed before them. In the other order the service
  // would for a moment hold pointers to fakes that are already gone.
  RemoteControl control;
};

// Inheriting from Rig lets a test use the fakes and Ask directly. GoogleTest builds a new object
// for each test, so the call lists start empty.
class RemoteRequestsTest : public ::testing::Test, public Rig {};

// One row of a table: the request, how to prepare the fakes, and the full expected outcome,
// including the exact engine calls.
struct Case {
  std::string name;
  std::string type;
  // Writing {} in a row gives a null value here and not an empty object. RunCases turns it into an
  // empty object before sending.
  Json data;
  // Runs after the Rig constructor, so it can override the default scenes, tracks and outputs. A
  // nullptr leaves the defaults as they are.
  std::function<void(testing::FakeSceneController&, testing::FakeAudioController&,
                     testing::FakeOutputController&, FakeHotkeys&)>
      setup;
  std::uint16_t code;
  std::string comment;
  Json response;  // null: no response data
  // The complete call sequence. An empty list states that the request was answered before any fake
  // was called.
  Calls calls;
};

using Arrange = decltype(Case::setup);

// Gives every row its own Rig, so state changed or calls recorded by one row cannot leak into the
// next. The checks are non-fatal, so one bad row does not hide the others, and the trace names the
// row that failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fixture;
    // A row with nullptr holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.setup) c.setup(fixture.scene, fixture.audio, fixture.output, fixture.hotkeys);
    const auto answer = fixture.Ask(c.type, c.data.is_null() ? Json::object() : c.data);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.comment, c.comment);
    // Compares the whole JSON value, so an extra key fails as much as a missing one. The order of
    // keys in an object does not matter, and a row expecting null fails if a refused request still
    // returns data.
    EXPECT_EQ(answer.data, c.response) << answer.data.dump();
    // Compares exact sequences, so a redundant lookup or a changed order of engine calls fails the
    // row even when the answer is right.
    EXPECT_EQ(fixture.AllCalls(), c.calls);
  }
}

// Sets the fake's fields directly and not through a request, so the setup adds nothing to the
// recorded calls. An empty preview id stands for studio mode with nothing staged.
Arrange StudioMode(std::string preview) {
  // Captures by value because the lambda runs later, inside RunCases, when the argument no longer
  // exists. The auto parameters let it leave the unused fakes unnamed.
  return [preview](auto& scene, auto&, auto&, auto&) {
    scene.studio_mode = true;
    scene.preview_scene_id = preview;
  };
}

// Replaces the whole output list. The order of the vector is kept, so rows can place the wanted
// output between others and show that it is picked by kind and state, not by position.
Arrange Outputs(std::vector<ipc::OutputInfo> outputs) {
  return [outputs](auto&, auto&, auto& output, auto&) { output.outputs = outputs; };
}

// Makes the engine method named by slot fail with the given message. Rows expect that message
// unchanged as the answer's comment, while the code "engine.fault" appears in no expected answer.
Arrange Fails(std::string slot, std::string message) {
  return [slot, message](auto& scene, auto& audio, auto& output, auto&) {
    const Error error("engine.fault", message);
    // The same error goes to all three fakes, so a row names just the method and need not say
    // which fake owns it.
    scene.errors[slot] = error;
    audio.errors[slot] = error;
    output.errors[slot] = error;
  };
}

TEST_F(RemoteRequestsTest, GetVersionListsTheRequestsInOrder) {
  const Answer answer = Ask("GetVersion");
  EXPECT_EQ(answer.code, 100);
  // A JSON array compares element by element, so the order below is part of the check. A new
  // request has to be added here at the same position the service lists it.
  const Json expected_names = {
      "GetVersion",           "GetSceneList",         "GetCurrentProgramScene",
      "SetCurrentProgramScene", "GetSceneItemList",   "SetSceneItemEnabled",
      "GetStreamStatus",      "StartStream",          "StopStream",
      "ToggleStream",         "GetRecordStatus",      "StartRecord",
      "StopRecord",           "ToggleRecord",         "GetInputList",
      "GetInputMute",         "SetInputMute",         "ToggleInputMute",
      "GetInputVolume",       "SetInputVolume",       "TriggerHotkeyByName",
      "GetStudioModeEnabled", "SetStudioModeEnabled", "TriggerStudioModeTransition",
      "GetCurrentPreviewScene", "SetCurrentPreviewScene", "SaveReplayBuffer",
      "GetReplayBufferStatus"};
  EXPECT_EQ(answer.data,
            (Json{{"obsVersion", "30.0.0"},
                  {"obsWebSocketVersion", "5.5.0"},
                  {"rpcVersion", 1},
                  {"platform", "linux"},
                  {"platformDescription", "Zorvi Quarnelo"},
                  {"availableRequests", expected_names},
                  {"supportedImageFormats", Json::array()}}));
  // This has to come before the loop below, which sends every listed request and so fills the call
  // lists.
  EXPECT_TRUE(AllCalls().empty());
  // Every listed request is implemented (none answers 204).
  for (const auto& name : expected_names) {
    SCOPED_TRACE(name.get<std::string>());
    // The requests go out without data, so many of them fail with 300 or another code. That is
    // fine here, because 204 is the one code that means the name has no handler.
    EXPECT_NE(Ask(name.get<std::string>()).code, 204);
  }
}

// Covers the service when SetControllers was never called. The three groups hold 10, 10 and 6
// requests; TriggerHotkeyByName and GetVersion are checked apart because they do not answer 700,
// which makes 28 in all.
TEST(RemoteRequestsMissingTest, RequestsWithoutTheirControllerFailWith700) {
  RemoteControl control;  // no controllers at all
  // Maps the expected comment to the requests that give it, so each subsystem's text is written
  // once.
  const std::map<std::string, std::vector<std::string>> groups = {
      {"This engine has no capture subsystem",
       {"GetSceneList", "GetCurrentProgramScene", "SetCurrentProgramScene", "GetSceneItemList",
        "SetSceneItemEnabled", "GetStudioModeEnabled", "SetStudioModeEnabled",
        "TriggerStudioModeTransition", "GetCurrentPreviewScene", "SetCurrentPreviewScene"}},
      {"This engine has no output subsystem",
       {"GetStreamStatus", "StartStream", "StopStream", "ToggleStream", "GetRecordStatus",
        "StartRecord", "StopRecord", "ToggleRecord", "SaveReplayBuffer", "GetReplayBufferStatus"}},
      {"This engine has no audio subsystem",
       {"GetInputList", "GetInputMute", "SetInputMute", "ToggleInputMute", "GetInputVolume",
        "SetInputVolume"}},
  };
  for (const auto& [comment, types] : groups) {
    for (const std::string& type : types) {
      SCOPED_TRACE(type);
      std::uint16_t code = 100;
      std::string text;
      // Even a request missing its required fields reports the missing controller first.
      EXPECT_TRUE(control.HandleRequest(type, Json::object(), code, text).is_null());
      EXPECT_EQ(code, 700);
      EXPECT_EQ(text, comment);
    }
  }
  // A missing bridge is reported as an unknown action: 600 with the action's name, not 700. Names
  // that would start or stop a recording get no special treatment.
  for (const char* action : {"OBSBasic.StartRecording", "OBSBasic.StopRecording", "anything"}) {
    SCOPED_TRACE(action);
    std::uint16_t code = 100;
    std::string text;
    (void)control.HandleRequest("TriggerHotkeyByName", {{"hotkeyName", action}}, code, text);
    EXPECT_EQ(code, 600);
    EXPECT_EQ(text, std::string("There is no action called ") + action);
  }
  std::uint16_t code = 100;
  std::string text;
  // GetVersion describes the service itself and needs no controller, so it still succeeds.
  EXPECT_EQ(control.HandleRequest("GetVersion", Json::object(), code, text)["platform"], "linux");
  EXPECT_EQ(code, 100);
}

TEST(RemoteRequestsCases, UnknownTypesFailWith204) {
  // Matching is exact: "getversion" fails on case alone, and the empty string is handled like any
  // other unknown name.
  for (const std::string type : {"", "getversion", "GetStats", "StartVirtualCam"}) {
    SCOPED_TRACE(type);
    // No controllers are installed, so an unknown name has to be told apart from a missing
    // subsystem, which would give 700.
    RemoteControl control;
    std::uint16_t code = 100;
    std::string comment;
    EXPECT_TRUE(control.HandleRequest(type, Json::object(), code, comment).is_null());
    EXPECT_EQ(code, 204);
    // The type is inserted as sent. For the empty string the text therefore reads "does not
    // implement . Ask", with a blank before the full stop.
    EXPECT_EQ(comment,
              "This server does not implement " + type + ". Ask for GetVersion to see what it does.");
  }
}

// Required fields are checked before the engine is asked, so the 300 rows expect no calls. A value
// of the wrong type counts as missing: sceneName 7 gives 300, not 600. Names are resolved through
// ListScenes to an id, and the engine is then given that id. Engine failures give 700, except for
// SetSceneItem, where they give 600 like an item that was not found.
TEST(RemoteRequestsCases, Scenes) {
  // sceneIndex is the count minus one minus the position, so three scenes get 2, 1 and 0. When the
  // active id matches no scene, the program keys are left out, while the preview keys stay as
  // empty strings. Item positions are valid from 0 to count minus one: with two items, 1 finds
  // "item-b" and 2 gives 600, as do -1, 0.5 and a number too large for int64. An id string is
  // passed on without being looked up, so "old" reaches SetSceneItem and the engine refuses it.
  RunCases({
      {"scene list: indexes count down, preview fields empty even in studio mode", "GetSceneList",
       {}, StudioMode("s1"), 100, "",
       {{"scenes",
         {{{"sceneName", "Intro"}, {"sceneUuid", "s1"}, {"sceneIndex", 2}},
          {{"sceneName", "Main"}, {"sceneUuid", "s2"}, {"sceneIndex", 1}},
          {{"sceneName", "Main"}, {"sceneUuid", "s3"}, {"sceneIndex", 0}}}},
        {"currentProgramSceneName", "Main"},
        {"currentProgramSceneUuid", "s2"},
        {"currentPreviewSceneName", ""},
        {"currentPreviewSceneUuid", ""}},
       {"ListScenes()", "GetActiveSceneId()"}},
      {"scene list without an active scene", "GetSceneList", {},
       [](auto& scene, auto&, auto&, auto&) { scene.active_scene_id = "gone"; }, 100, "",
       {{"scenes",
         {{{"sceneName", "Intro"}, {"sceneUuid", "s1"}, {"sceneIndex", 2}},
          {{"sceneName", "Main"}, {"sceneUuid", "s2"}, {"sceneIndex", 1}},
          {{"sceneName", "Main"}, {"sceneUuid", "s3"}, {"sceneIndex", 0}}}},
        {"currentPreviewSceneName", ""},
        {"currentPreviewSceneUuid", ""}},
       {"ListScenes()", "GetActiveSceneId()"}},
      {"program scene", "GetCurrentProgramScene", {}, nullptr, 100, "",
       {{"currentProgramSceneName", "Main"},
        {"currentProgramSceneUuid", "s2"},
        {"sceneName", "Main"},
        {"sceneUuid", "s2"}},
       {"GetActiveSceneId()", "ListScenes()"}},
      {"no program scene", "GetCurrentProgramScene", {},
       [](auto& scene, auto&, auto&, auto&) { scene.active_scene_id.clear(); }, 600,
       "No scene is active", nullptr, {"GetActiveSceneId()", "ListScenes()"}},
      {"switch to a shared name takes the first", "SetCurrentProgramScene",
       {{"sceneName", "Main"}}, nullptr, 100, "", nullptr,
       {"ListScenes()", "SwitchScene(\"s2\", 1, 0)"}},
      {"switch without a name", "SetCurrentProgramScene", {}, nullptr, 300,
       "sceneName is required", nullptr, {}},
      {"switch with an empty name", "SetCurrentProgramScene", {{"sceneName", ""}}, nullptr, 300,
       "sceneName is required", nullptr, {}},
      {"switch to an unknown name", "SetCurrentProgramScene", {{"sceneName", "Outro"}}, nullptr,
       600, "There is no scene called Outro", nullptr, {"ListScenes()"}},
      {"switch refused by the engine", "SetCurrentProgramScene", {{"sceneName", "Intro"}},
       Fails("SwitchScene", "A stinger transition is already playing"), 700,
       "A stinger transition is already playing", nullptr,
       {"ListScenes()", "SwitchScene(\"s1\", 1, 0)"}},
      {"item list", "GetSceneItemList", {{"sceneName", "ignored"}}, nullptr, 100, "",
       {{"sceneItems",
         {{{"sceneItemId", 0},
           {"sceneItemIdString", "item-a"},
           {"sourceName", "Camera"},
           {"sceneItemEnabled", true},
           {"sceneItemIndex", 0},
           {"inputKind", "zorvi_source"}},
          {{"sceneItemId", 1},
           {"sceneItemIdString", "item-b"},
           {"sourceName", "Logo"},
           {"sceneItemEnabled", false},
           {"sceneItemIndex", 1},
           {"inputKind", "zorvi_source"}}}}},
       {"GetScene()"}},
      {"show an item by position", "SetSceneItemEnabled",
       {{"sceneItemId", 1}, {"sceneItemEnabled", true}}, nullptr, 100, "", nullptr,
       {"GetScene()", "SetSceneItem(\"item-b\")"}},
      {"hide an item by id string (wins over the position)", "SetSceneItemEnabled",
       {{"sceneItemIdString", "item-a"}, {"sceneItemId", 1}, {"sceneItemEnabled", false}},
       nullptr, 100, "", nullptr, {"GetScene()", "SetSceneItem(\"item-a\")"}},
      {"position equal to the item count", "SetSceneItemEnabled",
       {{"sceneItemId", 2}, {"sceneItemEnabled", true}}, nullptr, 600,
       "No scene item with that id", nullptr, {"GetScene()"}},
      {"negative position", "SetSceneItemEnabled", {{"sceneItemId", -1}, {"sceneItemEnabled", true}},
       nullptr, 600, "No scene item with that id", nullptr, {"GetScene()"}},
      {"fractional position", "SetSceneItemEnabled",
       {{"sceneItemId", 0.5}, {"sceneItemEnabled", true}}, nullptr, 600,
       "No scene item with that id", nullptr, {"GetScene()"}},
      {"position beyond int64", "SetSceneItemEnabled",
       {{"sceneItemId", std::numeric_limits<std::uint64_t>::max()}, {"sceneItemEnabled", true}},
       nullptr, 600, "No scene item with that id", nullptr, {"GetScene()"}},
      {"text position counts as absent", "SetSceneItemEnabled",
       {{"sceneItemId", "1"}, {"sceneItemEnabled", true}}, nullptr, 300, "sceneItemId is required",
       nullptr, {}},
      {"no enabled flag", "SetSceneItemEnabled", {{"sceneItemId", 0}}, nullptr, 300,
       "sceneItemEnabled is required", nullptr, {}},
      {"enabled flag of the wrong type", "SetSceneItemEnabled",
       {{"sceneItemId", 0}, {"sceneItemEnabled", 1}}, nullptr, 300, "sceneItemEnabled is required",
       nullptr, {}},
      {"item gone in the engine", "SetSceneItemEnabled",
       {{"sceneItemIdString", "old"}, {"sceneItemEnabled", true}},
       Fails("SetSceneItem", "That source is no longer in the scene"), 600,
       "That source is no longer in the scene", nullptr, {"GetScene()", "SetSceneItem(\"old\")"}},
      {"studio mode read", "GetStudioModeEnabled", {}, StudioMode("s1"), 100, "",
       {{"studioModeEnabled", true}}, {"IsStudioModeEnabled()"}},
      {"studio mode on", "SetStudioModeEnabled", {{"studioModeEnabled", true}}, nullptr, 100, "",
       nullptr, {"SetStudioMode(true)"}},
      {"studio mode without the flag", "SetStudioModeEnabled", {}, nullptr, 300,
       "studioModeEnabled is required", nullptr, {}},
      {"studio transition", "TriggerStudioModeTransition", {}, StudioMode("s1"), 100, "", nullptr,
       {"Transition(1, 0)"}},
      {"studio transition while off", "TriggerStudioModeTransition", {},
       Fails("Transition", "Transition is what studio mode is for; it is off"), 700,
       "Transition is what studio mode is for; it is off", nullptr, {"Transition(1, 0)"}},
      {"preview scene", "GetCurrentPreviewScene", {}, StudioMode("s1"), 100, "",
       {{"currentPreviewSceneName", "Intro"},
        {"currentPreviewSceneUuid", "s1"},
        {"sceneName", "Intro"},
        {"sceneUuid", "s1"}},
       {"IsStudioModeEnabled()", "GetPreviewSceneId()", "ListScenes()"}},
      {"preview outside studio mode", "GetCurrentPreviewScene", {}, nullptr, 700,
       "Studio mode is not enabled", nullptr, {"IsStudioModeEnabled()"}},
      {"nothing staged", "GetCurrentPreviewScene", {}, StudioMode(""), 600, "Nothing is staged",
       nullptr, {"IsStudioModeEnabled()", "GetPreviewSceneId()", "ListScenes()"}},
      {"stage a scene", "SetCurrentPreviewScene", {{"sceneName", "Intro"}}, StudioMode("s2"), 100,
       "", nullptr, {"ListScenes()", "SetPreviewScene(\"s1\")"}},
      {"stage while studio mode is off", "SetCurrentPreviewScene", {{"sceneName", "Intro"}},
       Fails("SetPreviewScene", "There is no preview to stage into while studio mode is off"), 700,
       "There is no preview to stage into while studio mode is off", nullptr,
       {"ListScenes()", "SetPreviewScene(\"s1\")"}},
      {"stage an unknown scene", "SetCurrentPreviewScene", {{"sceneName", 7}}, nullptr, 300,
       "sceneName is required", nullptr, {}},
  });
}

// Which states count depends on the request. Status requests and SaveReplayBuffer need state 2,
// while start, stop and toggle also treat state 1 as running. With a stream in state 1,
// GetStreamStatus therefore reports idle but StartStream answers "That is already running". States
// 5 and 6 count as not running.
TEST(RemoteRequestsCases, Outputs) {
  const auto stream_active = Output("o-stream", 2, 2, 61000, 123456);
  const auto stream_starting = Output("o-stream", 2, 1);
  const auto recording_starting = Output("o-rec", 1, 1);
  const auto recording_active = Output("o-rec2", 1, 2, 5000, 999);
  const auto replay = Output("o-replay", 3, 2);
  // Every counter is zero, and this is also the expected answer for a stream that is still
  // starting. The timecode stays at zero even for the active stream with a duration of 61000, so
  // clients have to read outputDuration.
  const Json idle_stream = {{"outputActive", false},        {"outputReconnecting", false},
                            {"outputTimecode", "00:00:00.000"}, {"outputDuration", 0},
                            {"outputBytes", 0},             {"outputSkippedFrames", 0},
                            {"outputTotalFrames", 0},       {"outputCongestion", 0.0}};
  // Shared by StartStream and by ToggleStream when nothing runs. The check for a running stream
  // comes first, so this text appears only after GetOutputs has found none.
  const std::string refusal =
      "Streaming is started from a saved destination in the application, so no stream key ever "
      "reaches this channel";
  // In the row with three streams the old one has state 3 and the dead one state 5, so the figures
  // 61000 and 123456 have to come from the middle entry. Toggle takes the stop path when an output
  // of its own kind runs: an active stream does not keep ToggleRecord from starting a recording.
  RunCases({
      {"stream status idle", "GetStreamStatus", {}, Outputs({stream_starting}), 100, "",
       idle_stream, {"GetOutputs()"}},
      {"stream status of the last active stream", "GetStreamStatus", {},
       Outputs({Output("o-old", 2, 3, 1, 2), stream_active, Output("o-dead", 2, 5, 9, 9)}), 100, "",
       {{"outputActive", true},
        {"outputReconnecting", false},
        {"outputTimecode", "00:00:00.000"},
        {"outputDuration", 61000},
        {"outputBytes", 123456},
        {"outputSkippedFrames", 0},
        {"outputTotalFrames", 0},
        {"outputCongestion", 0.0}},
       {"GetOutputs()"}},
      {"record status", "GetRecordStatus", {}, Outputs({recording_active}), 100, "",
       {{"outputActive", true},
        {"outputPaused", false},
        {"outputTimecode", "00:00:00.000"},
        {"outputDuration", 5000},
        {"outputBytes", 999}},
       {"GetOutputs()"}},
      {"start stream is always refused", "StartStream", {}, nullptr, 700, refusal, nullptr,
       {"GetOutputs()"}},
      {"start stream while one starts", "StartStream", {}, Outputs({stream_starting}), 700,
       "That is already running", nullptr, {"GetOutputs()"}},
      {"toggle stream when none runs", "ToggleStream", {}, Outputs({Output("x", 2, 5)}), 700,
       refusal, nullptr, {"GetOutputs()"}},
      {"stop stream", "StopStream", {}, Outputs({Output("o-recon", 2, 3), stream_active}), 100, "",
       {{"outputActive", false}}, {"GetOutputs()", "StopOutput(\"o-stream\")"}},
      {"toggle stream stops it", "ToggleStream", {}, Outputs({stream_active}), 100, "",
       {{"outputActive", false}}, {"GetOutputs()", "StopOutput(\"o-stream\")"}},
      {"stop stream when none runs", "StopStream", {}, Outputs({Output("x", 2, 6)}), 700,
       "Nothing is running", nullptr, {"GetOutputs()"}},
      {"stop stream that vanished meanwhile", "StopStream", {},
       [stream_active](auto&, auto&, auto& output, auto&) {
         // Written out because a row has a single setup, and this one needs both a running stream
         // and a stop that finds nothing.
         output.outputs = {stream_active};
         // StopOutput then returns false without an error. That maps to 600, unlike an engine
         // error, which maps to 700 in the rows for starting a recording and saving a replay.
         output.stop_result = false;
       },
       600, "That output is no longer running", nullptr,
       {"GetOutputs()", "StopOutput(\"o-stream\")"}},
      {"start record", "StartRecord", {}, nullptr, 100, "", {{"outputActive", true}},
       {"GetOutputs()", "StartRecording(\"\")"}},
      {"start record while one starts", "StartRecord", {}, Outputs({recording_starting}), 700,
       "That is already running", nullptr, {"GetOutputs()"}},
      {"start record refused", "StartRecord", {},
       Fails("StartRecording", "No preview session is running to record from"), 700,
       "No preview session is running to record from", nullptr,
       {"GetOutputs()", "StartRecording(\"\")"}},
      {"toggle record stops a starting one", "ToggleRecord", {}, Outputs({recording_starting}), 100,
       "", {{"outputActive", false}}, {"GetOutputs()", "StopOutput(\"o-rec\")"}},
      {"toggle record starts one", "ToggleRecord", {}, Outputs({stream_active}), 100, "",
       {{"outputActive", true}}, {"GetOutputs()", "StartRecording(\"\")"}},
      {"stop record", "StopRecord", {}, Outputs({recording_active}), 100, "",
       {{"outputActive", false}}, {"GetOutputs()", "StopOutput(\"o-rec2\")"}},
      {"stop record when none runs", "StopRecord", {}, Outputs({stream_active}), 700,
       "Nothing is running", nullptr, {"GetOutputs()"}},
      {"save replay", "SaveReplayBuffer", {}, Outputs({replay}), 100, "",
       {{"savedReplayPath", "replay-20260101-120000.mp4"}},
       {"GetOutputs()", "SaveReplay(\"o-replay\")"}},
      {"save replay without a running buffer", "SaveReplayBuffer", {},
       Outputs({Output("o-replay", 3, 1)}), 700, "The replay buffer is not running", nullptr,
       {"GetOutputs()"}},
      {"save replay fails", "SaveReplayBuffer", {},
       [replay](auto&, auto&, auto& output, auto&) {
         // The active buffer is needed for the request to get as far as SaveReplay. Without it the
         // answer would be "The replay buffer is not running" and the error below would never be
         // used.
         output.outputs = {replay};
         output.errors["SaveReplay"] = Error("replay.write", "The replay could not be written");
       },
       700, "The replay could not be written", nullptr,
       {"GetOutputs()", "SaveReplay(\"o-replay\")"}},
      {"replay status", "GetReplayBufferStatus", {}, Outputs({replay}), 100, "",
       {{"outputActive", true}}, {"GetOutputs()"}},
      {"replay status idle", "GetReplayBufferStatus", {}, nullptr, 100, "",
       {{"outputActive", false}}, {"GetOutputs()"}},
  });
}

// The input is looked up before the other fields are checked, so a missing inputMuted or
// inputVolumeDb gives 300 after GetAudioMixer was already called. With neither name nor uuid the
// request stops before that call. This is the reverse of the scene requests, which check all their
// fields first.
TEST(RemoteRequestsCases, Inputs) {
  // Microphones get the input kind, while system outputs and scene sources share the output kind.
  // An unknown uuid sent without a name gives a comment ending in a blank, because the text quotes
  // inputName. The multiplier for -6 dB is 10^(-6/20), about 0.501, and it is compared as an exact
  // double, so the service has to use the same formula.
  RunCases({
      {"input list", "GetInputList", {}, nullptr, 100, "",
       {{"inputs",
         {{{"inputName", "Desktop"},
           {"inputUuid", "t-desk"},
           {"inputKind", "wasapi_output_capture"},
           {"unversionedInputKind", "wasapi_output_capture"}},
          {{"inputName", "Mic"},
           {"inputUuid", "t-mic"},
           {"inputKind", "wasapi_input_capture"},
           {"unversionedInputKind", "wasapi_input_capture"}},
          {{"inputName", "Clip"},
           {"inputUuid", "t-src"},
           {"inputKind", "wasapi_output_capture"},
           {"unversionedInputKind", "wasapi_output_capture"}}}}},
       {"GetAudioMixer()"}},
      {"mute by name", "GetInputMute", {{"inputName", "Mic"}}, nullptr, 100, "",
       {{"inputMuted", true}}, {"GetAudioMixer()"}},
      {"mute by uuid", "GetInputMute", {{"inputUuid", "t-desk"}}, nullptr, 100, "",
       {{"inputMuted", false}}, {"GetAudioMixer()"}},
      {"neither name nor uuid", "GetInputMute", {{"inputName", ""}}, nullptr, 300,
       "inputName or inputUuid is required", nullptr, {}},
      {"only an unknown uuid", "GetInputMute", {{"inputUuid", "t-gone"}}, nullptr, 600,
       "There is no input called ", nullptr, {"GetAudioMixer()"}},
      {"unknown name", "GetInputVolume", {{"inputName", "Guitar"}}, nullptr, 600,
       "There is no input called Guitar", nullptr, {"GetAudioMixer()"}},
      {"set mute", "SetInputMute", {{"inputName", "Desktop"}, {"inputMuted", true}}, nullptr, 100,
       "", nullptr, {"GetAudioMixer()", "SetAudioTrack(\"t-desk\")"}},
      {"set mute without the flag", "SetInputMute", {{"inputName", "Desktop"}}, nullptr, 300,
       "inputMuted is required", nullptr, {"GetAudioMixer()"}},
      {"set mute refused", "SetInputMute", {{"inputUuid", "t-mic"}, {"inputMuted", false}},
       Fails("SetAudioTrack", "That device is no longer in the mixer"), 700,
       "That device is no longer in the mixer", nullptr,
       {"GetAudioMixer()", "SetAudioTrack(\"t-mic\")"}},
      {"toggle mute", "ToggleInputMute", {{"inputName", "Mic"}}, nullptr, 100, "",
       {{"inputMuted", false}}, {"GetAudioMixer()", "SetAudioTrack(\"t-mic\")"}},
      {"volume", "GetInputVolume", {{"inputName", "Mic"}}, nullptr, 100, "",
       {{"inputVolumeDb", -6.0}, {"inputVolumeMul", std::pow(10.0, -6.0 / 20.0)}},
       {"GetAudioMixer()"}},
      {"set volume without a value", "SetInputVolume", {{"inputName", "Mic"}}, nullptr, 300,
       "inputVolumeDb is required", nullptr, {"GetAudioMixer()"}},
  });
}

// The gain handed to the mixer for each way of giving it.
TEST_F(RemoteRequestsTest, SetInputVolumeGains) {
  struct GainCase {
    std::string name;
    Json data;
    float gain_db;
  };
  // A multiplier becomes 20 * log10(multiplier) dB, so 0.5 gives about -6.02 and 1 gives 0. Zero
  // and negative values have no logarithm and take the floor of -120. Results are held between
  // -120 and 24. The limit has to be applied while the value is still a double, because 1e300 does
  // not fit in a float.
  const GainCase cases[] = {
      {"dB", {{"inputVolumeDb", -3.5}}, -3.5F},
      {"dB wins over the multiplier", {{"inputVolumeDb", 6}, {"inputVolumeMul", 0.5}}, 6.0F},
      {"multiplier", {{"inputVolumeMul", 0.5}}, static_cast<float>(20.0 * std::log10(0.5))},
      {"multiplier 0", {{"inputVolumeMul", 0}}, -120.0F},
      {"negative multiplier", {{"inputVolumeMul", -4}}, -120.0F},
      {"dB far beyond float", {{"inputVolumeDb", 1e300}}, 24.0F},
      {"dB far below float", {{"inputVolumeDb", -1e300}}, -120.0F},
      {"text dB counts as absent", {{"inputVolumeDb", "6"}, {"inputVolumeMul", 1}}, 0.0F},
  };
  for (const GainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json data = c.data;
    data["inputName"] = "Mic";
    // Clears the update of the previous row. Otherwise a request that never reached the mixer
    // could pass on old flags.
    audio.last_update = {};
    const Answer answer = Ask("SetInputVolume", data);
    EXPECT_EQ(answer.code, 100) << answer.comment;
    EXPECT_EQ(audio.last_update.has_gain, 1);
    // The update marks which fields it carries. Setting the volume must not mark the mute flag, or
    // it would overwrite the track's mute state.
    EXPECT_EQ(audio.last_update.has_muted, 0);
    // The gain is stored as a float, so the comparison allows a few units of rounding in the last
    // place.
    EXPECT_FLOAT_EQ(audio.last_update.gain_db, c.gain_db);
  }
  audio.last_update = {};
  ASSERT_EQ(Ask("ToggleInputMute", {{"inputName", "Desktop"}}).code, 100);
  // The reverse of the check above: a toggle carries the mute flag alone and leaves the gain
  // untouched. Desktop starts unmuted, so the new value is 1.
  EXPECT_EQ(audio.last_update.has_gain, 0);
  EXPECT_EQ(audio.last_update.has_muted, 1);
  EXPECT_EQ(audio.last_update.muted, 1);
  scene.last_update = {};
  ASSERT_EQ(Ask("SetSceneItemEnabled", {{"sceneItemId", 0}, {"sceneItemEnabled", false}}).code, 100);
  EXPECT_TRUE(scene.last_update.has_visible);
  EXPECT_FALSE(scene.last_update.visible);
  // Hiding an item must not move, reorder, reshape or lock it, so no other field may be marked as
  // present.
  EXPECT_FALSE(scene.last_update.has_transform || scene.last_update.has_z_order ||
               scene.last_update.has_shape || scene.last_update.has_locked);
  ASSERT_EQ(Ask("StartRecord").code, 100);
  // StartRecord passes on default settings: zero for codec and bitrate and an empty encoder id.
  // The request makes no choice of its own about them.
  EXPECT_EQ(output.last_settings.codec, 0u);
  EXPECT_EQ(output.last_settings.bitrate_kbps, 0u);
  EXPECT_TRUE(output.last_settings.encoder_id.empty());
}

TEST(RemoteRequestsCases, Actions) {
  // Two known actions, one that reports success and one that reports false. Captured once and
  // shared by all rows, it fills a new fake each time.
  const Arrange registered = [](auto&, auto&, auto&, FakeHotkeys& hotkeys) {
    hotkeys.actions = {{"OBSBasic.StartRecording", true}, {"OBSBasic.StopStreaming", false}};
  };
  // The bridge is asked for any name that is given, so all three named rows record a call. Only
  // the row without hotkeyName stops before the bridge.
  RunCases({
      {"action that ran", "TriggerHotkeyByName", {{"hotkeyName", "OBSBasic.StartRecording"}},
       registered, 100, "", nullptr, {"TriggerHotkey(\"OBSBasic.StartRecording\")"}},
      {"action that did nothing", "TriggerHotkeyByName",
       {{"hotkeyName", "OBSBasic.StopStreaming"}}, registered, 600,
       "There is no action called OBSBasic.StopStreaming", nullptr,
       {"TriggerHotkey(\"OBSBasic.StopStreaming\")"}},
      {"unknown action", "TriggerHotkeyByName", {{"hotkeyName", "Nope"}}, registered, 600,
       "There is no action called Nope", nullptr, {"TriggerHotkey(\"Nope\")"}},
      {"no name", "TriggerHotkeyByName", {}, registered, 300, "hotkeyName is required", nullptr,
       {}},
  });
}

TEST_F(RemoteRequestsTest, RequestDataThatIsNotAnObjectIsEmpty) {
  // An array, a string, null and a number. The JSON library throws when a key is looked up in such
  // values, so the service has to replace them with an empty object before reading fields.
  for (const Json& data : {Json::array({1, 2}), Json("text"), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(data.dump());
    std::uint16_t code = 100;
    std::string comment;
    // This request is used because it needs a field: data treated as empty shows up as the
    // ordinary 300 for a missing sceneName.
    EXPECT_TRUE(control.HandleRequest("SetCurrentProgramScene", data, code, comment).is_null());
    EXPECT_EQ(code, 300);
    EXPECT_EQ(comment, "sceneName is required");
  }
}

}  // namespace
}  // namespace quarnelo::remote
