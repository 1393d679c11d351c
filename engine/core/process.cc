#include "core/process.h"

#include <unistd.h>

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
  const std::uint64_t since_boot = start_ticks / ticks_per_second * kUnitsPerSecond +
                                   start_ticks % ticks_per_second * kUnitsPerSecond /
                                       ticks_per_second;
  return kFileTimeUnixEpochOffset + boot_seconds * kUnitsPerSecond + since_boot;
}

Result<ProcessIdentity> IdentityFromStat(const platform::ProcStat& stat, std::uint32_t pid) {
  Result<std::uint64_t> boot = platform::ReadBootTimeSeconds(kTimesCode, kTimesMessage);
  if (boot.failed()) return std::move(boot).error();
  return ProcessIdentity{pid, StartFileTime(*boot, stat.start_ticks)};
}

}  // namespace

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
  Result<platform::ProcStat> stat = platform::ReadProcStat(*dir, kTimesCode, kTimesMessage);
  if (stat.failed()) return std::move(stat).error();
  if (stat->state == 'Z' || stat->state == 'X') {
    return Error("process.not_found", "The process has already exited", 0);
  }
  return IdentityFromStat(*stat, pid);
}

bool IsProcessIdentityAlive(const ProcessIdentity& identity) {
  if (identity.pid == 0) return false;
  Result<ProcessIdentity> current = OpenProcessById(identity.pid);
  return current.ok() && *current == identity;
}

Result<std::string> ExecutablePath() {
  constexpr std::string_view kCode = "process.executable_path";
  for (std::size_t size = 260;; size *= 2) {
    Result<std::string> path = platform::ReadLinkTruncating(
        "/proc/self/exe", size, kCode, "Could not determine the executable path");
    if (path.failed()) return std::move(path).error();
    if (path->size() < size) return path;
    if (size > 32768) return Error(std::string(kCode), "Executable path is implausibly long", 0);
  }
}

Result<std::string> CurrentUserSidString() {
  return "S-1-22-1-" + std::to_string(::geteuid());
}

}  // namespace quarnelo
