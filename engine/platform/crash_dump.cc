/*
 * Writes a binary crash dump to a file descriptor, scrubs byte patterns out of a finished file,
 * and provides the text, clock, write and directory helpers that go with this. WriteCrashDump puts
 * a header in front, then sends four streams through one DumpWriter, which tracks the file offset
 * and latches the first failed write. The stack and maps streams share the caller's CrashScratch
 * one after the other, so one scratch must not serve two dumps at once. OverwritePatternsInFile
 * later maps such a file, zeroes whole patterns first and then pieces cut off at stack range
 * edges, and searches again for both.
 */
#include "platform/crash_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/civil_date.h"
#include "platform/crash_signals.h"

namespace quarnelo::platform {
namespace {

constexpr std::size_t kMaxWriteChunk = 1024 * 1024;
constexpr std::uint64_t kStackRedZone = 128;         // below the stack pointer, still live data
constexpr std::uint64_t kMaxStackBytes = 256 * 1024;
constexpr std::uint64_t kMaxGapToStack = 1024 * 1024;  // guard gap of an overflowed stack

// DumpEdgeFragments compares against a literal 3 for the stack stream, so renumbering here has to
// be carried over there.
enum StreamType : std::uint32_t { kSignalStream = 1, kRegisterStream = 2, kStackStream = 3, kMapsStream = 4 };

// Sequential writer that remembers its offset so stream sizes can be patched in afterwards.
struct DumpWriter {
  int fd;
  // Used as an absolute file position by EndStream, so the descriptor must stand at 0 when the
  // writer is made.
  std::uint64_t offset = 0;
  bool ok = true;

  // After the first failure this does nothing, so callers can chain writes and look at `ok` once
  // at the end. A failed write leaves `offset` where it was.
  void Write(const void* data, std::size_t size) {
    if (!ok) return;
    ok = WriteFully(fd, data, size);
    if (ok) offset += size;
  }
  template <typename T>
  void WriteValue(const T& value) { Write(&value, sizeof(value)); }

  // Writes a stream header with an unknown size; returns where the size field lies.
  std::uint64_t BeginStream(std::uint32_t type) {
    WriteValue(type);
    WriteValue(std::uint32_t{0});
    const std::uint64_t size_offset = offset;
    WriteValue(std::uint64_t{0});
    return size_offset;
  }
  // Computes the payload size from how far `offset` has moved and patches it over the zero
  // placeholder. The first stream of a dump starts at 32, so its size field lies at 40 and its
  // payload at 48; with 40 payload bytes `offset` is 88, and 88 - 40 - 8 gives 40.
  void EndStream(std::uint64_t size_offset) {
    if (!ok) return;
    const std::uint64_t size = offset - size_offset - sizeof(std::uint64_t);
    // pwrite leaves the file position alone, so the next stream still goes to the end of the file.
    ok = ::pwrite(fd, &size, sizeof(size), static_cast<off_t>(size_offset)) ==
         static_cast<ssize_t>(sizeof(size));
  }
};

int RetryOpen(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries EINTR so that callers looping while the result is positive do not take an interruption
// for the end of the file.
ssize_t RetryRead(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

void WriteSignalStream(DumpWriter& out, int signal_number, const siginfo_t* info,
                       const MachineState& state) {
  const std::uint64_t size_offset = out.BeginStream(kSignalStream);
  out.WriteValue(static_cast<std::int32_t>(signal_number));
  out.WriteValue(static_cast<std::int32_t>(info != nullptr ? info->si_code : 0));
  out.WriteValue(static_cast<std::int32_t>(info != nullptr ? info->si_errno : 0));
  // Fills up the three 32-bit values before it, so the 64-bit fault address starts at payload byte
  // 16.
  out.WriteValue(std::uint32_t{0});
  out.WriteValue(static_cast<std::uint64_t>(
      info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0));
  out.WriteValue(state.instruction_pointer);
  out.WriteValue(state.stack_pointer);
  out.EndStream(size_offset);
}

void WriteRegisterStream(DumpWriter& out, const void* machine_context) {
  const std::uint64_t size_offset = out.BeginStream(kRegisterStream);
  const auto* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
  // Without a context both machine and count are 0 and no registers follow; the stream itself is
  // still written, because the header promises four.
  out.WriteValue(std::uint32_t{context != nullptr ? 62u : 0u});
  out.WriteValue(std::uint32_t{context != nullptr ? static_cast<std::uint32_t>(NGREG) : 0u});
  if (context != nullptr) out.Write(context->uc_mcontext.gregs, sizeof(context->uc_mcontext.gregs));
#elif defined(__aarch64__)
  out.WriteValue(std::uint32_t{context != nullptr ? 183u : 0u});
  // 34 values: the 31 general registers of `regs`, then sp, pc and pstate in the order written
  // below. The count must change along with that list.
  out.WriteValue(std::uint32_t{context != nullptr ? 34u : 0u});
  if (context != nullptr) {
    out.Write(context->uc_mcontext.regs, sizeof(context->uc_mcontext.regs));
    out.WriteValue(static_cast<std::uint64_t>(context->uc_mcontext.sp));
    out.WriteValue(static_cast<std::uint64_t>(context->uc_mcontext.pc));
    out.WriteValue(static_cast<std::uint64_t>(context->uc_mcontext.pstate));
  }
#else
  (void)context;
  out.WriteValue(std::uint32_t{0});
  out.WriteValue(std::uint32_t{0});
#endif
  out.EndStream(size_offset);
}

void WriteMapsStream(DumpWriter& out, CrashScratch& scratch) {
  const std::uint64_t size_offset = out.BeginStream(kMapsStream);
  const int maps = RetryOpen("/proc/self/maps", O_RDONLY);
  // When the file cannot be opened the stream stays in the dump with an empty payload.
  if (maps >= 0) {
    ssize_t n;
    while ((n = RetryRead(maps, scratch.io, sizeof(scratch.io))) > 0) {
      out.Write(scratch.io, static_cast<std::size_t>(n));
    }
    ::close(maps);
  }
  out.EndStream(size_offset);
}

// Parses "start-end perms ..." at the head of a maps line.
bool ParseMapsLine(const char* line, std::uint64_t* start, std::uint64_t* end, bool* readable) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::uint64_t values[2] = {0, 0};
  const char* p = line;
  for (int i = 0; i < 2; ++i) {
    // Refuses an empty number, which would otherwise pass as 0.
    if (hex_value(*p) < 0) return false;
    while (hex_value(*p) >= 0) values[i] = values[i] * 16 + static_cast<std::uint64_t>(hex_value(*p++));
    if (*p++ != (i == 0 ? '-' : ' ')) return false;
  }
  *start = values[0];
  *end = values[1];
  *readable = *p == 'r';
  return true;
}

// The readable range of the stack holding `sp`: the mapping containing it, or, when the stack
// overflowed into its guard, the closest readable mapping above it.
bool FindStackRange(std::uint64_t sp, CrashScratch& scratch, std::uint64_t* low, std::uint64_t* high) {
  const int maps = RetryOpen("/proc/self/maps", O_RDONLY);
  if (maps < 0) return false;
  bool found = false;
  std::uint64_t best_start = 0, best_end = 0;
  // Kept across reads, so a line split between two buffer fills is put together again.
  std::size_t used = 0;
  ssize_t n;
  while ((n = RetryRead(maps, scratch.io, sizeof(scratch.io))) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const char c = scratch.io[i];
      if (c != '\n') {
        // Characters beyond the buffer are dropped up to the newline. A long path at the end of a
        // line does no harm, since only the addresses and the first permission are parsed.
        if (used + 1 < sizeof(scratch.line)) scratch.line[used++] = c;
        continue;
      }
      scratch.line[used] = '\0';
      used = 0;
      std::uint64_t start, end;
      bool readable;
      // `end` is exclusive, so a mapping ending exactly at `sp` does not hold it.
      if (!ParseMapsLine(scratch.line, &start, &end, &readable) || !readable || end <= sp) continue;
      const bool contains = start <= sp;
      // The subtraction cannot wrap, because a mapping that does not contain `sp` but ends above
      // it must start above it.
      if (!contains && start - sp > kMaxGapToStack) continue;
      // The lowest start wins. A mapping containing `sp` starts at or below it and so beats every
      // mapping above, and among those above the closest one wins.
      if (!found || start < best_start) {
        best_start = start;
        best_end = end;
        found = true;
      }
    }
  }
  ::close(maps);
  // The range starts 128 bytes below `sp`, but never before the mapping. With a mapping from
  // 0x10000 and `sp` at 0x10040, 0x10040 - 0x80 would fall below the start, so `low` becomes
  // 0x10000. The same clamp applies when `sp` lies in the guard, and the test for `sp` under 128
  // covers the wrapped subtraction.
  if (!found) return false;
  *low = sp - kStackRedZone < best_start || sp < kStackRedZone ? best_start : sp - kStackRedZone;
  *high = best_end - *low > kMaxStackBytes ? *low + kMaxStackBytes : best_end;
  return true;
}

void WriteStackStream(DumpWriter& out, std::uint64_t sp, CrashScratch& scratch) {
  const std::uint64_t size_offset = out.BeginStream(kStackStream);
  std::uint64_t low = 0, high = 0;
  if (sp == 0 || !FindStackRange(sp, scratch, &low, &high)) low = high = 0;
  // Written even for an empty range, so the payload always begins with eight address bytes, which
  // DumpEdgeFragments skips.
  out.WriteValue(low);
  // The kernel reads the memory for write(2): a page that turns out unreadable fails with EFAULT
  // instead of faulting the handler, and the stream ends there. The raw system call keeps
  // sanitizer interceptors from checking the stack's own poisoned red zones.
  std::uint64_t at = low;
  while (out.ok && at < high) {
    const std::size_t chunk = high - at > kMaxWriteChunk ? kMaxWriteChunk : high - at;
    const long n = ::syscall(SYS_write, out.fd, at, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::uint64_t>(n);
    // This write bypasses DumpWriter::Write, so the offset is advanced here; otherwise EndStream
    // would record too small a size and patch later size fields at the wrong place.
    out.offset += static_cast<std::uint64_t>(n);
  }
  out.EndStream(size_offset);
}

bool Contains(const unsigned char* data, std::size_t size, const std::string& pattern) {
  if (pattern.empty() || pattern.size() > size) return false;
  const auto first = static_cast<unsigned char>(pattern[0]);
  for (std::size_t i = 0; i + pattern.size() <= size; ++i) {
    if (data[i] == first && std::memcmp(data + i, pattern.data(), pattern.size()) == 0) return true;
  }
  return false;
}

void ZeroOccurrences(unsigned char* data, std::size_t size, const std::string& pattern) {
  if (pattern.empty()) return;
  std::size_t i = 0;
  // Adding to `i` rather than subtracting from `size` keeps a pattern longer than the data from
  // wrapping the bound.
  while (i + pattern.size() <= size) {
    if (std::memcmp(data + i, pattern.data(), pattern.size()) == 0) {
      std::memset(data + i, 0, pattern.size());
      i += pattern.size();
    } else {
      ++i;
    }
  }
}

// Shortest piece of a secret zeroed where it is cut off at the edge of a dumped memory range;
// anything shorter matches ordinary memory too often to mean anything.
constexpr std::size_t kMinEdgeFragment = 8;

// Zeroes (or, with `zero` false, only finds) the pieces of `pattern` that a memory range cut off:
// the range starting with the pattern's last k bytes, or ending with its first k bytes, for
// kMinEdgeFragment <= k < the pattern's length. True when one was found.
bool EdgeFragments(unsigned char* range, std::size_t size, const std::string& pattern, bool zero) {
  bool found = false;
  // The full length is left out because whole occurrences are handled separately. The pattern must
  // not be empty, or the subtraction wraps; DumpEdgeFragments only passes patterns longer than
  // kMinEdgeFragment.
  const std::size_t longest = std::min(pattern.size() - 1, size);
  // Longest first, so that a shorter match cannot spoil a longer one. For a pattern of 12 equal
  // characters and a range starting with 11 of them, k = 11 clears all 11, while starting at k = 8
  // would clear 8 and leave 3.
  for (std::size_t k = longest; k >= kMinEdgeFragment && k <= longest; --k) {
    if (std::memcmp(range, pattern.data() + pattern.size() - k, k) == 0) {
      found = true;
      if (zero) std::memset(range, 0, k);
    }
    if (std::memcmp(range + size - k, pattern.data(), k) == 0) {
      found = true;
      if (zero) std::memset(range + size - k, 0, k);
    }
  }
  return found;
}

// Applies EdgeFragments to every stack range of a dump (stream type 3, after its address); a file
// that is not a dump has none. True when any fragment was found.
bool DumpEdgeFragments(unsigned char* bytes, std::size_t size, std::span<const std::string> patterns,
                       bool zero) {
  // Must match what WriteCrashDump and BeginStream write: 8 magic bytes plus six 32-bit values
  // make 32, and type, reserved and 64-bit size make 16.
  constexpr std::size_t kHeaderBytes = 32;
  constexpr std::size_t kStreamHeaderBytes = 16;
  if (size < kHeaderBytes || std::memcmp(bytes, "QRNLDMP1", 8) != 0) return false;
  bool found = false;
  std::size_t at = kHeaderBytes;
  // `at` never passes `size`: a header is consumed only when 16 bytes are left, and the length is
  // clamped to the rest, so the subtraction cannot wrap.
  while (size - at >= kStreamHeaderBytes) {
    std::uint32_t type = 0;
    std::uint64_t length = 0;
    std::memcpy(&type, bytes + at, sizeof type);
    std::memcpy(&length, bytes + at + 8, sizeof length);
    at += kStreamHeaderBytes;
    // A size field that reaches past the end of the file is cut to what is there, which keeps the
    // range inside the mapping.
    if (length > size - at) length = size - at;
    if (type == 3 && length > sizeof(std::uint64_t)) {
      unsigned char* range = bytes + at + sizeof(std::uint64_t);
      const std::size_t range_size = static_cast<std::size_t>(length) - sizeof(std::uint64_t);
      for (const std::string& pattern : patterns) {
        if (pattern.size() > kMinEdgeFragment && EdgeFragments(range, range_size, pattern, zero)) {
          found = true;
        }
      }
    }
    at += static_cast<std::size_t>(length);
  }
  return found;
}

// Layout of the records SYS_getdents64 fills in, so field order and widths are fixed by the
// kernel. The name begins at byte 19 and runs on past the declared array to its terminating zero;
// `d_reclen` is the distance to the next record.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

}  // namespace

SignalSafeText::SignalSafeText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

SignalSafeText& SignalSafeText::Append(std::string_view text) {
  for (char c : text) {
    // Keeps one byte for the terminator: a capacity of 4 takes 3 characters. With a capacity of 0
    // the buffer is never touched and any non-empty text counts as truncated.
    if (length_ + 1 >= capacity_) {
      truncated_ = true;
      break;
    }
    buffer_[length_++] = c;
  }
  if (capacity_ > 0) buffer_[length_] = '\0';
  return *this;
}

// Collects digits from the lowest up, pads, then reverses: 7 with two digits is gathered as '7',
// '0' and appended as "07". The do loop makes 0 print one digit. A 64-bit value has at most 20
// digits, so only padding can reach the limit of 24.
SignalSafeText& SignalSafeText::AppendDecimal(std::uint64_t value, int min_digits) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 24);
  while (count < min_digits && count < 24) digits[count++] = '0';
  char ordered[24];
  for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
  return Append(std::string_view(ordered, static_cast<std::size_t>(count)));
}

// Works like AppendDecimal, four bits per digit; a value needs at most 16 digits and padding stops
// at 20.
SignalSafeText& SignalSafeText::AppendHex(std::uint64_t value, int min_digits, bool upper_case) {
  const char* alphabet = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[20];
  int count = 0;
  do {
    digits[count++] = alphabet[value & 0xF];
    value >>= 4;
  } while (value != 0 && count < 20);
  while (count < min_digits && count < 20) digits[count++] = '0';
  char ordered[20];
  for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
  return Append(std::string_view(ordered, static_cast<std::size_t>(count)));
}

UtcTime CurrentUtcTime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need moving to the previous day: -1
  // second gives day 0 and rest -1, which becomes day -1 and rest 86399, or 23:59:59 on
  // 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  UtcTime time{};
  const CivilDate date = CivilFromDays(days);
  time.year = static_cast<unsigned>(date.year);
  time.month = date.month;
  time.day = date.day;
  time.hour = static_cast<unsigned>(rest / 3600);
  time.minute = static_cast<unsigned>(rest % 3600 / 60);
  time.second = static_cast<unsigned>(rest % 60);
  time.millisecond = static_cast<unsigned>(now.tv_nsec / 1'000'000);
  return time;
}

bool WriteFully(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const std::size_t chunk = size > kMaxWriteChunk ? kMaxWriteChunk : size;
    const ssize_t n = ::write(fd, bytes, chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure, since retrying could loop forever.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

MachineState ReadMachineState(const void* machine_context) {
  MachineState state;
  const auto* context = static_cast<const ucontext_t*>(machine_context);
  // The zeros returned here, and on other processors, make WriteStackStream record an empty range.
  if (context == nullptr) return state;
#if defined(__x86_64__)
  state.instruction_pointer = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  state.stack_pointer = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  state.instruction_pointer = context->uc_mcontext.pc;
  state.stack_pointer = context->uc_mcontext.sp;
#endif
  return state;
}

bool WriteCrashDump(int fd, int signal_number, const void* signal_info, const void* machine_context,
                    std::uint32_t exception_code, CrashScratch& scratch) {
  DumpWriter out{fd};
  const MachineState state = ReadMachineState(machine_context);
  out.Write("QRNLDMP1", 8);
  out.WriteValue(std::uint32_t{1});   // format version
  out.WriteValue(std::uint32_t{32});  // header size
  out.WriteValue(exception_code);
  // Must equal the number of stream calls below.
  out.WriteValue(std::uint32_t{4});   // stream count
  out.WriteValue(static_cast<std::uint32_t>(::getpid()));
  out.WriteValue(static_cast<std::uint32_t>(CurrentThreadId()));
  WriteSignalStream(out, signal_number, static_cast<const siginfo_t*>(signal_info), state);
  WriteRegisterStream(out, machine_context);
  WriteStackStream(out, state.stack_pointer, scratch);
  WriteMapsStream(out, scratch);
  return out.ok;
}

bool OverwritePatternsInFile(int fd, std::span<const std::string> patterns) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(info.st_size);
  // The mapping has to be shared: with a private one the zeros would never reach the file.
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return false;
  auto* bytes = static_cast<unsigned char*>(mapping);
  for (const std::string& pattern : patterns) ZeroOccurrences(bytes, size, pattern);
  (void)DumpEdgeFragments(bytes, size, patterns, true);
  bool clean = ::msync(mapping, size, MS_SYNC) == 0;
  // fsync comes first in the condition so that it runs even when msync failed.
  clean = ::fsync(fd) == 0 && clean;
  // Patterns left after zeroing turn the result false, as does a failed flush, but neither stops
  // the remaining checks.
  for (const std::string& pattern : patterns) {
    if (Contains(bytes, size, pattern)) clean = false;
  }
  if (DumpEdgeFragments(bytes, size, patterns, false)) clean = false;
  ::munmap(mapping, size);
  return clean;
}

int VisitDirectory(int dir_fd, DirectoryVisitor visitor, void* context, char* buffer,
                   std::size_t buffer_bytes) {
  // The descriptor keeps its position between calls, so a second listing would start where the
  // last one stopped without this rewind.
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir_fd, buffer, buffer_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      // Advanced before the names are tested, so that the `continue` for "." and ".." still moves
      // on.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat info {};
      // Not following links makes a symbolic link report itself and not its target, so it is never
      // `regular`.
      const bool has_stat = ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      // When the entry cannot be examined, for instance because it was just removed, the type from
      // the directory record stands in and the visitor gets time 0 with `has_time` false.
      const bool regular = has_stat ? S_ISREG(info.st_mode) : entry->d_type == DT_REG;
      const std::int64_t modified_ns =
          has_stat ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec : 0;
      visitor(context, name, regular, has_stat, modified_ns);
    }
  }
}

}  // namespace quarnelo::platform
