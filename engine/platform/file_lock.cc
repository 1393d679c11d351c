/*
 * Runs flock through RetryEintr; the non-blocking attempt returns failures as an Error, the
 * blocking one leaves them in errno, and unlocking discards its result.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/posix.h"

namespace quarnelo::platform {

Result<LockAttempt> TryLockExclusive(int fd, std::string_view code, std::string_view message) {
  if (RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return LockAttempt::kLocked;
  // LOCK_NB turns a conflict into EWOULDBLOCK, an outcome rather than an error.
  if (errno == EWOULDBLOCK) return LockAttempt::kBusy;
  return LastWin32Error(code, message);
}

bool LockExclusive(int fd) { return RetryEintr([&] { return ::flock(fd, LOCK_EX); }) == 0; }

void Unlock(int fd) { (void)RetryEintr([&] { return ::flock(fd, LOCK_UN); }); }

}  // namespace quarnelo::platform
