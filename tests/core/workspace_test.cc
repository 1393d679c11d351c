#include "core/workspace.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

using Outcome = WorkspaceSingleton::Outcome;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The canonical form resolves symbolic links, so compare against the resolved scratch path.
    scratch_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path scratch_;
};

using CanonicaliseTest = ScratchTest;

TEST_F(CanonicaliseTest, Table) {
  fs::create_directories(scratch_ / "real" / "ws");
  fs::create_directory_symlink(scratch_ / "real", scratch_ / "link");
  const std::string s = scratch_.string();
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", s + "/real/ws", s + "/real/ws"},
      {"trailing slashes", s + "/real/ws//", s + "/real/ws"},
      {"dot and dot-dot", s + "/real/./x/../ws", s + "/real/ws"},
      {"symbolic link resolved", s + "/link/ws", s + "/real/ws"},
      {"missing tail appended", s + "/link/new/deeper/", s + "/real/new/deeper"},
      {"root keeps its slash", "/", "/"},
      {"doubled root", "//", "/"},
      {"backslash is an ordinary character", s + "/a\\b", s + "/a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<fs::path> canonical = CanonicaliseWorkspacePath(c.input);
    ASSERT_TRUE(canonical.ok()) << DescribeError(canonical.error());
    EXPECT_EQ(canonical->string(), c.expected);
  }
}

TEST_F(CanonicaliseTest, RelativePathsBecomeAbsolute) {
  const fs::path saved = fs::current_path();
  fs::current_path(scratch_);
  Result<fs::path> canonical = CanonicaliseWorkspacePath("not-yet/here");
  fs::current_path(saved);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, scratch_ / "not-yet" / "here");
}

TEST(WorkspaceIdTest, EmptyPathIsRefused) {
  Result<fs::path> canonical = CanonicaliseWorkspacePath("");
  ASSERT_TRUE(canonical.failed());
  EXPECT_EQ(canonical.error().code, "workspace.empty_path");
  EXPECT_EQ(canonical.error().message, "The workspace path must not be empty");
  Result<std::string> id = ComputeWorkspaceId("");
  ASSERT_TRUE(id.failed());
  EXPECT_EQ(id.error().code, "workspace.empty_path");
  Result<ResolvedWorkspace> resolved = ResolveWorkspace("");
  ASSERT_TRUE(resolved.failed());
  EXPECT_EQ(resolved.error().code, "workspace.empty_path");
}

TEST(WorkspaceIdTest, IsTheFirstHalfOfTheSha256OfThePath) {
  Result<std::string> id = ComputeWorkspaceId("/home/u/Shows");
  ASSERT_TRUE(id.ok());
  Result<std::string> hex = Sha256Hex("/home/u/Shows");
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*id, hex->substr(0, 32));
  EXPECT_TRUE(IsValidWorkspaceId(*id));
}

TEST_F(CanonicaliseTest, SameFolderSameIdCaseMatters) {
  const std::string s = scratch_.string();
  const auto id = [](const std::string& path) {
    Result<ResolvedWorkspace> resolved = ResolveWorkspace(path);
    EXPECT_TRUE(resolved.ok());
    return resolved.ok() ? resolved->workspace_id : std::string();
  };
  EXPECT_EQ(id(s + "/Show"), id(s + "/Show/"));
  EXPECT_EQ(id(s + "/Show"), id(s + "/x/../Show"));
  // Case-sensitive file systems: these are different folders.
  EXPECT_NE(id(s + "/Show"), id(s + "/show"));
  EXPECT_NE(id(s + "/\xc3\x84"), id(s + "/\xc3\xa4"));
}

TEST(IsValidWorkspaceIdTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {kId, true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"../../../../../../../../etc/pass", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsValidWorkspaceId(text), valid);
  }
}

class SingletonTest : public ScratchTest {};

TEST_F(SingletonTest, MutexNameNamesTheLockFile) {
  EXPECT_EQ(WorkspaceSingleton::MutexName(kId),
            std::string("ZorviQuarnelo.Engine.") + kId + ".lock");
}

TEST_F(SingletonTest, SecondGuardInTheSameProcessConflicts) {
  WorkspaceSingleton first(scratch_);
  WorkspaceSingleton second(scratch_);
  EXPECT_EQ(first.Acquire(kId), Outcome::kAcquired);
  EXPECT_TRUE(first.last_error().code.empty());
  EXPECT_EQ(first.Acquire(kId), Outcome::kAcquired);  // the holder asking again
  // The identifier is checked before anything else; the lock already held stays held.
  EXPECT_EQ(first.Acquire("not-an-id"), Outcome::kFailed);
  EXPECT_EQ(first.last_error().code, "singleton.invalid_workspace_id");
  EXPECT_TRUE(first.held());

  EXPECT_EQ(second.Acquire(kId), Outcome::kAlreadyRunning);
  EXPECT_EQ(second.last_error().code, "singleton.already_running");
  EXPECT_EQ(second.last_error().message, "Another engine already owns this workspace");
  EXPECT_EQ(second.last_error().win32, 0u);
  EXPECT_FALSE(second.held());

  first.Release();
  first.Release();  // releasing twice does nothing
  EXPECT_EQ(second.Acquire(kId), Outcome::kAcquired);
  EXPECT_TRUE(fs::exists(scratch_ / WorkspaceSingleton::MutexName(kId)));  // never unlinked
}

TEST_F(SingletonTest, DifferentWorkspacesDoNotConflict) {
  WorkspaceSingleton first(scratch_);
  WorkspaceSingleton second(scratch_);
  EXPECT_EQ(first.Acquire(kId), Outcome::kAcquired);
  EXPECT_EQ(second.Acquire("ffffffffffffffffffffffffffffffff"), Outcome::kAcquired);
}

TEST_F(SingletonTest, FailuresTable) {
  struct Case {
    const char* name;
    fs::path folder;
    std::string id;
    const char* code;
    std::uint32_t win32;
  };
  const Case cases[] = {
      {"invalid identifier", scratch_, "../escape", "singleton.invalid_workspace_id", 0},
      {"upper-case identifier", scratch_, "0123456789ABCDEF0123456789ABCDEF",
       "singleton.invalid_workspace_id", 0},
      {"missing runtime folder", scratch_ / "missing", kId, "singleton.create_mutex", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceSingleton guard(c.folder);
    EXPECT_EQ(guard.Acquire(c.id), Outcome::kFailed);
    EXPECT_EQ(guard.last_error().code, c.code);
    EXPECT_EQ(guard.last_error().win32, c.win32);
    EXPECT_FALSE(guard.held());
  }
  EXPECT_TRUE(fs::is_empty(scratch_));  // an invalid identifier never touches a file
}

// Runs Acquire in a child process and returns its outcome as the exit status.
int AcquireInChild(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    WorkspaceSingleton guard(folder);
    ::_exit(static_cast<int>(guard.Acquire(kId)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingletonTest, AnotherProcessSeesTheWorkspaceTakenUntilReleased) {
  WorkspaceSingleton guard(scratch_);
  ASSERT_EQ(guard.Acquire(kId), Outcome::kAcquired);
  EXPECT_EQ(AcquireInChild(scratch_), static_cast<int>(Outcome::kAlreadyRunning));
  guard.Release();
  EXPECT_EQ(AcquireInChild(scratch_), static_cast<int>(Outcome::kAcquired));
}

TEST_F(SingletonTest, LockOfAKilledHolderIsFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    WorkspaceSingleton guard(scratch_);
    const char outcome = static_cast<char>(guard.Acquire(kId));
    (void)!::write(ready[1], &outcome, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char outcome = -1;
  ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(outcome, static_cast<char>(Outcome::kAcquired));

  WorkspaceSingleton guard(scratch_);
  EXPECT_EQ(guard.Acquire(kId), Outcome::kAlreadyRunning);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(guard.Acquire(kId), Outcome::kAcquired);
}

}  // namespace
}  // namespace quarnelo
