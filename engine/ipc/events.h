// The engine's event sequence: one engine-wide atomic counter, owned by the application and
// starting at 0. Whoever sends an event takes the next number with TakeEventSequence before
// building it, so the first event of a process carries 1 and no two events share a number.
// Because numbers are taken before building and broadcasting and several threads publish at
// once, a client may see numbers out of order across threads; one thread's events always arrive
// in increasing order. The builders themselves are members of ControlDispatcher (dispatcher.h).
//
// Thread-safety: TakeEventSequence may run on any thread at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnelo::ipc {

using EventSequence = std::atomic<std::uint64_t>;

// Adds 1 to the counter and returns the new value.
[[nodiscard]] inline std::uint64_t TakeEventSequence(EventSequence& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace quarnelo::ipc
