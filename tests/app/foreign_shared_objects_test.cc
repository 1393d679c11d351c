// A real engine beside FIFOs left under the names it sweeps in the shared memory folder, which
// every user can write: the preview and studio textures at start-up, the camera's frame texture
// when the camera starts. Opening a FIFO for reading waits for a writer, so one open of such an
// entry keeps the engine from starting or from answering. The FIFOs are made in a /dev/shm of the
// test's own (a private mount namespace), so no other engine of the machine meets them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "camera_session_fixture.h"
#include "render/preview_renderer.h"
#include "support/fifo_watch.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::test {
namespace {

constexpr char kInPrivateFolder[] = "QUARNELO_TEST_PRIVATE_SHM";
constexpr uid_t kOtherUser = 65534;  // nobody

// Runs `command` through the shell; its exit code, or -1 when it did not exit.
int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ForeignSharedObjectsTest : public CameraSessionTest {
 protected:
  void SetUp() override {
    CameraSessionTest::SetUp();
    // The folder is the test's own: the engine picks and sweeps its camera names as in a session.
    ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
  }

  // Runs this test again in a private mount namespace over a tmpfs of its own at /dev/shm, and
  // fails when that run fails; skips when this machine cannot give it one.
  static void RunInPrivateSharedMemoryFolder() {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "a /dev/shm of the test's own and objects of another user need root";
    }
    const std::string isolate =
        "unshare --mount --propagation private -- /bin/sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
        "exec \"$0\" \"$@\"'";
    if (RunShell(isolate + " /bin/true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "this machine refuses a private mount namespace (unshare -m) or a tmpfs on /dev/shm";
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    EXPECT_EQ(RunShell(std::string(kInPrivateFolder) + "=1 " + isolate + " " + fs::read_symlink("/proc/self/exe").string() +
                  " --gtest_filter=" + filter),
              0)
        << "the run in the private /dev/shm failed; its output is above";
  }
  static bool InPrivateSharedMemoryFolder() { return std::getenv(kInPrivateFolder) != nullptr; }

};

const control::Request kStartCamera = Simple([](control::Request& r) { r.mutable_start_virtual_camera(); });
const control::Request kGetCamera = Simple([](control::Request& r) { r.mutable_get_virtual_camera(); });

// Another user's FIFOs, readable by all or by all writable, and FIFOs of the engine's own user,
// under each prefix the engine sweeps: none is opened, none is removed, and the engine starts,
// answers, starts the camera and shuts down as it does without them.
TEST_F(ForeignSharedObjectsTest, FifosUnderTheSweptNamesHoldNothingUp) {
  if (!InPrivateSharedMemoryFolder()) return RunInPrivateSharedMemoryFolder();
  struct Fifo {
    std::string name;
    uid_t owner;  // -1: the engine's user
    mode_t mode;
  };
  const std::string preview(render::PreviewRenderer::kPreviewPrefix);
  const std::string studio(render::PreviewRenderer::kStudioPrefix);
  const std::string frame(virtual_camera::kSharedFrameObjectPrefix);
  const Fifo fifos[] = {
      {preview + "x", kOtherUser, 0644},
      {studio + "x", kOtherUser, 0666},
      {frame + "x", kOtherUser, 0666},
      {frame + std::to_string(::geteuid()) + ".x", kOtherUser, 0644},
      {preview + "own", static_cast<uid_t>(-1), 0600},
      {studio + "own", static_cast<uid_t>(-1), 0600},
      {frame + "own", static_cast<uid_t>(-1), 0600},
  };
  std::vector<std::string> paths;
  for (const Fifo& fifo : fifos) {
    const std::string path = "/dev/shm/" + fifo.name;
    ASSERT_EQ(::mkfifo(path.c_str(), fifo.mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), fifo.mode), 0) << path;
    if (fifo.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(path.c_str(), fifo.owner, fifo.owner), 0) << path;
    }
    paths.push_back(path);
  }
  FifoWatch watch(paths);

  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  EXPECT_TRUE(Ok(client, kGetCamera).get_virtual_camera().state().supported());
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  control::Request start_preview;
  start_preview.mutable_start_preview()->set_width(64);
  start_preview.mutable_start_preview()->set_height(36);
  start_preview.mutable_start_preview()->set_frames_per_second(30);
  Ok(client, start_preview);
  EXPECT_TRUE(Ok(client, kStartCamera).start_virtual_camera().state().running());
  EXPECT_EQ(RunHarness("read --frames 3"), 0);
  EXPECT_TRUE(engine_->Signal(SIGTERM));
  EXPECT_EQ(engine_->Wait(20s).value_or(-1), 0);  // StopEngine's bound

  EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << "the engine opened these FIFOs";
  for (const std::string& path : paths) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
}

}  // namespace
}  // namespace quarnelo::test
