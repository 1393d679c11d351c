// The clock a media source paces its pictures by. The engine uses the steady clock; tests drive a
// manual clock so that due times can be checked without real waiting.
//
// Thread-safety: both operations may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quarnelo::capture {

class MediaClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MediaClock() = default;

  [[nodiscard]] virtual TimePoint Now() const = 0;

  // REQUIRES: `lock` holds the mutex that guards what `done` reads, and whoever changes that
  // state notifies `cv`. Waits until `done()` holds or this clock reaches `deadline`, whichever
  // comes first; returns `done()`.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& done) = 0;
};

// The steady clock, shared by every source that is given no clock of its own.
[[nodiscard]] std::shared_ptr<MediaClock> SteadyMediaClock();

}  // namespace quarnelo::capture
