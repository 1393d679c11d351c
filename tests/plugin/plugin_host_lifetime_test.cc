// No host outlives the engine: the test kills an engine stand-in that holds a host and, as the
// orphans' subreaper, sees each host end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/spawn.h"
#include "support/programs.h"

namespace quarnelo::plugin {
namespace {

// Reads a line from `fd` within 20 seconds.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20'000) != 1 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// The wait status of `pid` (our adopted orphan) within 20 seconds; -1 when it did not end.
int AwaitOrphan(pid_t pid) {
  for (int i = 0; i < 4000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  return -1;
}

TEST(PluginHostLifetimeTest, HostsEndWithTheEngine) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  struct Case {
    const char* name;
    const char* params;
    const char* mode;
  };
  const Case cases[] = {
      {"idle host", "", "idle"},
      {"host stuck in a plug-in", "process=sleep60000", "frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(pipe_fds[0]);
    platform::UniqueFd write_end(pipe_fds[1]);
    platform::SpawnRequest request;
    request.path = QUARNELO_ENGINE_STAND_IN;
    request.argv = {request.path, test::ProgramDirectory(), QUARNELO_TEST_PLUGIN_DIR, "test.plugin", c.params, c.mode};
    request.env = platform::EnvironmentWithout({});
    request.standard_error = write_end.get();
    auto engine = platform::SpawnProcess(request);
    ASSERT_TRUE(engine.ok());
    write_end.reset();
    const std::string line = ReadLine(read_end.get());
    const pid_t host = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(host, 0) << line;

    ASSERT_TRUE(platform::SignalChild(engine->pidfd.get(), SIGKILL));
    ASSERT_TRUE(platform::ReapChild(engine->pidfd.get(), true).ok());
    // Whether the host notices the engine's end itself (exit 0) or the kernel's death signal
    // reaches it first, it must be gone.
    const int status = AwaitOrphan(host);
    ASSERT_NE(status, -1) << "the host outlived the engine";
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        << status;
  }
}

}  // namespace
}  // namespace quarnelo::plugin
