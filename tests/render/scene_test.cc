/*
 * Checks one scene's item list: adding, grouping, moving, filtering, reporting status and taking
 * snapshots. Tests change the scene through its methods and read the result back through
 * SnapshotItems, which gives items from bottom to top with each group directly before its members.
 * Helpers build small updates and fetch items by id, so the tests can state expected values as
 * rectangles and id lists. Refusal tests compare whole snapshots taken before and after, because a
 * refused call must leave no partial change. The arithmetic tests call the transform functions
 * directly, without a scene.
 */
#include "render/scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quarnelo::render {
namespace {

// The highest z order and the largest width or height, where results have to stop instead of
// wrapping.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Aspect is kept by default. Rectangles that a group computes from its members come out with the
// flag off, so those expectations pass false.
SceneItemTransform Rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                        bool keep_aspect = true) {
  return {x, y, w, h, keep_aspect};
}

// Sets one "has" flag, since fields without their flag are ignored by UpdateItem.
ipc::SceneItemUpdate MoveTo(SceneItemTransform t) {
  ipc::SceneItemUpdate update;
  update.has_transform = true;
  update.transform = {t.x, t.y, t.width, t.height, t.preserve_aspect_ratio};
  return update;
}

ipc::SceneItemUpdate ZOrder(std::uint32_t z) {
  ipc::SceneItemUpdate update;
  update.has_z_order = true;
  update.z_order = z;
  return update;
}

class SceneTest : public ::testing::Test {
 protected:
  // The default rectangle suits tests that care about order or ids, not position. A failed add is
  // recorded and gives an empty id.
  std::string Add(SceneItemTransform transform = Rect(0, 0, 100, 100)) {
    auto item = scene_->AddItem(1, "test-pattern:default", "pattern", transform);
    EXPECT_TRUE(item.ok()) << (item.ok() ? "" : item.error().code);
    return item.ok() ? item->config.item_id : std::string();
  }
  // The empty first argument asks for a new group; passing an existing group's id would change
  // that group instead.
  std::string Group(std::vector<std::string> members) {
    auto id = scene_->GroupItems("", std::move(members));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().code);
    return id.ok() ? id.value() : std::string();
  }
  // Gives a copy as of this call, so it has to be called again after a change. A missing id is
  // reported and a default item returned, so the test keeps running.
  SceneItem Item(const std::string& id) {
    for (const SceneItem& item : scene_->SnapshotItems().items) {
      if (item.config.item_id == id) return item;
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  // Ids from bottom to top, with members listed right after their group.
  std::vector<std::string> Order() {
    std::vector<std::string> ids;
    for (const SceneItem& item : scene_->SnapshotItems().items) ids.push_back(item.config.item_id);
    return ids;
  }
  // Group items count too. The loop ends only when the count is reached, so it must not ask for
  // more than the 32 items a scene can hold.
  void FillTo(std::size_t count) {
    while (scene_->SnapshotItems().items.size() < count) Add();
  }

  // Held by pointer so that a test can start over with an empty scene halfway through.
  std::unique_ptr<Scene> scene_ = std::make_unique<Scene>(1920, 1080);
};

// Snapshot contents compared field by field, so a refusal that half-applied shows up.
void ExpectSameItems(const SceneSnapshot& a, const SceneSnapshot& b) {
  // Stops this helper on a size mismatch, because the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(a.items.size(), b.items.size());
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    SCOPED_TRACE(i);
    const SceneItemConfig& x = a.items[i].config;
    const SceneItemConfig& y = b.items[i].config;
    EXPECT_EQ(x.item_id, y.item_id);
    EXPECT_EQ(x.transform, y.transform);
    EXPECT_EQ(x.z_order, y.z_order);
    EXPECT_EQ(x.visible, y.visible);
    EXPECT_EQ(x.group_member_ids, y.group_member_ids);
    EXPECT_EQ(x.filters, y.filters);
  }
  // A refused call must not step the revision either, even when no item changed.
  EXPECT_EQ(a.revision, b.revision);
}

TEST_F(SceneTest, AddItemRefusalsChangeNothing) {
  // Gives the scene one item, so a refusal that damaged existing content would show.
  Add();
  struct Case {
    std::int32_t kind;
    std::string source_id;
    std::string code;
    std::string message;
  };
  // The kind is checked before the identifier: kind -1 with the malformed "x" is refused for its
  // kind. An unknown prefix is a bad identifier, while a known prefix of another kind is a
  // mismatch. In the last row "image:" is 6 bytes, so 6 + 16384 - 5 = 16385 bytes, one too many.
  const Case cases[] = {
      {0, "test-pattern:default", "scene.unsupported_kind", "That kind of source cannot be added"},
      {13, "test-pattern:default", "scene.unsupported_kind", "That kind of source cannot be added"},
      {-1, "x", "scene.unsupported_kind", "That kind of source cannot be added"},
      {1, "test-pattern", "scene.bad_source_id", "The capture source identifier is not valid"},
      {1, "test-pattern:", "scene.bad_source_id", "The capture source identifier is not valid"},
      {5, "webcam:x", "scene.bad_source_id", "The capture source identifier is not valid"},
      {5, "capture-card:device=x", "scene.kind_mismatch",
       "The source identifier does not name that kind of source"},
      {8, "media:p=a", "scene.kind_mismatch",
       "The source identifier does not name that kind of source"},
      {7, "image:" + std::string(kMaxSourceIdBytes - 5, 'a'), "scene.source_id_too_long",
       "A source identifier can be at most 16384 bytes long"},
  };
  const SceneSnapshot before = scene_->SnapshotItems();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_id + " kind " + std::to_string(c.kind));
    auto item = scene_->AddItem(c.kind, c.source_id, "x", Rect(0, 0, 10, 10));
    ASSERT_TRUE(item.failed());
    EXPECT_EQ(item.error().code, c.code);
    EXPECT_EQ(item.error().message, c.message);
    // These refusals come from the scene's own rules, so they carry no system error number.
    EXPECT_EQ(item.error().win32, 0u);
  }
  ExpectSameItems(before, scene_->SnapshotItems());
}

TEST_F(SceneTest, AddItemKeepsWhatWasGivenAndStopsAtThirtyTwo) {
  // A negative position and a zero width are accepted and stored unchanged.
  const SceneItemTransform t = Rect(-5, 7, 0, 40, false);
  auto camera = scene_->AddItem(5, "camera:/dev/video0", "Cam", t);
  ASSERT_TRUE(camera.ok());
  EXPECT_EQ(camera->config.kind, 5);
  EXPECT_EQ(camera->config.source_id, "camera:/dev/video0");
  EXPECT_EQ(camera->config.display_name, "Cam");
  EXPECT_EQ(camera->config.transform, t);
  EXPECT_TRUE(camera->config.visible);
  EXPECT_EQ(camera->config.item_id.size(), 36u);
  EXPECT_NE(Add(), camera->config.item_id);

  // The longest identifier is taken; a longer display name is cut, never inside a character.
  const std::string longest = "image:" + std::string(kMaxSourceIdBytes - 6, 'a');
  // The last character takes two bytes in UTF-8, so the name up to there is one byte over the
  // limit. A plain cut at the limit would split it, so the stored name ends one byte earlier.
  const std::string name = std::string(kMaxItemDisplayNameBytes - 1, 'n') + "\u00E9";
  auto image = scene_->AddItem(7, longest, name + "tail", t);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->config.source_id, longest);
  EXPECT_EQ(image->config.display_name, name.substr(0, kMaxItemDisplayNameBytes - 1));
  // The item returned by AddItem and the one stored must hold the same shortened name.
  EXPECT_EQ(Item(image->config.item_id).config.display_name, image->config.display_name);

  // Three items exist already, so this adds 29.
  FillTo(32);
  const SceneSnapshot full = scene_->SnapshotItems();
  auto extra = scene_->AddItem(1, "test-pattern:default", "x", Rect(0, 0, 1, 1));
  ASSERT_TRUE(extra.failed());
  EXPECT_EQ(extra.error().code, "scene.too_many_items");
  EXPECT_EQ(extra.error().message, "The scene already holds as many sources as it can");
  ExpectSameItems(full, scene_->SnapshotItems());
}

TEST_F(SceneTest, ZOrdersFollowUpdatesAndSaturateAtTheTop) {
  const std::string a = Add(), b = Add(), c = Add();
  EXPECT_EQ(Item(a).config.z_order, 0u);
  EXPECT_EQ(Item(b).config.z_order, 1u);
  EXPECT_EQ(Item(c).config.z_order, 2u);
  // Raising an item to 10 also raises the next z order to 11; otherwise a new item would land
  // below it.
  ASSERT_TRUE(scene_->UpdateItem(b, ZOrder(10)).ok());
  EXPECT_EQ(Item(Add()).config.z_order, 11u);
  // A lower z order never lowers the next one.
  ASSERT_TRUE(scene_->UpdateItem(b, ZOrder(1)).ok());
  // The counter had already passed 11, so lowering the item to 1 leaves it at 12.
  EXPECT_EQ(Item(Add()).config.z_order, 12u);

  // At the maximum the next item must not wrap to the bottom: it ties and lands on top.
  ASSERT_TRUE(scene_->UpdateItem(a, ZOrder(kMaxU32)).ok());
  // Two adds are needed: the first shows that the value stays at the maximum, the second that it
  // does so again.
  const std::string d = Add();
  const std::string e = Add();
  EXPECT_EQ(Item(d).config.z_order, kMaxU32);
  EXPECT_EQ(Item(e).config.z_order, kMaxU32);
  const std::vector<std::string> order = Order();
  ASSERT_EQ(order.size(), 7u);
  // Below it lie the items with z 1, 2, 11 and 12. The three that tie at the maximum keep the
  // order in which they were added.
  EXPECT_EQ(order[4], a);
  EXPECT_EQ(order[5], d);
  EXPECT_EQ(order[6], e);
}

TEST_F(SceneTest, NewGroupOrdersMembersAndBoundsThem) {
  const std::string low = Add(Rect(10, 20, 100, 50)), high = Add(Rect(200, 0, 50, 300));
  // The names tell the z order backwards on purpose of the check: "low" gets 5 and "high" gets 3,
  // so sorting by z must reverse the order given.
  ASSERT_TRUE(scene_->UpdateItem(low, ZOrder(5)).ok());
  ASSERT_TRUE(scene_->UpdateItem(high, ZOrder(3)).ok());
  const std::uint64_t revision = scene_->Revision();
  const std::string group = Group({low, high});
  // Creating the group, sorting its members and fitting its rectangle count as one change.
  EXPECT_EQ(scene_->Revision(), revision + 1);
  const SceneItem g = Item(group);
  EXPECT_EQ(g.config.group_member_ids, (std::vector<std::string>{high, low}));
  // The group takes the lowest z order among its members, here the smaller of 5 and 3.
  EXPECT_EQ(g.config.z_order, 3u);
  EXPECT_EQ(g.config.display_name, "Group");
  // Kind 0 is refused by AddItem, so a group cannot be added as a source.
  EXPECT_EQ(g.config.kind, 0);
  EXPECT_TRUE(g.config.source_id.empty());
  // The members span x from 10 to 250 and y from 0 to 300, which gives a width of 240 and a height
  // of 300.
  EXPECT_EQ(g.config.transform, Rect(10, 0, 240, 300, false));
  EXPECT_EQ(Order(), (std::vector<std::string>{group, high, low}));

  // Same members in another order: no change at all.
  auto again = scene_->GroupItems(group, {low, high});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), group);
  EXPECT_EQ(scene_->Revision(), revision + 1);
}

TEST_F(SceneTest, ZeroSizeMemberMakesTheGroupCoverTheCanvas) {
  const std::string whole = Add(Rect(30, 30, 0, 0, false)), small = Add(Rect(5, 5, 10, 10));
  const std::string group = Group({whole, small});
  // Zero width and height mean the whole canvas. Grouping writes the real size into the member and
  // drops its offset of 30, so it can be scaled later.
  EXPECT_EQ(Item(whole).config.transform, Rect(0, 0, 1920, 1080, false));
  EXPECT_EQ(Item(group).config.transform, Rect(0, 0, 1920, 1080, false));
}

TEST_F(SceneTest, GroupItemsRefusalsChangeNothing) {
  // Two pairs for two groups and one loose item, enough to try each way in which membership can
  // conflict.
  const std::string a = Add(), b = Add(), c = Add(), d = Add(), loose = Add();
  const std::string g1 = Group({a, b});
  const std::string g2 = Group({c, d});
  struct Case {
    std::string name;
    std::string group;
    std::vector<std::string> members;
    std::string code;
    std::string message;
  };
  // An empty member list is an error for a new group, while for an existing group it means
  // dissolve. Members are checked in the order given: in the last row the unknown id comes before
  // the repeated one, so it decides the error.
  const Case cases[] = {
      {"new without members", "", {}, "scene.empty_group", "A new group needs at least two sources"},
      {"one member", "", {loose}, "scene.small_group", "A group needs at least two sources"},
      {"one member of an existing group", g1, {a}, "scene.small_group",
       "A group needs at least two sources"},
      {"unknown group", "nope", {a, b}, "scene.unknown_group", "That group is no longer in the scene"},
      {"an item is not a group", loose, {a, b}, "scene.unknown_group",
       "That group is no longer in the scene"},
      {"unknown member", "", {loose, "nope"}, "scene.unknown_item",
       "A grouped source is no longer in the scene"},
      {"member of another group", "", {loose, c}, "scene.already_grouped",
       "A source already belongs to another group"},
      {"moving a member between groups", g1, {a, c}, "scene.already_grouped",
       "A source already belongs to another group"},
      {"a group as member", "", {loose, g2}, "scene.nested_group",
       "A group cannot be placed inside another group"},
      {"the group itself", g1, {a, g1}, "scene.nested_group",
       "A group cannot be placed inside another group"},
      {"duplicate", "", {loose, loose}, "scene.duplicate_group_member",
       "A source appears twice in the group"},
      {"first failing member decides", "", {loose, "nope", loose}, "scene.unknown_item",
       "A grouped source is no longer in the scene"},
  };
  const SceneSnapshot before = scene_->SnapshotItems();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto result = scene_->GroupItems(k.group, k.members);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error().code, k.code);
    EXPECT_EQ(result.error().message, k.message);
    EXPECT_EQ(result.error().win32, 0u);
  }
  ExpectSameItems(before, scene_->SnapshotItems());
}

TEST_F(SceneTest, FullSceneRefusesANewGroupButRegroupsAnExistingOne) {
  const std::string a = Add(), b = Add(), c = Add();
  const std::string group = Group({a, b});
  // The group counts as an item, so four exist already and 28 are added.
  FillTo(32);
  // Both members are loose and valid, so the missing room for the group item is the reason for the
  // refusal.
  auto refused = scene_->GroupItems("", {c, Order().back()});
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "scene.too_many_items");
  EXPECT_EQ(refused.error().message, "The scene has no room for another group");
  // The group already has its place in the list, so it can take another member even when the scene
  // is full.
  auto changed = scene_->GroupItems(group, {a, b, c});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(Item(group).config.group_member_ids, (std::vector<std::string>{a, b, c}));
}

TEST_F(SceneTest, DissolvingOrRemovingAGroupKeepsItsMembersInItsPlace) {
  // Removing a group and regrouping it with no members must give the same result, so both go
  // through the same checks.
  for (bool by_remove : {false, true}) {
    SCOPED_TRACE(by_remove ? "RemoveItem" : "GroupItems with no members");
    scene_ = std::make_unique<Scene>(1920, 1080);
    // These get z orders 0 to 3 in this order, as the initializers run from left to right.
    const std::string bottom = Add(), m1 = Add(), m2 = Add(), top = Add();
    const std::string group = Group({m2, m1});
    // Top-level order: bottom (0), group (1), top (3).
    if (by_remove) {
      ASSERT_TRUE(scene_->RemoveItem(group));
    } else {
      auto dissolved = scene_->GroupItems(group, {});
      ASSERT_TRUE(dissolved.ok());
      // An empty id tells the caller that no group is left.
      EXPECT_EQ(dissolved.value(), "");
    }
    EXPECT_EQ(Order(), (std::vector<std::string>{bottom, m1, m2, top}));
    // The z orders must match the positions again, with no gap where the group item was.
    for (std::uint32_t z = 0; z < 4; ++z) EXPECT_EQ(Item(Order()[z]).config.z_order, z);
    // The next item still comes after the old next z order, above everything.
    EXPECT_EQ(Item(Add()).config.z_order, 4u);
  }
}

TEST_F(SceneTest, RemovingMembersRefitsOrDissolvesTheGroup) {
  const std::string a = Add(Rect(0, 0, 10, 10)), b = Add(Rect(50, 50, 10, 10)),
                    c = Add(Rect(100, 0, 10, 10));
  const std::string group = Group({a, b, c});
  // The group spans x 0 to 110 at first. Without this member the rest ends at 60 in both
  // directions, so the group must shrink.
  ASSERT_TRUE(scene_->RemoveItem(c));
  EXPECT_EQ(Item(group).config.transform, Rect(0, 0, 60, 60, false));
  // A group needs two members, so going down to one dissolves it.
  ASSERT_TRUE(scene_->RemoveItem(b));
  // One member left: the group goes and the member is an ordinary item.
  EXPECT_EQ(Order(), (std::vector<std::string>{a}));
  EXPECT_FALSE(Item(a).is_group());
  const std::uint64_t revision = scene_->Revision();
  // The id went away with the dissolved group. Unknown ids give false and do not step the
  // revision.
  EXPECT_FALSE(scene_->RemoveItem(group));
  EXPECT_FALSE(scene_->RemoveItem("nope"));
  EXPECT_EQ(scene_->Revision(), revision);
}

TEST_F(SceneTest, MovingAGroupScalesItsMembersAndMovingAMemberRefitsIt) {
  const std::string a = Add(Rect(0, 0, 100, 100)), b = Add(Rect(50, 50, 50, 50));
  const std::string group = Group({a, b});
  ASSERT_EQ(Item(group).config.transform, Rect(0, 0, 100, 100, false));
  // The group doubles in size and moves by 100. For the second member that gives 50 * 2 + 100 =
  // 200 for the position and 50 * 2 = 100 for the size.
  ASSERT_TRUE(scene_->UpdateItem(group, MoveTo(Rect(100, 100, 200, 200))).ok());
  EXPECT_EQ(Item(b).config.transform, Rect(200, 200, 100, 100));
  EXPECT_EQ(Item(a).config.transform, Rect(100, 100, 200, 200));
  // The group keeps the rectangle it was given, aspect flag included, until a member change fits
  // it again.
  EXPECT_EQ(Item(group).config.transform, Rect(100, 100, 200, 200));

  ASSERT_TRUE(scene_->UpdateItem(b, MoveTo(Rect(400, 400, 10, 10))).ok());
  // The members now reach from 100 to 410, so the size is 310, and the fitted rectangle has the
  // aspect flag off.
  EXPECT_EQ(Item(group).config.transform, Rect(100, 100, 310, 310, false));
}

TEST(SceneTransformTest, ArithmeticRoundsAndSaturates) {
  // A 64-bit span narrowed to 32 bits would wrap to a width of 5.
  EXPECT_EQ(BoundingTransform({Rect(0, 0, 10, 10), Rect(2147483647, 0, 2147483654u, 10)}, 1920, 1080),
            Rect(0, 0, kMaxU32, 10, false));
  // The widest possible case starts at the smallest 32-bit position. The span of 8589934590 does
  // not fit in 32 bits, so the width stops at the maximum.
  EXPECT_EQ(BoundingTransform({Rect(-2147483647 - 1, 0, 10, 10), Rect(2147483647, 0, kMaxU32, 10)},
                              1920, 1080),
            Rect(-2147483647 - 1, 0, kMaxU32, 10, false));
  // No rectangles give an empty one, not the canvas, although a zero-size member stands for the
  // canvas.
  EXPECT_EQ(BoundingTransform({}, 1920, 1080), Rect(0, 0, 0, 0, true));

  struct Case {
    std::string name;
    SceneItemTransform member, from, to, expected;
  };
  // Growing from 2 to 3 scales by 1.5. A height of 3 becomes 4.5 and then 5, where rounding to
  // even would give 4, and -1 becomes -1.5 and then -2. In the huge case 2 * 4294967295 is too
  // large for both types, so position and size stop at their own maximum. The last member counts
  // as 1920 by 1080 and is halved.
  const Case cases[] = {
      {"halves round away from zero", Rect(1, 1, 1, 3), Rect(0, 0, 2, 2), Rect(0, 0, 3, 3),
       Rect(2, 2, 2, 5)},
      {"negative halves", Rect(-1, -1, 1, 1), Rect(0, 0, 2, 2), Rect(0, 0, 3, 3),
       Rect(-2, -2, 2, 2)},
      {"huge growth saturates", Rect(2, 2, 2, 2), Rect(0, 0, 1, 1),
       Rect(0, 0, kMaxU32, kMaxU32), Rect(2147483647, 2147483647, kMaxU32, kMaxU32)},
      {"zero-size member is the canvas", Rect(0, 0, 0, 0, false), Rect(0, 0, 1920, 1080),
       Rect(0, 0, 960, 540), Rect(0, 0, 960, 540, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScaledMemberTransform(c.member, c.from, c.to, 1920, 1080), c.expected);
  }
}

TEST_F(SceneTest, UpdateItemStepsTheRevisionOnlyForRealChanges) {
  const std::string id = Add(Rect(1, 2, 3, 4));
  // Each flagged value equals what a new first item already has: z order 0, visible, and the
  // default shape and lock state.
  ipc::SceneItemUpdate same = MoveTo(Rect(1, 2, 3, 4));
  same.has_visible = true;
  same.visible = true;
  same.has_z_order = true;
  same.z_order = 0;
  same.has_shape = true;
  same.has_locked = true;
  // The values differ from the item's, but no "has" flag is set, so they must be ignored.
  ipc::SceneItemUpdate unflagged;
  unflagged.visible = false;
  unflagged.z_order = 9;
  unflagged.locked = true;
  ipc::SceneItemUpdate shape;
  shape.has_shape = true;
  shape.shape = ipc::SceneItemShape::kDiamond;
  // Same rectangle with only the aspect flag changed, to show that the flag is part of the
  // comparison.
  ipc::SceneItemUpdate aspect = MoveTo(Rect(1, 2, 3, 4, false));
  ipc::SceneItemUpdate odd_shape;  // stored as given: the adapter is the one that limits shapes
  odd_shape.has_shape = true;
  odd_shape.shape = static_cast<ipc::SceneItemShape>(9);
  struct Case {
    std::string name;
    ipc::SceneItemUpdate update;
    std::uint64_t step;
  };
  // The rows build on each other. The second z order of 4 is no change because an earlier row set
  // it, and "shape back" counts because the odd shape came in between.
  const Case cases[] = {
      {"equal values", same, 0},          {"no flags", unflagged, 0},
      {"z order only", ZOrder(4), 1},     {"shape", shape, 1},
      {"aspect flag alone", aspect, 1},   {"z order again", ZOrder(4), 0},
      {"shape outside 0..3", odd_shape, 1}, {"shape back", shape, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = scene_->Revision();
    ASSERT_TRUE(scene_->UpdateItem(id, c.update).ok());
    EXPECT_EQ(scene_->Revision(), before + c.step);
  }
  EXPECT_EQ(Item(id).config.shape, kShapeDiamond);

  const std::uint64_t before = scene_->Revision();
  const Status unknown = scene_->UpdateItem("nope", ZOrder(1));
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "scene.unknown_item");
  EXPECT_EQ(unknown.error().message, "That source is no longer in the scene");
  EXPECT_EQ(scene_->Revision(), before);
}

TEST_F(SceneTest, FilterListsGetDefaultsAndIdsAndCompareByValue) {
  const std::string id = Add();
  // The first filter leaves its id and parameters empty to get generated ones; the second gives
  // both, and they must be kept.
  std::vector<VideoFilterSpec> list = {{"", kFilterBlur, "", true}, {"f2", kFilterCrop, "l=4", false}};
  std::uint64_t revision = scene_->Revision();
  ASSERT_TRUE(scene_->SetItemFilters(id, list).ok());
  // The local counter is raised inside the check, so it keeps following the scene's revision for
  // the checks further down.
  EXPECT_EQ(scene_->Revision(), ++revision);
  const std::vector<VideoFilterSpec> stored = Item(id).config.filters;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].params, "radius=8");
  EXPECT_EQ(stored[0].filter_id.size(), 36u);
  EXPECT_EQ(stored[1].filter_id, "f2");
  EXPECT_EQ(stored[1].params, "l=4");
  EXPECT_FALSE(stored[1].enabled);

  // The same list with the ids it was given back: no change. With empty ids: always new.
  ASSERT_TRUE(scene_->SetItemFilters(id, stored).ok());
  EXPECT_EQ(scene_->Revision(), revision);
  // Each call generates a new id for the first filter, so the same input list differs from the
  // stored one and counts as a change.
  ASSERT_TRUE(scene_->SetItemFilters(id, list).ok());
  EXPECT_EQ(scene_->Revision(), ++revision);
  EXPECT_NE(Item(id).config.filters[0].filter_id, stored[0].filter_id);

  struct Case {
    std::string name;
    std::string item;
    std::vector<VideoFilterSpec> list;
    std::string code;
  };
  // The second row has both a bad list and an unknown item. The list error wins, so the order of
  // the two checks is fixed here.
  const Case cases[] = {
      {"unknown item", "nope", list, "scene.unknown_item"},
      {"list checked before the item", "nope", {{"", 0, "", true}}, "render.unknown_filter"},
      {"thirteen", id, std::vector<VideoFilterSpec>(13, {"", kFilterBlur, "", true}),
       "render.too_many_filters"},
      {"513 bytes", id, {{"", kFilterPlugin, std::string(513, 'x'), true}},
       "render.filter_params_too_long"},
  };
  const SceneSnapshot before = scene_->SnapshotItems();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Status status = scene_->SetItemFilters(k.item, k.list);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, k.code);
  }
  ExpectSameItems(before, scene_->SnapshotItems());
  // An empty list is valid and clears the filters.
  ASSERT_TRUE(scene_->SetItemFilters(id, {}).ok());
  EXPECT_TRUE(Item(id).config.filters.empty());
}

TEST_F(SceneTest, StatusChangesCountAndCallBackButFrameCountsDoNot) {
  const std::string id = Add();
  int calls = 0;
  std::uint64_t seen_revision = 0;
  // The callback re-enters the scene: it must run with no scene mutex held.
  scene_->SetChangedCallback([&] {
    ++calls;
    seen_revision = scene_->SnapshotItems().revision;
  });
  // Revision() leaves status changes out, while the revision in a snapshot includes them. The last
  // check relies on this difference.
  const std::uint64_t structural = scene_->Revision();
  SceneItemStatus status;
  struct Step {
    std::string name;
    std::function<void(SceneItemStatus&)> change;
    bool counts;
  };
  // Each step alters one field of the same status object, so the earlier changes stay in place and
  // only the new field can cause the call.
  const Step steps[] = {
      {"unchanged", [](SceneItemStatus&) {}, false},
      {"frames only", [](SceneItemStatus& s) { s.frames_captured += 100; }, false},
      {"capturing", [](SceneItemStatus& s) { s.capturing = true; }, true},
      {"error text", [](SceneItemStatus& s) { s.last_error = "gone"; }, true},
      {"width", [](SceneItemStatus& s) { s.source_width = 640; }, true},
      {"height", [](SceneItemStatus& s) { s.source_height = 480; }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int calls_before = calls;
    const std::uint64_t snapshot_before = scene_->SnapshotItems().revision;
    step.change(status);
    scene_->SetItemStatus(id, status);
    EXPECT_EQ(calls, calls_before + (step.counts ? 1 : 0));
    EXPECT_EQ(scene_->SnapshotItems().revision, snapshot_before + (step.counts ? 1 : 0));
    if (step.counts) {
      // The callback already sees the raised revision, so it runs after the new status has been
      // stored.
      EXPECT_EQ(seen_revision, snapshot_before + 1);
    }
    // Frame counts are stored even when they cause no call, so a snapshot shows the current
    // number.
    EXPECT_EQ(Item(id).status.frames_captured, status.frames_captured);
  }
  scene_->SetItemStatus("nope", SceneItemStatus{true, "x", 1, 1, 1});
  // Four steps count: capturing, error text, width and height. The report for an unknown item adds
  // none.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(scene_->Revision(), structural);
}

TEST_F(SceneTest, ErrorTextsAreKeptSendableAndBounded) {
  const std::string id = Add();
  int calls = 0;
  scene_->SetChangedCallback([&] { ++calls; });
  struct Case {
    std::string name;
    std::string reported;
    std::string stored;
  };
  // The invalid byte is replaced by U+FFFD. In the last row the two-byte character would cross the
  // limit, so it is dropped whole and the text ends one byte short of the limit.
  const Case cases[] = {
      {"short", "gone", "gone"},
      {"invalid UTF-8", "bad \xFF byte", "bad \uFFFD byte"},
      {"too long", std::string(kMaxItemErrorBytes + 100, 'e'), std::string(kMaxItemErrorBytes, 'e')},
      {"too long, cut before a character",
       std::string(kMaxItemErrorBytes - 1, 'e') + "\u00E9" + "tail",
       std::string(kMaxItemErrorBytes - 1, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = calls;
    scene_->SetItemStatus(id, SceneItemStatus{false, c.reported, 0, 0, 1});
    EXPECT_EQ(Item(id).status.last_error, c.stored);
    // Each stored text differs from the one before it, so every row must cause exactly one call.
    EXPECT_EQ(calls, before + 1);
    // Reported again every frame, the same text is no change.
    scene_->SetItemStatus(id, SceneItemStatus{false, c.reported, 0, 0, 2});
    // The new report has to be compared in its cleaned and shortened form. Comparing the raw text
    // with the stored one would find a difference each time and call back on every frame.
    EXPECT_EQ(calls, before + 1);
  }
}

TEST_F(SceneTest, SnapshotListsGroupsWithTheirMembersAndKeepsTies) {
  const std::string a = Add(), b = Add(), c = Add(), d = Add(), e = Add();
  ASSERT_TRUE(scene_->UpdateItem(a, ZOrder(7)).ok());
  ASSERT_TRUE(scene_->UpdateItem(e, ZOrder(1)).ok());  // ties with b, added earlier
  const std::string group = Group({d, c});            // z 2 (c)
  // Top level by z: b(1), e(1), group(2), a(7); the group's members c(2), d(3) follow it.
  EXPECT_EQ(Order(), (std::vector<std::string>{b, e, group, c, d, a}));
  const SceneSnapshot snapshot = scene_->SnapshotItems();
  EXPECT_EQ(snapshot.canvas_width, 1920u);
  EXPECT_EQ(snapshot.canvas_height, 1080u);

  ipc::SceneItemUpdate hide;
  hide.has_visible = true;
  hide.visible = false;
  // The update names only the group. The members become hidden through it, which the table below
  // checks.
  ASSERT_TRUE(scene_->UpdateItem(group, hide).ok());
  ASSERT_TRUE(scene_->UpdateItem(b, hide).ok());
  const std::vector<SceneItem> items = scene_->SnapshotItems().items;
  struct Case {
    std::string id;
    bool visible;
  };
  // The item "e" shares its z order with the hidden "b" and stays visible, so hiding goes by group
  // membership and not by z order.
  const Case cases[] = {{b, false}, {e, true}, {group, false}, {c, false}, {d, false}, {a, true}};
  for (const Case& v : cases) {
    SCOPED_TRACE(v.id);
    // The whole item list is passed because a member's visibility also depends on its group's
    // entry.
    EXPECT_EQ(IsEffectivelyVisible(items, Item(v.id)), v.visible);
  }
}

}  // namespace
}  // namespace quarnelo::render
