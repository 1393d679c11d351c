// Bounds how often one kind of record is written: the first `burst` occurrences of every window
// are written, the rest are only counted, and the count is reported once in a summary record
// before the next record of that kind that is written again (or when the owner flushes it). Used
// where somebody outside the engine decides how often a record happens (another user's
// connections, a client's malformed text), so that nobody can fill and rotate the log set and
// erase the start-up records.
//
// LimitedRecord writes one such kind of record through a limiter: the record itself, and for what
// the limit held back one summary record (warn level, field "count") before the next record that
// is written again, or when its owner stops (Flush), so no count is lost at shutdown.
//
// Thread-safety: Admit, TakeSuppressed, Write and Flush may run on any thread at once; mutex_
// guards the window. LogRateLimiter's caller writes the records itself, outside the limiter.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/logger.h"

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

class LimitedRecord {
 public:
  // The texts of the record and of its summary; each must outlive the object (literals).
  struct Texts {
    std::string_view component;
    std::string_view event;
    std::string_view message;
    std::string_view summary_event;
    std::string_view summary_message;
  };

  explicit LimitedRecord(Texts texts, std::uint32_t burst = kDefaultLogBurst,
                         std::int64_t window_ms = kDefaultLogWindowMs);

  // One occurrence now: the summary of what the last window held back when this one starts a new
  // window, then the record itself at `level` unless the limit holds it back.
  void Write(const nlohmann::ordered_json& fields = {}, LogLevel level = LogLevel::kWarn);

  // The summary of what is held back since the last one, if anything is (for an owner that stops).
  void Flush();

 private:
  void WriteSummary(std::uint64_t count) const;

  const Texts texts_;
  LogRateLimiter limiter_;
};

}  // namespace quarnelo
