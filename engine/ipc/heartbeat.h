// The heartbeat publisher: a thread that broadcasts a Heartbeat event once per interval while the
// engine runs. Beats follow the grid start + n * interval as long as the thread keeps up; after a
// stall it sends one beat and starts a new grid from the late time, never a catch-up burst. It
// ends when the shutdown signal is raised or Stop is called, whichever comes first, and logs how
// many beats it sent.
//
// Thread-safety: Start and Stop may be called from any thread but not from the worker itself, and
// not concurrently with each other. The worker's wait is on the shutdown signal and on a stop
// event of its own, so Stop wakes it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "ipc/events.h"
#include "platform/event_fd.h"

namespace quarnelo {
class ShutdownSignal;
}

namespace quarnelo::ipc {

class ControlDispatcher;
class PipeServer;

inline constexpr std::uint32_t kDefaultHeartbeatIntervalMs = 1'000;

// The deadline of the beat after the one due at `deadline`, seen at `now` (both
// SteadyMilliseconds): the next grid point, or now + interval when that point has already
// passed (a stall), so late beats never pile up.
[[nodiscard]] std::int64_t NextHeartbeatDeadline(std::int64_t deadline, std::int64_t now,
                                                 std::uint32_t interval_ms);

class HeartbeatPublisher {
 public:
  // Stores the pointers (all must outlive the publisher); an interval of 0 means 1,000 ms.
  // Starts nothing.
  HeartbeatPublisher(PipeServer* server, const ControlDispatcher* dispatcher,
                     ShutdownSignal* shutdown, EventSequence* sequence, std::uint32_t interval_ms);
  ~HeartbeatPublisher();  // Stop

  HeartbeatPublisher(const HeartbeatPublisher&) = delete;
  HeartbeatPublisher& operator=(const HeartbeatPublisher&) = delete;

  // Starts the worker once; a second Start does nothing. Failure ("thread.start", or
  // "ipc.heartbeat_event" when its stop event cannot be made): no worker runs.
  [[nodiscard]] Status Start();
  // Wakes the worker and waits for it to end. Does nothing when no worker runs.
  void Stop();

  std::uint32_t interval_ms() const { return interval_ms_; }
  // Heartbeats sent so far.
  std::uint64_t beats() const { return beats_.load(std::memory_order_acquire); }

 private:
  void Run();
  // Waits until `deadline` (SteadyMilliseconds). True when the worker must end instead.
  bool WaitUntil(std::int64_t deadline) const;

  // Constant after construction.
  PipeServer* const server_;
  const ControlDispatcher* const dispatcher_;
  ShutdownSignal* const shutdown_;
  EventSequence* const sequence_;
  const std::uint32_t interval_ms_;

  std::thread worker_;         // touched only by Start and Stop
  platform::EventFd stop_;     // made by Start; signalled by Stop
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> beats_{0};
};

}  // namespace quarnelo::ipc
