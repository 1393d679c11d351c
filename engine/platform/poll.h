// Waiting for descriptors. poll(2) with the remaining time recomputed after every EINTR, so a
// signal never shortens or lengthens a wait.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

namespace quarnelo::platform {

// Waits until one of `fds` reports an event or `timeout_ms` passes (negative: no limit; values
// beyond poll's range are waited out in pieces). Returns the number of ready descriptors (0 on
// time-out), or -1 with errno set on a failure other than EINTR.
[[nodiscard]] int PollFor(std::span<pollfd> fds, std::int64_t timeout_ms);

// Milliseconds of CLOCK_MONOTONIC; for deadlines inside this layer.
[[nodiscard]] std::int64_t MonotonicMilliseconds();

// Nanoseconds of CLOCK_MONOTONIC.
[[nodiscard]] std::int64_t MonotonicNanoseconds();

// Like PollFor, but until the CLOCK_MONOTONIC instant `deadline_ns` with nanosecond resolution
// (ppoll), for waits that pace work against a schedule. Returns 0 once the deadline has passed.
[[nodiscard]] int PollUntilNanoseconds(std::span<pollfd> fds, std::int64_t deadline_ns);

}  // namespace quarnelo::platform
