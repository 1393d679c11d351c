// Child processes: every program the engine starts (plug-in hosts, and any helper program after
// them) goes through SpawnProcess, so each child begins in the same known state whatever the
// engine's threads hold open or have blocked.
//
// What a child gets:
// - descriptors 0, 1 and 2 of the engine (or a standard error the caller gives), then exactly the descriptors the caller lists, as 3, 4,
//   5, ... in that order; every other descriptor is closed, close-on-exec or not;
// - an empty signal mask and the default action for every signal (the engine blocks the console
//   signals in every thread and ignores SIGPIPE, and both would survive exec);
// - a process group of its own, so a Ctrl-C at the engine's terminal reaches only the engine;
// - the environment the caller gives, and the engine's working folder.
// The caller receives the child's pid and a pidfd, which polls readable once the child has ended
// and lets it be signalled and reaped without the risk of a recycled pid.
//
// A child that must not outlive the engine asks for PR_SET_PDEATHSIG itself as its first act
// (posix_spawn runs no code of ours in the child), or the caller sets `parent_death_signal`. The kernel sends that signal when the thread
// that spawned the child ends, not the process, so spawn such children from a long-lived thread.
//
// Thread-safety: SpawnProcess may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

struct SpawnRequest {
  std::string path;               // the program, by absolute path (no PATH search)
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // "NAME=value" entries
  std::vector<int> descriptors;   // descriptors[i] becomes descriptor 3 + i in the child
  int standard_error = -1;        // becomes descriptor 2 in the child; -1: the engine's own
  // Non-zero: the child asks for this PR_SET_PDEATHSIG before exec, for programs that cannot ask
  // themselves (a browser). The kernel sends it when the calling thread ends, so spawn from a
  // thread that lives as long as the child should. Such a child is started with fork and exec.
  int parent_death_signal = 0;
};

struct SpawnedProcess {
  pid_t pid = 0;
  UniqueFd pidfd;  // close-on-exec
};

// Starts the program. Success: the running child. Failure, nothing left running or open:
// "spawn.file_actions" (the descriptor plan could not be built: duplicating above the child's
// range or recording the actions), "spawn.start" (posix_spawn itself: a missing or non-executable
// program), "spawn.pidfd" (the child was started but no pidfd could be opened; it is killed and
// reaped). Each carries errno.
[[nodiscard]] Result<SpawnedProcess> SpawnProcess(const SpawnRequest& request);

// The engine's own environment without the entries named in `drop` ("LD_PRELOAD", ...).
[[nodiscard]] std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop);

// How a child ended, from waitid. `exit_code` is the code of a child that exited; `signal` the
// signal that ended one that did not.
struct ChildExit {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Reaps the child if it has ended. Success: its exit, or nullopt while it still runs (with
// `wait` false) — with `wait` true it blocks until the child ends. Failure: "spawn.wait" with
// errno (ECHILD when it was reaped already).
[[nodiscard]] Result<std::optional<ChildExit>> ReapChild(int pidfd, bool wait);

// Sends `signal` through the pidfd; false (errno set) when it could not be sent (ESRCH: the
// child has ended).
bool SignalChild(int pidfd, int signal);

// A pidfd of the calling process itself, close-on-exec: readable in another process once this
// one has ended. Failure: "spawn.pidfd" with errno.
[[nodiscard]] Result<UniqueFd> OpenOwnPidfd();

}  // namespace quarnelo::platform
