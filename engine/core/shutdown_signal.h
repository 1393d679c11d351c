// The engine's one shutdown request. Any thread may raise it (the signal-receiving thread, a
// pipe session's writer after answering an accepted ShutdownRequest, the shutdown sequence
// itself); the first request wins and its reason is the one shutdown reports. Once raised it is
// never cleared.
//
// The event behind it is an eventfd that is written once by the first request and never read, so
// it stays readable: the main thread, the heartbeat publisher and anything that polls
// descriptors can wait on it. A signal always has its event: Create fails instead of handing out
// a signal whose wait could only return at once.
//
// Thread-safety: Request, IsRequested, Reason, Wait and fd may run on any thread at once. Request
// never blocks and is async-signal-safe (an atomic exchange and one write(2)).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/event_fd.h"

namespace quarnelo {

// The engine's shutdown reasons, numbered as the control protocol's ShutdownReason.
inline constexpr std::int32_t kShutdownReasonUnspecified = 0;
inline constexpr std::int32_t kShutdownReasonUserRequest = 1;
inline constexpr std::int32_t kShutdownReasonDevelopmentTool = 2;
inline constexpr std::int32_t kShutdownReasonQaAutomation = 3;

// "UNSPECIFIED", "USER_REQUEST", "DEVELOPMENT_TOOL", "QA_AUTOMATION"; "UNSPECIFIED" for any other.
[[nodiscard]] std::string_view ShutdownReasonName(std::int32_t reason);

class ShutdownSignal {
 public:
  // A wait without a time limit.
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  // Success: a signal not requested, reason 0, with its event. Failure ("core.shutdown_event",
  // errno of eventfd): nothing is created.
  [[nodiscard]] static Result<std::unique_ptr<ShutdownSignal>> Create();

  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Raises the signal. True when this call was the first request: it stores `reason` and
  // signals the event. False when a request came earlier: nothing changes.
  bool Request(std::int32_t reason);

  [[nodiscard]] bool IsRequested() const;
  // The first request's reason; 0 before any request.
  [[nodiscard]] std::int32_t Reason() const;

  // Waits up to `milliseconds` (kInfinite: no limit) for the signal. True when it is raised.
  [[nodiscard]] bool Wait(std::uint32_t milliseconds) const;

  // The event's descriptor, readable once the signal is raised. Owned by the signal.
  [[nodiscard]] int fd() const { return event_.fd(); }

 private:
  explicit ShutdownSignal(platform::EventFd event);

  // The requested flag and the first reason in one atomic, so whoever sees the flag also sees
  // the reason that won: kNotRequested until the first Request, then that request's reason.
  static constexpr std::int64_t kNotRequested = INT64_MIN;
  std::atomic<std::int64_t> state_{kNotRequested};
  platform::EventFd event_;  // constant after construction
};

}  // namespace quarnelo
