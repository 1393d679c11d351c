// Control threads edit and switch while a render thread evaluates frames and collections are
// swapped in; two further switchers assign each other in both directions at once. Run under
// ThreadSanitizer by scripts/test-tsan.sh. The seed is fixed so a failure replays.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "render/scene_switcher.h"
#include "scripted_render_thread.h"

namespace quarnelo::render {
namespace {

// One tick is a nanosecond, so the render thread's step of 16,666,667 ticks is about a sixtieth of
// a second.
constexpr std::int64_t kFrequency = 1'000'000'000;
constexpr int kControlThreads = 4;
constexpr int kOperationsPerThread = 1500;
// Each thread adds its own offset (0 to 3, 100 or 200), so the random sequences differ but repeat
// from run to run. The interleaving of the threads does not repeat.
constexpr std::uint32_t kSeed = 20261214;

// Gives 0 to n - 1; n must not be 0.
std::uint32_t Below(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

// The id comes from a copy of the list, so another thread may remove that scene before the caller
// uses it. Callers ignore the result for that reason.
std::string RandomScene(SceneSwitcher& s, std::mt19937& rng) {
  const std::vector<SceneDescriptor> list = s.ListScenes();
  if (list.empty()) return "missing";
  return list[rng() % list.size()].scene_id;
}

// The shared pointer keeps the scene alive even if another thread removes it or swaps the
// collection meanwhile. The item ids may be stale by the time they are used, and both picks can be
// the same item, so grouping also gets duplicates.
void EditItems(SceneSwitcher& s, std::mt19937& rng) {
  const std::shared_ptr<Scene> scene = s.EditScene();
  if (!scene) return;
  const std::vector<SceneItem> items = scene->SnapshotItems().items;
  const std::string some = items.empty() ? "missing" : items[rng() % items.size()].config.item_id;
  const std::string other = items.empty() ? "missing" : items[rng() % items.size()].config.item_id;
  switch (rng() % 6) {
    case 0:
      (void)scene->AddItem(1, "test-pattern:default", "p",
                           {static_cast<std::int32_t>(Below(rng, 100)), 0, Below(rng, 50), Below(rng, 50), true});
      break;
    case 1:
      (void)scene->RemoveItem(some);
      break;
    case 2:
      (void)scene->GroupItems(rng() % 2 ? std::string() : some, {some, other});
      break;
    case 3: {
      ipc::SceneItemUpdate update;
      update.has_transform = true;
      // Adding 1 keeps width and height between 1 and 300, whereas the added items above may have
      // a size of 0.
      update.transform = {static_cast<std::int32_t>(Below(rng, 500)), 3, 1 + Below(rng, 300),
                          1 + Below(rng, 300), false};
      update.has_z_order = rng() % 2;
      update.z_order = static_cast<std::uint32_t>(rng());
      (void)scene->UpdateItem(some, update);
      break;
    }
    case 4:
      (void)scene->SetItemFilters(some, {{"", kFilterChromaKey, "", true}});
      break;
    default:
      scene->SetItemStatus(some, SceneItemStatus{rng() % 2 == 0, "", 640, 360, rng()});
      break;
  }
}

// Values 7 and 8 both reach the default, so two steps in nine edit items and each other operation
// gets one in nine.
void ControlStep(SceneSwitcher& s, std::mt19937& rng, std::int64_t now) {
  const std::int32_t kind = static_cast<std::int32_t>(rng() % 3);
  switch (rng() % 9) {
    case 0:
      (void)s.CreateScene("");
      break;
    case 1:
      (void)s.RemoveScene(RandomScene(s, rng));
      break;
    case 2:
      (void)s.SwitchScene(RandomScene(s, rng), kind, Below(rng, 400), now, kFrequency);
      break;
    case 3:
      (void)s.StudioTransition(kind, Below(rng, 400), now, kFrequency);
      break;
    case 4:
      s.SetStudioMode(rng() % 2 == 0);
      break;
    case 5:
      (void)s.SetPreviewScene(RandomScene(s, rng));
      break;
    case 6: {
      TransitionSettings settings;
      settings.kind = kind;
      settings.stinger_path = rng() % 2 ? "/clips/a.mp4" : "/clips/b.mp4";
      // Up to 799 ms, while the fake clip's length is drawn from 0 to 999 ms, so the point may lie
      // past the clip's end, such as 700 in a clip of 300.
      settings.stinger_transition_point_ms = Below(rng, 800);
      (void)s.SetTransitionSettings(settings);
      break;
    }
    default:
      EditItems(s, rng);
      break;
  }
}

// The switcher's invariants from one consistent view: reads bracketed by equal revisions saw no
// list-level change in between. Returns false when the view was not consistent.
bool CheckInvariants(SceneSwitcher& s) {
  const std::uint64_t before = s.Revision();
  const std::vector<SceneDescriptor> list = s.ListScenes();
  const bool studio = s.IsStudioMode();
  const std::string program = s.ActiveSceneId();
  const std::string preview = s.PreviewSceneId();
  // A change between the reads could pair an old list with a new program scene, so such a view is
  // skipped rather than judged.
  if (s.Revision() != before) return false;
  EXPECT_FALSE(list.empty());
  int active = 0, staged = 0;
  bool preview_listed = false;
  for (const SceneDescriptor& d : list) {
    active += d.is_active;
    staged += d.is_preview;
    if (d.scene_id == preview) preview_listed = true;
    EXPECT_EQ(d.is_active, d.scene_id == program);
  }
  EXPECT_EQ(active, 1) << "program " << program;
  EXPECT_EQ(staged, studio ? 1 : 0);
  // With studio mode off the preview id is empty and matches no listed scene, so both sides are
  // false.
  EXPECT_EQ(preview_listed, studio);
  EXPECT_EQ(preview.empty(), !studio);
  EXPECT_LE(list.size(), kMaxScenes);
  return true;
}

TEST(SwitcherConcurrencyTest, InvariantsHoldEveryFrameUnderConcurrentEditsSwitchesAndAssigns) {
  SCOPED_TRACE(kSeed);
  SceneSwitcher live(1920, 1080, "Main");
  std::atomic<int> scenes_changed{0};
  std::atomic<int> scene_changed{0};
  // Callbacks re-enter the switcher, as the engine's do when they serialise the collection.
  live.SetScenesChangedCallback([&] {
    // Atomic because several threads change the switcher at once.
    ++scenes_changed;
    (void)live.ListScenes();
  });
  live.SetSceneChangedCallback([&] {
    ++scene_changed;
    (void)live.ActiveSceneId();
  });
  std::atomic<bool> controls_done{false};
  // Only the render thread advances this. Control threads read it freely, so a switch may carry a
  // time slightly behind the frame being evaluated.
  std::atomic<std::int64_t> clock{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kControlThreads; ++t) {
    // The index is captured by value because the loop moves on while the thread runs; the rest
    // outlives the join below.
    threads.emplace_back([&, t] {
      std::mt19937 rng(kSeed + t);
      for (int i = 0; i < kOperationsPerThread; ++i) ControlStep(live, rng, clock.load());
    });
  }
  // Collection switches into the live switcher, as the library makes them.
  threads.emplace_back([&] {
    std::mt19937 rng(kSeed + 100);
    for (int i = 0; i < 60; ++i) {
      SceneSwitcher loaded(1920, 1080, "Loaded");
      (void)loaded.CreateScene("Second");
      loaded.SetStudioMode(rng() % 2 == 0);
      // The source is destroyed at the end of this pass, while other threads may already be using
      // what the live switcher took from it.
      live.Assign(loaded);
      std::this_thread::yield();
    }
  });
  // Two switchers assigning each other in both directions at once must not deadlock.
  SceneSwitcher left(640, 360, "Left"), right(640, 360, "Right");
  for (int direction = 0; direction < 2; ++direction) {
    threads.emplace_back([&, direction] {
      SceneSwitcher& to = direction == 0 ? left : right;
      SceneSwitcher& from = direction == 0 ? right : left;
      for (int i = 0; i < 300; ++i) {
        (void)from.CreateScene("");
        to.Assign(from);
        (void)to.ListScenes();
      }
    });
  }

  int frames = 0;
  int consistent = 0;
  // Kept out of the vector because it runs until the others are done; joining it along with them
  // would never end. The two plain counters are read here only after its join.
  std::thread render([&] {
    testing::ScriptedRenderThread driver(live);
    std::mt19937 rng(kSeed + 200);
    // Runs at least 200 frames even if the other threads finish early.
    while (!controls_done.load() || frames < 200) {
      // fetch_add returns the old value, so the step is added again to get this frame's time; the
      // first frame is at 16,666,667.
      const std::int64_t now = clock.fetch_add(16'666'667) + 16'666'667;
      driver.clip().ready = rng() % 4 != 0;
      driver.clip().length_ms = Below(rng, 1000);
      driver.clip().ended = rng() % 8 == 0;
      const std::vector<SceneLayer> layers = driver.Frame(now, kFrequency);
      EXPECT_FALSE(layers.empty());
      EXPECT_LE(layers.size(), 2u);
      for (const SceneLayer& layer : layers) {
        EXPECT_NE(layer.scene, nullptr);
        EXPECT_GE(layer.opacity, 0.0f);
        EXPECT_LE(layer.opacity, 1.0f);
        if (layer.scene) (void)layer.scene->SnapshotItems();
      }
      consistent += CheckInvariants(live);
      ++frames;
      // Stops at the first failure instead of repeating it for every later frame.
      if (::testing::Test::HasFailure()) break;
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set only after the joins, so frames are evaluated during all the edits and assigns.
  controls_done = true;
  render.join();

  // Without this, a run in which every view was skipped would pass with nothing checked.
  EXPECT_GT(consistent, 0);
  // No other thread is running now, so the revision cannot move and the view has to be consistent.
  EXPECT_TRUE(CheckInvariants(live));
  EXPECT_GT(scenes_changed.load(), 0);
}

}  // namespace
}  // namespace quarnelo::render
