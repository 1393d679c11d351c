// EngineLifecycle: the engine's single source of truth for its own identity and state: the
// identity facts the control protocol reports, the lifecycle state, a revision that grows whenever
// the state or the last error changes, and the uptime.
//
// Normal life: STARTING (revision 1) -> RUNNING (2) -> STOPPING (3). Setting the current state (or
// the current last-error text) again changes nothing, not even the revision.
//
// Thread-safety: every member takes mutex_ for its whole run, so snapshots are consistent (state,
// revision and last error come from the same moment). Readers: pipe reader threads, heartbeat,
// main thread. Writer: the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/process.h"

namespace quarnelo {

// Lifecycle state numbers; the same numbers as the control schema's LifecycleState.
inline constexpr std::uint32_t kLifecycleUnspecified = 0;
inline constexpr std::uint32_t kLifecycleStarting = 1;
inline constexpr std::uint32_t kLifecycleRunning = 2;
inline constexpr std::uint32_t kLifecycleStopping = 3;
inline constexpr std::uint32_t kLifecycleFailed = 4;

// "UNSPECIFIED", "STARTING", "RUNNING", "STOPPING", "FAILED"; any other number "UNSPECIFIED".
[[nodiscard]] std::string_view LifecycleStateName(std::uint32_t state);

struct EngineStateSnapshot {
  std::string engine_version;
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;
  std::uint32_t pid = 0;
  std::string engine_instance_id;
  std::string workspace_id;
  std::int64_t process_start_unix_ms = 0;
  std::uint64_t uptime_ms = 0;  // SteadyMilliseconds since the lifecycle was made
  std::uint32_t state = kLifecycleUnspecified;
  std::uint64_t revision = 0;   // sent as state_sequence
  std::string last_error;       // empty when none
};

class EngineLifecycle {
 public:
  // State STARTING, revision 1, no last error; pid and start time from `identity`; the uptime
  // counts from now.
  EngineLifecycle(std::string engine_version, std::uint32_t protocol_major,
                  std::uint32_t protocol_minor, std::string engine_instance_id,
                  std::string workspace_id, const ProcessIdentity& identity);
  EngineLifecycle(const EngineLifecycle&) = delete;
  EngineLifecycle& operator=(const EngineLifecycle&) = delete;

  // Stores `state` and adds 1 to the revision when it differs from the current state. Returns the
  // revision after the call.
  std::uint64_t SetState(std::uint32_t state);
  // Stores `text` and adds 1 to the revision when it differs from the stored text (empty text
  // clears it). Returns the revision after the call.
  std::uint64_t SetLastError(std::string text);

  [[nodiscard]] std::uint32_t GetState() const;
  [[nodiscard]] std::uint64_t GetRevision() const;
  // Copy of every field, uptime computed while the lock is held.
  [[nodiscard]] EngineStateSnapshot Snapshot() const;

 private:
  mutable std::mutex mutex_;
  EngineStateSnapshot stored_;  // guarded by mutex_; its uptime_ms is unused
  std::int64_t start_tick_ms_;  // constant after construction
};

}  // namespace quarnelo
