/*
 * Wraps opening, reading, writing and atomically replacing files, turning failures into errors
 * that carry errno. The string readers open a descriptor, plainly or through the ownership check,
 * and hand it to ReadToEnd. WriteFileAtomically combines most of the rest: it creates a temporary,
 * falls back to OpenOwnRegularFileAt when one exists, fills it with WriteAll and renames it.
 * Opened descriptors are held in UniqueFd, so returning early closes them.
 */
#include "platform/posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quarnelo::platform {
namespace {

bool IsOwnRegularFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode, std::string_view code,
                          std::string_view message) {
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return LastWin32Error(code, message);
  return UniqueFd(fd);
}

Status WriteAll(int fd, std::span<const std::byte> bytes, std::string_view code,
                std::string_view message) {
  std::size_t done = 0;
  // A short write advances `done` and the loop continues from there; empty input makes no system
  // call and succeeds.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastWin32Error(code, message);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status WriteAll(int fd, std::string_view text, std::string_view code, std::string_view message) {
  return WriteAll(fd, std::as_bytes(std::span(text.data(), text.size())), code, message);
}

Result<std::string> ReadToEnd(int fd, std::size_t max_bytes, std::string_view code,
                              std::string_view message) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastWin32Error(code, message);
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, a read of 4 fails, while a read of 2 is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Win32Error(EFBIG, std::string(code), std::string(message));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadFileToString(const std::string& path, std::size_t max_bytes,
                                     std::string_view code, std::string_view message) {
  auto fd = OpenFile(path, O_RDONLY, 0, code, message);
  if (fd.failed()) return std::move(fd).error();
  return ReadToEnd(fd->get(), max_bytes, code, message);
}

Result<std::string> ReadOwnFileToString(const std::string& path, std::size_t max_bytes,
                                        std::string_view code, std::string_view message) {
  auto fd = OpenOwnRegularFileAt(AT_FDCWD, path, O_RDONLY, code, message);
  if (fd.failed()) return std::move(fd).error();
  return ReadToEnd(fd->get(), max_bytes, code, message);
}

Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode,
                           std::string_view code, std::string_view message) {
  // Placed beside the target so that the rename stays within one folder; rename cannot cross
  // filesystems.
  const std::string temp = path + ".tmp";
  // A temporary left by an earlier writer is reused only when it is this user's regular file: a
  // link there would send the bytes elsewhere, a FIFO would keep the open waiting.
  auto fd = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, code, message);
  // O_EXCL reports any existing entry, even a dangling link, as EEXIST. Only that error leads to
  // the reuse attempt; others are returned as they are.
  if (fd.failed() && fd.error().win32 == EEXIST) {
    fd = OpenOwnRegularFileAt(AT_FDCWD, temp, O_WRONLY | O_TRUNC, code, message);
  }
  if (fd.failed()) return std::move(fd).error();
  // The mode given to open is filtered by the umask; the caller's mode is what readers rely on.
  if (::fchmod(fd->get(), mode) != 0 ||
      WriteAll(fd->get(), content, code, message).failed() || ::fsync(fd->get()) != 0) {
    // Built before the close and the unlink, since either could overwrite errno.
    Error error = LastWin32Error(code, message);
    fd->reset();
    ::unlink(temp.c_str());
    return error;
  }
  // The content was flushed before this point, so the rename does not publish a name whose data
  // has yet to reach the disk.
  fd->reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = LastWin32Error(code, message);
    ::unlink(temp.c_str());
    return error;
  }
  const auto slash = path.find_last_of('/');
  // The folder that holds the entry: "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives
  // "/x".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto dir = OpenFile(folder, O_RDONLY | O_DIRECTORY, 0, code, message);
  // Best effort: the new file is already in place, so failing to open or flush the folder does not
  // fail the call.
  if (dir.ok()) ::fsync(dir->get());
  return {};
}

Result<UniqueFd> OpenOwnRegularFileAt(int dir_fd, const std::string& name, int flags,
                                      std::string_view code, std::string_view message,
                                      struct stat* info) {
  struct stat seen {};
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return LastWin32Error(code, message);
  }
  if (S_ISLNK(seen.st_mode)) return Win32Error(ELOOP, std::string(code), std::string(message));
  if (!IsOwnRegularFile(seen)) return Win32Error(EPERM, std::string(code), std::string(message));
  const int raw = RetryEintr([&] {
    // Clearing O_CREAT keeps this an open of an existing entry, which is also why no mode argument
    // is passed.
    return ::openat(dir_fd, name.c_str(), (flags & ~O_CREAT) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  });
  if (raw < 0) return LastWin32Error(code, message);
  UniqueFd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return LastWin32Error(code, message);
  if (!IsOwnRegularFile(opened)) return Win32Error(EPERM, std::string(code), std::string(message));
  // Filled from the opened descriptor, not from the earlier look by name, and left untouched on
  // failure.
  if (info != nullptr) *info = opened;
  return fd;
}

Result<UniqueFd> OpenFileAt2(int dir_fd, const std::string& path, int flags, unsigned mode,
                             std::uint64_t resolve, std::string_view code,
                             std::string_view message) {
  // Zeroed first because openat2 is strict about its input: a nonzero `mode` without a creating
  // flag, for instance, fails with EINVAL.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  how.resolve = resolve;
  const long fd =
      RetryEintr([&] { return ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how); });
  if (fd < 0) return LastWin32Error(code, message);
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace quarnelo::platform
