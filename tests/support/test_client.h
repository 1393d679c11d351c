// A small control-channel client that plays the desktop shell in tests: it connects to an
// engine's control pipe, completes the handshake with a session token, sends requests and
// collects responses and events in arrival order.
//
// Everything it receives is kept twice: in history() (every envelope, in arrival order, for
// order checks) and in an inbox from which AwaitResponse and AwaitEvent take the first match,
// leaving the rest for later calls.
//
// The connection itself is a client::ControlClient (shared with the development shell); this adds
// the inbox, the history and the waits tests need.
//
// Thread-safety: one thread per client. Every wait is bounded by the caller's time-out, so a
// silent engine fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control-client/control_client.h"
#include "core/error.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::test {

namespace control = quarnelo::control::v1;

inline constexpr std::chrono::milliseconds kDefaultWait{5'000};

// A ClientHello's contents, named as the test shell unless a test says otherwise.
struct HelloOptions : client::HelloOptions {
  HelloOptions() {
    client_app_version = "test-shell 1.0";
    client_instance_id = "test-client";
  }
};

class TestClient {
 public:
  // Connects to the control pipe named `pipe_name` (the full "\\.\pipe\..." text or the bare
  // name). Failure: "test_client.connect" with errno (ECONNREFUSED when nobody listens).
  [[nodiscard]] static Result<TestClient> Connect(std::string_view pipe_name);

  TestClient(TestClient&&) = default;
  TestClient& operator=(TestClient&&) = default;

  // Sends raw bytes as they are (for malformed or split frames).
  [[nodiscard]] Status SendBytes(std::span<const std::uint8_t> bytes);
  // Encodes and sends one envelope.
  [[nodiscard]] Status Send(const control::Envelope& envelope);
  // Wraps `request` in an envelope with a fresh message id and sends it; returns the id.
  [[nodiscard]] Result<std::string> SendRequest(const control::Request& request);

  // The next envelope, from the inbox or the socket. Failure: "test_client.timeout",
  // "test_client.closed" (the engine closed the connection), "test_client.bad_frame".
  [[nodiscard]] Result<control::Envelope> Receive(std::chrono::milliseconds wait = kDefaultWait);
  // The response whose correlation_id is `message_id`; other envelopes stay in the inbox.
  [[nodiscard]] Result<control::Envelope> AwaitResponse(
      std::string_view message_id, std::chrono::milliseconds wait = kDefaultWait);
  // The first event of `kind`; other envelopes stay in the inbox.
  [[nodiscard]] Result<control::Envelope> AwaitEvent(control::Event::KindCase kind,
                                                     std::chrono::milliseconds wait = kDefaultWait);
  // SendRequest then AwaitResponse; the Response payload.
  [[nodiscard]] Result<control::Response> Call(const control::Request& request,
                                               std::chrono::milliseconds wait = kDefaultWait);
  // Sends a ClientHello built from `options` and returns the Response (accepted or not).
  [[nodiscard]] Result<control::Response> Handshake(const HelloOptions& options,
                                                    std::chrono::milliseconds wait = kDefaultWait);

  // True when the engine closes the connection within `wait` (whatever arrives before the end is
  // kept in the inbox).
  [[nodiscard]] bool WaitForClose(std::chrono::milliseconds wait = kDefaultWait);
  // True when nothing arrives within `wait` and the connection stays open.
  [[nodiscard]] bool StaysQuiet(std::chrono::milliseconds wait);

  const std::vector<control::Envelope>& history() const { return history_; }
  std::deque<control::Envelope>& inbox() { return inbox_; }
  int fd() const { return connection_.fd(); }
  // Closes the connection now.
  void Close() { connection_.Close(); }

 private:
  explicit TestClient(client::ControlClient connection) : connection_(std::move(connection)) {}
  // Reads until one more envelope is in the inbox. Failure as Receive.
  [[nodiscard]] Status ReadOne(std::chrono::steady_clock::time_point deadline);
  // Takes the first envelope of the inbox that `matches`, reading more until `wait` ends.
  // Failure as Receive; the inbox keeps whatever did not match.
  [[nodiscard]] Result<control::Envelope> AwaitMatch(
      const std::function<bool(const control::Envelope&)>& matches, std::chrono::milliseconds wait);

  client::ControlClient connection_;
  std::deque<control::Envelope> inbox_;
  std::vector<control::Envelope> history_;
};

// Helpers for building requests.
[[nodiscard]] control::Request PingRequest(std::uint64_t nonce);
using client::HelloRequest;
[[nodiscard]] control::Request ShutdownRequestFor(std::string_view engine_instance_id,
                                                  control::ShutdownReason reason);

}  // namespace quarnelo::test
