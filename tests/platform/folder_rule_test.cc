// The rule for a folder only this user can change: which owners, groups and modes it accepts,
// judged as a folder itself or as one on the way to it, and the walk that applies it to a path,
// its parents and its links.
#include "platform/folder_rule.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

std::optional<gid_t> PrimaryGroupOf(uid_t uid) {
  struct passwd* account = ::getpwuid(uid);
  if (account == nullptr) return std::nullopt;
  return account->pw_gid;
}

// A group another account has as its own: never this user's private group.
std::optional<gid_t> SharedGroup() {
  std::optional<gid_t> other = PrimaryGroupOf(kOtherUser);
  if (other && !IsPrivateGroup(*other, ::geteuid())) return other;
  return std::nullopt;
}

struct stat Info(uid_t uid, gid_t gid, mode_t mode) {
  struct stat info {};
  info.st_uid = uid;
  info.st_gid = gid;
  info.st_mode = S_IFDIR | mode;
  return info;
}

TEST(FolderRuleTest, OwnersGroupsAndModes) {
  const uid_t me = ::geteuid();
  const std::optional<gid_t> mine = PrimaryGroupOf(me);
  const std::optional<gid_t> shared = SharedGroup();
  if (!mine || !IsPrivateGroup(*mine, me)) GTEST_SKIP() << "this user has no private group here";
  if (!shared) GTEST_SKIP() << "no group of another account here";
  const uid_t other = me == kOtherUser ? 1 : kOtherUser;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    FolderOwner owner;
    bool above;
    const char* refusal;  // nullptr: accepted; else a part of the reason
  };
  const Case cases[] = {
      {"own, closed", me, *mine, 0700, FolderOwner::kThisUser, false, nullptr},
      {"own, readable by all", me, *mine, 0755, FolderOwner::kThisUser, false, nullptr},
      {"own, private group writes", me, *mine, 0775, FolderOwner::kThisUser, false, nullptr},
      {"own, shared group writes", me, *shared, 0775, FolderOwner::kThisUser, false,
       "which is not yours alone, can write it; run `chmod go-w /f`"},
      {"own, shared group reads only", me, *shared, 0755, FolderOwner::kThisUser, false, nullptr},
      {"own, all write", me, *mine, 0777, FolderOwner::kThisUser, false,
       "every user can write it; run `chmod go-w /f`"},
      {"own, sticky, all write", me, *mine, 01777, FolderOwner::kThisUser, false,
       "every user can write it"},
      {"another user's, closed", other, *shared, 0700, FolderOwner::kThisUser, false,
       "it belongs to "},
      {"root's, accepted as owner", 0, 0, 0755, FolderOwner::kThisUserOrRoot, false, nullptr},
      {"root's, where only this user may own it", 0, 0, 0755, FolderOwner::kThisUser, false,
       me == 0 ? nullptr : "it belongs to root, not to you"},
      {"above: root's", 0, 0, 0755, FolderOwner::kThisUser, true, nullptr},
      {"above: another user's", other, *shared, 0755, FolderOwner::kThisUser, true,
       ", neither to you nor to root; use a folder of your own"},
      {"above: root's, sticky, all write (/tmp)", 0, 0, 01777, FolderOwner::kThisUser, true, nullptr},
      {"above: root's, all write, not sticky", 0, 0, 0777, FolderOwner::kThisUser, true,
       "every user can write it"},
      {"above: own, shared group writes", me, *shared, 0775, FolderOwner::kThisUser, true,
       "which is not yours alone"},
      {"above: own, shared group writes, sticky", me, *shared, 01775, FolderOwner::kThisUser, true,
       nullptr},
      {"above: another user's, sticky", other, *shared, 01777, FolderOwner::kThisUser, true,
       "it belongs to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> why =
        WhyOthersCanChange("/f", Info(c.uid, c.gid, c.mode), c.owner, c.above);
    if (c.refusal == nullptr) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
      EXPECT_EQ(why->rfind("/f (owner ", 0), 0u) << *why;
    }
  }
}

TEST(FolderRuleTest, PrivateGroupHasNoOtherMember) {
  const uid_t me = ::geteuid();
  std::optional<gid_t> other = PrimaryGroupOf(kOtherUser);
  if (me != kOtherUser && other) {
    EXPECT_FALSE(IsPrivateGroup(*other, me));
  }
  // A group no account has is nobody's own.
  gid_t unused = 54321;
  while (::getgrgid(unused) != nullptr) ++unused;
  EXPECT_FALSE(IsPrivateGroup(unused, me));
}

TEST(FolderRuleTest, ShellQuoting) {
  EXPECT_EQ(ShellQuoted("/home/ana/.local/share"), "/home/ana/.local/share");
  EXPECT_EQ(ShellQuoted("/srv/my data"), "'/srv/my data'");
  EXPECT_EQ(ShellQuoted("/srv/ana's"), "'/srv/ana'\\''s'");
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quarnelo-folder-rule-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Status Check(const std::string& path) {
  return CheckFolderOnlyUserCanChange(path, FolderOwner::kThisUser, "t.folder", "Refused");
}

TEST(FolderRuleTest, WalksParentsAndLinks) {
  Scratch scratch;
  fs::create_directories(scratch / "a/b/c");
  fs::create_directory_symlink("a/b", scratch / "link");
  fs::create_directory_symlink("/nowhere-at-all", scratch / "dangling");
  {
    std::ofstream(scratch / "file") << "x";
  }
  EXPECT_TRUE(Check(scratch / "a/b/c").ok());
  EXPECT_TRUE(Check(scratch / "link/c").ok());
  EXPECT_TRUE(Check(scratch / "a/b/c/../..").ok());

  Status missing = Check(scratch / "a/none");
  EXPECT_EQ(missing.error().win32, static_cast<std::uint32_t>(ENOENT));
  EXPECT_NE(missing.error().message.find(scratch / "a/none"), std::string::npos);
  EXPECT_EQ(Check(scratch / "file").error().win32, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(Check(scratch / "dangling").error().win32, static_cast<std::uint32_t>(ENOENT));

  // A parent others can write (not sticky) is named, with its mode and the fix.
  ::chmod((scratch / "a").c_str(), 0777);
  Status open_parent = Check(scratch / "a/b/c");
  EXPECT_EQ(open_parent.error().code, "t.folder");
  EXPECT_EQ(open_parent.error().win32, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(open_parent.error().message,
            "Refused: " + (scratch / "a") + " (owner " + ::getpwuid(::geteuid())->pw_name +
                ", group " + ::getgrgid(::getegid())->gr_name +
                ", mode 0777) can be changed by other users: every user can write it; run `chmod "
                "go-w " + (scratch / "a") + "`");
  // Sticky, as /tmp is: nobody can move the folders below it.
  ::chmod((scratch / "a").c_str(), 01777);
  EXPECT_TRUE(Check(scratch / "a/b/c").ok());
  EXPECT_FALSE(Check(scratch / "a").ok()) << "a sticky folder is no place for the engine's files";

  // A relative path is judged from the current folder up.
  const fs::path before = fs::current_path();
  fs::current_path(scratch.path());
  EXPECT_TRUE(Check("a/b").ok());
  fs::current_path(before);
}

// Making a folder: new folders are private whatever the umask, and nothing is made below a folder
// others can change; a sticky one (as /tmp) may hold it.
TEST(FolderRuleTest, MakesPrivateFoldersOnlyWhereOthersCannotChangeThem) {
  Scratch scratch;
  fs::create_directories(scratch / "open");
  ::chmod((scratch / "open").c_str(), 0777);
  fs::create_directories(scratch / "sticky");
  ::chmod((scratch / "sticky").c_str(), 01777);
  fs::create_directories(scratch / "shared-existing");
  ::chmod((scratch / "shared-existing").c_str(), 0777);
  {
    std::ofstream(scratch / "file") << "x";
  }
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t error;       // 0: made (or there) and accepted
    std::string why;           // a part of the refusal
    std::string never_made;    // a folder the refusal must not have made
  };
  const Case cases[] = {
      {"new folders with their parents", scratch / "a/b/c", 0, "", ""},
      {"below a sticky folder", scratch / "sticky/mine", 0, "", ""},
      {"below a folder all can write", scratch / "open/x/y", EPERM,
       (scratch / "open") + " (owner ", scratch / "open/x"},
      {"an existing folder all can write", scratch / "shared-existing", EPERM,
       "every user can write it; run `chmod go-w " + (scratch / "shared-existing") + "`", ""},
      {"a file in the way", scratch / "file/x", ENOTDIR,
       ": " + (scratch / "file") + " is not a folder", ""},
  };
  const mode_t saved = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status made = MakeFolderOnlyUserCanChange(c.path, FolderOwner::kThisUser, "t.make", "Refused");
    if (c.error == 0) {
      EXPECT_TRUE(made.ok()) << made.error().message;
      struct stat info {};
      ASSERT_EQ(::stat(c.path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      continue;
    }
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, "t.make");
    EXPECT_EQ(made.error().win32, c.error);
    EXPECT_EQ(made.error().message.rfind("Refused: ", 0), 0u) << made.error().message;
    EXPECT_NE(made.error().message.find(c.why), std::string::npos) << made.error().message;
    if (!c.never_made.empty()) {
      EXPECT_FALSE(fs::exists(c.never_made));
    }
  }
  ::umask(saved);
  struct stat parent {};
  ASSERT_EQ(::stat((scratch / "a").c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 07777, 0700u) << "parents are made private too";
}

TEST(FolderRuleTest, AnotherUsersLinkOrFolderOnTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Scratch scratch;
  fs::create_directories(scratch / "mine/inner");
  ::chmod(scratch.path().c_str(), 01777);
  fs::create_directory_symlink(scratch / "mine", scratch / "theirs");
  ASSERT_EQ(::lchown((scratch / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  Status link = Check(scratch / "theirs/inner");
  EXPECT_EQ(link.error().win32, static_cast<std::uint32_t>(EPERM));
  EXPECT_NE(link.error().message.find("the link " + (scratch / "theirs") + " belongs to"),
            std::string::npos)
      << link.error().message;

  ASSERT_EQ(::chown((scratch / "mine").c_str(), kOtherUser, kOtherUser), 0);
  Status folder = Check(scratch / "mine/inner");
  EXPECT_NE(folder.error().message.find((scratch / "mine") + " (owner nobody"), std::string::npos)
      << folder.error().message;
}

}  // namespace
}  // namespace quarnelo::platform
