/*
 * Checks how a scene switcher creates, removes, stages and switches scenes, and what each
 * operation does to its revision and its two callbacks. The fixture owns one switcher and counts
 * calls of both callbacks. Tests read the revision or counters before an operation and compare
 * them after it, because setup calls such as creating scenes move them too. Refusals are checked
 * by error code and, in most tables, by the absence of side effects. Studio mode has to be on
 * before a scene can be staged, so tests that stage a scene switch it on first.
 */
#include "render/scene_switcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarnelo::render {
namespace {

// Passed as the tick frequency to the timed calls, so a time equal to this value lies one second
// after time 0.
constexpr std::int64_t kFrequency = 10'000'000;

// gtest builds a fresh fixture for each test, so both counters start at 0 and no scene carries
// over between tests.
class SceneSwitcherTest : public ::testing::Test {
 protected:
  // The callbacks are installed after the switcher has built its first scene, so that scene is in
  // neither counter.
  void SetUp() override {
    switcher_.SetScenesChangedCallback([this] { ++scenes_changed_; });
    switcher_.SetSceneChangedCallback([this] { ++scene_changed_; });
  }
  // Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
  // that returns a string. On failure the caller gets an empty id.
  std::string Create(const std::string& name) {
    auto created = switcher_.CreateScene(name);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().code);
    return created.ok() ? created->scene_id : std::string();
  }
  // The result points into the given list, so the list must outlive it. An id that is not in the
  // list gives null.
  const SceneDescriptor* Find(const std::vector<SceneDescriptor>& list, const std::string& id) {
    for (const SceneDescriptor& d : list) {
      if (d.scene_id == id) return &d;
    }
    return nullptr;
  }
  // Keeps the order of ListScenes, so comparing against a literal vector checks order as well as
  // content.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const SceneDescriptor& d : switcher_.ListScenes()) names.push_back(d.name);
    return names;
  }

  SceneSwitcher switcher_{1280, 720, "Main"};
  int scenes_changed_ = 0;
  int scene_changed_ = 0;
};

TEST_F(SceneSwitcherTest, NewSwitcherHoldsOneActiveScene) {
  const std::vector<SceneDescriptor> list = switcher_.ListScenes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Main");
  // The id is generated and differs between runs, so its length is what can be compared.
  EXPECT_EQ(list[0].scene_id.size(), 36u);
  EXPECT_TRUE(list[0].is_active);
  EXPECT_FALSE(list[0].is_preview);
  EXPECT_EQ(switcher_.ActiveSceneId(), list[0].scene_id);
  EXPECT_EQ(switcher_.Revision(), 1u);
  EXPECT_FALSE(switcher_.IsStudioMode());
  // With studio mode off there is no preview at all: the id is empty and the scene pointer is
  // null, not the active scene.
  EXPECT_EQ(switcher_.PreviewSceneId(), "");
  EXPECT_EQ(switcher_.PreviewScene(), nullptr);
  EXPECT_EQ(switcher_.EditScene()->canvas_width(), 1280u);
  EXPECT_EQ(switcher_.EditScene()->canvas_height(), 720u);
}

TEST_F(SceneSwitcherTest, CreateSceneNamesDefaultsAndStopsAtSixteen) {
  // An empty name is not refused; the scene gets the default name instead.
  auto created = switcher_.CreateScene("");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->name, "Nova cena");
  EXPECT_FALSE(created->is_active);
  EXPECT_FALSE(created->is_preview);
  EXPECT_EQ(created->item_count, 0u);
  EXPECT_NE(switcher_.ActiveSceneId(), created->scene_id);
  // A name of exactly 256 bytes is accepted and one more byte is refused, which pins the limit
  // from both sides.
  const std::string longest(kMaxSceneNameBytes, 'n');
  EXPECT_EQ(Create(longest).size(), 36u);
  const std::uint64_t before_long = switcher_.Revision();
  auto too_long = switcher_.CreateScene(longest + "n");
  ASSERT_TRUE(too_long.failed());
  EXPECT_EQ(too_long.error().code, "render.scene_name_too_long");
  EXPECT_EQ(too_long.error().message, "A scene name can be at most 256 bytes long");
  EXPECT_EQ(switcher_.Revision(), before_long);
  // Three scenes exist by now: "Main", the default-named one and the longest-named one. The
  // refused name added none, so i = 3 to 15 adds 13 more and reaches 16.
  for (int i = 3; i < 16; ++i) Create(std::string(1, 'S').append(std::to_string(i)));
  ASSERT_EQ(switcher_.ListScenes().size(), 16u);
  // Read once the switcher is full, so that the refused seventeenth scene is the only call between
  // these values and the checks.
  const std::uint64_t revision = switcher_.Revision();
  const int calls = scenes_changed_;
  auto refused = switcher_.CreateScene("one too many");
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "render.scene_limit");
  EXPECT_EQ(refused.error().message, "The scene limit has been reached");
  EXPECT_EQ(switcher_.Revision(), revision);
  EXPECT_EQ(scenes_changed_, calls);
}

TEST_F(SceneSwitcherTest, RemoveSceneRefusalsAndPreviewFallback) {
  const std::string main = switcher_.ActiveSceneId();
  struct Case {
    std::string id;
    std::string code;
    std::string message;
  };
  // Even when only one scene is left, the refusal is about it being active. Unknown and empty ids
  // share one answer.
  const Case only_scene[] = {
      {main, "render.scene_active",
       "The active scene cannot be removed; switch to another scene first"},
      {"nope", "render.scene_unknown", "No such scene"},
      {"", "render.scene_unknown", "No such scene"},
  };
  for (const Case& c : only_scene) {
    SCOPED_TRACE(c.id);
    const Status status = switcher_.RemoveScene(c.id);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, c.message);
  }
  // This has to be checked before the scenes below are created, since each successful create calls
  // the callback.
  EXPECT_EQ(scenes_changed_, 0);

  const std::string a = Create("A"), b = Create("B"), c = Create("C");
  // Staging is refused while studio mode is off, so this comes before SetPreviewScene.
  switcher_.SetStudioMode(true);
  ASSERT_TRUE(switcher_.SetPreviewScene(b).ok());
  ASSERT_TRUE(switcher_.RemoveScene(b).ok());
  // Removing the staged scene puts the preview back on the active scene, so the preview id does
  // not name a scene that is gone.
  EXPECT_EQ(switcher_.PreviewSceneId(), main);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Main", "A", "C"}));
  ASSERT_TRUE(switcher_.RemoveScene(a).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"Main", "C"}));
  EXPECT_EQ(switcher_.ActiveSceneId(), main);
  (void)c;
}

TEST_F(SceneSwitcherTest, StudioModeStagesEditsAndListsThePreview) {
  const std::string main = switcher_.ActiveSceneId();
  const std::string other = Create("Other");
  // With studio mode off, edits go to the active scene, which is the first in the list here.
  EXPECT_EQ(switcher_.EditScene(), switcher_.Scenes()[0]);

  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string code;
  };
  // Both calls are otherwise valid, since the scene exists, so studio mode being off is the reason
  // left for a refusal.
  const Case off_refusals[] = {
      {"stage while off", [&] { return switcher_.SetPreviewScene(other); }, "render.no_studio_mode"},
      {"transition while off",
       [&] { return switcher_.StudioTransition(kTransitionCut, 0, 0, kFrequency); },
       "render.no_studio_mode"},
  };
  for (const Case& c : off_refusals) {
    SCOPED_TRACE(c.name);
    const Status status = c.op();
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
  }
  EXPECT_EQ(switcher_.SetPreviewScene(other).error().message,
            "There is no preview to stage into while studio mode is off");
  EXPECT_EQ(switcher_.StudioTransition(0, 0, 0, kFrequency).error().message,
            "Transition is what studio mode is for; it is off");

  switcher_.SetStudioMode(true);
  // Switching studio mode on starts with the active scene as the preview, so edits still reach the
  // active scene until another one is staged.
  EXPECT_EQ(switcher_.PreviewSceneId(), main);
  ASSERT_TRUE(switcher_.SetPreviewScene(other).ok());
  // Scenes are kept in creation order, so index 1 is "Other". Edits now go there while "Main"
  // stays active.
  EXPECT_EQ(switcher_.EditScene(), switcher_.Scenes()[1]);
  EXPECT_EQ(switcher_.EditSceneRaw(), switcher_.Scenes()[1].get());
  EXPECT_EQ(switcher_.PreviewScene(), switcher_.Scenes()[1]);
  const Status unknown = switcher_.SetPreviewScene("nope");
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "render.scene_unknown");

  // Item counts include group items and their members.
  Scene& staged = *switcher_.EditScene();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto item = staged.AddItem(1, "test-pattern:default", "p", {});
    ASSERT_TRUE(item.ok());
    ids.push_back(item->config.item_id);
  }
  // Two items plus the group item itself give the count of 3 expected below.
  ASSERT_TRUE(staged.GroupItems("", ids).ok());
  std::vector<SceneDescriptor> list = switcher_.ListScenes();
  EXPECT_TRUE(Find(list, other)->is_preview);
  EXPECT_FALSE(Find(list, other)->is_active);
  EXPECT_EQ(Find(list, other)->item_count, 3u);
  EXPECT_TRUE(Find(list, main)->is_active);

  switcher_.SetStudioMode(false);
  EXPECT_EQ(switcher_.PreviewSceneId(), "");
  EXPECT_EQ(switcher_.PreviewScene(), nullptr);
  // The list is a copy taken at the time of the call, so it has to be read again to see the
  // preview flag go away.
  list = switcher_.ListScenes();
  EXPECT_FALSE(Find(list, other)->is_preview);
  EXPECT_EQ(switcher_.EditScene(), switcher_.Scenes()[0]);
}

// Every operation's revision step and callback calls; refusals and no-ops call nothing.
TEST_F(SceneSwitcherTest, RevisionAndCallbacksPerOperation) {
  const std::string main = switcher_.ActiveSceneId();
  const std::string other = Create("Other");
  const std::string spare = Create("Spare");
  std::string item, x;
  // Holds a kind that the switcher must refuse; the other fields keep their defaults.
  TransitionSettings unknown_kind;
  unknown_kind.kind = 7;
  // The three numbers are differences from just before the operation, not totals.
  struct Case {
    std::string name;
    std::function<void()> op;
    std::uint64_t revision_step;
    int scenes_changed;
    int scene_changed;
  };
  auto expect_ok = [](const Status& s) { EXPECT_TRUE(s.ok()) << s.error().code; };
  auto expect_failed = [](const Status& s) { EXPECT_TRUE(s.failed()); };
  TransitionSettings stinger;
  stinger.kind = kTransitionStinger;
  stinger.stinger_path = "/clips/a.mp4";
  // The rows share one switcher and must run in this order. After "studio cut" the scene "Other"
  // is active, which is why the next cut to it changes nothing. The fade makes "Other" active
  // again, so arming a stinger to "Main" leaves "Other" as the program scene until "finish before
  // start cuts" completes the switch.
  const Case cases[] = {
      {"create", [&] { x = Create("X"); }, 1, 1, 0},
      {"remove", [&] { expect_ok(switcher_.RemoveScene(spare)); }, 1, 1, 0},
      {"remove refused", [&] { expect_failed(switcher_.RemoveScene(main)); }, 0, 0, 0},
      {"studio off again", [&] { switcher_.SetStudioMode(false); }, 0, 0, 0},
      {"studio on", [&] { switcher_.SetStudioMode(true); }, 1, 1, 0},
      {"studio on again", [&] { switcher_.SetStudioMode(true); }, 0, 0, 0},
      {"stage", [&] { expect_ok(switcher_.SetPreviewScene(other)); }, 1, 1, 0},
      {"stage same", [&] { expect_ok(switcher_.SetPreviewScene(other)); }, 0, 0, 0},
      {"stage unknown", [&] { expect_failed(switcher_.SetPreviewScene("x")); }, 0, 0, 0},
      {"studio cut: switch and swap",
       [&] { expect_ok(switcher_.StudioTransition(kTransitionCut, 0, 0, kFrequency)); }, 2, 2, 0},
      {"studio off", [&] { switcher_.SetStudioMode(false); }, 1, 1, 0},
      {"cut to program", [&] { expect_ok(switcher_.SwitchScene(other, 0, 0, 0, kFrequency)); }, 0, 0, 0},
      {"cut", [&] { expect_ok(switcher_.SwitchScene(main, 0, 0, 0, kFrequency)); }, 1, 1, 0},
      {"fade", [&] { expect_ok(switcher_.SwitchScene(other, 1, 300, 0, kFrequency)); }, 1, 1, 0},
      {"fade runs out", [&] { (void)switcher_.EvaluateTransition(kFrequency, kFrequency); }, 0, 0, 0},
      {"switch refused", [&] { expect_failed(switcher_.SwitchScene("x", 0, 0, 0, kFrequency)); }, 0, 0, 0},
      {"settings", [&] { expect_ok(switcher_.SetTransitionSettings(stinger)); }, 1, 1, 0},
      {"same settings", [&] { expect_ok(switcher_.SetTransitionSettings(stinger)); }, 0, 0, 0},
      {"settings refused",
       [&] { expect_failed(switcher_.SetTransitionSettings(unknown_kind)); }, 0, 0, 0},
      {"stinger report",
       [&] {
         // The generation is read at the time of the call, so the report counts as current. The
         // callback runs although the revision stays where it is; the later report for generation
         // 1 is ignored.
         switcher_.ReportStingerStatus(switcher_.GetTransitionSettings().stinger_generation, true,
                                       "", 1000);
       },
       0, 1, 0},
      {"same report",
       [&] {
         switcher_.ReportStingerStatus(switcher_.GetTransitionSettings().stinger_generation, true,
                                       "", 1000);
       },
       0, 0, 0},
      {"stale report", [&] { switcher_.ReportStingerStatus(1, false, "old", 0); }, 0, 0, 0},
      {"stinger armed", [&] { expect_ok(switcher_.SwitchScene(main, 2, 0, 0, kFrequency)); }, 1, 1, 0},
      {"stinger busy", [&] { expect_failed(switcher_.SwitchScene(x, 2, 0, 0, kFrequency)); }, 0, 0, 0},
      {"stinger to the program scene while busy",
       [&] { expect_ok(switcher_.SwitchScene(other, 2, 0, 0, kFrequency)); }, 0, 0, 0},
      {"stale finish", [&] { switcher_.FinishStinger(99); }, 0, 0, 0},
      {"stale start", [&] { EXPECT_FALSE(switcher_.MarkStingerStarted(99, 0)); }, 0, 0, 0},
      {"finish before start cuts",
       [&] { switcher_.FinishStinger(switcher_.TransitionState().transition_id); }, 1, 1, 0},
      {"item added", [&] {
         // Adding an item goes straight to the scene, so neither the switcher's revision nor its
         // callbacks move.
         auto added = switcher_.EditScene()->AddItem(1, "test-pattern:default", "p", {});
         // An ASSERT inside a lambda leaves only the lambda, so the table would go on with an
         // empty item id.
         ASSERT_TRUE(added.ok());
         item = added->config.item_id;
       }, 0, 0, 0},
      {"item status",
       [&] { switcher_.EditScene()->SetItemStatus(item, SceneItemStatus{true, "", 8, 8, 1}); }, 0, 0, 1},
      {"assign", [&] {
         SceneSwitcher loaded(640, 480, "Loaded");
         // The step is 1 with no callback. The scenes move over, so they survive the end of
         // "loaded" at the closing brace.
         switcher_.Assign(loaded);
       }, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each row, so one wrong step does not shift the expectations of the rows after
    // it.
    const std::uint64_t revision = switcher_.Revision();
    const int scenes_before = scenes_changed_;
    const int scene_before = scene_changed_;
    c.op();
    EXPECT_EQ(switcher_.Revision(), revision + c.revision_step);
    EXPECT_EQ(scenes_changed_, scenes_before + c.scenes_changed);
    EXPECT_EQ(scene_changed_, scene_before + c.scene_changed);
  }
}

TEST_F(SceneSwitcherTest, CallbacksMayReenterTheSwitcherAndItsScenes) {
  std::vector<std::string> seen;
  // Replaces the fixture's counting callback. If the switcher held a non-recursive lock while
  // calling it, these calls would deadlock.
  switcher_.SetScenesChangedCallback([&] {
    seen.push_back(switcher_.ActiveSceneId());
    (void)switcher_.ListScenes();
    (void)switcher_.EvaluateTransition(0, kFrequency);
    (void)switcher_.GetTransitionSettings();
  });
  // Taken before the cut, so it stays "Main"; after the cut EditScene would give "Other".
  auto scene = switcher_.EditScene();
  switcher_.SetSceneChangedCallback([&] { (void)scene->SnapshotItems(); (void)switcher_.ListScenes(); });
  const std::string other = Create("Other");
  ASSERT_TRUE(switcher_.SwitchScene(other, kTransitionCut, 0, 0, kFrequency).ok());
  auto item = scene->AddItem(1, "test-pattern:default", "p", {});
  ASSERT_TRUE(item.ok());
  scene->SetItemStatus(item->config.item_id, SceneItemStatus{true, "", 1, 1, 1});
  // One call comes from Create and one from the cut. The item status goes to the other callback.
  EXPECT_EQ(seen.size(), 2u);
  // The active id has already changed when the callback runs, so a listener reads the new state.
  EXPECT_EQ(seen.back(), other);
}

TEST_F(SceneSwitcherTest, AssignTakesTheOtherContentButKeepsItsOwnCallbacks) {
  SceneSwitcher loaded(640, 480, "Loaded");
  auto second = loaded.CreateScene("Second");
  ASSERT_TRUE(second.ok());
  loaded.SetStudioMode(true);
  ASSERT_TRUE(loaded.SetPreviewScene(second->scene_id).ok());
  TransitionSettings cut;
  cut.kind = kTransitionCut;
  ASSERT_TRUE(loaded.SetTransitionSettings(cut).ok());
  // Counts calls to the source's callbacks, which must stay silent once its scenes have moved
  // away.
  int other_calls = 0;
  loaded.SetScenesChangedCallback([&] { ++other_calls; });
  loaded.SetSceneChangedCallback([&] { ++other_calls; });
  const std::string loaded_active = loaded.ActiveSceneId();
  // Taken from the receiving switcher, because its own number is the one expected to go up by one.
  const std::uint64_t generation = switcher_.GetTransitionSettings().stinger_generation;

  switcher_.Assign(loaded);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Loaded", "Second"}));
  EXPECT_EQ(switcher_.ActiveSceneId(), loaded_active);
  EXPECT_EQ(switcher_.PreviewSceneId(), second->scene_id);
  EXPECT_TRUE(switcher_.IsStudioMode());
  EXPECT_EQ(switcher_.EditScene()->canvas_width(), 640u);
  const TransitionSettings settings = switcher_.GetTransitionSettings();
  EXPECT_EQ(settings.kind, kTransitionCut);
  EXPECT_EQ(settings.stinger_generation, generation + 1);
  // Assign itself calls no callback, although the whole scene list has changed.
  EXPECT_EQ(scenes_changed_, 0);
  // The source is left without scenes, so its EditScene is null until it gets content again.
  EXPECT_TRUE(loaded.Scenes().empty());
  EXPECT_EQ(loaded.EditScene(), nullptr);

  // The moved scenes report to this switcher's scene-changed callback, not the old owner's.
  auto scene = switcher_.EditScene();
  auto item = scene->AddItem(1, "test-pattern:default", "p", {});
  ASSERT_TRUE(item.ok());
  scene->SetItemStatus(item->config.item_id, SceneItemStatus{true, "", 1, 1, 1});
  EXPECT_EQ(scene_changed_, 1);
  EXPECT_EQ(other_calls, 0);

  const std::uint64_t revision = switcher_.Revision();
  // Assigning a switcher to itself must do nothing; moving the scenes out of the same object could
  // otherwise empty it.
  switcher_.Assign(switcher_);
  EXPECT_EQ(switcher_.Revision(), revision);
  EXPECT_EQ(switcher_.ListScenes().size(), 2u);
}

}  // namespace
}  // namespace quarnelo::render
