// Shared pieces of the controller-handler tests: request envelopes, a handler call built as a
// table entry, reply checks and a capture of the real logger's records in a temporary folder.
// A test file brings them in with `using namespace quarnelo::testing;`. Test code only.
//
// Thread-safety: none; a test drives these from one thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "support/log_capture.h"
#include "ipc/dispatcher.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::testing {

namespace pb = control::v1;

// A request envelope with the given message identifier (the kind is irrelevant to the handlers,
// which receive the kind message separately).
inline pb::Envelope RequestEnvelope(std::string_view message_id = "req-1") {
  pb::Envelope envelope;
  envelope.set_message_id(std::string(message_id));
  envelope.mutable_request();
  return envelope;
}

// A dispatcher without lifecycle or shutdown signal: the controller-backed handlers use neither.
inline ipc::ControlDispatcher MakeDispatcher() {
  return ipc::ControlDispatcher(nullptr, nullptr, {}, "workspace-test", 1, 19);
}

// The slot calls a recording fake saw, in order (see support/fake_controllers.h).
using Calls = std::vector<std::string>;

// One handler call with its request built in place, kept in a table and run against any
// dispatcher. The request envelope carries `message_id`, so a test can check what the reply
// correlates to.
class Invoke {
 public:
  using Body = std::function<ipc::DispatchResult(ipc::ControlDispatcher&, const pb::Envelope&)>;

  template <typename F, typename = std::enable_if_t<std::is_constructible_v<Body, F>>>
  Invoke(F body) : body_(std::move(body)) {}  // implicit: a table entry is written as a lambda

  ipc::DispatchResult operator()(ipc::ControlDispatcher& dispatcher,
                                 std::string_view message_id = "req-1") const {
    return body_(dispatcher, RequestEnvelope(message_id));
  }

 private:
  Body body_;
};

// Calls `handler` with a default request that `fill`, when given, completes first. The request
// type comes from the handler alone, so `fill` may be a plain lambda.
template <typename Request>
Invoke Call(ipc::DispatchResult (ipc::ControlDispatcher::*handler)(const pb::Envelope&,
                                                                  const Request&),
            std::function<void(std::type_identity_t<Request>&)> fill = nullptr) {
  return [=](ipc::ControlDispatcher& dispatcher, const pb::Envelope& envelope) {
    Request request;
    if (fill) fill(request);
    return (dispatcher.*handler)(envelope, request);
  };
}

// The reply is an error correlated to `message_id`, with exactly this code and message, no
// response kind, and the connection kept.
inline void ExpectErrorReply(const ipc::DispatchResult& result, pb::ErrorCode code,
                             std::string_view message, std::string_view message_id = "req-1") {
  ASSERT_TRUE(result.reply.has_response());
  const pb::Response& response = result.reply.response();
  EXPECT_EQ(result.reply.correlation_id(), message_id);
  EXPECT_EQ(response.error().code(), code) << response.error().message();
  EXPECT_EQ(response.error().message(), message);
  EXPECT_EQ(response.kind_case(), pb::Response::KIND_NOT_SET);
  EXPECT_FALSE(result.close_after);
  EXPECT_FALSE(result.notify_shutdown);
}

// The reply is a success correlated to `message_id` with the given response kind.
inline void ExpectSuccessReply(const ipc::DispatchResult& result, pb::Response::KindCase kind,
                               std::string_view message_id = "req-1") {
  ASSERT_TRUE(result.reply.has_response());
  EXPECT_EQ(result.reply.correlation_id(), message_id);
  EXPECT_TRUE(result.reply.response().has_error());
  EXPECT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK)
      << result.reply.response().error().message();
  EXPECT_EQ(result.reply.response().kind_case(), kind);
  EXPECT_FALSE(result.close_after);
  EXPECT_FALSE(result.notify_shutdown);
}

// The log capture with the dispatcher's own records singled out.
class LogCapture : public CapturedLog {
 public:
  // Records of component "ipc.dispatcher" with the given event.
  std::vector<nlohmann::ordered_json> Events(std::string_view event) const {
    return CapturedLog::Events(event, "ipc.dispatcher");
  }

  // Number of records of component "ipc.dispatcher".
  std::size_t DispatcherRecordCount() const {
    std::size_t count = 0;
    for (auto& record : Records()) count += record.value("component", "") == "ipc.dispatcher";
    return count;
  }
};

}  // namespace quarnelo::testing
