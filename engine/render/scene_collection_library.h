// The scene-collection library: every scene collection the engine keeps, as records holding a
// scene-collection document, one of which (the active collection) is live in the scene switcher
// the renderer draws. Also the two texts of collections: the library text (stored by the
// application as the metadata value "scene_collections") and the exchange file of one collection
// (export and import; the shell reads and writes the file, the engine only sees its text).
//
// The library never touches the database or the control channel: the application stores the
// text of `Serialize` after changes and announces them.
//
// Thread-safety: every public member may be called from any thread. One std::mutex (not
// recursive) guards the records and the active id, held for each operation's whole run, calls
// into the live switcher included (ImportCollection parses before taking it). Lock order: the
// library, then the switcher, then a scene. The switcher must outlive the library.
//
// Invariants: 1..16 records with unique, non-empty ids; the active id names one of them; the
// active record's document is refreshed from the live switcher before every operation that reads
// documents. Failed operations change nothing, apart from that refresh.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {

inline constexpr std::size_t kMaxSceneCollections = 16;
inline constexpr std::size_t kMaxCollectionNameBytes = 80;
// The exchange text travels in one control-channel frame; longer text is refused unread.
inline constexpr std::size_t kMaxExchangeTextBytes = std::size_t{1} << 20;
// An exported text shares its reply's frame of 1 MiB with the envelope around it, whose largest
// part is the request's message identifier echoed back (at most 4,096 bytes): 8 KiB are kept for
// that. A collection can hold more than this (16 scenes of 32 items with 12 filters each), so an
// export is refused rather than sent as a reply that cannot be encoded.
inline constexpr std::size_t kMaxExportTextBytes = (std::size_t{1} << 20) - 8 * 1024;
inline constexpr std::string_view kExchangeFormat = "zorvi-quarnelo.scene-collection";

struct SceneCollectionRecord {
  std::string id;        // a UUID text, or "collection-default"
  std::string name;      // at most 80 bytes after NormalizeCollectionName
  std::string document;  // the collection's scene-collection document
};

struct SceneCollectionLibraryState {
  std::string active_collection_id;
  std::vector<SceneCollectionRecord> records;  // library order
};

struct SceneCollectionDescriptor {
  std::string collection_id;
  std::string name;
  bool is_active = false;
  // The live switcher's for the active record, CountDocumentScenes of the stored document else.
  std::uint32_t scene_count = 0;
};

// A name with the ASCII white space at its ends stripped, `fallback` when nothing remains, cut to
// 80 bytes without splitting a UTF-8 character.
[[nodiscard]] std::string NormalizeCollectionName(std::string_view text, std::string_view fallback);

// The library text: {"active_collection_id","collections":[{"collection","id","name"}],"schema":1},
// compact, keys in byte order. A record whose document is not JSON is left out.
[[nodiscard]] std::string SerializeSceneCollectionLibrary(const SceneCollectionLibraryState& state);

// Reads a library text. The documents are not checked beyond being JSON objects. Errors, all
// "render.collection_library": "The scene collection library is invalid" (not JSON, too deep, not
// an object, "schema" not 1, "collections" absent, not an array, empty or above 16, a key of the
// wrong kind); "A scene collection record is invalid" (an element not an object or without a
// "collection" object); "Scene collection identifiers must be present and unique"; "The active
// scene collection is missing".
[[nodiscard]] Result<SceneCollectionLibraryState> ParseSceneCollectionLibrary(std::string_view text);

// The exchange file of one collection, indented by two spaces, no final line break. Failure:
// "render.collection_export" "The scene collection could not be exported" when `document` is not a
// JSON object; "render.collection_export" "The scene collection is too large to send" when the
// file would be longer than kMaxExportTextBytes.
[[nodiscard]] Result<std::string> ExportSceneCollectionDocument(std::string_view name,
                                                                std::string_view document);

struct ImportedSceneCollection {
  std::string name;
  std::string document;  // rewritten by the document writer: fresh ids, skipped parts dropped
};

// Reads an exchange file and rebuilds its collection at the given canvas size. Failure:
// "render.collection_import" "The file is not a supported Zorvi scene collection" (longer than
// 1 MiB, not JSON, too deep, not an object, "format" or "version" other than the exchange
// format's, no "collection" object, a non-string "name"); ParseSceneCollectionDocument's error
// unchanged.
[[nodiscard]] Result<ImportedSceneCollection> ImportSceneCollectionDocument(std::string_view text,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height);

class SceneCollectionLibrary {
 public:
  // Takes `state` over. No record: adds "Default" (a new UUID, or "collection-default") holding the
  // switcher's document. An active id naming no record: the first record becomes active. Then the
  // active record takes the live switcher's document. `switcher` must outlive the library.
  SceneCollectionLibrary(SceneSwitcher* switcher, SceneCollectionLibraryState state,
                         std::uint32_t canvas_width, std::uint32_t canvas_height);

  SceneCollectionLibrary(const SceneCollectionLibrary&) = delete;
  SceneCollectionLibrary& operator=(const SceneCollectionLibrary&) = delete;

  [[nodiscard]] std::string ActiveCollectionId() const;
  [[nodiscard]] std::vector<SceneCollectionDescriptor> ListCollections();

  // A new collection with one scene "Cena Principal" (name default "Scene collection"); the live
  // collection stays. Failure: 16 records "render.collection_limit" "The scene collection limit
  // has been reached"; NewUuid's error.
  [[nodiscard]] Result<SceneCollectionDescriptor> CreateCollection(std::string_view name);
  // Failure: unknown id "render.collection_unknown" "No such scene collection".
  [[nodiscard]] Result<SceneCollectionDescriptor> RenameCollection(const std::string& id,
                                                                   std::string_view name);
  // Appends a copy (of the live state for the active collection), inactive, named `name` or
  // "<source name> copy". Failure: "render.collection_limit"; "render.collection_unknown";
  // NewUuid's error.
  [[nodiscard]] Result<SceneCollectionDescriptor> DuplicateCollection(const std::string& id,
                                                                      std::string_view name);
  // Failure, in this order: the active collection "render.collection_active" "The active scene
  // collection cannot be removed; switch first"; "render.collection_unknown"; the only record
  // "render.collection_last" "The last scene collection cannot be removed".
  [[nodiscard]] Status RemoveCollection(const std::string& id);
  // Makes `id` live: its document is parsed and moved into the live switcher, and then rewritten
  // with the new ids. The active id succeeds at once. Failure: "render.collection_unknown";
  // ParseSceneCollectionDocument's error (the live collection stays).
  [[nodiscard]] Status SwitchCollection(const std::string& id);
  // Failure: "render.collection_unknown"; "render.collection_export".
  [[nodiscard]] Result<std::string> ExportCollection(const std::string& id);
  // Appends the imported collection, inactive. Failure: ImportSceneCollectionDocument's error;
  // "render.collection_limit"; NewUuid's error.
  [[nodiscard]] Result<SceneCollectionDescriptor> ImportCollection(std::string_view text);
  // The library text, with the active collection's live state.
  [[nodiscard]] std::string Serialize();
  // The library text when it may differ from the one this library gave at `revision` (0 for none
  // yet), else none; `revision` becomes the given text's. Lets a writer that stores the text skip
  // building and comparing it after changes that leave it as it was (an item's capture status).
  [[nodiscard]] std::optional<std::string> SerializeIfChanged(std::uint64_t& revision);

 private:
  // A record and what the library knows of its document without parsing it again.
  struct Entry {
    SceneCollectionRecord record;
    bool document_is_json = true;  // false only for a document handed in that does not parse
    std::uint32_t scene_count = 0;
  };

  // All REQUIRE mutex_ held.
  Entry* FindRecord(const std::string& id);
  SceneCollectionDescriptor Describe(const Entry& entry) const;
  void CaptureActiveDocument();
  std::string SerializeLocked() const;
  Result<SceneCollectionDescriptor> AppendLocked(std::string name, std::string document);
  void SetDocument(Entry& entry, std::string document) const;
  void SetDocument(Entry& entry, std::string document, std::uint32_t scene_count) const;
  std::uint32_t LiveSceneCount() const;

  // Constant after construction.
  SceneSwitcher* const switcher_;
  const std::uint32_t canvas_width_;
  const std::uint32_t canvas_height_;

  mutable std::mutex mutex_;
  std::string active_collection_id_;  // guarded by mutex_
  std::vector<Entry> records_;        // guarded by mutex_
  // Steps with every change that may alter the library text; guarded by mutex_.
  std::uint64_t text_revision_ = 1;
};

}  // namespace quarnelo::render
