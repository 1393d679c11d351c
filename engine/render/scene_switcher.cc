/*
 * Keeps the ordered list of scenes, the ids of the program and preview scenes, and the running
 * fade or stinger, all under one mutex. Methods that change the list or the preview bump the
 * revision in the same locked section, then run the scenes-changed callback after the lock is
 * released; Assign bumps the revision but runs no callback. Methods ending in Locked expect the
 * caller to hold the mutex. Scenes are handed out as shared pointers, so a frame in progress can
 * go on using one that has been removed.
 */
#include "render/scene_switcher.h"

#include <string>
#include <utility>

#include "core/crypto.h"

namespace quarnelo::render {

SceneSwitcher::SceneSwitcher(std::uint32_t canvas_width, std::uint32_t canvas_height,
                             std::string first_scene_name)
    : canvas_width_(canvas_width), canvas_height_(canvas_height) {
  Result<std::string> id = NewUuid();
  // If no UUID can be made, a fixed id stands in, so construction still yields one scene that is
  // also the program.
  program_scene_id_ = id.ok() ? std::move(id).value() : std::string("scene-initial");
  scenes_.push_back({program_scene_id_, std::move(first_scene_name),
                     std::make_shared<Scene>(canvas_width, canvas_height)});
}

// The result points into `scenes_`, so adding or erasing an entry makes it stale; use it only
// under the same lock.
const SceneEntry* SceneSwitcher::FindLocked(const std::string& scene_id) const {
  for (const SceneEntry& entry : scenes_) {
    if (entry.id == scene_id) return &entry;
  }
  return nullptr;
}

std::shared_ptr<Scene> SceneSwitcher::MakeSceneLocked() const {
  auto scene = std::make_shared<Scene>(canvas_width_, canvas_height_);
  // A scene created after SetSceneChangedCallback reports its changes like the older ones.
  if (scene_changed_callback_) scene->SetChangedCallback(scene_changed_callback_);
  return scene;
}

void SceneSwitcher::StageLocked(const std::string& scene_id) {
  // An unknown id stages the program scene. Neither the revision nor the callback is touched; both
  // are left to the caller.
  preview_scene_id_ = FindLocked(scene_id) != nullptr ? scene_id : program_scene_id_;
}

void SceneSwitcher::NotifyScenesChanged(int times) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it runs without the lock: the callback can then call methods that take the
    // mutex, such as ListScenes.
    callback = scenes_changed_callback_;
  }
  if (!callback) return;
  for (int i = 0; i < times; ++i) callback();
}

Result<SceneDescriptor> SceneSwitcher::CreateScene(const std::string& name) {
  // Counts bytes, not characters, so a name with multi-byte letters reaches the limit sooner.
  if (name.size() > kMaxSceneNameBytes) {
    return Error("render.scene_name_too_long", "A scene name can be at most " +
                                                   std::to_string(kMaxSceneNameBytes) + " bytes long");
  }
  SceneDescriptor descriptor;
  {
    std::lock_guard lock(mutex_);
    if (scenes_.size() >= kMaxScenes) {
      return Error("render.scene_limit", "The scene limit has been reached");
    }
    // A failure returns here, before the list or the revision has changed.
    QUARNELO_ASSIGN_OR_RETURN(std::string id, NewUuid());
    descriptor.scene_id = id;
    descriptor.name = name.empty() ? std::string("Nova cena") : name;
    scenes_.push_back({std::move(id), descriptor.name, MakeSceneLocked()});
    ++revision_;
  }
  NotifyScenesChanged();
  return descriptor;
}

Status SceneSwitcher::RemoveScene(const std::string& scene_id) {
  {
    std::lock_guard lock(mutex_);
    // Tested before the lookup and the count, so removing the sole scene while it is the program
    // reports "render.scene_active".
    if (scene_id == program_scene_id_) {
      return Error("render.scene_active",
                   "The active scene cannot be removed; switch to another scene first");
    }
    const SceneEntry* entry = FindLocked(scene_id);
    if (entry == nullptr) return Error("render.scene_unknown", "No such scene");
    if (scenes_.size() == 1) {
      return Error("render.scene_last", "The last scene cannot be removed");
    }
    // Transitions naming this scene end before it leaves the list, so none keeps an id that can no
    // longer be found.
    if (fade_.active && fade_.from_scene_id == scene_id) fade_ = FadeRun();
    if (stinger_.phase != 0 &&
        (stinger_.from_scene_id == scene_id || stinger_.target_scene_id == scene_id)) {
      CancelTransitionLocked();
    }
    if (preview_scene_id_ == scene_id) preview_scene_id_ = program_scene_id_;
    // The pointer's distance from the start is the index: the third entry gives begin() + 2.
    // `entry` must not be used afterwards.
    scenes_.erase(scenes_.begin() + (entry - scenes_.data()));
    ++revision_;
  }
  NotifyScenesChanged();
  return Status();
}

std::vector<SceneDescriptor> SceneSwitcher::ListScenes() const {
  std::lock_guard lock(mutex_);
  std::vector<SceneDescriptor> list;
  list.reserve(scenes_.size());
  for (const SceneEntry& entry : scenes_) {
    SceneDescriptor d;
    d.scene_id = entry.id;
    d.name = entry.name;
    d.is_active = entry.id == program_scene_id_;
    d.is_preview = studio_mode_ && entry.id == preview_scene_id_;
    // Takes the scene's lock inside the switcher's, which fixes the order: switcher first, then
    // scene.
    d.item_count = static_cast<std::uint32_t>(entry.scene->SnapshotItems().items.size());
    list.push_back(std::move(d));
  }
  return list;
}

std::vector<std::shared_ptr<Scene>> SceneSwitcher::Scenes() const {
  std::vector<std::shared_ptr<Scene>> scenes;
  Scenes(scenes);
  return scenes;
}

void SceneSwitcher::Scenes(std::vector<std::shared_ptr<Scene>>& scenes) const {
  // Clearing keeps the capacity, so a vector reused every frame stops allocating once it is large
  // enough. Doing it before locking means a scene whose last owner was this vector is destroyed
  // outside the mutex.
  scenes.clear();
  std::lock_guard lock(mutex_);
  scenes.reserve(scenes_.size());
  for (const SceneEntry& entry : scenes_) scenes.push_back(entry.scene);
}

std::shared_ptr<Scene> SceneSwitcher::EditScene() const {
  std::lock_guard lock(mutex_);
  const std::string& wanted =
      studio_mode_ && !preview_scene_id_.empty() ? preview_scene_id_ : program_scene_id_;
  if (const SceneEntry* entry = FindLocked(wanted)) return entry->scene;
  // Null only when the list is empty, as it is in a switcher whose scenes Assign has taken.
  return scenes_.empty() ? nullptr : scenes_.front().scene;
}

Scene* SceneSwitcher::EditSceneRaw() const { return EditScene().get(); }

std::shared_ptr<Scene> SceneSwitcher::PreviewScene() const {
  std::lock_guard lock(mutex_);
  if (!studio_mode_ || preview_scene_id_.empty()) return nullptr;
  const SceneEntry* entry = FindLocked(preview_scene_id_);
  return entry != nullptr ? entry->scene : nullptr;
}

void SceneSwitcher::SetStudioMode(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (studio_mode_ == on) return;
    studio_mode_ = on;
    // Studio mode starts with the program scene staged; leaving it clears the preview id.
    preview_scene_id_ = on ? program_scene_id_ : std::string();
    ++revision_;
  }
  NotifyScenesChanged();
}

Status SceneSwitcher::SetPreviewScene(const std::string& scene_id) {
  {
    std::lock_guard lock(mutex_);
    if (!studio_mode_) {
      return Error("render.no_studio_mode",
                   "There is no preview to stage into while studio mode is off");
    }
    if (FindLocked(scene_id) == nullptr) return Error("render.scene_unknown", "No such scene");
    // Staging the same scene again succeeds without a new revision or callback.
    if (preview_scene_id_ == scene_id) return Status();
    preview_scene_id_ = scene_id;
    ++revision_;
  }
  NotifyScenesChanged();
  return Status();
}

bool SceneSwitcher::IsStudioMode() const {
  std::lock_guard lock(mutex_);
  return studio_mode_;
}

std::string SceneSwitcher::ActiveSceneId() const {
  std::lock_guard lock(mutex_);
  return program_scene_id_;
}

std::string SceneSwitcher::PreviewSceneId() const {
  std::lock_guard lock(mutex_);
  return preview_scene_id_;
}

// Read this before Scenes(): an edit in between then pairs a newer list with an older number, and
// the next comparison still sees a change.
std::uint64_t SceneSwitcher::Revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

void SceneSwitcher::Assign(SceneSwitcher& other) {
  // Locking one mutex twice in the scoped_lock below would be undefined, hence the early return.
  if (&other == this) return;
  std::scoped_lock lock(mutex_, other.mutex_);
  scenes_ = std::move(other.scenes_);
  other.scenes_.clear();
  program_scene_id_ = other.program_scene_id_;
  preview_scene_id_ = other.preview_scene_id_;
  studio_mode_ = other.studio_mode_;
  canvas_width_ = other.canvas_width_;
  canvas_height_ = other.canvas_height_;
  // Continues this switcher's own count, not the other's: with 7 here and 3 there the result is 8,
  // so taking over settings never brings back a number already used here.
  const std::uint64_t generation = settings_.stinger_generation + 1;
  settings_ = other.settings_;
  settings_.stinger_generation = generation;
  fade_ = FadeRun();
  CancelTransitionLocked();
  // The moved scenes still carry the other switcher's callback; this replaces it, or clears it
  // when none is set here.
  for (SceneEntry& entry : scenes_) entry.scene->SetChangedCallback(scene_changed_callback_);
  ++revision_;
}

void SceneSwitcher::SetScenesChangedCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  scenes_changed_callback_ = std::move(callback);
}

void SceneSwitcher::SetSceneChangedCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  scene_changed_callback_ = std::move(callback);
  for (SceneEntry& entry : scenes_) entry.scene->SetChangedCallback(scene_changed_callback_);
}

}  // namespace quarnelo::render
