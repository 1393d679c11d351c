// EngineSceneController: the control interface of scenes, scene items, studio mode, transitions
// and scene collections (ipc::SceneController), implemented on the engine's live scene switcher,
// the edited scene, the scene-collection library and the capture catalog. It converts the
// interface's records and numbering to the engine's, names new items, forwards each call to one
// component, passes that component's Error on unchanged, and after a successful change calls one
// of the two change callbacks the application gave it: scene-changed (an item edit or the
// program/preview choice) or scenes-changed (the collection list).
//
// Thread-safety: entered concurrently from every pipe reader thread and the remote-control
// threads. The adapter has no lock and no state of its own beyond what construction fixes; each
// call takes the locks of the component it calls, and the callbacks run on the calling thread
// after that call returned, outside every component lock. An item edit keeps a reference to the
// edited scene for the whole call, so a scene removed meanwhile stays valid and the revision
// comparison is made on that one scene. Every call runs inside a MetadataWriter::RequestScope,
// so what it persists is stored before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/catalog.h"
#include "capture/source_id.h"
#include "ipc/records.h"
#include "ipc/scene_controller.h"
#include "render/scene.h"
#include "render/scene_collection_library.h"
#include "render/scene_switcher.h"

namespace quarnelo {

// Interface capture kinds to the engine's SourceKind and back; anything outside 1..12 is 0.
[[nodiscard]] capture::SourceKind ToEngineSourceKind(ipc::CaptureSourceKind kind);
[[nodiscard]] ipc::CaptureSourceKind ToControlSourceKind(capture::SourceKind kind);

// The name of a new item (valid UTF-8): a colour's text with "#", an image's or media file's
// name, a web page's host, a text's words (at most 40 bytes, else cut on a character boundary
// and "…" appended); for other kinds, or an identifier that does not parse, the catalog's name
// of the source, else the identifier itself. Never fails.
[[nodiscard]] std::string DefaultItemDisplayName(ipc::CaptureSourceKind kind,
                                                 const std::string& source_id,
                                                 const capture::CatalogEnvironment& catalog = {});

[[nodiscard]] ipc::SceneItem ToControlSceneItem(const render::SceneItem& item);
[[nodiscard]] ipc::SceneCollectionDescriptor ToControlSceneCollectionDescriptor(
    const render::SceneCollectionDescriptor& descriptor);

class EngineSceneController final : public ipc::SceneController {
 public:
  // `switcher` and `library` must outlive the adapter; both callbacks must be set. `catalog`
  // tells the catalog where to look (the running system's by default).
  EngineSceneController(render::SceneSwitcher* switcher, render::SceneCollectionLibrary* library,
                        std::function<void()> scene_changed, std::function<void()> scenes_changed,
                        capture::CatalogEnvironment catalog = {});

  Result<std::vector<ipc::CaptureSourceDescriptor>> EnumerateCaptureSources(
      ipc::CaptureSourceKind kind, bool discovery_active) override;
  Result<ipc::SceneItem> AddSceneItem(ipc::CaptureSourceKind kind, const std::string& source_id,
                                      const ipc::SceneItemTransform& transform) override;
  bool RemoveSceneItem(const std::string& item_id) override;
  Status SetSceneItem(const std::string& item_id, const ipc::SceneItemUpdate& update) override;
  Status SetSceneItemFilters(const std::string& item_id,
                             std::vector<ipc::FilterSpec> filters) override;
  Result<std::string> SetSceneGroup(const std::string& group_item_id,
                                    std::vector<std::string> member_item_ids) override;
  ipc::SceneState GetScene() override;
  std::vector<ipc::SceneDescriptor> ListScenes() override;
  std::string GetActiveSceneId() override;
  Result<ipc::SceneDescriptor> CreateScene(const std::string& name) override;
  Status RemoveScene(const std::string& scene_id) override;
  Status SwitchScene(const std::string& scene_id, ipc::SceneTransition transition,
                     std::uint32_t duration_ms) override;
  bool IsStudioModeEnabled() override;
  std::string GetPreviewSceneId() override;
  void SetStudioMode(bool enabled) override;
  Status SetPreviewScene(const std::string& scene_id) override;
  Status Transition(ipc::SceneTransition transition, std::uint32_t duration_ms) override;
  ipc::SceneTransitionSettings GetTransitionSettings() override;
  Status SetTransitionSettings(ipc::SceneTransitionSettings settings) override;
  std::vector<ipc::SceneCollectionDescriptor> ListSceneCollections() override;
  std::string GetActiveSceneCollectionId() override;
  Result<ipc::SceneCollectionDescriptor> CreateSceneCollection(const std::string& name) override;
  Result<ipc::SceneCollectionDescriptor> RenameSceneCollection(const std::string& collection_id,
                                                               const std::string& name) override;
  Result<ipc::SceneCollectionDescriptor> DuplicateSceneCollection(
      const std::string& collection_id, const std::string& name) override;
  Status RemoveSceneCollection(const std::string& collection_id) override;
  Status SwitchSceneCollection(const std::string& collection_id) override;
  Result<std::string> ExportSceneCollection(const std::string& collection_id) override;
  Result<ipc::SceneCollectionDescriptor> ImportSceneCollection(const std::string& document) override;

 private:
  // Runs `edit` on the edited scene and calls scene-changed when it succeeded and the scene's
  // revision moved.
  template <typename Edit>
  auto EditAndNotify(Edit&& edit);
  // A collection operation: scenes-changed after success, the descriptor converted.
  Result<ipc::SceneCollectionDescriptor> AfterCollectionChange(
      Result<render::SceneCollectionDescriptor> result);

  render::SceneSwitcher* const switcher_;
  render::SceneCollectionLibrary* const library_;
  const std::function<void()> scene_changed_;
  const std::function<void()> scenes_changed_;
  const capture::CatalogEnvironment catalog_;
};

}  // namespace quarnelo
