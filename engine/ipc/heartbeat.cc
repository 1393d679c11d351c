/*
 * Sends a heartbeat event to the connected clients at a fixed interval from a thread of its own.
 * Start creates the stop event and the thread; Run waits, takes a sequence number, counts the beat
 * and broadcasts it. The loop ends on the process-wide shutdown signal or on Stop, which clears
 * the running flag, wakes the wait and joins the thread.
 */
#include "ipc/heartbeat.h"

#include <poll.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logger.h"
#include "core/shutdown_signal.h"
#include "ipc/dispatcher.h"
#include "ipc/pipe_server.h"
#include "platform/poll.h"
#include "platform/thread.h"

namespace quarnelo::ipc {

// Steps from the old deadline, not from now, so small delays do not add up. With deadline 1000 and
// interval 500, now = 1200 gives 1500. If a whole interval was missed, as with now = 1700, it
// gives 2200, so late beats are dropped and not sent in a burst.
std::int64_t NextHeartbeatDeadline(std::int64_t deadline, std::int64_t now,
                                   std::uint32_t interval_ms) {
  const std::int64_t next = deadline + interval_ms;
  return next < now ? now + interval_ms : next;
}

HeartbeatPublisher::HeartbeatPublisher(PipeServer* server, const ControlDispatcher* dispatcher,
                                       ShutdownSignal* shutdown, EventSequence* sequence,
                                       std::uint32_t interval_ms)
    : server_(server),
      dispatcher_(dispatcher),
      shutdown_(shutdown),
      sequence_(sequence),
      interval_ms_(interval_ms == 0 ? kDefaultHeartbeatIntervalMs : interval_ms) {}

// The thread uses this object, so it must be joined before the members go away.
HeartbeatPublisher::~HeartbeatPublisher() { Stop(); }

Status HeartbeatPublisher::Start() {
  // A Start while already running succeeds and does nothing. The failure paths below clear the
  // flag again, so that a later Start can try anew.
  if (running_.exchange(true, std::memory_order_acq_rel)) return {};
  if (!stop_.valid()) {
    auto stop = platform::EventFd::Create("ipc.heartbeat_event", "Could not create the heartbeat stop event");
    if (stop.failed()) {
      running_.store(false, std::memory_order_release);
      return std::move(stop).error();
    }
    stop_ = std::move(stop).value();
  }
  // Clears a signal left by an earlier Stop. Otherwise the new thread's first wait would return at
  // once and send a beat too early.
  stop_.Reset();
  auto worker = platform::StartThread("ipc-heartbeat", [this] { Run(); });
  if (worker.failed()) {
    running_.store(false, std::memory_order_release);
    return std::move(worker).error();
  }
  worker_ = std::move(worker).value();
  return {};
}

void HeartbeatPublisher::Stop() {
  // The exchange lets one caller through to the join. It also clears the flag before the signal,
  // so the woken thread sees that it has to end.
  if (!running_.exchange(false, std::memory_order_acq_rel) || !worker_.joinable()) return;
  stop_.Signal();
  worker_.join();
}

bool HeartbeatPublisher::WaitUntil(std::int64_t deadline) const {
  const std::int64_t wait = std::max<std::int64_t>(0, deadline - SteadyMilliseconds());
  // Waits on both descriptors, so either event cuts the wait short. The poll result is not needed,
  // because the flags are read again afterwards.
  pollfd fds[2] = {{shutdown_->fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  (void)platform::PollFor(fds, wait);
  return shutdown_->IsRequested() || !running_.load(std::memory_order_acquire);
}

void HeartbeatPublisher::Run() {
  // The first beat comes one full interval after the start.
  std::int64_t deadline = SteadyMilliseconds() + interval_ms_;
  while (running_.load(std::memory_order_acquire) && !shutdown_->IsRequested()) {
    if (WaitUntil(deadline)) break;
    deadline = NextHeartbeatDeadline(deadline, SteadyMilliseconds(), interval_ms_);
    auto event = dispatcher_->MakeHeartbeatEvent(TakeEventSequence(*sequence_));
    // Counted before it leaves, so a client that has received a beat never reads fewer beats.
    beats_.fetch_add(1, std::memory_order_acq_rel);
    server_->Broadcast(event);
  }
  LogDebug("ipc.heartbeat", "heartbeat_stopped", "The heartbeat publisher stopped",
           {{"beats", beats_.load(std::memory_order_acquire)}});
}

}  // namespace quarnelo::ipc
