// Recording fakes of the seven controller interfaces, for tests of the request handlers and the
// event builders. Test code only; header-only.
//
// Every fake:
// - records each call, in order, as one line "Slot(arg, arg, ...)" in `calls` (strings quoted,
//   enumerations and numbers as plain numbers, booleans as true/false), calls `on_call(slot)`
//   when set, before the slot does anything else, and keeps the last record-typed arguments in
//   `last_*` members, so a test can check argument conversion and the order of slot calls;
// - answers from public members that a test scripts; a fallible slot fails with the Error stored
//   under its name in `errors` (and then changes nothing);
// - after a successful change calls `on_change(slot)` when set, the way the engine's adapters
//   publish SceneChanged, AudioMixerChanged and the like from inside the call, before the
//   handler builds its response.
//
// Thread-safety: none. A fake is driven by one test thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ipc/controllers.h"

namespace quarnelo::testing {

// Builds one call line: CallLine("SwitchScene", "s1", 2, 0) gives SwitchScene("s1", 2, 0).
class CallLine {
 public:
  // The arguments are appended from left to right, in the order they were passed, so a line can be
  // compared as a whole string.
  template <typename... Args>
  static std::string Of(std::string_view slot, const Args&... args) {
    std::ostringstream out;
    out << slot << '(';
    // Slots without arguments expand to no Append call at all, which leaves this flag unread.
    [[maybe_unused]] bool first = true;
    (Append(out, first, args), ...);
    out << ')';
    return out.str();
  }

 private:
  template <typename T>
  static void Append(std::ostringstream& out, bool& first, const T& value) {
    if (!first) out << ", ";
    first = false;
    // Has to come before the numeric branch, which would print 1 or 0 for a boolean.
    if constexpr (std::is_same_v<T, bool>) {
      out << (value ? "true" : "false");
    } else if constexpr (std::is_enum_v<T>) {
      // The wide cast keeps an enumeration with a one-byte underlying type from being printed as a
      // character.
      out << static_cast<std::int64_t>(value);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      // Takes std::string, string views and literals alike. Quotes inside the text are not
      // escaped, so they appear in the line as they are.
      out << '"' << std::string_view(value) << '"';
    } else {
      // The unary plus promotes one-byte integers to int, so a std::uint8_t of 65 is written as 65
      // and not as A.
      out << +value;
    }
  }
};

// Shared bookkeeping of the fakes.
class RecordingFake {
 public:
  // Grows over the life of the fake, reads included, so a test that cares about one step clears it
  // first.
  std::vector<std::string> calls;
  // The transparent comparison lets a slot be looked up by string_view without building a string.
  // An entry stays in force for each later call until the test erases it.
  std::map<std::string, Error, std::less<>> errors;  // slot name -> the Error it fails with
  // Runs inside the slot, so reads it makes on the same fake are recorded after the call that
  // triggered it.
  std::function<void(std::string_view slot)> on_change;
  // Called as each call is recorded, before the slot does anything else.
  std::function<void(std::string_view slot)> on_call;

 protected:
  // Called first in each slot, so refused calls are in the list too. Because on_call runs before
  // errors and answers are read, it can still script the outcome of the call being made.
  template <typename... Args>
  void Record(std::string_view slot, const Args&... args) {
    calls.push_back(CallLine::Of(slot, args...));
    if (on_call) on_call(slot);
  }
  // Returns a copy, or nothing when the slot is to succeed.
  std::optional<Error> ErrorFor(std::string_view slot) const {
    auto found = errors.find(slot);
    if (found == errors.end()) return std::nullopt;
    return found->second;
  }
  // Called only on the success path, after any state the slot itself keeps has been handled.
  void Changed(std::string_view slot) {
    if (on_change) on_change(slot);
  }
};

// Only the program and preview ids, studio mode, the transition settings and the active collection
// id follow the calls. The lists, the scene and the other answers stay as scripted, so a created
// scene does not show up in ListScenes by itself.
class FakeSceneController : public ipc::SceneController, public RecordingFake {
 public:
  // Scripted answers.
  std::vector<ipc::CaptureSourceDescriptor> sources;
  // Returned for any kind and source id; the fake does not copy the request into it.
  ipc::SceneItem added_item;
  // False stands for an item that was not there: the slot answers false and announces nothing.
  bool remove_item_result = true;
  std::string group_item_id = "group-1";
  ipc::SceneState scene;
  std::vector<ipc::SceneDescriptor> scenes;
  std::string active_scene_id;
  bool studio_mode = false;
  std::string preview_scene_id;
  ipc::SceneTransitionSettings transition_settings;
  ipc::SceneDescriptor created_scene;
  std::vector<ipc::SceneCollectionDescriptor> collections;
  std::string active_collection_id;
  ipc::SceneCollectionDescriptor collection;  // answer of create, rename, duplicate, import
  std::string export_document;

  // Last record-typed arguments.
  ipc::SceneItemTransform last_transform;
  // These are set before the error check, so a test can look at the converted arguments of a
  // refused call too.
  ipc::SceneItemUpdate last_update;
  std::vector<ipc::FilterSpec> last_filters;
  std::vector<std::string> last_members;
  ipc::SceneTransitionSettings last_settings;

  // The kind is recorded but does not filter: the scripted list comes back whole.
  Result<std::vector<ipc::CaptureSourceDescriptor>> EnumerateCaptureSources(
      ipc::CaptureSourceKind kind, bool discovery_active) override {
    Record("EnumerateCaptureSources", kind, discovery_active);
    if (auto error = ErrorFor("EnumerateCaptureSources")) return *error;
    return sources;
  }
  Result<ipc::SceneItem> AddSceneItem(ipc::CaptureSourceKind kind, const std::string& source_id,
                                      const ipc::SceneItemTransform& transform) override {
    // The transform is left out of the call line and kept in last_transform, where its fields can
    // be checked one by one.
    Record("AddSceneItem", kind, source_id);
    last_transform = transform;
    if (auto error = ErrorFor("AddSceneItem")) return *error;
    Changed("AddSceneItem");
    return added_item;
  }
  // Has no error to return, so an entry in `errors` under this name has no effect; the scripted
  // result alone decides.
  bool RemoveSceneItem(const std::string& item_id) override {
    Record("RemoveSceneItem", item_id);
    if (remove_item_result) Changed("RemoveSceneItem");
    return remove_item_result;
  }
  Status SetSceneItem(const std::string& item_id, const ipc::SceneItemUpdate& update) override {
    Record("SetSceneItem", item_id);
    last_update = update;
    return Finish("SetSceneItem");
  }
  Status SetSceneItemFilters(const std::string& item_id,
                             std::vector<ipc::FilterSpec> filters) override {
    // The size must be recorded before the next line moves the list away.
    Record("SetSceneItemFilters", item_id, filters.size());
    last_filters = std::move(filters);
    return Finish("SetSceneItemFilters");
  }
  Result<std::string> SetSceneGroup(const std::string& group_id,
                                    std::vector<std::string> members) override {
    Record("SetSceneGroup", group_id, members.size());
    // Moved only after its size went into the call line above.
    last_members = std::move(members);
    if (auto error = ErrorFor("SetSceneGroup")) return *error;
    Changed("SetSceneGroup");
    return group_item_id;
  }
  // Plain reads like this one do not look at `errors` and cannot fail; they still leave a line in
  // `calls`.
  ipc::SceneState GetScene() override {
    Record("GetScene");
    return scene;
  }
  std::vector<ipc::SceneDescriptor> ListScenes() override {
    Record("ListScenes");
    return scenes;
  }
  std::string GetActiveSceneId() override {
    Record("GetActiveSceneId");
    return active_scene_id;
  }
  // Answers with created_scene whatever name was asked for.
  Result<ipc::SceneDescriptor> CreateScene(const std::string& name) override {
    Record("CreateScene", name);
    if (auto error = ErrorFor("CreateScene")) return *error;
    Changed("CreateScene");
    return created_scene;
  }
  Status RemoveScene(const std::string& scene_id) override {
    Record("RemoveScene", scene_id);
    return Finish("RemoveScene");
  }
  // A successful switch makes the scene the program scene, so a read-back shows it.
  Status SwitchScene(const std::string& scene_id, ipc::SceneTransition transition,
                     std::uint32_t duration_ms) override {
    // The id is not looked up in `scenes`, so an unknown scene fails only when the test scripts an
    // error for it.
    Record("SwitchScene", scene_id, transition, duration_ms);
    if (auto error = ErrorFor("SwitchScene")) return *error;
    // Set before the announcement, so a callback that reads the scene back sees the new one.
    active_scene_id = scene_id;
    Changed("SwitchScene");
    return {};
  }
  bool IsStudioModeEnabled() override {
    Record("IsStudioModeEnabled");
    return studio_mode;
  }
  std::string GetPreviewSceneId() override {
    Record("GetPreviewSceneId");
    return preview_scene_id;
  }
  // Like the engine: on makes the program scene the preview, off clears the preview.
  void SetStudioMode(bool enabled) override {
    Record("SetStudioMode", enabled);
    // Compared with the old mode, so it has to run before the next line. Turning the mode on again
    // while it is on keeps the staged scene, although the call is still announced.
    if (enabled != studio_mode) preview_scene_id = enabled ? active_scene_id : std::string();
    studio_mode = enabled;
    Changed("SetStudioMode");
  }
  Status SetPreviewScene(const std::string& scene_id) override {
    Record("SetPreviewScene", scene_id);
    if (auto error = ErrorFor("SetPreviewScene")) return *error;
    // Accepted with studio mode off as well; the fake does not tie the two together.
    preview_scene_id = scene_id;
    Changed("SetPreviewScene");
    return {};
  }
  // Swaps program and preview, as a studio transition does.
  Status Transition(ipc::SceneTransition transition, std::uint32_t duration_ms) override {
    Record("Transition", transition, duration_ms);
    if (auto error = ErrorFor("Transition")) return *error;
    // With A as program and B as preview this leaves B as program and A as preview. The swap is
    // immediate for each kind, and the duration is only recorded.
    std::swap(active_scene_id, preview_scene_id);
    Changed("Transition");
    return {};
  }
  ipc::SceneTransitionSettings GetTransitionSettings() override {
    Record("GetTransitionSettings");
    return transition_settings;
  }
  // Stores the four settable fields with the engine's clamps (50 to 5,000 ms, point at most
  // 60,000 ms), so a read-back differs from the request the way the engine's does.
  Status SetTransitionSettings(ipc::SceneTransitionSettings settings) override {
    // The line and last_settings hold the values as requested, before clamping, so a test can tell
    // what the handler sent from what was stored.
    Record("SetTransitionSettings", settings.kind, settings.duration_ms, settings.stinger_path,
           settings.stinger_transition_point_ms);
    last_settings = settings;
    if (auto error = ErrorFor("SetTransitionSettings")) return *error;
    transition_settings.kind = settings.kind;
    // For example 20 is stored as 50 and 9000 as 5000.
    transition_settings.duration_ms = std::clamp<std::uint32_t>(settings.duration_ms, 50, 5000);
    transition_settings.stinger_path = settings.stinger_path;
    // A point of 70000 is stored as 60000; there is no lower limit, so 0 stays 0.
    transition_settings.stinger_transition_point_ms =
        std::min<std::uint32_t>(settings.stinger_transition_point_ms, 60000);
    Changed("SetTransitionSettings");
    return {};
  }
  std::vector<ipc::SceneCollectionDescriptor> ListSceneCollections() override {
    Record("ListSceneCollections");
    return collections;
  }
  std::string GetActiveSceneCollectionId() override {
    Record("GetActiveSceneCollectionId");
    return active_collection_id;
  }
  // The name only reaches the call line. The answer is the scripted `collection`, and
  // `collections` gains no entry.
  Result<ipc::SceneCollectionDescriptor> CreateSceneCollection(const std::string& name) override {
    Record("CreateSceneCollection", name);
    return CollectionAnswer("CreateSceneCollection");
  }
  Result<ipc::SceneCollectionDescriptor> RenameSceneCollection(const std::string& id,
                                                               const std::string& name) override {
    Record("RenameSceneCollection", id, name);
    return CollectionAnswer("RenameSceneCollection");
  }
  Result<ipc::SceneCollectionDescriptor> DuplicateSceneCollection(
      const std::string& id, const std::string& name) override {
    Record("DuplicateSceneCollection", id, name);
    return CollectionAnswer("DuplicateSceneCollection");
  }
  Status RemoveSceneCollection(const std::string& id) override {
    Record("RemoveSceneCollection", id);
    return Finish("RemoveSceneCollection");
  }
  Status SwitchSceneCollection(const std::string& id) override {
    Record("SwitchSceneCollection", id);
    if (auto error = ErrorFor("SwitchSceneCollection")) return *error;
    // Choosing the collection that is already active succeeds without an announcement. The
    // comparison needs the old id, so it comes before the assignment.
    if (id != active_collection_id) Changed("SwitchSceneCollection");
    active_collection_id = id;
    return {};
  }
  // Export only reads, so it announces nothing on success.
  Result<std::string> ExportSceneCollection(const std::string& id) override {
    Record("ExportSceneCollection", id);
    if (auto error = ErrorFor("ExportSceneCollection")) return *error;
    return export_document;
  }
  Result<ipc::SceneCollectionDescriptor> ImportSceneCollection(
      const std::string& document) override {
    // The whole document goes into the call line, so a test can check that it arrived unaltered.
    Record("ImportSceneCollection", document);
    return CollectionAnswer("ImportSceneCollection");
  }

 private:
  // The common ending of slots that return a Status and keep no state: fail with the scripted
  // error, or announce and succeed.
  Status Finish(std::string_view slot) {
    if (auto error = ErrorFor(slot)) return *error;
    Changed(slot);
    return {};
  }
  // As Finish, but answers with a descriptor. Create, rename, duplicate and import share the one
  // scripted value.
  Result<ipc::SceneCollectionDescriptor> CollectionAnswer(std::string_view slot) {
    if (auto error = ErrorFor(slot)) return *error;
    Changed(slot);
    return collection;
  }
};

// Adds a mixer revision to the shared bookkeeping. Apart from added tracks and the revision, the
// mixer stays as scripted: updates and filters are kept in `last_*` but not applied to it.
class FakeAudioController : public ipc::AudioController, public RecordingFake {
 public:
  std::vector<ipc::AudioDeviceDescriptor> devices;
  ipc::AudioTrack added_track;
  bool remove_result = true;
  ipc::AudioMixerState mixer;  // its revision grows with every successful change

  ipc::AudioTrackUpdate last_update;
  std::vector<ipc::FilterSpec> last_filters;
  std::vector<std::string> last_track_ids;

  // The filter is recorded but not applied, so the test scripts the list it wants to see returned.
  Result<std::vector<ipc::AudioDeviceDescriptor>> EnumerateAudioDevices(
      ipc::AudioDeviceKind kind_filter) override {
    Record("EnumerateAudioDevices", kind_filter);
    if (auto error = ErrorFor("EnumerateAudioDevices")) return *error;
    return devices;
  }
  Result<ipc::AudioTrack> AddAudioTrack(ipc::AudioDeviceKind kind,
                                        const std::string& device_id) override {
    Record("AddAudioTrack", kind, device_id);
    if (auto error = ErrorFor("AddAudioTrack")) return *error;
    // The track goes in before the revision grows and the callback runs, so a mixer read from the
    // callback shows both.
    mixer.tracks.push_back(added_track);
    Bump("AddAudioTrack");
    return added_track;
  }
  // A removal raises the revision but leaves the track in `mixer`; a test that needs it gone takes
  // it out itself.
  bool RemoveAudioTrack(const std::string& track_id) override {
    Record("RemoveAudioTrack", track_id);
    if (remove_result) Bump("RemoveAudioTrack");
    return remove_result;
  }
  // The update is not part of the call line; it is kept whole in last_update.
  Status SetAudioTrack(const std::string& track_id, const ipc::AudioTrackUpdate& update) override {
    Record("SetAudioTrack", track_id);
    last_update = update;
    return Finish("SetAudioTrack");
  }
  Status SetAudioTrackFilters(const std::string& track_id,
                              std::vector<ipc::FilterSpec> filters) override {
    Record("SetAudioTrackFilters", track_id, filters.size());
    last_filters = std::move(filters);
    return Finish("SetAudioTrackFilters");
  }
  // Only the number of ids is recorded; the ids and their order are in last_track_ids.
  Status SetRecordingTracks(const std::vector<std::string>& track_ids) override {
    Record("SetRecordingTracks", track_ids.size());
    last_track_ids = track_ids;
    return Finish("SetRecordingTracks");
  }
  ipc::AudioMixerState GetAudioMixer() override {
    Record("GetAudioMixer");
    return mixer;
  }

 private:
  // The revision rises first, so an event built in the callback carries the new number.
  void Bump(std::string_view slot) {
    ++mixer.revision;
    Changed(slot);
  }
  // Unlike the scene fake's helper, success here also raises the mixer revision; a scripted error
  // leaves it where it was.
  Status Finish(std::string_view slot) {
    if (auto error = ErrorFor(slot)) return *error;
    Bump(slot);
    return {};
  }
};

// Recording, stream and replay buffer share one scripted start answer. A start adds it to
// `outputs`, while a stop removes nothing.
class FakeOutputController : public ipc::OutputController, public RecordingFake {
 public:
  std::vector<ipc::VideoEncoderDescriptor> encoders;
  bool audio_encoder_available = true;
  ipc::OutputInfo started;  // answer of the three starts
  ipc::UploadMeasurement measurement;
  std::string saved_file = "replay-20260101-120000.mp4";
  bool stop_result = true;
  std::vector<ipc::OutputInfo> outputs;

  // Shared by the three starts, so it holds the settings of whichever was called last.
  ipc::EncoderSettings last_settings;

  Result<std::vector<ipc::VideoEncoderDescriptor>> EnumerateEncoders() override {
    Record("EnumerateEncoders");
    if (auto error = ErrorFor("EnumerateEncoders")) return *error;
    return encoders;
  }
  bool IsAudioEncoderAvailable() override {
    Record("IsAudioEncoderAvailable");
    return audio_encoder_available;
  }
  Result<ipc::OutputInfo> StartRecording(const std::string& file_name,
                                         const ipc::EncoderSettings& settings) override {
    Record("StartRecording", file_name);
    return Start("StartRecording", settings);
  }
  Result<ipc::OutputInfo> StartStream(const std::string& server_url, const std::string& stream_key,
                                      const ipc::EncoderSettings& settings) override {
    // The call line holds the server and the key; the encoder settings go to last_settings
    // instead.
    Record("StartStream", server_url, stream_key);
    return Start("StartStream", settings);
  }
  // A measurement starts no output, so it neither touches `outputs` nor announces a change.
  Result<ipc::UploadMeasurement> MeasureUpload(const std::string& server_url,
                                               const std::string& stream_key) override {
    Record("MeasureUpload", server_url, stream_key);
    if (auto error = ErrorFor("MeasureUpload")) return *error;
    return measurement;
  }
  Result<ipc::OutputInfo> StartReplayBuffer(std::uint32_t seconds,
                                            const ipc::EncoderSettings& settings) override {
    Record("StartReplayBuffer", seconds);
    return Start("StartReplayBuffer", settings);
  }
  // Saving announces nothing and answers the same scripted file name for any output id.
  Result<std::string> SaveReplay(const std::string& output_id) override {
    Record("SaveReplay", output_id);
    if (auto error = ErrorFor("SaveReplay")) return *error;
    return saved_file;
  }
  // When stop_result is false, the call is recorded and nothing is announced.
  bool StopOutput(const std::string& output_id) override {
    Record("StopOutput", output_id);
    if (stop_result) Changed("StopOutput");
    return stop_result;
  }
  std::vector<ipc::OutputInfo> GetOutputs() override {
    Record("GetOutputs");
    return outputs;
  }

 private:
  Result<ipc::OutputInfo> Start(std::string_view slot, const ipc::EncoderSettings& settings) {
    // Kept before the error check, so a refused start still shows the settings it was given.
    last_settings = settings;
    if (auto error = ErrorFor(slot)) return *error;
    // Each successful start appends another copy, so two starts with the same `started` give two
    // equal entries.
    outputs.push_back(started);
    Changed(slot);
    return started;
  }
};

// None of these slots announces a change, so on_change is not called here.
class FakePreviewController : public ipc::PreviewController, public RecordingFake {
 public:
  ipc::PreviewSessionInfo session;
  bool stop_result = true;
  std::uint32_t background = 0;  // kept as the engine keeps it: the low 24 bits

  Result<ipc::PreviewSessionInfo> StartPreview(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t frames_per_second) override {
    Record("StartPreview", width, height, frames_per_second);
    if (auto error = ErrorFor("StartPreview")) return *error;
    return session;
  }
  // Leaves `session` alone and accepts any session id; the scripted result decides.
  bool StopPreview(const std::string& preview_session_id) override {
    Record("StopPreview", preview_session_id);
    return stop_result;
  }
  void SetCanvasBackground(std::uint32_t rgb) override {
    Record("SetCanvasBackground", rgb);
    // 0xFF112233 is kept as 0x112233, while the call line has the value as it was passed.
    background = rgb & 0xFFFFFFU;
  }
  std::uint32_t GetCanvasBackground() override {
    Record("GetCanvasBackground");
    return background;
  }
};

class FakeVirtualCameraController : public ipc::VirtualCameraController, public RecordingFake {
 public:
  ipc::VirtualCameraState state;

  ipc::VirtualCameraState GetVirtualCamera() override {
    Record("GetVirtualCamera");
    return state;
  }
  Result<ipc::VirtualCameraState> StartVirtualCamera() override {
    Record("StartVirtualCamera");
    if (auto error = ErrorFor("StartVirtualCamera")) return *error;
    // Starting a running camera succeeds and returns the state without a second announcement.
    if (!state.running) {
      state.running = true;
      Changed("StartVirtualCamera");
    }
    return state;
  }
  ipc::VirtualCameraState StopVirtualCamera() override {
    Record("StopVirtualCamera");
    // Stopping also clears the last error and is announced even if the camera was not running,
    // unlike a repeated start.
    state.running = false;
    state.last_error.clear();
    Changed("StopVirtualCamera");
    return state;
  }
};

class FakeSafeIndicatorController : public ipc::SafeIndicatorController, public RecordingFake {
 public:
  ipc::SafeIndicatorState state;

  ipc::SafeIndicatorState GetSafeIndicator() override {
    Record("GetSafeIndicator");
    return state;
  }
  Result<ipc::SafeIndicatorState> SetSafeIndicator(bool enabled) override {
    Record("SetSafeIndicator", enabled);
    if (auto error = ErrorFor("SetSafeIndicator")) return *error;
    // Stored before the announcement, which follows even when the value was already the same.
    state.enabled = enabled;
    Changed("SetSafeIndicator");
    return state;
  }
};

// Behaves like the engine's adapter in what the handlers can see: the password only when revealed,
// and one made on a set when none is stored or a new one is asked for.
class FakeRemoteControlController : public ipc::RemoteControlController, public RecordingFake {
 public:
  // The values are given by position, so they depend on the order of the fields in the struct.
  ipc::RemoteControlSettings settings{false, 4455, false, "", false, 0, ""};
  // Used for each new password, so a test that wants to see a second one differ has to change this
  // in between.
  std::string next_password = "c2DtjyQ7MPLvo9N8";

  ipc::RemoteControlSettings GetRemoteControl(bool reveal_password) override {
    Record("GetRemoteControl", reveal_password);
    // The password is cleared in a copy; clearing it in `settings` would lose the stored one for
    // later calls.
    ipc::RemoteControlSettings copy = settings;
    if (!reveal_password) copy.password.clear();
    return copy;
  }
  // Cannot fail and announces nothing: neither `errors` nor on_change plays a part in this fake.
  ipc::RemoteControlSettings SetRemoteControl(bool enabled, std::uint32_t port,
                                              bool allow_remote_hosts,
                                              bool regenerate_password) override {
    Record("SetRemoteControl", enabled, port, allow_remote_hosts, regenerate_password);
    settings.enabled = enabled;
    // Narrows to 16 bits, so 70000 would be stored as 4464, while the call line keeps the full
    // number.
    settings.port = static_cast<std::uint16_t>(port);
    settings.allow_remote_hosts = allow_remote_hosts;
    // Otherwise the stored password survives, also when remote control is switched off and on
    // again.
    if (regenerate_password || settings.password.empty()) settings.password = next_password;
    // Follows the switch at once; no separate start is modelled.
    settings.running = enabled;
    // The answer includes the password, whereas GetRemoteControl gives it only on request.
    return settings;
  }
};

}  // namespace quarnelo::testing
