// Thin typed wrappers around the system calls the engine uses in many places. EINTR retries
// live here and nowhere else; every descriptor opened through these is close-on-exec, so a child
// process never inherits one by accident.
//
// Each fallible wrapper returns a Result whose Error carries errno in its win32 field and the
// code/message the caller chose, so the caller's error vocabulary stays its own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// Calls `fn` until it does not fail with EINTR; returns its last result.
template <typename Fn>
auto RetryEintr(Fn&& fn) -> decltype(fn()) {
  decltype(fn()) rc;
  do {
    rc = fn();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// open(2) with O_CLOEXEC added. Success: the owned descriptor. Failure: Error(code, message,
// errno); nothing is left open.
[[nodiscard]] Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode,
                                        std::string_view code, std::string_view message);

// Writes every byte (retrying short writes and EINTR). Success: all bytes written. Failure:
// errno of the failing write; some prefix may have been written.
[[nodiscard]] Status WriteAll(int fd, std::span<const std::byte> bytes, std::string_view code,
                              std::string_view message);
[[nodiscard]] Status WriteAll(int fd, std::string_view text, std::string_view code,
                              std::string_view message);

// Reads until end of file, failing once more than `max_bytes` would be held (then with errno
// EFBIG). Success: the whole content.
[[nodiscard]] Result<std::string> ReadToEnd(int fd, std::size_t max_bytes, std::string_view code,
                                            std::string_view message);

// Reads a whole small file (/proc entries, key files). Failure: open or read errno.
[[nodiscard]] Result<std::string> ReadFileToString(const std::string& path, std::size_t max_bytes,
                                                   std::string_view code, std::string_view message);

// The same for a file that must be this user's regular file, opened the guarded way
// (OpenOwnRegularFileAt): for what lies in a folder somebody else may write.
[[nodiscard]] Result<std::string> ReadOwnFileToString(const std::string& path, std::size_t max_bytes,
                                                      std::string_view code, std::string_view message);

// Writes `content` to "<path>.tmp" with `mode`, flushes it, renames it over `path`, then flushes
// the folder, so readers in other processes see either the old or the new file, never a part.
// A "<path>.tmp" already there is reused only when it is this user's regular file; anything else
// there (a link, a FIFO, another user's file) fails the write as OpenOwnRegularFileAt says and is
// left alone. Failure: a temporary this call opened is removed; the old file (if any) is
// unchanged.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view content,
                                         unsigned mode, std::string_view code,
                                         std::string_view message);

// Opens the existing entry `name` of the folder `dir_fd` (AT_FDCWD: `name` is a path) only when it
// is a regular file of this process's effective user. Anybody can put a FIFO, a device node, a
// link or a file of their own into a folder they can write (/dev/shm, /tmp, a folder of mode 1777
// or another user's): opening a FIFO waits for its other end, a link leads anywhere. So the entry
// is looked at first, without following a link, and anything else is never opened; the open adds
// O_NONBLOCK | O_NOFOLLOW to `flags` (without O_CREAT) all the same, and the descriptor is looked
// at again, since the entry may have changed in between. O_NONBLOCK stays set; it changes nothing
// for a regular file. Success: the owned descriptor, and `info` (when given) filled by fstat of
// it. Failure: Error(code, message, errno) with ENOENT when nothing has the name, ELOOP for a link,
// EPERM for a FIFO, socket, device, folder or another user's file, else the errno of the look or
// the open; nothing is left open.
[[nodiscard]] Result<UniqueFd> OpenOwnRegularFileAt(int dir_fd, const std::string& name, int flags,
                                                    std::string_view code, std::string_view message,
                                                    struct stat* info = nullptr);

// openat2(2) of `path` relative to the folder `dir_fd`, with O_CLOEXEC added to `flags` and the
// RESOLVE_* bits of `resolve`. Success: the owned descriptor. Failure: Error(code, message,
// errno); ENOSYS on a kernel without openat2. Nothing is left open.
[[nodiscard]] Result<UniqueFd> OpenFileAt2(int dir_fd, const std::string& path, int flags,
                                           unsigned mode, std::uint64_t resolve,
                                           std::string_view code, std::string_view message);

}  // namespace quarnelo::platform
