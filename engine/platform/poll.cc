/*
 * Waits on descriptors against a fixed monotonic deadline. Both waits loop: each pass computes the
 * time left, polls for that long, and returns on an event or a real error, so interrupted waits
 * resume with only the remainder.
 */
#include "platform/poll.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quarnelo::platform {

std::int64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int PollUntilNanoseconds(std::span<pollfd> fds, std::int64_t deadline_ns) {
  for (;;) {
    // Clamped to zero, so a deadline already past still gets one non-waiting look at the
    // descriptors.
    const std::int64_t left = std::max<std::int64_t>(0, deadline_ns - MonotonicNanoseconds());
    const timespec slice{static_cast<time_t>(left / 1'000'000'000),
                         static_cast<long>(left % 1'000'000'000)};
    const int rc = ::ppoll(fds.data(), fds.size(), &slice, nullptr);
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
    if (MonotonicNanoseconds() >= deadline_ns) return 0;
  }
}

int PollFor(std::span<pollfd> fds, std::int64_t timeout_ms) {
  const bool forever = timeout_ms < 0;
  const std::int64_t deadline = forever ? 0 : MonotonicMilliseconds() + timeout_ms;
  for (;;) {
    int slice = -1;
    if (!forever) {
      const std::int64_t left = std::max<std::int64_t>(0, deadline - MonotonicMilliseconds());
      // poll takes an int: 3,000,000,000 ms is waited as 2,147,483,647 first, then the rest.
      slice = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    const int rc = ::poll(fds.data(), fds.size(), slice);
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
    // Only a poll that ran to its time-out ends the wait; after EINTR another pass follows, with a
    // zero slice if time is up.
    if (rc == 0 && !forever && MonotonicMilliseconds() >= deadline) return 0;
  }
}

}  // namespace quarnelo::platform
