// The scene and preview side of start-up and shutdown, and the callbacks that turn scene and
// preview notifications into events and stored state.
#include <cstdint>
#include <optional>
#include <string>

#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/preview_control_adapter.h"
#include "app/scene_control_adapter.h"
#include "core/logger.h"
#include "ipc/dispatcher.h"
#include "ipc/pipe_server.h"
#include "output/output_records.h"
#include "render/scene_collection_library.h"
#include "render/scene_switcher.h"

namespace quarnelo {

void EngineApplication::RegisterPersistedValues() {
  scene_collections_value_ = metadata_writer_.AddRevisedValue(
      "scene_collections",
      [this](std::uint64_t& revision) -> std::optional<std::string> {
        if (!collection_library_) return std::nullopt;
        return collection_library_->SerializeIfChanged(revision);
      },
      [](const Error& error) {
        LogWarn("app.engine", "scene_persist_failed",
                "The scene collection library could not be saved", {{"error", error.message}});
      });
}

// ---- Start-up ----

void EngineApplication::CreateSceneAndPreviewAdapters() {
  preview_adapter_ = std::make_unique<RendererPreviewController>(
      renderer_.get(), [this] { OnPreviewStarted(); }, texture_access_,
      [this](std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
        OnCanvasChanged(width, height, fps);
      });
  dispatcher_->SetPreviewController(preview_adapter_.get());
  scene_adapter_ = std::make_unique<EngineSceneController>(
      scene_switcher_.get(), collection_library_.get(), [this] { PublishSceneChanged(); },
      [this] { OnScenesChanged(); });
  dispatcher_->SetSceneController(scene_adapter_.get());
  scene_switcher_->SetSceneChangedCallback([this] { OnSceneContentChanged(); });
  scene_switcher_->SetScenesChangedCallback([this] { OnScenesChanged(); });
  // A library that could neither be read nor kept aside stays as stored until the user changes
  // something: a restart without edits then loses nothing.
  if (persist_restored_collections_) {
    MetadataWriter::RequestScope start_up;  // stored before the engine reports running
    PersistSceneCollections();
  }
}

// ---- Shared operations and callbacks ----

void EngineApplication::PersistSceneCollections() {
  metadata_writer_.Save(scene_collections_value_, MetadataWriter::WaitOfThisThread());
}

void EngineApplication::PublishSceneChanged() {
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeSceneChangedEvent(sequence);
  });
  PersistSceneCollections();
}

void EngineApplication::OnScenesChanged() {
  SyncSoundtracksIfPresent();  // the event already sees the sources' tracks
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeScenesChangedEvent(sequence);
  });
  PersistSceneCollections();
}

void EngineApplication::OnSceneContentChanged() {
  // The safe indicator is refreshed last.
  SyncSoundtracksIfPresent();
  PublishSceneChanged();
  RefreshSafeIndicator();
}

// The owners the next two read are made by later start-up steps while a preview may already be
// starting: they are PublishedOwner members (app/published_owner.h), read once with get().

void EngineApplication::OnPreviewStarted() {
  StartAudioOnFirstPreview();  // a managed launch's deferred capture; a running engine ignores it
}

void EngineApplication::OnCanvasChanged(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t frames_per_second) {
  platform::RenderDevice* device = width != 0 && renderer_ ? renderer_->Device() : nullptr;
  if (output::OutputManager* outputs = output_manager_.get()) {
    outputs->SetCanvas(width, height, frames_per_second, device);
  }
  ForwardCanvasToVirtualCamera(width, height, frames_per_second);
}

// ---- Shutdown ----

void EngineApplication::DestroySceneAndPreviewAdapters() {
  if (dispatcher_) {
    dispatcher_->SetSceneController(nullptr);
    dispatcher_->SetPreviewController(nullptr);
  }
  scene_adapter_.reset();
  preview_adapter_.reset();
}

}  // namespace quarnelo
