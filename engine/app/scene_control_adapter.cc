/*
 * Carries out scene, item, studio-mode, transition and collection requests from the control
 * interface by translating the interface's records into the engine's and passing them to the
 * switcher, the edited scene, the collection library or the capture catalog. The free functions do
 * the translating in both directions and work out names for new items. Methods that change
 * something open a RequestScope before they touch a component, while plain reads, catalog
 * enumeration and the collection export do not. Three item edits go through EditAndNotify and four
 * collection changes through AfterCollectionChange, so the rule for when a callback runs sits in
 * one place for each group. The callbacks run after the component call has returned, and a failed
 * request runs none.
 */
#include "app/scene_control_adapter.h"

#include <array>
#include <memory>
#include <utility>

#include "app/persistence.h"
#include "capture/browser_spec.h"
#include "capture/media_spec.h"
#include "capture/text_spec.h"
#include "core/clock.h"
#include "core/text.h"
#include "render/transitions.h"

namespace quarnelo {
namespace {

using Kind = ipc::CaptureSourceKind;
using RequestScope = MetadataWriter::RequestScope;

// Limits the words taken from the text, not the finished name: the three-byte ellipsis comes on
// top, so a shortened name can reach 43 bytes.
constexpr std::size_t kMaxTextNameBytes = 40;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// Used by SwitchScene and Transition when the caller gives a duration of 0, so 0 means "default
// length" there and not "instant".
constexpr std::uint32_t kDefaultSwitchMs = 300;

// Engine SourceKind of each interface kind 1..12, in interface order.
constexpr std::array<capture::SourceKind, 12> kEngineKinds = {
    capture::kSourceKindTestPattern, capture::kSourceKindMonitor, capture::kSourceKindWindow,
    capture::kSourceKindGame,        capture::kSourceKindCamera,  capture::kSourceKindCaptureCard,
    capture::kSourceKindNdi,         capture::kSourceKindColor,   capture::kSourceKindImage,
    capture::kSourceKindText,        capture::kSourceKindMedia,   capture::kSourceKindBrowser};

// Shared by the methods that take a transition from the interface, so an unknown kind gives the
// same code and text in each.
Error UnknownTransition() {
  return Error("render.transition_unknown", "That transition kind is not known");
}

// Interface transition to the engine's kind; -1 for a value that is not one.
std::int32_t ToEngineTransition(ipc::SceneTransition transition) {
  // The value may be outside the enumeration, hence the default branch. Callers test for a
  // negative result before they call the switcher, so -1 must not become a real engine kind.
  switch (transition) {
    case ipc::SceneTransition::kCut:
      return render::kTransitionCut;
    case ipc::SceneTransition::kFade:
      return render::kTransitionFade;
    case ipc::SceneTransition::kStinger:
      return render::kTransitionStinger;
    default:
      return -1;
  }
}

// The reverse mapping has no failure value: an engine kind that is neither cut nor stinger is
// reported as a fade. Unlike ToEngineTransition, it therefore hides an unknown number from the
// caller.
ipc::SceneTransition ToControlTransition(std::int32_t kind) {
  if (kind == render::kTransitionCut) return ipc::SceneTransition::kCut;
  if (kind == render::kTransitionStinger) return ipc::SceneTransition::kStinger;
  return ipc::SceneTransition::kFade;
}

// Shapes cross by number, with no table, so the interface and engine enumerations must keep the
// same values, and the shapes from rounded to diamond must stay contiguous. A number outside that
// range becomes a rectangle instead of an error.
std::int32_t ToEngineShape(ipc::SceneItemShape shape) {
  const auto value = static_cast<std::int32_t>(shape);
  return value >= render::kShapeRounded && value <= render::kShapeDiamond ? value
                                                                          : render::kShapeRectangle;
}

// Applies the same range test on the way out, so an engine value outside the range is also shown
// as a rectangle.
ipc::SceneItemShape ToControlShape(std::int32_t shape) {
  return static_cast<ipc::SceneItemShape>(
      shape >= render::kShapeRounded && shape <= render::kShapeDiamond ? shape
                                                                       : render::kShapeRectangle);
}

// Only 1 and 2 cross by number, so those two values must mean the same on both sides; 0, 3 or a
// negative number gives kUnknown.
ipc::CaptureColourRange ToControlRange(std::int32_t range) {
  return range == 1 || range == 2 ? static_cast<ipc::CaptureColourRange>(range)
                                  : ipc::CaptureColourRange::kUnknown;
}

// What follows the last slash or backslash; the whole text when it has neither.
std::string FileNameOf(std::string_view path) {
  // Both separators count, so a path may mix them. In "a/b\c.png" the last separator is at index
  // 3, and the text from index 4, "c.png", is the result. A path that ends in a separator gives an
  // empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The host part of a web address: the scheme up to "://" removed, then cut before the first "/";
// the whole address when that leaves nothing.
std::string HostOf(const std::string& url) {
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  if (rest.size() >= 3 && scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.empty() ? url : std::string(rest);
}

// Repairs the text before measuring it, because the repair can change its length and the cut needs
// valid characters to find a boundary. Forty ASCII letters come back unchanged; forty-one become
// forty plus the ellipsis.
std::string TextItemName(const std::string& words) {
  std::string valid = MakeValidUtf8(words);
  if (valid.size() <= kMaxTextNameBytes) return valid;
  return TruncateUtf8(valid, kMaxTextNameBytes) + std::string(kEllipsis);
}

// The name the kind's own rule gives, or none when the catalog must be asked.
std::optional<std::string> NameFromIdentifier(Kind kind, const std::string& source_id) {
  // The parser needs somewhere to put the kind, but the switch below follows the caller's kind.
  // Only the rest of the identifier is used from the parse.
  capture::SourceKind parsed_kind = capture::kSourceKindNone;
  std::string rest;
  if (!capture::ParseCaptureSourceId(source_id, &parsed_kind, &rest)) return std::nullopt;
  switch (kind) {
    case Kind::kMedia: {
      capture::MediaSourceSpec media;
      // A specification that does not parse gives no name instead of an error, so the caller moves
      // on to the catalog. The browser and text cases do the same.
      if (!capture::ParseMediaSpec(rest, &media)) return std::nullopt;
      return FileNameOf(media.path);
    }
    case Kind::kBrowser: {
      capture::BrowserSourceSpec browser;
      if (!capture::ParseBrowserSpec(rest, &browser)) return std::nullopt;
      return HostOf(browser.url);
    }
    case Kind::kColour:
      // The empty test must come first, since front() on an empty string is undefined. After it,
      // "FF0000" becomes "#FF0000", and a text that already starts with "#" is kept as it is.
      if (rest.empty()) return std::nullopt;
      return rest.front() == '#' ? rest : "#" + rest;
    case Kind::kImage:
      if (rest.empty()) return std::nullopt;
      return FileNameOf(rest);
    case Kind::kText: {
      capture::TextSourceSpec text;
      if (!capture::ParseTextSpec(rest, &text)) return std::nullopt;
      return TextItemName(text.text);
    }
    // Monitors, windows, cameras and the other kinds left have no readable name in their
    // identifier, so the catalog has to supply it.
    default:
      return std::nullopt;
  }
}

// Searches the catalog in its own order and takes the first entry that matches. A failed
// enumeration and a search without a match both return the identifier, so the caller gets a usable
// name either way.
std::string NameFromCatalog(Kind kind, const std::string& source_id,
                            const capture::CatalogEnvironment& environment) {
  // A camera is looked for among every kind: capture cards list their camera identifier too.
  const capture::SourceKind filter =
      kind == Kind::kCamera ? capture::kSourceKindNone : ToEngineSourceKind(kind);
  // The second argument is the discovery flag that the public enumeration takes from its caller;
  // naming an item leaves it off.
  auto entries = capture::EnumerateCaptureSources(filter, false, environment);
  if (entries.failed()) return source_id;
  for (const capture::CaptureCatalogEntry& entry : *entries) {
    // An item may have been added by the device's own identifier, by its camera identifier, or by
    // one that belongs to a single format and colour range. All of these must lead to the same
    // display name, so the formats are searched too.
    bool matches = entry.source_id == source_id || entry.camera_source_id == source_id;
    for (const capture::CaptureCatalogFormat& format : entry.formats) {
      matches = matches || format.limited_source_id == source_id ||
                format.full_source_id == source_id;
    }
    if (matches) return entry.display_name;
  }
  return source_id;
}

// An engine kind without an interface counterpart is passed on as kNone, and the entry is still
// listed.
ipc::CaptureSourceDescriptor ToControlCaptureSource(const capture::CaptureCatalogEntry& entry) {
  ipc::CaptureSourceDescriptor out;
  out.kind = ToControlSourceKind(entry.kind);
  out.source_id = entry.source_id;
  out.display_name = entry.display_name;
  out.width = entry.width;
  out.height = entry.height;
  out.available = entry.available;
  out.detail = entry.detail;
  out.camera_source_id = entry.camera_source_id;
  for (const capture::CaptureCatalogFormat& format : entry.formats) {
    // The record is filled by position, so this order must follow the fields of the interface's
    // format record. The two source identifiers at the end are both strings, and swapping them
    // would compile.
    out.capture_formats.push_back({format.width, format.height, format.fps_numerator,
                                   format.fps_denominator, format.raw_format,
                                   ToControlRange(format.reported_range),
                                   format.limited_source_id, format.full_source_id});
  }
  return out;
}

ipc::SceneDescriptor ToControlSceneDescriptor(const render::SceneDescriptor& scene) {
  // Filled by position: is_active and is_preview are neighbouring flags that would swap silently
  // if either record were reordered.
  return {scene.scene_id, scene.name, scene.is_active, scene.is_preview, scene.item_count};
}

}  // namespace

capture::SourceKind ToEngineSourceKind(ipc::CaptureSourceKind kind) {
  const auto value = static_cast<std::int32_t>(kind);
  // Interface kinds start at 1 and the table at 0: kind 3 reads index 2, the window kind. The
  // range test keeps 0 and 13 from reading outside the table, and its upper bound must change with
  // the table's size.
  return value >= 1 && value <= 12 ? kEngineKinds[value - 1] : capture::kSourceKindNone;
}

ipc::CaptureSourceKind ToControlSourceKind(capture::SourceKind kind) {
  // Searches the same table backwards, so one list serves both directions and they cannot drift
  // apart. Text is found at index 9 and becomes kind 10.
  for (std::size_t i = 0; i < kEngineKinds.size(); ++i) {
    if (kEngineKinds[i] == kind) return static_cast<ipc::CaptureSourceKind>(i + 1);
  }
  return ipc::CaptureSourceKind::kNone;
}

std::string DefaultItemDisplayName(ipc::CaptureSourceKind kind, const std::string& source_id,
                                   const capture::CatalogEnvironment& catalog) {
  // The identifier is tried first because that needs no enumeration of devices. The final repair
  // covers file names, hosts and catalog names, which have not been checked before this point.
  std::optional<std::string> name = NameFromIdentifier(kind, source_id);
  return MakeValidUtf8(name ? *name : NameFromCatalog(kind, source_id, catalog));
}

ipc::SceneItem ToControlSceneItem(const render::SceneItem& item) {
  const render::SceneItemConfig& config = item.config;
  ipc::SceneItem out;
  out.item_id = config.item_id;
  out.kind = ToControlSourceKind(config.kind);
  out.source_id = config.source_id;
  out.display_name = config.display_name;
  out.transform = {config.transform.x, config.transform.y, config.transform.width,
                   config.transform.height, config.transform.preserve_aspect_ratio};
  out.visible = config.visible;
  out.z_order = config.z_order;
  // The fields from here to frames_captured come from the item's running status, not its
  // configuration, so they can differ between two calls although nobody edited the item.
  out.capturing = item.status.capturing;
  out.last_error = item.status.last_error;
  out.source_width = item.status.source_width;
  out.source_height = item.status.source_height;
  out.frames_captured = item.status.frames_captured;
  out.shape = ToControlShape(config.shape);
  out.filters.reserve(config.filters.size());
  for (const render::VideoFilterSpec& filter : config.filters) {
    // Keeps the filters in the scene's order, and the record is again filled by position.
    out.filters.push_back({filter.filter_id, filter.kind, filter.params, filter.enabled});
  }
  out.locked = config.locked;
  out.is_group = item.is_group();
  out.group_member_ids = config.group_member_ids;
  return out;
}

ipc::SceneCollectionDescriptor ToControlSceneCollectionDescriptor(
    const render::SceneCollectionDescriptor& descriptor) {
  return {descriptor.collection_id, descriptor.name, descriptor.is_active, descriptor.scene_count};
}

// ---------------------------------------------------------------------------------------------

EngineSceneController::EngineSceneController(render::SceneSwitcher* switcher,
                                             render::SceneCollectionLibrary* library,
                                             std::function<void()> scene_changed,
                                             std::function<void()> scenes_changed,
                                             capture::CatalogEnvironment catalog)
    : switcher_(switcher),
      library_(library),
      scene_changed_(std::move(scene_changed)),
      scenes_changed_(std::move(scenes_changed)),
      catalog_(std::move(catalog)) {}

// Calls `edit` exactly once, with a null scene when there is none to edit, so each lambda must
// handle null itself. The return type is deduced from the body, which is why this definition has
// to stand above the methods that use it.
template <typename Edit>
auto EngineSceneController::EditAndNotify(Edit&& edit) {
  std::shared_ptr<render::Scene> scene = switcher_->EditScene();
  // Must be read before the edit runs. If the revision is 7 before and 7 after, a successful call
  // changed nothing and no callback runs; with 8 afterwards it does. An edit by another thread
  // between the two reads also moves the revision, so a notification may come for a call that
  // changed nothing itself.
  const std::uint64_t before = scene ? scene->Revision() : 0;
  auto result = edit(scene.get());
  if (result.ok() && scene && scene->Revision() != before) scene_changed_();
  return result;
}

Result<std::vector<ipc::CaptureSourceDescriptor>> EngineSceneController::EnumerateCaptureSources(
    ipc::CaptureSourceKind kind, bool discovery_active) {
  // An interface kind outside the table becomes kSourceKindNone, the same filter NameFromCatalog
  // uses to look among every kind.
  auto entries = capture::EnumerateCaptureSources(ToEngineSourceKind(kind), discovery_active,
                                                  catalog_);
  if (entries.failed()) return std::move(entries).error();
  std::vector<ipc::CaptureSourceDescriptor> out;
  out.reserve(entries->size());
  for (const capture::CaptureCatalogEntry& entry : *entries) {
    out.push_back(ToControlCaptureSource(entry));
  }
  return out;
}

Result<ipc::SceneItem> EngineSceneController::AddSceneItem(
    ipc::CaptureSourceKind kind, const std::string& source_id,
    const ipc::SceneItemTransform& transform) {
  RequestScope request;
  // The catalog may be slow; no scene is held while it is asked.
  std::string name = DefaultItemDisplayName(kind, source_id, catalog_);
  // Fetched only after the name is known, so the item goes into the scene being edited at this
  // moment, which may differ from the one at the start of the call.
  std::shared_ptr<render::Scene> scene = switcher_->EditScene();
  if (!scene) return Error("render.scene_unknown", "No such scene");
  Result<render::SceneItem> added = scene->AddItem(
      ToEngineSourceKind(kind), source_id, std::move(name),
      {transform.x, transform.y, transform.width, transform.height,
       transform.preserve_aspect_ratio});
  if (added.failed()) return std::move(added).error();
  // No revision comparison is needed here: a successful AddItem has put a new item in the scene.
  scene_changed_();
  return ToControlSceneItem(*added);
}

bool EngineSceneController::RemoveSceneItem(const std::string& item_id) {
  RequestScope request;
  std::shared_ptr<render::Scene> scene = switcher_->EditScene();
  // No scene and an item that could not be removed both give false, and the callback is skipped in
  // either case.
  if (!scene || !scene->RemoveItem(item_id)) return false;
  scene_changed_();
  return true;
}

Status EngineSceneController::SetSceneItem(const std::string& item_id,
                                           const ipc::SceneItemUpdate& update) {
  RequestScope request;
  // The update arrives const, so a copy is made to hold the corrected shape. The scene then
  // receives a rectangle in place of an unknown shape number, and the request is not refused for
  // it.
  ipc::SceneItemUpdate engine_update = update;
  engine_update.shape = static_cast<ipc::SceneItemShape>(ToEngineShape(update.shape));
  return EditAndNotify([&](render::Scene* scene) -> Status {
    if (!scene) return Error("scene.unknown_item", "That source is no longer in the scene");
    return scene->UpdateItem(item_id, engine_update);
  });
}

Status EngineSceneController::SetSceneItemFilters(const std::string& item_id,
                                                  std::vector<ipc::FilterSpec> filters) {
  RequestScope request;
  // Converted before the scene is fetched, moving the strings out of the caller's list, which is
  // this method's own copy. The order of the filters is kept.
  std::vector<render::VideoFilterSpec> specs;
  specs.reserve(filters.size());
  for (ipc::FilterSpec& filter : filters) {
    specs.push_back({std::move(filter.filter_id), filter.kind, std::move(filter.params),
                     filter.enabled});
  }
  return EditAndNotify([&](render::Scene* scene) -> Status {
    if (!scene) return Error("scene.unknown_item", "That source is no longer in the scene");
    // Moves the list away, so this lambda can run only once; EditAndNotify keeps to that.
    return scene->SetItemFilters(item_id, std::move(specs));
  });
}

Result<std::string> EngineSceneController::SetSceneGroup(const std::string& group_item_id,
                                                         std::vector<std::string> member_item_ids) {
  RequestScope request;
  return EditAndNotify([&](render::Scene* scene) -> Result<std::string> {
    if (!scene) return Error("scene.unknown_group", "That group is no longer in the scene");
    // The string from GroupItems goes back to the caller unchanged. EditAndNotify deduces its
    // result type from this lambda, so the same helper serves both Status and Result.
    return scene->GroupItems(group_item_id, std::move(member_item_ids));
  });
}

ipc::SceneState EngineSceneController::GetScene() {
  ipc::SceneState state;
  std::shared_ptr<render::Scene> scene = switcher_->EditScene();
  // Without a scene the caller gets a default-constructed state, not an error.
  if (!scene) return state;
  // Converted straight from the scene's own items: a snapshot first would copy every text twice.
  state.items.reserve(render::kMaxSceneItems);
  // One visit supplies both parts: the lambda collects the items, and the returned snapshot gives
  // the canvas size and revision. Asking for the revision in a separate call could pair it with
  // items from another moment.
  const render::SceneSnapshot header = scene->VisitItems(
      [&state](const render::SceneItem& item) { state.items.push_back(ToControlSceneItem(item)); });
  state.canvas_width = header.canvas_width;
  state.canvas_height = header.canvas_height;
  state.scene_revision = header.revision;
  return state;
}

std::vector<ipc::SceneDescriptor> EngineSceneController::ListScenes() {
  std::vector<ipc::SceneDescriptor> out;
  for (const render::SceneDescriptor& scene : switcher_->ListScenes()) {
    out.push_back(ToControlSceneDescriptor(scene));
  }
  return out;
}

std::string EngineSceneController::GetActiveSceneId() { return switcher_->ActiveSceneId(); }

Result<ipc::SceneDescriptor> EngineSceneController::CreateScene(const std::string& name) {
  RequestScope request;
  Result<render::SceneDescriptor> created = switcher_->CreateScene(name);
  if (created.failed()) return std::move(created).error();
  ipc::SceneDescriptor out = ToControlSceneDescriptor(*created);
  // Reports a scene just created as not being the preview, whatever the switcher's descriptor
  // says.
  out.is_preview = false;
  return out;
}

Status EngineSceneController::RemoveScene(const std::string& scene_id) {
  RequestScope request;
  // Returns the switcher's Status as it is and runs neither callback, unlike SwitchScene.
  return switcher_->RemoveScene(scene_id);
}

Status EngineSceneController::SwitchScene(const std::string& scene_id,
                                          ipc::SceneTransition transition,
                                          std::uint32_t duration_ms) {
  RequestScope request;
  // The counter value and its frequency belong together, since ticks become time only by dividing
  // by the frequency. Both are read before the switcher is called, so time spent inside that call
  // does not shift the start it is given.
  const std::int64_t now = PerformanceCounter();
  const std::int64_t frequency = PerformanceFrequency();
  const std::int32_t kind = ToEngineTransition(transition);
  // Refused before the switcher is called, so an unknown kind leaves the current scene as it was.
  if (kind < 0) return UnknownTransition();
  // A duration of 0 is replaced by 300 ms, while 1 is passed on as 1.
  Status switched = switcher_->SwitchScene(
      scene_id, kind, duration_ms == 0 ? kDefaultSwitchMs : duration_ms, now, frequency);
  // Only success is tested, so a switch the switcher accepts is announced even if the chosen scene
  // was already active.
  if (switched.ok()) scene_changed_();
  return switched;
}

bool EngineSceneController::IsStudioModeEnabled() { return switcher_->IsStudioMode(); }

std::string EngineSceneController::GetPreviewSceneId() { return switcher_->PreviewSceneId(); }

void EngineSceneController::SetStudioMode(bool enabled) {
  RequestScope request;
  switcher_->SetStudioMode(enabled);
  // The switcher's call gives nothing to test here, so the callback runs each time, even when the
  // mode was already as requested.
  scene_changed_();
}

Status EngineSceneController::SetPreviewScene(const std::string& scene_id) {
  RequestScope request;
  Status staged = switcher_->SetPreviewScene(scene_id);
  if (staged.ok()) scene_changed_();
  return staged;
}

// Works like SwitchScene, with the same handling of unknown kinds and zero durations, but names no
// scene: which one goes to program is left to the switcher.
Status EngineSceneController::Transition(ipc::SceneTransition transition,
                                         std::uint32_t duration_ms) {
  RequestScope request;
  const std::int64_t now = PerformanceCounter();
  const std::int64_t frequency = PerformanceFrequency();
  const std::int32_t kind = ToEngineTransition(transition);
  if (kind < 0) return UnknownTransition();
  Status moved = switcher_->StudioTransition(
      kind, duration_ms == 0 ? kDefaultSwitchMs : duration_ms, now, frequency);
  if (moved.ok()) scene_changed_();
  return moved;
}

ipc::SceneTransitionSettings EngineSceneController::GetTransitionSettings() {
  // A local copy, so its path and error texts can be moved into the answer without touching the
  // switcher's settings.
  render::TransitionSettings settings = switcher_->GetTransitionSettings();
  ipc::SceneTransitionSettings out;
  out.kind = ToControlTransition(settings.kind);
  out.duration_ms = settings.duration_ms;
  out.stinger_path = std::move(settings.stinger_path);
  out.stinger_transition_point_ms = settings.stinger_transition_point_ms;
  out.stinger_ready = settings.stinger_ready;
  out.stinger_error = std::move(settings.stinger_error);
  out.stinger_duration_ms = settings.stinger_duration_ms;
  return out;
}

Status EngineSceneController::SetTransitionSettings(ipc::SceneTransitionSettings settings) {
  RequestScope request;
  const std::int32_t kind = ToEngineTransition(settings.kind);
  if (kind < 0) return UnknownTransition();
  // Only the kind, the duration, the stinger path and the transition point are taken from the
  // caller. Readiness, error text and stinger length are results reported by
  // GetTransitionSettings, so values sent back by a client are dropped and reset below. A duration
  // of 0 is passed on here without the 300 ms default.
  render::TransitionSettings engine;
  engine.kind = kind;
  engine.duration_ms = settings.duration_ms;
  engine.stinger_path = std::move(settings.stinger_path);
  engine.stinger_transition_point_ms = settings.stinger_transition_point_ms;
  engine.stinger_generation = 1;
  engine.stinger_ready = false;
  engine.stinger_error.clear();
  engine.stinger_duration_ms = 0;
  return switcher_->SetTransitionSettings(std::move(engine));
}

std::vector<ipc::SceneCollectionDescriptor> EngineSceneController::ListSceneCollections() {
  std::vector<ipc::SceneCollectionDescriptor> out;
  for (const render::SceneCollectionDescriptor& collection : library_->ListCollections()) {
    out.push_back(ToControlSceneCollectionDescriptor(collection));
  }
  return out;
}

std::string EngineSceneController::GetActiveSceneCollectionId() {
  return library_->ActiveCollectionId();
}

// The library call is evaluated as the argument, so it has finished before the callback runs. A
// failure returns the library's error and leaves the listeners alone.
Result<ipc::SceneCollectionDescriptor> EngineSceneController::AfterCollectionChange(
    Result<render::SceneCollectionDescriptor> result) {
  if (result.failed()) return std::move(result).error();
  scenes_changed_();
  return ToControlSceneCollectionDescriptor(*result);
}

Result<ipc::SceneCollectionDescriptor> EngineSceneController::CreateSceneCollection(
    const std::string& name) {
  RequestScope request;
  return AfterCollectionChange(library_->CreateCollection(name));
}

Result<ipc::SceneCollectionDescriptor> EngineSceneController::RenameSceneCollection(
    const std::string& collection_id, const std::string& name) {
  RequestScope request;
  return AfterCollectionChange(library_->RenameCollection(collection_id, name));
}

Result<ipc::SceneCollectionDescriptor> EngineSceneController::DuplicateSceneCollection(
    const std::string& collection_id, const std::string& name) {
  RequestScope request;
  return AfterCollectionChange(library_->DuplicateCollection(collection_id, name));
}

Status EngineSceneController::RemoveSceneCollection(const std::string& collection_id) {
  RequestScope request;
  // Removal yields no descriptor, so this method follows the rule of AfterCollectionChange by
  // hand.
  Status removed = library_->RemoveCollection(collection_id);
  if (removed.ok()) scenes_changed_();
  return removed;
}

Status EngineSceneController::SwitchSceneCollection(const std::string& collection_id) {
  RequestScope request;
  // Kept as a copy to compare with after the switch: choosing the collection that is already
  // active succeeds but runs no callback. A real change runs both, because the edited scene is now
  // another one and the active mark in the collection list has moved.
  const std::string before = library_->ActiveCollectionId();
  Status switched = library_->SwitchCollection(collection_id);
  if (switched.ok() && library_->ActiveCollectionId() != before) {
    scene_changed_();
    scenes_changed_();
  }
  return switched;
}

Result<std::string> EngineSceneController::ExportSceneCollection(const std::string& collection_id) {
  // Only reads from the library, so it needs neither a RequestScope nor a callback.
  return library_->ExportCollection(collection_id);
}

Result<ipc::SceneCollectionDescriptor> EngineSceneController::ImportSceneCollection(
    const std::string& document) {
  RequestScope request;
  // The document goes to the library as received, so a text it refuses comes back as the library's
  // own error, without a notification.
  return AfterCollectionChange(library_->ImportCollection(document));
}

}  // namespace quarnelo
