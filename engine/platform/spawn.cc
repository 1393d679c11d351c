/*
 * Starts child programs in a fixed state and follows them through pidfds. SpawnProcess first
 * duplicates the requested descriptors above the numbers the child will use, then takes one of two
 * routes: a SpawnPlan handed to posix_spawn, or, when a parent-death signal is asked for,
 * ForkAndExec, whose child reports a failed step through a pipe. Either route yields a pid, which
 * is turned into a pidfd while the child is still unreaped. ReapChild and SignalChild then need
 * only that pidfd. EnvironmentWithout stands apart and copies the process's own environment minus
 * chosen names.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/posix.h"

extern char** environ;

namespace quarnelo::platform {
namespace {

// Direct system calls: this C library declares the pidfd wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  // With a null siginfo the kernel fills in the sender's details itself, as it does for kill.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnPlan {
 public:
  SpawnPlan() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnPlan() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same attribute and action objects a second time.
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // 0 or the error number of the first step that failed.
  int Prepare(const std::vector<UniqueFd>& staged, const UniqueFd& standard_error) {
    // The init results are kept by the constructor, which cannot return them, and are reported
    // here as one error number.
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    // Group 0 means a new group whose id is the child's own pid.
    if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    // The mask, default set and group stored above take effect only when their flags are set too.
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (standard_error) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, standard_error.get(), 2); rc != 0) return rc;
    }
    // The staged copies sit above the child's range, so no dup2 overwrites a source that a later
    // one still needs; dup2 clears close-on-exec on the target only.
    for (std::size_t i = 0; i < staged.size(); ++i) {
      const int target = 3 + static_cast<int>(i);
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, staged[i].get(), target); rc != 0) {
        return rc;
      }
    }
    const int first_closed = 3 + static_cast<int>(staged.size());
    // File actions run in the order they were added, so this must come last: it closes the staged
    // copies, which the dup2 steps still read. With two descriptors the targets are 3 and 4, and
    // closing starts at 5.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  // Records which init succeeded, so that the destructor destroys only initialised objects.
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Builds the null-terminated array that exec expects. The pointers borrow the strings' own
// storage, so `texts` must stay alive and unchanged while the array is in use.
std::vector<char*> PointerArray(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The posix_spawn family returns its error number rather than setting errno, and a forked child's
// errno arrives through the pipe, so the number is passed in explicitly.
Error SpawnError(int error_number, std::string_view code, std::string_view message) {
  return Win32Error(static_cast<std::uint32_t>(error_number), std::string(code), std::string(message));
}

// Reports errno to the parent and ends the forked child.
[[noreturn]] void FailChild(int report) {
  // Copied before the write, which may itself change errno.
  const int error_number = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &error_number, sizeof error_number);
  ::_exit(127);
}

// The forked child, up to exec: only async-signal-safe calls. A failure writes errno to
// `report` (close-on-exec, so a successful exec closes it unwritten) and exits.
[[noreturn]] void RunForkedChild(const SpawnRequest& request, const std::vector<UniqueFd>& staged,
                                 const UniqueFd& standard_error, int report, pid_t parent, char** argv,
                                 char** envp) {
  // Asked for before the parent check below: a parent that ends after this call triggers the
  // signal, and one that ended earlier shows up as a changed parent pid. In the reverse order a
  // death between the two steps would go unnoticed.
  if (::prctl(PR_SET_PDEATHSIG, request.parent_death_signal) != 0) FailChild(report);
  if (::getppid() != parent) ::_exit(127);  // the spawning thread's process is gone already
  if (::setpgid(0, 0) != 0) FailChild(report);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP refuse a new action, so the results are not checked.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // Unblocked only after the actions are back to default, so a signal left pending cannot run one
  // of the engine's handlers in the child.
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) FailChild(report);
  if (standard_error && ::dup2(standard_error.get(), 2) < 0) FailChild(report);
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (::dup2(staged[i].get(), 3 + static_cast<int>(i)) < 0) FailChild(report);
  }
  // The report pipe sits above the child's range but must stay open until exec.
  const unsigned first_closed = 3 + static_cast<unsigned>(staged.size());
  for (unsigned fd = first_closed; fd < 1024; ++fd) {
    if (static_cast<int>(fd) != report) ::close(static_cast<int>(fd));
  }
  if (::close_range(1024, ~0U, 0) != 0 && errno != ENOSYS) FailChild(report);
  ::execve(request.path.c_str(), argv, envp);
  // Reached only when execve failed, since a successful one does not return.
  FailChild(report);
}

Result<pid_t> ForkAndExec(const SpawnRequest& request, const std::vector<UniqueFd>& staged,
                          const UniqueFd& standard_error, char** argv, char** envp) {
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    return LastWin32Error("spawn.file_actions", "The child's descriptors could not be prepared");
  }
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  // Read before the fork, so the child has a value to compare getppid with even if the parent ends
  // at once.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return LastWin32Error("spawn.start", "The program could not be started");
  if (pid == 0) RunForkedChild(request, staged, standard_error, report_write.get(), parent, argv, envp);
  // The parent's write end must be closed before the read, or the pipe would never reach end of
  // file and the read would block after a successful exec.
  report_write.reset();
  int child_errno = 0;
  const ssize_t n = RetryEintr([&] { return ::read(report_read.get(), &child_errno, sizeof child_errno); });
  // A whole int means a step failed: for a missing program the child writes ENOENT and the read
  // returns 4 bytes. End of file returns 0, which is what a successful exec leaves behind. The
  // failed child is reaped here so that no zombie remains.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    RetryEintr([&] { return ::waitpid(pid, nullptr, 0); });
    return SpawnError(child_errno, "spawn.start", "The program could not be started");
  }
  return pid;
}

}  // namespace

Result<SpawnedProcess> SpawnProcess(const SpawnRequest& request) {
  // The lowest number the child will not use. With two descriptors it is 5, so F_DUPFD_CLOEXEC
  // places the copies at 5 or higher, clear of targets 3 and 4.
  const int first_free = 3 + static_cast<int>(request.descriptors.size());
  std::vector<UniqueFd> staged;
  staged.reserve(request.descriptors.size());
  for (int fd : request.descriptors) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) {
      return LastWin32Error("spawn.file_actions", "The child's descriptors could not be prepared");
    }
    staged.push_back(std::move(copy));
  }
  UniqueFd standard_error;
  if (request.standard_error >= 0) {
    standard_error.reset(::fcntl(request.standard_error, F_DUPFD_CLOEXEC, first_free));
    if (!standard_error) {
      return LastWin32Error("spawn.file_actions", "The child's descriptors could not be prepared");
    }
  }
  // Both arrays are built before any fork, because the forked child must not allocate memory.
  std::vector<char*> argv = PointerArray(request.argv);
  std::vector<char*> envp = PointerArray(request.env);
  pid_t pid = 0;
  if (request.parent_death_signal != 0) {
    QUARNELO_ASSIGN_OR_RETURN(pid, ForkAndExec(request, staged, standard_error, argv.data(), envp.data()));
  } else {
    SpawnPlan plan;
    if (int rc = plan.Prepare(staged, standard_error); rc != 0) {
      return SpawnError(rc, "spawn.file_actions", "The child's descriptors could not be prepared");
    }
    if (int rc = ::posix_spawn(&pid, request.path.c_str(), plan.actions(), plan.attr(), argv.data(),
                               envp.data());
        rc != 0) {
      return SpawnError(rc, "spawn.start", "The program could not be started");
    }
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    // Built first, since kill and waitpid may overwrite the errno it carries.
    Error error = LastWin32Error("spawn.pidfd", "The child process could not be tracked");
    ::kill(pid, SIGKILL);
    RetryEintr([&] { return ::waitpid(pid, nullptr, 0); });
    return error;
  }
  // pidfd_open has no close-on-exec flag: descriptors it returns always carry it.
  return SpawnedProcess{pid, std::move(pidfd)};
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop) {
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' counts as a name in full, because substr then takes the whole text.
    // Names must match exactly, so dropping "PATH" keeps "PATH_X=1".
    const std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const std::string& unwanted : drop) dropped = dropped || name == unwanted;
    if (!dropped) kept.emplace_back(text);
  }
  return kept;
}

Result<std::optional<ChildExit>> ReapChild(int pidfd, bool wait) {
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when the child is still running; a zeroed si_pid is what
  // tells that case from a real exit.
  std::memset(&info, 0, sizeof info);
  const int options = WEXITED | (wait ? 0 : WNOHANG);
  const int rc = RetryEintr([&] {
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options);
  });
  if (rc != 0) return LastWin32Error("spawn.wait", "The child process could not be waited for");
  if (info.si_pid == 0) return std::optional<ChildExit>();  // WNOHANG: still running
  ChildExit exit;
  // si_status holds an exit code or a signal number depending on si_code: a child that calls
  // exit(3) gives exit_code 3, one ended by SIGKILL gives signal 9.
  if (info.si_code == CLD_EXITED) {
    exit.exit_code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  return std::optional<ChildExit>(exit);
}

bool SignalChild(int pidfd, int signal) {
  return PidfdSendSignal(pidfd, signal) == 0;
}

Result<UniqueFd> OpenOwnPidfd() {
  UniqueFd fd(PidfdOpen(::getpid()));
  if (!fd) return LastWin32Error("spawn.pidfd", "The engine's own process could not be tracked");
  return fd;
}

}  // namespace quarnelo::platform
