// Advisory whole-file locks (flock(2)). A lock belongs to the open file description: two opens of
// the same file conflict even inside one process, and the kernel drops the lock when the last
// descriptor of that open file closes, including when the holder dies.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

enum class LockAttempt { kLocked, kBusy };

// Tries to take an exclusive lock on `fd` without waiting. kLocked: this open file now holds it.
// kBusy: another open file holds a lock; nothing changed. Failure: Error(code, message, errno).
[[nodiscard]] Result<LockAttempt> TryLockExclusive(int fd, std::string_view code,
                                                   std::string_view message);

// Waits for an exclusive lock on `fd`. True when this open file holds it; false (errno set) when
// the lock cannot be taken at all, for callers that go on without it.
bool LockExclusive(int fd);
// Releases this open file's lock; nothing when it holds none.
void Unlock(int fd);

}  // namespace quarnelo::platform
