// The scene switcher: the scenes of one scene collection (at most 16, in creation order), which
// of them is on program, and in studio mode which one is staged in preview; it also holds the
// transition settings and runs cuts, fades and stinger transitions between scenes.
//
// The engine keeps one live switcher for the whole run. The collection document reader builds
// temporary ones and the collection library moves a temporary one's content into the live one
// with `Assign`. The control adapter edits the scene `EditScene` names; the render thread reads
// scenes, evaluates the transition and drives the stinger clip every frame.
//
// Thread-safety: every member function may be called from any thread. One mutex guards all
// switcher state. Lock order: collection library, then switcher, then a scene's item mutex
// (`ListScenes`) or a scene's callback mutex (`CreateScene`, `Assign`,
// `SetSceneChangedCallback`); scenes never call into the switcher. `Assign` takes two switchers'
// mutexes with a deadlock-free two-mutex lock, so two switchers may assign each other at once.
//
// Callbacks: the scenes-changed callback is copied under the mutex and called after it is
// released, on the calling thread, once per accepted list-level change (so a stinger cut made
// during `EvaluateTransition` or `FinishStinger` is announced from the render thread). A callback
// may call back into the switcher and its scenes. Refusals and no-ops call nothing. The switcher
// never calls the scene-changed callback itself: it hands a copy to every scene (Scene's change
// callback, run on item status changes) and the control adapter calls its own after item edits.
//
// Revision: starts at 1 and steps with every accepted list-level change (stinger status reports
// and fades running out excepted), so the render thread and the adapters can compare revisions.
//
// Invariants: the list is never empty (until `Assign` empties a temporary switcher, which is then
// only destroyed); the program scene is listed; in studio mode the preview names a listed scene,
// outside it the preview is empty.
//
// Times are performance-counter values, always passed with the counter's frequency (ticks per
// second); nothing here reads a clock.
//
// Failure: every refusal leaves the switcher unchanged. Errors carry code 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "render/scene.h"
#include "render/transitions.h"

namespace quarnelo::render {

inline constexpr std::size_t kMaxScenes = 16;
// Names a request can give; a stored document's longer names are cut to it when read.
inline constexpr std::size_t kMaxSceneNameBytes = 256;

struct SceneEntry {
  std::string id;
  std::string name;
  std::shared_ptr<Scene> scene;
};

struct SceneDescriptor {
  std::string scene_id;
  std::string name;
  bool is_active = false;   // the program scene
  bool is_preview = false;  // staged; only in studio mode
  std::uint32_t item_count = 0;  // groups and their members included
};

class SceneSwitcher {
 public:
  // One scene named `first_scene_name` on program (id "scene-initial" when no UUID could be
  // made), studio mode off, revision 1, default transition settings. Never fails.
  SceneSwitcher(std::uint32_t canvas_width, std::uint32_t canvas_height,
                std::string first_scene_name);

  SceneSwitcher(const SceneSwitcher&) = delete;
  SceneSwitcher& operator=(const SceneSwitcher&) = delete;

  // ---- Scene list and studio mode ----

  // Appends an empty scene with the switcher's canvas (an empty name becomes "Nova cena"); it is
  // neither switched to nor staged. Success: its descriptor; revision + 1; scenes-changed called.
  // Failure: a name longer than kMaxSceneNameBytes "render.scene_name_too_long" "A scene name can
  // be at most 256 bytes long"; 16 scenes listed "render.scene_limit" "The scene limit has been
  // reached"; NewUuid's error unchanged.
  [[nodiscard]] Result<SceneDescriptor> CreateScene(const std::string& name);

  // Removes a scene; a staged preview of it falls back to the program scene, a fade out of it
  // stops, a stinger from or to it is cancelled. Success: revision + 1; scenes-changed called.
  // Failure, in this order: the program scene "render.scene_active" "The active scene cannot be
  // removed; switch to another scene first"; not listed "render.scene_unknown" "No such scene";
  // the only scene "render.scene_last" "The last scene cannot be removed".
  [[nodiscard]] Status RemoveScene(const std::string& scene_id);

  [[nodiscard]] std::vector<SceneDescriptor> ListScenes() const;
  [[nodiscard]] std::vector<std::shared_ptr<Scene>> Scenes() const;
  // The same into `scenes` (its contents replaced), whose memory a caller on every frame keeps.
  void Scenes(std::vector<std::shared_ptr<Scene>>& scenes) const;

  // The scene item operations act on: the staged scene in studio mode, else the program scene;
  // the first listed scene when neither is listed; null only for an emptied switcher.
  [[nodiscard]] std::shared_ptr<Scene> EditScene() const;
  // The same without a reference, for a caller that keeps this switcher (and so the scene) alive
  // and unchanged meanwhile (the document reader).
  [[nodiscard]] Scene* EditSceneRaw() const;

  // The staged scene in studio mode, else null.
  [[nodiscard]] std::shared_ptr<Scene> PreviewScene() const;

  // Turning studio mode on stages the program scene, turning it off clears the preview; revision
  // + 1 and scenes-changed called. An unchanged mode does nothing. A running transition is not
  // touched.
  void SetStudioMode(bool on);

  // Stages a listed scene (the program scene included). Success: revision + 1 and scenes-changed
  // called, unless it already is the preview. Failure: studio mode off "render.no_studio_mode"
  // "There is no preview to stage into while studio mode is off"; not listed
  // "render.scene_unknown" "No such scene".
  [[nodiscard]] Status SetPreviewScene(const std::string& scene_id);

  [[nodiscard]] bool IsStudioMode() const;
  [[nodiscard]] std::string ActiveSceneId() const;
  [[nodiscard]] std::string PreviewSceneId() const;
  [[nodiscard]] std::uint64_t Revision() const;

  // Takes `other`'s scenes (leaving it with none), program and preview ids, studio mode, canvas
  // size and transition settings; the stinger generation becomes this switcher's previous one
  // + 1, any fade stops and any stinger is cancelled; the moved scenes get this switcher's
  // scene-changed callback; this switcher's callbacks stay and revision + 1. Calls no callback
  // (the library announces the collection switch). Assigning a switcher to itself does nothing.
  void Assign(SceneSwitcher& other);

  void SetScenesChangedCallback(std::function<void()> callback);
  // Stores the callback and installs a copy in every listed scene (and every scene made later).
  void SetSceneChangedCallback(std::function<void()> callback);

  // ---- Transitions ----

  [[nodiscard]] TransitionSettings GetTransitionSettings() const;

  // Clamps duration_ms to 50..5000 and the stinger point to at most 60000. When kind, duration,
  // path and point equal the settings in force, nothing changes (readiness and generation stay).
  // Otherwise they replace them with the generation + 1, not ready, no error, no clip length;
  // revision + 1; scenes-changed called. An armed or playing stinger keeps its own generation and
  // point. The last four fields of `settings` are ignored.
  // Failure: kind outside 0..2 "render.transition_unknown" "That transition kind is not known";
  // a stinger_path longer than kMaxStingerPathBytes "render.stinger_path_too_long" "A stinger clip
  // path can be at most 4096 bytes long".
  [[nodiscard]] Status SetTransitionSettings(TransitionSettings settings);

  // Makes `scene_id` the program scene. A cut, or a fade (duration > 0, at most 5000 ms, no fade
  // running; else it is a cut), switches at once and cancels any stinger; the fade is blended by
  // EvaluateTransition. A stinger is armed and cuts at its transition point on the render
  // thread. Switching to the program scene itself succeeds and changes nothing. Success:
  // revision + 1 and scenes-changed called. Failure, in this order: kind outside 0..2
  // "render.transition_unknown"; not listed "render.scene_unknown" "No such scene"; for a
  // stinger: one already armed or playing "render.transition_busy" "A stinger transition is
  // already playing"; settings not a stinger with a path "render.stinger_unconfigured" "Choose a
  // stinger clip before using this transition"; clip not ready "render.stinger_not_ready" with
  // the clip's error text, or "The stinger clip is still preloading" when there is none.
  [[nodiscard]] Status SwitchScene(const std::string& scene_id, std::int32_t kind,
                                   std::uint32_t duration_ms, std::int64_t now,
                                   std::int64_t frequency);

  // In studio mode, takes the preview to program as SwitchScene does and stages the old program
  // scene: at once for a cut or fade (scenes-changed called twice: switch, then swap), at the
  // cut for a stinger (and only while studio mode is still on then). The switch and the swap
  // happen in one hold of the mutex. A preview equal to the program scene: success, nothing
  // happens. Failure: studio mode off "render.no_studio_mode" "Transition is what studio mode is
  // for; it is off"; otherwise SwitchScene's errors unchanged.
  [[nodiscard]] Status StudioTransition(std::int32_t kind, std::uint32_t duration_ms,
                                        std::int64_t now, std::int64_t frequency);

  // Render thread, once per frame: the scenes to draw in order, at most two: a fade gives
  // [{outgoing, 1 - x}, {program, x}] (x = 0 for a frame stamped at or before the fade's start),
  // otherwise [{program, 1}]; empty when the program scene is not listed. A fade that has run
  // its course ends here silently. A playing stinger whose point is reached cuts here, and the
  // scenes-changed callback then runs on the calling thread.
  [[nodiscard]] std::vector<SceneLayer> EvaluateTransition(std::int64_t now, std::int64_t frequency);
  // The same into `layers` (its contents replaced), whose memory the render thread keeps.
  void EvaluateTransition(std::int64_t now, std::int64_t frequency, std::vector<SceneLayer>& layers);

  [[nodiscard]] StingerRunState TransitionState() const;

  // Render thread: the clip's state for settings `generation` (other generations are ignored).
  // A non-zero clip length below the transition point lowers the point (an armed stinger keeps
  // its own). Calls scenes-changed when readiness, error or length changed, or the point was
  // lowered; never steps the revision.
  void ReportStingerStatus(std::uint64_t generation, bool ready, std::string error,
                           std::uint32_t clip_duration_ms);

  // Render thread: the armed stinger `transition_id` started playing at `now`. False when no
  // stinger with that id is armed (the render thread then rewinds its clip).
  [[nodiscard]] bool MarkStingerStarted(std::uint64_t transition_id, std::int64_t now);

  // Render thread: the stinger `transition_id` is over (its clip ended, failed or could not
  // start). Cuts to the target if that has not happened yet (scenes-changed called for that cut)
  // and returns to idle. A stale id does nothing.
  void FinishStinger(std::uint64_t transition_id);

 private:
  struct FadeRun {
    bool active = false;
    std::string from_scene_id;
    std::int64_t start = 0;
    std::uint32_t duration_ms = 0;
  };
  // phase: 0 idle, 1 armed, 2 playing.
  struct StingerRun {
    std::int32_t phase = 0;
    std::uint64_t transition_id = 0;
    std::uint64_t armed_generation = 0;
    std::string from_scene_id;
    std::string target_scene_id;
    bool cut_done = false;
    bool swap_preview = false;
    std::int64_t start = 0;
    std::uint32_t point_ms = 0;
    std::int64_t frequency = 0;
  };

  // All *Locked members REQUIRE mutex_ held.
  const SceneEntry* FindLocked(const std::string& scene_id) const;
  std::shared_ptr<Scene> MakeSceneLocked() const;
  // SwitchScene's checks and effects; `changed` tells whether the revision stepped.
  Status SwitchLocked(const std::string& scene_id, std::int32_t kind, std::uint32_t duration_ms,
                      std::int64_t now, std::int64_t frequency, bool& changed);
  // Stages `scene_id` if listed, else the program scene.
  void StageLocked(const std::string& scene_id);
  bool ApplyStingerCutLocked();
  void CancelTransitionLocked();
  void NotifyScenesChanged(int times = 1);

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<SceneEntry> scenes_;
  std::string program_scene_id_;
  std::string preview_scene_id_;
  bool studio_mode_ = false;
  std::uint32_t canvas_width_;
  std::uint32_t canvas_height_;
  std::uint64_t revision_ = 1;
  TransitionSettings settings_;
  FadeRun fade_;
  StingerRun stinger_;
  std::function<void()> scenes_changed_callback_;
  std::function<void()> scene_changed_callback_;
};

}  // namespace quarnelo::render
