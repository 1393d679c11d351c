// The renderer's part of start-up: stale shared textures of crashed engines are removed, live
// ones kept, and no render thread runs without a preview session.
#include "engine_fixture.h"

#include <sys/mman.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/shared_texture.h"

namespace quarnelo::test {
namespace {

class RendererStartupTest : public EngineFixture {};

// Linux lists a process's threads under /proc/<pid>/task. A thread that ends before its file is
// read gives an empty name.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(RendererStartupTest, StartupSweepsStaleTexturesAndRendersNothing) {
  // The process id and workspace keep the names of parallel runs apart.
  const std::string tag = std::to_string(::getpid()) + "-" + workspace_id_.substr(0, 8);
  const std::string stale = "ZorviQuarnelo.preview.stale-" + tag;
  const std::string live = "ZorviQuarnelo.studio.live-" + tag;
  const pid_t child = ::fork();
  // _exit skips destructors, so the texture stays behind with its creator gone, as after a crash.
  // The exit status tells whether creating it worked.
  if (child == 0) ::_exit(platform::SharedTexture::Create("Local\\" + stale, 4, 4).ok() ? 0 : 1);
  int status = 0;
  // Reaps the child, whose process id stays taken until then.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Held by this running process until the test ends, so its creator is alive throughout the
  // engine's start.
  auto kept = platform::SharedTexture::Create("Local\\" + live, 4, 4);
  ASSERT_TRUE(kept.ok());

  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));
  EXPECT_FALSE(platform::SharedTexture::Open("Local\\" + stale).ok());
  EXPECT_TRUE(platform::SharedTexture::Open("Local\\" + live).ok());
  for (const std::string& name : ThreadNames(engine.pid())) {
    // rfind at position 0 matches only a name that begins with "render".
    EXPECT_NE(name.rfind("render", 0), 0u) << name;
  }
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  ::shm_unlink(("/" + live).c_str());
  ::shm_unlink(("/" + stale).c_str());
}

}  // namespace
}  // namespace quarnelo::test
