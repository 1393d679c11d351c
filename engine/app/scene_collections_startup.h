// Start-up's restore of the scene collections: reads the stored library (metadata
// "scene_collections") or the legacy single collection ("scene_collection") and builds the live
// scene switcher and the collection library from them, else a new default collection.
//
// Nothing stored is lost on the way: a library text that cannot be read, or whose active
// collection cannot be, is copied byte for byte to the metadata value
// "scene_collections_unreadable" before the default replaces it, and logged (warn
// "scene_collections_unreadable"). An unreadable legacy value is logged (warn
// "scene_collection_unreadable") and left in place; a read error other than a missing row is
// logged (warn "scene_collections_read_failed") and counts as no value.
//
// Thread-safety: main thread, during start-up, before anything else sees the switcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/error.h"
#include "render/scene_collection_library.h"
#include "render/scene_switcher.h"

namespace quarnelo {

inline constexpr std::uint32_t kCollectionCanvasWidth = 1920;
inline constexpr std::uint32_t kCollectionCanvasHeight = 1080;

// One engine_metadata value for a fixed key: the text, none when there is no row (NULL reads as
// ""), or the database's error ("db.not_open", "db.prepare", "db.step").
[[nodiscard]] Result<std::optional<std::string>> ReadMetadataValue(EngineDatabase& database,
                                                                   std::string_view key);

struct RestoredSceneCollections {
  std::unique_ptr<render::SceneSwitcher> switcher;       // never null
  std::unique_ptr<render::SceneCollectionLibrary> library;  // never null; uses *switcher
  // False when the stored library could not be read, or was unreadable and could not be kept
  // aside: storing the restored library then would destroy the only copy of the user's scenes.
  bool may_replace_stored = true;
};

// Builds the switcher and the library, logging info "scene_collections_restored" with the number
// of collections and of live scenes. Never fails: every unreadable value gives way to defaults.
[[nodiscard]] RestoredSceneCollections RestoreSceneCollections(EngineDatabase& database);

}  // namespace quarnelo
