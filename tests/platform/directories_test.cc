/*
 * Exercises folder creation and exclusive file creation against the real filesystem. Each test
 * works in its own fresh scratch folder under /tmp, removed afterwards, so nothing one test makes
 * is seen by another. Expected failures are matched by errno, which the errors carry in their
 * win32 field.
 */
#include "platform/directories.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

namespace fs = std::filesystem;

class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-dirs-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern is a writable array and is copied to
    // scratch_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path scratch_;
};

TEST_F(DirectoriesTest, MakeDirectoriesTable) {
  std::ofstream(scratch_ / "file") << "x";
  struct Case {
    const char* name;
    std::string path;
    int expected_errno;  // 0: success
  };
  // The rows run in order on one tree: "existing" relies on "nested" having already made a/b.
  const Case cases[] = {
      {"nested", (scratch_ / "a/b/c").string(), 0},
      {"existing", (scratch_ / "a/b").string(), 0},
      {"repeated and trailing slashes", scratch_.string() + "//d///e/", 0},
      {"file in the way", (scratch_ / "file/sub").string(), ENOTDIR},
      {"file at the end", (scratch_ / "file").string(), ENOTDIR},
      {"empty", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status made = MakeDirectories(c.path, 0700, "t.mkdir", "Could not make");
    if (c.expected_errno == 0) {
      ASSERT_TRUE(made.ok()) << DescribeError(made.error());
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      ASSERT_TRUE(made.failed());
      EXPECT_EQ(made.error().code, "t.mkdir");
      EXPECT_EQ(made.error().win32, static_cast<std::uint32_t>(c.expected_errno));
    }
  }
  // Only the "nested" row made a, as a parent of a/b/c, so this shows parents get the requested
  // mode too.
  struct stat info {};
  ASSERT_EQ(::stat((scratch_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DirectoriesTest, CreateFileExclusivelyNeverReplaces) {
  const fs::path target = scratch_ / "key";
  // A umask that would take the owner's write bit: the file still gets exactly its mode.
  const mode_t umask_before = ::umask(0277);
  Result<bool> first = CreateFileExclusively(target.string(), "first", 0600, "t.create", "Create");
  ::umask(umask_before);
  // The umask is process-wide, so it is restored before this assertion can return early.
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // An existing file is a successful result holding false, not an error.
  Result<bool> second = CreateFileExclusively(target.string(), "second", 0600, "t.create", "Create");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One entry means that neither call left a temporary file beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_), fs::directory_iterator()), 1);

  Result<bool> missing_folder =
      CreateFileExclusively((scratch_ / "no/key").string(), "x", 0600, "t.create", "Create");
  ASSERT_TRUE(missing_folder.failed());
  EXPECT_EQ(missing_folder.error().win32, static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
}  // namespace quarnelo::platform
