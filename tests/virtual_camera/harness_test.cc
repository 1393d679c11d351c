// The engine's runtime publishing frames and the camera harness, in its own process, loading the
// registered library and reading them.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "camera_fixture.h"
#include "platform/folder_rule.h"
#include "platform/registry_store.h"
#include "platform/render_device.h"
#include "platform/texture.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "virtual_camera/runtime.h"
#include "virtual_camera/source/server.h"
#include "virtual_camera/virtual_camera.h"

namespace quarnelo::virtual_camera {
namespace {

using test::FrameWriter;
using test::ScopedEnv;
using test::TempFolder;

struct HarnessRun {
  int exit_code = -1;
  std::string output;
};

// `prefix` runs the harness through another program (setpriv).
HarnessRun Harness(const std::string& arguments, const std::string& prefix = "") {
  const std::string command =
      prefix + quarnelo::test::ProgramPath("quarnelo-camera-harness") + " " + arguments + " 2>&1";
  HarnessRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameWriter::RemoveLeftover();
    device_ = std::move(platform::RenderDevice::Create({1, false})).value();
  }
  void TearDown() override {
    StopFrames();
    FrameWriter::RemoveLeftover();
  }

  // A render thread stand-in submitting one colour every 10 ms.
  void StartFrames(Runtime* runtime, std::uint32_t bgra) {
    frame_ = std::move(device_->CreateTexture(platform::TextureFormat::kBgra8, 48, 27, "t", "t")).value();
    auto* pixels = reinterpret_cast<std::uint32_t*>(frame_->data());
    std::fill(pixels, pixels + 48 * 27, bgra);
    running_ = true;
    frames_ = std::thread([this, runtime] {
      while (running_) {
        runtime->SubmitFrame(frame_.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void StopFrames() {
    running_ = false;
    if (frames_.joinable()) frames_.join();
  }

  TempFolder session_;
  TempFolder registry_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", session_.path()};
  ScopedEnv root_{"QUARNELO_REGISTRY_ROOT", registry_.path()};
  std::unique_ptr<platform::RenderDevice> device_;
  std::unique_ptr<platform::Texture> frame_;
  std::atomic<bool> running_{false};
  std::thread frames_;
};

TEST_F(HarnessTest, ReadsTheEnginesFramesThroughTheRegisteredLibrary) {
  HarnessRun registered = Harness("register " + test::LibraryPath());
  ASSERT_EQ(registered.exit_code, 0) << registered.output;
  EXPECT_EQ(registered.output, "register hresult=0x00000000\n");

  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Probe().source_registered);
  EXPECT_EQ(Harness("read --frames 1").exit_code, 3);  // no camera listed yet
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  StartFrames(runtime.get(), 0xFF3366CC);
  // A loaded machine can hold the frame thread past the source's 100 ms wait for a frame, and the
  // source must then answer that request with ERROR_TIMEOUT: a run that met one is read again. Any
  // other answer, or a picture other than the one written, fails at once.
  const std::string picture = "hresult=0x00000000 width=48 height=27 pixel=0,0:0xFF3366CC pixel=47,26:0xFF3366CC\n";
  HarnessRun reading;
  for (int run = 0; run < 5; ++run) {
    reading = Harness("read --frames 5 --pixel 0,0 --pixel 47,26");
    ASSERT_EQ(reading.exit_code, 0) << reading.output;
    const std::size_t read = Count(reading.output, picture);
    ASSERT_EQ(read + Count(reading.output, "hresult=0x800705B4\n"), 5u) << reading.output;
    if (read == 5) break;
  }
  EXPECT_EQ(Count(reading.output, picture), 5u) << reading.output;

  StopFrames();
  runtime->Stop();
  EXPECT_EQ(Harness("read --frames 1").exit_code, 3);  // the record is gone

  HarnessRun unregistered = Harness("unregister " + test::LibraryPath());
  EXPECT_EQ(unregistered.exit_code, 0) << unregistered.output;
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  EXPECT_EQ(Harness("read --frames 1").exit_code, 4);  // nothing registered
}

TEST_F(HarnessTest, AStoppedEngineTimesEveryRequestOut) {
  ASSERT_EQ(Harness("register " + test::LibraryPath()).exit_code, 0);
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  // Published but never written: every request waits 100 ms and fails.
  HarnessRun reading = Harness("read --frames 3");
  ASSERT_EQ(reading.exit_code, 0) << reading.output;
  EXPECT_EQ(Count(reading.output, "hresult=0x800705B4\n"), 3u) << reading.output;
}

TEST_F(HarnessTest, ARelativeRegistrationIsNotLoaded) {
  ASSERT_TRUE(platform::WriteRegistryValue(registry_.path(), kMediaSourceServerKey, "",
                                           std::string("l\0i\0b\0.\0s\0o\0\0\0", 14))
                  .ok());
  auto runtime = CreateRuntime();
  ASSERT_TRUE(runtime->Start(device_.get(), 48, 27, 30).ok());
  EXPECT_EQ(Harness("read --frames 1").exit_code, 4);
}

// A library that a registration names is loaded, and so runs its constructors as whoever reads
// the camera (root too), only when the registry, the library and every folder on the way to both
// are this user's or root's and nobody else can change them. The library here is a copy of the
// marker library, whose constructor leaves a file: it exports nothing the harness looks for, so
// one that is loaded ends the read with "would not load" (exit 5).
class RegisteredLibraryTest : public HarnessTest {
 protected:
  struct Read {
    int exit_code = -1;
    std::string output;
    bool constructor_ran = false;
  };

  void SetUp() override {
    HarnessTest::SetUp();
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);  // others reach what lies inside
    runtime_ = CreateRuntime();
    ASSERT_TRUE(runtime_->Start(device_.get(), 48, 27, 30).ok());  // a live engine lists the camera
  }
  void TearDown() override {
    runtime_->Stop();
    HarnessTest::TearDown();
  }

  std::string Registry() const { return base_.path() + "/registry"; }
  std::string Value() const { return Registry() + "/" + kMediaSourceServerKey + "/@.sz"; }
  std::string Outer() const { return base_.path() + "/outer"; }
  std::string LibraryFolder() const { return Outer() + "/lib"; }
  std::string Library() const { return LibraryFolder() + "/camera.so"; }

  // A copy of the marker library at `path` (its folders made 0755), mode 0755.
  static void PlaceLibrary(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(QUARNELO_TEST_MARKER_LIBRARY, path);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Root's (or this user's) registration of the library, everything closed to others.
  void Lay() {
    for (const auto& entry : std::filesystem::directory_iterator(base_.path())) std::filesystem::remove_all(entry);
    ASSERT_NO_FATAL_FAILURE(PlaceLibrary(Library()));
    ASSERT_TRUE(platform::WriteRegistryValue(Registry(), kMediaSourceServerKey, "", source::ToRegistryString(Library()))
                    .ok());
  }
  Read ReadCamera() {
    std::filesystem::remove(marker_);
    const HarnessRun run = Harness("read --frames 1");
    return {run.exit_code, run.output, std::filesystem::exists(marker_)};
  }

  TempFolder base_;
  TempFolder marks_;
  const std::string marker_ = marks_.path() + "/constructor-ran";
  ScopedEnv registry_root_{"QUARNELO_REGISTRY_ROOT", Registry()};
  ScopedEnv marker_env_{"QUARNELO_TEST_LIBRARY_MARKER", marker_};
  quarnelo::testing::CapturedLog log_;
  std::unique_ptr<Runtime> runtime_;
};

// Another account, whose primary group is none of this user's (a group shared with somebody
// else); nothing where this runner cannot act as another user.
std::optional<quarnelo::test::OtherAccount> OtherAccountForRoot() {
  if (!quarnelo::test::WhyNotRootForOtherUsers().empty()) return std::nullopt;
  return quarnelo::test::OtherUser();
}

// The attack: QUARNELO_REGISTRY_ROOT names a folder every user can write; another user sets root's
// key folders aside and registers a library of their choice (here one of root's, in root's
// folder, so that only the registry lets them in). Root's read loads nothing.
TEST_F(RegisteredLibraryTest, AKeyFolderAnotherUserSwappedLoadsNothing) {
  const std::optional<quarnelo::test::OtherAccount> other = OtherAccountForRoot();
  if (!other) GTEST_SKIP() << "another user's swap of root's key folders: " << quarnelo::test::WhyNotRootForOtherUsers();
  ASSERT_NO_FATAL_FAILURE(Lay());
  const std::string chosen = base_.path() + "/chosen/camera.so";
  ASSERT_NO_FATAL_FAILURE(PlaceLibrary(chosen));
  ASSERT_EQ(::chmod(Registry().c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other->gid, other->gid, other->gid) != 0 ||
        ::setresuid(other->uid, other->uid, other->uid) != 0) {
      ::_exit(90);
    }
    std::error_code error;
    std::filesystem::rename(Registry() + "/HKLM", Registry() + "/HKLM.aside", error);
    if (error) ::_exit(91);
    const std::filesystem::path value = Value();
    std::filesystem::create_directories(value.parent_path(), error);
    std::ofstream(value) << source::ToRegistryString(chosen);
    ::_exit(error || !std::filesystem::is_regular_file(value) ? 92 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const Read read = ReadCamera();
  EXPECT_FALSE(read.constructor_ran) << "a library was loaded as root";
  EXPECT_EQ(read.exit_code, 4) << read.output;
  EXPECT_THAT(read.output, ::testing::HasSubstr(Registry() + " (owner root, group root, mode 0777), on the way to " +
                                                Registry() + "/" + kMediaSourceServerKey + ", can be changed by "
                                                "other users: every user can write it; run `chmod go-w " +
                                                Registry() + "`\n"));
}

TEST_F(RegisteredLibraryTest, LoadedOnlyWhenNobodyElseCanChangeItOrItsRegistration) {
  const std::optional<quarnelo::test::OtherAccount> other = OtherAccountForRoot();
  const auto owner = [&other](const std::string& path) {
    return other && ::chown(path.c_str(), other->uid, other->gid) == 0;
  };
  const auto mode = [](const std::string& path, mode_t bits) { return ::chmod(path.c_str(), bits) == 0; };
  const std::string yours = "; ask root to give it to you or to root, or use a folder of your own";
  const std::string your_file = "; use a file of your own";
  const auto chmod_fix = [](const std::string& path) { return "; run `chmod go-w " + platform::ShellQuoted(path) + "`"; };
  const std::string kLink = " is a link; name the file it leads to";
  struct Case {
    const char* what;
    std::function<bool()> arrange;
    int exit_code;
    std::string named;  // the folder or file the refusal names; empty: the library is loaded
    std::string why;    // how the refusal ends
    bool needs_root = false;
  };
  const Case cases[] = {
      {"everything root's and closed", [] { return true; }, 5, "", ""},
      {"the library's folder at 0775, the user's private group",
       [&] { return platform::IsPrivateGroup(::getegid(), ::geteuid()) && mode(LibraryFolder(), 0775); }, 5, "", ""},
      {"the registry root of another user", [&] { return owner(Registry()); }, 4, Registry(), yours, true},
      {"a key folder of another user", [&] { return owner(Registry() + "/HKLM/Software"); }, 4,
       Registry() + "/HKLM/Software", yours, true},
      {"a registration of another user", [&] { return owner(Value()); }, 4, Value(), your_file, true},
      {"a registration every user can write", [&] { return mode(Value(), 0666); }, 4, Value(), chmod_fix(Value())},
      {"a library of another user", [&] { return owner(Library()); }, 5, Library(), your_file, true},
      {"a library every user can write", [&] { return mode(Library(), 0777); }, 5, Library(), chmod_fix(Library())},
      {"a library a shared group can write",
       [&] { return other && ::chown(Library().c_str(), -1, other->gid) == 0 && mode(Library(), 0775); }, 5, Library(),
       chmod_fix(Library()), true},
      {"the library's folder open to all", [&] { return mode(LibraryFolder(), 0777); }, 5, LibraryFolder(),
       chmod_fix(LibraryFolder())},
      {"the library's folder of another user", [&] { return owner(LibraryFolder()); }, 5, LibraryFolder(), yours, true},
      {"a folder above the library's open to all", [&] { return mode(Outer(), 0777); }, 5, Outer(),
       chmod_fix(Outer())},
      {"a library that is a link",
       [&] {
         std::filesystem::rename(Library(), LibraryFolder() + "/real.so");
         std::filesystem::create_symlink(LibraryFolder() + "/real.so", Library());
         return true;
       },
       5, Library(), kLink},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !other) {
      skipped = true;
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(Lay());
    if (!c.arrange()) {
      skipped = true;
      continue;
    }
    const Read read = ReadCamera();
    EXPECT_EQ(read.exit_code, c.exit_code) << read.output;
    // The engine's probe agrees with the camera service, and logs why it does not.
    EXPECT_EQ(CreateRuntime()->Probe().source_registered, c.named.empty());
    if (c.named.empty()) {
      EXPECT_TRUE(read.constructor_ran);
      EXPECT_EQ(read.output, "the library would not load: " + Library() + "\n");
      continue;
    }
    const auto logged = log_.Events("registration_refused", "virtual_camera");
    ASSERT_FALSE(logged.empty());
    const std::string why = logged.back()["message"];
    EXPECT_EQ("the camera media source is not registered usably: " + why + "\n", read.output);
    // The engine's refusal to start the camera carries the reason after its own words.
    VirtualCamera camera(CreateRuntime(), nullptr);
    const Result<Snapshot> refused = camera.Start();
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, "virtual_camera.not_registered");
    EXPECT_EQ(refused.error().message, "The virtual camera component is not installed; reinstall Zorvi Quarnelo. " + why);
    EXPECT_FALSE(read.constructor_ran) << "a library was loaded";
    EXPECT_THAT(read.output, ::testing::StartsWith("the camera media source is not registered usably: "));
    EXPECT_THAT(read.output, ::testing::HasSubstr(": " + c.named + (c.why == kLink ? kLink : " (owner ")));
    EXPECT_THAT(read.output, ::testing::EndsWith(c.why + "\n"));
  }
  if (skipped) GTEST_SKIP() << "another user's files and a shared group need root; a private group this user's own";
}

// A registration that cannot be used, or cannot be written, is refused by name: a library no camera
// service would load is not registered at all (exit 5); a registry the library cannot write gets
// the library's HRESULT, then the folder, why and the fix. Nothing is made or registered.
TEST_F(RegisteredLibraryTest, RegistrationRefusalsNameTheFolderAndTheFix) {
  const std::string open = base_.path() + "/open";
  const std::string closed = base_.path() + "/closed";
  const auto chmod_fix = [](const std::string& path) { return "; run `chmod go-w " + platform::ShellQuoted(path) + "`"; };
  // Root writes any folder; without the capability that lets it, it meets the modes as others do.
  const std::string as_a_user = ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search -- " : "";
  struct Case {
    const char* what;
    std::string library;  // where a copy of the camera library is placed
    mode_t library_mode;
    std::string registry;  // QUARNELO_REGISTRY_ROOT
    int exit_code;
    std::string starts;  // what the harness says, from the start
    std::string ends;    // and at the end
    std::string never_made;
  };
  const std::string not_loaded =
      "the library is not registered, since no camera service would load it: The registered camera library may "
      "not be loaded: ";
  const std::string not_written =
      "register hresult=0x80070005\nthe library could not be registered: The registry value could not be written: ";
  const std::string no_right = closed + "/registry: Permission denied; register as a user who may make it (root, "
                               "for the system's registry), or set QUARNELO_REGISTRY_ROOT to a folder of your own\n";
  const Case cases[] = {
      {"a library in a folder every user can write", open + "/camera.so", 0755, Registry(), 5,
       not_loaded + open + " (owner ", chmod_fix(open) + "\n", Registry()},
      {"a library every user can write", Library(), 0777, Registry(), 5, not_loaded + Library() + " (owner ",
       chmod_fix(Library()) + "\n", Registry()},
      {"a registry below a folder every user can write", Library(), 0755, open + "/registry", 1,
       not_written + open + " (owner ", chmod_fix(open) + "\n", open + "/registry"},
      {"a registry where the user may not make it", Library(), 0755, closed + "/registry", 1,
       not_written + no_right, no_right, closed + "/registry"},
      {"a library whose path a registration cannot hold", base_.path() + "/" + std::string(240, 'l') + "/camera.so",
       0755, Registry(), 1,
       "register hresult=0x8007007A\nthe library could not be registered: the library's path is longer than a "
       "registration holds (259 characters); move the library to a shorter path\n",
       "", Registry()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(base_.path())) std::filesystem::remove_all(entry);
    for (const std::string& folder : {open, closed, std::filesystem::path(c.library).parent_path().string()}) {
      std::filesystem::create_directories(folder);
    }
    std::filesystem::copy_file(test::LibraryPath(), c.library);
    ASSERT_EQ(::chmod(c.library.c_str(), c.library_mode), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    ScopedEnv registry("QUARNELO_REGISTRY_ROOT", c.registry);
    const HarnessRun run = Harness("register " + c.library, as_a_user);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_THAT(run.output, ::testing::StartsWith(c.starts));
    EXPECT_THAT(run.output, ::testing::EndsWith(c.ends));
    EXPECT_FALSE(std::filesystem::exists(c.never_made)) << c.never_made << " was made";
  }
}

TEST(HarnessArgumentsTest, BadArguments) {
  const char* cases[] = {"", "read", "read --frames 0", "read --frames x", "read --frames 2 --pixel 1",
                         "register", "register a b", "play --frames 1"};
  for (const char* arguments : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(Harness(arguments).exit_code, 2);
  }
}

}  // namespace
}  // namespace quarnelo::virtual_camera
