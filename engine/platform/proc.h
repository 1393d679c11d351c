// Reading processes through /proc: a process "handle" is a descriptor of its /proc/<pid> folder.
// Reads through that descriptor fail with ESRCH once the process has been reaped, so they never
// describe a later process that reuses the id.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// The two facts of /proc/<pid>/stat the engine uses.
struct ProcStat {
  char state = '?';              // field 3: 'R', 'S', 'Z' (zombie), 'X' (dead), ...
  std::uint64_t start_ticks = 0;  // field 22: start time in clock ticks after boot
};

// Parses the text of a stat file. The command name (field 2) is in parentheses and may itself
// contain spaces and parentheses, so fields are counted from the last ")". Returns false and
// leaves `out` unchanged when the text is malformed.
[[nodiscard]] bool ParseProcStat(std::string_view text, ProcStat& out);

// Opens /proc/<pid> as a directory. Failure: Error(code, message, errno); ENOENT when no process
// (or thread) has that id.
[[nodiscard]] Result<UniqueFd> OpenProcDir(std::uint32_t pid, std::string_view code,
                                           std::string_view message);

// Reads and parses "stat" through an open /proc/<pid> descriptor. Failure: errno of the read
// (ESRCH once the process is gone), or EINVAL for text that does not parse.
[[nodiscard]] Result<ProcStat> ReadProcStat(const UniqueFd& proc_dir, std::string_view code,
                                            std::string_view message);

// The "Tgid:" value of a /proc/<id>/status text: the process the id belongs to. It equals the id
// only for a process (its first thread); the id of any other thread names that thread's process.
// Returns false and leaves `out` unchanged when the line is missing or malformed.
[[nodiscard]] bool ParseProcStatusTgid(std::string_view text, std::uint32_t& out);

// Reads "status" through an open /proc/<id> descriptor and returns its Tgid. Failure: errno of
// the read (ESRCH once the process is gone), or EINVAL when the text has no well-formed Tgid.
[[nodiscard]] Result<std::uint32_t> ReadProcTgid(const UniqueFd& proc_dir, std::string_view code,
                                                 std::string_view message);

// "btime" of /proc/stat: the boot time in whole seconds since the Unix epoch. Failure: errno of
// the read, or EINVAL when the line is missing.
[[nodiscard]] Result<std::uint64_t> ReadBootTimeSeconds(std::string_view code,
                                                        std::string_view message);

// Clock ticks per second, the unit of ProcStat::start_ticks (sysconf(_SC_CLK_TCK)).
[[nodiscard]] std::uint64_t ClockTicksPerSecond();

// readlink(2) into a buffer of `buffer_size` bytes. Success: the bytes written, which fill the
// whole buffer when the target was truncated. Failure: Error(code, message, errno).
[[nodiscard]] Result<std::string> ReadLinkTruncating(const char* path, std::size_t buffer_size,
                                                     std::string_view code,
                                                     std::string_view message);

}  // namespace quarnelo::platform
