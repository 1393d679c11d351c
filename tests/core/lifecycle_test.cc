/*
 * Checks the engine's state record: a new EngineLifecycle starts at STARTING with revision 1, and
 * SetState and SetLastError raise the revision only when they change something. Snapshot copies
 * the whole record at once, which the last test checks by reading while another thread writes.
 * Uptime is the one field expected to move without a new revision.
 */
#include "core/lifecycle.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace quarnelo {
namespace {

EngineLifecycle MakeLifecycle() {
  // The start time counts 100-nanosecond ticks, 10,000 to the millisecond, so 10'000 * 5'000 ticks
  // past the Unix epoch must come back as 5,000 ms.
  return EngineLifecycle("0.1.0", 1, 19, "instance", "workspace",
                         ProcessIdentity{4242, kFileTimeUnixEpochOffset + 10'000 * 5'000});
}

TEST(LifecycleStateNameTest, Table) {
  // 5 and 7 lie outside the known states and must fall back to the name of 0.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "UNSPECIFIED"}, {1, "STARTING"}, {2, "RUNNING"}, {3, "STOPPING"},
      {4, "FAILED"},      {5, "UNSPECIFIED"}, {7, "UNSPECIFIED"},
  };
  for (const auto& [state, name] : cases) {
    SCOPED_TRACE(state);
    EXPECT_EQ(LifecycleStateName(state), name);
  }
}

TEST(EngineLifecycleTest, NewObjectCarriesIdentityStartingAtRevisionOne) {
  EngineLifecycle lifecycle = MakeLifecycle();
  const EngineStateSnapshot s = lifecycle.Snapshot();
  EXPECT_EQ(s.engine_version, "0.1.0");
  EXPECT_EQ(s.protocol_major, 1u);
  EXPECT_EQ(s.protocol_minor, 19u);
  EXPECT_EQ(s.pid, 4242u);
  EXPECT_EQ(s.engine_instance_id, "instance");
  EXPECT_EQ(s.workspace_id, "workspace");
  EXPECT_EQ(s.process_start_unix_ms, 5'000);
  EXPECT_EQ(s.state, kLifecycleStarting);
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.last_error, "");
}

TEST(EngineLifecycleTest, RevisionGrowsOnlyOnChange) {
  EngineLifecycle lifecycle = MakeLifecycle();
  // Revisions run 1, 2, 2, 3, 3, 4, 5: repeating a value returns the current number, while
  // clearing the error is a change like any other.
  EXPECT_EQ(lifecycle.SetState(kLifecycleRunning), 2u);
  EXPECT_EQ(lifecycle.SetState(kLifecycleRunning), 2u);
  EXPECT_EQ(lifecycle.GetRevision(), 2u);
  EXPECT_EQ(lifecycle.SetLastError("Database locked"), 3u);
  EXPECT_EQ(lifecycle.SetLastError("Database locked"), 3u);
  EXPECT_EQ(lifecycle.SetLastError(""), 4u);
  EXPECT_EQ(lifecycle.SetState(kLifecycleStopping), 5u);
  EXPECT_EQ(lifecycle.GetState(), kLifecycleStopping);
}

TEST(EngineLifecycleTest, SnapshotsApartDifferOnlyInUptime) {
  EngineLifecycle lifecycle = MakeLifecycle();
  const EngineStateSnapshot first = lifecycle.Snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const EngineStateSnapshot second = lifecycle.Snapshot();
  // Only a lower bound, since sleep_for may take longer than asked on a busy machine.
  EXPECT_GE(second.uptime_ms, first.uptime_ms + 100);
  EngineStateSnapshot same_uptime = second;
  same_uptime.uptime_ms = first.uptime_ms;
  EXPECT_EQ(same_uptime.revision, first.revision);
  EXPECT_EQ(same_uptime.state, first.state);
  EXPECT_EQ(same_uptime.last_error, first.last_error);
  EXPECT_EQ(same_uptime.pid, first.pid);
}

// State and revision change together under the lock; a reader never sees one without the other.
TEST(EngineLifecycleTest, SnapshotsAreConsistentUnderConcurrentWrites) {
  EngineLifecycle lifecycle = MakeLifecycle();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      // Starts with RUNNING because the object is already STARTING; the other order would make the
      // first call no change and shift the odd and even revisions the reader relies on.
      lifecycle.SetState(i % 2 == 0 ? kLifecycleRunning : kLifecycleStarting);
    }
  });
  bool consistent = true;
  for (int i = 0; i < 20000; ++i) {
    const EngineStateSnapshot s = lifecycle.Snapshot();
    // Revision 1 is STARTING; each change alternates, so odd revisions are STARTING.
    const std::uint32_t expected = s.revision % 2 == 1 ? kLifecycleStarting : kLifecycleRunning;
    // Gathered in a plain bool, which is fine because only this thread touches it, and checked
    // after the join. A failed ASSERT inside the loop would return with the writer still joinable
    // and end the program.
    consistent = consistent && s.state == expected;
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(consistent);
}

}  // namespace
}  // namespace quarnelo
