// Waiting in tests for something another thread brings about. Test code only; header-only.
#pragma once

#include <chrono>
#include <thread>

namespace quarnelo::test {

// Polls `done` every 10 ms until it holds (true) or `limit` has passed (false).
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls `done` every 10 ms until it holds (true), or until `progress` (any value that changes
// while the other side works: processor time used, frames made) has stayed the same for `idle`
// (false). For waits on work whose length a machine loaded far past its cores stretches beyond
// any fixed bound, where what shows a hang is that the work stopped.
template <typename Predicate, typename Progress>
bool EventuallyWhileProgressing(Predicate done, Progress progress, std::chrono::milliseconds idle) {
  auto last = progress();
  auto idle_until = std::chrono::steady_clock::now() + idle;
  while (!done()) {
    if (auto now = progress(); now != last) {
      last = now;
      idle_until = std::chrono::steady_clock::now() + idle;
    } else if (std::chrono::steady_clock::now() > idle_until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarnelo::test
