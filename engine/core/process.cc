/*
 * Builds process identities from /proc and finds the running program's path. The ways of getting
 * an identity meet in IdentityFromStat, which joins the pid and start ticks of a stat read with a
 * boot time from a replaceable source. Looking a process up by id adds checks that the id names a
 * whole process that has not exited, and the liveness test is that lookup plus a comparison. The
 * only shared state is the atomic pointer to the boot time source.
 */
#include "core/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/clock.h"
#include "platform/proc.h"

namespace quarnelo {
namespace {

constexpr std::string_view kTimesCode = "process.times";
constexpr std::string_view kTimesMessage = "Could not read process times";
constexpr std::uint64_t kUnitsPerSecond = 10'000'000;

// FILETIME of a start given in clock ticks after boot.
std::uint64_t StartFileTime(std::uint64_t boot_seconds, std::uint64_t start_ticks) {
  const std::uint64_t ticks_per_second = platform::ClockTicksPerSecond();
  // Whole seconds and leftover ticks are scaled apart, so the large factor never multiplies the
  // full tick count and the fraction survives. With 100 ticks per second, 12,345 ticks give 123
  // seconds (1,230,000,000 units) plus 45 ticks (4,500,000 units).
  const std::uint64_t since_boot = start_ticks / ticks_per_second * kUnitsPerSecond +
                                   start_ticks % ticks_per_second * kUnitsPerSecond /
                                       ticks_per_second;
  return kFileTimeUnixEpochOffset + boot_seconds * kUnitsPerSecond + since_boot;
}

Result<std::uint64_t> ReadBootTime() {
  return platform::ReadBootTimeSeconds(kTimesCode, kTimesMessage);
}

// Never null, since the setter swaps nullptr for ReadBootTime; IdentityFromStat therefore calls it
// unchecked.
std::atomic<BootTimeSource> g_boot_time_source{&ReadBootTime};

Result<ProcessIdentity> IdentityFromStat(const platform::ProcStat& stat, std::uint32_t pid) {
  // Read afresh for each identity, so a failure here fails the identity even though comparisons
  // use only the ticks.
  Result<std::uint64_t> boot = g_boot_time_source.load(std::memory_order_acquire)();
  if (boot.failed()) return std::move(boot).error();
  return ProcessIdentity{pid, StartFileTime(*boot, stat.start_ticks), stat.start_ticks};
}

// Once the program file is replaced or removed, the kernel appends " (deleted)" to the link's
// text. The mark is dropped unless the name with it is really the running program's file.
std::string WithoutDeletedMark(std::string path) {
  constexpr std::string_view kMark = " (deleted)";
  if (!path.ends_with(kMark)) return path;
  struct stat running {};
  struct stat named {};
  // Following /proc/self/exe reaches the running file even after its name is gone, so equal device
  // and inode numbers prove that the marked name is genuine.
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
      running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
    return path;
  }
  path.resize(path.size() - kMark.size());
  return path;
}

}  // namespace

void SetBootTimeSourceForTesting(BootTimeSource source) {
  g_boot_time_source.store(source != nullptr ? source : &ReadBootTime, std::memory_order_release);
}

std::int64_t ProcessIdentity::StartUnixMilliseconds() const {
  if (creation_time_100ns == 0) return 0;
  return FileTimeToUnixMilliseconds(creation_time_100ns);
}

Result<ProcessIdentity> ProcessIdentityOfHandle(const platform::UniqueFd& proc_dir,
                                                std::uint32_t pid) {
  Result<platform::ProcStat> stat = platform::ReadProcStat(proc_dir, kTimesCode, kTimesMessage);
  if (stat.failed()) return std::move(stat).error();
  return IdentityFromStat(*stat, pid);
}

Result<ProcessIdentity> CurrentProcessIdentity() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  Result<platform::UniqueFd> dir = platform::OpenProcDir(pid, kTimesCode, kTimesMessage);
  if (dir.failed()) return std::move(dir).error();
  return ProcessIdentityOfHandle(*dir, pid);
}

Result<ProcessIdentity> OpenProcessById(std::uint32_t pid) {
  Result<platform::UniqueFd> dir =
      platform::OpenProcDir(pid, "process.open", "Could not open the process");
  if (dir.failed()) {
    // Only a missing entry becomes "not found"; other failures keep their own error.
    if (dir.error().win32 == ENOENT) {
      return Win32Error(ENOENT, "process.not_found", "No process with that identifier");
    }
    return std::move(dir).error();
  }
  // /proc also answers for the id of every thread; only the first thread's id names a process.
  Result<std::uint32_t> tgid = platform::ReadProcTgid(*dir, kTimesCode, kTimesMessage);
  if (tgid.failed()) return std::move(tgid).error();
  if (*tgid != pid) {
    return Win32Error(ENOENT, "process.not_found", "No process with that identifier");
  }
  // Read through the same descriptor as the thread group id, so both describe one process even if
  // the pid is reused meanwhile.
  Result<platform::ProcStat> stat = platform::ReadProcStat(*dir, kTimesCode, kTimesMessage);
  if (stat.failed()) return std::move(stat).error();
  // A zombie keeps its /proc entry until its parent reaps it, so opening the folder does not prove
  // that the process still runs.
  if (stat->state == 'Z' || stat->state == 'X') {
    return Error("process.not_found", "The process has already exited", 0);
  }
  return IdentityFromStat(*stat, pid);
}

bool IsProcessIdentityAlive(const ProcessIdentity& identity) {
  if (identity.pid == 0) return false;
  Result<ProcessIdentity> current = OpenProcessById(identity.pid);
  // The lookup alone would accept a later process that got the same pid; the start ticks tell them
  // apart.
  return current.ok() && *current == identity;
}

Result<std::string> ExecutablePath() {
  constexpr std::string_view kCode = "process.executable_path";
  for (std::size_t size = 260;; size *= 2) {
    Result<std::string> path = platform::ReadLinkTruncating(
        "/proc/self/exe", size, kCode, "Could not determine the executable path");
    if (path.failed()) return std::move(path).error();
    // A result that fills the buffer may have been cut, so only a shorter one is accepted.
    // Otherwise the size doubles from 260, and the last try is at 33,280.
    if (path->size() < size) return WithoutDeletedMark(std::move(path).value());
    if (size > 32768) return Error(std::string(kCode), "Executable path is implausibly long", 0);
  }
}

Result<std::string> CurrentUserSidString() {
  return "S-1-22-1-" + std::to_string(::geteuid());
}

}  // namespace quarnelo
