/*
 * Converts a SceneSwitcher to the JSON text of a scene collection and back. Reading has two
 * stages: a check pass refuses malformed documents before a switcher exists, then a build pass
 * creates the scenes with their items and groups, and last sets program, preview and transition.
 * The build pass leans on those checks and fills absent keys with defaults. Within a scene, plain
 * items are restored before groups, because groups name members by stored ids that must first be
 * mapped to new ones. Writing emits text directly, scenes first into a separate string.
 */
#include "render/scene_collection_document.h"

#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "core/text.h"
#include "render/collection_json.h"

namespace quarnelo::render {
namespace {

using nlohmann::json;

constexpr std::string_view kComponent = "render.scene_collection_document";
constexpr std::uint32_t kWarningsPerEvent = 16;
// Enough of a refused identifier to recognise it in the log.
constexpr std::size_t kLoggedSourceIdBytes = 256;

// The reader's own refusals share this error code, apart from the scene limit; only the message
// tells them apart.
Error InvalidDocument(std::string message = "The scene collection document is invalid") {
  return Error("render.collection_document", std::move(message));
}

// Keeps one parse from flooding the log: the first few records of each event are written, the
// rest only counted and summed up in one record at the end.
class WarningBudget {
 public:
  WarningBudget() = default;
  // A copy would carry the suppressed count along and log a second summary when destroyed.
  WarningBudget(const WarningBudget&) = delete;
  WarningBudget& operator=(const WarningBudget&) = delete;
  // Runs when the budget leaves scope, so a parse that returns early with an error still reports
  // what it held back.
  ~WarningBudget() {
    if (suppressed_ == 0) return;
    LogWarn(kComponent, "scene_restore_warnings_suppressed",
            "Further scene restore warnings of this document were not logged",
            {{"count", suppressed_}});
  }

  // The limit applies per event name, while the suppressed count is shared. With 20 unknown
  // filters and 3 failed items, 16 + 3 records are written and the summary reports a count of 4.
  void Warn(std::string_view event, std::string_view message, const nlohmann::ordered_json& fields) {
    std::uint32_t& written = written_[std::string(event)];
    if (written >= kWarningsPerEvent) {
      ++suppressed_;
      return;
    }
    ++written;
    LogWarn(kComponent, event, message, fields);
  }

 private:
  std::map<std::string, std::uint32_t> written_;
  std::uint64_t suppressed_ = 0;
};

// ---- Kind checks: every scalar key the reader uses, by the kind it must hold ----

constexpr std::array kTopNumbers{"active_index", "preview_index", "schema"};
constexpr std::array kTopBools{"studio_mode"};
constexpr std::array kTransitionNumbers{"duration_ms", "stinger_transition_point_ms"};
constexpr std::array kTransitionStrings{"kind", "stinger_path"};
constexpr std::array kSceneStrings{"name"};
// A scalar key that the build pass starts to read must also be listed here; otherwise a value of
// the wrong kind would quietly become the default instead of refusing the document. The arrays
// "filters" and "group_member_ids" are not listed because their readers test the kind themselves.
constexpr std::array kItemNumbers{"height", "kind", "width", "x", "y", "z_order"};
constexpr std::array kItemBools{"is_group", "locked", "preserve_aspect", "visible"};
constexpr std::array kItemStrings{"display_name", "persistence_id", "shape", "source_id"};
constexpr std::array kFilterBools{"enabled"};
constexpr std::array kFilterStrings{"kind", "params"};

// A boolean passes as a number because the integer reader counts it as 0 or 1. The reverse does
// not hold: a number under a boolean key such as "studio_mode" is refused.
bool IsNumberOrBool(const json& v) { return v.is_number() || v.is_boolean(); }

// An absent key passes, since the build pass has a default for it. An empty key list is satisfied
// by every object.
template <std::size_t N, typename Check>
bool KeysHold(const json& object, const std::array<const char*, N>& keys, Check check) {
  for (const char* key : keys) {
    const json* value = FindKey(object, key);
    if (value != nullptr && !check(*value)) return false;
  }
  return true;
}

bool ScalarsHold(const json& object, auto numbers, auto bools, auto strings) {
  return KeysHold(object, numbers, IsNumberOrBool) &&
         KeysHold(object, bools, [](const json& v) { return v.is_boolean(); }) &&
         KeysHold(object, strings, [](const json& v) { return v.is_string(); });
}

// Stands for a kind the object has no keys of; its length of 0 makes the loop in KeysHold do
// nothing.
constexpr std::array<const char*, 0> kNone{};

bool ItemKindsHold(const json& item) {
  if (!ScalarsHold(item, kItemNumbers, kItemBools, kItemStrings)) return false;
  const json* filters = FindKey(item, "filters");
  // A "filters" value that is not an array is no error: ReadFilters treats it as an empty list.
  // Elements that are not objects are likewise passed over here and skipped there.
  if (filters == nullptr || !filters->is_array()) return true;
  for (const json& filter : *filters) {
    if (filter.is_object() && !ScalarsHold(filter, kNone, kFilterBools, kFilterStrings)) return false;
  }
  return true;
}

bool SceneKindsHold(const json& scene) {
  if (!ScalarsHold(scene, kNone, kNone, kSceneStrings)) return false;
  const json* items = FindKey(scene, "items");
  // Passes because RestoreItems adds nothing for a value that is not an array.
  if (items == nullptr || !items->is_array()) return true;
  for (const json& item : *items) {
    if (item.is_object() && !ItemKindsHold(item)) return false;
  }
  return true;
}

// The document-wide checks of the reader's first step, in its order.
Status CheckDocument(const json& document) {
  // The order of the checks decides which error is reported: 17 scenes with a broken first one
  // give the scene limit error, not the invalid document one. The size check also comes before the
  // walk over the scenes, which bounds that loop.
  if (!document.is_object()) return InvalidDocument();
  // Stays 0 when the key is absent, so a document without a schema is accepted as schema 0.
  std::uint32_t schema = 0;
  if (ReadIntegerKey(document, "schema", schema) == KeyRead::kWrongKind ||
      schema > kSceneCollectionSchema) {
    return InvalidDocument();
  }
  const json* scenes = FindKey(document, "scenes");
  if (scenes == nullptr || !scenes->is_array() || scenes->empty()) return InvalidDocument();
  if (scenes->size() > kMaxScenes) {
    return Error("render.scene_limit", "The scene collection contains too many scenes");
  }
  // The first scene supplies the name for the switcher's constructor, so it has to be an object.
  // The index is valid only because the empty array was refused above.
  if (!(*scenes)[0].is_object()) return InvalidDocument();
  if (!ScalarsHold(document, kTopNumbers, kTopBools, kNone)) return InvalidDocument();
  const json* transition = FindKey(document, "transition");
  if (transition != nullptr && transition->is_object() &&
      !ScalarsHold(*transition, kTransitionNumbers, kNone, kTransitionStrings)) {
    return InvalidDocument();
  }
  for (const json& scene : *scenes) {
    // A later scene that is not an object is let through here on purpose of the flow:
    // AddLaterScenes refuses it with its own message.
    if (scene.is_object() && !SceneKindsHold(scene)) return InvalidDocument();
  }
  return Status();
}

template <typename T>
T NumberOr(const json& object, std::string_view key, T fallback) {
  // Starts as the fallback and is returned whether or not the read succeeded, so the read result
  // can be dropped.
  T value = fallback;
  (void)ReadIntegerKey(object, key, value);
  return value;
}
bool BoolOr(const json& object, std::string_view key, bool fallback) {
  bool value = fallback;
  (void)ReadBoolKey(object, key, value);
  return value;
}
// The by-value fallback doubles as the output buffer: it is overwritten by a stored string and
// otherwise returned as it came.
std::string StringOr(const json& object, std::string_view key, std::string fallback) {
  (void)ReadStringKey(object, key, fallback);
  return fallback;
}

// A stored scene's name, cut to what a request may give (older documents hold any length).
std::string SceneNameOf(const json& scene, std::string fallback) {
  return TruncateUtf8(StringOr(scene, "name", std::move(fallback)), kMaxSceneNameBytes);
}

// Returns a reference into the scene, which must outlive it; the static empty array gives the
// absent case something lasting to refer to. The result may still be of another kind than an
// array, which RestoreItems checks.
const json& ItemsOf(const json& scene) {
  static const json kEmpty = json::array();
  const json* items = FindKey(scene, "items");
  return items == nullptr ? kEmpty : *items;
}

// ---- Restoring items ----

std::vector<VideoFilterSpec> ReadFilters(const json& item, WarningBudget& warnings) {
  std::vector<VideoFilterSpec> filters;
  const json* stored = FindKey(item, "filters");
  if (stored == nullptr || !stored->is_array()) return filters;
  for (const json& filter : *stored) {
    if (!filter.is_object()) continue;
    const std::string name = StringOr(filter, "kind", "");
    const FilterKind kind = ParseFilterKind(name);
    if (!IsKnownFilterKind(kind)) {
      warnings.Warn("scene_restore_filter_unknown", "A stored filter is not a kind this build knows",
                    {{"kind", name}});
      // Drops this filter alone; the item and its other filters are kept in stored order.
      continue;
    }
    filters.push_back(VideoFilterSpec{"", kind, StringOr(filter, "params", ""),
                                      BoolOr(filter, "enabled", true)});
  }
  return filters;
}

// Adds the items that are not groups and records in new_ids which fresh id each stored
// "persistence_id" now has. RestoreGroups depends on this map being complete.
void RestorePlainItems(Scene& scene, const json& items, WarningBudget& warnings,
                       std::unordered_map<std::string, std::string>& new_ids) {
  for (const json& item : items) {
    if (!item.is_object() || BoolOr(item, "is_group", false)) continue;
    std::string source_id = StringOr(item, "source_id", "");
    Result<SceneItem> added = scene.AddItem(NumberOr<std::int32_t>(item, "kind", 0), source_id,
                                            StringOr(item, "display_name", ""),
                                            ReadStoredTransform(item));
    if (added.failed()) {
      warnings.Warn("scene_restore_item_failed", "A stored scene item could not be restored",
                    {{"source_id", TruncateUtf8(source_id, kLoggedSourceIdBytes)},
                     {"error", added.error().message}});
      // The failed item's stored id never enters new_ids, so a group that lists it is built
      // without it.
      continue;
    }
    // Refers into the result held by `added`, so it is valid until the end of this iteration.
    const std::string& item_id = added->config.item_id;
    const std::string persistence_id = StringOr(item, "persistence_id", "");
    // Empty ids are left out, as items without one would overwrite each other under the same key.
    // If two items share a stored id, the later one wins and group members resolve to it.
    if (!persistence_id.empty()) new_ids[persistence_id] = item_id;
    // The transform already went in through AddItem, so it is not applied a second time.
    ApplyStoredItemProperties(scene, item, item_id, /*with_transform=*/false);
    std::vector<VideoFilterSpec> filters = ReadFilters(item, warnings);
    // A list the scene refuses (too many, parameters too long) leaves the item without filters.
    if (!filters.empty()) (void)scene.SetItemFilters(item_id, std::move(filters));
  }
}

// Runs after all plain items of the scene, so a group stored ahead of its members still finds
// them. Groups add nothing to new_ids, which means that a member id naming another group is not
// resolved.
void RestoreGroups(Scene& scene, const json& items, WarningBudget& warnings,
                   const std::unordered_map<std::string, std::string>& new_ids) {
  for (const json& item : items) {
    if (!item.is_object() || !BoolOr(item, "is_group", false)) continue;
    std::vector<std::string> members;
    const json* stored = FindKey(item, "group_member_ids");
    if (stored != nullptr && stored->is_array()) {
      for (const json& member : *stored) {
        if (!member.is_string()) continue;
        auto found = new_ids.find(member.get<std::string>());
        // Ids without a match are dropped silently. Stored members "a", "b", "c" with "b" not
        // restored become the new ids of "a" and "c".
        if (found != new_ids.end()) members.push_back(found->second);
      }
    }
    Result<std::string> group = scene.GroupItems("", std::move(members));
    if (group.failed()) {
      warnings.Warn("scene_restore_group_failed", "A stored source group could not be restored",
                    {{"error", group.error().message}});
      continue;
    }
    // GroupItems received just the members, so the group's stored position and size are applied
    // here.
    ApplyStoredItemProperties(scene, item, *group, /*with_transform=*/true);
  }
}

void RestoreItems(Scene& scene, const json& items, WarningBudget& warnings) {
  if (!items.is_array()) return;
  // Lives for one scene, so a group cannot pick up an item of another scene that has the same
  // stored id.
  std::unordered_map<std::string, std::string> new_ids;
  RestorePlainItems(scene, items, warnings, new_ids);
  RestoreGroups(scene, items, warnings, new_ids);
}

// ---- Writing ----

// Writes the document text straight into one string, in the bytes DumpCollectionJson would give
// for the same values: the library splices stored documents as they are, and a tree of values
// per save cost several times the store itself. Keys are written in ascending byte order by the
// callers.
class DocumentWriter {
 public:
  // Keeps a reference to the string, which must outlive the writer.
  explicit DocumentWriter(std::string& out) : out_(out) {}

  // The bracket is itself an element of its parent, hence the separator before it; inside it the
  // next element is again the first.
  void Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
  }
  // One flag is enough for any nesting depth: once a container closes, its parent holds at least
  // that element, so the next sibling needs a comma.
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // Callers must follow a key with exactly one value. Key "a", Number 1, Key "b", Bool true inside
  // braces gives {"a":1,"b":true}: the flag set here suppresses the comma before 1, and writing 1
  // clears it so that "b" gets one.
  void Key(std::string_view key) {
    Separate();
    out_ += '"';
    out_ += key;  // keys are plain ASCII literals
    out_ += "\":";
    first_ = true;  // the value follows without a comma
  }
  void String(std::string_view text) {
    Separate();
    if (IsPlainText(text)) {
      out_ += '"';
      out_ += text;
      out_ += '"';
    } else {
      // Escapes and invalid UTF-8 are rare: the JSON library's own writer keeps them exact.
      out_ += DumpCollectionJson(json(text));
    }
  }
  // A value already written as text by another writer.
  void Raw(std::string_view text) {
    Separate();
    out_ += text;
  }
  void Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  template <typename T>
  void Number(T value) {
    Separate();
    // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
    // of room and its error code is not looked at. No terminator is written, which is why the text
    // is appended by its end pointer.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out_.append(digits, written.ptr);
  }

 private:
  // Printable ASCII without a quote or backslash is written as it is.
  static bool IsPlainText(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // DEL and bytes from 0x80 up also take the library path, so valid non-ASCII text is slower
      // but still correct.
      if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
  }
  void Separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  // True while the next element needs no comma: at the start, after an opening bracket and after a
  // key.
  bool first_ = true;
};

void WriteFilter(DocumentWriter& w, const VideoFilterSpec& filter) {
  w.Open('{');
  w.Key("enabled");
  w.Bool(filter.enabled);
  w.Key("kind");
  w.String(FilterKindName(filter.kind));
  w.Key("params");
  w.String(filter.params);
  w.Close('}');
}

// A new key has to be inserted at its place in byte order, as the writer does not sort.
void WriteItem(DocumentWriter& w, const SceneItem& item) {
  const SceneItemConfig& c = item.config;
  w.Open('{');
  w.Key("display_name");
  w.String(c.display_name);
  w.Key("filters");
  w.Open('[');
  for (const VideoFilterSpec& filter : c.filters) WriteFilter(w, filter);
  w.Close(']');
  w.Key("group_member_ids");
  w.Open('[');
  for (const std::string& member : c.group_member_ids) w.String(member);
  w.Close(']');
  w.Key("height");
  w.Number(c.transform.height);
  w.Key("is_group");
  w.Bool(item.is_group());
  w.Key("kind");
  w.Number(c.kind);
  w.Key("locked");
  w.Bool(c.locked);
  // The current item id is stored under this key and the group member ids come from the same run,
  // which is what lets the reader link members to items.
  w.Key("persistence_id");
  w.String(c.item_id);
  w.Key("preserve_aspect");
  w.Bool(c.transform.preserve_aspect_ratio);
  w.Key("shape");
  w.String(ShapeName(c.shape));
  w.Key("source_id");
  w.String(c.source_id);
  w.Key("visible");
  w.Bool(c.visible);
  w.Key("width");
  w.Number(c.transform.width);
  w.Key("x");
  w.Number(c.transform.x);
  w.Key("y");
  w.Number(c.transform.y);
  w.Key("z_order");
  w.Number(c.z_order);
  w.Close('}');
}

void WriteTransition(DocumentWriter& w, const TransitionSettings& settings) {
  w.Open('{');
  w.Key("duration_ms");
  w.Number(settings.duration_ms);
  w.Key("kind");
  w.String(TransitionKindName(settings.kind));
  w.Key("stinger_path");
  w.String(settings.stinger_path);
  w.Key("stinger_transition_point_ms");
  w.Number(settings.stinger_transition_point_ms);
  w.Close('}');
}

// ---- Reading, after the document-wide checks ----

Status AddLaterScenes(SceneSwitcher& switcher, const json& scenes, WarningBudget& warnings) {
  // Starts at 1 because the switcher's constructor already made scene 0. A failure part way
  // returns at once, and the caller discards the half-built switcher.
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    if (!scene.is_object()) return InvalidDocument("A stored scene is invalid");
    // An empty stored name takes CreateScene's own default.
    Result<SceneDescriptor> created = switcher.CreateScene(SceneNameOf(scene, "Scene"));
    if (created.failed()) return std::move(created).error();
    // The scene was just appended; nothing else can reach this switcher yet.
    std::vector<std::shared_ptr<Scene>> all = switcher.Scenes();
    RestoreItems(*all.back(), ItemsOf(scene), warnings);
  }
  return Status();
}

// Stored indexes can be used on the listing because one scene was created per stored scene, in the
// same order. With 3 scenes, index 2 is the last accepted and 3 is refused.
Status ApplyProgramAndPreview(SceneSwitcher& switcher, const json& document, std::size_t count) {
  const std::uint64_t active = NumberOr<std::uint64_t>(document, "active_index", 0);
  if (active >= count) return InvalidDocument("The active scene index is invalid");
  const std::vector<SceneDescriptor> listed = switcher.ListScenes();
  // Index 0 needs no switch; this relies on a new switcher having its first scene on program.
  if (active != 0) {
    // A cut with duration 0, so restoring does not play a transition.
    Status switched = switcher.SwitchScene(listed[active].scene_id, kTransitionCut, 0,
                                           PerformanceCounter(), PerformanceFrequency());
    if (switched.failed()) return switched;
  }
  // Outside studio mode "preview_index" is not looked at, so even an index beyond the scenes does
  // not fail the read.
  if (!BoolOr(document, "studio_mode", false)) return Status();
  switcher.SetStudioMode(true);
  // The writer omits the key when no preview scene was found; the program scene then serves as
  // preview.
  const std::uint64_t preview = NumberOr<std::uint64_t>(document, "preview_index", active);
  if (preview >= count) return InvalidDocument("The preview scene index is invalid");
  return switcher.SetPreviewScene(listed[preview].scene_id);
}

// Without a "transition" object the switcher keeps its own settings. An empty object, by contrast,
// sets the defaults below: a fade of 300 ms, no clip and a transition point of 500 ms.
Status ApplyTransition(SceneSwitcher& switcher, const json& document) {
  const json* stored = FindKey(document, "transition");
  if (stored == nullptr || !stored->is_object()) return Status();
  TransitionSettings settings;
  settings.kind = TransitionKindFromName(StringOr(*stored, "kind", "fade"));
  settings.duration_ms = NumberOr<std::uint32_t>(*stored, "duration_ms", 300);
  settings.stinger_path = StringOr(*stored, "stinger_path", "");
  // A path too long to open is no clip, rather than a collection that cannot be read.
  if (settings.stinger_path.size() > kMaxStingerPathBytes) settings.stinger_path.clear();
  settings.stinger_transition_point_ms =
      NumberOr<std::uint32_t>(*stored, "stinger_transition_point_ms", 500);
  return switcher.SetTransitionSettings(std::move(settings));
}

}  // namespace

std::string SerializeSceneCollection(const SceneSwitcher& switcher) {
  const std::string program_id = switcher.ActiveSceneId();
  const std::string preview_id = switcher.PreviewSceneId();
  const std::vector<SceneDescriptor> descriptors = switcher.ListScenes();
  const std::vector<std::shared_ptr<Scene>> scenes = switcher.Scenes();

  // The indexes come first in the text but are known only after the scenes: the scenes are
  // written into a text of their own and appended.
  std::string scenes_text;
  DocumentWriter w(scenes_text);
  std::size_t active_index = 0;
  std::size_t preview_index = 0;
  bool has_preview = false;
  w.Open('[');
  // Names and scenes come from two separate calls, between which another thread may add or remove
  // a scene. Stopping at the shorter list keeps both indexes in range.
  for (std::size_t i = 0; i < descriptors.size() && i < scenes.size(); ++i) {
    // If no scene matches the program id, the index stays 0, which the reader accepts for a
    // collection that has a scene.
    if (descriptors[i].scene_id == program_id) active_index = i;
    if (!preview_id.empty() && descriptors[i].scene_id == preview_id) {
      preview_index = i;
      has_preview = true;
    }
    w.Open('{');
    w.Key("items");
    w.Open('[');
    for (const SceneItem& item : scenes[i]->SnapshotItems().items) WriteItem(w, item);
    w.Close(']');
    w.Key("name");
    w.String(descriptors[i].name);
    w.Close('}');
  }
  w.Close(']');

  std::string text;
  // The extra 256 bytes are room for the outer keys and the transition; a longer stinger path
  // merely makes the string grow.
  text.reserve(scenes_text.size() + 256);
  DocumentWriter d(text);
  d.Open('{');
  d.Key("active_index");
  d.Number(active_index);
  if (has_preview) {
    d.Key("preview_index");
    d.Number(preview_index);
  }
  d.Key("scenes");
  // Must come after the scenes array has been closed, since the text is inserted without a check.
  d.Raw(scenes_text);
  d.Key("schema");
  d.Number(kSceneCollectionSchema);
  d.Key("studio_mode");
  d.Bool(switcher.IsStudioMode());
  d.Key("transition");
  WriteTransition(d, switcher.GetTransitionSettings());
  d.Close('}');
  return text;
}

Result<std::unique_ptr<SceneSwitcher>> ParseSceneCollectionDocument(std::string_view text,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) {
  std::optional<json> parsed = ParseBoundedJson(text);
  if (!parsed) return InvalidDocument();
  const json& document = *parsed;
  if (Status checked = CheckDocument(document); checked.failed()) return std::move(checked).error();

  // The const subscript of the JSON library requires the key to exist; CheckDocument has
  // established that, along with an array of at least one element.
  const json& scenes = document["scenes"];
  // Shared by the scenes of this document, so the limit holds for the whole parse and not per
  // scene.
  WarningBudget warnings;
  auto switcher = std::make_unique<SceneSwitcher>(width, height, SceneNameOf(scenes[0], "Main scene"));
  // Fills the scene made by the constructor, before further scenes are created.
  RestoreItems(*switcher->EditSceneRaw(), ItemsOf(scenes[0]), warnings);
  if (Status s = AddLaterScenes(*switcher, scenes, warnings); s.failed()) {
    return std::move(s).error();
  }
  if (Status s = ApplyProgramAndPreview(*switcher, document, scenes.size()); s.failed()) {
    return std::move(s).error();
  }
  if (Status s = ApplyTransition(*switcher, document); s.failed()) return std::move(s).error();
  return switcher;
}

// Has a budget of its own, so every call starts again with the full number of warnings.
void RestoreSceneItems(Scene& scene, const nlohmann::json& items) {
  WarningBudget warnings;
  RestoreItems(scene, items, warnings);
}

SceneItemTransform ReadStoredTransform(const nlohmann::json& item) {
  SceneItemTransform transform;
  transform.x = NumberOr<std::int32_t>(item, "x", 0);
  transform.y = NumberOr<std::int32_t>(item, "y", 0);
  transform.width = NumberOr<std::uint32_t>(item, "width", 0);
  transform.height = NumberOr<std::uint32_t>(item, "height", 0);
  transform.preserve_aspect_ratio = BoolOr(item, "preserve_aspect", true);
  return transform;
}

// Sets visibility, z order, shape and lock flag even when their keys are absent, so the defaults
// replace whatever the item had: visible, 0, rectangle and unlocked.
void ApplyStoredItemProperties(Scene& scene, const nlohmann::json& item,
                               const std::string& item_id, bool with_transform) {
  ipc::SceneItemUpdate update;
  // The transform is filled in either way; this flag marks whether it is part of the update.
  update.has_transform = with_transform;
  const SceneItemTransform t = ReadStoredTransform(item);
  update.transform = {t.x, t.y, t.width, t.height, t.preserve_aspect_ratio};
  update.has_visible = true;
  update.visible = BoolOr(item, "visible", true);
  update.has_z_order = true;
  update.z_order = NumberOr<std::uint32_t>(item, "z_order", 0);
  update.has_shape = true;
  // The cast requires the kShape constants and the ipc enum to use the same numbers; a new shape
  // has to be added to both.
  update.shape = static_cast<ipc::SceneItemShape>(ShapeFromName(StringOr(item, "shape", "rectangle")));
  update.has_locked = true;
  update.locked = BoolOr(item, "locked", false);
  (void)scene.UpdateItem(item_id, update);
}

// Returns views of string literals, so the result needs no owner. An unlisted number does not
// survive a round trip: 7 is written as "rectangle" and read back as 0.
std::string_view ShapeName(std::int32_t shape) {
  switch (shape) {
    case kShapeRounded: return "rounded";
    case kShapeCircle: return "circle";
    case kShapeDiamond: return "diamond";
    default: return "rectangle";
  }
}

std::int32_t ShapeFromName(std::string_view name) {
  if (name == "rounded") return kShapeRounded;
  if (name == "circle") return kShapeCircle;
  if (name == "diamond") return kShapeDiamond;
  return kShapeRectangle;
}

std::string_view TransitionKindName(std::int32_t kind) {
  switch (kind) {
    case kTransitionCut: return "cut";
    case kTransitionStinger: return "stinger";
    default: return "fade";
  }
}

// Matching is case-sensitive, so "Cut" reads as a fade rather than failing the document.
std::int32_t TransitionKindFromName(std::string_view name) {
  if (name == "cut") return kTransitionCut;
  if (name == "stinger") return kTransitionStinger;
  return kTransitionFade;
}

// Parses the whole text but skips CheckDocument, so a count above 0 does not mean that the reader
// would accept the document: 20 scenes count as 20 here and are refused there.
std::uint32_t CountDocumentScenes(std::string_view text) {
  std::optional<json> parsed = ParseBoundedJson(text);
  return parsed ? CountScenes(*parsed) : 0;
}

}  // namespace quarnelo::render
