// The client end of the control channel, as the desktop shell plays it: connects to an engine's
// control pipe, sends frames and reads the envelopes the engine sends, one at a time, each read
// bounded by a deadline. It knows nothing of sessions or tokens; the development shell and the
// tests' client build on it.
//
// The socket's name lives in the abstract namespace, where any user can bind a name nobody holds,
// also the name of an engine that has died. Connect with an ExpectedServer is for a client that
// learnt the name from a descriptor: it looks at who holds the socket before anything is sent.
// Connect without one trusts whoever holds the name: for tests and benchmarks that started the
// engine themselves.
//
// Errors carry the caller's `error_prefix` ("shell", "test_client"): "<prefix>.connect",
// "<prefix>.peer", "<prefix>.peer_mismatch", "<prefix>.send", "<prefix>.timeout",
// "<prefix>.closed", "<prefix>.bad_frame" and "<prefix>.receive", so each caller keeps the codes
// its own users check.
//
// Thread-safety: one thread per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipc/frame_codec.h"
#include "platform/unique_fd.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::client {

// What a ClientHello says. The client's own name and instance id are the caller's to choose.
struct HelloOptions {
  std::string workspace_id;
  std::vector<std::uint8_t> session_token;
  std::uint32_t protocol_major = 1;
  std::uint32_t min_protocol_minor = 0;
  std::uint32_t max_protocol_minor = 19;
  std::string client_app_version;
  std::string client_instance_id;
};

// A request holding the ClientHello described by `options` (the token copied as it is).
[[nodiscard]] control::v1::Request HelloRequest(const HelloOptions& options);

// Who must hold a control socket: the engine's process and the user it runs as.
struct ExpectedServer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

class ControlClient {
 public:
  // Connects to the control pipe named `pipe_name` (the full "\\.\pipe\..." text or the bare
  // name). Success: a connected client. Failure: "<prefix>.connect" with errno (ECONNREFUSED when
  // nobody listens); nothing stays open.
  [[nodiscard]] static Result<ControlClient> Connect(std::string_view pipe_name,
                                                     std::string error_prefix);
  // Connects as above, then checks, before anything is sent, that the socket's peer (SO_PEERCRED:
  // the process that listens, as it was when it started listening) is `expected`'s process and
  // user. Success: a connected client. Failure: as above, "<prefix>.peer" with errno when the
  // peer cannot be read, or "<prefix>.peer_mismatch" (EPERM) whose message names the holder and
  // the process expected; the connection is closed then, and nothing was sent.
  [[nodiscard]] static Result<ControlClient> Connect(std::string_view pipe_name,
                                                     const ExpectedServer& expected,
                                                     std::string error_prefix);

  ControlClient(ControlClient&&) = default;
  ControlClient& operator=(ControlClient&&) = default;

  // Sends raw bytes as they are (for malformed or split frames). Success: all of them are sent.
  // Failure: "<prefix>.send" with errno; part of them may have gone out.
  [[nodiscard]] Status SendBytes(std::span<const std::uint8_t> bytes);
  // Encodes and sends one envelope. Failure: the encoding error or as SendBytes.
  [[nodiscard]] Status Send(const control::v1::Envelope& envelope);
  // Wraps `request` in an envelope with a fresh message id and sends it. Success: that id.
  // Failure: as Send.
  [[nodiscard]] Result<std::string> SendRequest(const control::v1::Request& request);

  // The next envelope the engine sent, waiting for it until `deadline`. Envelopes already read
  // come out before the end of the stream is reported. Failure: "<prefix>.timeout" (nothing
  // complete arrived in time; what did arrive is kept for the next call), "<prefix>.closed" (the
  // engine closed the connection), "<prefix>.bad_frame" (the stream cannot be decoded further),
  // "<prefix>.receive" with errno.
  [[nodiscard]] Result<control::v1::Envelope> Receive(
      std::chrono::steady_clock::time_point deadline);

  const std::string& error_prefix() const { return error_prefix_; }
  int fd() const { return socket_.get(); }
  // Closes the connection now; later receives time out and sends fail.
  void Close() { socket_.reset(); }

 private:
  ControlClient(platform::UniqueFd socket, std::string error_prefix)
      : socket_(std::move(socket)), error_prefix_(std::move(error_prefix)) {}
  // Success when the peer is `expected`. Failure: as the checked Connect.
  [[nodiscard]] Status CheckServer(std::string_view pipe_name, const ExpectedServer& expected) const;
  // "<prefix>.<reason>".
  [[nodiscard]] std::string Code(std::string_view reason) const;
  // Error(Code(reason), message, errno of the failed call); takes views so errno is read first.
  [[nodiscard]] Error ErrnoError(std::string_view reason, std::string_view message) const;
  // Waits for the socket to become readable and decodes what one read brings. Success: the
  // decoder holds more bytes, or the end of stream is noted in closed_. Failure: as Receive.
  [[nodiscard]] Status ReadMore(std::chrono::steady_clock::time_point deadline);

  platform::UniqueFd socket_;
  std::string error_prefix_;
  ipc::FrameDecoder decoder_;
  bool closed_ = false;  // the engine ended the stream
};

}  // namespace quarnelo::client
