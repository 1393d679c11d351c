// Bounds how often one kind of record is written: the first `burst` occurrences of every window
// are written, the rest are only counted, and the count is reported once in a summary record
// before the next record of that kind that is written again (or when the owner flushes it). Used
// where somebody outside the engine decides how often a record happens (another user's
// connections, a client's malformed text), so that nobody can fill and rotate the log set and
// erase the start-up records.
//
// Thread-safety: Admit and TakeSuppressed may run on any thread at once; mutex_ guards the
// window. The caller writes the records itself, outside the limiter.
#pragma once

#include <cstdint>
#include <mutex>

namespace quarnelo {

inline constexpr std::uint32_t kDefaultLogBurst = 5;
inline constexpr std::int64_t kDefaultLogWindowMs = 60'000;

class LogRateLimiter {
 public:
  LogRateLimiter(std::uint32_t burst = kDefaultLogBurst,
                 std::int64_t window_ms = kDefaultLogWindowMs);

  struct Decision {
    bool write = false;           // write this occurrence's record
    std::uint64_t suppressed = 0;  // before it, write a summary of this many held-back records
  };

  // One occurrence at `now_ms` (a monotonic clock). A window starts at the first occurrence after
  // the previous one ended; the summary of a window is handed out with the first occurrence of
  // the next one, and the held-back count is then 0 again.
  [[nodiscard]] Decision Admit(std::int64_t now_ms);

  // The count held back since the last summary; resets it (for a summary at shutdown).
  [[nodiscard]] std::uint64_t TakeSuppressed();

 private:
  const std::uint32_t burst_;
  const std::int64_t window_ms_;
  std::mutex mutex_;
  bool started_ = false;          // guarded by mutex_
  std::int64_t window_start_ = 0;  // guarded by mutex_
  std::uint32_t written_ = 0;      // guarded by mutex_: records written in this window
  std::uint64_t suppressed_ = 0;   // guarded by mutex_
};

}  // namespace quarnelo
