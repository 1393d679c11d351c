/*
 * Checks a one-shot shutdown request: the first Request fixes the reason, and from then on the
 * flag, the waits and the pollable descriptor report it. One test walks through that on a single
 * thread, one wakes a waiter from a second thread, and one races four requesters. Create can fail,
 * so the tests confirm ok() before they use the signal.
 */
#include "core/shutdown_signal.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarnelo {
namespace {

TEST(ShutdownSignalTest, ReasonNames) {
  // 4 and -1 lie just outside the named reasons 1 to 3, so both take the name of 0.
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {0, "UNSPECIFIED"},      {1, "USER_REQUEST"}, {2, "DEVELOPMENT_TOOL"},
      {3, "QA_AUTOMATION"},    {4, "UNSPECIFIED"},  {-1, "UNSPECIFIED"}};
  for (const auto& [reason, name] : cases) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(ShutdownReasonName(reason), name);
  }
}

TEST(ShutdownSignalTest, FirstRequestWinsAndIsKept) {
  auto signal = ShutdownSignal::Create();
  ASSERT_TRUE(signal.ok());
  ShutdownSignal& s = *signal.value();
  EXPECT_FALSE(s.IsRequested());
  EXPECT_EQ(s.Reason(), 0);
  EXPECT_FALSE(s.Wait(0));
  EXPECT_FALSE(s.Wait(20));
  EXPECT_TRUE(s.Request(kShutdownReasonQaAutomation));
  EXPECT_FALSE(s.Request(kShutdownReasonUserRequest));
  EXPECT_FALSE(s.Request(kShutdownReasonUnspecified));
  EXPECT_TRUE(s.IsRequested());
  EXPECT_EQ(s.Reason(), kShutdownReasonQaAutomation);
  EXPECT_TRUE(s.Wait(0));
  // The request is already in, so even an unlimited wait must return at once.
  EXPECT_TRUE(s.Wait(ShutdownSignal::kInfinite));
  pollfd entry{s.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 1);  // stays readable: nothing ever resets it
  EXPECT_EQ(::poll(&entry, 1, 0), 1);
}

TEST(ShutdownSignalTest, InfiniteWaitReturnsWhenAnotherThreadRequests) {
  auto signal = ShutdownSignal::Create();
  ASSERT_TRUE(signal.ok());
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal.value()->Request(kShutdownReasonUserRequest);
  });
  EXPECT_TRUE(signal.value()->Wait(ShutdownSignal::kInfinite));
  // Read before the join, so the reason must be visible as soon as Wait returns.
  EXPECT_EQ(signal.value()->Reason(), kShutdownReasonUserRequest);
  requester.join();
}

TEST(ShutdownSignalTest, ExactlyOneConcurrentRequestIsFirst) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto signal = ShutdownSignal::Create();
    ASSERT_TRUE(signal.ok());
    std::atomic<int> winners{0};
    // No thread passes -1, so a round without a winner cannot match a real reason.
    std::atomic<std::int32_t> winning_reason{-1};
    std::vector<std::thread> threads;
    for (std::int32_t reason = 0; reason < 4; ++reason) {
      threads.emplace_back([&, reason] {
        if (signal.value()->Request(reason)) {
          winners.fetch_add(1);
          winning_reason.store(reason);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(signal.value()->Reason(), winning_reason.load());
  }
}

}  // namespace
}  // namespace quarnelo
