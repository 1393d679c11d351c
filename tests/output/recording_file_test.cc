/*
 * Checks the two steps from a requested name to an open recording: ResolveRecordingName turns text
 * into a relative name or an error, and CreateRecordingFile makes such a name as a new file
 * beneath a folder. The name tests touch no disk and share one fixed local time, while the
 * RecordingFolder tests work in a real directory tree wiped before and after each of them.
 * Failures are told apart by code and by the win32 field, which holds an errno value here, or 0
 * when a naming or folder rule refused.
 */
#include "output/recording_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quarnelo::output {
namespace {

namespace fs = std::filesystem;

std::tm FixedTime() {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 5 January 2026, 07:08:09. Month to
  // second are all single digits, so a missing zero pad would show.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  return local;
}

class RecordingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's tree.
    root_ = fs::temp_directory_path() /
            ("quarnelo-recfile-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // SetUp creates neither root_ nor the folder, so CreateRecordingFile has to make both levels
    // unless a test does so first.
    folder_ = (root_ / "recordings").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string folder_;
};

TEST(RecordingNameTest, NamesAreResolvedOrRefused) {
  struct Case {
    std::string_view given;
    std::string_view want;  // empty: refused with "output.path"
  };
  // Only a last component without a dot gains ".mp4": "sub.d/clip" does although its folder has a
  // dot, and "clip." does not. The explicit length 9 keeps the bytes behind the embedded NUL,
  // where a plain literal would end after "cl".
  const Case cases[] = {
      {"", "recording-20260105-070809.mp4"},
      {"clip", "clip.mp4"},
      {"clip.mkv", "clip.mkv"},
      {"clip.", "clip."},
      {"sub\\clip.mp4", "sub/clip.mp4"},
      {"sub/clip", "sub/clip.mp4"},
      {"sub.d/clip", "sub.d/clip.mp4"},
      {"..\\clip.mp4", ""},
      {"a..b.mp4", ""},
      {"D:\\clip.mp4", ""},
      {"D:clip.mp4", ""},
      {"\\clip.mp4", ""},
      {"\\\\server\\share\\clip.mp4", ""},
      {"/clip.mp4", ""},
      {std::string_view("cl\0ip.mp4", 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given));
    auto name = ResolveRecordingName(c.given, FixedTime());
    if (c.want.empty()) {
      ASSERT_TRUE(name.failed());
      EXPECT_EQ(name.error().code, "output.path");
      EXPECT_EQ(name.error().message, "Recordings are written only inside the recordings folder");
      EXPECT_EQ(name.error().win32, 0U);
    } else {
      ASSERT_TRUE(name.ok()) << name.error().code;
      EXPECT_EQ(name.value(), c.want);
    }
  }
}

TEST(RecordingNameTest, NamesAreBoundedBeforeTheyAreRead) {
  // The four bytes taken off make room for ".mp4", so the total is exactly the limit and nothing
  // needs to be appended.
  const std::string longest = std::string(kMaxRecordingNameBytes - 4, 'c') + ".mp4";
  auto name = ResolveRecordingName(longest, FixedTime());
  ASSERT_TRUE(name.ok()) << name.error().code;
  EXPECT_EQ(name.value(), longest);
  // Over the bound the length decides, also for a name the folder rule would refuse.
  for (const std::string& given : {"x" + longest, "/" + longest}) {
    auto refused = ResolveRecordingName(given, FixedTime());
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, "output.file_name_too_long");
    EXPECT_EQ(refused.error().message, "A recording file name can be at most 4096 bytes long");
  }
}

TEST(RecordingNameTest, TimestampsAreZeroPadded) {
  // The pattern receives year, month, day, hour, minute and second in that order; tm_mon 0 has to
  // come out as 01.
  EXPECT_EQ(TimestampedFileName("replay-%04u%02u%02u-%02u%02u%02u.mp4", FixedTime()),
            "replay-20260105-070809.mp4");
}

TEST_F(RecordingFolder, CreatesTheFolderAndANewFileOnly) {
  auto file = CreateRecordingFile(folder_, "clip.mp4");
  ASSERT_TRUE(file.ok()) << file.error().code;
  // Four bytes on disk let the size check at the end tell an untouched file from one that was
  // truncated.
  ASSERT_EQ(::write(file->get(), "data", 4), 4);

  // An existing name is never overwritten: a second start in the same second must not destroy
  // the first recording.
  auto again = CreateRecordingFile(folder_, "clip.mp4");
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "output.file");
  EXPECT_EQ(again.error().win32, static_cast<std::uint32_t>(EEXIST));
  EXPECT_EQ(fs::file_size(fs::path(folder_) / "clip.mp4"), 4U);
}

TEST_F(RecordingFolder, SubfoldersMustExistAndStayInside) {
  fs::create_directories(fs::path(folder_) / "sub");
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", fs::path(folder_) / "escape");
  // A relative target is resolved from the directory holding the link, so "alias" and "absolute"
  // reach the same folder and differ only in how the link is written.
  fs::create_directory_symlink("sub", fs::path(folder_) / "alias");
  fs::create_directory_symlink(fs::path(folder_) / "sub", fs::path(folder_) / "absolute");
  std::ofstream(root_ / "outside" / "target.mp4") << "keep";
  fs::create_symlink(root_ / "outside" / "target.mp4", fs::path(folder_) / "link.mp4");

  struct Case {
    std::string_view name;
    std::string_view code;  // empty: created
    int win32;
  };
  const Case cases[] = {
      {"sub/clip.mp4", "", 0},
      {"missing/clip.mp4", "output.file", ENOENT},
      {"escape/clip.mp4", "output.path", 0},
      {"alias/inner.mp4", "", 0},  // a relative link that stays inside is an ordinary folder
      {"absolute/inner.mp4", "output.path", 0},  // an absolute link is never resolved beneath
      {"link.mp4", "output.file", EEXIST},  // a final link is never followed
  };
  // Order matters a little: alias/inner.mp4 really creates sub/inner.mp4, so following the
  // absolute link afterwards would end in EEXIST instead of the expected "output.path".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto file = CreateRecordingFile(folder_, std::string(c.name));
    if (c.code.empty()) {
      EXPECT_TRUE(file.ok()) << file.error().code;
      continue;
    }
    ASSERT_TRUE(file.failed());
    EXPECT_EQ(file.error().code, c.code);
    EXPECT_EQ(file.error().win32, static_cast<std::uint32_t>(c.win32));
  }
  // An error alone is not enough: the escape attempt must leave no file outside, and the link's
  // target must still hold the four bytes of "keep".
  EXPECT_FALSE(fs::exists(root_ / "outside" / "clip.mp4"));
  EXPECT_EQ(fs::file_size(root_ / "outside" / "target.mp4"), 4U);
}

// Recordings are the user's alone whatever the umask: a permissive one (000) must not open the
// folder or the files to other users.
TEST_F(RecordingFolder, NewFoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // otherwise leave the test with 000 still in force.
  const mode_t previous = ::umask(0);
  auto file = CreateRecordingFile(folder_, "open.mp4");
  ::umask(previous);
  ASSERT_TRUE(file.ok());
  struct stat info{};
  ASSERT_EQ(::fstat(file->get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // The call created both levels, so the parent is held to 0700 as well as the recordings folder.
  for (const fs::path& folder : {root_, fs::path(folder_)}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
  }
}

}  // namespace
}  // namespace quarnelo::output
