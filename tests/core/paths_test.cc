#include "core/paths.h"

#include <grp.h>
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

#include "support/other_user.h"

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
  EXPECT_EQ(paths.error().message, "Could not create an application directory: " +
                                       (scratch_ / "ZorviQuarnelo" / "crashes").string() +
                                       " is not a folder");
  EXPECT_EQ(paths.error().win32, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_TRUE(fs::is_directory(scratch_ / "ZorviQuarnelo" / "logs"));  // made before the failure
  EXPECT_FALSE(fs::exists(scratch_ / "ZorviQuarnelo" / "runtime"));
}

// The engine opens its logs, database, descriptors and payloads in the tree by name: a tree
// folder, or a folder above the tree, that somebody else can change could hold their links and
// FIFOs under those names (or be swapped whole), so it is refused, by name, with the fix. The
// user's private group may write (the folders of a desktop whose umask is 002).
TEST_F(DataRootTest, RefusesFoldersOthersCanChange) {
  // Another account and its primary group, which is none of this user's: a group shared with
  // somebody else.
  const std::string why_not = test::WhyNotRootForOtherUsers();
  const test::OtherAccount other = test::OtherUser().value_or(test::OtherAccount{});
  const gid_t shared = other.gid;
  const group* shared_entry = ::getgrgid(shared);
  const std::string shared_name = shared_entry != nullptr ? shared_entry->gr_name : std::to_string(shared);
  const std::string shared_why = "group " + shared_name + ", which is not yours alone, can write it";
  const std::string theirs_why = "it belongs to " + other.name + ", not to you";
  const std::string theirs_root_why = "it belongs to " + other.name + ", neither to you nor to root";
  constexpr uid_t kOurs = static_cast<uid_t>(-1);
  struct Case {
    const char* name;
    const char* folder;  // below the scratch folder (the data root's parent)
    mode_t mode;
    uid_t owner;
    gid_t group;           // kOurs: unchanged
    const char* why;       // nullptr: accepted
  };
  const Case cases[] = {
      {"the root open to all", "root/ZorviQuarnelo", 01777, kOurs, kOurs, "every user can write it"},
      {"the data root open to all", "root", 0777, kOurs, kOurs, "every user can write it"},
      {"the data root open to all but sticky", "root", 01777, kOurs, kOurs, nullptr},
      {"the default workspace open to all", "root/ZorviQuarnelo/workspaces/default", 0777, kOurs,
       kOurs, "every user can write it"},
      {"logs writable by a shared group", "root/ZorviQuarnelo/logs", 0770, kOurs, shared,
       shared_why.c_str()},
      {"the data root writable by a shared group", "root", 0775, kOurs, shared, shared_why.c_str()},
      {"logs writable by root's own group", "root/ZorviQuarnelo/logs", 0770, kOurs, 0, nullptr},
      {"runtime of another user", "root/ZorviQuarnelo/runtime", 0700, other.uid, kOurs,
       theirs_why.c_str()},
      {"the data root of another user", "root", 0755, other.uid, kOurs, theirs_root_why.c_str()},
  };
  const fs::path data_root = scratch_ / "root";
  Set("QUARNELO_DATA_ROOT", data_root.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.owner != kOurs || c.group != kOurs) && !why_not.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << why_not << "\n";
      continue;
    }
    fs::remove_all(data_root);
    ASSERT_TRUE(CreateAppDirectories("ZorviQuarnelo").ok());
    const fs::path folder = scratch_ / c.folder;
    if (c.owner != kOurs || c.group != kOurs) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
    if (c.why == nullptr) {
      EXPECT_TRUE(paths.ok()) << paths.error().message;
      continue;
    }
    ASSERT_TRUE(paths.failed());
    EXPECT_EQ(paths.error().code, "paths.create_directory");
    EXPECT_EQ(paths.error().win32, static_cast<std::uint32_t>(EPERM));
    const std::string& message = paths.error().message;
    EXPECT_EQ(message.rfind("Could not create an application directory: " + folder.string() +
                                " (owner ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    if (c.owner == kOurs) {
      // A sticky folder others can write may be shared on purpose: a folder of one's own comes first.
      const std::string chmod = (c.mode & S_ISVTX) != 0 ? ", or run `chmod go-w " : "; run `chmod go-w ";
      EXPECT_NE(message.find(chmod + folder.string() + "`"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace quarnelo
