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

// Writes `content` to "<path>.tmp" with `mode`, flushes it, renames it over `path`, then flushes
// the folder, so readers in other processes see either the old or the new file, never a part.
// Failure: the temporary is removed and the old file (if any) is unchanged.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view content,
                                         unsigned mode, std::string_view code,
                                         std::string_view message);

// openat2(2) of `path` relative to the folder `dir_fd`, with O_CLOEXEC added to `flags` and the
// RESOLVE_* bits of `resolve`. Success: the owned descriptor. Failure: Error(code, message,
// errno); ENOSYS on a kernel without openat2. Nothing is left open.
[[nodiscard]] Result<UniqueFd> OpenFileAt2(int dir_fd, const std::string& path, int flags,
                                           unsigned mode, std::uint64_t resolve,
                                           std::string_view code, std::string_view message);

}  // namespace quarnelo::platform
