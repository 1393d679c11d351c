#include "core/paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

// Runs each test in a scratch folder with the three variables the data root depends on saved
// and restored.
class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    saved_cwd_ = fs::current_path();
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    fs::current_path(saved_cwd_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  static void Set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }

  static constexpr const char* kVariables[] = {"QUARNELO_DATA_ROOT", "XDG_DATA_HOME", "HOME"};
  fs::path scratch_;
  fs::path saved_cwd_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string PasswordDatabaseHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_dir : "";
}

TEST_F(DataRootTest, ResolveDataRootTable) {
  struct Case {
    const char* name;
    const char* data_root;
    const char* xdg_data_home;
    const char* home;
    std::string expected;
  };
  const std::string pw_home = PasswordDatabaseHome();
  const Case cases[] = {
      {"override wins", "/srv/q", "/xdg", "/home/u", "/srv/q"},
      {"relative override kept as given", "rel/root", "/xdg", "/home/u", "rel/root"},
      {"empty override ignored", "", "/xdg", "/home/u", "/xdg"},
      {"relative XDG ignored", nullptr, "xdg", "/home/u", "/home/u/.local/share"},
      {"unset XDG", nullptr, nullptr, "/home/u", "/home/u/.local/share"},
      {"relative HOME uses the password database", nullptr, nullptr, "home",
       pw_home + "/.local/share"},
      {"no HOME uses the password database", nullptr, nullptr, nullptr, pw_home + "/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("QUARNELO_DATA_ROOT", c.data_root);
    Set("XDG_DATA_HOME", c.xdg_data_home);
    Set("HOME", c.home);
    Result<fs::path> root = ResolveDataRoot();
    ASSERT_TRUE(root.ok()) << DescribeError(root.error());
    EXPECT_EQ(root->string(), c.expected);
  }
}

TEST_F(DataRootTest, CreatesThePrivateTree) {
  Set("QUARNELO_DATA_ROOT", scratch_.c_str());
  Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
  ASSERT_TRUE(paths.ok()) << DescribeError(paths.error());
  const fs::path root = scratch_ / "ZorviQuarnelo";
  EXPECT_EQ(paths->root, root);
  EXPECT_EQ(paths->data, root / "data");
  EXPECT_EQ(paths->logs, root / "logs");
  EXPECT_EQ(paths->crashes, root / "crashes");
  EXPECT_EQ(paths->runtime, root / "runtime");
  EXPECT_EQ(paths->workspaces, root / "workspaces");
  EXPECT_EQ(DefaultWorkspacePath(*paths), root / "workspaces" / "default");
  EXPECT_EQ(RuntimeDescriptorPath(*paths, "0123456789abcdef0123456789abcdef"),
            root / "runtime" / "0123456789abcdef0123456789abcdef.engine.json");
  for (const fs::path& folder : {paths->root, paths->data, paths->logs, paths->crashes,
                                 paths->runtime, paths->workspaces, DefaultWorkspacePath(*paths)}) {
    SCOPED_TRACE(folder.string());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // A second run over the existing tree succeeds.
  EXPECT_TRUE(CreateAppDirectories("ZorviQuarnelo").ok());
}

TEST_F(DataRootTest, RelativeOverrideCreatesUnderTheCurrentFolder) {
  fs::current_path(scratch_);
  Set("QUARNELO_DATA_ROOT", "relative/base");
  Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
  ASSERT_TRUE(paths.ok()) << DescribeError(paths.error());
  EXPECT_EQ(paths->root, fs::path("relative/base/ZorviQuarnelo"));
  EXPECT_TRUE(fs::is_directory(scratch_ / "relative/base/ZorviQuarnelo/workspaces/default"));
}

TEST_F(DataRootTest, StopsAtTheFirstFolderThatCannotBeMade) {
  Set("QUARNELO_DATA_ROOT", scratch_.c_str());
  fs::create_directories(scratch_ / "ZorviQuarnelo");
  std::ofstream(scratch_ / "ZorviQuarnelo" / "crashes") << "a file in the way";
  Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
  ASSERT_TRUE(paths.failed());
  EXPECT_EQ(paths.error().code, "paths.create_directory");
  EXPECT_EQ(paths.error().message, "Could not create an application directory");
  EXPECT_EQ(paths.error().win32, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_TRUE(fs::is_directory(scratch_ / "ZorviQuarnelo" / "logs"));  // made before the failure
  EXPECT_FALSE(fs::exists(scratch_ / "ZorviQuarnelo" / "runtime"));
}

// The engine opens its logs, database, descriptors and payloads in the tree by name: a tree
// folder that somebody else can write (another user's, or open to all) could hold their links and
// FIFOs under those names, so it is refused, not used.
TEST_F(DataRootTest, RefusesTreeFoldersOthersCanWrite) {
  struct Case {
    const char* name;
    const char* folder;  // below the root
    mode_t mode;
    uid_t owner;  // -1: ours
  };
  const Case cases[] = {
      {"the root open to all", "", 01777, static_cast<uid_t>(-1)},
      {"logs writable by the group", "logs", 0770, static_cast<uid_t>(-1)},
      {"runtime of another user", "runtime", 0700, 65534},
      {"the default workspace open to all", "workspaces/default", 0777, static_cast<uid_t>(-1)},
  };
  Set("QUARNELO_DATA_ROOT", scratch_.c_str());
  const fs::path root = scratch_ / "ZorviQuarnelo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can give a folder to another user\n";
      continue;
    }
    fs::remove_all(root);
    ASSERT_TRUE(CreateAppDirectories("ZorviQuarnelo").ok());
    const fs::path folder = root / c.folder;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    }
    Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
    EXPECT_TRUE(paths.failed());
    if (paths.ok()) continue;
    EXPECT_EQ(paths.error().code, "paths.create_directory");
    EXPECT_EQ(paths.error().win32, static_cast<std::uint32_t>(EPERM));
  }
}

}  // namespace
}  // namespace quarnelo
