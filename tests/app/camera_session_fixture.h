// The fixture of the tests that run the virtual camera of a real engine: a session folder
// (XDG_RUNTIME_DIR) and a registry root of the test's own, and the camera harness, which plays
// the camera service.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene_channel_fixture.h"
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
};

}  // namespace quarnelo::test
