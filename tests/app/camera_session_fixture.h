// The fixture of the tests that run the virtual camera of a real engine: a session folder
// (XDG_RUNTIME_DIR) and a registry root of the test's own, the camera harness, which plays the
// camera service, and a /dev/shm of the test's own for tests that must make objects under names
// every engine of this user computes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene_channel_fixture.h"
#include "support/other_user.h"
#include "support/programs.h"

namespace quarnelo::test {

class CameraSessionTest : public SceneChannelTest {
 protected:
  void SetUp() override {
    SceneChannelTest::SetUp();
    fs::create_directories(dir_ / "session");
    fs::create_directories(dir_ / "registry");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "session").c_str(), 1);
    ::setenv("QUARNELO_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("QUARNELO_REGISTRY_ROOT");
    SceneChannelTest::TearDown();
  }

  static std::string Harness() { return ProgramPath("quarnelo-camera-harness"); }
  // Runs the harness to its end; its exit code and each line it printed.
  static int RunHarness(const std::string& arguments, std::vector<std::string>* lines = nullptr) {
    std::FILE* pipe = ::popen((Harness() + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      if (lines != nullptr) lines->emplace_back(buffer);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs `command` through the shell; its exit code, or -1 when it did not exit.
  static int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs this test again in a private mount namespace over a tmpfs of its own at /dev/shm, and
  // fails when that run fails; skips when this machine cannot give it one. The names the engine
  // computes are the same for every engine of this user on the machine: in the shared folder a
  // run killed before its clean-up, or another run of the suite beside it, would hold them.
  static void RunInPrivateSharedMemoryFolder() {
    if (const std::string why_not = WhyNotRootForOtherUsers(); !why_not.empty()) {
      GTEST_SKIP() << "a /dev/shm of the test's own and objects of another user: " << why_not;
    }
    const std::string isolate =
        "unshare --mount --propagation private -- /bin/sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
        "exec \"$0\" \"$@\"'";
    if (RunShell(isolate + " /bin/true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "this machine refuses a private mount namespace (unshare -m) or a tmpfs on /dev/shm";
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    EXPECT_EQ(RunShell(std::string(kInPrivateFolder) + "=1 " + isolate + " " +
                       fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + filter),
              0)
        << "the run in the private /dev/shm failed; its output is above";
  }
  static bool InPrivateSharedMemoryFolder() { return std::getenv(kInPrivateFolder) != nullptr; }

 private:
  static constexpr char kInPrivateFolder[] = "QUARNELO_TEST_PRIVATE_SHM";
};

}  // namespace quarnelo::test
