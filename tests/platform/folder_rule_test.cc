// The rule for a folder only this user can change: which owners, groups and modes it accepts,
// judged as a folder itself or as one on the way to it, and the walk that applies it to a path,
// its parents and its links.
#include "platform/folder_rule.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/other_user.h"

namespace quarnelo::platform {
namespace {

namespace fs = std::filesystem;

using test::OtherUser;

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

std::optional<gid_t> PrimaryGroupOf(uid_t uid) {
  struct passwd* account = ::getpwuid(uid);
  if (account == nullptr) return std::nullopt;
  return account->pw_gid;
}

struct stat Info(uid_t uid, gid_t gid, mode_t mode, mode_t kind = S_IFDIR) {
  struct stat info {};
  info.st_uid = uid;
  info.st_gid = gid;
  info.st_mode = kind | mode;
  return info;
}

std::string NameOf(uid_t uid) { return ::getpwuid(uid)->pw_name; }
std::string GroupNameOf(gid_t gid) { return ::getgrgid(gid)->gr_name; }

// Which owners, groups and modes are accepted, and the advice a refusal gives, by who owns what
// was refused: the user's own is closed with chmod, root's is its owner's to close (or, on the
// way, to make sticky), another user's is root's to hand over; else the caller's folder elsewhere.
// A sticky folder others write is shared on purpose (/tmp): the folder elsewhere comes first, and
// is all the advice unless the folder is the user's own. A file is told of files. Rows of root's
// need an ordinary user to show their advice.
TEST(FolderRuleTest, OwnersGroupsModesAndTheAdviceThatFitsTheOwner) {
  const uid_t me = ::geteuid();
  const std::optional<gid_t> mine = PrimaryGroupOf(me);
  const std::optional<test::OtherAccount> other = OtherUser();
  if (!mine || !IsPrivateGroup(*mine, me)) GTEST_SKIP() << "this user has no private group here";
  if (!other) GTEST_SKIP() << "the account database holds no other account";
  // Another account's primary group: never this user's private group.
  const gid_t shared = other->gid;
  const std::string my_name = NameOf(me);
  const bool root = me == 0;
  constexpr std::string_view kElsewhere = "set QUARNELO_DATA_ROOT to a folder of your own";
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    FolderOwner owner;
    bool above;
    std::string_view elsewhere;
    std::optional<std::string> why;  // after "can be changed by other users: "; nullopt: accepted
    mode_t kind = S_IFDIR;
  };
  const std::string chmod = "; run `chmod go-w /f`";
  const std::string shared_writes = "group " + GroupNameOf(shared) + ", which is not yours alone, can write it";
  // Root's folder that others can write: root closes it, or makes it sticky when it is on the way.
  const std::string ask_root_on_the_way =
      root ? chmod : "; ask its owner (root) to make it sticky (`chmod +t /f`) or to close it (`chmod go-w /f`), or ";
  const std::string ask_root_itself = root ? chmod : "; ask its owner (root) to close it (`chmod go-w /f`), or ";
  const std::string theirs = "it belongs to " + other->name;
  // The user's own sticky folder that others write: shared on purpose, unless the user says not.
  const std::string shared_on_purpose = ", or run `chmod go-w /f` if nobody else is meant to use it";
  const Case cases[] = {
      {"own, closed", me, *mine, 0700, FolderOwner::kThisUser, false, {}, std::nullopt},
      {"own, readable by all", me, *mine, 0755, FolderOwner::kThisUser, false, {}, std::nullopt},
      {"own, private group writes", me, *mine, 0775, FolderOwner::kThisUser, false, {}, std::nullopt},
      {"own, shared group writes", me, shared, 0775, FolderOwner::kThisUser, false, kElsewhere,
       shared_writes + chmod},
      {"own, shared group reads only", me, shared, 0755, FolderOwner::kThisUser, false, {}, std::nullopt},
      {"own, all write", me, *mine, 0777, FolderOwner::kThisUser, false, {}, "every user can write it" + chmod},
      {"own, sticky, all write", me, *mine, 01777, FolderOwner::kThisUser, false, kElsewhere,
       "every user can write it; " + std::string(kElsewhere) + shared_on_purpose},
      {"own, sticky, a shared group writes", me, shared, 01775, FolderOwner::kThisUser, false, {},
       shared_writes + "; use a folder of your own" + shared_on_purpose},
      {"own, sticky, the private group writes", me, *mine, 01775, FolderOwner::kThisUser, false, {},
       std::nullopt},
      {"another user's, closed", other->uid, shared, 0700, FolderOwner::kThisUser, false, {},
       theirs + ", not to you; ask root to give it to you, or use a folder of your own"},
      {"another user's, with somewhere else to go", other->uid, shared, 0700, FolderOwner::kThisUser, false,
       kElsewhere, theirs + ", not to you; ask root to give it to you, or " + std::string(kElsewhere)},
      {"another user's, where root may own it", other->uid, shared, 0700, FolderOwner::kThisUserOrRoot, false,
       {}, theirs + ", neither to you nor to root; ask root to give it to you or to root, or use a folder of your "
                    "own"},
      {"root's, accepted as owner", 0, 0, 0755, FolderOwner::kThisUserOrRoot, false, {}, std::nullopt},
      {"root's, where only this user may own it", 0, 0, 0755, FolderOwner::kThisUser, false, kElsewhere,
       root ? std::nullopt
            : std::optional<std::string>("it belongs to root, not to you; ask root to give it to you, or " +
                                         std::string(kElsewhere))},
      {"root's, accepted as owner, all write", 0, 0, 0777, FolderOwner::kThisUserOrRoot, false, kElsewhere,
       "every user can write it" + ask_root_itself + (root ? "" : std::string(kElsewhere))},
      // /tmp, named where a folder of the user's own is wanted: neither handed over nor closed.
      {"root's, sticky, all write, where only this user may own it", 0, 0, 01777, FolderOwner::kThisUser, false,
       kElsewhere,
       root ? "every user can write it; " + std::string(kElsewhere) + shared_on_purpose
            : "it belongs to root, not to you; " + std::string(kElsewhere)},
      {"root's, sticky, all write, accepted as owner", 0, 0, 01777, FolderOwner::kThisUserOrRoot, false, {},
       "every user can write it; use a folder of your own" + std::string(root ? shared_on_purpose : "")},
      {"another user's, sticky, all write", other->uid, shared, 01777, FolderOwner::kThisUser, false, kElsewhere,
       theirs + ", not to you; " + std::string(kElsewhere)},
      {"another user's, sticky, closed", other->uid, shared, 01755, FolderOwner::kThisUser, false, kElsewhere,
       theirs + ", not to you; ask root to give it to you, or " + std::string(kElsewhere)},
      {"above: root's", 0, 0, 0755, FolderOwner::kThisUser, true, {}, std::nullopt},
      {"above: another user's", other->uid, shared, 0755, FolderOwner::kThisUser, true, kElsewhere,
       theirs + ", neither to you nor to root; ask root to give it to you or to root, or " +
           std::string(kElsewhere)},
      {"above: another user's, sticky", other->uid, shared, 01777, FolderOwner::kThisUser, true, {},
       theirs + ", neither to you nor to root; use a folder of your own"},
      {"above: root's, sticky, all write (/tmp)", 0, 0, 01777, FolderOwner::kThisUser, true, {}, std::nullopt},
      {"above: root's, all write, not sticky", 0, 0, 0777, FolderOwner::kThisUser, true, kElsewhere,
       "every user can write it" + ask_root_on_the_way + (root ? "" : std::string(kElsewhere))},
      {"above: root's, a shared group writes", 0, shared, 0775, FolderOwner::kThisUser, true, {},
       shared_writes + ask_root_on_the_way + (root ? "" : "use a folder of your own")},
      {"above: own, shared group writes", me, shared, 0775, FolderOwner::kThisUser, true, kElsewhere,
       shared_writes + chmod},
      {"above: own, shared group writes, sticky", me, shared, 01775, FolderOwner::kThisUser, true, {},
       std::nullopt},
      {"a file of another user's", other->uid, shared, 0600, FolderOwner::kThisUserOrRoot, false, kElsewhere,
       theirs + ", neither to you nor to root; use a file of your own", S_IFREG},
      {"a file of root's all can write", 0, 0, 0666, FolderOwner::kThisUserOrRoot, false, kElsewhere,
       "every user can write it" + (root ? chmod : "; ask its owner (root) to close it (`chmod go-w /f`)"),
       S_IFREG},
      {"a file of the user's a shared group can write", me, shared, 0664, FolderOwner::kThisUser, false, {},
       shared_writes + chmod, S_IFREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> why =
        WhyOthersCanChange("/f", Info(c.uid, c.gid, c.mode, c.kind), c.owner, c.above, c.elsewhere);
    if (!c.why) {
      EXPECT_EQ(why, std::nullopt);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(why, "/f (owner " + NameOf(c.uid) + ", group " + GroupNameOf(c.gid) + ", mode " + mode +
                       ") can be changed by other users: " + *c.why);
  }
  // A path with characters a shell treats specially is quoted in the command.
  EXPECT_EQ(WhyOthersCanChange("/my data", Info(me, *mine, 0777), FolderOwner::kThisUser, false),
            "/my data (owner " + my_name + ", group " + GroupNameOf(*mine) +
                ", mode 0777) can be changed by other users: every user can write it; run `chmod go-w '/my data'`");
}

// Runs `ask` in a child that sees `group` and `passwd` as the account files, through bind mounts
// in a mount namespace of its own; the machine's files are left as they are. Returns what `ask`
// returned, or the reason the child could not be set up.
using Ask = bool (*)();
std::variant<bool, std::string> AskWithAccounts(const fs::path& folder, const std::string& group,
                                                const std::string& passwd, Ask ask) {
  const fs::path group_file = folder / "group";
  const fs::path passwd_file = folder / "passwd";
  std::ofstream(group_file) << group;
  std::ofstream(passwd_file) << passwd;
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(12);
    }
    ::_exit(ask() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::string("the child was lost");
  switch (WEXITSTATUS(status)) {
    case 0: return false;
    case 1: return true;
    case 10: return std::string("this machine refuses a mount namespace of its own (unshare)");
    case 11: return std::string("this machine refuses private mount propagation");
    default: return std::string("this machine refuses a bind mount over /etc/group or /etc/passwd");
  }
}

// A private group is one nobody else has under any of its names: not another account's primary
// group, not a group that lists another member, not a second name of the gid listing another
// user; a group nobody has at all is nobody's own.
TEST(FolderRuleTest, PrivateGroupsByEveryEntryOfTheirGid) {
  if (::geteuid() != 0) GTEST_SKIP() << "account files of the test's own need root (a mount namespace)";
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "ana:x:70001:70001::/home/ana:/bin/sh\n"
      "bob:x:70002:70002::/home/bob:/bin/sh\n"
      "cid:x:70003:70010::/home/cid:/bin/sh\n"
      "eve:x:70004:70010::/home/eve:/bin/sh\n"
      "fay:x:70005:70020::/home/fay:/bin/sh\n";
  const std::string group =
      "root:x:0:\n"
      "ana:x:70001:\n"
      "bob:x:70002:\n"
      "staff:x:70010:\n"
      "fay:x:70020:\n"
      "fay-share:x:70020:bob\n"
      "project:x:70030:ana,bob\n"
      "solo:x:70031:ana\n"
      "setgid:x:70040:\n";
  struct Case {
    const char* name;
    Ask ask;
    bool private_group;
  };
  const Case cases[] = {
      {"the user's own group", [] { return IsPrivateGroup(70001, 70001); }, true},
      {"a group listing the user alone", [] { return IsPrivateGroup(70031, 70001); }, true},
      {"the user's primary group, another account's primary group too",
       [] { return IsPrivateGroup(70010, 70004); }, false},
      {"another account's primary group", [] { return IsPrivateGroup(70002, 70001); }, false},
      {"the user's group under a second name listing another member",
       [] { return IsPrivateGroup(70020, 70005); }, false},
      {"listed members beside the user", [] { return IsPrivateGroup(70030, 70001); }, false},
      {"a group nobody has", [] { return IsPrivateGroup(70040, 70001); }, false},
      {"a gid without an entry", [] { return IsPrivateGroup(70099, 70001); }, false},
  };
  Scratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::variant<bool, std::string> asked = AskWithAccounts(scratch.path(), group, passwd, c.ask);
    if (const std::string* why = std::get_if<std::string>(&asked)) GTEST_SKIP() << *why;
    EXPECT_EQ(std::get<bool>(asked), c.private_group);
  }
}

TEST(FolderRuleTest, ShellQuoting) {
  EXPECT_EQ(ShellQuoted("/home/ana/.local/share"), "/home/ana/.local/share");
  EXPECT_EQ(ShellQuoted("/srv/my data"), "'/srv/my data'");
  EXPECT_EQ(ShellQuoted("/srv/ana's"), "'/srv/ana'\\''s'");
}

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

  // A parent others can write (not sticky) is named, with its mode, the folder it leads to and
  // the fix.
  ::chmod((scratch / "a").c_str(), 0777);
  Status open_parent = Check(scratch / "a/b/c");
  EXPECT_EQ(open_parent.error().code, "t.folder");
  EXPECT_EQ(open_parent.error().win32, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(open_parent.error().message,
            "Refused: " + (scratch / "a") + " (owner " + ::getpwuid(::geteuid())->pw_name +
                ", group " + ::getgrgid(::getegid())->gr_name + ", mode 0777), on the way to " +
                (scratch / "a/b/c") + ", can be changed by other users: every user can write it; "
                "run `chmod go-w " + (scratch / "a") + "`");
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
      {"a path that steps back", scratch / "d/e/../f", 0, "", ""},
      {"below a folder all can write", scratch / "open/x/y", EPERM,
       (scratch / "open") + " (owner ", scratch / "open/x"},
      {"the folder wanted named beside the one refused", scratch / "open/x/y", EPERM,
       "0777), on the way to " + (scratch / "open/x/y") + ", can be changed by other users", ""},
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

// What another user can do in a sticky folder between the look at a folder and the making of the
// next one below it: put a link (the folder would be made where it leads) or a folder of theirs
// (it would be made in their folder) under the name. Neither is followed or used.
std::string g_link_target;  // the hook's link leads here; empty: the hook makes a folder instead
uid_t g_squatter = 0;
gid_t g_squatter_group = 0;
std::string g_squatted;     // the name the hook takes

void TakeTheName(const std::string& folder) {
  if (folder != g_squatted) return;
  if (!g_link_target.empty()) {
    ::symlink(g_link_target.c_str(), folder.c_str());
  } else if (::mkdir(folder.c_str(), 0777) == 0) {
    ::chown(folder.c_str(), g_squatter, g_squatter_group);
    ::chmod(folder.c_str(), 0777);
  }
}

TEST(FolderRuleTest, ANameTakenWhileMakingIsNeverFollowed) {
  const std::optional<test::OtherAccount> other = OtherUser();
  Scratch scratch;
  fs::create_directories(scratch / "sticky");
  ::chmod((scratch / "sticky").c_str(), 01777);
  fs::create_directories(scratch / "chosen");
  struct Case {
    const char* name;
    bool link;  // else another user's folder
    std::uint32_t error;
    std::string why;
  };
  const Case cases[] = {
      {"a link", true, ELOOP,
       (scratch / "sticky/a") + " is a link that appeared while it was being made; remove it"},
      {"another user's folder", false, EPERM,
       (scratch / "sticky/a") + " (owner " + (other ? other->name : "") + ", group "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link && (::geteuid() != 0 || !other)) {
      std::printf("skipped \"%s\": %s\n", c.name, test::WhyNotRootForOtherUsers().c_str());
      continue;
    }
    fs::remove_all(scratch / "sticky/a");
    fs::remove_all(scratch / "chosen/b");
    g_link_target = c.link ? scratch / "chosen" : "";
    g_squatter = other ? other->uid : 0;
    g_squatter_group = other ? other->gid : 0;
    g_squatted = scratch / "sticky/a";
    SetBeforeMakeFolderHookForTesting(&TakeTheName);
    Status made = MakeFolderOnlyUserCanChange(scratch / "sticky/a/b/c", FolderOwner::kThisUser, "t.make", "Refused");
    SetBeforeMakeFolderHookForTesting(nullptr);
    EXPECT_FALSE(fs::exists(scratch / "chosen/b")) << "made where the link led";
    EXPECT_TRUE(fs::is_symlink(scratch / "sticky/a") || fs::is_empty(scratch / "sticky/a"))
        << "made in another user's folder";
    EXPECT_TRUE(made.failed());
    if (made.ok()) continue;
    EXPECT_EQ(made.error().win32, c.error);
    EXPECT_NE(made.error().message.find(c.why), std::string::npos) << made.error().message;
  }
}

TEST(FolderRuleTest, AnotherUsersLinkOrFolderOnTheWayIsRefused) {
  if (const std::string why = test::WhyNotRootForOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  const test::OtherAccount other = *OtherUser();
  Scratch scratch;
  fs::create_directories(scratch / "mine/inner");
  ::chmod(scratch.path().c_str(), 01777);
  fs::create_directory_symlink(scratch / "mine", scratch / "theirs");
  ASSERT_EQ(::lchown((scratch / "theirs").c_str(), other.uid, other.gid), 0);
  Status link = Check(scratch / "theirs/inner");
  EXPECT_EQ(link.error().win32, static_cast<std::uint32_t>(EPERM));
  EXPECT_NE(link.error().message.find("the link " + (scratch / "theirs") + " belongs to"),
            std::string::npos)
      << link.error().message;

  ASSERT_EQ(::chown((scratch / "mine").c_str(), other.uid, other.gid), 0);
  Status folder = Check(scratch / "mine/inner");
  EXPECT_NE(folder.error().message.find((scratch / "mine") + " (owner " + other.name), std::string::npos)
      << folder.error().message;
}

}  // namespace
}  // namespace quarnelo::platform
