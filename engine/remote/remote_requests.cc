// The 28 requests an identified client may send, each a call of the engine's control interfaces.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "remote/json_fields.h"
#include "remote/remote_control.h"
#include "remote/remote_control_state.h"

namespace quarnelo::remote {
namespace {

using internal::Json;

// Failure codes sent as requestStatus.code. Success is 100, set by the caller before a handler
// runs, so a handler that never calls Fail reports success.
constexpr std::uint16_t kNotImplemented = 204;
constexpr std::uint16_t kMissingField = 300;
constexpr std::uint16_t kNotFound = 600;
constexpr std::uint16_t kFailed = 700;

// Output kinds and states in the control protocol's numbering.
constexpr std::uint32_t kRecording = 1;
constexpr std::uint32_t kStream = 2;
constexpr std::uint32_t kReplayBuffer = 3;
constexpr std::uint32_t kStarting = 1;
constexpr std::uint32_t kActive = 2;
constexpr std::uint32_t kReconnecting = 3;

// The gain range SetInputVolume accepts. The lower end agrees with its smallest multiplier: 20 *
// log10(0.000001) is -120 dB.
constexpr float kMinGainDb = -120.0F;
constexpr float kMaxGainDb = 24.0F;

// What one handler works with for one request. Its members are references and a view into the
// caller's variables, so a Call must not outlive the HandleRequest that built it.
struct Call {
  RemoteControl::State& state;
  std::string_view type;
  const Json& data;
  std::uint16_t& code;
  std::string& comment;

  // Writes straight into the caller's code and comment, and returns null so that a handler can end
  // with "return call.Fail(...)". A failed request therefore carries no responseData.
  Json Fail(std::uint16_t failure, std::string text) {
    code = failure;
    comment = std::move(text);
    return nullptr;
  }
};

// The controller a request dereferences. HandleRequest checks it before the handler runs, which is
// why the handlers use state.scene, state.output and state.audio without a null test.
enum class Needs { kNothing, kScene, kOutput, kAudio };

struct RequestEntry {
  std::string_view type;
  Needs needs;
  Json (*run)(Call&);
};

// ---- scenes ----------------------------------------------------------------------------------

const ipc::SceneDescriptor* SceneById(const std::vector<ipc::SceneDescriptor>& scenes,
                                      const std::string& id) {
  auto found = std::find_if(scenes.begin(), scenes.end(),
                            [&](const ipc::SceneDescriptor& s) { return s.scene_id == id; });
  // The result points into the caller's vector and is valid as long as that vector lives and is
  // not changed.
  return found == scenes.end() ? nullptr : &*found;
}

const ipc::SceneDescriptor* SceneByName(const std::vector<ipc::SceneDescriptor>& scenes,
                                        const std::string& name) {
  // With duplicate names the first scene in the list wins, so later ones cannot be reached by
  // name.
  auto found = std::find_if(scenes.begin(), scenes.end(),
                            [&](const ipc::SceneDescriptor& s) { return s.name == name; });
  return found == scenes.end() ? nullptr : &*found;
}

// Declared early because of a circle: the request table names GetVersion, and GetVersion lists the
// table.
Json GetVersion(Call&);

Json GetSceneList(Call& call) {
  const auto scenes = call.state.scene->ListScenes();
  const std::string active = call.state.scene->GetActiveSceneId();
  Json list = Json::array();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // The index runs against the list order: of three scenes the first gets 2 and the last gets 0.
    list.push_back({{"sceneName", scenes[i].name},
                    {"sceneUuid", scenes[i].scene_id},
                    {"sceneIndex", static_cast<std::int64_t>(scenes.size() - 1 - i)}});
  }
  Json response = {{"scenes", std::move(list)},
                   {"currentPreviewSceneName", ""},
                   {"currentPreviewSceneUuid", ""}};
  // The active id and the list come from separate calls, so the id may match nothing. The two
  // program fields are then left out and the request still succeeds.
  if (const auto* program = SceneById(scenes, active)) {
    response["currentProgramSceneName"] = program->name;
    response["currentProgramSceneUuid"] = program->scene_id;
  }
  return response;
}

Json GetCurrentProgramScene(Call& call) {
  const std::string active = call.state.scene->GetActiveSceneId();
  const auto scenes = call.state.scene->ListScenes();
  const auto* program = SceneById(scenes, active);
  if (program == nullptr) return call.Fail(kNotFound, "No scene is active");
  return {{"currentProgramSceneName", program->name},
          {"currentProgramSceneUuid", program->scene_id},
          {"sceneName", program->name},
          {"sceneUuid", program->scene_id}};
}

// The scene named by the request's required `sceneName`, or the failure already set.
const ipc::SceneDescriptor* RequiredScene(Call& call, std::vector<ipc::SceneDescriptor>& scenes) {
  // A sceneName that is absent, empty or not a string counts as missing and gives 300, while a
  // name that matches no scene gives 600.
  const std::string name = internal::TextOrEmpty(call.data, "sceneName");
  if (name.empty()) {
    call.Fail(kMissingField, "sceneName is required");
    return nullptr;
  }
  // The list goes into the caller's vector because the returned pointer refers to one of its
  // elements. A local vector would be gone by the time the pointer is used.
  scenes = call.state.scene->ListScenes();
  const auto* scene = SceneByName(scenes, name);
  if (scene == nullptr) call.Fail(kNotFound, "There is no scene called " + name);
  return scene;
}

// Turns a controller's status into a handler's result. Null with the code still at 100 means
// success without data; a failure puts the controller's own message in the comment.
Json FromStatus(Call& call, const Status& status, std::uint16_t failure = kFailed) {
  if (status.failed()) return call.Fail(failure, status.error().message);
  return nullptr;
}

Json SetCurrentProgramScene(Call& call) {
  std::vector<ipc::SceneDescriptor> scenes;
  const auto* scene = RequiredScene(call, scenes);
  // RequiredScene has already set the code and comment, so null is enough here; another Fail would
  // overwrite the more exact reason.
  if (scene == nullptr) return nullptr;
  return FromStatus(call,
                    call.state.scene->SwitchScene(scene->scene_id, ipc::SceneTransition::kCut, 0));
}

Json GetSceneItemList(Call& call) {
  const ipc::SceneState scene = call.state.scene->GetScene();
  Json items = Json::array();
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    const ipc::SceneItem& item = scene.items[i];
    // The numeric id is just the position in this snapshot, so it may name another item once the
    // list changes. SetSceneItemEnabled accepts it as such, but prefers the engine's own id sent
    // in sceneItemIdString.
    items.push_back({{"sceneItemId", static_cast<std::int64_t>(i)},
                     {"sceneItemIdString", item.item_id},
                     {"sourceName", item.display_name},
                     {"sceneItemEnabled", item.visible},
                     {"sceneItemIndex", static_cast<std::int64_t>(item.z_order)},
                     {"inputKind", "zorvi_source"}});
  }
  return {{"sceneItems", std::move(items)}};
}

Json SetSceneItemEnabled(Call& call) {
  const std::optional<bool> enabled = internal::BoolMember(call.data, "sceneItemEnabled");
  if (!enabled) return call.Fail(kMissingField, "sceneItemEnabled is required");
  std::string item_id = internal::TextOrEmpty(call.data, "sceneItemIdString");
  // The string id wins when both are given, and sceneItemId is then not looked at.
  if (item_id.empty()) {
    const Json* position = internal::Member(call.data, "sceneItemId");
    // A position that is absent or not a number is a missing field (300). A number that cannot be
    // a position goes on and is reported as not found (600).
    if (position == nullptr || !position->is_number()) {
      return call.Fail(kMissingField, "sceneItemId is required");
    }
    // A fractional position, or one beyond int64, names no item.
    const std::optional<std::int64_t> index = internal::IntegerMember(call.data, "sceneItemId");
    const ipc::SceneState scene = call.state.scene->GetScene();
    // The negative test must come before the cast to unsigned, and the range test before the
    // access below. With three items, 0 to 2 are accepted, while 3 and -1 give 600.
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= scene.items.size()) {
      return call.Fail(kNotFound, "No scene item with that id");
    }
    item_id = scene.items[static_cast<std::size_t>(*index)].item_id;
  } else {
    (void)call.state.scene->GetScene();
  }
  ipc::SceneItemUpdate update;
  update.has_visible = true;
  update.visible = *enabled;
  // A refusal by the controller is reported as 600 here instead of the usual 700, so an unknown
  // string id gets the same code as a position out of range.
  return FromStatus(call, call.state.scene->SetSceneItem(item_id, update), kNotFound);
}

Json GetStudioModeEnabled(Call& call) {
  return {{"studioModeEnabled", call.state.scene->IsStudioModeEnabled()}};
}

Json SetStudioModeEnabled(Call& call) {
  const std::optional<bool> enabled = internal::BoolMember(call.data, "studioModeEnabled");
  if (!enabled) return call.Fail(kMissingField, "studioModeEnabled is required");
  call.state.scene->SetStudioMode(*enabled);
  return nullptr;
}

Json TriggerStudioModeTransition(Call& call) {
  return FromStatus(call, call.state.scene->Transition(ipc::SceneTransition::kCut, 0));
}

Json GetCurrentPreviewScene(Call& call) {
  // Checked first so that the two cases differ for the client: studio mode being off gives 700,
  // while studio mode with nothing staged gives 600.
  if (!call.state.scene->IsStudioModeEnabled()) {
    return call.Fail(kFailed, "Studio mode is not enabled");
  }
  const std::string preview = call.state.scene->GetPreviewSceneId();
  const auto scenes = call.state.scene->ListScenes();
  const auto* scene = SceneById(scenes, preview);
  if (scene == nullptr) return call.Fail(kNotFound, "Nothing is staged");
  return {{"currentPreviewSceneName", scene->name},
          {"currentPreviewSceneUuid", scene->scene_id},
          {"sceneName", scene->name},
          {"sceneUuid", scene->scene_id}};
}

Json SetCurrentPreviewScene(Call& call) {
  std::vector<ipc::SceneDescriptor> scenes;
  const auto* scene = RequiredScene(call, scenes);
  if (scene == nullptr) return nullptr;
  return FromStatus(call, call.state.scene->SetPreviewScene(scene->scene_id));
}

// ---- outputs ---------------------------------------------------------------------------------

// The last output of `kind` whose state is one of `states`.
std::optional<ipc::OutputInfo> LastOutput(const std::vector<ipc::OutputInfo>& outputs,
                                          std::uint32_t kind,
                                          std::initializer_list<std::uint32_t> states) {
  // The loop goes on after a match, so a later output in the list replaces an earlier one. With
  // two active recordings, the status, stop and toggle requests act on the second.
  std::optional<ipc::OutputInfo> last;
  for (const ipc::OutputInfo& output : outputs) {
    if (output.kind == kind && std::find(states.begin(), states.end(), output.state) != states.end()) {
      last = output;
    }
  }
  return last;
}

Json OutputStatus(Call& call, std::uint32_t kind) {
  // An output that is still starting is not counted here, so outputActive is false for it,
  // although StartStopToggle already treats it as running.
  const auto output = LastOutput(call.state.output->GetOutputs(), kind, {kActive, kReconnecting});
  Json response = {{"outputActive", output.has_value()},
                   {"outputTimecode", "00:00:00.000"},
                   {"outputDuration", output ? output->stats.duration_ms : std::uint64_t{0}},
                   {"outputBytes", output ? output->stats.bytes_written : std::uint64_t{0}}};
  // The reply's fields depend on the kind: the stream fields go to streams alone, and outputPaused
  // to the other kind.
  if (kind == kStream) {
    response["outputReconnecting"] = false;
    response["outputSkippedFrames"] = 0;
    response["outputTotalFrames"] = 0;
    response["outputCongestion"] = 0.0;
  } else {
    response["outputPaused"] = false;
  }
  return response;
}

Json GetStreamStatus(Call& call) { return OutputStatus(call, kStream); }
Json GetRecordStatus(Call& call) { return OutputStatus(call, kRecording); }

// Start, Stop and Toggle of streams and recordings.
Json StartStopToggle(Call& call) {
  // The kind is read from the request's name. Among the six names routed here, the three that
  // contain "Stream" act on streams and the rest on recordings, so a new name without that word
  // would act on a recording.
  const std::uint32_t kind =
      call.type.find("Stream") != std::string_view::npos ? kStream : kRecording;
  // Starting counts as running, so a second StartRecord sent while the first is still coming up is
  // refused instead of starting another recording.
  const auto running =
      LastOutput(call.state.output->GetOutputs(), kind, {kStarting, kActive, kReconnecting});
  const bool stop = call.type.starts_with("Stop");
  if (running && (stop || call.type.starts_with("Toggle"))) {
    // The output may have ended since the list was read, so a false result is reported as not
    // found instead of as a successful stop.
    if (!call.state.output->StopOutput(running->output_id)) {
      return call.Fail(kNotFound, "That output is no longer running");
    }
    return {{"outputActive", false}};
  }
  // The order of these tests matters. Past the block above, a Stop means that nothing was running,
  // and a running output can only belong to a Start. What is left is a Start or Toggle with
  // nothing running.
  if (stop) return call.Fail(kFailed, "Nothing is running");
  if (running) return call.Fail(kFailed, "That is already running");
  // Reached by StartStream, and by ToggleStream when no stream runs: a stream can be stopped over
  // this channel but not started.
  if (kind == kStream) {
    return call.Fail(kFailed,
                     "Streaming is started from a saved destination in the application, so no "
                     "stream key ever reaches this channel");
  }
  // Nothing from the request's data is passed on, so a client cannot choose the file or the
  // encoder settings.
  auto started = call.state.output->StartRecording("", ipc::EncoderSettings{});
  if (started.failed()) return call.Fail(kFailed, started.error().message);
  return {{"outputActive", true}};
}

Json SaveReplayBuffer(Call& call) {
  // The buffer must be active: one that is still starting or is reconnecting counts as not
  // running, both here and in GetReplayBufferStatus.
  const auto replay = LastOutput(call.state.output->GetOutputs(), kReplayBuffer, {kActive});
  if (!replay) return call.Fail(kFailed, "The replay buffer is not running");
  auto saved = call.state.output->SaveReplay(replay->output_id);
  if (saved.failed()) return call.Fail(kFailed, saved.error().message);
  return {{"savedReplayPath", saved.value()}};
}

Json GetReplayBufferStatus(Call& call) {
  const auto replay = LastOutput(call.state.output->GetOutputs(), kReplayBuffer, {kActive});
  return {{"outputActive", replay.has_value()}};
}

// ---- inputs (mixer tracks) -------------------------------------------------------------------

Json GetInputList(Call& call) {
  Json inputs = Json::array();
  for (const ipc::AudioTrack& track : call.state.audio->GetAudioMixer().tracks) {
    // There are two answers only: a microphone is an input capture, and any other device kind is
    // reported as an output capture.
    const char* kind = track.kind == ipc::AudioDeviceKind::kMicrophone ? "wasapi_input_capture"
                                                                       : "wasapi_output_capture";
    inputs.push_back({{"inputName", track.display_name},
                      {"inputUuid", track.track_id},
                      {"inputKind", kind},
                      {"unversionedInputKind", kind}});
  }
  return {{"inputs", std::move(inputs)}};
}

// The track named by `inputUuid` or `inputName`, or nullopt with the failure set.
std::optional<ipc::AudioTrack> FindInput(Call& call) {
  const std::string name = internal::TextOrEmpty(call.data, "inputName");
  const std::string uuid = internal::TextOrEmpty(call.data, "inputUuid");
  if (name.empty() && uuid.empty()) {
    call.Fail(kMissingField, "inputName or inputUuid is required");
    return std::nullopt;
  }
  for (ipc::AudioTrack& track : call.state.audio->GetAudioMixer().tracks) {
    // Either field is enough, and the first track that matches one of them is taken. When both are
    // sent and name different tracks, the mixer's order decides. The empty tests keep an absent
    // field from matching a track whose own name or id is empty.
    if ((!uuid.empty() && track.track_id == uuid) || (!name.empty() && track.display_name == name)) {
      return std::move(track);
    }
  }
  call.Fail(kNotFound, "There is no input called " + name);
  return std::nullopt;
}

// Applies the update and returns `success` as the response data if the controller accepts it. The
// default null gives a reply without responseData; ToggleInputMute passes the new state through
// here.
Json SetTrack(Call& call, const std::string& track_id, const ipc::AudioTrackUpdate& update,
              Json success = nullptr) {
  if (Status status = call.state.audio->SetAudioTrack(track_id, update); status.failed()) {
    return call.Fail(kFailed, status.error().message);
  }
  return success;
}

Json MuteUpdate(Call& call, const std::string& track_id, bool muted, Json success = nullptr) {
  ipc::AudioTrackUpdate update;
  update.has_muted = 1;
  update.muted = muted ? 1 : 0;
  return SetTrack(call, track_id, update, std::move(success));
}

Json GetInputMute(Call& call) {
  const auto track = FindInput(call);
  if (!track) return nullptr;
  return {{"inputMuted", track->muted}};
}

Json SetInputMute(Call& call) {
  // The input is looked up before inputMuted is checked, so a request with an unknown input and no
  // inputMuted is answered with 600, not 300.
  const auto track = FindInput(call);
  if (!track) return nullptr;
  const std::optional<bool> muted = internal::BoolMember(call.data, "inputMuted");
  if (!muted) return call.Fail(kMissingField, "inputMuted is required");
  return MuteUpdate(call, track->track_id, *muted);
}

Json ToggleInputMute(Call& call) {
  const auto track = FindInput(call);
  if (!track) return nullptr;
  // Worked out once and used for both the update and the reply, so the client is told the state
  // that was set without another read of the mixer.
  const bool muted = !track->muted;
  return MuteUpdate(call, track->track_id, muted, {{"inputMuted", muted}});
}

Json GetInputVolume(Call& call) {
  const auto track = FindInput(call);
  if (!track) return nullptr;
  const double gain = track->gain_db;
  // The multiplier is the amplitude ratio 10^(dB/20): 0 dB gives 1.0, -20 dB gives 0.1 and -6 dB
  // gives about 0.5.
  return {{"inputVolumeDb", gain}, {"inputVolumeMul", std::pow(10.0, gain / 20.0)}};
}

Json SetInputVolume(Call& call) {
  const auto track = FindInput(call);
  if (!track) return nullptr;
  // Decibels win when both fields are present. The multiplier is read only if inputVolumeDb is
  // absent or not a number.
  std::optional<double> gain = internal::NumberMember(call.data, "inputVolumeDb");
  if (!gain) {
    const std::optional<double> multiplier = internal::NumberMember(call.data, "inputVolumeMul");
    if (!multiplier) return call.Fail(kMissingField, "inputVolumeDb is required");
    // The inverse of the formula in GetInputVolume: 0.5 becomes about -6.02 dB. The floor keeps
    // log10 away from zero and negative input, so a multiplier of 0 gives -120 dB instead of minus
    // infinity.
    gain = 20.0 * std::log10(std::max(*multiplier, 0.000001));
  }
  // Clamped while still a double: narrowing a value beyond float's range is undefined.
  ipc::AudioTrackUpdate update;
  update.has_gain = 1;
  // Out-of-range values are moved to the nearest limit and not refused: a multiplier of 100 is 40
  // dB and is set as 24 dB.
  update.gain_db = static_cast<float>(std::clamp(*gain, double{kMinGainDb}, double{kMaxGainDb}));
  return SetTrack(call, track->track_id, update);
}

// ---- actions ---------------------------------------------------------------------------------

Json TriggerHotkeyByName(Call& call) {
  const std::string name = internal::TextOrEmpty(call.data, "hotkeyName");
  if (name.empty()) return call.Fail(kMissingField, "hotkeyName is required");
  // A missing bridge is answered like an unknown name, and the null test must stay on the left of
  // the call. Since the check is made here, the table entry needs no controller.
  if (call.state.hotkeys == nullptr || !call.state.hotkeys->TriggerHotkey(name)) {
    return call.Fail(kNotFound, "There is no action called " + name);
  }
  return nullptr;
}

// The dispatch table, searched from the top, so names must be unique. Change the array size
// together with the entries: too many fail to compile, but too few leave blank entries with an
// empty name and a null function, which a request with an empty type would match and call.
constexpr std::array<RequestEntry, 28> kRequests{{
    {"GetVersion", Needs::kNothing, GetVersion},
    {"GetSceneList", Needs::kScene, GetSceneList},
    {"GetCurrentProgramScene", Needs::kScene, GetCurrentProgramScene},
    {"SetCurrentProgramScene", Needs::kScene, SetCurrentProgramScene},
    {"GetSceneItemList", Needs::kScene, GetSceneItemList},
    {"SetSceneItemEnabled", Needs::kScene, SetSceneItemEnabled},
    {"GetStreamStatus", Needs::kOutput, GetStreamStatus},
    {"StartStream", Needs::kOutput, StartStopToggle},
    {"StopStream", Needs::kOutput, StartStopToggle},
    {"ToggleStream", Needs::kOutput, StartStopToggle},
    {"GetRecordStatus", Needs::kOutput, GetRecordStatus},
    {"StartRecord", Needs::kOutput, StartStopToggle},
    {"StopRecord", Needs::kOutput, StartStopToggle},
    {"ToggleRecord", Needs::kOutput, StartStopToggle},
    {"GetInputList", Needs::kAudio, GetInputList},
    {"GetInputMute", Needs::kAudio, GetInputMute},
    {"SetInputMute", Needs::kAudio, SetInputMute},
    {"ToggleInputMute", Needs::kAudio, ToggleInputMute},
    {"GetInputVolume", Needs::kAudio, GetInputVolume},
    {"SetInputVolume", Needs::kAudio, SetInputVolume},
    {"TriggerHotkeyByName", Needs::kNothing, TriggerHotkeyByName},
    {"GetStudioModeEnabled", Needs::kScene, GetStudioModeEnabled},
    {"SetStudioModeEnabled", Needs::kScene, SetStudioModeEnabled},
    {"TriggerStudioModeTransition", Needs::kScene, TriggerStudioModeTransition},
    {"GetCurrentPreviewScene", Needs::kScene, GetCurrentPreviewScene},
    {"SetCurrentPreviewScene", Needs::kScene, SetCurrentPreviewScene},
    {"SaveReplayBuffer", Needs::kOutput, SaveReplayBuffer},
    {"GetReplayBufferStatus", Needs::kOutput, GetReplayBufferStatus},
}};

Json GetVersion(Call&) {
  Json names = Json::array();
  // Taken from the table, so a new entry is advertised without further work. Requests whose
  // controller is not installed are listed too, and fail with 700 when sent.
  for (const RequestEntry& entry : kRequests) names.push_back(entry.type);
  return {{"obsVersion", "30.0.0"},
          {"obsWebSocketVersion", "5.5.0"},
          {"rpcVersion", 1},
          {"platform", "linux"},
          {"platformDescription", "Zorvi Quarnelo"},
          {"availableRequests", std::move(names)},
          {"supportedImageFormats", Json::array()}};
}

// The comment of a request whose controller is missing; empty when it is installed.
std::string_view MissingController(const RemoteControl::State& state, Needs needs) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when Needs grows. The return after the switch covers values outside the enumeration.
  switch (needs) {
    case Needs::kScene:
      return state.scene == nullptr ? "This engine has no capture subsystem" : "";
    case Needs::kOutput:
      return state.output == nullptr ? "This engine has no output subsystem" : "";
    case Needs::kAudio:
      return state.audio == nullptr ? "This engine has no audio subsystem" : "";
    case Needs::kNothing:
      return "";
  }
  return "";
}

}  // namespace

nlohmann::json RemoteControl::HandleRequest(const std::string& request_type,
                                            const nlohmann::json& request_data,
                                            std::uint16_t& code, std::string& comment) {
  // Request already passes an object, but this method is public and may be called directly, so
  // anything else is treated as an empty object here too.
  const Json& data = request_data.is_object() ? request_data : internal::EmptyObject();
  Call call{*state_, request_type, data, code, comment};
  for (const RequestEntry& entry : kRequests) {
    if (entry.type != request_type) continue;
    // Checked after the name matched, so a known request on an engine without that subsystem gives
    // 700, while an unknown name gives 204 whatever is installed.
    if (const std::string_view missing = MissingController(*state_, entry.needs); !missing.empty()) {
      return call.Fail(kFailed, std::string(missing));
    }
    return entry.run(call);
  }
  return call.Fail(kNotImplemented, "This server does not implement " + request_type +
                                        ". Ask for GetVersion to see what it does.");
}

}  // namespace quarnelo::remote
