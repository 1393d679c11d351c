// The engine's plug-in filter client against the real host, the test plug-in, the invert plug-in
// and a host that breaks the protocol.
#include "plugin/plugin_filter_client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"
#include "plugin/host_supervisor.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/programs.h"

namespace quarnelo::plugin {
namespace {

const std::string kTestPlugins = QUARNELO_TEST_PLUGIN_DIR;

PluginFilterSettings Settings(std::string id, std::string params = {}) {
  return PluginFilterSettings{std::move(id), std::move(params)};
}

// Polls until the client reports something other than "nothing new" (or 20 s pass: -1).
int PollUntilNews(PluginFilterClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int result = client.Poll();
    if (result != kPollNothing) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

class PluginFilterClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Sanitizer builds: a crashing host must end by its signal, not by the sanitizer's report.
    std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (options + ":handle_segv=0:detect_leaks=0").c_str(), 1);
  }

  // The client as the engine uses it, with the build's real host beside "the engine".
  PluginFilterClient MakeClient(std::uint32_t budget_ms = 250) {
    return PluginFilterClient(budget_ms, test::ProgramDirectory());
  }

  std::vector<std::uint8_t> Frame(std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                                  std::uint8_t value) {
    return std::vector<std::uint8_t>(std::size_t{pitch} * height, value);
  }
};

// Removes a scratch folder when the test ends, however it ends.
// A folder of this process's own: another checkout's suite may run this program at the same
// time on the same machine, with the same temporary directory.
std::string OwnFolder(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
}

struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST_F(PluginFilterClientTest, StartRefusesBeforeAnyHostRuns) {
  const std::string empty_folder = OwnFolder("no-host");
  std::filesystem::create_directories(empty_folder);
  const RemovedAtEnd removed{empty_folder};
  struct Case {
    const char* name;
    PluginFilterSettings settings;
    std::uint32_t width, height;
    std::string host_folder;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"unsafe id", Settings("../x"), 4, 4, "", "plugin.invalid_id", "The plugin identifier is not safe to load"},
      {"params too long", Settings("test.plugin", std::string(4096, 'p')), 4, 4, "", "plugin.params_too_long",
       "The plugin settings are too long"},
      {"width 0", Settings("test.plugin"), 0, 4, empty_folder, "plugin.frame_size",
       "The frame is outside the plugin host limit"},
      {"one pixel over 8K", Settings("test.plugin"), 7681, 4320, "", "plugin.frame_size",
       "The frame is outside the plugin host limit"},
      {"no host (and no plug-in)", Settings("missing.plugin"), 4, 4, empty_folder, "plugin.host_missing",
       "The isolated plugin host is not installed"},
      {"no plug-in", Settings("missing.plugin"), 4, 4, "", "plugin.not_found", "Plugin missing.plugin is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginFilterClient client(250, c.host_folder.empty() ? test::ProgramDirectory() : c.host_folder);
    Status started = client.Start(c.settings, c.width, c.height, kTestPlugins);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(client.HostPid(), 0);
    EXPECT_EQ(client.Stride(), 0u);
    EXPECT_EQ(client.Poll(), kPollNothing);
  }
}

TEST_F(PluginFilterClientTest, FramesRoundTripThroughTheInvertPlugin) {
  PluginFilterClient client = MakeClient();
  ASSERT_TRUE(client.Start(Settings("zorvi.example.invert", "strength=1"), 2, 2, "").ok());
  EXPECT_EQ(client.Stride(), 8u);
  const std::vector<std::uint8_t> frame = {10, 20, 30, 255, 1, 2, 3, 255, 0xAA, 0xAA, 0xAA, 0xAA,  // padding
                                           0, 0, 0, 0, 50, 50, 50, 100, 0xAA, 0xAA, 0xAA, 0xAA};
  Status early = client.SubmitFrame(frame.data(), 12);
  ASSERT_TRUE(early.failed());
  EXPECT_EQ(early.error().code, "plugin.not_ready");
  ASSERT_EQ(PollUntilNews(client), kPollReady);
  EXPECT_EQ(client.Output(), nullptr);

  Status short_pitch = client.SubmitFrame(frame.data(), 7);
  ASSERT_TRUE(short_pitch.failed());
  EXPECT_EQ(short_pitch.error().code, "plugin.input_stride");

  ASSERT_TRUE(client.SubmitFrame(frame.data(), 12).ok());  // a wider pitch: only 8 bytes a row
  EXPECT_FALSE(client.IsReadyForFrame());
  Status twice = client.SubmitFrame(frame.data(), 12);
  ASSERT_TRUE(twice.failed());
  EXPECT_EQ(twice.error().code, "plugin.not_ready");
  ASSERT_EQ(PollUntilNews(client), kPollFrame);
  ASSERT_NE(client.Output(), nullptr);
  const std::vector<std::uint8_t> expected = {245, 235, 225, 255, 254, 253, 252, 255,
                                              0, 0, 0, 0, 50, 50, 50, 100};
  EXPECT_EQ(std::vector<std::uint8_t>(client.Output(), client.Output() + 16), expected);

  ASSERT_TRUE(client.SubmitFrame(frame.data(), 12).ok());
  EXPECT_NE(client.Output(), nullptr);  // still the last finished frame while the next runs
  EXPECT_EQ(PollUntilNews(client), kPollFrame);
  EXPECT_TRUE(client.LastError().empty());
}

TEST_F(PluginFilterClientTest, HostFailuresBecomeTheFiltersError) {
  struct Case {
    const char* name;
    std::string id;
    std::string params;
    bool submit;
    std::string error;
  };
  const Case cases[] = {
      {"refused at start-up", "test.wrongcase", "", false,
       "The plugin descriptor id does not match its requested file name"},
      {"refused a frame", "test.plugin", "process=fail", true, "Test plugin failed on purpose"},
      {"crash", "test.plugin", "process=crash", true, "Plugin host exited unexpectedly (code 139)"},
      {"abort", "test.plugin", "process=abort", true, "Plugin host exited unexpectedly (code 134)"},
      {"exit", "test.plugin", "process=exit", true, "Plugin host exited unexpectedly (code 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginFilterClient client = MakeClient(10'000);
    ASSERT_TRUE(client.Start(Settings(c.id, c.params), 4, 4, kTestPlugins).ok());
    if (c.submit) {
      ASSERT_EQ(PollUntilNews(client), kPollReady);
      const auto frame = Frame(4, 4, 16, 7);
      ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
    }
    EXPECT_EQ(PollUntilNews(client), kPollFailed);
    EXPECT_EQ(client.LastError(), c.error);
    EXPECT_EQ(client.Poll(), kPollFailed);  // stays failed until stopped
    EXPECT_FALSE(client.IsReadyForFrame());
  }
}

TEST_F(PluginFilterClientTest, AHostKilledMidFrameReportsItsSignal) {
  PluginFilterClient client = MakeClient(10'000);
  ASSERT_TRUE(client.Start(Settings("test.plugin", "process=sleep10000"), 4, 4, kTestPlugins).ok());
  ASSERT_EQ(PollUntilNews(client), kPollReady);
  const auto frame = Frame(4, 4, 16, 7);
  ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
  ASSERT_EQ(::kill(client.HostPid(), SIGKILL), 0);
  EXPECT_EQ(PollUntilNews(client), kPollFailed);
  EXPECT_EQ(client.LastError(), "Plugin host exited unexpectedly (code 137)");
}

TEST_F(PluginFilterClientTest, PluginErrorTextsAreMadeValidUtf8) {
  PluginFilterClient client = MakeClient();
  ASSERT_TRUE(client.Start(Settings("test.plugin", "create=longerror"), 4, 4, kTestPlugins).ok());
  EXPECT_EQ(PollUntilNews(client), kPollFailed);
  EXPECT_TRUE(IsValidUtf8(client.LastError()));
  EXPECT_EQ(client.LastError().substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two U+FFFD
  EXPECT_EQ(client.LastError().size(), 6u + 509u);
}

TEST_F(PluginFilterClientTest, DeadlinesKillTheHost) {
  std::mutex mutex;
  std::vector<std::pair<pid_t, int>> reaped;
  SetHostReapedObserver([&](pid_t pid, int code) {
    std::lock_guard lock(mutex);
    reaped.emplace_back(pid, code);
  });
  struct Case {
    const char* name;
    std::uint32_t budget;
    std::string params;
    bool submit;
    std::string error;
  };
  const Case cases[] = {
      {"frame over budget", 100, "process=sleep10000", true,
       "Plugin frame processing exceeded 100 ms; the filter was disabled"},
      // A budget of 1 ms still leaves the minimum start-up allowance of 2,000 ms.
      {"start-up deadline", 1, "create=sleep10000", false,
       "Plugin host did not finish loading before the startup deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginFilterClient client = MakeClient(c.budget);
    // Before Start, which takes the start-up deadline's origin: a busy machine may run the rest of
    // Start long after it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Start(Settings("test.plugin", c.params), 4, 4, kTestPlugins).ok());
    if (c.submit) {
      ASSERT_EQ(PollUntilNews(client), kPollReady);
      const auto frame = Frame(4, 4, 16, 7);
      ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
    }
    const pid_t pid = client.HostPid();
    EXPECT_EQ(PollUntilNews(client), kPollFailed);
    EXPECT_EQ(client.LastError(), c.error);
    if (!c.submit) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
    }
    client.Stop();
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard lock(mutex);
      if (!reaped.empty() && reaped.back().first == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reaped.empty());
    EXPECT_EQ(reaped.back(), std::make_pair(pid, kKilledByEngineExitCode));
  }
  SetHostReapedObserver(nullptr);
}

// A failed filter gives its host back at once, however it failed: as many filters as the bound
// allows fail one after the other, and without any of them being stopped every host is reaped (no
// zombie stays), every slot is free again, each client still reports its error, and a new filter
// starts.
TEST_F(PluginFilterClientTest, FailedFiltersGiveBackTheirHostsAtOnce) {
  // Hosts of earlier tests hold their slots until the supervisor has reaped them.
  ASSERT_TRUE(test::Eventually([] { return HostsInUse() == 0; }, std::chrono::seconds(20)));
  struct Case {
    const char* name;
    std::uint32_t budget;
    std::string params;
    bool submit;
  };
  const Case kinds[] = {
      {"refused at start-up", 10'000, "create=fail", false},
      {"crashed on a frame", 10'000, "process=crash", true},
      {"killed over its budget", 50, "process=sleep10000", true},
  };
  std::vector<std::unique_ptr<PluginFilterClient>> failed;
  std::vector<pid_t> pids;
  for (int i = 0; i < kMaxRunningHosts; ++i) {
    const Case& c = kinds[i % std::size(kinds)];
    SCOPED_TRACE(std::to_string(i) + " " + c.name);
    auto client = std::make_unique<PluginFilterClient>(c.budget, test::ProgramDirectory());
    ASSERT_TRUE(client->Start(Settings("test.plugin", c.params), 4, 4, kTestPlugins).ok());
    pids.push_back(client->HostPid());
    if (c.submit) {
      ASSERT_EQ(PollUntilNews(*client), kPollReady);
      const auto frame = Frame(4, 4, 16, 7);
      ASSERT_TRUE(client->SubmitFrame(frame.data(), 16).ok());
    }
    ASSERT_EQ(PollUntilNews(*client), kPollFailed);
    failed.push_back(std::move(client));
  }

  EXPECT_TRUE(test::Eventually([] { return HostsInUse() == 0; }, std::chrono::seconds(20)))
      << HostsInUse() << " slots still held";
  const auto all_reaped = [&pids] {
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  };
  EXPECT_TRUE(test::Eventually(all_reaped, std::chrono::seconds(20))) << "a host is left unreaped";
  for (const auto& client : failed) {
    EXPECT_EQ(client->Poll(), kPollFailed);
    EXPECT_FALSE(client->LastError().empty());
    EXPECT_EQ(client->HostPid(), 0);
    EXPECT_EQ(client->Output(), nullptr);
  }
  PluginFilterClient fresh = MakeClient();
  ASSERT_TRUE(fresh.Start(Settings("test.plugin"), 4, 4, kTestPlugins).ok());
  EXPECT_EQ(PollUntilNews(fresh), kPollReady);
}

TEST_F(PluginFilterClientTest, AnAnswerWaitingAtAPollCountsEvenAfterTheBudget) {
  const std::string folder = OwnFolder("answer-waiting");
  std::filesystem::create_directories(folder);
  const RemovedAtEnd removed{folder};
  const std::string left = folder + "/left";
  PluginFilterClient client = MakeClient(100);
  ASSERT_TRUE(client.Start(Settings("test.plugin", "process=sleep150&left=" + left), 4, 4, kTestPlugins).ok());
  ASSERT_EQ(PollUntilNews(client), kPollReady);
  const pid_t pid = client.HostPid();
  const auto frame = Frame(4, 4, 16, 7);
  ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
  // Nobody polls while the plug-in works. Once its sleep has returned, the host only copies,
  // answers and waits again; a host asleep after that is back in its wait, its answer given.
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(left) && test::TaskState("/proc/" + std::to_string(pid) + "/stat") == 'S'; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(client.Poll(), kPollFrame);
}

TEST_F(PluginFilterClientTest, StopNeverWaitsForAHungHost) {
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> reaped_after_stop{false};
  std::atomic<int> code{-1};
  const std::string folder = OwnFolder("hung-host");
  std::filesystem::create_directories(folder);
  const RemovedAtEnd removed{folder};
  const std::string entered = folder + "/entered";
  PluginFilterClient client = MakeClient(10'000);
  ASSERT_TRUE(
      client.Start(Settings("test.plugin", "process=sleep10000&entered=" + entered), 4, 4, kTestPlugins).ok());
  ASSERT_EQ(PollUntilNews(client), kPollReady);
  const pid_t pid = client.HostPid();
  SetHostReapedObserver([&](pid_t reaped, int exit_code) {
    if (reaped != pid) return;
    reaped_after_stop = stop_returned.load();
    code = exit_code;
  });
  const auto frame = Frame(4, 4, 16, 7);
  ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
  // The host must have taken the frame first: a stop request it saw before the frame would end it
  // cleanly.
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(entered); }, std::chrono::seconds(20)));
  client.Stop();
  stop_returned = true;
  EXPECT_EQ(client.HostPid(), 0);
  EXPECT_EQ(client.Stride(), 0u);
  for (int i = 0; i < 2000 && code.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(reaped_after_stop.load());  // the grace ran on the supervisor, not in Stop
  EXPECT_EQ(code.load(), kKilledByEngineExitCode);
  EXPECT_NE(::kill(pid, 0), 0);
  SetHostReapedObserver(nullptr);
}

TEST_F(PluginFilterClientTest, AStoppedHostEndsOnItsOwn) {
  // The supervisor kills a stopped host that has not ended 100 ms after the stop, and a loaded
  // machine can leave a host unscheduled that long. So the supervisor is first held in its report of
  // another host's end; the stopped host must then end (a zombie not yet reaped) while nothing can
  // kill it, and be reported with its own exit code once the supervisor goes on.
  struct Shared {
    std::atomic<pid_t> held{0}, pid{0};
    std::atomic<bool> holding{false};
    std::atomic<int> code{-1};
    std::atomic<bool> released{false};
  };
  const auto shared = std::make_shared<Shared>();
  struct Released {  // however the test ends, the supervisor goes on and forgets the observer
    std::shared_ptr<Shared> shared;
    ~Released() {
      shared->released = true;
      SetHostReapedObserver(nullptr);
    }
  } const released_at_end{shared};
  PluginFilterClient holder = MakeClient();
  PluginFilterClient client = MakeClient();
  ASSERT_TRUE(holder.Start(Settings("test.plugin"), 4, 4, kTestPlugins).ok());
  ASSERT_TRUE(client.Start(Settings("test.plugin"), 4, 4, kTestPlugins).ok());
  ASSERT_EQ(PollUntilNews(holder), kPollReady);
  ASSERT_EQ(PollUntilNews(client), kPollReady);
  shared->held = holder.HostPid();
  shared->pid = client.HostPid();
  SetHostReapedObserver([shared](pid_t reaped, int exit_code) {
    if (reaped == shared->pid) shared->code = exit_code;
    if (reaped != shared->held) return;
    shared->holding = true;
    test::Eventually([&] { return shared->released.load(); }, std::chrono::seconds(60));
  });
  holder.Stop();
  ASSERT_TRUE(test::Eventually([&] { return shared->holding.load(); }, std::chrono::seconds(20)));
  client.Stop();
  const std::string stat = "/proc/" + std::to_string(shared->pid.load()) + "/stat";
  EXPECT_TRUE(test::Eventually([&] { return test::TaskState(stat) == 'Z'; }, std::chrono::seconds(20)));
  shared->released = true;
  ASSERT_TRUE(test::Eventually([&] { return shared->code.load() >= 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(shared->code.load(), 0);
}

TEST_F(PluginFilterClientTest, HostsGetOnlyTheirDescriptorsACleanEnvironmentAndTheirOwnGroup) {
  ::setenv("LD_PRELOAD", "", 1);
  PluginFilterClient client = MakeClient();
  ASSERT_TRUE(client.Start(Settings("test.plugin", "create=report"), 4, 4, kTestPlugins).ok());
  const pid_t pid = client.HostPid();
  ::unsetenv("LD_PRELOAD");
  EXPECT_EQ(PollUntilNews(client), kPollFailed);
  EXPECT_EQ(client.LastError(), "fds: 0 1 2 3 4 5 6 pgid:" + std::to_string(pid) + " pid:" +
                                    std::to_string(pid) + " preload:unset");
}

TEST_F(PluginFilterClientTest, ProtocolFaultsOfAHostAreReportedAsSuch) {
  const std::string plugin_folder = OwnFolder("fake-plugins");
  std::filesystem::create_directories(plugin_folder);
  const RemovedAtEnd removed{plugin_folder};
  std::ofstream(plugin_folder + "/fake.so") << "not a library";
  struct Case {
    const char* mode;
    bool submit;
    std::string error;
  };
  const Case cases[] = {
      {"state", false, "The plugin host returned an invalid exchange state"},
      {"sequence", true, "The plugin host returned an invalid exchange state"},
      {"errorlength", false, std::string(511, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PluginFilterClient client(10'000, QUARNELO_FAKE_HOST_DIR);
    const Status started = client.Start(Settings("fake", c.mode), 4, 4, plugin_folder);
    ASSERT_TRUE(started.ok()) << started.error().code << ": " << started.error().message;
    if (c.submit) {
      ASSERT_EQ(PollUntilNews(client), kPollReady);
      const auto frame = Frame(4, 4, 16, 7);
      ASSERT_TRUE(client.SubmitFrame(frame.data(), 16).ok());
    }
    EXPECT_EQ(PollUntilNews(client), kPollFailed);
    EXPECT_EQ(client.LastError(), c.error);
  }
}

TEST_F(PluginFilterClientTest, HostsAreBoundedInNumberAndMemory) {
  // Hosts of earlier tests hold their slots until the supervisor has reaped them.
  for (int i = 0; i < 2000 && HostsInUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(HostsInUse(), 0);
  std::vector<std::uint64_t> held;
  for (int i = 0; i < kMaxRunningHosts; ++i) {
    ASSERT_TRUE(ReserveHost(4808).ok()) << i;
    held.push_back(4808);
  }
  Status thirty_third = ReserveHost(4808);
  ASSERT_TRUE(thirty_third.failed());
  EXPECT_EQ(thirty_third.error().code, "plugin.host_limit");
  EXPECT_EQ(thirty_third.error().message, "Too many plugin filters are running");
  PluginFilterClient client = MakeClient();
  Status started = client.Start(Settings("test.plugin"), 4, 4, kTestPlugins);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "plugin.host_limit");
  for (std::uint64_t bytes : held) ReleaseHost(bytes);

  ASSERT_TRUE(ReserveHost(kMaxMappingBytes - 100).ok());
  EXPECT_TRUE(ReserveHost(101).failed());
  ASSERT_TRUE(ReserveHost(100).ok());
  ReleaseHost(100);
  ReleaseHost(kMaxMappingBytes - 100);
  EXPECT_TRUE(client.Start(Settings("test.plugin"), 4, 4, kTestPlugins).ok());
}

}  // namespace
}  // namespace quarnelo::plugin
