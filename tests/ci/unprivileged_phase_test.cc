// CI's unprivileged phase (scripts/lib/unprivileged-suite.sh) judged from inside, by a test the
// account runs: root starts the phase, often from its own terminal, and nothing of root's may
// reach the account. The phase sets QUARNELO_CI_UNPRIVILEGED to a file in a folder closed to the
// account that root holds open for the whole phase; a process of the account that has it open got
// it from root. Elsewhere the test skips: a developer's own terminal and descriptors are theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/process_state.h"

namespace quarnelo::test {
namespace {

// A field of /proc/<pid>/status ("Uid", "PPid"): its first number, or -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& name) {
  std::istringstream status(ReadTaskFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

bool IsTerminal(const std::string& target) {
  return target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0 ||
         target == "/dev/console" || target == "/dev/ptmx";
}

TEST(UnprivilegedPhaseTest, TheAccountHoldsNoTerminalAndNothingOfRoots) {
  const char* held = std::getenv("QUARNELO_CI_UNPRIVILEGED");
  if (held == nullptr || *held == '\0') {
    GTEST_SKIP() << "not in CI's unprivileged phase (QUARNELO_CI_UNPRIVILEGED is not set)";
  }
  const long self = static_cast<long>(::getuid());
  ASSERT_NE(self, 0) << "the unprivileged phase runs as root";

  // No controlling terminal, so none to push input into.
  errno = 0;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) ::close(tty);
  EXPECT_EQ(tty, -1);
  EXPECT_EQ(errno, ENXIO) << "/dev/tty: " << std::strerror(errno);

  // A session the account began: root's session is the one of root's terminal.
  const pid_t session = ::getsid(0);
  EXPECT_EQ(StatusField(session, "Uid"), self) << "the session's leader, " << session << ", is not this account's";

  // This process and its ancestors of the account (ctest, the script that runs it): none holds
  // a terminal or root's file, and the first of them reads /dev/null.
  pid_t first = 0;
  for (pid_t pid = ::getpid(); pid > 1 && StatusField(pid, "Uid") == self;
       pid = static_cast<pid_t>(StatusField(pid, "PPid"))) {
    SCOPED_TRACE("process " + std::to_string(pid));
    first = pid;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (std::filesystem::directory_iterator fd(fds, error), end; !error && fd != end; fd.increment(error)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
      SCOPED_TRACE("descriptor " + fd->path().filename().string() + " -> " + target);
      EXPECT_NE(target, held);
      EXPECT_FALSE(IsTerminal(target));
    }
    EXPECT_FALSE(error) << fds << ": " << error.message();
  }
  ASSERT_NE(first, 0);
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(first) + "/fd/0", error), "/dev/null")
      << "standard input of process " << first;
}

}  // namespace
}  // namespace quarnelo::test
