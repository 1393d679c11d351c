/*
 * Loads the scene collections at start-up and falls back step by step: the stored library, then
 * the older single collection, then a fresh default scene. Each step yields a switcher and the
 * library state that belongs to it, from which the library object is built on top of the switcher.
 * Alongside, flags record whether the stored library was read and, if unusable, copied aside;
 * together they decide whether the stored text may be overwritten.
 */
#include "app/scene_collections_startup.h"

#include "app/engine_application.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/logger.h"
#include "render/scene_collection_document.h"

namespace quarnelo {
namespace {

using render::SceneCollectionLibraryState;
using render::SceneSwitcher;

constexpr std::string_view kComponent = "app.engine";
constexpr std::string_view kLibraryKey = "scene_collections";
constexpr std::string_view kLegacyKey = "scene_collection";
constexpr std::string_view kSetAsideKey = "scene_collections_unreadable";

// The switcher holds the active collection's scenes, and the state describes the library around
// it; both come from the same source.
struct Restored {
  std::unique_ptr<SceneSwitcher> switcher;
  SceneCollectionLibraryState state;
};

// The value, or "" when absent or unreadable (an unreadable one is logged and clears `read`).
std::string ReadLogged(EngineDatabase& database, std::string_view key, bool& read) {
  Result<std::optional<std::string>> value = ReadMetadataValue(database, key);
  if (value.failed()) {
    LogWarn(kComponent, "scene_collections_read_failed",
            "A stored scene collection value could not be read",
            {{"key", key}, {"error_code", value.error().code}, {"error", value.error().message}});
    read = false;
    return {};
  }
  return value->value_or("");
}

// Keeps the unreadable library text aside before the default library takes its place. False
// when the copy could not be stored.
bool SetAside(EngineDatabase& database, const std::string& text, const Error& error,
              const std::string& collection_id) {
  nlohmann::ordered_json fields = {{"error_code", error.code}, {"error", error.message}};
  if (!collection_id.empty()) fields["collection_id"] = collection_id;
  // The text is stored unchanged under its own key. A failure here is added to the log entry and
  // returned, which in the end forbids replacing the original.
  Status stored = database.SetMetadata(kSetAsideKey, text);
  if (stored.failed()) fields["storage_error"] = stored.error().message;
  LogWarn(kComponent, "scene_collections_unreadable",
          "The stored scene collection library could not be read and was kept aside", fields);
  return stored.ok();
}

// Gives nullopt when the library or its active document does not parse, after setting the whole
// text aside. `kept` is written only then, so the caller must start it as true.
std::optional<Restored> RestoreLibrary(EngineDatabase& database, const std::string& text,
                                       bool& kept) {
  Result<SceneCollectionLibraryState> state = render::ParseSceneCollectionLibrary(text);
  if (state.failed()) {
    kept = SetAside(database, text, state.error(), "");
    return std::nullopt;
  }
  const std::string active = state->active_collection_id;
  for (const render::SceneCollectionRecord& record : state->records) {
    if (record.id != active) continue;
    // Only the active record is turned into a switcher here; the other records stay in the state.
    auto switcher = render::ParseSceneCollectionDocument(record.document, kCollectionCanvasWidth,
                                                         kCollectionCanvasHeight);
    if (switcher.failed()) {
      kept = SetAside(database, text, switcher.error(), active);
      return std::nullopt;
    }
    // Moving the state empties the records being looped over, which is fine only because the
    // function returns at once.
    return Restored{std::move(switcher).value(), std::move(state).value()};
  }
  return std::nullopt;  // the parser guarantees the active record exists
}

// Wraps the single collection as the one record of a new library. The old value is not touched,
// and a parse failure leads the caller on to the default scene.
std::optional<Restored> MigrateLegacy(const std::string& text) {
  auto switcher = render::ParseSceneCollectionDocument(text, kCollectionCanvasWidth,
                                                       kCollectionCanvasHeight);
  if (switcher.failed()) {
    LogWarn(kComponent, "scene_collection_unreadable",
            "The stored single scene collection could not be read and was left in place",
            {{"error_code", switcher.error().code}, {"error", switcher.error().message}});
    return std::nullopt;
  }
  Result<std::string> uuid = NewUuid();
  // A fixed id is enough if no UUID can be made, because the new library has no other record to
  // clash with.
  std::string id = uuid.ok() ? uuid.value() : std::string("collection-migrated");
  // Serialised before the switcher is moved into the result below. The same id then names both the
  // record and the active collection.
  std::string document = render::SerializeSceneCollection(*switcher.value());
  Restored restored{std::move(switcher).value(), {id, {{id, "Default", std::move(document)}}}};
  LogInfo(kComponent, "scene_collection_migrated",
          "The single scene collection was migrated into the library");
  return restored;
}

}  // namespace

// Separates three outcomes: a value, an empty optional when the row does not exist, and an error
// for any other failure. Callers can thus treat "never stored" as normal and still report a broken
// read.
Result<std::optional<std::string>> ReadMetadataValue(EngineDatabase& database,
                                                     std::string_view key) {
  // Keys are the engine's own constants; quotes are doubled all the same.
  std::string statement = "SELECT value FROM engine_metadata WHERE key = '";
  for (char c : key) statement += c == '\'' ? std::string("''") : std::string(1, c);
  statement += "'";
  Result<std::string> value = database.QueryText(statement);
  if (value.ok()) return std::optional<std::string>(std::move(value).value());
  if (value.error().code == "db.no_row") return std::optional<std::string>();
  return std::move(value).error();
}

RestoredSceneCollections RestoreSceneCollections(EngineDatabase& database) {
  bool library_read = true;
  bool legacy_read = true;
  bool library_kept = true;
  const std::string library_text = ReadLogged(database, kLibraryKey, library_read);
  const std::string legacy_text = ReadLogged(database, kLegacyKey, legacy_read);
  std::optional<Restored> restored;
  // An empty text means absent or unreadable, so both go on to the next fallback; the flags keep
  // the two cases apart.
  if (!library_text.empty()) restored = RestoreLibrary(database, library_text, library_kept);
  if (!restored && !legacy_text.empty()) restored = MigrateLegacy(legacy_text);
  if (!restored) {
    // With neither source usable, a new switcher starts with one named scene and an empty library
    // state.
    restored = Restored{std::make_unique<SceneSwitcher>(kCollectionCanvasWidth,
                                                        kCollectionCanvasHeight, "Cena Principal"),
                        {}};
  }
  RestoredSceneCollections result;
  result.switcher = std::move(restored->switcher);
  // The library receives a raw pointer to the switcher. Moving the unique_ptr later does not
  // change the object's address, so the pointer stays good while the result is handed on.
  result.library = std::make_unique<render::SceneCollectionLibrary>(
      result.switcher.get(), std::move(restored->state), kCollectionCanvasWidth,
      kCollectionCanvasHeight);
  // False after a failed library read or a failed copy aside, since overwriting could then lose
  // the only stored text. An unparsable library that was copied aside gives true.
  result.may_replace_stored = library_read && library_kept;
  LogInfo(kComponent, "scene_collections_restored", "The scene collection library was restored",
          {{"collections", result.library->ListCollections().size()},
           {"scenes", result.switcher->ListScenes().size()}});
  return result;
}

// ---- The application's start-up step and its part of shutdown ----

void EngineApplication::RestoreSceneCollections() {
  // The qualified name is needed: inside the class, the member function of the same name hides the
  // free one.
  RestoredSceneCollections restored = quarnelo::RestoreSceneCollections(database_);
  scene_switcher_ = std::move(restored.switcher);
  collection_library_ = std::move(restored.library);
  persist_restored_collections_ = restored.may_replace_stored;
}

void EngineApplication::DestroySceneCollections() {
  // The library points at the switcher, so it has to be destroyed first.
  collection_library_.reset();
  scene_switcher_.reset();
}

}  // namespace quarnelo
