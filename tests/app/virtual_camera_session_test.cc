// The virtual camera of a running engine over the control channel: its state and the start's
// refusals with their VirtualCameraChanged events, and the camera harness, as the camera service
// would, reading the program canvas of a colour scene while the preview changes and stops; and a
// preview that vanishes without a successor leaving the camera and the outputs on no canvas.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include "platform/folder_rule.h"
#include "platform/shared_memory.h"
#include "platform/shared_texture.h"
#include "camera_session_fixture.h"
#include "support/eventually.h"
#include "support/other_user.h"
#include "support/programs.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::test {
namespace {

constexpr char kTimedOut[] = "hresult=0x800705B4";

class VirtualCameraSessionTest : public CameraSessionTest {
 protected:
  void SetUp() override {
    CameraSessionTest::SetUp();
    // Test programs running side by side must not share the machine-wide frame texture.
    frame_name_ = "quarnelo-test-frame-" + std::to_string(::getpid());
    ::setenv("QUARNELO_TEST_CAMERA_FRAME_NAME", ("Global\\" + frame_name_).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
    CameraSessionTest::TearDown();
  }

  static std::string Sample(std::uint32_t width, std::uint32_t height) {
    return "hresult=0x00000000 width=" + std::to_string(width) + " height=" +
           std::to_string(height) + " pixel=0,0:0xFFFF0000 pixel=" + std::to_string(width - 1) +
           "," + std::to_string(height - 1) + ":0xFFFF0000\n";
  }
  // Samples of a loaded machine's late frames time out; every other one must be a whole red
  // frame of the canvas size. Returns how many were.
  static std::size_t RedSamples(const std::vector<std::string>& lines, std::uint32_t width,
                                std::uint32_t height) {
    std::size_t red = 0;
    for (const std::string& line : lines) {
      if (line.find(Sample(width, height)) != std::string::npos) {
        ++red;
      } else {
        EXPECT_NE(line.find(kTimedOut), std::string::npos) << line;
      }
    }
    return red;
  }
  static std::string Corners(std::uint32_t width, std::uint32_t height) {
    return "--pixel 0,0 --pixel " + std::to_string(width - 1) + "," + std::to_string(height - 1);
  }

  fs::path CameraRecord() const {
    return dir_ / "session" / "ZorviQuarnelo" / "virtual-cameras" /
           (std::string(virtual_camera::kMediaSourceClsidText) + ".json");
  }
  fs::path FrameTexture() const { return fs::path("/dev/shm") / frame_name_; }

  // The next VirtualCameraChanged whose state `matches`; earlier ones are skipped.
  static control::VirtualCameraState AwaitCamera(
      TestClient& client, const std::function<bool(const control::VirtualCameraState&)>& matches) {
    for (;;) {
      Result<control::Envelope> changed =
          client.AwaitEvent(control::Event::kVirtualCameraChanged, 30s);
      EXPECT_TRUE(changed.ok());
      if (!changed.ok()) return {};
      const control::VirtualCameraState& state = changed->event().virtual_camera_changed().state();
      if (matches(state)) return state;
    }
  }

  // A red colour scene previewed at `width` x `height`, waited for until the shell's view of the
  // canvas shows red: from then on every program frame is red.
  control::StartPreviewResponse PreviewRed(TestClient& client, std::uint32_t width,
                                           std::uint32_t height) {
    control::Request start;
    start.mutable_start_preview()->set_width(width);
    start.mutable_start_preview()->set_height(height);
    start.mutable_start_preview()->set_frames_per_second(30);
    control::StartPreviewResponse session = Ok(client, start).start_preview();
    auto reader = platform::SharedTexture::Open(session.shared_texture_name());
    EXPECT_TRUE(reader.ok());
    if (!reader.ok()) return session;
    bool red = false;
    for (int frame = 0; frame < 200 && !red; ++frame) {
      if (reader->Acquire(session.consumer_mutex_key(), 2000).failed()) break;
      const std::uint8_t* pixel = reader->pixels();  // BGRA
      red = pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 255 && pixel[3] == 255;
      EXPECT_TRUE(reader->Release(session.producer_mutex_key()).ok());
      if (!red) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(red);
    return session;
  }

  std::string frame_name_;
};

const control::Request kGetCamera = Simple([](control::Request& r) { r.mutable_get_virtual_camera(); });
const control::Request kStartCamera = Simple([](control::Request& r) { r.mutable_start_virtual_camera(); });
const control::Request kStopCamera = Simple([](control::Request& r) { r.mutable_stop_virtual_camera(); });
const control::Request kStopPreview = Simple([](control::Request& r) { r.mutable_stop_preview(); });

TEST_F(VirtualCameraSessionTest, StateAndTheStartsRefusals) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const control::VirtualCameraState camera = Ok(client, kGetCamera).get_virtual_camera().state();
  EXPECT_TRUE(camera.supported());
  EXPECT_FALSE(camera.source_registered());  // probed once, at start-up, before registration
  EXPECT_FALSE(camera.running());
  EXPECT_EQ(camera.display_name(), "Zorvi Quarnelo");
  EXPECT_EQ(camera.width(), 0u);

  Result<control::Response> refused = client.Call(kStartCamera);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error().code(), control::ERROR_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(refused->error().message(),
            "The virtual camera component is not installed; reinstall Zorvi Quarnelo");
  Result<control::Envelope> changed = client.AwaitEvent(control::Event::kVirtualCameraChanged);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->event().virtual_camera_changed().state().last_error(),
            refused->error().message());

  EXPECT_EQ(Ok(client, kStopCamera).stop_virtual_camera().state().last_error(), "");
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(VirtualCameraSessionTest, RegisteredButWithoutACanvas) {
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const control::Error refused = Refused(client, kStartCamera);
  EXPECT_EQ(refused.code(), control::ERROR_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(refused.message(), "The program canvas is not running");
  EXPECT_EQ(StopEngine(), 0);
  EXPECT_FALSE(fs::exists(CameraRecord()));
}

// The whole path: the program canvas of a previewed colour scene reaches a camera service through
// the registered library, follows the preview's size, and stops with it.
TEST_F(VirtualCameraSessionTest, TheCameraServiceReadsTheProgramCanvas) {
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  PreviewRed(client, 64, 36);

  const control::VirtualCameraState started =
      Ok(client, kStartCamera).start_virtual_camera().state();
  EXPECT_TRUE(started.running());
  EXPECT_EQ(started.width(), 64u);
  EXPECT_EQ(started.height(), 36u);
  EXPECT_EQ(started.frames_per_second(), 30u);
  AwaitCamera(client, [](const control::VirtualCameraState& s) { return s.running(); });
  std::vector<std::string> lines;
  ASSERT_EQ(RunHarness("read --frames 90 " + Corners(64, 36), &lines), 0);
  ASSERT_EQ(lines.size(), 90u);
  EXPECT_GE(RedSamples(lines, 64, 36), 30u);

  // A preview of another size restarts the camera on the new canvas.
  PreviewRed(client, 96, 54);
  AwaitCamera(client, [](const control::VirtualCameraState& s) { return s.running() && s.width() == 96; });
  lines.clear();
  ASSERT_EQ(RunHarness("read --frames 10 " + Corners(96, 54), &lines), 0);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_GE(RedSamples(lines, 96, 54), 3u);

  // The preview stops: so does the camera, which no longer lists itself.
  Ok(client, kStopPreview);
  const control::VirtualCameraState stopped =
      AwaitCamera(client, [](const control::VirtualCameraState& s) { return !s.running(); });
  EXPECT_EQ(stopped.last_error(), "The virtual camera stopped because the program canvas stopped");
  EXPECT_EQ(RunHarness("read --frames 1"), 3);
  EXPECT_FALSE(fs::exists(CameraRecord()));
  EXPECT_FALSE(fs::exists(FrameTexture()));

  // Running again, then shut down with the camera on: nothing is left behind.
  PreviewRed(client, 64, 36);
  EXPECT_TRUE(Ok(client, kStartCamera).start_virtual_camera().state().running());
  EXPECT_TRUE(fs::exists(CameraRecord()));
  EXPECT_TRUE(fs::exists(FrameTexture()));
  EXPECT_EQ(StopEngine(), 0);
  EXPECT_FALSE(fs::exists(CameraRecord()));
  EXPECT_FALSE(fs::exists(FrameTexture()));
}

// A preview that vanishes without a successor leaves the camera and the outputs on no canvas: a
// start refused after it ended the running session, and the stop of a session whose render loop
// had ended by itself (the engine's compositor made to fail, so the stop answers false).
TEST_F(VirtualCameraSessionTest, AVanishedPreviewLeavesNoCanvasBehind) {
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  control::Request start;
  start.mutable_start_preview()->set_width(64);
  start.mutable_start_preview()->set_height(36);
  start.mutable_start_preview()->set_frames_per_second(30);
  control::Request refused_start = start;
  refused_start.mutable_start_preview()->set_width(15);
  control::Request record;
  record.mutable_start_recording();
  struct Case {
    const char* what;
    bool loop_fails;
    std::function<void(TestClient&)> vanish;
  };
  const Case cases[] = {
      {"a refused start", false,
       [&](TestClient& client) { Refused(client, refused_start); }},
      {"a stop after the loop ended", true,
       [this](TestClient& client) {
         // The loop reports its end once it has ended; a stop before that would find it running.
         ASSERT_TRUE(Eventually([this] { return HasRecord("compositor_failed"); }, 20s));
         EXPECT_FALSE(Ok(client, kStopPreview).stop_preview().stopped());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loop_fails) ::setenv("QUARNELO_TEST_FAIL_COMPOSITOR", "1", 1);
    ASSERT_NO_FATAL_FAILURE(StartEngine(c.loop_fails ? "failing" : "engine"));
    ::unsetenv("QUARNELO_TEST_FAIL_COMPOSITOR");
    TestClient client = Connected();
    Ok(client, start);
    ASSERT_TRUE(Ok(client, kStartCamera).start_virtual_camera().state().running());

    c.vanish(client);
    // Earlier changes (the canvas before the start) also show a camera not running.
    const control::VirtualCameraState stopped = AwaitCamera(
        client, [](const control::VirtualCameraState& s) { return !s.last_error().empty(); });
    EXPECT_FALSE(stopped.running());
    EXPECT_EQ(stopped.last_error(), "The virtual camera stopped because the program canvas stopped");
    EXPECT_EQ(Refused(client, kStartCamera).message(), "The program canvas is not running");
    EXPECT_EQ(Refused(client, record).message(), "No preview session is running to record from");
    EXPECT_EQ(StopEngine(), 0);
  }
}

// Without the test's fixed name the engine publishes its frame texture under a name nobody can
// know beforehand, listed in the camera record the library reads. Objects another user made first
// under the names anybody can compute (the shared stem, and the stem with this user's id), private
// or open to all, stop neither the camera nor a camera service reading it, before and after a
// restart under a new name. The squatted names are this user's on the whole machine, so the test
// makes them in a /dev/shm of its own.
TEST_F(VirtualCameraSessionTest, NamesAnotherUserTookFirstDoNotBlockTheCamera) {
  if (!InPrivateSharedMemoryFolder()) return RunInPrivateSharedMemoryFolder();
  ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
  const OtherAccount squatter = *OtherUser();
  const std::string per_user = std::string(virtual_camera::kSharedFrameObjectPrefix) + std::to_string(::geteuid());
  const std::string squatted[] = {"/" + per_user, "/" + per_user.substr(0, per_user.rfind('.'))};
  for (const std::string& name : squatted) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    const bool made = ::fchown(fd, squatter.uid, squatter.gid) == 0 && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    ASSERT_TRUE(made) << name;
  }
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  PreviewRed(client, 64, 36);

  std::string previous;
  for (const mode_t mode : {mode_t{0600}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    for (const std::string& name : squatted) {
      const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0) << name;
      EXPECT_EQ(::fchmod(fd, mode), 0);
      ::close(fd);
    }
    ASSERT_TRUE(Ok(client, kStartCamera).start_virtual_camera().state().running());
    std::ifstream file(CameraRecord());
    const auto record = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("frame") && record["frame"].is_string());
    const std::string frame = record["frame"];
    EXPECT_EQ(frame.rfind("Global\\" + per_user + ".", 0), 0u) << frame;
    EXPECT_NE(frame, previous);
    std::vector<std::string> lines;
    ASSERT_EQ(RunHarness("read --frames 30 " + Corners(64, 36), &lines), 0);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_GE(RedSamples(lines, 64, 36), 10u);
    Ok(client, kStopCamera);
    EXPECT_FALSE(fs::exists("/dev/shm" + platform::SharedMemoryObjectName(frame)));
    previous = frame;
  }
  EXPECT_EQ(StopEngine(), 0);
}

// The session folder (XDG_RUNTIME_DIR) and the camera's folder in it, judged by the folder rule:
// at 0775 with the user's private group the camera starts and a camera service reads it (the
// library believes the record there too); with a shared group, or of another user, the start is
// refused with the folder and the fix that fits its owner in the reply, in the camera's state and
// in the engine's log. The engine starts on a session folder already refused: its probe at
// start-up must not turn the refusal into "no user session".
TEST_F(VirtualCameraSessionTest, TheSessionAndCameraFoldersFollowTheFolderRule) {
  if (const std::string why = WhyNotRootForOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  if (!platform::IsPrivateGroup(::getegid(), ::geteuid())) GTEST_SKIP() << "this user has no private group here";
  ::unsetenv("QUARNELO_TEST_CAMERA_FRAME_NAME");  // the library reads the record
  const OtherAccount other = *OtherUser();
  const std::string session = (dir_ / "session").string();
  const std::string camera = session + "/ZorviQuarnelo";
  const auto chmod_fix = [](const std::string& folder) {
    return "; run `chmod go-w " + platform::ShellQuoted(folder) + "`";
  };
  const std::string theirs = "; ask root to give it to you, or set XDG_RUNTIME_DIR to a folder of your own";
  struct Case {
    const char* what;
    std::string folder;
    uid_t owner;
    gid_t group;
    std::string fix;  // empty: accepted
  };
  const Case cases[] = {
      {"the session folder, a shared group", session, ::geteuid(), other.gid, chmod_fix(session)},
      {"the session folder, the user's private group", session, ::geteuid(), ::getegid(), ""},
      {"the session folder of another user", session, other.uid, other.gid, theirs},
      {"the camera's folder, the user's private group", camera, ::geteuid(), ::getegid(), ""},
      {"the camera's folder, a shared group", camera, ::geteuid(), other.gid, chmod_fix(camera)},
      {"the camera's folder of another user", camera, other.uid, other.gid, theirs},
  };
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  std::optional<TestClient> client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(session);
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    if (c.folder != session) {
      ASSERT_EQ(::mkdir(c.folder.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0775), 0);
    if (!client) {
      ASSERT_NO_FATAL_FAILURE(StartEngine());
      client.emplace(Connected());
      Ok(*client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
      PreviewRed(*client, 64, 36);
    }
    if (c.fix.empty()) {
      EXPECT_TRUE(Ok(*client, kStartCamera).start_virtual_camera().state().running());
      EXPECT_EQ(RunHarness("read --frames 3"), 0);
      Ok(*client, kStopCamera);
      continue;
    }
    const std::string refusal = Refused(*client, kStartCamera).message();
    EXPECT_THAT(refusal, ::testing::StartsWith("Linux could not start the Zorvi Quarnelo virtual camera: " +
                                               c.folder + " (owner "));
    EXPECT_THAT(refusal, ::testing::EndsWith(c.fix));
    EXPECT_EQ(Ok(*client, kGetCamera).get_virtual_camera().state().last_error(), refusal);
    EXPECT_TRUE(Eventually([&] {
      for (const Json& record : LogRecords()) {
        if (record.value("event", "") == "start_refused" &&
            record.value("message", "").starts_with(refusal + " (win32=")) {
          return true;
        }
      }
      return false;
    }));
    EXPECT_FALSE(fs::exists(CameraRecord()));
  }
  EXPECT_EQ(StopEngine(), 0);
}

// A camera service already reading when the camera is stopped: its requests time out from then
// on, none delivers another frame.
TEST_F(VirtualCameraSessionTest, AReaderOfAStoppedCameraTimesOut) {
  ASSERT_EQ(RunHarness("register " + ProgramPath("quarnelo-virtual-camera-source.so")), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  PreviewRed(client, 64, 36);
  ASSERT_TRUE(Ok(client, kStartCamera).start_virtual_camera().state().running());

  std::FILE* pipe = ::popen((Harness() + " read --frames 45 " + Corners(64, 36) + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char buffer[1024];
  std::size_t read_before_stop = 0;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    lines.emplace_back(buffer);
    if (read_before_stop == 0 && RedSamples(lines, 64, 36) == 5) {
      const control::VirtualCameraState state = Ok(client, kStopCamera).stop_virtual_camera().state();
      EXPECT_FALSE(state.running());
      EXPECT_EQ(state.last_error(), "");
      read_before_stop = lines.size();
    }
  }
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(lines.size(), 45u);
  ASSERT_GT(read_before_stop, 0u);
  // Frames written before the stop may still be read in flight; then every request times out.
  std::size_t last_sample = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kTimedOut) == std::string::npos) last_sample = i;
  }
  EXPECT_LT(last_sample + 10, lines.size());
  EXPECT_GE(RedSamples(lines, 64, 36), 5u);
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
