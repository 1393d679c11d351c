// Async-signal-safe building blocks of a crash report: bounded text formatting, the UTC calendar
// time, whole writes, the dump file itself, scrubbing byte patterns out of a written file, and
// listing a directory. Nothing here allocates, takes a lock or calls a function that may; every
// function may run inside a signal handler on an alternate signal stack.
//
// The dump format (all integers little-endian, as the machine stores them; see docs/platform.md):
//   header, 32 bytes: magic "QRNLDMP1", u32 version 1, u32 header size 32, u32 exception code,
//                     u32 stream count 4, u32 process id, u32 thread id
//   4 streams, each:  u32 type, u32 reserved 0, u64 payload size, payload
//     type 1 signal:    i32 signal, i32 si_code, i32 si_errno, u32 reserved, u64 fault address,
//                       u64 instruction pointer, u64 stack pointer (40 bytes)
//     type 2 registers: u32 machine (62 x86-64, 183 AArch64, 0 none), u32 count, count x u64
//     type 3 stack:     u64 address of the first byte, then the faulting thread's stack bytes
//                       from just below its stack pointer upwards (at most 256 KiB)
//     type 4 maps:      the text of /proc/self/maps
// A stream whose payload could not be read completely is shorter than planned; its size field
// always tells the bytes that follow.
//
// Thread-safety: no shared state; callers pass their own scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarnelo::platform {

// Appends into a caller's fixed buffer, keeping it zero-terminated; what does not fit is dropped
// and remembered in truncated().
class SignalSafeText {
 public:
  SignalSafeText(char* buffer, std::size_t capacity);
  SignalSafeText& Append(std::string_view text);
  // `value` in decimal or hexadecimal, left-padded with zeros to `min_digits`.
  SignalSafeText& AppendDecimal(std::uint64_t value, int min_digits = 1);
  SignalSafeText& AppendHex(std::uint64_t value, int min_digits = 1, bool upper_case = true);
  std::string_view view() const { return std::string_view(buffer_, length_); }
  bool truncated() const { return truncated_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool truncated_ = false;
};

struct UtcTime {
  unsigned year, month, day, hour, minute, second, millisecond;
};
// The current wall-clock time, UTC (clock_gettime and calendar arithmetic; no time zone files).
UtcTime CurrentUtcTime();

// Writes every byte in pieces of at most 1 MiB, retrying EINTR; a write that writes nothing
// counts as failure. True when all bytes were written.
bool WriteFully(int fd, const void* data, std::size_t size);

// What the dump needs of the machine context; zeros when the context is null.
struct MachineState {
  std::uint64_t instruction_pointer = 0;
  std::uint64_t stack_pointer = 0;
};
MachineState ReadMachineState(const void* machine_context);

// Scratch memory for one dump; large, so the signal handler keeps one in static storage.
struct CrashScratch {
  char io[64 * 1024];
  char line[512];
};

// Writes the dump described in the header comment to `fd` (positioned at 0).
// True when every stream was written completely; false leaves a partial file.
bool WriteCrashDump(int fd, int signal_number, const void* signal_info,
                    const void* machine_context, std::uint32_t exception_code,
                    CrashScratch& scratch);

// Overwrites every occurrence of every pattern in the file with zero bytes (through a shared
// read-write mapping), flushes the mapping and the file, and searches the whole file again. In a
// dump, a pattern cut off by either end of a stack range also counts: that range's first or last
// bytes are zeroed when they hold 8 or more bytes of the pattern's end or start. True when all
// that succeeded and no occurrence or such fragment is left. Empty patterns are ignored. False for
// an empty file or one that cannot be mapped.
bool OverwritePatternsInFile(int fd, std::span<const std::string> patterns);

// Visits every entry of the directory `dir_fd` except "." and "..", from the start: `regular`
// tells whether it is a regular file (symbolic links are not), `has_time` whether its modification
// time (nanoseconds since the epoch) could be read. Returns 0, or the errno that stopped the
// listing.
using DirectoryVisitor = void (*)(void* context, const char* name, bool regular, bool has_time,
                                  std::int64_t modified_ns);
int VisitDirectory(int dir_fd, DirectoryVisitor visitor, void* context, char* buffer,
                   std::size_t buffer_bytes);

}  // namespace quarnelo::platform
