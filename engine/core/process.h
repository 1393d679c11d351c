// Process identity: a process id plus the process's creation time, which together tell one
// process from a later one that happens to get the same id; the engine's executable path; the
// textual user identifier used by the control channel's and shared objects' access checks.
//
// On this platform a process "handle" is a descriptor of its /proc/<pid> folder: reads through it
// fail once the process has been reaped, so they never describe a later process with the same
// id. Creation time is field 22 of /proc/<pid>/stat (clock ticks since boot) plus "btime" of
// /proc/stat, expressed as a FILETIME (100 ns units since 1601-01-01 UTC). "btime" is derived from
// the wall clock and moves whenever the clock is stepped, so two identities are compared by pid
// and the boot-relative start ticks alone; the creation time is for reports and descriptors. A
// zombie counts as exited.
//
// Thread-safety: stateless free functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creation_time_100ns = 0;  // FILETIME of the process start; 0 when unknown
  std::uint64_t start_ticks = 0;          // start in clock ticks after boot; what is compared

  // Unix milliseconds of the creation time (signed, truncating); 0 when creation_time_100ns is 0.
  [[nodiscard]] std::int64_t StartUnixMilliseconds() const;

  // The same process: equal pid and equal boot-relative start, whatever the wall clock did
  // between the two reads.
  friend bool operator==(const ProcessIdentity& a, const ProcessIdentity& b) {
    return a.pid == b.pid && a.start_ticks == b.start_ticks;
  }
};

// Where creation times take the boot time from (Unix seconds). Tests install a source that moves,
// as a stepped clock does; nullptr restores "btime" of /proc/stat. Not meant to change while
// other threads read identities.
using BootTimeSource = Result<std::uint64_t> (*)();
void SetBootTimeSourceForTesting(BootTimeSource source);

// Identity of this process. Failure: "process.times" ("Could not read process times").
[[nodiscard]] Result<ProcessIdentity> CurrentProcessIdentity();

// Identity of the process whose /proc folder `proc_dir` is open, with the given pid. Failure:
// "process.times" with errno (ESRCH once the process has been reaped).
[[nodiscard]] Result<ProcessIdentity> ProcessIdentityOfHandle(const platform::UniqueFd& proc_dir,
                                                              std::uint32_t pid);

// Identity of the live process with that id. Failure: "process.not_found" ("No process with that
// identifier", errno ENOENT) when the id has no /proc entry or is the id of a thread other than a
// process's first; "process.not_found" ("The process has
// already exited", 0) for a zombie; "process.open" ("Could not open the process") for other errors
// opening it; "process.times" when its stat cannot be read.
[[nodiscard]] Result<ProcessIdentity> OpenProcessById(std::uint32_t pid);

// True exactly when pid is not 0 and OpenProcessById(pid) succeeds with an equal identity (same
// creation time, so a reused id is not alive). Any error counts as not alive.
[[nodiscard]] bool IsProcessIdentityAlive(const ProcessIdentity& identity);

// Full path of the running executable (/proc/self/exe), UTF-8, without the " (deleted)" the
// kernel appends once the file has been replaced or removed. Failure: "process.executable_path"
// ("Could not determine the executable path", errno), or ("Executable path is implausibly long",
// 0) when it does not fit 33,280 bytes.
[[nodiscard]] Result<std::string> ExecutablePath();

// "S-1-22-1-" followed by the effective uid in decimal: the user's identifier in the form the
// access-check texts and the shell expect. Cannot fail on this platform.
[[nodiscard]] Result<std::string> CurrentUserSidString();

}  // namespace quarnelo
