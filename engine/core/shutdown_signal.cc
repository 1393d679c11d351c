/*
 * Keeps the first shutdown request in one atomic and wakes waiters through an event. Request
 * claims the atomic before it signals, so a thread woken by the event already finds the winning
 * reason there.
 */
#include "core/shutdown_signal.h"

#include <utility>

namespace quarnelo {

std::string_view ShutdownReasonName(std::int32_t reason) {
  switch (reason) {
    case kShutdownReasonUserRequest: return "USER_REQUEST";
    case kShutdownReasonDevelopmentTool: return "DEVELOPMENT_TOOL";
    case kShutdownReasonQaAutomation: return "QA_AUTOMATION";
    default: return "UNSPECIFIED";
  }
}

Result<std::unique_ptr<ShutdownSignal>> ShutdownSignal::Create() {
  auto event = platform::EventFd::Create("core.shutdown_event", "Could not create the shutdown event");
  if (event.failed()) return std::move(event).error();
  return std::unique_ptr<ShutdownSignal>(new ShutdownSignal(std::move(event).value()));
}

ShutdownSignal::ShutdownSignal(platform::EventFd event) : event_(std::move(event)) {}

bool ShutdownSignal::Request(std::int32_t reason) {
  std::int64_t expected = kNotRequested;
  // Succeeds only while the state is still kNotRequested. That value lies outside the 32-bit
  // range, so even reason 0 counts as a request.
  if (!state_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return false;
  event_.Signal();
  return true;
}

bool ShutdownSignal::IsRequested() const {
  return state_.load(std::memory_order_acquire) != kNotRequested;
}

std::int32_t ShutdownSignal::Reason() const {
  const std::int64_t state = state_.load(std::memory_order_acquire);
  return state == kNotRequested ? 0 : static_cast<std::int32_t>(state);
}

bool ShutdownSignal::Wait(std::uint32_t milliseconds) const {
  if (IsRequested()) return true;
  const std::int64_t timeout = milliseconds == kInfinite ? -1 : static_cast<std::int64_t>(milliseconds);
  // The second check catches a request that has stored its reason but not yet signalled when the
  // wait ends.
  return event_.Wait(timeout) || IsRequested();
}

}  // namespace quarnelo
