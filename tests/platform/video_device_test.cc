#include "platform/video_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

// A temporary folder holding a video node (major 81, a minor no camera uses, so opening it
// read-write fails, but only after the check let it through), a FIFO and a regular file, the
// last two watched for opens with inotify. Making device nodes needs root.
class SystemVideoDeviceOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnelo-video-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    if (::mknod(Path("video0").c_str(), S_IFCHR | 0600, makedev(81, 255)) != 0) {
      GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    }
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_, 0);
    for (const char* watched : {"fifo", "file"}) {
      ASSERT_GE(::inotify_add_watch(inotify_, Path(watched).c_str(), IN_OPEN), 0) << watched;
    }
  }
  void TearDown() override {
    if (inotify_ >= 0) ::close(inotify_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::string Path(const char* name) const { return (folder_ / name).string(); }

  // Open events on the watched files since the last call (the kernel merges repeats not yet read).
  int OpensSeen() const {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::filesystem::path folder_;
  int inotify_ = -1;
};

TEST_F(SystemVideoDeviceOpenerTest, RefusesWhatIsNotAVideoNodeWithoutOpeningIt) {
  struct Case {
    const char* name;
    std::uint32_t win32;
  };
  const Case cases[] = {{"fifo", ENODEV}, {"file", ENODEV}, {".", ENODEV}, {"missing", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = SystemVideoDeviceOpener().Open(Path(c.name));
    ASSERT_TRUE(device.failed());
    EXPECT_EQ(device.error().code, "video.open");
    EXPECT_EQ(device.error().win32, c.win32);
    EXPECT_EQ(OpensSeen(), 0);
  }
}

// The camera's path is a link swapped back and forth between the video node and a FIFO while
// the opener runs: whatever the timing, the FIFO is never opened.
TEST_F(SystemVideoDeviceOpenerTest, APathSwappedToAFifoIsNeverOpened) {
  const std::string link = Path("camera"), staged = Path("camera.next");
  ASSERT_EQ(::symlink("video0", link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool video = false; !stop.load(std::memory_order_relaxed); video = !video) {
      if (::symlink(video ? "video0" : "fifo", staged.c_str()) == 0) (void)::rename(staged.c_str(), link.c_str());
    }
  });
  // The node's own open fails with something else than the refusal's ENODEV where no video driver
  // serves it, and only then can the two targets be told apart by the opener's error.
  const int node = ::open(Path("video0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int node_errno = node < 0 ? errno : 0;
  if (node >= 0) ::close(node);
  const bool told_apart = node_errno != ENODEV;
  // A loaded machine may leave the swapper unscheduled for a long stretch of the opener's loop, so
  // the loop goes on until both targets were met (a generous cap ends it if the swap never lands).
  int refused_as_other = 0, reached_the_node = 0;
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 3000 || refused_as_other == 0 || (told_apart && reached_the_node == 0); ++i) {
    if (std::chrono::steady_clock::now() > cap) break;
    auto device = SystemVideoDeviceOpener().Open(link);
    ASSERT_TRUE(device.failed()) << "no driver serves the node";
    (device.error().win32 == ENODEV ? refused_as_other : reached_the_node)++;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(OpensSeen(), 0);
  // Both targets were met, so the swap did race the opener.
  EXPECT_GT(refused_as_other, 0);
  if (told_apart) {
    EXPECT_GT(reached_the_node, 0);
  }
}

}  // namespace
}  // namespace quarnelo::platform
