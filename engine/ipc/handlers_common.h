// Small helpers shared by the controller-backed request handlers of ControlDispatcher (the
// handlers_*.cc files): wrapping a reply and building an error reply whose message is safe to
// send. Internal to the control channel.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::ipc::handlers {

// The log component of every handler record.
inline constexpr std::string_view kComponent = "ipc.dispatcher";

// A success result: the reply, connection kept, no shutdown.
[[nodiscard]] inline DispatchResult Reply(control::v1::Envelope envelope) {
  DispatchResult result;
  result.reply = std::move(envelope);
  return result;
}

// An error reply correlated to the request, connection kept. The message may come from the
// system or a plug-in, so it is made valid UTF-8 first (an invalid one would make the client
// refuse the whole frame).
[[nodiscard]] inline DispatchResult Fail(const control::v1::Envelope& request,
                                         control::v1::ErrorCode code, std::string_view message) {
  return ControlDispatcher::MakeErrorResponse(request.message_id(), code, OutgoingText(message),
                                              false);
}

// NOT_FOUND when the error's code is exactly one of `missing`, else INVALID_ARGUMENT.
[[nodiscard]] inline control::v1::ErrorCode NotFoundFor(
    const Error& error, std::initializer_list<std::string_view> missing) {
  for (std::string_view code : missing) {
    if (error.code == code) return control::v1::ERROR_CODE_NOT_FOUND;
  }
  return control::v1::ERROR_CODE_INVALID_ARGUMENT;
}

}  // namespace quarnelo::ipc::handlers
