/*
 * Keeps a flat list of items in insertion order, where a group is an ordinary item naming its
 * members by id, and derives nesting and drawing order from those lists. Edits check their input
 * first, then change items and step the structural revision under one lock; runtime status steps a
 * counter of its own. Readers copy or visit items through a cached list of indices, rebuilt when
 * the structural revision has moved. Indices into the list hold only until the next erase, so
 * removal renumbers first and looks items up again by id afterwards. Helpers ending in Locked
 * expect the caller to hold the item mutex.
 */
#include "render/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "capture/source_id.h"
#include "core/crypto.h"
#include "core/text.h"

namespace quarnelo::render {
namespace {

// Serves as the ceiling for widths and heights too, since those are also 32-bit unsigned.
constexpr std::uint32_t kMaxZOrder = std::numeric_limits<std::uint32_t>::max();

// Rounds half away from zero, then saturates to [lo, hi].
template <typename T>
T RoundSaturated(double value) {
  const double rounded = std::round(value);
  // The negated comparison also catches NaN, which becomes the minimum. Both limits are tested
  // before the cast because converting an out-of-range double to an integer is undefined. For
  // example, -2.5 rounds to -3, which stays -3 as int32 and becomes 0 as uint32.
  if (!(rounded > static_cast<double>(std::numeric_limits<T>::min()))) {
    return std::numeric_limits<T>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(rounded);
}

// Expects low <= high. Edges built from an int32 position plus a uint32 size can lie further apart
// than 32 bits hold: from -2147483648 to 6442450942 is 8589934590, which is returned as
// 4294967295.
std::uint32_t SaturatedSpan(std::int64_t low, std::int64_t high) {
  const std::int64_t span = high - low;
  return span >= static_cast<std::int64_t>(kMaxZOrder) ? kMaxZOrder
                                                       : static_cast<std::uint32_t>(span);
}

// z + 1 without wrapping: an item raised to the maximum keeps the next one there too.
std::uint32_t NextAfter(std::uint32_t z_order) {
  return z_order == kMaxZOrder ? kMaxZOrder : z_order + 1;
}

// The initialiser is positional, so its order must follow the field order of SceneItemTransform.
SceneItemTransform FromRecord(const ipc::SceneItemTransform& t) {
  return {t.x, t.y, t.width, t.height, t.preserve_aspect_ratio};
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Indices of `items` stable-sorted by z order.
void SortByZOrder(const std::vector<SceneItem>& items, std::vector<int>& indices) {
  // Stability decides ties. Top-level lists are filled by ascending index, which is insertion
  // order, so of two top-level items with equal z orders the later one is drawn on top.
  std::stable_sort(indices.begin(), indices.end(), [&](int a, int b) {
    return items[a].config.z_order < items[b].config.z_order;
  });
}

Error UnknownItem() { return Error("scene.unknown_item", "That source is no longer in the scene"); }

}  // namespace

SceneItemTransform EffectiveTransform(const SceneItemTransform& transform,
                                      std::uint32_t canvas_width, std::uint32_t canvas_height) {
  // One zero dimension is enough to select the canvas, and the position is dropped with it: {10,
  // 20, 0, 50} on a 1920 x 1080 canvas becomes {0, 0, 1920, 1080}.
  if (transform.width != 0 && transform.height != 0) return transform;
  return {0, 0, canvas_width, canvas_height, transform.preserve_aspect_ratio};
}

// Takes the outermost edges and turns them back into a position and a size. {10, 20, 100, 50} and
// {-30, 40, 60, 60} have edges left -30, top 20, right 110 and bottom 100, giving {-30, 20, 140,
// 80}.
SceneItemTransform BoundingTransform(const std::vector<SceneItemTransform>& transforms,
                                     std::uint32_t canvas_width, std::uint32_t canvas_height) {
  if (transforms.empty()) return {0, 0, 0, 0, true};
  // The edges start inside out, so the first rectangle replaces all four. The return for an empty
  // list above keeps these starting values from reaching the result.
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = right;
  for (const SceneItemTransform& raw : transforms) {
    const SceneItemTransform t = EffectiveTransform(raw, canvas_width, canvas_height);
    left = std::min<std::int64_t>(left, t.x);
    top = std::min<std::int64_t>(top, t.y);
    // Widened before the addition, because x plus width can exceed 32 bits.
    right = std::max<std::int64_t>(right, std::int64_t{t.x} + t.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{t.y} + t.height);
  }
  // The narrowing of left and top loses nothing: each is the smallest of values that were int32
  // already.
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          SaturatedSpan(left, right), SaturatedSpan(top, bottom), false};
}

// Scales the member's offset from the group's corner, then adds the new corner. With a group going
// from {100, 100, 200, 100} to {50, 0, 400, 50} the factors are 2 and 0.5, so a member at {150,
// 120, 60, 40} becomes {150, 10, 120, 20}.
SceneItemTransform ScaledMemberTransform(const SceneItemTransform& member,
                                         const SceneItemTransform& old_group,
                                         const SceneItemTransform& new_group,
                                         std::uint32_t canvas_width, std::uint32_t canvas_height) {
  const SceneItemTransform m = EffectiveTransform(member, canvas_width, canvas_height);
  const SceneItemTransform from = EffectiveTransform(old_group, canvas_width, canvas_height);
  const SceneItemTransform to = EffectiveTransform(new_group, canvas_width, canvas_height);
  // An effective width or height is zero only when the canvas itself has that dimension zero; a
  // factor of 1 then avoids dividing by it.
  const double fx = from.width == 0 ? 1.0 : double(to.width) / double(from.width);
  const double fy = from.height == 0 ? 1.0 : double(to.height) / double(from.height);
  SceneItemTransform result;
  result.x = RoundSaturated<std::int32_t>((double(m.x) - double(from.x)) * fx + double(to.x));
  result.y = RoundSaturated<std::int32_t>((double(m.y) - double(from.y)) * fy + double(to.y));
  result.width = RoundSaturated<std::uint32_t>(double(m.width) * fx);
  result.height = RoundSaturated<std::uint32_t>(double(m.height) * fy);
  result.preserve_aspect_ratio = member.preserve_aspect_ratio;
  return result;
}

bool IsEffectivelyVisible(const std::vector<SceneItem>& items, const SceneItem& item) {
  if (!item.config.visible) return false;
  for (const SceneItem& group : items) {
    // The first group that lists the item settles the answer, which is enough because GroupItems
    // refuses a member that already belongs to another group.
    if (Contains(group.config.group_member_ids, item.config.item_id)) return group.config.visible;
  }
  return true;
}

Scene::Scene(std::uint32_t canvas_width, std::uint32_t canvas_height)
    : canvas_width_(canvas_width), canvas_height_(canvas_height) {}

SceneItemTransform Scene::EffectiveLocked(const SceneItemTransform& transform) const {
  return EffectiveTransform(transform, canvas_width_, canvas_height_);
}

// Returns an index into items_, or -1 when the id is absent. Erasing an item shifts the indices
// behind it, so a result must not be kept across an erase.
int Scene::FindLocked(const std::string& item_id) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].config.item_id == item_id) return static_cast<int>(i);
  }
  return -1;
}

// Membership is recorded only in the group's own list, so the parent is found by searching those
// lists. -1 means the item is top-level.
int Scene::ParentGroupLocked(const std::string& item_id) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (Contains(items_[i].config.group_member_ids, item_id)) return static_cast<int>(i);
  }
  return -1;
}

// Flattens the top level with the group's members standing where the group stood, then numbers the
// result from 0. The group must still be in items_, and the caller erases it afterwards. With A at
// 0, a group at 3 holding B at 3 and C at 9, and D at 7, the result is A 0, B 1, C 2, D 3; without
// renumbering C would jump above D.
void Scene::RenumberDissolvingLocked(int group_index) {
  std::vector<int> top_level;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (ParentGroupLocked(items_[i].config.item_id) < 0) top_level.push_back(static_cast<int>(i));
  }
  SortByZOrder(items_, top_level);
  std::vector<int> order;
  for (int index : top_level) {
    if (index != group_index) {
      order.push_back(index);
      continue;
    }
    std::vector<int> members;
    for (const std::string& id : items_[index].config.group_member_ids) {
      const int member = FindLocked(id);
      if (member >= 0) members.push_back(member);
    }
    SortByZOrder(items_, members);
    order.insert(order.end(), members.begin(), members.end());
  }
  // next_z_order_ needs no change: the numbers given out here stay below the count of items ever
  // added, so the next new item still starts on top.
  std::uint32_t z_order = 0;
  for (int index : order) items_[index].config.z_order = z_order++;
}

// Works from the stored member transforms, so a member's change must be written before this is
// called. The group's previous rectangle is overwritten; its z order stays.
void Scene::RefitGroupLocked(int group_index) {
  std::vector<SceneItemTransform> transforms;
  for (const std::string& id : items_[group_index].config.group_member_ids) {
    const int member = FindLocked(id);
    if (member >= 0) transforms.push_back(items_[member].config.transform);
  }
  items_[group_index].config.transform = BoundingTransform(transforms, canvas_width_, canvas_height_);
}

// Checks that need no scene state, and the making of the id, come before the lock so that other
// threads are not held up by them. Only the item limit depends on shared state and is tested under
// the lock.
Result<SceneItem> Scene::AddItem(std::int32_t kind, std::string source_id, std::string display_name,
                                 SceneItemTransform transform) {
  if (kind < capture::kSourceKindTestPattern || kind > capture::kSourceKindLast) {
    return Error("scene.unsupported_kind", "That kind of source cannot be added");
  }
  // Tested before parsing, so an overlong identifier never reaches the parser.
  if (source_id.size() > kMaxSourceIdBytes) {
    return Error("scene.source_id_too_long", "A source identifier can be at most " +
                                                 std::to_string(kMaxSourceIdBytes) + " bytes long");
  }
  capture::SourceKind parsed = capture::kSourceKindNone;
  if (!capture::ParseCaptureSourceId(source_id, &parsed, nullptr)) {
    return Error("scene.bad_source_id", "The capture source identifier is not valid");
  }
  if (parsed != kind) {
    return Error("scene.kind_mismatch", "The source identifier does not name that kind of source");
  }
  if (kind == capture::kSourceKindCamera) QUARNELO_TRY(capture::ValidateCameraSourceId(source_id));
  QUARNELO_ASSIGN_OR_RETURN(std::string item_id, NewUuid());

  std::lock_guard lock(mutex_);
  if (items_.size() >= kMaxSceneItems) {
    return Error("scene.too_many_items", "The scene already holds as many sources as it can");
  }
  SceneItem item;
  item.config.item_id = std::move(item_id);
  item.config.kind = kind;
  item.config.source_id = std::move(source_id);
  item.config.display_name = display_name.size() > kMaxItemDisplayNameBytes
                                 ? TruncateUtf8(display_name, kMaxItemDisplayNameBytes)
                                 : std::move(display_name);
  item.config.transform = transform;
  item.config.z_order = next_z_order_;
  next_z_order_ = NextAfter(next_z_order_);
  // Copied rather than moved, because the same item is returned to the caller.
  items_.push_back(item);
  ++revision_;
  return item;
}

bool Scene::RemoveItem(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  const int index = FindLocked(item_id);
  if (index < 0) return false;
  const bool is_group = items_[index].is_group();
  // Must run before the erase: the group's list is what keeps its members out of the top level and
  // marks their place in the order.
  if (is_group) RenumberDissolvingLocked(index);
  std::string parent_id;
  if (!is_group) {
    const int parent = ParentGroupLocked(item_id);
    // Remembered by id because the erase below may shift the parent: with the item at index 1 and
    // its group at 3, the group is at 2 afterwards.
    if (parent >= 0) parent_id = items_[parent].config.item_id;
  }
  items_.erase(items_.begin() + index);
  if (!parent_id.empty()) {
    const int parent = FindLocked(parent_id);
    auto& members = items_[parent].config.group_member_ids;
    // The search is certain to succeed, since the parent was found by this very id and the lock
    // has been held since; erasing at end() would be undefined.
    members.erase(std::find(members.begin(), members.end(), item_id));
    if (members.size() >= 2) {
      RefitGroupLocked(parent);
    } else {
      // The removed member has left the list by now, so only the remaining one takes the group's
      // place. Renumbering moves no items, so the index is still good for the erase.
      RenumberDissolvingLocked(parent);
      items_.erase(items_.begin() + parent);
    }
  }
  ++revision_;
  return true;
}

// Creates, changes or dissolves depending on which arguments are empty. The whole member list is
// checked before the first write, which is how a refusal leaves the scene untouched.
Result<std::string> Scene::GroupItems(const std::string& group_item_id,
                                      std::vector<std::string> member_item_ids) {
  const bool is_new = group_item_id.empty();
  std::string group_id = group_item_id;
  if (is_new) {
    QUARNELO_ASSIGN_OR_RETURN(group_id, NewUuid());
  }

  std::lock_guard lock(mutex_);
  const int group_index = is_new ? -1 : FindLocked(group_id);
  if (!is_new && (group_index < 0 || !items_[group_index].is_group())) {
    return Error("scene.unknown_group", "That group is no longer in the scene");
  }
  if (member_item_ids.empty()) {
    if (is_new) return Error("scene.empty_group", "A new group needs at least two sources");
    RenumberDissolvingLocked(group_index);
    items_.erase(items_.begin() + group_index);
    ++revision_;
    return std::string();
  }
  if (member_item_ids.size() == 1) {
    return Error("scene.small_group", "A group needs at least two sources");
  }
  if (is_new && items_.size() >= kMaxSceneItems) {
    return Error("scene.too_many_items", "The scene has no room for another group");
  }

  std::vector<int> members;
  for (std::size_t i = 0; i < member_item_ids.size(); ++i) {
    const std::string& id = member_item_ids[i];
    // Looks for the id among those before it. As the scene holds at most 32 items, a longer list
    // must repeat an id or name an unknown one, so the loop ends by its 33rd round.
    if (std::find(member_item_ids.begin(), member_item_ids.begin() + i, id) !=
        member_item_ids.begin() + i) {
      return Error("scene.duplicate_group_member", "A source appears twice in the group");
    }
    const int member = FindLocked(id);
    if (member < 0) {
      return Error("scene.unknown_item", "A grouped source is no longer in the scene");
    }
    if (id == group_id || items_[member].is_group()) {
      return Error("scene.nested_group", "A group cannot be placed inside another group");
    }
    const int parent = ParentGroupLocked(id);
    // For a new group group_index is -1, so a member with a parent is refused; for an existing
    // group, members it already has pass.
    if (parent >= 0 && parent != group_index) {
      return Error("scene.already_grouped", "A source already belongs to another group");
    }
    members.push_back(member);
  }

  // Sorting first makes the comparison below independent of the order given: members at z 2 and 5
  // yield the same list either way round. That comparison must precede the transform writes, so
  // that an unchanged group costs no revision.
  SortByZOrder(items_, members);
  std::vector<std::string> ordered;
  for (int member : members) ordered.push_back(items_[member].config.item_id);
  if (!is_new && ordered == items_[group_index].config.group_member_ids) return group_id;

  std::vector<SceneItemTransform> transforms;
  for (int member : members) {
    // A reference, so the explicit rectangle is stored in the member: one with zero size on a 1920
    // x 1080 canvas is kept as {0, 0, 1920, 1080}.
    SceneItemTransform& t = items_[member].config.transform;
    t = EffectiveLocked(t);
    transforms.push_back(t);
  }
  const SceneItemTransform bounds = BoundingTransform(transforms, canvas_width_, canvas_height_);
  if (is_new) {
    SceneItem group;
    group.config.item_id = group_id;
    group.config.display_name = "Group";
    group.config.transform = bounds;
    // The members were sorted above, so the front one has the lowest z order. The group is
    // appended last and therefore lands above a top-level item with the same z order.
    group.config.z_order = items_[members.front()].config.z_order;
    group.config.group_member_ids = std::move(ordered);
    items_.push_back(std::move(group));
  } else {
    // Items dropped from the list become top-level again with the z order they hold; the group
    // keeps its own name and z order.
    items_[group_index].config.group_member_ids = std::move(ordered);
    items_[group_index].config.transform = bounds;
  }
  ++revision_;
  return group_id;
}

Status Scene::SetItemFilters(const std::string& item_id, std::vector<VideoFilterSpec> filters) {
  QUARNELO_TRY(ValidateFilters(filters));
  // Defaults are filled in before the comparison below, so a filter sent with empty params matches
  // a stored one that has the same id and the defaults. A failure to make an id returns before the
  // scene is touched.
  for (VideoFilterSpec& filter : filters) {
    if (filter.params.empty()) filter.params = DefaultFilterParams(filter.kind);
    if (filter.filter_id.empty()) {
      QUARNELO_ASSIGN_OR_RETURN(filter.filter_id, NewUuid());
    }
  }
  std::lock_guard lock(mutex_);
  const int index = FindLocked(item_id);
  if (index < 0) return UnknownItem();
  if (items_[index].config.filters == filters) return Status();
  items_[index].config.filters = std::move(filters);
  ++revision_;
  return Status();
}

Status Scene::UpdateItem(const std::string& item_id, const ipc::SceneItemUpdate& update) {
  std::lock_guard lock(mutex_);
  const int index = FindLocked(item_id);
  if (index < 0) return UnknownItem();
  SceneItemConfig& config = items_[index].config;
  bool changed = false;
  if (update.has_transform) {
    const SceneItemTransform wanted = FromRecord(update.transform);
    if (wanted != config.transform) {
      // Must precede the assignment of the new transform, since config.transform is still the old
      // rectangle the members are scaled from. For an item that is no group the list is empty and
      // the loop does nothing.
      for (const std::string& id : config.group_member_ids) {
        const int member = FindLocked(id);
        if (member < 0) continue;
        SceneItemTransform& t = items_[member].config.transform;
        t = ScaledMemberTransform(t, config.transform, wanted, canvas_width_, canvas_height_);
      }
      config.transform = wanted;
      changed = true;
    }
  }
  if (update.has_visible && update.visible != config.visible) {
    config.visible = update.visible;
    changed = true;
  }
  const auto shape = static_cast<std::int32_t>(update.shape);
  if (update.has_shape && shape != config.shape) {
    config.shape = shape;
    changed = true;
  }
  if (update.has_locked && update.locked != config.locked) {
    config.locked = update.locked;
    changed = true;
  }
  // The next z order is only ever raised: with 4 as the next, setting 10 makes it 11 and setting 2
  // leaves it at 4. A member's place in its group's list is not updated, as drawing sorts the
  // members afresh.
  if (update.has_z_order && update.z_order != config.z_order) {
    config.z_order = update.z_order;
    next_z_order_ = std::max(next_z_order_, NextAfter(update.z_order));
    changed = true;
  }
  if (!changed) return Status();
  // Follows the field updates because the refit reads the member's new transform from items_.
  // Groups are skipped, as a group cannot be a member.
  if (update.has_transform && !items_[index].is_group()) {
    const int parent = ParentGroupLocked(item_id);
    if (parent >= 0) RefitGroupLocked(parent);
  }
  ++revision_;
  return Status();
}

// Cleans the error text before locking, stores the status under the item mutex, then fetches the
// callback under the other. The two mutexes are never held together here.
void Scene::SetItemStatus(const std::string& item_id, const SceneItemStatus& status) {
  // Errors may come from a system or a plug-in: made sendable once here, not on every read.
  std::string bounded_error;
  const bool unbounded = status.last_error.size() > kMaxItemErrorBytes || !IsValidUtf8(status.last_error);
  // Repair comes before the cut because it can change the length, and the limit applies to the
  // text that is stored.
  if (unbounded) bounded_error = TruncateUtf8(MakeValidUtf8(status.last_error), kMaxItemErrorBytes);
  const std::string& last_error = unbounded ? bounded_error : status.last_error;
  {
    std::lock_guard lock(mutex_);
    const int index = FindLocked(item_id);
    if (index < 0) return;
    SceneItemStatus& stored = items_[index].status;
    // Compares the bounded text, not the reported one. An overlong error would otherwise differ
    // from its stored form on each report and run the callback every time.
    const bool changed = stored.capturing != status.capturing ||
                         stored.last_error != last_error ||
                         stored.source_width != status.source_width ||
                         stored.source_height != status.source_height;
    // Written before the early return, so the count stays current even when nothing else changed
    // and no revision steps.
    stored.frames_captured = status.frames_captured;
    if (!changed) return;
    stored.capturing = status.capturing;
    stored.last_error = last_error;
    stored.source_width = status.source_width;
    stored.source_height = status.source_height;
    ++status_revision_;
  }
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // Copied so that it runs outside the lock. A report that overlaps SetChangedCallback may
    // therefore still run the previous callback.
    callback = changed_callback_;
  }
  // Calling an empty std::function would throw.
  if (callback) callback();
}

// Produces indices with each group directly before its sorted members. For items_ holding A at z
// 0, B at 9, C at 4, D at 2 and a group of B and C at 1, the order is 0, 4, 2, 1, 3. Const because
// it changes only the mutable cache.
void Scene::RebuildDrawOrderLocked() const {
  // Member flags from one pass over the groups' lists, so the order costs one search per member
  // rather than one per item and group.
  std::vector<char> is_member(items_.size(), 0);
  for (const SceneItem& item : items_) {
    for (const std::string& id : item.config.group_member_ids) {
      const int member = FindLocked(id);
      if (member >= 0) is_member[member] = 1;
    }
  }
  std::vector<int> top_level;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!is_member[i]) top_level.push_back(static_cast<int>(i));
  }
  SortByZOrder(items_, top_level);
  draw_order_.clear();
  std::vector<int> members;
  for (int index : top_level) {
    draw_order_.push_back(index);
    members.clear();
    for (const std::string& id : items_[index].config.group_member_ids) {
      const int member = FindLocked(id);
      if (member >= 0) members.push_back(member);
    }
    SortByZOrder(items_, members);
    draw_order_.insert(draw_order_.end(), members.begin(), members.end());
  }
  // Marks the cache as current. Its starting value has all bits set and so differs from revision
  // 0, which makes the first reader build the order even for an untouched scene.
  draw_order_revision_ = revision_;
}

SceneSnapshot Scene::SnapshotItems() const {
  SceneSnapshot snapshot;
  snapshot.canvas_width = canvas_width_;
  snapshot.canvas_height = canvas_height_;
  std::lock_guard lock(mutex_);
  // Every change of the order steps the structural revision, so the order is rebuilt only after
  // an edit, not on every frame.
  if (draw_order_revision_ != revision_) RebuildDrawOrderLocked();
  snapshot.items.reserve(draw_order_.size());
  for (int index : draw_order_) snapshot.items.push_back(items_[index]);
  // Both counters only go up, so a step of either one changes the sum.
  snapshot.revision = revision_ + status_revision_;
  return snapshot;
}

bool Scene::RefreshSnapshot(SceneSnapshot& snapshot) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t revision = revision_ + status_revision_;
  // The canvas test matters for a default-made snapshot: its revision 0 equals that of an unedited
  // scene, but its 0 x 0 size normally differs and forces the first copy.
  if (snapshot.revision == revision && snapshot.canvas_width == canvas_width_ &&
      snapshot.canvas_height == canvas_height_) {
    return false;
  }
  if (draw_order_revision_ != revision_) RebuildDrawOrderLocked();
  snapshot.canvas_width = canvas_width_;
  snapshot.canvas_height = canvas_height_;
  // Existing elements are assigned over rather than rebuilt, which lets their strings and vectors
  // reuse memory they already own.
  snapshot.items.resize(draw_order_.size());
  for (std::size_t i = 0; i < draw_order_.size(); ++i) snapshot.items[i] = items_[draw_order_[i]];
  snapshot.revision = revision;
  return true;
}

SceneSnapshot Scene::VisitItems(const std::function<void(const SceneItem&)>& visit) const {
  SceneSnapshot header;
  header.canvas_width = canvas_width_;
  header.canvas_height = canvas_height_;
  std::lock_guard lock(mutex_);
  if (draw_order_revision_ != revision_) RebuildDrawOrderLocked();
  // Runs with the non-recursive mutex held, so slow work in `visit` delays edits and status
  // reports. The revision read afterwards belongs to exactly the items visited.
  for (int index : draw_order_) visit(items_[index]);
  header.revision = revision_ + status_revision_;
  return header;
}

std::uint64_t Scene::Revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// Takes only the callback mutex, which SetItemStatus releases before the call, so a running
// callback may replace itself.
void Scene::SetChangedCallback(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  changed_callback_ = std::move(callback);
}

}  // namespace quarnelo::render
