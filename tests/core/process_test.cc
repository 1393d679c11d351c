#include "core/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/proc.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

constexpr char kReportVariable[] = "QUARNELO_TEST_EXECUTABLE_PATH_REPORT";

TEST(ProcessIdentityTest, StartUnixMilliseconds) {
  struct Case {
    const char* name;
    std::uint64_t creation;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"unknown creation time stays 0", 0, 0},
      {"the Unix epoch", kFileTimeUnixEpochOffset, 0},
      {"truncates", kFileTimeUnixEpochOffset + 12'345'678, 1234},
      {"before 1970", kFileTimeUnixEpochOffset - 10'000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((ProcessIdentity{1, c.creation}.StartUnixMilliseconds()), c.expected);
  }
}

TEST(ProcessIdentityTest, CurrentProcessIsAliveAndStartedRecently) {
  Result<ProcessIdentity> self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok()) << DescribeError(self.error());
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  const std::int64_t now = UnixMilliseconds();
  // Boot time has whole-second resolution, so allow a second of slack either way.
  EXPECT_LE(self->StartUnixMilliseconds(), now + 1000);
  EXPECT_GT(self->StartUnixMilliseconds(), now - 3'600'000);

  Result<ProcessIdentity> opened = OpenProcessById(self->pid);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, *self);
  EXPECT_TRUE(IsProcessIdentityAlive(*self));
}

TEST(ProcessIdentityTest, ReusedIdAndNullIdAreNotAlive) {
  Result<ProcessIdentity> self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok());
  ProcessIdentity reused = *self;
  reused.start_ticks += 1;
  EXPECT_FALSE(IsProcessIdentityAlive(reused));
  ProcessIdentity null_id = *self;
  null_id.pid = 0;
  EXPECT_FALSE(IsProcessIdentityAlive(null_id));
}

Result<std::uint64_t> BootTimeOneHourLater() {
  Result<std::uint64_t> boot = platform::ReadBootTimeSeconds("test", "test");
  if (boot.failed()) return boot;
  return *boot + 3'600;
}

// Stepping the wall clock moves the boot time /proc/stat reports; a live process must still match
// the identity it published before.
TEST(ProcessIdentityTest, ClockStepsDoNotChangeWhoAProcessIs) {
  Result<ProcessIdentity> before = CurrentProcessIdentity();
  ASSERT_TRUE(before.ok());
  SetBootTimeSourceForTesting(&BootTimeOneHourLater);
  Result<ProcessIdentity> after = CurrentProcessIdentity();
  const bool alive = IsProcessIdentityAlive(*before);
  SetBootTimeSourceForTesting(nullptr);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->creation_time_100ns - before->creation_time_100ns,
            std::uint64_t{3'600} * 10'000'000);
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE(alive);
}

TEST(OpenProcessByIdTest, UnknownIdIsNotFound) {
  Result<ProcessIdentity> missing = OpenProcessById(0x7FFFFFF0u);  // above any pid_max
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().code, "process.not_found");
  EXPECT_EQ(missing.error().message, "No process with that identifier");
  EXPECT_EQ(missing.error().win32, static_cast<std::uint32_t>(ENOENT));
}

// /proc answers for thread ids too, but a thread that is not a process's first is no process.
TEST(OpenProcessByIdTest, IdOfAnotherThreadIsNotAProcess) {
  std::promise<std::uint32_t> tid;
  std::promise<void> done;
  std::thread worker([&] {
    tid.set_value(static_cast<std::uint32_t>(::gettid()));
    done.get_future().wait();
  });
  const std::uint32_t thread_id = tid.get_future().get();
  Result<ProcessIdentity> opened = OpenProcessById(thread_id);
  done.set_value();
  worker.join();
  ASSERT_NE(thread_id, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(opened.failed());
  EXPECT_EQ(opened.error().code, "process.not_found");
  EXPECT_EQ(opened.error().message, "No process with that identifier");
  EXPECT_EQ(opened.error().win32, static_cast<std::uint32_t>(ENOENT));
  EXPECT_FALSE(IsProcessIdentityAlive(ProcessIdentity{thread_id, 1}));
}

TEST(OpenProcessByIdTest, ExitedButUnreapedChildIsNotFoundWithoutCode) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Wait until the child is a zombie without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);

  Result<ProcessIdentity> exited = OpenProcessById(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(exited.failed());
  EXPECT_EQ(exited.error().code, "process.not_found");
  EXPECT_EQ(exited.error().message, "The process has already exited");
  EXPECT_EQ(exited.error().win32, 0u);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// A /proc handle kept across the child's death must not describe whatever reuses the id later.
TEST(OpenProcessByIdTest, HandleOfAReapedProcessNoLongerReads) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  Result<platform::UniqueFd> handle = platform::OpenProcDir(pid, "test.open", "Could not open");
  ASSERT_TRUE(handle.ok());
  Result<ProcessIdentity> alive = ProcessIdentityOfHandle(*handle, pid);
  ASSERT_TRUE(alive.ok());
  EXPECT_TRUE(IsProcessIdentityAlive(*alive));

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(IsProcessIdentityAlive(*alive));
  Result<ProcessIdentity> gone = ProcessIdentityOfHandle(*handle, pid);
  ASSERT_TRUE(gone.failed());
  EXPECT_EQ(gone.error().code, "process.times");
  EXPECT_EQ(gone.error().win32, static_cast<std::uint32_t>(ESRCH));
}

TEST(ProcessUserTest, SidStringCarriesTheEffectiveUid) {
  Result<std::string> sid = CurrentUserSidString();
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(*sid, "S-1-22-1-" + std::to_string(::geteuid()));
}

constexpr char kUnlinkVariable[] = "QUARNELO_TEST_EXECUTABLE_PATH_UNLINK";

// Helper run in a child process by PathOfACopyIsReturnedWhole: writes ExecutablePath() to the
// file named by the environment, after removing its own program file when asked. Does nothing in
// a normal run.
TEST(ExecutablePathTest, WritesItsPathWhenAsked) {
  const char* report = std::getenv(kReportVariable);
  if (report == nullptr) GTEST_SKIP() << "only runs as a child of PathOfACopyIsReturnedWhole";
  if (std::getenv(kUnlinkVariable) != nullptr) {
    fs::remove(fs::read_symlink("/proc/self/exe"));
  }
  Result<std::string> path = ExecutablePath();
  std::ofstream(report) << (path.ok() ? *path : "error:" + path.error().code);
}

TEST(ExecutablePathTest, MatchesProcSelfExe) {
  Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());
}

TEST(ExecutablePathTest, PathOfACopyIsReturnedWhole) {
  struct Case {
    const char* name;
    int depth;            // folders of 90 characters above the copy
    const char* program;  // the copy's file name
    bool removed;         // the child removes its program file before asking
  };
  const Case cases[] = {
      {"long path", 6, "program", false},
      {"program file replaced while running", 1, "program", true},
      {"a name that really ends like the mark", 1, "program (deleted)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/quarnelo-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::path folder = root;
    for (int i = 0; i < c.depth; ++i) folder /= std::string(90, static_cast<char>('a' + i));
    fs::create_directories(folder);
    const fs::path copy = folder / c.program;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    const fs::path report = root / "report";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(kReportVariable, report.c_str(), 1);
      if (c.removed) ::setenv(kUnlinkVariable, "1", 1);
      const std::string filter = "--gtest_filter=ExecutablePathTest.WritesItsPathWhenAsked";
      ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(report);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), copy.string());
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace quarnelo
