// The runtime on real shared memory and a real session camera list.
#include "virtual_camera/runtime.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include "camera_fixture.h"
#include "core/text.h"
#include "platform/folder_rule.h"
#include "platform/render_device.h"
#include "platform/texture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "virtual_camera/source/camera_record.h"
#include "virtual_camera/virtual_camera.h"

namespace quarnelo::virtual_camera {
namespace {

using test::FrameWriter;
using test::ScopedEnv;
using test::TempFolder;

constexpr std::uint32_t kWidth = 32;
constexpr std::uint32_t kHeight = 18;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameWriter::RemoveLeftover();
    device_ = std::move(platform::RenderDevice::Create({1, false})).value();
  }
  void TearDown() override { FrameWriter::RemoveLeftover(); }

  std::string RecordPath() const {
    return session_.path() + "/ZorviQuarnelo/virtual-cameras/" + kMediaSourceClsidText + ".json";
  }
  std::unique_ptr<platform::Texture> Frame(std::uint32_t bgra, std::uint32_t width = kWidth) {
    auto texture = std::move(device_->CreateTexture(platform::TextureFormat::kBgra8, width, kHeight, "t", "t")).value();
    auto* pixels = reinterpret_cast<std::uint32_t*>(texture->data());
    std::fill(pixels, pixels + std::size_t{width} * kHeight, bgra);
    return texture;
  }
  // The texture as a reader sees it: the colour of its first pixel after taking key 1, or 0 when
  // no frame came within about 100 ms. It polls: ThreadSanitizer does not follow the timed wait on
  // the shared mutex, and this program also runs under it.
  static std::uint32_t ReadFrame(platform::SharedTexture& reader) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto acquired = reader.Acquire(1, 0);
      if (acquired.ok() && *acquired != platform::KeyedMutexAcquire::kTimeout) {
        const std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(reader.pixels());
        EXPECT_TRUE(reader.Release(0).ok());
        return first;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  TempFolder session_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", session_.path()};
  std::unique_ptr<platform::RenderDevice> device_;
  quarnelo::testing::CapturedLog log_;
};

TEST_F(RuntimeTest, StartListsTheCameraAndPublishesTheTexture) {
  auto runtime = CreateRuntime();
  EXPECT_TRUE(runtime->Probe().supported);
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 60).ok());
  ASSERT_TRUE(runtime->Start(device_.get(), 640, 360, 30).ok());  // started: nothing changes

  std::ifstream file(RecordPath());
  const auto record = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["name"], "Zorvi Quarnelo");
  EXPECT_EQ(record["clsid"], kMediaSourceClsidText);
  EXPECT_EQ(record["pid"], ::getpid());
  struct stat info {};
  ASSERT_EQ(::stat(RecordPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((session_.path() + "/ZorviQuarnelo/virtual-cameras").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto reader = platform::SharedTexture::Open(FixedSharedFrameTextureName());
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->width(), kWidth);  // the first start's size
  // Unread, only the first frame reaches the texture; once read, the next one does.
  runtime->SubmitFrame(Frame(0xFF0000FF).get());
  runtime->SubmitFrame(Frame(0xFF00FF00).get());
  EXPECT_EQ(ReadFrame(*reader), 0xFF0000FFu);
  EXPECT_EQ(ReadFrame(*reader), 0u);
  runtime->SubmitFrame(Frame(0xFFFF0000, kWidth * 2).get());  // another size: dropped
  runtime->SubmitFrame(nullptr);
  runtime->SubmitFrame(Frame(0xFF00FF00).get());
  EXPECT_EQ(ReadFrame(*reader), 0xFF00FF00u);

  runtime->Stop();
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  EXPECT_TRUE(platform::SharedTexture::Open(FixedSharedFrameTextureName()).failed());
  // The reader keeps its mapping, but no frame comes any more.
  EXPECT_EQ(ReadFrame(*reader), 0u);
  const auto records = log_.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2]["event"], "started");
  EXPECT_EQ(records[records.size() - 2]["fields"]["fps"], 60);
  EXPECT_EQ(records.back()["event"], "stopped");
  runtime->Stop();  // stopped: no record, nothing logged
  EXPECT_EQ(log_.Records().size(), records.size());
  // Started again after a stop.
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
  EXPECT_TRUE(std::filesystem::exists(RecordPath()));
}

TEST_F(RuntimeTest, RefusalsLeaveNothingBehind) {
  auto runtime = CreateRuntime();
  struct Case {
    const char* name;
    platform::RenderDevice* device;
    std::uint32_t width, height;
  };
  const Case cases[] = {{"no device", nullptr, kWidth, kHeight}, {"zero width", device_.get(), 0, kHeight},
                        {"zero height", device_.get(), kWidth, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status started = runtime->Start(c.device, c.width, c.height, 30);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "virtual_camera.surface_args");
    EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  }

  // Without a user session the texture is made and removed again, and the refusal is logged.
  ScopedEnv no_session("XDG_RUNTIME_DIR", "relative/path");
  Status started = runtime->Start(device_.get(), kWidth, kHeight, 30);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "virtual_camera.unsupported");
  EXPECT_EQ(started.error().message,
            "Virtual cameras require a user session (XDG_RUNTIME_DIR): XDG_RUNTIME_DIR \"relative/path\" is not "
            "an absolute path; run the engine in a login session, which sets it, or set XDG_RUNTIME_DIR to a "
            "folder of your own");
  const auto logged = log_.Events("start_refused", "virtual_camera");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["message"], DescribeError(started.error()));
  EXPECT_TRUE(platform::SharedTexture::Open(FixedSharedFrameTextureName()).failed());
}

// A session offers a camera list when XDG_RUNTIME_DIR names a folder by an absolute path. Who
// else can change it is for the start to judge, which names the folder and the fix (below). Where
// there is none, the probe says why and what to do, in the log and for the camera's refusal.
TEST_F(RuntimeTest, TheSessionFolderIsAnAbsoluteFolder) {
  TempFolder other;
  const std::string file = other.path() + "/file";
  std::ofstream(file) << "x";
  const std::string open_to_all = other.path() + "/open";
  std::filesystem::create_directory(open_to_all);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 01777), 0);
  const std::string fix =
      "; run the engine in a login session, which sets it, or set XDG_RUNTIME_DIR to a folder of your own";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string why;  // after "<variable> "; empty: supported
  };
  const Case cases[] = {{"unset", std::nullopt, "is not set"},
                        {"empty", "", "is empty"},
                        {"relative", "run/user", "\"run/user\" is not an absolute path"},
                        {"a file", file, file + " is not a folder"},
                        {"missing", other.path() + "/none", other.path() + "/none names no folder: No such file or directory"},
                        {"this user's folder", other.path(), ""},
                        {"a folder others can change", open_to_all, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv set("XDG_RUNTIME_DIR", c.value.value_or(""));
    if (!c.value) ::unsetenv("XDG_RUNTIME_DIR");
    const std::size_t logged_before = log_.Events("unsupported", "virtual_camera").size();
    const ProbeResult probe = CreateRuntime()->Probe();
    EXPECT_EQ(probe.supported, c.why.empty());
    const auto logged = log_.Events("unsupported", "virtual_camera");
    if (c.why.empty()) {
      EXPECT_EQ(probe.why_unsupported, "");
      EXPECT_EQ(logged.size(), logged_before);
      continue;
    }
    const std::string why = "XDG_RUNTIME_DIR " + c.why + fix;
    EXPECT_EQ(probe.why_unsupported, why);
    ASSERT_EQ(logged.size(), logged_before + 1);
    const std::string refusal = "Virtual cameras require a user session (XDG_RUNTIME_DIR): " + why;
    EXPECT_EQ(logged.back()["message"], refusal);
    EXPECT_EQ(logged.back()["level"], "warn");
    // The camera's refusal says the same.
    VirtualCamera camera(CreateRuntime(), nullptr);
    auto started = camera.Start();
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "virtual_camera.unsupported");
    EXPECT_EQ(started.error().message, refusal);
  }
}

// The session folder, the camera list's two folders and every folder on the way are accepted only
// when nobody but this user can change them, as the library believes no record anywhere else: a
// group may write them only when it is the user's private group. A refusal names the folder and
// the fix that fits its owner in the start's error and in the log, and lists no camera.
TEST_F(RuntimeTest, TheCameraFoldersFollowTheFolderRule) {
  ScopedEnv unfixed("QUARNELO_TEST_CAMERA_FRAME_NAME", "");  // the library reads the record
  const std::string session = session_.path() + "/run";
  ScopedEnv xdg("XDG_RUNTIME_DIR", session);
  const std::string top = session + "/ZorviQuarnelo";
  const std::string list = top + "/virtual-cameras";
  const std::string yours = "; ask root to give it to you, or set XDG_RUNTIME_DIR to a folder of your own";
  const auto chmod_fix = [](const std::string& path) { return "; run `chmod go-w " + platform::ShellQuoted(path) + "`"; };
  struct Case {
    const char* what;
    std::string folder;  // made beforehand (with those above it), then given `mode` and `group`
    mode_t mode;
    gid_t group;         // -1: this user's
    uid_t owner;         // -1: this user
    std::string refused;  // the folder named; empty: accepted
    std::string fix;
  };
  const std::optional<quarnelo::test::OtherAccount> other = quarnelo::test::OtherUser();
  const gid_t kShared = other ? other->gid : 0;  // another account's primary group
  const uid_t kOther = other ? other->uid : 0;
  const gid_t kMine = static_cast<gid_t>(-1);
  const uid_t kMe = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"the session folder at 0775, the user's private group", session, 0775, kMine, kMe, "", ""},
      {"the session folder at 0775, a shared group", session, 0775, kShared, kMe, session, chmod_fix(session)},
      {"the session folder of another user", session, 0700, kMine, kOther, session, yours},
      {"the session folder open to all, sticky (/tmp)", session, 01777, kMine, kMe, session,
       "; set XDG_RUNTIME_DIR to a folder of your own, or run `chmod go-w " + platform::ShellQuoted(session) +
           "` if nobody else is meant to use it"},
      {"the session folder of another user, open to all, sticky (/tmp)", session, 01777, kMine, kOther, session,
       "; set XDG_RUNTIME_DIR to a folder of your own"},
      {"the list's folder at 0775, the user's private group", top, 0775, kMine, kMe, "", ""},
      {"the camera list at 0775, the user's private group", list, 0775, kMine, kMe, "", ""},
      {"the list's folder at 0775, a shared group", top, 0775, kShared, kMe, top, chmod_fix(top)},
      {"the camera list at 0775, a shared group", list, 0775, kShared, kMe, list, chmod_fix(list)},
      {"the list's folder of another user", top, 0700, kMine, kOther, top, yours},
      {"the camera list open to all", list, 0777, kMine, kMe, list, chmod_fix(list)},
      {"a folder above the session open to all", session_.path(), 0777, kMine, kMe, session_.path(),
       chmod_fix(session_.path())},
  };
  const bool root = ::geteuid() == 0;
  const bool group_private = platform::IsPrivateGroup(::getegid(), ::geteuid());
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (((!root || !other) && (c.group != kMine || c.owner != kMe)) || (!group_private && c.refused.empty())) {
      skipped = true;
      continue;
    }
    std::filesystem::remove_all(session);
    ASSERT_EQ(::chmod(session_.path().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    std::filesystem::create_directories(c.folder);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    auto runtime = CreateRuntime();
    ASSERT_TRUE(runtime->Probe().supported);
    Status started = runtime->Start(device_.get(), kWidth, kHeight, 30);
    if (c.refused.empty()) {
      ASSERT_TRUE(started.ok()) << started.error().message;
      std::string published;
      EXPECT_EQ(source::PublishedFrameTextureName(&published), source::S_OK);  // the library agrees
      runtime->Stop();
      continue;
    }
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "virtual_camera.start");
    EXPECT_EQ(started.error().win32, static_cast<std::uint32_t>(EPERM));
    const std::string& message = started.error().message;
    EXPECT_THAT(message, ::testing::StartsWith("Linux could not start the Zorvi Quarnelo virtual camera: " +
                                               c.refused + " (owner "));
    EXPECT_THAT(message, ::testing::EndsWith(c.fix));
    const auto logged = log_.Events("start_refused", "virtual_camera");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["message"], DescribeError(started.error()));
    EXPECT_EQ(logged.back()["fields"]["error_code"], "virtual_camera.start");
    EXPECT_FALSE(std::filesystem::exists(list + "/" + kMediaSourceClsidText + ".json"));
  }
  ASSERT_EQ(::chmod(session_.path().c_str(), 0700), 0);

  // The session folder's name comes from the environment and may be any bytes: the refusal, which
  // travels in replies and events, names it as valid UTF-8.
  const std::string odd = session_.path() + "/r\xFFn";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((odd + "/ZorviQuarnelo").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((odd + "/ZorviQuarnelo").c_str(), 0777), 0);
  ScopedEnv odd_session("XDG_RUNTIME_DIR", odd);
  Status refused = CreateRuntime()->Start(device_.get(), kWidth, kHeight, 30);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "virtual_camera.start");
  EXPECT_TRUE(IsValidUtf8(refused.error().message)) << refused.error().message;
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr(session_.path() + "/r\uFFFDn/ZorviQuarnelo (owner "));
  if (skipped) GTEST_SKIP() << "another user's folder and a shared group need root; the accepted cases a private group";
}

// What another process puts under the camera's folder names while they are made: a link there is
// refused, never followed, so nothing is made where it leads.
std::string g_link_at;      // the folder about to be made that becomes a link
std::string g_link_target;  // where the link leads
void PutALinkInTheWay(const std::string& folder) {
  if (folder == g_link_at) std::filesystem::create_directory_symlink(g_link_target, folder);
}

TEST_F(RuntimeTest, ALinkPutWhereACameraFolderIsMadeIsNotFollowed) {
  TempFolder elsewhere;
  for (const std::string& level : {std::string("/ZorviQuarnelo"), std::string("/ZorviQuarnelo/virtual-cameras")}) {
    SCOPED_TRACE(level);
    std::filesystem::remove_all(session_.path() + "/ZorviQuarnelo");
    if (level != "/ZorviQuarnelo") {
      ASSERT_TRUE(std::filesystem::create_directory(session_.path() + "/ZorviQuarnelo"));
    }
    g_link_at = session_.path() + level;
    g_link_target = elsewhere.path();
    platform::SetBeforeMakeFolderHookForTesting(&PutALinkInTheWay);
    Status started = CreateRuntime()->Start(device_.get(), kWidth, kHeight, 30);
    platform::SetBeforeMakeFolderHookForTesting(nullptr);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "virtual_camera.start");
    EXPECT_EQ(started.error().win32, static_cast<std::uint32_t>(ELOOP));
    EXPECT_THAT(started.error().message,
                ::testing::EndsWith(g_link_at + " is a link that appeared while it was being made; remove it"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "made where the link led";
  }
}

// A name or a record left by an engine that died is taken over; one of a live engine refuses.
TEST_F(RuntimeTest, StaleAndLiveHolders) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto created = platform::SharedTexture::Create(FixedSharedFrameTextureName(), kWidth, kHeight);
    ::_exit(created.ok() ? 0 : 1);  // dies holding the name (tmpfs keeps it)
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::create_directories(session_.path() + "/ZorviQuarnelo/virtual-cameras");
  std::ofstream(RecordPath()) << nlohmann::json{{"pid", child}, {"start_time", 1}}.dump();

  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
  std::ifstream file(RecordPath());
  EXPECT_EQ(nlohmann::json::parse(file)["pid"], ::getpid());

  // A second engine (the same process plays it) finds the name held by a live creator.
  auto second = CreateRuntime();
  Status refused = second->Start(device_.get(), kWidth, kHeight, 30);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "virtual_camera.surface_publish");
  EXPECT_EQ(refused.error().win32, static_cast<std::uint32_t>(EEXIST));
  runtime->Stop();

  // A live record of another engine with the texture free: the camera cannot be listed.
  auto creator = platform::CurrentSharedObjectCreator();
  ASSERT_TRUE(creator.ok());
  std::ofstream(RecordPath()) << nlohmann::json{{"pid", creator->pid}, {"start_time", creator->start_ticks}}.dump();
  refused = second->Start(device_.get(), kWidth, kHeight, 30);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "virtual_camera.start");
  EXPECT_EQ(refused.error().message, "Linux could not start the Zorvi Quarnelo virtual camera");
  EXPECT_TRUE(platform::SharedTexture::Open(FixedSharedFrameTextureName()).failed());
}

// Without the test's fixed name, the frame texture's name is new at every start, unpredictable,
// and listed in the record where the library finds it; the texture goes with the stop, and one
// an engine that died left behind goes at the next start.
TEST_F(RuntimeTest, TheFrameNameIsNewAtEveryStartAndListedInTheRecord) {
  ScopedEnv cleared("QUARNELO_TEST_CAMERA_FRAME_NAME", "");
  const std::string stem = std::string(kSharedFrameTextureName) + "." + std::to_string(::geteuid()) + ".";
  const std::string abandoned = stem + "0123456789abcdef0123456789abcdef";
  ::shm_unlink(platform::SharedMemoryObjectName(abandoned).c_str());  // a failed run's
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto created = platform::SharedTexture::Create(abandoned, kWidth, kHeight);
    ::_exit(created.ok() ? 0 : 1);  // dies holding it (tmpfs keeps it)
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto runtime = CreateRuntime();
  std::string previous = abandoned;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
    // The camera thread sweeps once the start has answered.
    EXPECT_TRUE(quarnelo::test::Eventually(
        [&] { return !std::filesystem::exists("/dev/shm" + platform::SharedMemoryObjectName(abandoned)); }));
    std::ifstream file(RecordPath());
    const auto record = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("frame") && record["frame"].is_string());
    const std::string name = record["frame"];
    ASSERT_EQ(name.size(), stem.size() + 32) << name;
    EXPECT_EQ(name.substr(0, stem.size()), stem);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", stem.size()), std::string::npos) << name;
    EXPECT_NE(name, previous);
    std::string published;
    EXPECT_EQ(source::PublishedFrameTextureName(&published), source::S_OK);
    EXPECT_EQ(published, name);
    auto reader = platform::SharedTexture::Open(name);
    ASSERT_TRUE(reader.ok());
    runtime->SubmitFrame(Frame(0xFF0000FF).get());
    EXPECT_EQ(ReadFrame(*reader), 0xFF0000FFu);
    runtime->Stop();
    EXPECT_TRUE(platform::SharedTexture::Open(name).failed());
    previous = name;
  }
}

// The start's error in a child process running as `uid` in group `gid` alone: "ok", or code,
// win32 and message on three lines. The child drops to them when `uid` is not ours (which needs
// root).
std::string StartErrorAs(platform::RenderDevice* device, uid_t uid, gid_t gid) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    Status started = CreateRuntime()->Start(device, kWidth, kHeight, 30);
    const std::string text = started.ok() ? "ok"
                                          : started.error().code + "\n" + std::to_string(started.error().win32) +
                                                "\n" + started.error().message;
    ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child failed";
  }
  return text;
}

// An object under the fixed name that another user made (or that others may open) is refused
// with its cause named, whatever its mode lets the engine see: only its owner or root can remove
// it. An engine of another user cannot even open a private one.
TEST_F(RuntimeTest, AnotherUsersObjectUnderTheFixedNameIsNamedWhateverItsMode) {
  const std::string object = platform::SharedMemoryObjectName(FixedSharedFrameTextureName());
  const std::string refused = "virtual_camera.surface_publish\n" + std::to_string(EPERM) +
                              "\nThe virtual camera's frame object /dev/shm" + object +
                              " belongs to another user or can be opened by other users; only its "
                              "owner or root can remove it";
  const uid_t self = ::geteuid();
  const gid_t self_group = ::getegid();
  const std::optional<quarnelo::test::OtherAccount> other = quarnelo::test::OtherUser();
  const uid_t kSquatter = other ? other->uid : self;
  const gid_t kSquatterGroup = other ? other->gid : self_group;
  // An engine of a user with no account, in a group nobody has: none of the runner's or the
  // squatter's ids.
  uid_t kEngineUser = 65533;
  while (kEngineUser == kSquatter || kEngineUser == self || ::getpwuid(kEngineUser) != nullptr) --kEngineUser;
  gid_t kEngineGroup = 65533;
  while (kEngineGroup == kSquatterGroup || quarnelo::test::IsRunnersGroup(kEngineGroup) ||
         ::getgrgid(kEngineGroup) != nullptr) {
    --kEngineGroup;
  }
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t engine;
    gid_t engine_group;
  };
  const Case cases[] = {
      {"an object of ours that others may read", self, self_group, 0644, self, self_group},
      {"another user's private object", kSquatter, kSquatterGroup, 0600, kEngineUser, kEngineGroup},
      {"another user's object open to all", kSquatter, kSquatterGroup, 0666, kEngineUser, kEngineGroup},
      {"another user's private object, seen by root", kSquatter, kSquatterGroup, 0600, self, self_group}};
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((self != 0 || !other) && (c.owner != self || c.engine != self)) {
      skipped = true;
      continue;
    }
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ::fchown(fd, c.owner, c.group) == 0 && ::fchmod(fd, c.mode) == 0;
    ::close(fd);
    ASSERT_TRUE(made);
    EXPECT_EQ(StartErrorAs(device_.get(), c.engine, c.engine_group), refused);
    ASSERT_EQ(::shm_unlink(object.c_str()), 0) << "left in place";
  }
  if (skipped) GTEST_SKIP() << "the objects and engines of other users need root";
}

// A reader that dies holding the slot must not freeze the camera.
TEST_F(RuntimeTest, AReaderDyingWithTheSlotIsReleased) {
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
  runtime->SubmitFrame(Frame(0xFF0000FF).get());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reader = platform::SharedTexture::Open(FixedSharedFrameTextureName());
    if (reader.failed()) ::_exit(1);
    auto acquired = reader->Acquire(1, 1000);
    if (acquired.failed() || *acquired != platform::KeyedMutexAcquire::kAcquired) ::_exit(2);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  runtime->SubmitFrame(Frame(0xFF00FF00).get());  // finds it abandoned: released with key 0, dropped
  runtime->SubmitFrame(Frame(0xFFFF0000).get());  // goes through
  auto reader = platform::SharedTexture::Open(FixedSharedFrameTextureName());
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(ReadFrame(*reader), 0xFFFF0000u);
}

TEST_F(RuntimeTest, RemovalFailureIsLoggedAndTheRuntimeStops) {
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
  std::filesystem::remove(RecordPath());  // someone removed it already
  runtime->Stop();
  const auto records = log_.Records();
  auto removal = std::find_if(records.begin(), records.end(), [](const auto& r) { return r["event"] == "remove_failed"; });
  ASSERT_NE(removal, records.end());
  EXPECT_EQ((*removal)["level"], "warn");
  EXPECT_EQ((*removal)["message"], "Linux did not confirm removal of the virtual camera");
  EXPECT_EQ((*removal)["fields"]["hresult"], ENOENT);
  ASSERT_TRUE(runtime->Start(device_.get(), kWidth, kHeight, 30).ok());
}

// The render thread keeps submitting frames of both sizes while a request thread changes the
// canvas (each change a restart) and stops and starts the camera, and a reader keeps opening the
// texture: a reader sees only whole frames of the texture's own size, and the camera ends on the
// last canvas.
TEST_F(RuntimeTest, FramesKeepComingWhileTheCameraRestarts) {
  TempFolder registry;
  ScopedEnv root("QUARNELO_REGISTRY_ROOT", registry.path());
  {
    test::LoadedLibrary library;
    ASSERT_TRUE(library.loaded());
    ASSERT_EQ(library.register_server(), 0);
  }
  VirtualCamera camera(CreateRuntime(), [](const Snapshot&) {});
  camera.SetCanvas(kWidth, kHeight, 30, device_.get());
  ASSERT_TRUE(camera.Start().ok());
  const auto narrow = Frame(0xFF0000FF);
  const auto wide = Frame(0xFF00FF00, 2 * kWidth);

  std::atomic<bool> done{false};
  std::atomic<int> frames_read{0};
  std::thread render([&] {
    while (!done) {
      camera.SubmitFrame(narrow.get());
      camera.SubmitFrame(wide.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread reader([&] {
    while (!done) {
      auto texture = platform::SharedTexture::Open(FixedSharedFrameTextureName());
      if (texture.failed()) continue;
      const std::uint32_t colour = ReadFrame(*texture);
      if (colour == 0) continue;
      ++frames_read;
      EXPECT_EQ(colour, texture->width() == kWidth ? 0xFF0000FFu : 0xFF00FF00u);
    }
  });
  for (int change = 1; change <= 20; ++change) {
    camera.SetCanvas(change % 2 == 1 ? 2 * kWidth : kWidth, kHeight, 30, device_.get());
    if (change % 5 == 0) {
      camera.Stop();
      EXPECT_TRUE(camera.Start().ok());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  render.join();
  reader.join();

  const Snapshot last = camera.GetSnapshot();
  EXPECT_TRUE(last.running);
  EXPECT_EQ(last.width, kWidth);
  EXPECT_GT(frames_read.load(), 0);
}

}  // namespace
}  // namespace quarnelo::virtual_camera
