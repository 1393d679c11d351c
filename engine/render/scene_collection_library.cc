/*
 * Turns scene collections into text and back, and keeps the set of them in step with one live
 * switcher. The free functions hold the text rules: the library text is checked as a whole, and an
 * exchange file is rebuilt through the document parser and writer before use. The class stores
 * each collection as finished text, and only the active one has a live counterpart. Operations
 * that need current documents first pull the live state into the active record, then work on the
 * stored texts. Changes step a shared revision counter, which lets a caller skip building a text
 * it already has.
 */
#include "render/scene_collection_library.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "render/collection_json.h"
#include "render/scene_collection_document.h"

namespace quarnelo::render {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultCollectionName = "Default";
// Used only when no UUID can be made for the first record of an empty library, so it cannot clash
// with another id there.
constexpr std::string_view kDefaultCollectionId = "collection-default";
constexpr std::string_view kCollectionNameFallback = "Scene collection";
constexpr std::string_view kImportedNameFallback = "Imported collection";
constexpr std::string_view kNewCollectionSceneName = "Cena Principal";

Error LibraryError(std::string message = "The scene collection library is invalid") {
  return Error("render.collection_library", std::move(message));
}
Error ImportError() {
  return Error("render.collection_import", "The file is not a supported Zorvi scene collection");
}
Error ExportError() {
  return Error("render.collection_export", "The scene collection could not be exported");
}
Error UnknownCollection() {
  return Error("render.collection_unknown", "No such scene collection");
}
Error CollectionLimit() {
  return Error("render.collection_limit", "The scene collection limit has been reached");
}

// Tests bytes against a fixed list, so the locale plays no part and bytes of multi-byte UTF-8
// characters never count as space.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "key" equals the number `want` (any number form; a boolean or string never does).
bool NumberEquals(const json& object, std::string_view key, int want) {
  const json* value = FindKey(object, key);
  // The JSON library compares across number forms, so 1 and 1.0 both match a wanted 1.
  return value != nullptr && value->is_number() && *value == want;
}

// Quotes and escapes one string with the writer used for whole texts, so the pieces
// SerializeLocked joins match a full dump.
std::string JsonString(const std::string& text) { return DumpCollectionJson(json(text)); }

// One element of "collections"; the reason is the caller's error when none.
Result<SceneCollectionRecord> ReadRecord(const json& element) {
  const json* collection = FindKey(element, "collection");
  if (collection == nullptr || !collection->is_object()) {
    return LibraryError("A scene collection record is invalid");
  }
  SceneCollectionRecord record;
  std::string name;
  // Only a value of the wrong kind fails here. An id still empty afterwards is refused by
  // ParseSceneCollectionLibrary, and an empty name gets the fallback below.
  if (ReadStringKey(element, "id", record.id) == KeyRead::kWrongKind ||
      ReadStringKey(element, "name", name) == KeyRead::kWrongKind) {
    return LibraryError();
  }
  record.name = NormalizeCollectionName(name, kCollectionNameFallback);
  // Dumped again rather than cut from the input, so spacing in the stored library does not reach
  // the record.
  record.document = DumpCollectionJson(*collection);
  return record;
}

}  // namespace

std::string NormalizeCollectionName(std::string_view text, std::string_view fallback) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  // The fallback is not trimmed, but it does pass through the length limit below, which matters
  // for a fallback built from another name.
  if (text.empty()) text = fallback;
  if (text.size() > kMaxCollectionNameBytes) {
    // text[n] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut would
    // fall inside a character, so the cut moves back. With 79 ASCII bytes and then a two-byte
    // character, text[80] is a continuation byte and text[79] a lead byte, so 79 bytes are kept.
    std::size_t n = kMaxCollectionNameBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  return std::string(text);
}

std::string SerializeSceneCollectionLibrary(const SceneCollectionLibraryState& state) {
  // Made an array explicitly, so that a state with no usable record still writes [] and not null.
  json collections = json::array();
  for (const SceneCollectionRecord& record : state.records) {
    std::optional<json> document = ParseBoundedJson(record.document);
    if (!document) continue;
    collections.push_back(
        {{"collection", std::move(*document)}, {"id", record.id}, {"name", record.name}});
  }
  return DumpCollectionJson({{"active_collection_id", state.active_collection_id},
                             {"collections", std::move(collections)},
                             {"schema", 1}});
}

Result<SceneCollectionLibraryState> ParseSceneCollectionLibrary(std::string_view text) {
  std::optional<json> parsed = ParseBoundedJson(text);
  if (!parsed || !parsed->is_object()) return LibraryError();
  const json& library = *parsed;
  const json* collections = FindKey(library, "collections");
  if (!NumberEquals(library, "schema", 1) || collections == nullptr || !collections->is_array() ||
      collections->empty() || collections->size() > kMaxSceneCollections) {
    return LibraryError();
  }
  SceneCollectionLibraryState state;
  if (ReadStringKey(library, "active_collection_id", state.active_collection_id) ==
      KeyRead::kWrongKind) {
    return LibraryError();
  }
  for (const json& element : *collections) {
    Result<SceneCollectionRecord> record = ReadRecord(element);
    // One bad record refuses the whole text; the records read so far are dropped with the local
    // state.
    if (record.failed()) return std::move(record).error();
    bool repeated = false;
    // A plain scan is enough: the size check above allows 16 records, so at most 0 + 1 + ... + 15
    // = 120 comparisons are made.
    for (const SceneCollectionRecord& earlier : state.records) repeated |= earlier.id == record->id;
    if (record->id.empty() || repeated) {
      return LibraryError("Scene collection identifiers must be present and unique");
    }
    state.records.push_back(std::move(record).value());
  }
  bool found = false;
  // Since empty ids were refused above, an empty active id matches no record and ends in the error
  // below.
  for (const SceneCollectionRecord& record : state.records) {
    found |= record.id == state.active_collection_id;
  }
  if (!found) return LibraryError("The active scene collection is missing");
  return state;
}

Result<std::string> ExportSceneCollectionDocument(std::string_view name,
                                                  std::string_view document) {
  std::optional<json> parsed = ParseBoundedJson(document);
  if (!parsed || !parsed->is_object()) return ExportError();
  const json file = {{"collection", std::move(*parsed)},
                     {"format", std::string(kExchangeFormat)},
                     {"name", NormalizeCollectionName(name, kCollectionNameFallback)},
                     {"version", 1}};
  std::string text = DumpCollectionJson(file, 2);
  // Measured after indenting, as that is the text sent. The limit is 1,048,576 - 8,192 = 1,040,384
  // bytes, and a text of exactly that length still passes.
  if (text.size() > kMaxExportTextBytes) {
    return Error("render.collection_export", "The scene collection is too large to send");
  }
  return text;
}

Result<ImportedSceneCollection> ImportSceneCollectionDocument(std::string_view text,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
  // Checked before parsing, so an overlong text costs no parse. The limit lies above the export
  // limit, so an exported text always passes this check.
  if (text.size() > kMaxExchangeTextBytes) return ImportError();
  std::optional<json> parsed = ParseBoundedJson(text);
  if (!parsed || !parsed->is_object()) return ImportError();
  std::string format;
  std::string name;
  const json* collection = FindKey(*parsed, "collection");
  // A missing "format" leaves the string empty and fails the comparison, whereas an empty name is
  // accepted and replaced by the import fallback at the end.
  if (ReadStringKey(*parsed, "format", format) == KeyRead::kWrongKind ||
      format != kExchangeFormat || !NumberEquals(*parsed, "version", 1) ||
      collection == nullptr || !collection->is_object() ||
      ReadStringKey(*parsed, "name", name) == KeyRead::kWrongKind) {
    return ImportError();
  }
  // The round trip through parser and writer fits the collection to this canvas and stores what
  // the engine itself writes, not the text the file held.
  auto rebuilt = ParseSceneCollectionDocument(DumpCollectionJson(*collection), width, height);
  if (rebuilt.failed()) return std::move(rebuilt).error();
  return ImportedSceneCollection{NormalizeCollectionName(name, kImportedNameFallback),
                                 SerializeSceneCollection(*rebuilt.value())};
}

// ---- The library ----

SceneCollectionLibrary::SceneCollectionLibrary(SceneSwitcher* switcher,
                                               SceneCollectionLibraryState state,
                                               std::uint32_t canvas_width,
                                               std::uint32_t canvas_height)
    : switcher_(switcher), canvas_width_(canvas_width), canvas_height_(canvas_height) {
  // No other thread can know the object yet; the lock is taken because the helpers called below
  // require it.
  std::lock_guard lock(mutex_);
  active_collection_id_ = std::move(state.active_collection_id);
  for (SceneCollectionRecord& record : state.records) {
    Entry entry{std::move(record), true, 0};
    // Stored documents are kept in the writer's compact form, so Serialize can splice them.
    std::optional<json> document = ParseBoundedJson(entry.record.document);
    if (document) {
      // Counted on the value in hand: parsing the text again cost as much as this parse, and a
      // library of megabytes is parsed at every start.
      SetDocument(entry, DumpCollectionJson(*document), CountScenes(*document));
    } else {
      // The record stays listed with its text as given and 0 scenes, but SerializeLocked leaves it
      // out. If it is the active one, the capture at the end gives it a valid document.
      entry.document_is_json = false;
    }
    records_.push_back(std::move(entry));
  }
  if (records_.empty()) {
    Result<std::string> uuid = NewUuid();
    // A constructor has no Result to return, so a failed UUID falls back to the fixed id instead
    // of failing.
    Entry entry{{uuid.ok() ? uuid.value() : std::string(kDefaultCollectionId),
                 std::string(kDefaultCollectionName), ""},
                true, 0};
    SetDocument(entry, SerializeSceneCollection(*switcher_), LiveSceneCount());
    records_.push_back(std::move(entry));
  }
  // records_ holds at least one entry by now, which makes the first element a valid choice.
  if (FindRecord(active_collection_id_) == nullptr) active_collection_id_ = records_[0].record.id;
  // The live switcher wins over the stored text of the active record. That text is not loaded
  // here, so a caller that wants it live must put it into the switcher before constructing the
  // library.
  CaptureActiveDocument();
}

std::string SceneCollectionLibrary::ActiveCollectionId() const {
  std::lock_guard lock(mutex_);
  return active_collection_id_;
}

std::vector<SceneCollectionDescriptor> SceneCollectionLibrary::ListCollections() {
  std::lock_guard lock(mutex_);
  // Even a listing can step text_revision_, when the live scenes changed since the last capture.
  CaptureActiveDocument();
  std::vector<SceneCollectionDescriptor> list;
  list.reserve(records_.size());
  for (const Entry& entry : records_) list.push_back(Describe(entry));
  return list;
}

Result<SceneCollectionDescriptor> SceneCollectionLibrary::CreateCollection(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxSceneCollections) return CollectionLimit();
  // A temporary switcher, used only to get a document with one scene in the writer's form; the
  // live one is not touched.
  SceneSwitcher fresh(canvas_width_, canvas_height_, std::string(kNewCollectionSceneName));
  return AppendLocked(NormalizeCollectionName(name, kCollectionNameFallback),
                      SerializeSceneCollection(fresh));
}

Result<SceneCollectionDescriptor> SceneCollectionLibrary::RenameCollection(const std::string& id,
                                                                           std::string_view name) {
  std::lock_guard lock(mutex_);
  Entry* entry = FindRecord(id);
  if (entry == nullptr) return UnknownCollection();
  entry->record.name = NormalizeCollectionName(name, kCollectionNameFallback);
  // Stepped even when the new name equals the old one, so SerializeIfChanged may then give an
  // identical text.
  ++text_revision_;
  return Describe(*entry);
}

Result<SceneCollectionDescriptor> SceneCollectionLibrary::DuplicateCollection(
    const std::string& id, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxSceneCollections) return CollectionLimit();
  // Must come before the copy below, or a duplicate of the active collection would miss the latest
  // live edits.
  CaptureActiveDocument();
  Entry* source = FindRecord(id);
  if (source == nullptr) return UnknownCollection();
  Result<std::string> uuid = NewUuid();
  if (uuid.failed()) return std::move(uuid).error();
  // Copies the scene count and the JSON flag along with the text, so nothing needs parsing again.
  Entry copy = *source;
  copy.record.id = std::move(uuid).value();
  // With a blank name, "Intro" gives "Intro copy". An 80-byte source name makes an 85-byte
  // fallback that is cut back to at most 80; names need not be unique, only ids.
  copy.record.name = NormalizeCollectionName(name, source->record.name + " copy");
  // Adding an entry may move the vector's storage, so `source` must not be used from here on.
  records_.push_back(std::move(copy));
  ++text_revision_;
  return Describe(records_.back());
}

Status SceneCollectionLibrary::RemoveCollection(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (id == active_collection_id_) {
    return Error("render.collection_active",
                 "The active scene collection cannot be removed; switch first");
  }
  Entry* entry = FindRecord(id);
  if (entry == nullptr) return UnknownCollection();
  if (records_.size() == 1) {
    return Error("render.collection_last", "The last scene collection cannot be removed");
  }
  // Turns the pointer into an index, as the vector's storage is contiguous: the third record gives
  // begin() + 2.
  records_.erase(records_.begin() + (entry - records_.data()));
  ++text_revision_;
  return Status();
}

Status SceneCollectionLibrary::SwitchCollection(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (id == active_collection_id_) return Status();
  // Saves the outgoing collection while it is still in the switcher; without this, edits since the
  // last capture would be lost at Assign.
  CaptureActiveDocument();
  Entry* target = FindRecord(id);
  if (target == nullptr) return UnknownCollection();
  // Parsed into a separate switcher first, so a document that fails leaves both the live scenes
  // and the active id as they were.
  auto parsed = ParseSceneCollectionDocument(target->record.document, canvas_width_, canvas_height_);
  if (parsed.failed()) return std::move(parsed).error();
  switcher_->Assign(*parsed.value());
  active_collection_id_ = id;
  // Parsing gave the scenes new ids, so the stored text is written again from the switcher to
  // match what is now live.
  SetDocument(*target, SerializeSceneCollection(*switcher_), LiveSceneCount());
  ++text_revision_;
  return Status();
}

Result<std::string> SceneCollectionLibrary::ExportCollection(const std::string& id) {
  std::lock_guard lock(mutex_);
  CaptureActiveDocument();
  Entry* entry = FindRecord(id);
  if (entry == nullptr) return UnknownCollection();
  return ExportSceneCollectionDocument(entry->record.name, entry->record.document);
}

Result<SceneCollectionDescriptor> SceneCollectionLibrary::ImportCollection(std::string_view text) {
  // Parsing and rebuilding touch only a private switcher: done before taking the mutex.
  Result<ImportedSceneCollection> imported =
      ImportSceneCollectionDocument(text, canvas_width_, canvas_height_);
  if (imported.failed()) return std::move(imported).error();
  std::lock_guard lock(mutex_);
  // The count needs the mutex, so it is checked only after the parse: a bad file reports its
  // import error even when the library is full.
  if (records_.size() >= kMaxSceneCollections) return CollectionLimit();
  return AppendLocked(std::move(imported->name), std::move(imported->document));
}

std::string SceneCollectionLibrary::Serialize() {
  std::lock_guard lock(mutex_);
  CaptureActiveDocument();
  return SerializeLocked();
}

std::optional<std::string> SceneCollectionLibrary::SerializeIfChanged(std::uint64_t& revision) {
  std::lock_guard lock(mutex_);
  // Has to run before the comparison, because it is what notices live edits and steps the revision
  // for them.
  CaptureActiveDocument();
  // The counter starts at 1 and only steps up, so a caller that starts with 0 gets the text on its
  // first call.
  if (revision == text_revision_) return std::nullopt;
  revision = text_revision_;
  return SerializeLocked();
}

std::string SceneCollectionLibrary::SerializeLocked() const {
  // Every stored document already is a compact dump of the writer's form, so splicing it gives
  // the bytes SerializeSceneCollectionLibrary would write after parsing it again.
  std::size_t size = 64 + active_collection_id_.size();
  // The 64 bytes above cover the 55 of fixed text around the list, the active id's quotes
  // included. Each record adds 34 bytes of keys, quotes and punctuation, so 48 leaves some room
  // for escapes; a name needing more just makes the string grow.
  for (const Entry& entry : records_) {
    size += 48 + entry.record.document.size() + entry.record.id.size() + entry.record.name.size();
  }
  // One allocation for a text of a megabyte or more: growing it step by step copies it again
  // and again.
  std::string text;
  text.reserve(size);
  // The keys are written by hand in byte order, as the JSON library sorts them; a new key must go
  // in its sorted place here and into SerializeSceneCollectionLibrary too.
  text += "{\"active_collection_id\":";
  text += JsonString(active_collection_id_);
  text += ",\"collections\":[";
  bool first = true;
  for (const Entry& entry : records_) {
    // Splicing text that is not JSON would spoil the whole library text. Because entries can be
    // skipped, the comma depends on `first` and not on the position.
    if (!entry.document_is_json) continue;
    if (!first) text += ',';
    first = false;
    text += "{\"collection\":";
    text += entry.record.document;
    text += ",\"id\":";
    text += JsonString(entry.record.id);
    text += ",\"name\":";
    text += JsonString(entry.record.name);
    text += '}';
  }
  text += "],\"schema\":1}";
  return text;
}

// The pointer leads into records_ and holds only until an entry is added or erased.
SceneCollectionLibrary::Entry* SceneCollectionLibrary::FindRecord(const std::string& id) {
  for (Entry& entry : records_) {
    if (entry.record.id == id) return &entry;
  }
  return nullptr;
}

SceneCollectionDescriptor SceneCollectionLibrary::Describe(const Entry& entry) const {
  const bool active = entry.record.id == active_collection_id_;
  // Reads the live count for the active record, so callers that did not capture first, such as
  // RenameCollection, still report the current number.
  return {entry.record.id, entry.record.name, active,
          active ? LiveSceneCount() : entry.scene_count};
}

void SceneCollectionLibrary::CaptureActiveDocument() {
  Entry* active = FindRecord(active_collection_id_);
  if (active == nullptr) return;
  std::string document = SerializeSceneCollection(*switcher_);
  // Comparing texts keeps the revision still when a live change does not show in the document. A
  // record that was not JSON counts as changed, since it was left out of the library text until
  // now. The comparison must precede the move below.
  if (!active->document_is_json || document != active->record.document) ++text_revision_;
  active->record.document = std::move(document);
  active->scene_count = LiveSceneCount();
  active->document_is_json = true;
}

// Callers check the record limit first. The UUID is made before anything is stored, so its failure
// leaves the library unchanged.
Result<SceneCollectionDescriptor> SceneCollectionLibrary::AppendLocked(std::string name,
                                                                       std::string document) {
  Result<std::string> uuid = NewUuid();
  if (uuid.failed()) return std::move(uuid).error();
  Entry entry{{std::move(uuid).value(), std::move(name), ""}, true, 0};
  SetDocument(entry, std::move(document));
  records_.push_back(std::move(entry));
  ++text_revision_;
  return Describe(records_.back());
}

// The live switcher's scenes, which its serialized document lists: counted from the switcher
// rather than by parsing the document just written.
std::uint32_t SceneCollectionLibrary::LiveSceneCount() const {
  return static_cast<std::uint32_t>(switcher_->Scenes().size());
}

void SceneCollectionLibrary::SetDocument(Entry& entry, std::string document) const {
  // Counted in its own statement because the order in which call arguments are evaluated is not
  // fixed, and the move could empty the text first.
  const std::uint32_t scene_count = CountDocumentScenes(document);
  SetDocument(entry, std::move(document), scene_count);
}

// Sets the three fields that must agree. The text has to be compact JSON from the document writer,
// as SerializeLocked splices it unchecked; stepping text_revision_ is left to the caller.
void SceneCollectionLibrary::SetDocument(Entry& entry, std::string document,
                                         std::uint32_t scene_count) const {
  entry.scene_count = scene_count;
  entry.record.document = std::move(document);
  entry.document_is_json = true;
}

}  // namespace quarnelo::render
