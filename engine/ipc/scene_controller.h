// SceneController: the control channel's abstract view of scenes, scene items, studio mode,
// transitions and scene collections. The dispatcher, the event builders and the remote-control
// server call it; the engine application implements it on its scene switcher and collection
// library.
//
// Thread-safety: implementations are entered concurrently from every pipe reader thread and from
// the remote-control threads, so every operation must be thread-safe.
//
// Contract the callers rely on:
// - Each operation returns only when its change is complete.
// - An operation that changes the edited scene or the scene list publishes SceneChanged or
//   ScenesChanged (through the engine's callbacks) before it returns, so those events are queued
//   to every client ahead of the response to the request that caused them.
// - A refusal is an Error whose code and message the handlers forward or test ("scene.unknown_item"
//   and "scene.unknown_group" are tested).
// - Item operations act on the edited scene: the preview scene while studio mode is on and a
//   preview is set, otherwise the program (active) scene.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class SceneController {
 public:
  virtual ~SceneController() = default;

  // The capture catalog for one kind (kNone: every kind); `discovery_active` tells that a source
  // picker is open, which drives network sender discovery. Success: the entries in catalog order.
  // Failure: the catalog's Error; nothing changes.
  [[nodiscard]] virtual Result<std::vector<CaptureSourceDescriptor>> EnumerateCaptureSources(
      CaptureSourceKind kind, bool discovery_active) = 0;

  // Adds an item for the source to the edited scene, named by the controller. Success: the new
  // item, and SceneChanged has been published. Failure: the scene's refusal; nothing changes.
  [[nodiscard]] virtual Result<SceneItem> AddSceneItem(CaptureSourceKind kind,
                                                       const std::string& source_id,
                                                       const SceneItemTransform& transform) = 0;

  // True when an item was removed (and SceneChanged published); false for an unknown id.
  virtual bool RemoveSceneItem(const std::string& item_id) = 0;

  // Applies the flagged fields of `update`. Failure (e.g. "scene.unknown_item") changes nothing.
  [[nodiscard]] virtual Status SetSceneItem(const std::string& item_id,
                                            const SceneItemUpdate& update) = 0;

  // Replaces the item's filters with `filters` (consumed). Failure changes nothing.
  [[nodiscard]] virtual Status SetSceneItemFilters(const std::string& item_id,
                                                   std::vector<FilterSpec> filters) = 0;

  // Empty `group_item_id` makes a new group around the members; otherwise replaces that group's
  // members. Success: the group item's id. Failure changes nothing.
  [[nodiscard]] virtual Result<std::string> SetSceneGroup(
      const std::string& group_item_id, std::vector<std::string> member_item_ids) = 0;

  // Snapshot of the edited scene.
  virtual SceneState GetScene() = 0;

  // The scenes of the live collection, in scene order.
  virtual std::vector<SceneDescriptor> ListScenes() = 0;

  // The program scene's id.
  virtual std::string GetActiveSceneId() = 0;

  // Success: the new scene's descriptor (is_preview false). Failure changes nothing.
  [[nodiscard]] virtual Result<SceneDescriptor> CreateScene(const std::string& name) = 0;

  // Failure (active, unknown or last scene) changes nothing.
  [[nodiscard]] virtual Status RemoveScene(const std::string& scene_id) = 0;

  // Switches the program scene with the transition (kNone is refused with
  // "render.transition_unknown"); a duration of 0 means 300 ms. A fade or stinger is accepted
  // before it has finished. Failure changes nothing.
  [[nodiscard]] virtual Status SwitchScene(const std::string& scene_id, SceneTransition transition,
                                           std::uint32_t duration_ms) = 0;

  virtual bool IsStudioModeEnabled() = 0;

  // The preview scene's id; empty outside studio mode.
  virtual std::string GetPreviewSceneId() = 0;

  // Turns studio mode on or off; always publishes SceneChanged, also when nothing changed.
  virtual void SetStudioMode(bool enabled) = 0;

  // Failure (studio mode off, unknown scene) changes nothing.
  [[nodiscard]] virtual Status SetPreviewScene(const std::string& scene_id) = 0;

  // Studio-mode transition of the preview scene to program. Failure changes nothing.
  [[nodiscard]] virtual Status Transition(SceneTransition transition,
                                          std::uint32_t duration_ms) = 0;

  // The transition settings in force, with the stinger clip's readiness.
  virtual SceneTransitionSettings GetTransitionSettings() = 0;

  // Stores kind, duration, stinger path and transition point (clamped by the controller); the
  // other fields are ignored. Failure changes nothing.
  [[nodiscard]] virtual Status SetTransitionSettings(SceneTransitionSettings settings) = 0;

  virtual std::vector<SceneCollectionDescriptor> ListSceneCollections() = 0;
  virtual std::string GetActiveSceneCollectionId() = 0;

  // Collection operations. Success: the created, renamed, duplicated or imported descriptor (or
  // the export document); failure: the library's refusal and nothing changes.
  [[nodiscard]] virtual Result<SceneCollectionDescriptor> CreateSceneCollection(
      const std::string& name) = 0;
  [[nodiscard]] virtual Result<SceneCollectionDescriptor> RenameSceneCollection(
      const std::string& collection_id, const std::string& name) = 0;
  [[nodiscard]] virtual Result<SceneCollectionDescriptor> DuplicateSceneCollection(
      const std::string& collection_id, const std::string& name) = 0;
  [[nodiscard]] virtual Status RemoveSceneCollection(const std::string& collection_id) = 0;
  [[nodiscard]] virtual Status SwitchSceneCollection(const std::string& collection_id) = 0;
  [[nodiscard]] virtual Result<std::string> ExportSceneCollection(
      const std::string& collection_id) = 0;
  // Adds the document as a new, inactive collection under a new id.
  [[nodiscard]] virtual Result<SceneCollectionDescriptor> ImportSceneCollection(
      const std::string& document) = 0;
};

}  // namespace quarnelo::ipc
