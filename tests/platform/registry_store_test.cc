/*
 * Exercises a registry kept as files: a key is a path of folders below a root, and a value is a
 * file in the last of them, named after the value with ".sz" added. The tests write through the
 * store, look at or alter the resulting tree directly, and then check what the store answers. Two
 * table tests change owners, modes and file types between the first write and the next call, to
 * pin down which folders are accepted, how a refusal is worded and that it leaves the tree as it
 * was. Cases that need root are skipped one by one, so the others still run for an ordinary user.
 */
#include "platform/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/folder_rule.h"
#include "support/other_user.h"

namespace quarnelo::platform {
namespace {

// Gives each test a root that does not exist yet, so the first write has to make it. The root sits
// one level down in a folder named after the process id: parallel runs stay apart, and the tests
// may change the mode of the root's parent without touching the shared temporary folder.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() /
             ("quarnelo-registry-store-" + std::to_string(::getpid())) / "nested")
                .string();
    // Clears what an interrupted run with the same process id may have left; the parent goes too,
    // since tests put files beside the root.
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(root_).parent_path()); }
  std::string root_;
};

TEST_F(RegistryStoreTest, WritesAndReadsValuesInTheirFiles) {
  // The explicit length keeps the zero bytes; built from the pointer alone, the string would end
  // after "{".
  const std::string bytes("{\0}\0\0\0", 6);
  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Software/Classes/CLSID/{X}/InprocServer32", "", bytes).ok());
  // A value with an empty name is stored as "@.sz".
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/HKLM/Software/Classes/CLSID/{X}/InprocServer32/@.sz"));
  auto read = ReadRegistryValue(root_, "HKLM/Software/Classes/CLSID/{X}/InprocServer32", "");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), bytes);

  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Key", "Name", "ab").ok());
  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Key", "Name", "cdef").ok());  // replaced whole
  EXPECT_EQ(ReadRegistryValue(root_, "HKLM/Key", "Name").value(), "cdef");
  // The replaced value must not leave a temporary file beside it.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/HKLM/Key/Name.sz.tmp"));
}

TEST_F(RegistryStoreTest, RefusesWhatCouldLeaveTheRootOrIsNoValue) {
  struct Case {
    std::string key, name;
    std::string code;
    std::uint32_t win32;
  };
  // All but the last two cases fail on the spelling of the key or name. The embedded zero matters
  // because "HKLM\0x" handed on as a C string would be cut to the acceptable key "HKLM". The last
  // two are well formed and fail only when the file is read.
  const Case cases[] = {
      {"HKLM/../etc", "x", "registry.bad_key", EINVAL},
      {"..", "x", "registry.bad_key", EINVAL},
      {"HKLM//Key", "x", "registry.bad_key", EINVAL},
      {"/HKLM", "x", "registry.bad_key", EINVAL},
      {"HKLM/./Key", "x", "registry.bad_key", EINVAL},
      {"", "x", "registry.bad_key", EINVAL},
      {std::string("HKLM\0x", 6), "x", "registry.bad_key", EINVAL},
      {"HKLM", "a/b", "registry.bad_key", EINVAL},
      {"HKLM/Missing", "x", "registry.read", ENOENT},
      {"HKLM/Folder", "", "registry.read", EINVAL},  // "@.sz" is a folder here
  };
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/HKLM/Folder/@.sz"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    auto read = ReadRegistryValue(root_, c.key, c.name);
    ASSERT_TRUE(read.failed());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().win32, c.win32);
    // Only misspelt keys are tried for writing: a missing key is no error there, as a write makes
    // the folders it needs.
    if (c.code == "registry.bad_key") {
      const Status write = WriteRegistryValue(root_, c.key, c.name, "v");
      ASSERT_TRUE(write.failed());
      EXPECT_EQ(write.error().code, "registry.bad_key");
    }
  }
}

// Whoever can change the root, a folder on the way, a key folder or a value chooses what the store
// answers (the library a camera service loads, as root too): each is used only when nobody but
// this user or root can change it, and a refusal names it and the fix. Reads, writes and deletes
// below a refused folder are refused alike, and change nothing.
TEST_F(RegistryStoreTest, WhatAnotherUserCanChangeIsRefusedAndNamed) {
  // Another account, whose primary group is none of this user's: a group shared with somebody else.
  const std::string why_not = test::WhyNotRootForOtherUsers();
  // The empty account is only a placeholder: cases that use it are marked needs_root and skipped
  // when why_not has a reason.
  const test::OtherAccount other = test::OtherUser().value_or(test::OtherAccount{});
  const std::string key = "HKLM/Software/Key";
  const std::string above = std::filesystem::path(root_).parent_path().string();
  const std::string software = root_ + "/HKLM/Software";
  const std::string folder = root_ + "/" + key;
  const std::string value = folder + "/Name.sz";
  const std::string elsewhere = above + "/elsewhere";
  struct Case {
    const char* what;
    std::string named;  // the folder or file the refusal names; empty: accepted
    std::function<bool()> arrange;
    std::uint32_t win32;
    std::string fix;
    bool a_folder;      // writes and deletes below it are refused too
    bool needs_root;
  };
  const std::string yours = "; ask root to give it to you or to root, or use a folder of your own";
  const std::string your_file = "; use a file of your own";
  // Taking write permission from both group and others covers the 0777, 0775 and 0666 cases with
  // one command.
  const auto chmod_fix = [](const std::string& path) { return "; run `chmod go-w " + ShellQuoted(path) + "`"; };
  // A failed change returns false, which the loop counts as a skipped case, not a failed one.
  const auto owner = [&other](const std::string& path) { return ::chown(path.c_str(), other.uid, other.gid) == 0; };
  const auto mode = [](const std::string& path, mode_t bits) { return ::chmod(path.c_str(), bits) == 0; };
  // Each case spoils one thing in a tree that was acceptable before. The FIFO is refused too,
  // though its `named` is empty: there only the code and errno are checked, not the wording.
  const Case cases[] = {
      {"the root is another user's", root_, [&] { return owner(root_); }, EPERM, yours, true, true},
      {"every user can write the root", root_, [&] { return mode(root_, 0777); }, EPERM, chmod_fix(root_), true, false},
      {"every user can write a folder above the root", above, [&] { return mode(above, 0777); }, EPERM,
       chmod_fix(above), true, false},
      {"a key folder is another user's", software, [&] { return owner(software); }, EPERM, yours, true, true},
      {"a shared group can write a key folder", folder,
       [&] { return ::chown(folder.c_str(), -1, other.gid) == 0 && mode(folder, 0775); }, EPERM,
       chmod_fix(folder), true, true},
      {"the value is another user's", value, [&] { return owner(value); }, EPERM, your_file, false, true},
      {"every user can write the value", value, [&] { return mode(value, 0666); }, EPERM, chmod_fix(value),
       false, false},
      {"the value is a link", value,
       [&] {
         // The file the link leads to is this user's own, so the refusal can only come from the
         // link itself. The value has to be removed first, because a link cannot be made over an
         // existing name.
         std::ofstream(elsewhere) << "x";
         std::filesystem::remove(value);
         std::filesystem::create_symlink(elsewhere, value);
         return true;
       },
       ELOOP, " is a link; name the file it leads to", false, false},
      {"the value is a FIFO", "",
       [&] { return std::filesystem::remove(value) && ::mkfifo(value.c_str(), 0600) == 0; }, EINVAL, "", false,
       false},
      {"this user's private group can write the key folder", "",
       [&] { return IsPrivateGroup(::getegid(), ::geteuid()) && mode(folder, 0775) && mode(root_, 0775); }, 0,
       "", false, false},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !why_not.empty()) {
      skipped = true;
      continue;
    }
    // Starts afresh, since the last case left a changed owner, mode or file type behind. The write
    // has to come before the arrangement: it makes the folders and the value that the case then
    // alters.
    std::filesystem::remove_all(above);
    ASSERT_TRUE(WriteRegistryValue(root_, key, "Name", "v").ok());
    if (!c.arrange()) {
      skipped = true;
      continue;
    }
    auto read = ReadRegistryValue(root_, key, "Name");
    if (c.win32 == 0) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read.value(), "v");
      EXPECT_TRUE(WriteRegistryValue(root_, key, "Other", "w").ok());
      EXPECT_TRUE(DeleteRegistryKey(root_, key).ok());
      continue;
    }
    ASSERT_TRUE(read.failed());
    EXPECT_EQ(read.error().code, "registry.read");
    EXPECT_EQ(read.error().win32, c.win32);
    // Only the two ends of the message are fixed; what stands between the path and the advice is
    // left open.
    if (!c.named.empty()) {
      EXPECT_THAT(read.error().message, ::testing::StartsWith("The registry value could not be read: " + c.named));
      EXPECT_THAT(read.error().message, ::testing::EndsWith(c.fix));
    }
    // A bad value leaves its folders acceptable, so only a bad folder must stop writes and deletes
    // as well.
    if (!c.a_folder) continue;
    const Status written = WriteRegistryValue(root_, key, "Other", "w");
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().code, "registry.write");
    EXPECT_EQ(written.error().win32, static_cast<std::uint32_t>(EPERM));
    EXPECT_THAT(written.error().message, ::testing::EndsWith(c.fix));
    // The write used a name not yet in the folder, so this file could exist only if the refused
    // write had gone through.
    EXPECT_FALSE(std::filesystem::exists(folder + "/Other.sz"));
    const Status deleted = DeleteRegistryKey(root_, key);
    ASSERT_TRUE(deleted.failed());
    EXPECT_EQ(deleted.error().code, "registry.delete");
    EXPECT_EQ(deleted.error().win32, static_cast<std::uint32_t>(EPERM));
    EXPECT_TRUE(std::filesystem::exists(value));
  }
  std::filesystem::remove_all(above);
  // Reported after the loop because GTEST_SKIP returns from the test and would drop the remaining
  // cases.
  if (skipped) GTEST_SKIP() << "another user's folders and files and a shared group need root; a private group this user's own";
}

// The root is made, with its missing parents, only where nobody but this user or root can change
// what lies on the way: a folder another user opened to all, or another user's link that can be
// pointed anywhere, is refused with nothing made in it or where it leads. What is made is readable
// by every user (the system's registry is read by all), and the root itself must be closed: a
// sticky folder all can write passes on the way, not as the root.
TEST_F(RegistryStoreTest, TheRootIsMadeOnlyWhereNobodyElseCanChangeIt) {
  const std::string why_not = test::WhyNotRootForOtherUsers();
  const test::OtherAccount other = test::OtherUser().value_or(test::OtherAccount{});
  const std::string above = std::filesystem::path(root_).parent_path().string();
  const std::string target = above + "/target";  // where a link leads
  const std::string key = "HKLM/Software/Key";
  struct Case {
    const char* what;
    std::function<bool()> arrange;  // lays `above` out
    std::string root;
    std::string refused;  // the folder or link named first; empty: made
    std::string fix;      // how the refusal ends
    std::string never_made;
    bool needs_root;
  };
  // The mode is set separately because the umask would cut it at creation: 0777 under 022 becomes
  // 0755. The result is false if the folder was already there.
  const auto folder = [](const std::string& path, mode_t mode) {
    return std::filesystem::create_directories(path) && ::chmod(path.c_str(), mode) == 0;
  };
  const auto theirs = [&](const std::string& path) { return ::chown(path.c_str(), other.uid, other.gid) == 0; };
  // In a sticky folder others can add entries but not rename or remove this user's, so a root made
  // inside one stays in place. As the root itself it would let anybody add the top key folder
  // first.
  const Case cases[] = {
      {"below a folder of the user's that all can write", [&] { return folder(above + "/open", 0777); },
       above + "/open/registry", above + "/open (owner ", "; run `chmod go-w " + ShellQuoted(above + "/open") + "`",
       above + "/open/registry", false},
      {"below another user's folder that all can write",
       [&] { return folder(above + "/theirs", 0777) && theirs(above + "/theirs"); }, above + "/theirs/registry",
       above + "/theirs (owner " + other.name, "; ask root to give it to you or to root, or use a folder of your own",
       above + "/theirs/registry", true},
      {"below another user's link in a sticky folder",
       [&] {
         // A link may be made before its target exists. lchown then changes the link alone, so the
         // target stays this user's and only the link gives a reason to refuse.
         std::filesystem::create_directory_symlink(target, above + "/sticky/link");
         return folder(target, 0755) && ::lchown((above + "/sticky/link").c_str(), other.uid, other.gid) == 0;
       },
       above + "/sticky/link/registry", "the link " + above + "/sticky/link belongs to " + other.name,
       "; name the folder it leads to instead", target + "/registry", true},
      {"a sticky root that all can write", [&] { return folder(above + "/shared", 01777); }, above + "/shared",
       above + "/shared (owner ",
       ", or run `chmod go-w " + ShellQuoted(above + "/shared") + "` if nobody else is meant to use it",
       above + "/shared/HKLM", false},
      {"in a sticky folder that all can write", [&] { return folder(above + "/shared", 01777); },
       above + "/shared/registry/nested", "", "", "", false},
  };
  // The umask decides the modes of the folders made below, so it is fixed for the loop and the
  // caller's value kept for restoring.
  const mode_t umask_before = ::umask(022);
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !why_not.empty()) {
      skipped = true;
      continue;
    }
    std::filesystem::remove_all(above);
    ASSERT_TRUE(std::filesystem::create_directories(above + "/sticky"));
    ASSERT_EQ(::chmod((above + "/sticky").c_str(), 01777), 0);
    ASSERT_TRUE(c.arrange());
    const Status written = WriteRegistryValue(c.root, key, "Name", "v");
    if (c.refused.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().message;
      // Every folder made, the root's parents too, can be read by all, whatever the maker's default.
      for (std::string made = c.root + "/" + key; made != above + "/shared";
           made = std::filesystem::path(made).parent_path().string()) {
        // The walk goes up from the key folder to just below "shared": Key, Software, HKLM, nested
        // and registry, five folders in all.
        SCOPED_TRACE(made);
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of
        // those set on a made folder would fail here as well.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
      }
      continue;
    }
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().code, "registry.write");
    EXPECT_EQ(written.error().win32, static_cast<std::uint32_t>(EPERM));
    EXPECT_THAT(written.error().message,
                ::testing::StartsWith("The registry value could not be written: " + c.refused));
    EXPECT_THAT(written.error().message, ::testing::EndsWith(c.fix));
    // For the link case this looks in the folder the link leads to, where a write that followed
    // the link would have left its root.
    EXPECT_FALSE(std::filesystem::exists(c.never_made)) << c.never_made << " was made";
  }
  ::umask(umask_before);
  std::filesystem::remove_all(above);
  if (skipped) GTEST_SKIP() << "another user's folders and links need root: " << why_not;
}

// The variable is read at each call: an answer remembered from the first would still be
// "/tmp/elsewhere" later. It is unset at the end so that nothing leaks into other tests, which
// pass their root explicitly.
TEST_F(RegistryStoreTest, RootFromTheEnvironment) {
  ::setenv("QUARNELO_REGISTRY_ROOT", "/tmp/elsewhere", 1);
  EXPECT_EQ(RegistryRoot(), "/tmp/elsewhere");
  ::setenv("QUARNELO_REGISTRY_ROOT", "", 1);
  // Set but empty counts as unset and gives the default root.
  EXPECT_EQ(RegistryRoot(), "/var/lib/ZorviQuarnelo/registry");
  ::unsetenv("QUARNELO_REGISTRY_ROOT");
  EXPECT_EQ(RegistryRoot(), "/var/lib/ZorviQuarnelo/registry");
}

}  // namespace
}  // namespace quarnelo::platform
