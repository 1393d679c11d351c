/*
 * Reads process and boot facts from /proc text. OpenProcDir yields the folder descriptor that
 * ReadProcStat and ReadProcTgid open their entries under; each reads the whole text and passes it
 * to a separate parser that does no I/O. System call failures keep their errno, while text that
 * does not parse becomes EINVAL.
 */
#include "platform/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

// Upper bound for one read; longer text fails with EFBIG from ReadToEnd instead of being cut.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

// Accepts only digits that fill the whole text: "12" passes; "", "-1" and "12x" do not. `out` may
// already hold 12 when "12x" is refused, so callers use it only on true.
bool ParseUnsigned(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseProcStat(std::string_view text, ProcStat& out) {
  // For "7 (a) b) S 1" the last parenthesis is the one after "b", which leaves " S 1" to split.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  // Fields 3 onward, separated by single spaces; field 22 is the 20th of them.
  ProcStat parsed;
  int field = 3;
  while (field <= 22) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return false;
    // A newline ends a token but is not skipped as a space is, so in text that stops early the
    // later tokens come out empty and field 22 is refused.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view token = rest.substr(0, end);
    if (field == 3) {
      if (token.size() != 1) return false;
      parsed.state = token.front();
    } else if (field == 22 && !ParseUnsigned(token, parsed.start_ticks)) {
      return false;
    }
    rest.remove_prefix(end);
    ++field;
  }
  out = parsed;
  return true;
}

Result<UniqueFd> OpenProcDir(std::uint32_t pid, std::string_view code, std::string_view message) {
  return OpenFile("/proc/" + std::to_string(pid), O_RDONLY | O_DIRECTORY, 0, code, message);
}

Result<ProcStat> ReadProcStat(const UniqueFd& proc_dir, std::string_view code,
                              std::string_view message) {
  const int fd = RetryEintr([&] { return ::openat(proc_dir.get(), "stat", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastWin32Error(code, message);
  UniqueFd file(fd);
  Result<std::string> text = ReadToEnd(file.get(), kMaxProcFileBytes, code, message);
  if (text.failed()) return std::move(text).error();
  ProcStat stat;
  if (!ParseProcStat(*text, stat)) return Win32Error(EINVAL, std::string(code), std::string(message));
  return stat;
}

bool ParseProcStatusTgid(std::string_view text, std::uint32_t& out) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then end + 1 lies past the text, and removing that much
    // would be undefined behaviour.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with("Tgid:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t value = 0;
    // Parsed in 64 bits and then range-checked, so 4294967296 is refused instead of wrapping to 0.
    if (!ParseUnsigned(line, value) || value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  return false;
}

Result<std::uint32_t> ReadProcTgid(const UniqueFd& proc_dir, std::string_view code,
                                   std::string_view message) {
  const int fd =
      RetryEintr([&] { return ::openat(proc_dir.get(), "status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastWin32Error(code, message);
  UniqueFd file(fd);
  Result<std::string> text = ReadToEnd(file.get(), kMaxProcFileBytes, code, message);
  if (text.failed()) return std::move(text).error();
  std::uint32_t tgid = 0;
  if (!ParseProcStatusTgid(*text, tgid)) {
    return Win32Error(EINVAL, std::string(code), std::string(message));
  }
  return tgid;
}

Result<std::uint64_t> ReadBootTimeSeconds(std::string_view code, std::string_view message) {
  Result<std::string> text = ReadFileToString("/proc/stat", kMaxProcFileBytes, code, message);
  if (text.failed()) return std::move(text).error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    std::uint64_t seconds = 0;
    // A btime line whose number does not parse is passed over like any other line, and the search
    // then ends in EINVAL.
    if (line.starts_with("btime ") && ParseUnsigned(line.substr(6), seconds)) return seconds;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return Win32Error(EINVAL, std::string(code), std::string(message));
}

std::uint64_t ClockTicksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 when it has no value; the fallback keeps the result nonzero for callers
  // that divide by it.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

Result<std::string> ReadLinkTruncating(const char* path, std::size_t buffer_size,
                                       std::string_view code, std::string_view message) {
  std::string buffer(buffer_size, '\0');
  const ssize_t n = ::readlink(path, buffer.data(), buffer.size());
  if (n < 0) return LastWin32Error(code, message);
  // readlink writes no terminator and returns the count, so the unused zero bytes are dropped
  // here. A target of exactly `buffer_size` bytes looks the same as a truncated one.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace quarnelo::platform
