/*
 * Connects to a control socket, optionally checks which process holds it, and then carries framed
 * envelopes both ways. Outgoing requests are wrapped in an envelope, encoded into a frame and
 * written until no bytes are left. Incoming bytes go through ReadMore into decoder_, from which
 * Receive takes one envelope per call, so decoder_ and closed_ carry the read state from one call
 * to the next. Failures come back as errors whose codes start with the caller's prefix.
 */
#include "control-client/control_client.h"

#include <poll.h>

#include <cerrno>

#include "ipc/envelope.h"
#include "ipc/pipe_name.h"
#include "platform/posix.h"
#include "platform/unix_socket.h"

namespace quarnelo::client {
namespace {

namespace control = quarnelo::control::v1;
using Clock = std::chrono::steady_clock;

// Poll waits forever on a negative timeout, so a passed deadline becomes 0, which only checks and
// returns. Fractions are cut off: 2.7 ms left gives 2, and 0.4 ms left gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

control::Request HelloRequest(const HelloOptions& options) {
  control::Request request;
  control::ClientHello* hello = request.mutable_client_hello();
  hello->set_client_app_version(options.client_app_version);
  hello->set_protocol_major(options.protocol_major);
  hello->set_min_protocol_minor(options.min_protocol_minor);
  hello->set_max_protocol_minor(options.max_protocol_minor);
  hello->set_workspace_id(options.workspace_id);
  // Built from the iterator range, so the length comes from the vector and zero bytes inside the
  // token are kept.
  hello->set_session_token(std::string(options.session_token.begin(), options.session_token.end()));
  hello->set_client_instance_id(options.client_instance_id);
  return request;
}

Result<ControlClient> ControlClient::Connect(std::string_view pipe_name, std::string error_prefix) {
  auto socket =
      platform::ConnectAbstract(ipc::ControlSocketName(pipe_name), error_prefix + ".connect",
                                "Could not connect to the control pipe");
  if (socket.failed()) return std::move(socket).error();
  return ControlClient(std::move(socket).value(), std::move(error_prefix));
}

Result<ControlClient> ControlClient::Connect(std::string_view pipe_name,
                                             const ExpectedServer& expected,
                                             std::string error_prefix) {
  QUARNELO_ASSIGN_OR_RETURN(ControlClient client, Connect(pipe_name, std::move(error_prefix)));
  // On a mismatch the early return destroys `client`, and its socket with it, before the caller
  // could send anything.
  QUARNELO_TRY(client.CheckServer(pipe_name, expected));
  return client;
}

Status ControlClient::CheckServer(std::string_view pipe_name, const ExpectedServer& expected) const {
  Result<platform::PeerCredentials> peer = platform::GetPeerCredentials(
      socket_.get(), Code("peer"), "Could not learn which process holds the control socket");
  if (peer.failed()) return std::move(peer).error();
  // Both must match. The pid is cast because pid_t is signed while the expected value is unsigned.
  if (static_cast<std::uint32_t>(peer->pid) == expected.pid && peer->uid == expected.uid) return {};
  return Win32Error(EPERM, Code("peer_mismatch"),
                    "The control socket @" + ipc::ControlSocketName(pipe_name) +
                        " is held by process " + std::to_string(peer->pid) + " of uid " +
                        std::to_string(peer->uid) + ", not by process " +
                        std::to_string(expected.pid) + " of uid " + std::to_string(expected.uid) +
                        " as expected; nothing was sent.");
}

std::string ControlClient::Code(std::string_view reason) const {
  std::string code = error_prefix_;
  code += '.';
  code += reason;
  return code;
}

Error ControlClient::ErrnoError(std::string_view reason, std::string_view message) const {
  const int error_number = errno;  // before any allocation can disturb it
  return Win32Error(static_cast<std::uint32_t>(error_number), Code(reason), std::string(message));
}

Status ControlClient::SendBytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::int64_t sent = platform::SendSome(socket_.get(), bytes);
    if (sent <= 0) return ErrnoError("send", "Could not send to the engine");
    // One call may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // remaining 6. An empty span succeeds without touching the socket.
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Status ControlClient::Send(const control::Envelope& envelope) {
  auto frame = ipc::EncodeFrame(envelope);
  if (frame.failed()) return std::move(frame).error();
  return SendBytes(frame.value());
}

Result<std::string> ControlClient::SendRequest(const control::Request& request) {
  control::Envelope envelope = ipc::MakeEnvelope();
  *envelope.mutable_request() = request;
  QUARNELO_TRY(Send(envelope));
  return envelope.message_id();
}

Result<control::Envelope> ControlClient::Receive(Clock::time_point deadline) {
  for (;;) {
    control::Envelope envelope;
    // The decoder is asked before the socket, since one read can bring several frames. Those left
    // over are returned without waiting, even when the deadline has passed.
    const ipc::FrameDecodeResult decoded = decoder_.Next(envelope);
    if (decoded.status == ipc::FrameDecodeStatus::kOk) return envelope;
    if (decoded.status != ipc::FrameDecodeStatus::kNeedMoreData) {
      return Error(Code("bad_frame"), "The engine sent an invalid frame");
    }
    // Checked only once the decoder has run dry, so complete envelopes come out first. A frame cut
    // off by the end of the stream is reported as closed.
    if (closed_) return Error(Code("closed"), "The engine closed the connection");
    QUARNELO_TRY(ReadMore(deadline));
  }
}

Status ControlClient::ReadMore(Clock::time_point deadline) {
  pollfd entry{socket_.get(), POLLIN, 0};
  // The remaining time is worked out again on each retry, so repeated signals cannot stretch the
  // wait past the deadline.
  const int ready = platform::RetryEintr([&] { return ::poll(&entry, 1, RemainingMs(deadline)); });
  if (ready == 0) return Error(Code("timeout"), "Nothing arrived in time");
  if (ready < 0) return ErrnoError("receive", "Could not wait for the engine");
  std::uint8_t buffer[16'384];
  const std::int64_t received = platform::ReceiveSome(socket_.get(), buffer);
  if (received > 0) {
    decoder_.Append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(received)));
  } else if (received == 0 || platform::IsPeerGone(errno)) {
    // A vanished peer counts as an end of stream, not a read error; Receive then makes one more
    // pass and reports it as closed.
    closed_ = true;
  } else if (errno != EAGAIN) {
    return ErrnoError("receive", "Could not read from the engine");
  }
  // EAGAIN also ends here with nothing appended; Receive finds no full frame and polls again under
  // the same deadline.
  return {};
}

}  // namespace quarnelo::client
