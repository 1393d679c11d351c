// A real engine beside entries another user made under the names it sweeps in the shared memory
// folder, which every user can write: the preview and studio textures at start-up, the camera's
// frame texture while the camera runs. Opening a FIFO for reading waits for a writer, so one open
// of such an entry keeps the engine from starting or from answering; and a million entries make
// any walk of the folder take seconds. The entries are made in a /dev/shm of the test's own (a
// private mount namespace), so no other engine of the machine meets them.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_session_fixture.h"
#include "platform/shared_texture.h"
#include "render/preview_renderer.h"
#include "support/eventually.h"
#include "support/fifo_watch.h"
#include "support/other_user.h"
#include "support/process_state.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::test {
namespace {

// The account that plays "another user" here; these tests run only where there is one (as root).
const OtherAccount& Other() {
  static const OtherAccount other = OtherUser().value();
  return other;
}

class ForeignSharedObjectsTest : public CameraSessionTest {
 protected:
  void SetUp() override {
    CameraSessionTest::SetUp();
    // The folder is the test's own: the engine picks and sweeps its camera names as in a session.
    ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
  }

  // The time `request` takes to be answered; it must succeed.
  static std::chrono::steady_clock::duration Timed(TestClient& client, const control::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    Ok(client, request, 60s);
    return std::chrono::steady_clock::now() - start;
  }
  static long long Ms(std::chrono::steady_clock::duration taken) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
  }

};

// The engine's camera thread (named "virtual-camera"), or "" when it runs none.
std::string CameraThread(pid_t engine) {
  const fs::path tasks = "/proc/" + std::to_string(engine) + "/task";
  std::error_code error;
  for (fs::directory_iterator task(tasks, error), end; !error && task != end; task.increment(error)) {
    if (ReadTaskFile((task->path() / "comm").string()) == "virtual-camera\n") return task->path().string();
  }
  return {};
}

// The time the camera thread has spent on a processor or waiting in a run queue for one, in tenths
// of a second: it grows while the thread sweeps, also on a machine loaded far past its cores, and
// stops once the sweep has ended (the thread waits for the stop) or blocks.
long long CameraThreadWork(pid_t engine) {
  const std::string thread = CameraThread(engine);
  std::istringstream schedstat(ReadTaskFile(thread + "/schedstat"));
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (thread.empty() || !(schedstat >> running >> waiting)) return -1;
  return static_cast<long long>((running + waiting) / 100'000'000);
}

// How far the engine's walk of the shared memory folder has read: the offset of its descriptor of
// the folder, for a failure to report.
std::string WalkPosition(pid_t engine) {
  const fs::path fds = "/proc/" + std::to_string(engine) + "/fd";
  std::error_code error;
  for (fs::directory_iterator fd(fds, error), end; !error && fd != end; fd.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd->path(), unreadable) != "/dev/shm") continue;
    const std::string info = ReadTaskFile("/proc/" + std::to_string(engine) + "/fdinfo/" +
                                          fd->path().filename().string());
    return "its walk of /dev/shm is at offset " + info.substr(0, info.find('\n'));
  }
  return "no walk of /dev/shm runs";
}

const control::Request kStartCamera = Simple([](control::Request& r) { r.mutable_start_virtual_camera(); });
const control::Request kGetCamera = Simple([](control::Request& r) { r.mutable_get_virtual_camera(); });

// Another user's FIFOs, readable by all or by all writable, and FIFOs of the engine's own user,
// under each prefix the engine sweeps: none is opened, none is removed, and the engine starts,
// answers, starts the camera and shuts down as it does without them.
TEST_F(ForeignSharedObjectsTest, FifosUnderTheSweptNamesHoldNothingUp) {
  if (!InPrivateSharedMemoryFolder()) return RunInPrivateSharedMemoryFolder();
  struct Fifo {
    std::string name;
    bool theirs;  // another user's, else the engine's user's
    mode_t mode;
  };
  const std::string preview(render::PreviewRenderer::kPreviewPrefix);
  const std::string studio(render::PreviewRenderer::kStudioPrefix);
  const std::string frame(virtual_camera::kSharedFrameObjectPrefix);
  const Fifo fifos[] = {
      {preview + "x", true, 0644},
      {studio + "x", true, 0666},
      {frame + "x", true, 0666},
      {frame + std::to_string(::geteuid()) + ".x", true, 0644},
      {preview + "own", false, 0600},
      {studio + "own", false, 0600},
      {frame + "own", false, 0600},
  };
  std::vector<std::string> paths;
  for (const Fifo& fifo : fifos) {
    const std::string path = "/dev/shm/" + fifo.name;
    ASSERT_EQ(::mkfifo(path.c_str(), fifo.mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), fifo.mode), 0) << path;
    if (fifo.theirs) {
      ASSERT_EQ(::chown(path.c_str(), Other().uid, Other().gid), 0) << path;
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

// Another user can make millions of entries in the shared memory folder under the camera's
// prefix, and the sweep of dead engines' frame objects must look at each: a camera start (and a
// stop) beside a million of them answers in the time it takes beside none, and the sweep still
// removes a dead engine's object that lies beyond them while the camera runs.
TEST_F(ForeignSharedObjectsTest, AMillionEntriesDoNotHoldUpTheCamera) {
  if (!InPrivateSharedMemoryFolder()) return RunInPrivateSharedMemoryFolder();
  constexpr int kEntries = 1'000'000;
  const control::Request stop_camera = Simple([](control::Request& r) { r.mutable_stop_virtual_camera(); });
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request start_preview;
  start_preview.mutable_start_preview()->set_width(64);
  start_preview.mutable_start_preview()->set_height(36);
  start_preview.mutable_start_preview()->set_frames_per_second(30);
  Ok(client, start_preview);
  // The usual times, on this machine in this run.
  std::chrono::steady_clock::duration usual_start{}, usual_stop{};
  for (int i = 0; i < 3; ++i) {
    usual_start = std::max(usual_start, Timed(client, kStartCamera));
    usual_stop = std::max(usual_stop, Timed(client, stop_camera));
  }

  // Frame objects that engines which died left before and after (in either order of the folder's
  // listing, one lies beyond) a million entries of another user: a million names of one file of
  // theirs, which are quicker to make than files and which a walk looks at one by one all the same.
  const auto leave_abandoned = [](const std::string& name) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(platform::SharedTexture::Create("Global\\" + name, 16, 16).ok() ? 0 : 1);
    int status = 0;
    return dead > 0 && ::waitpid(dead, &status, 0) == dead && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string own = std::string(virtual_camera::kSharedFrameObjectPrefix) + std::to_string(::geteuid()) + ".";
  const std::string abandoned[] = {own + "0123456789abcdef0123456789abcdef", own + "fedcba9876543210fedcba9876543210"};
  ASSERT_TRUE(leave_abandoned(abandoned[0]));
  const std::string prefix = std::string("/dev/shm/") + virtual_camera::kSharedFrameObjectPrefix;
  const OtherAccount& other = Other();  // looked up before fork: the child makes system calls only
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other.gid, other.gid, other.gid) != 0 ||
        ::setresuid(other.uid, other.uid, other.uid) != 0) {
      ::_exit(90);
    }
    const std::string first = prefix + "x";
    const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(91);
    ::close(fd);
    char name[64];
    for (int i = 1; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "%sx%d", prefix.c_str(), i);
      if (::link(first.c_str(), name) != 0) ::_exit(92);
    }
    ::_exit(0);
  }
  // Making them takes tens of seconds on a busy machine, and the engine closes a client that stops
  // reading what it sends (heartbeats, audio levels) for that long.
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(maker, &status, WNOHANG)) == 0) {
    Discard(client);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ended, maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(leave_abandoned(abandoned[1]));

  // A bound that only says the walk did not run on the request's path: generous against the usual
  // time, far below the seconds a walk past a million entries takes.
  const auto bound = [](std::chrono::steady_clock::duration usual) { return 10 * usual + 2s; };
  const auto crowded_start = Timed(client, kStartCamera);
  EXPECT_LT(crowded_start, bound(usual_start)) << Ms(crowded_start) << " ms against a usual " << Ms(usual_start) << " ms";
  // The walk past a million entries takes as long as the machine's load makes it: it is judged by
  // its progress, and fails once the camera thread stopped working with an object still there.
  const pid_t engine = engine_->pid();
  for (const std::string& name : abandoned) {
    EXPECT_TRUE(EventuallyWhileProgressing([&] { Discard(client); return !fs::exists("/dev/shm/" + name); },
                                           [&] { return CameraThreadWork(engine); }, 60s))
        << "the sweep left a dead engine's frame object " << name << "; " << WalkPosition(engine);
  }
  EXPECT_EQ(RunHarness("read --frames 3"), 0);
  // A stop while a walk runs ends the walk rather than wait for it.
  Ok(client, stop_camera);
  Ok(client, kStartCamera);
  const auto crowded_stop = Timed(client, stop_camera);
  EXPECT_LT(crowded_stop, bound(usual_stop)) << Ms(crowded_stop) << " ms against a usual " << Ms(usual_stop) << " ms";
  // The engine's stop, too, lasts as long as the load makes it, while the engine works.
  ASSERT_TRUE(engine_->Signal(SIGINT));
  std::optional<int> status_at_end;
  const std::string stat = "/proc/" + std::to_string(engine) + "/stat";
  EXPECT_TRUE(EventuallyWhileProgressing([&] { return (status_at_end = engine_->Wait(1ms)).has_value(); },
                                         [&] { return TaskCpuSeconds(stat); }, 60s))
      << "the engine stopped working before it ended";
  EXPECT_EQ(status_at_end, std::optional<int>(0));
}

}  // namespace
}  // namespace quarnelo::test
