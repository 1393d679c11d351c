/*
 * Holds one EngineStateSnapshot behind a mutex: the constructor fills in the identity, the setters
 * change the state or the last error, and readers get copies. One revision counter serves both
 * setters, so a reader that sees the same revision twice knows that neither value changed in
 * between.
 */
#include "core/lifecycle.h"

#include <utility>

#include "core/clock.h"

namespace quarnelo {

std::string_view LifecycleStateName(std::uint32_t state) {
  switch (state) {
    case kLifecycleStarting: return "STARTING";
    case kLifecycleRunning: return "RUNNING";
    case kLifecycleStopping: return "STOPPING";
    case kLifecycleFailed: return "FAILED";
    default: return "UNSPECIFIED";
  }
}

EngineLifecycle::EngineLifecycle(std::string engine_version, std::uint32_t protocol_major,
                                 std::uint32_t protocol_minor, std::string engine_instance_id,
                                 std::string workspace_id, const ProcessIdentity& identity)
    : start_tick_ms_(SteadyMilliseconds()) {
  stored_.engine_version = std::move(engine_version);
  stored_.protocol_major = protocol_major;
  stored_.protocol_minor = protocol_minor;
  stored_.pid = identity.pid;
  stored_.engine_instance_id = std::move(engine_instance_id);
  stored_.workspace_id = std::move(workspace_id);
  stored_.process_start_unix_ms = identity.StartUnixMilliseconds();
  stored_.state = kLifecycleStarting;
  stored_.revision = 1;
}

// Any number is accepted and no order of transitions is enforced. From the initial revision 1,
// SetState(kLifecycleRunning) returns 2, and repeating the call returns 2 again.
std::uint64_t EngineLifecycle::SetState(std::uint32_t state) {
  std::lock_guard lock(mutex_);
  if (state != stored_.state) {
    stored_.state = state;
    ++stored_.revision;
  }
  return stored_.revision;
}

std::uint64_t EngineLifecycle::SetLastError(std::string text) {
  std::lock_guard lock(mutex_);
  if (text != stored_.last_error) {
    stored_.last_error = std::move(text);
    ++stored_.revision;
  }
  return stored_.revision;
}

std::uint32_t EngineLifecycle::GetState() const {
  std::lock_guard lock(mutex_);
  return stored_.state;
}

std::uint64_t EngineLifecycle::GetRevision() const {
  std::lock_guard lock(mutex_);
  return stored_.revision;
}

EngineStateSnapshot EngineLifecycle::Snapshot() const {
  std::lock_guard lock(mutex_);
  EngineStateSnapshot copy = stored_;
  // Set on the copy, so stored_ stays untouched. A start tick of 1,000 and a current one of 4,500
  // give 3,500.
  copy.uptime_ms = static_cast<std::uint64_t>(SteadyMilliseconds() - start_tick_ms_);
  return copy;
}

}  // namespace quarnelo
