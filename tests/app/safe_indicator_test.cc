// The safe indicator: its texts and geometry, the window thread's visibility rules against a
// recording fake window, the control adapter over a real database, and the X11 window itself on
// Xvfb with a capture exclusion that confirms (X11 has none, so the engine's never does).
#include "app/safe_indicator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/safe_indicator_controller.h"
#include "app/safe_indicator_x11.h"
#include "app/scene_collections_startup.h"
#include "platform/unique_fd.h"
#include "render/scene.h"
#include "support/xvfb.h"

// fontconfig keeps its caches for the life of the process (the badge's text uses it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Pango initialises fontconfig on a thread of its own, synchronised by GLib's futex-based locks,
// which ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }

namespace quarnelo {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms, because the window thread acts on its own time and gives the tests nothing to
// wait on. The condition runs on the calling thread, so it must itself lock whatever it shares
// with the window thread.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline: if the machine held this thread back during a sleep, a
  // condition that has come true meanwhile still counts.
  return condition();
}

// The order is fixed as stream, recording, camera, and the separator stands only between texts
// that are present, so a missing middle one leaves no double bar. The accented letter is written
// as its two UTF-8 bytes, which keeps the comparison independent of the source file's encoding.
TEST(SafeIndicatorText, JoinsTheActiveTextsInOrder) {
  struct Case {
    IndicatorActivity activity;
    std::string text;
  } cases[] = {
      {{false, false, false}, ""},
      {{true, false, false}, "EM DIRECTO"},
      {{false, true, false}, "A GRAVAR"},
      {{false, false, true}, "C\xC3\x82MARA ATIVA"},
      {{true, true, false}, "EM DIRECTO  |  A GRAVAR"},
      {{true, false, true}, "EM DIRECTO  |  C\xC3\x82MARA ATIVA"},
      {{true, true, true}, "EM DIRECTO  |  A GRAVAR  |  C\xC3\x82MARA ATIVA"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeIndicatorText(c.activity), c.text);
}

// Margin 24, width 300 and height 34 are each scaled by dpi / 96 and rounded on their own, and x
// is then counted back from the right edge. At 110 dpi the margin is 27.5, so 28, the width
// 343.75, so 344, and the height 38.96, so 39; x becomes 1920 - 28 - 344 = 1548. At 120 dpi the
// height 42.5 becomes 43, which truncation would get wrong.
TEST(SafeIndicatorGeometry, ScalesWithTheDpiAndRoundsLikeMulDiv) {
  struct Case {
    std::int32_t dpi;
    IndicatorRect rect;
  } cases[] = {
      {72, {1920 - 24 - 300, 24, 300, 34}},  // below 96 counts as 96
      {96, {1920 - 24 - 300, 24, 300, 34}},
      {110, {1920 - 28 - 344, 28, 344, 39}},
      {120, {1920 - 30 - 375, 30, 375, 43}},
      {144, {1920 - 36 - 450, 36, 450, 51}},
      {192, {1920 - 48 - 600, 48, 600, 68}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(PlaceIndicator({0, 0, 1920, 1080}, c.dpi), c.rect);
  }
  // A work area that starts elsewhere (a second monitor, a panel on top).
  EXPECT_EQ(PlaceIndicator({1920, 30, 1280, 1000}, 96), (IndicatorRect{1920 + 1280 - 24 - 300, 54, 300, 34}));
  // -5 * 3 / 2 is -7.5 and gives -8. The two lines after it fix the error value: -1 stands both
  // for a zero divisor and for a result that does not fit 32 bits, so a caller cannot tell it from
  // a true -1.
  EXPECT_EQ(MulDiv(-5, 3, 2), -8);  // halves away from zero
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
  EXPECT_EQ(MulDiv(INT32_MAX, 2, 1), -1);
}

// The resource name must match from the start of its line, so "Xxft.dpi" is not taken for it. A
// fraction is rounded (109.6 gives 110), the last line needs no newline, and text that is no
// number counts as no setting.
TEST(SafeIndicatorGeometry, ReadsXftDpiAndPicksTheNearestMonitor) {
  EXPECT_EQ(XftDpi("Xft.antialias:\t1\nXft.dpi:\t120\n"), 120);
  EXPECT_EQ(XftDpi("Xft.dpi: 109.6"), 110);
  EXPECT_EQ(XftDpi("Xxft.dpi: 200\n"), std::nullopt);
  EXPECT_EQ(XftDpi("Xft.dpi: none\n"), std::nullopt);
  EXPECT_EQ(XftDpi(""), std::nullopt);
  const std::vector<IndicatorRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(MonitorNearest(monitors, 2000, 10), 1u);
  EXPECT_EQ(MonitorNearest(monitors, 100, 100), 0u);
  // The point lies outside both monitors, so distance decides: horizontally it is 5000 - 3200 =
  // 1800 past the second one's right edge, but 5000 - 1920 = 3080 past the first one's. An empty
  // list gives no index at all.
  EXPECT_EQ(MonitorNearest(monitors, 5000, 2000), 1u);
  EXPECT_EQ(MonitorNearest({}, 0, 0), std::nullopt);
}

// What the window thread did to the window, as the last call left it.
struct WindowLog {
  std::mutex mutex;
  // These flags are what the fake answers to the start steps. FakeWindow reads protect and place
  // without the mutex, so a test must set them before it constructs the SafeIndicator.
  bool create = true, protect = true, place = true;
  // Atomic because a test clears it while the window thread is already pumping, to play a display
  // lost in mid-run.
  std::atomic<bool> pump{true};
  std::chrono::milliseconds create_delay{0};
  int creates = 0, destroys = 0;
  bool shown = false;
  IndicatorActivity shown_activity;
  bool Shown() {
    std::lock_guard lock(mutex);
    return shown;
  }
};

// Stands in for the real window and records the calls in a log the test shares. The log is held by
// shared_ptr, so it stays valid for as long as either the window or the test still uses it.
class FakeWindow final : public IndicatorWindow {
 public:
  explicit FakeWindow(std::shared_ptr<WindowLog> log) : log_(std::move(log)) {}
  bool Create() override {
    // The delay comes before the lock, so a slow start does not also block a test that wants to
    // read the log.
    std::this_thread::sleep_for(log_->create_delay);
    std::lock_guard lock(log_->mutex);
    ++log_->creates;
    return log_->create;
  }
  bool Protect() override { return log_->protect; }
  bool Place() override { return log_->place; }
  void Show(const IndicatorActivity& activity) override {
    std::lock_guard lock(log_->mutex);
    log_->shown = true;
    log_->shown_activity = activity;
  }
  void Hide() override {
    std::lock_guard lock(log_->mutex);
    // The activity shown last stays in the log after hiding, so shown_activity means something
    // only while shown is true.
    log_->shown = false;
  }
  bool Pump() override { return log_->pump; }
  void Destroy() override {
    std::lock_guard lock(log_->mutex);
    log_->shown = false;
    ++log_->destroys;
  }

 private:
  std::shared_ptr<WindowLog> log_;
};

// The lambda keeps its own reference to the log, and each call makes a fresh window that writes to
// that same log.
IndicatorWindowFactory FakeFactory(const std::shared_ptr<WindowLog>& log) {
  return [log] { return std::make_unique<FakeWindow>(log); };
}

TEST(SafeIndicatorThread, ShowsOnlyWhenEnabledAndActive) {
  auto log = std::make_shared<WindowLog>();
  SafeIndicator indicator(FakeFactory(log));
  ASSERT_FALSE(indicator.HasFailed());
  ASSERT_TRUE(indicator.IsProtected());
  struct Case {
    bool enabled;
    IndicatorActivity activity;
    bool shown;
  } cases[] = {
      {false, {true, true, true}, false},
      {true, {false, false, false}, false},
      {true, {true, false, false}, true},
      {true, {false, true, false}, true},
      {true, {false, false, true}, true},
      {false, {false, true, false}, false},
  };
  // The cases run in order on one indicator, so they also cover the transitions: disabled to
  // enabled, one activity replacing another while shown, and disabling during a recording, which
  // must hide the badge.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.activity.streaming << c.activity.recording
                                    << c.activity.camera_active);
    indicator.SetEnabled(c.enabled);
    indicator.SetActivity(c.activity);
    // SetEnabled and SetActivity are two separate calls and the window thread may act between
    // them, so the test waits for the final picture. The activity is compared only when the badge
    // should be visible, since hiding leaves the old one in the log.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(log->mutex);
      return log->shown == c.shown && (!c.shown || log->shown_activity == c.activity);
    }));
  }
  EXPECT_TRUE(indicator.Stop().ok());
  EXPECT_TRUE(indicator.Stop().ok());  // idempotent
  // Two calls to Stop must still destroy the window exactly once.
  EXPECT_EQ(log->destroys, 1);
}

// Creating, protecting and placing the window must all succeed. Whichever one fails, the indicator
// reports the same state and the same error text, so a client cannot tell the causes apart.
TEST(SafeIndicatorThread, AnyStartFailureLeavesItFailedAndNeverShown) {
  struct Case {
    const char* what;
    bool create, protect, place;
  } cases[] = {
      {"no window", false, true, true},
      {"no capture exclusion", true, false, true},
      {"no monitor", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<WindowLog>();
    log->create = c.create;
    log->protect = c.protect;
    log->place = c.place;
    SafeIndicator indicator(FakeFactory(log));
    // Enabled with every activity on is the strongest reason to show the badge, so staying hidden
    // can come only from the failed start.
    indicator.SetEnabled(true);
    indicator.SetActivity({true, true, true});
    // That something never happens cannot be polled for, so the window thread gets a fixed time in
    // which a mistaken Show would reach the log.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(indicator.HasFailed());
    EXPECT_FALSE(indicator.IsProtected());
    EXPECT_FALSE(log->Shown());
    const ipc::SafeIndicatorState state = SafeIndicatorStateOf(indicator);
    EXPECT_FALSE(state.supported);
    EXPECT_EQ(state.last_error, "The safe indicator could not be protected from capture");
  }
}

TEST(SafeIndicatorThread, ASlowStartAndALostDisplayBothFail) {
  auto slow = std::make_shared<WindowLog>();
  // Longer than the constructor is willing to wait for the window: it must give up and report
  // failure even though Create would have succeeded in the end. The 4 s bound allows for the delay
  // itself plus a slow machine.
  slow->create_delay = 2500ms;
  const auto before = std::chrono::steady_clock::now();
  SafeIndicator late(FakeFactory(slow));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_TRUE(late.HasFailed());

  auto lost = std::make_shared<WindowLog>();
  SafeIndicator indicator(FakeFactory(lost));
  ASSERT_FALSE(indicator.HasFailed());
  // A failure after a good start counts as well: once Pump returns false, the indicator that had
  // been working turns to failed.
  lost->pump = false;
  EXPECT_TRUE(WaitFor([&] { return indicator.HasFailed(); }));
}

// Nothing is expected to listen on this display number, so the connection is refused. The 1 s
// bound shows that such an error ends the wait early instead of using up the time allowed for a
// slow start.
TEST(SafeIndicatorThread, WithoutADisplayItFailsAtOnce) {
  const auto before = std::chrono::steady_clock::now();
  SafeIndicator indicator([] { return CreateX11IndicatorWindow(":65433"); });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(indicator.HasFailed());
}

TEST(SafeIndicatorThread, ASilentXServerFailsWithinTheStartWait) {
  // Derived from the process id, giving 61000 to 64999, so that test processes running side by
  // side are unlikely to claim the same display.
  const int number = 61000 + ::getpid() % 4000;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  // Declared before the indicator and therefore closed after it: the silent server is still there
  // while the indicator is being torn down.
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name starts at the second byte because a leading zero byte is what marks a Linux abstract
  // socket; no file is created and none has to be removed. The length given to bind counts that
  // byte and the name but not the zeros behind it, which would otherwise become part of the name.
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract name
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
            0);
  // The test never accepts: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a setup reply that does not come. That is a different path from
  // the refused connection in the test before.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const auto before = std::chrono::steady_clock::now();
  SafeIndicator indicator([number] { return CreateX11IndicatorWindow(std::string(1, ':').append(std::to_string(number))); });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms);
  EXPECT_TRUE(indicator.HasFailed());
}

TEST(SafeIndicatorActivity, DerivedFromOutputsAndCapturingCameraItems) {
  using output::OutputKind;
  using output::OutputState;
  // Sets the kind and state alone; the other fields keep their defaults, as the outcome is meant
  // to rest on these two.
  auto snapshot = [](OutputKind kind, OutputState state) {
    output::OutputSnapshot s;
    s.kind = kind;
    s.state = state;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<output::OutputSnapshot> outputs;
    IndicatorActivity activity;
  } cases[] = {
      {"replay buffer alone", {snapshot(OutputKind::kReplayBuffer, OutputState::kActive)}, {}},
      {"stream reconnecting", {snapshot(OutputKind::kStream, OutputState::kReconnecting)}, {true, false, false}},
      {"stream stopping", {snapshot(OutputKind::kStream, OutputState::kStopping)}, {true, false, false}},
      {"stream stopped", {snapshot(OutputKind::kStream, OutputState::kStopped)}, {}},
      {"stream failed", {snapshot(OutputKind::kStream, OutputState::kFailed)}, {}},
      {"recording starting", {snapshot(OutputKind::kRecording, OutputState::kStarting)}, {false, true, false}},
      {"both",
       {snapshot(OutputKind::kRecording, OutputState::kActive), snapshot(OutputKind::kStream, OutputState::kActive)},
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no camera running and no scenes, the outputs alone decide. A stream counts while
    // reconnecting or stopping and a recording from its start on, since output may still be going
    // out; stopped and failed do not count, and neither does a replay buffer.
    EXPECT_EQ(DeriveIndicatorActivity(c.outputs, false, {}), c.activity);
  }
  // A running camera is enough by itself, without any output or scene.
  EXPECT_EQ(DeriveIndicatorActivity({}, true, {}), (IndicatorActivity{false, false, true}));
}

// Whether another thread finds `mutex` taken.
bool HeldElsewhere(std::mutex& mutex) {
  // The attempt needs its own thread, because calling try_lock on a std::mutex the calling thread
  // already holds is undefined. std::launch::async forces that thread, and a lock that was
  // obtained is given back before the answer is returned.
  return !std::async(std::launch::async, [&mutex] {
            const bool got = mutex.try_lock();
            if (got) mutex.unlock();
            return got;
          }).get();
}

// Two refreshes cross: the first reads a running recording; before it has applied that, the
// recording stops and a second refresh starts. Every input is read with the refresh mutex held,
// so the second reads only after the first has applied, and the badge ends with the newest state.
// (Were the outputs read before the mutex, the second would be let through first and the first
// would then apply its older reading last.)
TEST(SafeIndicatorActivity, CrossedRefreshesEndNewest) {
  auto log = std::make_shared<WindowLog>();
  SafeIndicator indicator(FakeFactory(log));
  std::mutex refresh_mutex;
  std::mutex truth_mutex;
  output::OutputSnapshot recording;
  recording.kind = output::OutputKind::kRecording;
  recording.state = output::OutputState::kActive;
  std::vector<output::OutputSnapshot> truth = {recording};
  std::atomic<int> unguarded_reads{0};
  // A plain int suffices because outputs is called with the refresh mutex held, which keeps the
  // two refreshes from touching it at once.
  int reads = 0;
  std::thread second;
  std::atomic<bool> second_changed{false};
  IndicatorSources sources;
  sources.outputs = [&] {
    std::vector<output::OutputSnapshot> read;
    {
      std::lock_guard lock(truth_mutex);
      read = truth;
    }
    const bool held = HeldElsewhere(refresh_mutex);
    if (!held) ++unguarded_reads;
    // Only the first read sets up the crossing. Its copy in read still has the recording, while
    // truth is emptied before the second refresh starts, so the first goes on with a reading that
    // is already out of date.
    if (reads++ == 0) {
      {
        std::lock_guard lock(truth_mutex);
        truth.clear();
      }
      second = std::thread([&] { second_changed = RefreshIndicatorActivity(refresh_mutex, indicator, sources); });
      // Joined here only if the mutex is free, which lets the second refresh finish first and
      // brings about the wrong order on purpose. With the mutex held, a join would deadlock, as
      // the second refresh waits for this one to release it.
      if (!held) second.join();
    }
    return read;
  };
  sources.camera_running = [&] {
    if (!HeldElsewhere(refresh_mutex)) ++unguarded_reads;
    return false;
  };
  sources.scenes = [&] {
    if (!HeldElsewhere(refresh_mutex)) ++unguarded_reads;
    return std::vector<std::shared_ptr<render::Scene>>{};
  };

  // The result tells whether the activity changed. The first refresh goes from nothing to
  // recording and the second from recording back to nothing, so both return true; had the second
  // been applied first, it would have found nothing to change.
  EXPECT_TRUE(RefreshIndicatorActivity(refresh_mutex, indicator, sources));
  if (second.joinable()) second.join();
  EXPECT_EQ(unguarded_reads.load(), 0);
  EXPECT_TRUE(second_changed.load());
  EXPECT_EQ(indicator.Activity(), IndicatorActivity{});
  EXPECT_FALSE(RefreshIndicatorActivity(refresh_mutex, indicator, sources));  // nothing new
}

class SafeIndicatorControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's database.
    folder_ = std::filesystem::temp_directory_path() / ("quarnelo-indicator-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(database_.Open(folder_ / "engine.db").ok());
    ASSERT_TRUE(database_.Migrate().ok());
  }
  void TearDown() override {
    // The database is closed before its folder is deleted. One test has closed it already, so
    // closing twice has to be harmless.
    database_.Close();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  EngineDatabase database_;
};

TEST_F(SafeIndicatorControllerTest, PersistsThenSwitchesAndPublishes) {
  auto log = std::make_shared<WindowLog>();
  SafeIndicator indicator(FakeFactory(log));
  int published = 0;
  bool enabled_when_published = false;
  EngineSafeIndicatorController controller(&indicator, &database_, [&] {
    ++published;
    // Read inside the callback to catch the order: the indicator must already have the new value
    // at the moment it is published.
    enabled_when_published = indicator.IsEnabled();
  });
  for (const bool enabled : {true, true, false}) {  // the same value again still publishes
    auto state = controller.SetSafeIndicator(enabled);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->enabled, enabled);
    EXPECT_TRUE(state->supported);
    EXPECT_EQ(enabled_when_published, enabled);
    // The result holds an optional, so a failed read and a missing key are told apart; the double
    // dereference below unwraps one and then the other.
    auto stored = ReadMetadataValue(database_, kSafeIndicatorSetting);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, enabled ? "true" : "false");
  }
  EXPECT_EQ(published, 3);

  // With the database closed the value cannot be stored. The loop left the indicator off, so
  // finding it still off and the count still at 3 shows that a failed store stops the call before
  // it switches or publishes anything.
  database_.Close();
  auto failed = controller.SetSafeIndicator(true);
  ASSERT_TRUE(failed.failed());
  EXPECT_FALSE(indicator.IsEnabled());
  EXPECT_EQ(published, 3);
}

// --- The X11 window on Xvfb ---

class ConfirmingExclusion final : public CaptureExclusion {
 public:
  // Agrees without doing anything to the window, which lets the real X11 window get past its
  // protection step and be tested further.
  bool Exclude(platform::x11::Connection&, xcb_window_t) override { return true; }
};

// A layout the test moves: the monitor and DPI the badge must use.
struct LayoutState {
  std::mutex mutex;
  DisplayMonitor monitor;
};

class ScriptedLayout final : public DisplayLayout {
 public:
  explicit ScriptedLayout(std::shared_ptr<LayoutState> state) : state_(std::move(state)) {}
  std::optional<DisplayMonitor> MonitorFor(platform::x11::Connection&, xcb_window_t) override {
    // The window thread asks for the layout while the test may be changing it; the lock keeps it
    // from getting a half-written monitor, and the caller receives a copy.
    std::lock_guard lock(state_->mutex);
    return state_->monitor;
  }

 private:
  std::shared_ptr<LayoutState> state_;
};

// The override-redirect top-level window of class "ZorviStreamSafeIndicator", or none.
xcb_window_t FindBadge(test::XClient& client) {
  // Looks at the root's direct children and goes by WM_CLASS alone. A window may vanish between
  // the two requests; its property reply is then null and it is passed over.
  auto tree = xcb_query_tree_reply(client.get(), xcb_query_tree(client.get(), client.root()), nullptr);
  if (tree == nullptr) return XCB_WINDOW_NONE;
  xcb_window_t found = XCB_WINDOW_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
    auto property = xcb_get_property_reply(
        client.get(), xcb_get_property(client.get(), 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
        nullptr);
    if (property != nullptr) {
      const std::string value(static_cast<const char*>(xcb_get_property_value(property)),
                              static_cast<std::size_t>(xcb_get_property_value_length(property)));
      // WM_CLASS holds two strings, each ended by a zero byte: 24 letters and the zero make 25,
      // twice is 50. The length is given because the string would otherwise end at the first zero.
      if (value == std::string("ZorviStreamSafeIndicator\0ZorviStreamSafeIndicator\0", 50)) found = children[i];
      std::free(property);
    }
  }
  // Freed only after the loop, since children points into this reply.
  std::free(tree);
  return found;
}

struct WindowFacts {
  bool viewable = false;
  bool override_redirect = false;
  IndicatorRect rect;
};

WindowFacts Facts(test::XClient& client, xcb_window_t window) {
  // If the window is gone, both replies are null and the defaults remain: not viewable, with an
  // empty rectangle. This makes the function usable in a polling loop.
  WindowFacts facts;
  auto attributes = xcb_get_window_attributes_reply(client.get(), xcb_get_window_attributes(client.get(), window), nullptr);
  auto geometry = xcb_get_geometry_reply(client.get(), xcb_get_geometry(client.get(), window), nullptr);
  if (attributes != nullptr) {
    facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    facts.override_redirect = attributes->override_redirect != 0;
  }
  if (geometry != nullptr) facts.rect = {geometry->x, geometry->y, geometry->width, geometry->height};
  std::free(attributes);
  std::free(geometry);
  return facts;
}

// The root window's pixel (x, y) as 0xRRGGBB.
std::uint32_t RootPixel(test::XClient& client, std::int16_t x, std::int16_t y) {
  auto image = xcb_get_image_reply(
      client.get(), xcb_get_image(client.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, client.root(), x, y, 1, 1, ~0u), nullptr);
  if (image == nullptr) return 0xFFFFFFFF;
  std::uint32_t pixel = 0;
  // A pixel may take fewer than four bytes, so no more than the server sent is copied over a
  // zeroed value. The mask then drops the top byte, which also means that no real pixel can equal
  // the 0xFFFFFFFF returned on failure.
  std::memcpy(&pixel, xcb_get_image_data(image), std::min<int>(4, xcb_get_image_data_length(image)));
  std::free(image);
  return pixel & 0xFFFFFF;
}

TEST(SafeIndicatorX11, TheRealExclusionNeverConfirmsSoTheBadgeStaysFailed) {
  auto server = test::Xvfb::Start(1280, 800);
  ASSERT_NE(server, nullptr);
  // Built with the display alone, so the window uses its default capture exclusion rather than the
  // confirming one.
  SafeIndicator indicator([display = server->display()] { return CreateX11IndicatorWindow(display); });
  EXPECT_TRUE(indicator.HasFailed());
  EXPECT_FALSE(SafeIndicatorStateOf(indicator).supported);
  test::XClient client(server->display());
  EXPECT_EQ(FindBadge(client), static_cast<xcb_window_t>(XCB_WINDOW_NONE));  // destroyed again
}

TEST(SafeIndicatorX11, AConfirmedBadgeShowsPlacesPaintsAndFollowsTheMonitor) {
  auto server = test::Xvfb::Start(1280, 800);
  ASSERT_NE(server, nullptr);
  auto layout = std::make_shared<LayoutState>();
  layout->monitor = {{0, 0, 1280, 800}, {0, 0, 1280, 800}, 96};
  SafeIndicator indicator([display = server->display(), layout] {
    return CreateX11IndicatorWindow(display, std::make_unique<ConfirmingExclusion>(),
                                    std::make_unique<ScriptedLayout>(layout));
  });
  ASSERT_FALSE(indicator.HasFailed());
  test::XClient client(server->display());
  const xcb_window_t badge = FindBadge(client);
  ASSERT_NE(badge, static_cast<xcb_window_t>(XCB_WINDOW_NONE));

  auto name = xcb_get_property_reply(
      client.get(), xcb_get_property(client.get(), 0, badge, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 16), nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(name)),
                        static_cast<std::size_t>(xcb_get_property_value_length(name))),
            "Zorvi");
  std::free(name);
  // A window whose input shape was never set reports its default region, so an empty list shows
  // that the region was deliberately cleared.
  auto input = xcb_shape_get_rectangles_reply(
      client.get(), xcb_shape_get_rectangles(client.get(), badge, XCB_SHAPE_SK_INPUT), nullptr);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->rectangles_len, 0u);  // clicks pass through
  std::free(input);

  // The window exists from the start but stays unmapped until the indicator is both enabled and
  // active.
  EXPECT_FALSE(Facts(client, badge).viewable);
  indicator.SetEnabled(true);
  indicator.SetActivity({false, false, true});
  ASSERT_TRUE(WaitFor([&] { return Facts(client, badge).viewable; }));
  WindowFacts facts = Facts(client, badge);
  EXPECT_TRUE(facts.override_redirect);
  EXPECT_EQ(facts.rect, (IndicatorRect{1280 - 24 - 300, 24, 300, 34}));
  // The first paint loads the fonts, which takes long under a sanitizer.
  EXPECT_TRUE(WaitFor([&] { return RootPixel(client, 1280 - 24 - 300 + 1, 25) == 0x781818; }, 30s));

  // A second monitor at 120 dpi becomes the active one: the badge follows, sized for it.
  {
    std::lock_guard lock(layout->mutex);
    layout->monitor = {{640, 400, 640, 400}, {640, 400, 640, 400}, 120};
  }
  // No setter is called after the layout changes, so the window thread must notice it by itself
  // while the badge is visible. The right edge is 640 + 640 = 1280, less margin 30 and width 375
  // gives x = 875; y is 400 + 30 = 430.
  EXPECT_TRUE(WaitFor([&] { return Facts(client, badge).rect == IndicatorRect{1280 - 30 - 375, 430, 375, 43}; }));

  indicator.SetActivity({});
  // Still enabled but without activity, the badge is only unmapped; Stop is what destroys the
  // window, so the later search finds none.
  EXPECT_TRUE(WaitFor([&] { return !Facts(client, badge).viewable; }));
  EXPECT_TRUE(indicator.Stop().ok());
  EXPECT_EQ(FindBadge(client), static_cast<xcb_window_t>(XCB_WINDOW_NONE));
}

TEST(SafeIndicatorX11, TheServerLayoutPlacesTheBadgeOnItsOnlyMonitor) {
  auto server = test::Xvfb::Start(1024, 768);
  ASSERT_NE(server, nullptr);
  auto connection = platform::x11::Connection::Open(server->display());
  ASSERT_TRUE(connection.ok());
  // Asks the real layout directly, with no window to go by, and expects the full screen as work
  // area at 96 dpi, the scale at which the badge keeps its base size.
  auto monitor = CreateX11DisplayLayout()->MonitorFor(**connection, XCB_WINDOW_NONE);
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->work_area, (IndicatorRect{0, 0, 1024, 768}));
  EXPECT_EQ(monitor->dpi, 96);
}

}  // namespace
}  // namespace quarnelo
