/*
 * Layers message matching over a ControlClient connection. Reads pass through ReadOne, which files
 * each arriving envelope in both the history and the inbox; the waits then take envelopes out of
 * the inbox only, so history stays complete. A request goes out with an id, and its answer is
 * found by that id however many events come first. Nothing is read in the background: envelopes
 * are collected only while a caller waits.
 */
#include "support/test_client.h"

#include <functional>

namespace quarnelo::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The name passed with the pipe matches the prefix of the codes compared below, such as
// "test_client.closed".
Result<TestClient> TestClient::Connect(std::string_view pipe_name) {
  auto connection = client::ControlClient::Connect(pipe_name, "test_client");
  if (connection.failed()) return std::move(connection).error();
  return TestClient(std::move(connection).value());
}

Status TestClient::SendBytes(std::span<const std::uint8_t> bytes) {
  return connection_.SendBytes(bytes);
}

Status TestClient::Send(const control::Envelope& envelope) { return connection_.Send(envelope); }

Result<std::string> TestClient::SendRequest(const control::Request& request) {
  return connection_.SendRequest(request);
}

// A failed receive returns before either container changes, so a time-out leaves no trace in them.
Status TestClient::ReadOne(Clock::time_point deadline) {
  QUARNELO_ASSIGN_OR_RETURN(control::Envelope envelope, connection_.Receive(deadline));
  history_.push_back(envelope);
  inbox_.push_back(std::move(envelope));
  return {};
}

// An envelope left over from an earlier wait is returned at once, even with a `wait` of zero.
Result<control::Envelope> TestClient::Receive(std::chrono::milliseconds wait) {
  if (inbox_.empty()) QUARNELO_TRY(ReadOne(Clock::now() + wait));
  control::Envelope envelope = std::move(inbox_.front());
  inbox_.pop_front();
  return envelope;
}

Result<control::Envelope> TestClient::AwaitMatch(
    const std::function<bool(const control::Envelope&)>& matches, std::chrono::milliseconds wait) {
  // Fixed once, so a stream of unrelated envelopes cannot prolong the wait.
  const auto deadline = Clock::now() + wait;
  // Survives each read, so `matches` sees an envelope once per call: with three queued and none
  // matching, the next pass tests only index 3.
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < inbox_.size(); ++scanned) {
      if (matches(inbox_[scanned])) {
        control::Envelope found = std::move(inbox_[scanned]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(scanned));
        return found;
      }
    }
    QUARNELO_TRY(ReadOne(deadline));
  }
}

Result<control::Envelope> TestClient::AwaitResponse(std::string_view message_id,
                                                    std::chrono::milliseconds wait) {
  return AwaitMatch(
      [&](const control::Envelope& candidate) {
        return candidate.has_response() && candidate.correlation_id() == message_id;
      },
      wait);
}

Result<control::Envelope> TestClient::AwaitEvent(control::Event::KindCase kind,
                                                 std::chrono::milliseconds wait) {
  return AwaitMatch(
      [&](const control::Envelope& candidate) {
        return candidate.has_event() && candidate.event().kind_case() == kind;
      },
      wait);
}

Result<control::Response> TestClient::Call(const control::Request& request,
                                           std::chrono::milliseconds wait) {
  auto id = SendRequest(request);
  if (id.failed()) return std::move(id).error();
  auto reply = AwaitResponse(id.value(), wait);
  if (reply.failed()) return std::move(reply).error();
  return reply->response();
}

Result<control::Response> TestClient::Handshake(const HelloOptions& options,
                                                std::chrono::milliseconds wait) {
  return Call(HelloRequest(options), wait);
}

// Envelopes that arrive first do not end the wait; a time-out or a bad frame does, with false.
bool TestClient::WaitForClose(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    Status status = ReadOne(deadline);
    if (status.ok()) continue;
    return status.error().code == "test_client.closed";
  }
}

// Only new arrivals count: envelopes already in the inbox do not make this false, but a closed
// connection does.
bool TestClient::StaysQuiet(std::chrono::milliseconds wait) {
  const std::size_t before = inbox_.size();
  Status status = ReadOne(Clock::now() + wait);
  return status.failed() && status.error().code == "test_client.timeout" && inbox_.size() == before;
}

control::Request PingRequest(std::uint64_t nonce) {
  control::Request request;
  request.mutable_ping()->set_nonce(nonce);
  return request;
}

control::Request ShutdownRequestFor(std::string_view engine_instance_id,
                                    control::ShutdownReason reason) {
  control::Request request;
  request.mutable_shutdown()->set_expected_engine_instance_id(std::string(engine_instance_id));
  request.mutable_shutdown()->set_reason(reason);
  return request;
}

}  // namespace quarnelo::test
