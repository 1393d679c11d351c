#include "platform/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/poll.h"

namespace quarnelo::platform {

Result<EventFd> EventFd::Create(std::string_view code, std::string_view message) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return LastWin32Error(code, message);
  return EventFd(UniqueFd(fd));
}

void EventFd::Signal() const {
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is near its maximum, which is already "signalled"; an EINTR
  // cannot happen on a non-blocking eventfd write.
  [[maybe_unused]] const ssize_t rc = ::write(fd_.get(), &one, sizeof one);
}

void EventFd::Reset() const {
  std::uint64_t value = 0;
  // One read takes the whole counter; EAGAIN means it was already clear.
  [[maybe_unused]] const ssize_t rc = ::read(fd_.get(), &value, sizeof value);
}

bool EventFd::IsSignaled() const { return Wait(0); }

bool EventFd::Wait(std::int64_t timeout_ms) const {
  pollfd entry{fd_.get(), POLLIN, 0};
  return PollFor({&entry, 1}, timeout_ms) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace quarnelo::platform
