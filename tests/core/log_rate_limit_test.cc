// The rate limit for records whose frequency somebody outside the engine decides.
#include "core/log_rate_limit.h"

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

TEST(LogRateLimiterTest, WritesABurstPerWindowAndSummarisesTheRestOnce) {
  struct Step {
    std::int64_t now_ms;
    bool write;
    std::uint64_t suppressed;  // summary due before this occurrence
  };
  const Step steps[] = {
      {1'000, true, 0},  {1'001, true, 0},   {1'002, false, 0},  {1'500, false, 0},
      {1'999, false, 0},  // still the first window
      {2'000, true, 3},  // a new window: the first record carries the held-back count
      {2'001, true, 0},  {2'002, false, 0},
      {9'000, true, 1},  // a long quiet spell: one new window, not one per period
      {9'001, true, 0},
  };
  LogRateLimiter limiter(2, 1'000);
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    const LogRateLimiter::Decision decision = limiter.Admit(step.now_ms);
    EXPECT_EQ(decision.write, step.write);
    EXPECT_EQ(decision.suppressed, step.suppressed);
  }
  EXPECT_EQ(limiter.TakeSuppressed(), 0u);
}

TEST(LogRateLimiterTest, TakeSuppressedHandsTheCountOutOnce) {
  LogRateLimiter limiter(1, 60'000);
  EXPECT_TRUE(limiter.Admit(0).write);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.Admit(10).write);
  EXPECT_EQ(limiter.TakeSuppressed(), 4u);
  EXPECT_EQ(limiter.TakeSuppressed(), 0u);
  EXPECT_EQ(limiter.Admit(60'000).suppressed, 0u);  // already summarised
}

}  // namespace
}  // namespace quarnelo
