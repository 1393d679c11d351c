#include "support/test_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "ipc/envelope.h"
#include "ipc/pipe_name.h"
#include "platform/unix_socket.h"

namespace quarnelo::test {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<TestClient> TestClient::Connect(std::string_view pipe_name) {
  auto socket = platform::ConnectAbstract(ipc::ControlSocketName(pipe_name), "test_client.connect",
                                          "Could not connect to the control pipe");
  if (socket.failed()) return std::move(socket).error();
  return TestClient(std::move(socket).value());
}

Status TestClient::SendBytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::int64_t sent = platform::SendSome(socket_.get(), bytes);
    if (sent <= 0) return LastWin32Error("test_client.send", "Could not send to the engine");
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Status TestClient::Send(const control::Envelope& envelope) {
  auto frame = ipc::EncodeFrame(envelope);
  if (frame.failed()) return std::move(frame).error();
  return SendBytes(frame.value());
}

Result<std::string> TestClient::SendRequest(const control::Request& request) {
  control::Envelope envelope = ipc::MakeEnvelope();
  *envelope.mutable_request() = request;
  QUARNELO_TRY(Send(envelope));
  return envelope.message_id();
}

Status TestClient::ReadOne(Clock::time_point deadline) {
  std::uint8_t buffer[16'384];
  for (;;) {
    control::Envelope envelope;
    const ipc::FrameDecodeResult decoded = decoder_.Next(envelope);
    if (decoded.status == ipc::FrameDecodeStatus::kOk) {
      history_.push_back(envelope);
      inbox_.push_back(std::move(envelope));
      return {};
    }
    if (decoded.status != ipc::FrameDecodeStatus::kNeedMoreData) {
      return Error("test_client.bad_frame", "The engine sent an invalid frame");
    }
    if (closed_) return Error("test_client.closed", "The engine closed the connection");
    pollfd entry{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready == 0) return Error("test_client.timeout", "Nothing arrived in time");
    if (ready < 0 && errno == EINTR) continue;
    const std::int64_t received = platform::ReceiveSome(socket_.get(), buffer);
    if (received > 0) {
      decoder_.Append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(received)));
    } else if (received == 0 || platform::IsPeerGone(errno)) {
      closed_ = true;
    } else if (errno != EAGAIN) {
      return LastWin32Error("test_client.receive", "Could not read from the engine");
    }
  }
}

Result<control::Envelope> TestClient::Receive(std::chrono::milliseconds wait) {
  if (inbox_.empty()) QUARNELO_TRY(ReadOne(Clock::now() + wait));
  control::Envelope envelope = std::move(inbox_.front());
  inbox_.pop_front();
  return envelope;
}

Result<control::Envelope> TestClient::AwaitResponse(std::string_view message_id,
                                                    std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < inbox_.size(); ++scanned) {
      const control::Envelope& candidate = inbox_[scanned];
      if (candidate.has_response() && candidate.correlation_id() == message_id) {
        control::Envelope found = std::move(inbox_[scanned]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(scanned));
        return found;
      }
    }
    QUARNELO_TRY(ReadOne(deadline));
  }
}

Result<control::Envelope> TestClient::AwaitEvent(control::Event::KindCase kind,
                                                 std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < inbox_.size(); ++scanned) {
      const control::Envelope& candidate = inbox_[scanned];
      if (candidate.has_event() && candidate.event().kind_case() == kind) {
        control::Envelope found = std::move(inbox_[scanned]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(scanned));
        return found;
      }
    }
    QUARNELO_TRY(ReadOne(deadline));
  }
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

bool TestClient::WaitForClose(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    Status status = ReadOne(deadline);
    if (status.ok()) continue;
    return status.error().code == "test_client.closed";
  }
}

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

control::Request HelloRequest(const HelloOptions& options) {
  control::Request request;
  control::ClientHello* hello = request.mutable_client_hello();
  hello->set_client_app_version(options.client_app_version);
  hello->set_protocol_major(options.protocol_major);
  hello->set_min_protocol_minor(options.min_protocol_minor);
  hello->set_max_protocol_minor(options.max_protocol_minor);
  hello->set_workspace_id(options.workspace_id);
  hello->set_session_token(std::string(options.session_token.begin(), options.session_token.end()));
  hello->set_client_instance_id(options.client_instance_id);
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
