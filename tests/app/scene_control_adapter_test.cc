// The scene adapter on the real switcher and library: numbering of kinds, shapes and
// transitions, the names of new items, which operations call which change callback, and the
// refusals that change nothing and publish nothing.
#include "app/scene_control_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/frame_codec.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo {
namespace {

using ipc::CaptureSourceKind;
using ipc::SceneTransition;

// The catalog looks at no display and an empty device folder, so nothing is listed.
capture::CatalogEnvironment EmptyCatalog() {
  // The display number and folder are picked so that neither answers on the test machine. Without
  // that, names and lists would depend on the monitors and cameras that happen to be attached.
  capture::CatalogEnvironment environment;
  environment.display = ":65000";
  environment.device_root = "/nonexistent-device-root";
  return environment;
}

// Kinds 1 to 5 have the same number on both sides. Control kinds 6 and 7 are engine kinds 11 and
// 12, and control kinds 8 to 12 sit two higher than their engine numbers, so 8 is 6 and 12 is 10.
// A plain cast between the two would therefore be right for the first five and silently wrong
// after them.
TEST(SceneKindNumberingTest, InterfaceAndEngineKindsMapBothWays) {
  struct Case {
    int control;
    int engine;
  };
  const Case cases[] = {{1, 1}, {2, 2},  {3, 3},  {4, 4},   {5, 5},   {6, 11},
                        {7, 12}, {8, 6}, {9, 7}, {10, 8}, {11, 9}, {12, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // The enumerator is made from the bare number, so the test also fixes the numeric values of
    // the interface enum and would notice a reordering of its names.
    EXPECT_EQ(ToEngineSourceKind(static_cast<CaptureSourceKind>(c.control)), c.engine);
    EXPECT_EQ(static_cast<int>(ToControlSourceKind(c.engine)), c.control);
  }
  // 0 and 13 lie directly beside the valid range 1 to 12, and -1 covers a negative number. In both
  // directions an unknown number becomes the "no kind" value, 0 for the engine and kNone for the
  // interface, rather than being passed through.
  for (int outside : {0, 13, -1}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(ToEngineSourceKind(static_cast<CaptureSourceKind>(outside)), 0);
    EXPECT_EQ(ToControlSourceKind(outside), CaptureSourceKind::kNone);
  }
}

// The name is derived from the source identifier alone where that is possible. When the rule for
// the kind finds nothing usable, the whole identifier becomes the name, so several rows expect
// exactly the text they put in.
TEST(DefaultItemDisplayNameTest, EachKindIsNamedByItsOwnRule) {
  // 40 bytes is the longest text that is kept whole. One byte more is cut back and gets an
  // ellipsis, which comes on top of the 40.
  const std::string forty(40, 'a');
  // "é" is 2 bytes, "€" 3, "😀" 4: 39 ASCII bytes and one of them put byte 40 inside it.
  const std::string thirty_nine(39, 'b');
  struct Case {
    const char* name;
    CaptureSourceKind kind;
    std::string source_id;
    std::string expected;
  };
  // Parameters are split at "&" and percent-decoded before the rule runs:
  // "p=%2Fclips%2Fintro.mp4&loop=1" gives "/clips/intro.mp4", then "intro.mp4". Text is cut at a
  // character boundary: 39 bytes plus the two of "é" make 41, and a cut at 40 would keep half of
  // it, so the name stops at 39 before the ellipsis E2 80 A6. With 38 bytes in front, "é" ends at
  // byte 40 and stays. The byte FF is not UTF-8 and becomes U+FFFD; that literal is split because
  // "\xBD" would otherwise swallow the following "b" as a hex digit.
  const Case cases[] = {
      {"colour without #", CaptureSourceKind::kColour, "color:ff0000", "#ff0000"},
      {"colour with #", CaptureSourceKind::kColour, "color:#ff0000", "#ff0000"},
      {"colour empty", CaptureSourceKind::kColour, "color:", "color:"},
      {"image with /", CaptureSourceKind::kImage, "image:/srv/pics/logo.png", "logo.png"},
      {"image with \\", CaptureSourceKind::kImage, "image:C:\\pics\\logo.png", "logo.png"},
      {"image bare", CaptureSourceKind::kImage, "image:logo.png", "logo.png"},
      {"media with /", CaptureSourceKind::kMedia, "media:p=%2Fclips%2Fintro.mp4&loop=1",
       "intro.mp4"},
      {"media with \\", CaptureSourceKind::kMedia, "media:p=D%3A%5Cclips%5Cintro.mp4",
       "intro.mp4"},
      {"media bare", CaptureSourceKind::kMedia, "media:p=intro.mp4", "intro.mp4"},
      {"media without path", CaptureSourceKind::kMedia, "media:loop=1", "media:loop=1"},
      {"url with scheme and path", CaptureSourceKind::kBrowser,
       "browser:url=https%3A%2F%2Fexample.com%2Foverlay%2Fa", "example.com"},
      // Addresses must start with http:// or https://; anything else names the item after its
      // identifier.
      {"url without ://", CaptureSourceKind::kBrowser, "browser:url=http:example",
       "browser:url=http:example"},
      {"url with scheme only", CaptureSourceKind::kBrowser, "browser:url=http%3A%2F%2Fhost",
       "host"},
      {"url ab://", CaptureSourceKind::kBrowser, "browser:url=ab%3A%2F%2Fhost",
       "browser:url=ab%3A%2F%2Fhost"},
      {"text of 40 bytes", CaptureSourceKind::kText, "text:t=" + forty, forty},
      {"text of 41 bytes", CaptureSourceKind::kText, "text:t=" + forty + "z",
       forty + "\xE2\x80\xA6"},
      {"cut inside a 2-byte character", CaptureSourceKind::kText,
       "text:t=" + thirty_nine + "%C3%A9", thirty_nine + "\xE2\x80\xA6"},
      {"2-byte character ending at byte 40", CaptureSourceKind::kText,
       "text:t=" + std::string(38, 'b') + "%C3%A9", std::string(38, 'b') + "\xC3\xA9"},
      {"cut inside a 3-byte character", CaptureSourceKind::kText,
       "text:t=" + thirty_nine + "%E2%82%AC", thirty_nine + "\xE2\x80\xA6"},
      {"cut inside a 4-byte character", CaptureSourceKind::kText,
       "text:t=" + thirty_nine + "%F0%9F%98%80", thirty_nine + "\xE2\x80\xA6"},
      {"invalid text made valid", CaptureSourceKind::kText, "text:t=a%FFb",
       "a\xEF\xBF\xBD" "b"},
      {"text without words", CaptureSourceKind::kText, "text:size=40", "text:size=40"},
      {"camera the catalog lacks", CaptureSourceKind::kCamera, "camera:/dev/video7",
       "camera:/dev/video7"},
      {"identifier that does not parse", CaptureSourceKind::kColour, "ff0000", "ff0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog is the third input because a device could be named from its catalog entry. Here
    // it lists no camera, so the camera row falls back to its identifier.
    EXPECT_EQ(DefaultItemDisplayName(c.kind, c.source_id, EmptyCatalog()), c.expected);
  }
}

// Runs the adapter against a real switcher and library and records its two callbacks in calls_ as
// the words "scene" and "scenes". Comparing the whole vector checks which callback ran, how often
// and in what order.
class SceneAdapterTest : public ::testing::Test {
 protected:
  SceneAdapterTest()
      : switcher_(1920, 1080, "Main"),
        library_(&switcher_, {}, 1920, 1080),
        adapter_(
            &switcher_, &library_, [this] { calls_.push_back("scene"); },
            [this] { calls_.push_back("scenes"); }, EmptyCatalog()) {}

  // Adds a colour item to the scene being edited and returns its identifier, or an empty string on
  // failure. It clears calls_ afterwards, so a test sees the calls of its own later steps, but
  // anything recorded before the helper ran is lost too. EXPECT is used because ASSERT needs a
  // function that returns void.
  std::string AddColour() {
    auto item = adapter_.AddSceneItem(CaptureSourceKind::kColour, "color:00ff00", {});
    EXPECT_TRUE(item.ok());
    calls_.clear();
    return item.ok() ? item->item_id : "";
  }
  // Unlike AddColour this leaves calls_ as it is, so a test that counts callbacks has to clear the
  // vector after calling it.
  std::string SecondScene() {
    auto scene = adapter_.CreateScene("Second");
    EXPECT_TRUE(scene.ok());
    return scene.ok() ? scene->scene_id : "";
  }

  // Members are built in this order and destroyed in reverse. The library and the adapter are
  // given the switcher's address, and the adapter the library's as well, so the order of these
  // declarations has to follow that dependency.
  render::SceneSwitcher switcher_;
  render::SceneCollectionLibrary library_;
  EngineSceneController adapter_;
  std::vector<std::string> calls_;
};

// Adds one item of each kind through the interface, then reads the scene directly to see the
// engine's number. The kind reported by the adapter alone would not show a mapping that is wrong
// in both directions.
TEST_F(SceneAdapterTest, ItemsOfEveryKindKeepTheirNumbering) {
  struct Case {
    CaptureSourceKind kind;
    const char* source_id;
    int engine_kind;
  };
  // The rows are in the order of the interface numbers, and the final loop relies on the scene
  // keeping the order in which items were added. The prefix of each identifier has to suit its
  // kind, or the add is refused as a mismatch. The devices and windows named here need not exist
  // for an item to be added.
  const Case cases[] = {
      {CaptureSourceKind::kTestPattern, "test-pattern:default", 1},
      {CaptureSourceKind::kMonitor, "monitor:0", 2},
      {CaptureSourceKind::kWindow, "window:0x200001", 3},
      {CaptureSourceKind::kGame, "game:0x200001", 4},
      {CaptureSourceKind::kCamera, "camera:/dev/video7", 5},
      {CaptureSourceKind::kCaptureCard, "capture-card:card", 11},
      {CaptureSourceKind::kNdi, "ndi:Sender", 12},
      {CaptureSourceKind::kColour, "color:ff0000", 6},
      {CaptureSourceKind::kImage, "image:/a.png", 7},
      {CaptureSourceKind::kText, "text:t=Hi", 8},
      {CaptureSourceKind::kMedia, "media:p=a.mp4", 9},
      {CaptureSourceKind::kBrowser, "browser:url=https%3A%2F%2Fa.example", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_id);
    // Cleared on each round, so the expectation below means one "scene" call per added item rather
    // than a growing list.
    calls_.clear();
    // The third value is the width and the last one the aspect ratio flag; both are read back
    // below from the item that the call returns.
    auto item = adapter_.AddSceneItem(c.kind, c.source_id, {1, 2, 3, 4, false});
    ASSERT_TRUE(item.ok()) << item.error().code;
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(item->transform.width, 3u);
    EXPECT_FALSE(item->transform.preserve_aspect_ratio);
    EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  }
  const render::SceneSnapshot snapshot = switcher_.EditScene()->SnapshotItems();
  // This has to stop the test on a mismatch, because the loop uses the snapshot's index to read
  // the table as well.
  ASSERT_EQ(snapshot.items.size(), std::size(cases));
  for (std::size_t i = 0; i < snapshot.items.size(); ++i) {
    EXPECT_EQ(snapshot.items[i].config.kind, cases[i].engine_kind) << cases[i].source_id;
  }
}

TEST_F(SceneAdapterTest, RefusedItemEditsChangeAndPublishNothing) {
  const std::string item = AddColour();
  // Taken after the helper has added its item, so that the comparison further down covers the
  // refused and the empty edits and not the setup.
  const std::uint64_t revision = switcher_.EditScene()->Revision();
  for (int kind : {0, 13, -1}) {
    SCOPED_TRACE(kind);
    auto added = adapter_.AddSceneItem(static_cast<CaptureSourceKind>(kind), "color:ff0000", {});
    ASSERT_TRUE(added.failed());
    EXPECT_EQ(added.error().code, "scene.unsupported_kind");
  }
  // The kind is valid and so is the identifier, but "color:" does not belong to an image. The two
  // are checked against each other.
  auto mismatch = adapter_.AddSceneItem(CaptureSourceKind::kImage, "color:ff0000", {});
  EXPECT_EQ(mismatch.error().code, "scene.kind_mismatch");
  EXPECT_FALSE(adapter_.RemoveSceneItem("no-such-item"));
  // An update names the fields it carries through has_ flags. The value of visible counts because
  // has_visible is set, and a default update carries nothing.
  ipc::SceneItemUpdate visible;
  visible.has_visible = true;
  visible.visible = false;
  EXPECT_EQ(adapter_.SetSceneItem("no-such-item", visible).error().code, "scene.unknown_item");
  EXPECT_EQ(adapter_.SetSceneItemFilters("no-such-item", {}).error().code, "scene.unknown_item");
  // A group identifier that is not empty must name an existing group. An empty one asks for a new
  // group, as the filter and group test does.
  EXPECT_EQ(adapter_.SetSceneGroup("no-such-group", {item}).error().code, "scene.unknown_group");
  // Accepted but changing nothing: no field, or the values the item has.
  EXPECT_TRUE(adapter_.SetSceneItem(item, {}).ok());
  // New items start out visible, so this writes the value the item already has. It is accepted,
  // yet neither the revision nor the callbacks move.
  visible.visible = true;
  EXPECT_TRUE(adapter_.SetSceneItem(item, visible).ok());
  EXPECT_TRUE(calls_.empty());
  // The silent callbacks show that nothing was published; the unchanged revision shows that the
  // scene was not touched behind their back either.
  EXPECT_EQ(switcher_.EditScene()->Revision(), revision);

  // The same update with the other value is a real change. Hiding the item publishes once and
  // removing it publishes once more, which shows that the silence above was not a dead callback.
  visible.visible = false;
  EXPECT_TRUE(adapter_.SetSceneItem(item, visible).ok());
  EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  EXPECT_TRUE(adapter_.RemoveSceneItem(item));
  EXPECT_EQ(calls_, (std::vector<std::string>{"scene", "scene"}));
}

// An unknown shape number is not an error: the update succeeds and a rectangle is stored.
TEST_F(SceneAdapterTest, ShapesOutsideTheKnownOnesBecomeRectangles) {
  const std::string item = AddColour();
  struct Case {
    int given;
    ipc::SceneItemShape reported;
  };
  // The order of the rows matters. The item is a circle when 7 arrives and a diamond when -1
  // arrives, so a reported rectangle proves that the shape was replaced and that the unknown value
  // was not simply ignored.
  const Case cases[] = {{2, ipc::SceneItemShape::kCircle},
                        {7, ipc::SceneItemShape::kRectangle},
                        {3, ipc::SceneItemShape::kDiamond},
                        {-1, ipc::SceneItemShape::kRectangle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ipc::SceneItemUpdate update;
    update.has_shape = true;
    update.shape = static_cast<ipc::SceneItemShape>(c.given);
    ASSERT_TRUE(adapter_.SetSceneItem(item, update).ok());
    // GetScene is read afresh after the update, and its size is checked before items[0] is used.
    ASSERT_EQ(adapter_.GetScene().items.size(), 1u);
    EXPECT_EQ(adapter_.GetScene().items[0].shape, c.reported);
  }
}

TEST_F(SceneAdapterTest, FiltersAndGroupsPublishOnlyWhatChanged) {
  const std::string first = AddColour();
  const std::string second = AddColour();
  // The first field is the filter's identifier. Left empty, it is filled in when the list is
  // stored, which the check for a non-empty filter_id confirms.
  std::vector<ipc::FilterSpec> filters{{"", 1, "", true}};
  ASSERT_TRUE(adapter_.SetSceneItemFilters(first, filters).ok());
  ipc::SceneState state = adapter_.GetScene();
  ASSERT_EQ(state.items[0].filters.size(), 1u);
  // The copy carries the identifier that was assigned. Sending back exactly this filter is what
  // makes the next call an unchanged list, so the count of calls stays at one.
  const ipc::FilterSpec stored = state.items[0].filters[0];
  EXPECT_FALSE(stored.filter_id.empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  ASSERT_TRUE(adapter_.SetSceneItemFilters(first, {stored}).ok());  // the same list
  EXPECT_EQ(calls_.size(), 1u);

  // An empty identifier creates a group out of the two items. The group is an item itself, so the
  // scene then holds 2 + 1 = 3, and it is listed at index 0, before its members.
  auto group = adapter_.SetSceneGroup("", {first, second});
  ASSERT_TRUE(group.ok()) << group.error().code;
  state = adapter_.GetScene();
  ASSERT_EQ(state.items.size(), 3u);
  EXPECT_TRUE(state.items[0].is_group);
  EXPECT_EQ(state.items[0].group_member_ids.size(), 2u);
  EXPECT_EQ(state.canvas_width, 1920u);
  // One call for the filters and one for the group; the repeated filter list between them added
  // none.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(SceneAdapterTest, SwitchesMapTransitionsAndDurations) {
  const std::string second = SecondScene();
  // Creating the second scene does not switch to it, so this is still the scene the fixture
  // started with.
  const std::string main = adapter_.GetActiveSceneId();
  calls_.clear();
  // Refused kinds change nothing and publish nothing, in all three places that take one.
  for (int kind : {0, 4}) {
    SCOPED_TRACE(kind);
    const auto transition = static_cast<SceneTransition>(kind);
    EXPECT_EQ(adapter_.SwitchScene(second, transition, 0).error().code,
              "render.transition_unknown");
    EXPECT_EQ(adapter_.SwitchScene(second, transition, 0).error().message,
              "That transition kind is not known");
    // Changing the stored settings checks the kind just as a switch does. The default kind, a
    // fade, must still be stored after both rounds.
    ipc::SceneTransitionSettings settings;
    settings.kind = transition;
    EXPECT_EQ(adapter_.SetTransitionSettings(settings).error().code, "render.transition_unknown");
    // Transition works on the staged scene, so studio mode is turned on around it. Each toggle
    // publishes, which is why calls_ is cleared after both of them.
    adapter_.SetStudioMode(true);
    calls_.clear();
    EXPECT_EQ(adapter_.Transition(transition, 0).error().code, "render.transition_unknown");
    adapter_.SetStudioMode(false);
    calls_.clear();
  }
  EXPECT_EQ(adapter_.GetActiveSceneId(), main);
  EXPECT_EQ(adapter_.GetTransitionSettings().kind, SceneTransition::kFade);

  // A fade of duration 0 lasts 300 ms.
  ASSERT_TRUE(adapter_.SwitchScene(second, SceneTransition::kFade, 0).ok());
  // The clock is read after the switch, so the fade began at this moment or slightly earlier. At
  // 301 ms past it the 300 ms are certainly over, and the check at 250 ms leaves 50 ms of room for
  // a slow machine between the switch and this line.
  const std::int64_t after = PerformanceCounter();
  // Counter ticks per millisecond, so that the times below can be written in milliseconds and
  // added to counter values.
  const std::int64_t ms = PerformanceFrequency() / 1000;
  // While a fade runs the switcher returns two entries, the old scene and the new one; once it is
  // over it returns one. The test passes in the time itself, so it need not sleep.
  EXPECT_EQ(switcher_.EvaluateTransition(after + 250 * ms, PerformanceFrequency()).size(), 2u);
  EXPECT_EQ(switcher_.EvaluateTransition(after + 301 * ms, PerformanceFrequency()).size(), 1u);
  EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  // 4294967295 ms is passed on; the switcher fades for its longest, 5 s.
  ASSERT_TRUE(adapter_.SwitchScene(main, SceneTransition::kFade, 4294967295u).ok());
  // The same measurement for the upper bound: still two entries at 4.9 s and one at 5.001 s,
  // although the request asked for about 49 days.
  const std::int64_t longest = PerformanceCounter();
  EXPECT_EQ(switcher_.EvaluateTransition(longest + 4900 * ms, PerformanceFrequency()).size(), 2u);
  EXPECT_EQ(switcher_.EvaluateTransition(longest + 5001 * ms, PerformanceFrequency()).size(), 1u);
  EXPECT_EQ(adapter_.GetActiveSceneId(), main);
  // The program scene itself: accepted, still published.
  calls_.clear();
  ASSERT_TRUE(adapter_.SwitchScene(main, SceneTransition::kCut, 0).ok());
  EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  EXPECT_EQ(adapter_.SwitchScene("no-such-scene", SceneTransition::kCut, 0).error().code,
            "render.scene_unknown");
  // The unknown scene added no call to the one made by the accepted switch before it.
  EXPECT_EQ(calls_.size(), 1u);
}

// Settings are stored through the adapter and read back, once with a cut and once with a stinger.
// The duration is the one value that comes back different: 0 is raised to 50.
TEST_F(SceneAdapterTest, TransitionSettingsRoundTrip) {
  ipc::SceneTransitionSettings settings;
  settings.kind = SceneTransition::kCut;
  settings.duration_ms = 0;
  settings.stinger_transition_point_ms = 700;
  ASSERT_TRUE(adapter_.SetTransitionSettings(settings).ok());
  ipc::SceneTransitionSettings read = adapter_.GetTransitionSettings();
  EXPECT_EQ(read.kind, SceneTransition::kCut);
  EXPECT_EQ(read.duration_ms, 50u);  // the switcher's lower bound, not the 300 of a switch
  EXPECT_EQ(read.stinger_transition_point_ms, 700u);
  EXPECT_FALSE(read.stinger_ready);
  // The same struct is used again, so the duration of 0 and the transition point of 700 are sent a
  // second time along with the new kind and path. The test creates no file at that path; it checks
  // that the text is kept.
  settings.kind = SceneTransition::kStinger;
  settings.stinger_path = "/clips/stinger.mp4";
  ASSERT_TRUE(adapter_.SetTransitionSettings(settings).ok());
  read = adapter_.GetTransitionSettings();
  EXPECT_EQ(read.kind, SceneTransition::kStinger);
  EXPECT_EQ(read.stinger_path, "/clips/stinger.mp4");
  EXPECT_TRUE(calls_.empty());  // the switcher announces settings itself
}

TEST_F(SceneAdapterTest, StudioModeAlwaysPublishesAndPreviewsStage) {
  // The second call cannot change the mode, yet it publishes like the first. This differs from
  // item edits, which stay silent when nothing changes.
  adapter_.SetStudioMode(false);
  adapter_.SetStudioMode(false);
  EXPECT_EQ(calls_, (std::vector<std::string>{"scene", "scene"}));
  // Staging needs studio mode. Even a scene that exists is refused while it is off.
  EXPECT_EQ(adapter_.SetPreviewScene(adapter_.GetActiveSceneId()).error().code,
            "render.no_studio_mode");
  adapter_.SetStudioMode(true);
  EXPECT_TRUE(adapter_.IsStudioModeEnabled());
  const std::string second = SecondScene();
  ASSERT_TRUE(second.size());
  auto third = adapter_.CreateScene("Third");
  ASSERT_TRUE(third.ok());
  // A scene created in studio mode is not staged by being created; that takes the SetPreviewScene
  // call below.
  EXPECT_FALSE(third->is_preview);
  calls_.clear();
  ASSERT_TRUE(adapter_.SetPreviewScene(second).ok());
  EXPECT_EQ(adapter_.GetPreviewSceneId(), second);
  // Items go to the staged scene.
  const std::string item = AddColour();
  // With studio mode on, edits go to the preview scene instead of the program scene, so the colour
  // item is found there.
  EXPECT_EQ(switcher_.PreviewScene()->SnapshotItems().items.size(), 1u);
  const std::string main = adapter_.GetActiveSceneId();
  // The transition swaps the two: the staged scene goes to program and the former program scene
  // becomes the preview. The single "scene" call checked below belongs to this step, since
  // AddColour had emptied calls_.
  ASSERT_TRUE(adapter_.Transition(SceneTransition::kCut, 0).ok());
  EXPECT_EQ(adapter_.GetActiveSceneId(), second);
  EXPECT_EQ(adapter_.GetPreviewSceneId(), main);
  EXPECT_EQ(calls_, std::vector<std::string>{"scene"});
  EXPECT_FALSE(item.empty());
}

// Changes to the list of collections announce "scenes". Switching collections also replaces the
// scene on show, so it announces "scene" as well.
TEST_F(SceneAdapterTest, CollectionOperationsPublishScenesChanged) {
  const std::string first = adapter_.GetActiveSceneCollectionId();
  auto created = adapter_.CreateSceneCollection("Show");
  ASSERT_TRUE(created.ok());
  // A new collection already contains one scene but is not made active; the switch further down
  // does that.
  EXPECT_FALSE(created->is_active);
  EXPECT_EQ(created->scene_count, 1u);
  auto renamed = adapter_.RenameSceneCollection(created->collection_id, "Evening show");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->name, "Evening show");
  // An empty name is accepted for a copy. The collection copied here is the active one.
  auto copy = adapter_.DuplicateSceneCollection(first, "");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"scenes", "scenes", "scenes"}));
  calls_.clear();

  // Refusals publish nothing.
  EXPECT_EQ(adapter_.RenameSceneCollection("nope", "x").error().code, "render.collection_unknown");
  // The active collection cannot be removed, so a client has to switch away first.
  EXPECT_EQ(adapter_.RemoveSceneCollection(first).error().code, "render.collection_active");
  EXPECT_EQ(adapter_.SwitchSceneCollection("nope").error().code, "render.collection_unknown");
  // "{}" is well-formed JSON but describes no collection, so the import is refused and nothing is
  // added.
  EXPECT_EQ(adapter_.ImportSceneCollection("{}").error().code, "render.collection_import");
  // Switching to the active collection is a no-op; to another announces scene then scenes.
  EXPECT_TRUE(adapter_.SwitchSceneCollection(first).ok());
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(adapter_.SwitchSceneCollection(created->collection_id).ok());
  // The order is part of what is checked: the current scene is announced before the list of
  // scenes.
  EXPECT_EQ(calls_, (std::vector<std::string>{"scene", "scenes"}));
  EXPECT_EQ(adapter_.GetActiveSceneCollectionId(), created->collection_id);
  calls_.clear();
  ASSERT_TRUE(adapter_.RemoveSceneCollection(copy->collection_id).ok());
  EXPECT_EQ(calls_, std::vector<std::string>{"scenes"});
  // The fixture starts with one collection; creating and copying make three, and removing the copy
  // leaves two.
  EXPECT_EQ(adapter_.ListSceneCollections().size(), 2u);
}

TEST_F(SceneAdapterTest, ExportedCollectionsImportAsNewOnes) {
  (void)AddColour();
  (void)adapter_.AddSceneItem(CaptureSourceKind::kText, "text:t=Hello", {});
  const std::string active = adapter_.GetActiveSceneCollectionId();
  auto exported = adapter_.ExportSceneCollection(active);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(adapter_.ExportSceneCollection("nope").error().code, "render.collection_unknown");
  // Adding the items published calls of its own; from here on the vector shows the import alone.
  calls_.clear();
  auto imported = adapter_.ImportSceneCollection(*exported);
  ASSERT_TRUE(imported.ok()) << imported.error().code;
  // An import receives a fresh identifier even though the exported collection still exists, so it
  // cannot overwrite its source. It stays inactive, which is why the test switches to it before
  // reading the items.
  EXPECT_NE(imported->collection_id, active);
  EXPECT_FALSE(imported->is_active);
  EXPECT_EQ(calls_, std::vector<std::string>{"scenes"});
  ASSERT_TRUE(adapter_.SwitchSceneCollection(imported->collection_id).ok());
  const ipc::SceneState state = adapter_.GetScene();
  ASSERT_EQ(state.items.size(), 2u);
  // The colour name follows from the identifier "color:00ff00", and the text name from
  // "text:t=Hello". Both items come back in the order in which they were added.
  EXPECT_EQ(state.items[0].display_name, "#00ff00");
  EXPECT_EQ(state.items[1].kind, CaptureSourceKind::kText);
  EXPECT_EQ(state.items[1].display_name, "Hello");
}

// Every text a client can store at its bound, every count at its limit, the longest message
// identifier a request may carry: the replies and events that carry scenes, made by the real
// handlers, still encode into one frame.
TEST_F(SceneAdapterTest, TheLargestScenesAClientCanBuildFitOneFrame) {
  // Counting starts at 1 because the switcher already holds the scene it was constructed with. The
  // collections below are counted the same way.
  for (std::size_t i = 1; i < render::kMaxScenes; ++i) {
    ASSERT_TRUE(adapter_.CreateScene(std::string(render::kMaxSceneNameBytes, 'n')).ok());
  }
  for (std::size_t i = 1; i < render::kMaxSceneCollections; ++i) {
    ASSERT_TRUE(adapter_.CreateSceneCollection(std::string(200, 'c')).ok());
  }
  ipc::SceneTransitionSettings transition;
  transition.kind = SceneTransition::kStinger;
  // The slash and the remaining bytes add up to exactly the longest path allowed.
  transition.stinger_path = "/" + std::string(render::kMaxStingerPathBytes - 1, 'p');
  ASSERT_TRUE(adapter_.SetTransitionSettings(transition).ok());

  // The dispatcher gets no other collaborators; scene requests reach the adapter through
  // SetSceneController.
  ipc::ControlDispatcher dispatcher(nullptr, nullptr, {}, "workspace-test", 1, 19);
  dispatcher.SetSceneController(&adapter_);
  control::v1::Envelope request;
  request.set_message_id(std::string(ipc::kMaxMessageIdBytes, 'm'));
  std::vector<control::v1::Envelope> replies;
  // Checks that the reply is a success and keeps the whole envelope for the size check at the end.
  // It returns a copy of the response, because a reference into the vector would dangle as soon as
  // a later reply made it grow.
  auto answered = [&replies](ipc::DispatchResult result) {
    EXPECT_EQ(result.reply.response().error().code(), control::v1::ERROR_CODE_OK)
        << result.reply.response().error().message();
    replies.push_back(std::move(result.reply));
    return replies.back().response();
  };
  std::shared_ptr<render::Scene> scene = switcher_.EditScene();
  for (std::size_t i = 0; i < render::kMaxSceneItems; ++i) {
    control::v1::AddSceneItemRequest add;
    add.set_kind(control::v1::CAPTURE_SOURCE_KIND_IMAGE);
    // "image:" has 6 bytes and the number 2, so 6 + (limit - 8) + 2 is exactly the limit. Starting
    // at 10 keeps the number at two digits, 10 to 41 for 32 items, and makes the identifiers
    // differ.
    add.set_source_id("image:" + std::string(render::kMaxSourceIdBytes - 8, 'i') + std::to_string(10 + i));
    // Extreme numbers take the most bytes in protobuf's variable-length encoding, so they give the
    // largest message.
    add.mutable_transform()->set_x(INT32_MIN);
    add.mutable_transform()->set_y(INT32_MIN);
    add.mutable_transform()->set_width(UINT32_MAX);
    add.mutable_transform()->set_height(UINT32_MAX);
    const std::string item_id = answered(dispatcher.HandleAddSceneItem(request, add)).add_scene_item().item().item_id();
    control::v1::SetSceneItemFiltersRequest filters;
    filters.set_item_id(item_id);
    for (std::size_t f = 0; f < render::kMaxFiltersPerItem; ++f) {
      control::v1::VideoFilter* filter = filters.add_filters();
      // Two digits again complete the length, from 10 to 21 for twelve filters, and keep the
      // identifiers within one item distinct.
      filter->set_filter_id(std::string(render::kMaxFilterIdBytes - 2, 'f') + std::to_string(10 + f));
      filter->set_kind(control::v1::VIDEO_FILTER_KIND_BLUR);
      filter->set_params(std::string(render::kMaxFilterParamsBytes, 'r'));
    }
    // The status is set on the scene directly instead of through a request. Its error text is four
    // times the bound, and the reply is later checked to carry exactly the bound.
    scene->SetItemStatus(item_id, {true, std::string(4 * render::kMaxItemErrorBytes, 'e'),
                                   UINT32_MAX, UINT32_MAX, UINT64_MAX});
    (void)answered(dispatcher.HandleSetSceneItemFilters(request, filters));
  }
  const control::v1::Response got = answered(dispatcher.HandleGetScene(request, {}));
  const control::v1::SceneState& full = got.get_scene().scene();
  // The counts are written as numbers instead of the constants, so raising a limit fails here and
  // draws attention to the frame size.
  ASSERT_EQ(full.items_size(), 32);
  EXPECT_EQ(full.items(31).filters_size(), 12);
  // The file name is far longer than the bound, so the display name ends up at exactly its full
  // permitted length.
  EXPECT_EQ(full.items(31).display_name().size(), render::kMaxItemDisplayNameBytes);
  EXPECT_EQ(full.items(31).last_error().size(), render::kMaxItemErrorBytes);
  EXPECT_EQ(answered(dispatcher.HandleListScenes(request, {})).list_scenes().scenes_size(), 16);
  // Events are pushed to clients without a request, so they are built directly and join the
  // replies in the size check.
  replies.push_back(dispatcher.MakeSceneChangedEvent(UINT64_MAX));
  replies.push_back(dispatcher.MakeScenesChangedEvent(UINT64_MAX));

  std::size_t largest = 0;
  for (const control::v1::Envelope& reply : replies) {
    auto frame = ipc::EncodeFrame(reply);
    // On failure the message gives the encoded size of the envelope, which shows how far it is
    // over the frame's limit.
    ASSERT_TRUE(frame.ok()) << frame.error().code << " " << reply.ByteSizeLong();
    largest = std::max(largest, frame->size());
  }
  // Stored in the test report, so the remaining room in a frame can be read without a failure.
  RecordProperty("largest_frame_bytes", std::to_string(largest));
}

TEST_F(SceneAdapterTest, CatalogEntriesKeepTheirOrderAndNumbering) {
  // kNone here means no filter by kind. The test pattern needs no device, so it is listed first
  // even from the empty catalog.
  auto listed = adapter_.EnumerateCaptureSources(CaptureSourceKind::kNone, false);
  ASSERT_TRUE(listed.ok());
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(listed->front().kind, CaptureSourceKind::kTestPattern);
  // Asking for a kind that has no entries succeeds with an empty list; it is not an error.
  auto cards = adapter_.EnumerateCaptureSources(CaptureSourceKind::kCaptureCard, false);
  ASSERT_TRUE(cards.ok());
  EXPECT_TRUE(cards->empty());
}

}  // namespace
}  // namespace quarnelo
