// Scenes and scene items: one scene of the live scene collection, a canvas of fixed size with at
// most 32 items. An item shows one capture source (named by its source identifier) or is a group
// that moves its members together. Every item carries placement, visibility, stacking order,
// shape, lock flag, video filters, and the runtime status the renderer reports.
//
// Thread-safety: every member function may be called from any thread at any time. One mutex
// guards the items, both revisions and the next z order; the change callback sits behind a
// second mutex of its own. Callers may hold the scene switcher's mutex while calling in (lock
// order: switcher, then scene); a scene never calls into the switcher.
//
// Callbacks: the scene announces nothing structural. It counts structural changes in
// `Revision()` and the caller compares revisions before and after an edit. The change callback
// runs only when an item's runtime status changes (`SetItemStatus`), on the reporting thread,
// after both mutexes are released, so it may call back into this scene or anything else.
//
// Failure: every refusal leaves the scene exactly as it was. Errors carry code 0.
//
// Ordering: snapshots list the top-level items (those in no group) by ascending z order as an
// unsigned number, ties in insertion order; each group is directly followed by its members,
// again by ascending z order. z orders saturate at 4294967295 (an item raised to the maximum
// stays there and later items tie with it, landing above it by insertion order).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/records.h"
#include "render/filter_settings.h"

namespace quarnelo::render {

inline constexpr std::size_t kMaxSceneItems = 32;
// Every text a scene holds is bounded, so the largest scene (32 items, each with 12 filters)
// still travels in one control-channel frame of 1 MiB, with room to spare for the reply that
// carries an item and its whole scene (docs/platform.md has the reckoning).
inline constexpr std::size_t kMaxSourceIdBytes = 16'384;
inline constexpr std::size_t kMaxItemDisplayNameBytes = 1'024;
inline constexpr std::size_t kMaxItemErrorBytes = 1'024;

// Placement in canvas pixels. A width or height of 0 stands for the whole canvas: wherever the
// scene computes with transforms it uses {0, 0, canvas width, canvas height} with the
// transform's own preserve_aspect_ratio instead.
struct SceneItemTransform {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool preserve_aspect_ratio = true;

  bool operator==(const SceneItemTransform&) const = default;
};

// Item shapes (stored as given; the control adapter passes only these).
inline constexpr std::int32_t kShapeRectangle = 0;
inline constexpr std::int32_t kShapeRounded = 1;
inline constexpr std::int32_t kShapeCircle = 2;
inline constexpr std::int32_t kShapeDiamond = 3;

// Everything a user sets.
struct SceneItemConfig {
  std::string item_id;       // UUID text, unique within the scene
  std::int32_t kind = 0;     // capture::SourceKind 1..12; 0 for a group
  std::string source_id;     // empty for a group
  std::string display_name;  // a new group is named "Group"
  SceneItemTransform transform;
  bool visible = true;
  std::uint32_t z_order = 0;
  std::int32_t shape = kShapeRectangle;
  bool locked = false;  // stored and reported; no operation refuses a locked item
  std::vector<std::string> group_member_ids;  // non-empty exactly for a group
  std::vector<VideoFilterSpec> filters;       // in application order
};

// What the renderer reports about an item's source.
struct SceneItemStatus {
  bool capturing = false;
  std::string last_error;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t frames_captured = 0;
};

// A value: every copy owns its strings and vectors.
struct SceneItem {
  SceneItemConfig config;
  SceneItemStatus status;

  bool is_group() const { return !config.group_member_ids.empty(); }
};

struct SceneSnapshot {
  std::vector<SceneItem> items;  // drawing order (see Ordering above)
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint64_t revision = 0;  // structural revision + status revision: newer after any change
};

class Scene {
 public:
  // An empty scene of the given canvas; the size never changes.
  Scene(std::uint32_t canvas_width, std::uint32_t canvas_height);

  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::uint32_t canvas_width() const { return canvas_width_; }
  std::uint32_t canvas_height() const { return canvas_height_; }

  // Appends an item showing `source_id`, visible, at the next z order, with `transform` as given
  // and `display_name` cut to kMaxItemDisplayNameBytes without splitting a UTF-8 character.
  // Success: a copy of the new item; revision + 1. Failure, checked in this order:
  // - kind outside 1..12: "scene.unsupported_kind" "That kind of source cannot be added";
  // - `source_id` longer than kMaxSourceIdBytes: "scene.source_id_too_long" "A source identifier
  //   can be at most 16384 bytes long";
  // - `source_id` does not parse: "scene.bad_source_id" "The capture source identifier is not
  //   valid"; it names another kind: "scene.kind_mismatch" "The source identifier does not name
  //   that kind of source";
  // - kind 5: capture::ValidateCameraSourceId's error unchanged;
  // - NewUuid's error unchanged;
  // - 32 items present: "scene.too_many_items" "The scene already holds as many sources as it can".
  [[nodiscard]] Result<SceneItem> AddItem(std::int32_t kind, std::string source_id,
                                          std::string display_name, SceneItemTransform transform);

  // False for an unknown id. Removing a group leaves its members as top-level items in its place
  // in the stacking order (top-level items renumbered 0..n-1). Removing a member refits its group
  // to the remaining members, or dissolves the group the same way when fewer than two remain.
  bool RemoveItem(const std::string& item_id);

  // Makes a new group (empty `group_item_id`; named "Group", at the lowest member z order, around
  // the members' bounding rectangle, preserve_aspect_ratio false), changes an existing group's
  // members, or dissolves an existing group (empty `member_item_ids`). Members are stored by
  // ascending z order and each takes its effective transform explicitly.
  // Success: the group's id (empty after a dissolve); revision + 1, unless an existing group is
  // given the members it already has. Failure, first match wins; nothing changes:
  // - NewUuid's error (new group only);
  // - `group_item_id` not an existing group: "scene.unknown_group" "That group is no longer in
  //   the scene";
  // - no members for a new group: "scene.empty_group" "A new group needs at least two sources";
  // - one member: "scene.small_group" "A group needs at least two sources";
  // - a new group with 32 items present: "scene.too_many_items" "The scene has no room for
  //   another group";
  // - per member in the given order: given twice "scene.duplicate_group_member" "A source appears
  //   twice in the group"; no such item "scene.unknown_item" "A grouped source is no longer in
  //   the scene"; the group itself or a group "scene.nested_group" "A group cannot be placed
  //   inside another group"; in another group's list "scene.already_grouped" "A source already
  //   belongs to another group".
  [[nodiscard]] Result<std::string> GroupItems(const std::string& group_item_id,
                                               std::vector<std::string> member_item_ids);

  // Replaces the item's filters. Empty params become the kind's defaults and empty filter ids
  // new UUIDs (so a list with empty ids always counts as new). Success: revision + 1 unless the
  // list equals the item's (same ids, kinds, params and enabled flags, in order). Failure, in
  // this order: ValidateFilters' error; NewUuid's error; an unknown item "scene.unknown_item"
  // "That source is no longer in the scene".
  [[nodiscard]] Status SetItemFilters(const std::string& item_id,
                                      std::vector<VideoFilterSpec> filters);

  // Applies the fields of `update` whose flags are set. A new transform on a group scales and
  // moves its members with it; a new transform on a member refits its group. A z order raises
  // the next item's z order to at least z + 1 (saturating). Success: revision + 1 only when a
  // value changed. Failure: unknown item "scene.unknown_item" "That source is no longer in the
  // scene".
  [[nodiscard]] Status UpdateItem(const std::string& item_id, const ipc::SceneItemUpdate& update);

  // Stores what the renderer observed; an unknown id is ignored. last_error is kept valid UTF-8
  // and at most kMaxItemErrorBytes long (cut on a character boundary). When capturing, last_error,
  // source_width or source_height differ (frames_captured alone does not count), the status
  // revision steps and the change callback runs after the mutexes are released.
  void SetItemStatus(const std::string& item_id, const SceneItemStatus& status);

  // A consistent copy of every item in drawing order, with the canvas size and the combined
  // revision.
  [[nodiscard]] SceneSnapshot SnapshotItems() const;

  // Brings `snapshot` (one this scene made, or an empty one) up to date for a caller that takes one
  // every frame: copies into it, reusing its memory, only when the scene changed since it was taken
  // (its combined revision or canvas size differs). Its items' frames_captured is then as it was at
  // that change. True when it copied.
  bool RefreshSnapshot(SceneSnapshot& snapshot) const;

  // The same view without the copy: `visit` sees each item in drawing order under the scene's
  // lock (it must not call into this scene), and the result holds the canvas size and combined
  // revision but no items. For callers that convert every item anyway.
  SceneSnapshot VisitItems(const std::function<void(const SceneItem&)>& visit) const;

  // The structural revision alone (starts at 0, never decreases).
  [[nodiscard]] std::uint64_t Revision() const;

  // Replaces the change callback (empty: none).
  void SetChangedCallback(std::function<void()> callback);

 private:
  int FindLocked(const std::string& item_id) const;
  int ParentGroupLocked(const std::string& item_id) const;
  void RenumberDissolvingLocked(int group_index);
  void RefitGroupLocked(int group_index);
  SceneItemTransform EffectiveLocked(const SceneItemTransform& transform) const;
  void RebuildDrawOrderLocked() const;

  const std::uint32_t canvas_width_;
  const std::uint32_t canvas_height_;

  mutable std::mutex mutex_;
  std::vector<SceneItem> items_;         // guarded by mutex_; insertion order
  std::uint64_t revision_ = 0;           // guarded by mutex_
  std::uint64_t status_revision_ = 0;    // guarded by mutex_
  std::uint32_t next_z_order_ = 0;       // guarded by mutex_
  // Snapshot order (indices into items_) as of structural revision draw_order_revision_; a cache
  // rebuilt by SnapshotItems, guarded by mutex_.
  mutable std::vector<int> draw_order_;
  mutable std::uint64_t draw_order_revision_ = ~std::uint64_t{0};

  std::mutex callback_mutex_;
  std::function<void()> changed_callback_;  // guarded by callback_mutex_
};

// True when `item` is visible and no group of `items` contains it or the group that does is
// visible. The render thread uses it to skip members of hidden groups.
[[nodiscard]] bool IsEffectivelyVisible(const std::vector<SceneItem>& items, const SceneItem& item);

// Transform arithmetic, exposed for the renderer and the tests. Both work on effective
// transforms of a canvas of `canvas_width` x `canvas_height`.
//
// The bounding rectangle of `transforms` (preserve_aspect_ratio false), computed in 64 bits with
// width and height saturated at 4294967295; {0, 0, 0, 0, true} for an empty list.
[[nodiscard]] SceneItemTransform BoundingTransform(const std::vector<SceneItemTransform>& transforms,
                                                   std::uint32_t canvas_width,
                                                   std::uint32_t canvas_height);
// `member` moved and scaled as its group goes from `old_group` to `new_group`; rounded half away
// from zero, x and y saturated to int32, width and height to 0..4294967295; the member keeps its
// own preserve_aspect_ratio.
[[nodiscard]] SceneItemTransform ScaledMemberTransform(const SceneItemTransform& member,
                                                       const SceneItemTransform& old_group,
                                                       const SceneItemTransform& new_group,
                                                       std::uint32_t canvas_width,
                                                       std::uint32_t canvas_height);
// The transform itself when width and height are both non-zero, else the whole canvas with the
// transform's own preserve_aspect_ratio.
[[nodiscard]] SceneItemTransform EffectiveTransform(const SceneItemTransform& transform,
                                                    std::uint32_t canvas_width,
                                                    std::uint32_t canvas_height);

}  // namespace quarnelo::render
