// A manual-reset event on an eventfd: Signal makes the descriptor readable until Reset, so any
// number of threads can poll it at once. Used as the stop event of the control channel's
// threads and as the shutdown signal's event.
//
// Thread-safety: Signal, Reset, IsSignaled and Wait may run on any thread at once; the object
// itself (its descriptor) is constant between Create and destruction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

class EventFd {
 public:
  EventFd() = default;  // holds no descriptor; Create makes a usable one

  // Success: an unsignalled, non-blocking, close-on-exec eventfd. Failure: Error(code, message,
  // errno); nothing is left open.
  [[nodiscard]] static Result<EventFd> Create(std::string_view code, std::string_view message);

  // Makes the descriptor readable. Never blocks; async-signal-safe.
  void Signal() const;
  // Makes it unreadable again.
  void Reset() const;
  [[nodiscard]] bool IsSignaled() const;
  // Waits up to `timeout_ms` (negative: no limit) for the event. True when it is signalled.
  [[nodiscard]] bool Wait(std::int64_t timeout_ms) const;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quarnelo::platform
