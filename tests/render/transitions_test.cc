/*
 * Drives a SceneSwitcher through scripted frames and checks the program scene, the drawn layers,
 * the stinger's phase and how often the scenes-changed callback ran. Most tests hand Run a table
 * of rows: it runs each row's action, lets the scripted render thread make one frame, then
 * compares the state. Time is passed in as ticks with a frequency, so no test sleeps and a cut can
 * be checked to the tick. The fixture's switcher, driver and counter are shared by the rows of a
 * test, so each row starts from the state the previous one left.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "render/scene_switcher.h"
#include "scripted_render_thread.h"

namespace quarnelo::render {
namespace {

// One millisecond is 10'000 ticks here, so a 300 ms fade lasts 3'000'000 ticks and the 500 ms
// stinger point lies 5'000'000 ticks after the start.
constexpr std::int64_t kTenMhz = 10'000'000;
// A second clock rate, where one millisecond is 1'000'000 ticks, so that blending can be checked
// against something other than the usual rate.
constexpr std::int64_t kNanoseconds = 1'000'000'000;

using Layers = std::vector<std::pair<std::string, float>>;

// One frame of a script: an optional action (requests from the control side, clip changes),
// then the render thread's frame at `ticks`, then what must hold afterwards.
struct Row {
  // Counted in the frequency given to Run. Rows need not move forward in time: some go back to
  // show that an ended fade stays ended.
  std::int64_t ticks;
  // May be null, in which case the row is just a frame.
  std::function<void()> action;
  std::string program;   // program scene name
  // Order counts: during a fade the outgoing scene comes first and the incoming one second.
  // Opacities are compared exactly, so expected values are written with the arithmetic that yields
  // the same float.
  Layers layers;         // drawn scenes by name, with opacity
  std::string stinger;   // "idle", "armed", "playing" or "cut" (playing, cut done)
  int scenes_changed;    // calls during the action and the frame
  std::string preview = "-";  // preview scene name, "" for none; "-" not checked
};

// Holds one switcher with the scenes A, B and C, where A starts as the program scene, and a driver
// that makes frames from it on demand.
class TransitionTest : public ::testing::Test {
 protected:
  // The callback is installed before B and C are created, so their announcements are counted too;
  // the reset at the end lets each test count from zero.
  void SetUp() override {
    switcher_.SetScenesChangedCallback([this] { ++scenes_changed_; });
    a_ = switcher_.ActiveSceneId();
    b_ = Create("B");
    c_ = Create("C");
    scenes_changed_ = 0;
  }
  // Reports a failure without stopping the test and then returns an empty id, which keeps the
  // result from being read when there is none.
  std::string Create(const std::string& name) {
    auto created = switcher_.CreateScene(name);
    EXPECT_TRUE(created.ok());
    return created.ok() ? created->scene_id : std::string();
  }
  // An empty id gives an empty name, while an id that is no longer listed gives "?", so a dangling
  // program or preview scene cannot pass for none.
  std::string NameOf(const std::string& id) {
    for (const SceneDescriptor& d : switcher_.ListScenes()) {
      if (d.scene_id == id) return d.name;
    }
    return id.empty() ? "" : "?";
  }
  // Layers carry scene pointers, not names, so this maps each pointer to its name first.
  Layers Named(const std::vector<SceneLayer>& layers) {
    std::map<const Scene*, std::string> names;
    const auto scenes = switcher_.Scenes();
    const auto list = switcher_.ListScenes();
    // Pairs the two lists by index, which holds only while Scenes() and ListScenes() report the
    // same scenes in the same order.
    for (std::size_t i = 0; i < scenes.size(); ++i) names[scenes[i].get()] = list[i].name;
    Layers named;
    // A scene that is not in the list gets an empty name from the map, which then fails the
    // comparison with the expected layers.
    for (const SceneLayer& layer : layers) named.emplace_back(names[layer.scene.get()], layer.opacity);
    return named;
  }
  // Reduces the run state to one word. The cut flag is looked at only while the clip plays, so
  // "cut" means playing with the switch already done.
  std::string StingerPhase() {
    const StingerRunState s = switcher_.TransitionState();
    if (s.armed) return "armed";
    if (s.playing) return s.cut_done ? "cut" : "playing";
    return "idle";
  }
  // The frequency applies to the frames only; actions that stamp a switch bring their own, and the
  // two must agree for the expected times to hold.
  void Run(const std::vector<Row>& rows, std::int64_t frequency = kTenMhz) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE("row " + std::to_string(i) + " at tick " + std::to_string(row.ticks));
      // Taken before the action, so announcements from the request and from the frame both count
      // towards the row.
      const int before = scenes_changed_;
      if (row.action) row.action();
      // The names are looked up after the frame, when the action may already have added, removed
      // or replaced scenes.
      const Layers layers = Named(driver_.Frame(row.ticks, frequency));
      EXPECT_EQ(NameOf(switcher_.ActiveSceneId()), row.program);
      EXPECT_EQ(layers, row.layers);
      EXPECT_EQ(StingerPhase(), row.stinger);
      EXPECT_EQ(scenes_changed_ - before, row.scenes_changed);
      if (row.preview != "-") {
        EXPECT_EQ(NameOf(switcher_.PreviewSceneId()), row.preview);
      }
    }
  }
  // The error is read only when the check fails, because the streamed part of the macro is not
  // evaluated otherwise.
  void Expect(const Status& status) { EXPECT_TRUE(status.ok()) << status.error().code; }
  // Everything but kind and path keeps its default, so a second call with the same path sends
  // identical settings.
  void UseStinger(const std::string& path = "/clips/swoosh.mp4") {
    TransitionSettings s;
    s.kind = kTransitionStinger;
    s.stinger_path = path;
    Expect(switcher_.SetTransitionSettings(s));
  }
  // Stinger settings with a clip of `length_ms` that is ready after one frame.
  void ReadyStinger(std::uint32_t length_ms, std::uint32_t point_ms = 500) {
    TransitionSettings s;
    s.kind = kTransitionStinger;
    s.stinger_path = "/clips/swoosh.mp4";
    s.stinger_transition_point_ms = point_ms;
    Expect(switcher_.SetTransitionSettings(s));
    // The clip is scripted before the frame, since it is the frame that carries readiness and
    // length back to the switcher.
    driver_.clip().ready = true;
    driver_.clip().length_ms = length_ms;
    (void)driver_.Frame(0, kTenMhz);
    // A fatal check in a helper leaves only the helper; the test itself goes on.
    ASSERT_TRUE(switcher_.GetTransitionSettings().stinger_ready);
    // Storing the settings and reporting readiness are announced as well, and must not count
    // towards the first row.
    scenes_changed_ = 0;
  }
  // Builds an action for a row instead of switching now. The arguments are copied, and `now` is
  // the stamp of the request, which may differ from the tick of the row's frame.
  std::function<void()> Switch(const std::string& id, std::int32_t kind, std::uint32_t ms,
                               std::int64_t now) {
    return [=, this] { Expect(switcher_.SwitchScene(id, kind, ms, now, kTenMhz)); };
  }

  // Must stay above driver_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  SceneSwitcher switcher_{1920, 1080, "A"};
  testing::ScriptedRenderThread driver_{switcher_};
  int scenes_changed_ = 0;
  std::string a_, b_, c_;
};

// The table is cumulative: each case starts from the settings stored by the one before. Clamping
// comes before the comparison, so a request that clamps to the stored value is no change.
TEST_F(TransitionTest, SettingsClampAndOnlyRealChangesStartANewGeneration) {
  const TransitionSettings initial = switcher_.GetTransitionSettings();
  EXPECT_EQ(initial.kind, kTransitionFade);
  EXPECT_EQ(initial.duration_ms, 300u);
  EXPECT_EQ(initial.stinger_transition_point_ms, 500u);
  EXPECT_EQ(initial.stinger_generation, 1u);
  EXPECT_FALSE(initial.stinger_ready);
  EXPECT_EQ(initial.stinger_error, "");
  EXPECT_EQ(initial.stinger_duration_ms, 0u);
  EXPECT_EQ(initial.stinger_path, "");

  struct Case {
    std::string name;
    std::int32_t kind;
    std::uint32_t duration, point;
    std::string code;  // empty: accepted
    std::uint32_t stored_duration, stored_point;
    std::uint64_t generation;
    int calls;
  };
  // Worked through: 0 is stored as 50 in place of 300, giving generation 2; 20 also becomes 50, so
  // generation 2 stays; 9000 becomes 5000 for generation 3; point 70000 becomes 60000 for
  // generation 4; and the last case changes only the kind, for generation 5.
  const Case cases[] = {
      {"kind -1", -1, 300, 500, "render.transition_unknown", 300, 500, 1, 0},
      {"kind 3", 3, 300, 500, "render.transition_unknown", 300, 500, 1, 0},
      {"unchanged", 1, 300, 500, "", 300, 500, 1, 0},
      {"duration 0", 1, 0, 500, "", 50, 500, 2, 1},
      {"duration 20 is the same 50", 1, 20, 500, "", 50, 500, 2, 0},
      {"duration 9000", 1, 9000, 500, "", 5000, 500, 3, 1},
      {"point 70000", 1, 9000, 70000, "", 5000, 60000, 4, 1},
      {"cut", 0, 9000, 70000, "", 5000, 60000, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransitionSettings s;
    s.kind = c.kind;
    s.duration_ms = c.duration;
    s.stinger_transition_point_ms = c.point;
    s.stinger_generation = 77;  // ignored
    s.stinger_ready = true;     // ignored
    const int calls = scenes_changed_;
    const Status status = switcher_.SetTransitionSettings(s);
    // Read back after refusals as well, which must leave the stored values, the generation and the
    // call count alone.
    const TransitionSettings stored = switcher_.GetTransitionSettings();
    if (!c.code.empty()) {
      ASSERT_TRUE(status.failed());
      EXPECT_EQ(status.error().code, c.code);
      EXPECT_EQ(status.error().message, "That transition kind is not known");
    } else {
      EXPECT_TRUE(status.ok());
    }
    EXPECT_EQ(stored.duration_ms, c.stored_duration);
    EXPECT_EQ(stored.stinger_transition_point_ms, c.stored_point);
    EXPECT_EQ(stored.stinger_generation, c.generation);
    EXPECT_FALSE(stored.stinger_ready);
    EXPECT_EQ(scenes_changed_ - calls, c.calls);
  }

  // Readiness belongs to a generation: the same settings keep it, any change drops it.
  ReadyStinger(1000);
  const std::uint64_t generation = switcher_.GetTransitionSettings().stinger_generation;
  // Sends the same path and the same default point of 500 that ReadyStinger used, so nothing
  // differs.
  UseStinger();
  EXPECT_TRUE(switcher_.GetTransitionSettings().stinger_ready);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_generation, generation);
  EXPECT_EQ(scenes_changed_, 0);
  UseStinger("/clips/other.mp4");
  EXPECT_FALSE(switcher_.GetTransitionSettings().stinger_ready);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_duration_ms, 0u);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_generation, generation + 1);

  // A path as long as a path can be is taken; a longer one changes nothing.
  const std::string longest = "/" + std::string(kMaxStingerPathBytes - 1, 'p');
  UseStinger(longest);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_path, longest);
  const int calls = scenes_changed_;
  // Starts from the stored settings so that the path is the only thing that differs.
  TransitionSettings too_long = switcher_.GetTransitionSettings();
  too_long.stinger_path = longest + "p";
  const Status refused = switcher_.SetTransitionSettings(too_long);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "render.stinger_path_too_long");
  EXPECT_EQ(refused.error().message, "A stinger clip path can be at most 4096 bytes long");
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_path, longest);
  EXPECT_EQ(scenes_changed_, calls);
}

// The cases share one switcher and run in order, so what a setup does lasts: the scene C stays
// removed and the settings stay as last set.
TEST_F(TransitionTest, SwitchRefusalsChangeNothing) {
  UseStinger();
  // Scripted before the frame, which is what tries to open the clip and reports the failure the
  // fourth case expects.
  driver_.clip().open_error = "The clip could not be opened";
  (void)driver_.Frame(0, kTenMhz);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string scene;
    std::int32_t kind;
    std::string code;
    std::string message;
  };
  TransitionSettings fade;
  TransitionSettings no_path;
  no_path.kind = kTransitionStinger;
  // The ids are copied into the table here, so the id of C can still be asked for after that scene
  // is removed.
  const Case cases[] = {
      {"kind -1", nullptr, b_, -1, "render.transition_unknown", "That transition kind is not known"},
      {"kind 3", nullptr, b_, 3, "render.transition_unknown", "That transition kind is not known"},
      {"unknown scene", nullptr, "nope", 0, "render.scene_unknown", "No such scene"},
      {"removed scene", [&] { Expect(switcher_.RemoveScene(c_)); }, c_, 1, "render.scene_unknown",
       "No such scene"},
      {"clip failed to open", nullptr, b_, 2, "render.stinger_not_ready",
       "The clip could not be opened"},
      {"still preloading",
       [&] {
         // A different path starts a new generation and drops the earlier failure. With the error
         // cleared and the clip not marked ready, the frame leaves it preloading.
         UseStinger("/clips/slow.mp4");
         driver_.clip().open_error.clear();
         (void)driver_.Frame(0, kTenMhz);
       },
       b_, 2, "render.stinger_not_ready", "The stinger clip is still preloading"},
      {"fade settings", [&] { Expect(switcher_.SetTransitionSettings(fade)); }, b_, 2,
       "render.stinger_unconfigured", "Choose a stinger clip before using this transition"},
      {"stinger without a path", [&] { Expect(switcher_.SetTransitionSettings(no_path)); }, b_, 2,
       "render.stinger_unconfigured", "Choose a stinger clip before using this transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    // Taken after the setup, whose own changes are allowed to move the revision and the counter.
    const std::uint64_t revision = switcher_.Revision();
    const int calls = scenes_changed_;
    const Status status = switcher_.SwitchScene(c.scene, c.kind, 300, 0, kTenMhz);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(switcher_.Revision(), revision);
    EXPECT_EQ(scenes_changed_, calls);
    EXPECT_EQ(switcher_.ActiveSceneId(), a_);
    EXPECT_EQ(StingerPhase(), "idle");
  }
  // The program scene itself is always fine, whatever the transition.
  const std::uint64_t revision = switcher_.Revision();
  // The settings still name no clip here, so a stinger to another scene would be refused. Asking
  // for the current program scene succeeds without a new revision.
  EXPECT_TRUE(switcher_.SwitchScene(a_, kTransitionStinger, 0, 0, kTenMhz).ok());
  EXPECT_EQ(switcher_.Revision(), revision);
}

TEST_F(TransitionTest, FadeBlendsAtEitherFrequencyAndEndsSilently) {
  for (std::int64_t f : {kTenMhz, kNanoseconds}) {
    SCOPED_TRACE(f);
    // The first pass fades from A to B and the second back again, so each starts from a finished
    // fade.
    const std::string from = NameOf(switcher_.ActiveSceneId());
    const std::string to = from == "A" ? "B" : "A";
    const std::string to_id = from == "A" ? b_ : a_;
    const std::int64_t t = 7 * f;
    // Ticks in one millisecond: 10'000 on the first pass and 1'000'000 on the second.
    const std::int64_t ms = f / 1000;
    // The incoming opacity is elapsed time over duration: 150 of 300 ms gives 0.5, 299 of 300
    // still blends, and 300 draws the new scene alone. Only the first row is announced; the end of
    // a fade is not.
    Run({
            {t + 150 * ms, [&] { Expect(switcher_.SwitchScene(to_id, kTransitionFade, 300, t, f)); },
             to, {{from, 0.5f}, {to, 0.5f}}, "idle", 1},
            {t + 299 * ms, nullptr, to, {{from, 1.0f - 299.0f / 300.0f}, {to, 299.0f / 300.0f}},
             "idle", 0},
            {t + 300 * ms, nullptr, to, {{to, 1.0f}}, "idle", 0},
            // Over means over: an earlier frame afterwards draws the new scene alone.
            {t, nullptr, to, {{to, 1.0f}}, "idle", 0},
        },
        f);
  }
}

// The first frame lies 100 ms before the stamp, so progress is held at 0 instead of going
// negative. Half is reached at 6'500'000, 150 ms after the stamp.
TEST_F(TransitionTest, FadeStampedAfterTheFrameShowsTheOutgoingSceneWhole) {
  Run({
      {4'000'000, Switch(b_, kTransitionFade, 300, 5'000'000), "B", {{"A", 1.0f}, {"B", 0.0f}}, "idle", 1},
      {5'000'000, nullptr, "B", {{"A", 1.0f}, {"B", 0.0f}}, "idle", 0},
      {6'500'000, nullptr, "B", {{"A", 0.5f}, {"B", 0.5f}}, "idle", 0},
  });
}

TEST_F(TransitionTest, FadeDurationsAndFadesOverFadesBecomeCuts) {
  // Half of the capped fade is 2500 ms, or 25'000'000 ticks. The last row draws 5000 ms after its
  // stamp, so the capped fade is already over; at 8000 ms it would still be blending.
  Run({
      {0, Switch(b_, kTransitionFade, 0, 0), "B", {{"B", 1.0f}}, "idle", 1},
      // 8000 ms runs for 5000 ms.
      {25'000'000, Switch(a_, kTransitionFade, 8000, 0), "A", {{"B", 0.5f}, {"A", 0.5f}}, "idle", 1},
      // A second fade while one runs is a cut, and the first fade is gone.
      {26'000'000, Switch(c_, kTransitionFade, 300, 26'000'000), "C", {{"C", 1.0f}}, "idle", 1},
      {50'000'000, Switch(a_, kTransitionFade, 8000, 0), "A", {{"A", 1.0f}}, "idle", 1},
  });
}

// The clip's time starts at the frame that starts it, tick 100, not at the request's stamp of 0.
// The 500 ms point therefore falls on tick 5'000'100, and the frame one tick earlier still shows
// A.
TEST_F(TransitionTest, StingerArmsStartsCutsAtThePointAndFinishesAtClipEnd) {
  UseStinger();
  scenes_changed_ = 0;
  Run({
      // Opened, still preloading: nothing new to report.
      {0, nullptr, "A", {{"A", 1.0f}}, "idle", 0},
      {1, [&] { driver_.clip().ready = true; driver_.clip().length_ms = 1200; }, "A",
       {{"A", 1.0f}}, "idle", 1},
      // Armed by the request (the program scene stays), started by the same frame.
      {100,
       [&] {
         // The armed state lasts only until the next frame, so it has to be checked inside the
         // action.
         Switch(b_, kTransitionStinger, 0, 0)();
         EXPECT_EQ(StingerPhase(), "armed");
         EXPECT_EQ(switcher_.ActiveSceneId(), a_);
       },
       "A", {{"A", 1.0f}}, "playing", 1},
      {100 + 4'999'999, nullptr, "A", {{"A", 1.0f}}, "playing", 0},
      {100 + 5'000'000, nullptr, "B", {{"B", 1.0f}}, "cut", 1},
      {100 + 6'000'000, nullptr, "B", {{"B", 1.0f}}, "cut", 0},
      {100 + 12'000'000, [&] { driver_.clip().ended = true; }, "B", {{"B", 1.0f}}, "idle", 0},
  });
  // Preloading and playback use the same opened clip. Once finished, the run state gives
  // generation 0 but keeps the id of the last stinger.
  EXPECT_EQ(driver_.opens(), 1);
  EXPECT_FALSE(driver_.clip_playing());
  EXPECT_EQ(switcher_.TransitionState().generation, 0u);
  EXPECT_EQ(switcher_.TransitionState().transition_id, 1u);
}

// With a 300 ms clip the 500 ms point would never be reached, so it drops to 300. Started at tick
// 10, the cut comes at 3'000'010.
TEST_F(TransitionTest, ClipShorterThanThePointLowersIt) {
  UseStinger();
  scenes_changed_ = 0;
  Run({
      {0, [&] { driver_.clip().ready = true; driver_.clip().length_ms = 300; }, "A", {{"A", 1.0f}},
       "idle", 1},
      {10, Switch(b_, kTransitionStinger, 0, 0), "A", {{"A", 1.0f}}, "playing", 1},
      {10 + 2'999'999, nullptr, "A", {{"A", 1.0f}}, "playing", 0},
      {10 + 3'000'000, nullptr, "B", {{"B", 1.0f}}, "cut", 1},
  });
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_transition_point_ms, 300u);
  // A length of 0 (unknown) lowers nothing.
  switcher_.ReportStingerStatus(switcher_.GetTransitionSettings().stinger_generation, true, "", 0);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_transition_point_ms, 300u);
}

TEST_F(TransitionTest, ClipThatFailsToOpenIsNotReadyAndRefusesTheNextStinger) {
  driver_.clip().open_error = "The file is not a video";
  UseStinger();
  scenes_changed_ = 0;
  Run({{0, nullptr, "A", {{"A", 1.0f}}, "idle", 1}});
  const TransitionSettings s = switcher_.GetTransitionSettings();
  EXPECT_FALSE(s.stinger_ready);
  EXPECT_EQ(s.stinger_error, "The file is not a video");
  // The refusal carries the clip's own error as its message, in place of the preloading text.
  const Status refused = switcher_.SwitchScene(b_, kTransitionStinger, 0, 1, kTenMhz);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "render.stinger_not_ready");
  EXPECT_EQ(refused.error().message, "The file is not a video");
}

// Either way the requested switch still happens, in the very frame that should have started the
// clip. The three announcements are the arming, the status report and the cut.
TEST_F(TransitionTest, ClipThatCannotPlayOrIsLostBeforeStartingCutsAtOnce) {
  ReadyStinger(1000);
  Run({
      // Playback fails: the error is reported and the stinger finished, which cuts.
      {10, [&] { driver_.clip().play_error = "Decoder lost"; Switch(b_, kTransitionStinger, 0, 0)(); },
       "B", {{"B", 1.0f}}, "idle", 3},
  });
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_error, "Decoder lost");

  ReadyStinger(1000);
  // Cleared so that the lost readiness is the only reason the second stinger cannot start.
  driver_.clip().play_error.clear();
  Run({
      // The clip stops being ready before the frame could start it: finished before start.
      {20, [&] { Switch(c_, kTransitionStinger, 0, 0)(); driver_.clip().ready = false; }, "C",
       {{"C", 1.0f}}, "idle", 3},
  });
}

TEST_F(TransitionTest, RemovedTargetOrAssignCancelsTheStinger) {
  ReadyStinger(1000);
  // Removing C cancels a stinger that was only armed. The last row sits at the tick where the cut
  // to B would have come, and nothing is announced there.
  Run({
      {10, [&] { Switch(c_, kTransitionStinger, 0, 0)(); Expect(switcher_.RemoveScene(c_)); }, "A",
       {{"A", 1.0f}}, "idle", 2},
      // Removed while playing, before the cut: the clip is rewound and nothing switches.
      {20, Switch(b_, kTransitionStinger, 0, 0), "A", {{"A", 1.0f}}, "playing", 1},
      {30, [&] { Expect(switcher_.RemoveScene(b_)); }, "A", {{"A", 1.0f}}, "idle", 1},
      {20 + 5'000'000, nullptr, "A", {{"A", 1.0f}}, "idle", 0},
  });
  // Only the stinger that was playing needed a rewind; the one cancelled before its start did not.
  EXPECT_EQ(driver_.rewinds(), 1);

  // B and C are gone by now, so the next stinger needs a new target.
  const std::string d = Create("D");
  ReadyStinger(1000);
  SceneSwitcher loaded(1920, 1080, "Loaded");
  // Assign replaces the scenes while the clip plays. It announces nothing itself, and the pending
  // cut to D must not fire at its old time.
  Run({
      {40, Switch(d, kTransitionStinger, 0, 0), "A", {{"A", 1.0f}}, "playing", 1},
      {50, [&] { switcher_.Assign(loaded); }, "Loaded", {{"Loaded", 1.0f}}, "idle", 0},
      {50 + 5'000'000, nullptr, "Loaded", {{"Loaded", 1.0f}}, "idle", 0},
  });
  EXPECT_EQ(driver_.rewinds(), 2);
  EXPECT_FALSE(driver_.clip_loaded());  // the loaded collection's settings are a fade
}

// Calls the switcher directly in the render thread's place, so that wrong ids and generations can
// be passed on purpose.
TEST_F(TransitionTest, StaleIdsAndGenerationsAreIgnored) {
  ReadyStinger(1000);
  const std::uint64_t old_generation = switcher_.GetTransitionSettings().stinger_generation;
  ASSERT_TRUE(switcher_.SwitchScene(b_, kTransitionStinger, 0, 0, kTenMhz).ok());
  const std::uint64_t first = switcher_.TransitionState().transition_id;
  EXPECT_FALSE(switcher_.MarkStingerStarted(first + 1, 5));
  // Starts the clip at tick 5, from which the 500 ms point falls on 5'000'005.
  ASSERT_TRUE(switcher_.MarkStingerStarted(first, 5));
  EXPECT_FALSE(switcher_.MarkStingerStarted(first, 6));  // already playing

  // New settings while playing: the stinger keeps its generation and point.
  TransitionSettings quicker = switcher_.GetTransitionSettings();
  // With a point of 100 ms the cut would come at 1'000'005 if the running stinger picked up the
  // new settings.
  quicker.stinger_transition_point_ms = 100;
  Expect(switcher_.SetTransitionSettings(quicker));
  const std::uint64_t generation = switcher_.GetTransitionSettings().stinger_generation;
  ASSERT_EQ(generation, old_generation + 1);
  switcher_.ReportStingerStatus(generation, true, "", 1000);
  EXPECT_EQ(switcher_.TransitionState().generation, old_generation);
  // Had this report been accepted, readiness would be lost and a length of 1 would have pulled the
  // point down to 1.
  switcher_.ReportStingerStatus(old_generation, false, "stale", 1);
  EXPECT_TRUE(switcher_.GetTransitionSettings().stinger_ready);
  EXPECT_EQ(switcher_.GetTransitionSettings().stinger_transition_point_ms, 100u);
  switcher_.FinishStinger(first + 1);
  EXPECT_EQ(StingerPhase(), "playing");
  // One layer means the program scene is drawn alone one tick before the point.
  EXPECT_TRUE(switcher_.EvaluateTransition(5 + 4'999'999, kTenMhz).size() == 1);
  EXPECT_EQ(switcher_.ActiveSceneId(), a_);  // its own point: 500 ms
  (void)switcher_.EvaluateTransition(5 + 5'000'000, kTenMhz);
  EXPECT_EQ(switcher_.ActiveSceneId(), b_);
  switcher_.FinishStinger(first);
  EXPECT_EQ(StingerPhase(), "idle");
  switcher_.FinishStinger(first);  // twice is harmless
  EXPECT_FALSE(switcher_.MarkStingerStarted(first, 7));
  // The next arming gets a new id; the old one never names it.
  ASSERT_TRUE(switcher_.SwitchScene(a_, kTransitionStinger, 0, 0, kTenMhz).ok());
  // The id refused at the top as unknown is the valid one now, while the finished one stays
  // refused.
  EXPECT_EQ(switcher_.TransitionState().transition_id, first + 1);
  EXPECT_FALSE(switcher_.MarkStingerStarted(first, 8));
}

TEST_F(TransitionTest, StudioTransitionsSwapThePreviewAtTheSwitchOrAtTheCut) {
  switcher_.SetStudioMode(true);
  Expect(switcher_.SetPreviewScene(b_));
  scenes_changed_ = 0;
  // A fade swaps program and preview with the request, whereas the stinger below leaves both alone
  // until its cut and then swaps them with one announcement.
  Run({
      // Switch, then swap: two announcements, the old program staged at once.
      {0, [&] { Expect(switcher_.StudioTransition(kTransitionFade, 300, 0, kTenMhz)); }, "B",
       {{"A", 1.0f}, {"B", 0.0f}}, "idle", 2, "A"},
      {1'500'000, nullptr, "B", {{"A", 0.5f}, {"B", 0.5f}}, "idle", 0, "A"},
  });
  ReadyStinger(1000);
  Run({
      {10, [&] { Expect(switcher_.StudioTransition(kTransitionStinger, 0, 0, kTenMhz)); }, "B",
       {{"B", 1.0f}}, "playing", 1, "A"},
      {10 + 5'000'000, nullptr, "A", {{"A", 1.0f}}, "cut", 1, "B"},
  });
  // The last cut made A the program scene, so this stages the scene that is already live. Even a
  // kind that does not exist is then accepted, as there is nothing to do.
  Expect(switcher_.SetPreviewScene(a_));
  const std::uint64_t revision = switcher_.Revision();
  // Preview equal to program: nothing happens, whatever the kind.
  Expect(switcher_.StudioTransition(99, 0, 0, kTenMhz));
  EXPECT_EQ(switcher_.Revision(), revision);
}

// Turning studio mode off does not cancel the running clip. The cut still takes B to the program
// but leaves the preview empty instead of staging A.
TEST_F(TransitionTest, StingerCutAfterStudioModeWasTurnedOffStagesNothing) {
  switcher_.SetStudioMode(true);
  Expect(switcher_.SetPreviewScene(b_));
  ReadyStinger(1000);
  Run({
      {10, [&] { Expect(switcher_.StudioTransition(kTransitionStinger, 0, 0, kTenMhz)); }, "A",
       {{"A", 1.0f}}, "playing", 1, "B"},
      {20, [&] { switcher_.SetStudioMode(false); }, "A", {{"A", 1.0f}}, "playing", 1, ""},
      {10 + 5'000'000, nullptr, "B", {{"B", 1.0f}}, "cut", 1, ""},
  });
  EXPECT_FALSE(switcher_.IsStudioMode());
  EXPECT_EQ(switcher_.PreviewScene(), nullptr);
}

TEST_F(TransitionTest, StingerCutIsAnnouncedOnTheRenderThread) {
  ReadyStinger(1000);
  std::vector<std::thread::id> callers;
  // Replaces the fixture's counting callback. The list needs no lock, as the other thread is
  // joined before this one touches the list again.
  switcher_.SetScenesChangedCallback([&] { callers.push_back(std::this_thread::get_id()); });
  ASSERT_TRUE(switcher_.SwitchScene(b_, kTransitionStinger, 0, 0, kTenMhz).ok());
  std::thread::id render_thread;
  std::thread([&] {
    render_thread = std::this_thread::get_id();
    (void)driver_.Frame(0, kTenMhz);
    (void)driver_.Frame(5'000'000, kTenMhz);
  }).join();
  // Exactly two: the arming and the cut. The start of the clip on the first frame is not
  // announced.
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0], std::this_thread::get_id());  // the request's own announcement
  EXPECT_EQ(callers[1], render_thread);               // the cut
  EXPECT_EQ(switcher_.ActiveSceneId(), b_);
}

}  // namespace
}  // namespace quarnelo::render
