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

}  // namespace quarnelo::test
