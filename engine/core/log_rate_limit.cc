/*
 * Limits how often a log record is written and reports how many were held back. LimitedRecord asks
 * LogRateLimiter for a decision, writes the summary of the finished window first and then the
 * record if admitted; Flush reports a count still pending.
 */
#include "core/log_rate_limit.h"

#include "core/clock.h"

namespace quarnelo {

LogRateLimiter::LogRateLimiter(std::uint32_t burst, std::int64_t window_ms)
    : burst_(burst), window_ms_(window_ms) {}

LogRateLimiter::Decision LogRateLimiter::Admit(std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  Decision decision;
  // With burst 2 and window 1,000, calls at 0, 10 and 20 give write, write and suppress; a call at
  // 1,000 opens a new window, is written and carries suppressed = 1.
  if (!started_ || now_ms - window_start_ >= window_ms_) {
    started_ = true;
    window_start_ = now_ms;
    written_ = 0;
    decision.suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    decision.write = true;
  } else {
    ++suppressed_;
  }
  return decision;
}

std::uint64_t LogRateLimiter::TakeSuppressed() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t count = suppressed_;
  suppressed_ = 0;
  return count;
}

LimitedRecord::LimitedRecord(Texts texts, std::uint32_t burst, std::int64_t window_ms)
    : texts_(texts), limiter_(burst, window_ms) {}

void LimitedRecord::Write(const nlohmann::ordered_json& fields, LogLevel level) {
  const LogRateLimiter::Decision decision = limiter_.Admit(SteadyMilliseconds());
  WriteSummary(decision.suppressed);
  if (decision.write) Logger::Log(level, texts_.component, texts_.event, texts_.message, fields);
}

void LimitedRecord::Flush() { WriteSummary(limiter_.TakeSuppressed()); }

void LimitedRecord::WriteSummary(std::uint64_t count) const {
  if (count == 0) return;
  LogWarn(texts_.component, texts_.summary_event, texts_.summary_message, {{"count", count}});
}

}  // namespace quarnelo
