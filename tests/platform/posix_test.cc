// The guarded open of what lies in a folder somebody else may write: what it opens, what it
// refuses with which errno, and that nothing it refuses can keep it waiting; and the atomic write,
// whose temporary name is one such entry.
#include "platform/posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo_watch.h"
#include "support/other_user.h"

namespace quarnelo::platform {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "quarnelo-posix-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// False where this process cannot give `path` to another user (it is not root, or there is none).
bool GiveToAnotherUser(const std::string& path) {
  if (!test::WhyNotRootForOtherUsers().empty()) return false;
  const test::OtherAccount other = test::OtherUser().value();
  return ::chown(path.c_str(), other.uid, other.gid) == 0;
}

std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What another user can put where a file is expected. Every open is made for reading, which on a
// FIFO would wait for a writer: the watch releases such an open and reports it.
TEST(OpenOwnRegularFileTest, OpensOnlyThisUsersRegularFiles) {
  Folder folder;
  std::ofstream(folder / "file") << "mine";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: this machine cannot make it
    std::uint32_t error;                                // 0: opens
  };
  const Case cases[] = {
      {"this user's file", [](const std::string& path) { return bool(std::ofstream(path) << "mine"); }, 0},
      {"nothing", [](const std::string&) { return true; }, ENOENT},
      {"a link to this user's file",
       [&](const std::string& path) { return ::symlink((folder / "file").c_str(), path.c_str()) == 0; }, ELOOP},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, EPERM},
      {"another user's FIFO readable by all",
       [](const std::string& path) {
         return ::mkfifo(path.c_str(), 0644) == 0 && GiveToAnotherUser(path);
       },
       EPERM},
      {"another user's file",
       [](const std::string& path) {
         return bool(std::ofstream(path) << "theirs") && GiveToAnotherUser(path);
       },
       EPERM},
      {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }, EPERM},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / ("entry" + std::to_string(++index));
    if (!c.make(path)) {
      std::cout << "skipped \"" << c.name << "\": only root can give an entry to another user\n";
      continue;
    }
    struct stat info {};
    test::FifoWatch watch({path});
    auto opened = OpenOwnRegularFileAt(AT_FDCWD, path, O_RDONLY, "test.open", "", &info);
    EXPECT_EQ(watch.Opened(), std::vector<std::string>{});
    if (c.error == 0) {
      ASSERT_TRUE(opened.ok()) << opened.error().win32;
      EXPECT_EQ(ReadToEnd(opened->get(), 64, "test.read", "").value(), "mine");
      EXPECT_TRUE(S_ISREG(info.st_mode));
      continue;
    }
    EXPECT_TRUE(opened.failed());
    if (opened.ok()) continue;
    EXPECT_EQ(opened.error().code, "test.open");
    EXPECT_EQ(opened.error().win32, c.error);
  }
}

// The temporary name of an atomic write is the one entry it opens before the rename: a link put
// there must not take the bytes elsewhere, nor a FIFO (held open for reading here, so a writer
// that opened it would not wait but leave its bytes in it); this user's leftover temporary is
// simply reused.
TEST(WriteFileAtomicallyTest, TheTemporaryNameLeadsNowhereElse) {
  Folder folder;
  const std::string target = folder / "target";
  const std::string path = folder / "record";
  int fifo_reader = -1;
  struct Case {
    const char* name;
    std::function<void(const std::string& temporary)> make;
    bool written;
  };
  const Case cases[] = {
      {"a leftover temporary", [](const std::string& temporary) { std::ofstream(temporary) << "old and longer"; },
       true},
      {"a link to another file",
       [&](const std::string& temporary) { ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0); }, false},
      {"a FIFO",
       [&](const std::string& temporary) {
         ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
         fifo_reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fifo_reader, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target) << "untouched";
    ::unlink(path.c_str());
    ::unlink((path + ".tmp").c_str());
    c.make(path + ".tmp");
    Status written = WriteFileAtomically(path, "new", 0600, "test.write", "");
    EXPECT_EQ(written.ok(), c.written);
    EXPECT_EQ(Content(target), "untouched");
    EXPECT_EQ(fs::exists(path), c.written);
    if (c.written) {
      EXPECT_EQ(Content(path), "new");
    }
    if (fifo_reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(fifo_reader, &byte, 1), 0) << "the write went into the FIFO";
      ::close(fifo_reader);
      fifo_reader = -1;
    }
  }
}

}  // namespace
}  // namespace quarnelo::platform
