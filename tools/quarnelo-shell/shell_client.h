// The shell's side of the control channel for development: connect to a running engine found
// through its runtime descriptor, complete the handshake with the token the descriptor carries
// (protected for the current user), send requests and read whatever the engine sends. The
// connection itself is a client::ControlClient; this adds finding the engine and its token.
//
// Thread-safety: one thread per client.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "app/runtime_descriptor.h"
#include "control-client/control_client.h"
#include "core/error.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::shell {

class ShellClient {
 public:
  // Reads the descriptor of the workspace in the engine's runtime folder, recovers the session
  // token, connects and sends the ClientHello. Success: a connected client whose hello is sent
  // (its ServerHello arrives through Receive, correlated to hello_id()). Failure: the descriptor,
  // unprotect or connect error.
  [[nodiscard]] static Result<ShellClient> ConnectToWorkspace(
      const std::filesystem::path& workspace);

  // Wraps the request in an envelope with a new message id and sends it. Success: that id (the
  // reply's correlation id). Failure: the encoding or "shell.send" error.
  [[nodiscard]] Result<std::string> Send(const control::v1::Request& request);
  // The next envelope. Failure: "shell.timeout" when nothing arrived in time, "shell.closed" when
  // the engine closed the connection, "shell.bad_frame", or "shell.receive" with errno.
  [[nodiscard]] Result<control::v1::Envelope> Receive(std::chrono::milliseconds wait);

  const RuntimeDescriptor& descriptor() const { return descriptor_; }
  // The message id of the ClientHello sent by ConnectToWorkspace.
  const std::string& hello_id() const { return hello_id_; }

 private:
  ShellClient(client::ControlClient connection, RuntimeDescriptor descriptor)
      : connection_(std::move(connection)), descriptor_(std::move(descriptor)) {}

  client::ControlClient connection_;
  RuntimeDescriptor descriptor_;
  std::string hello_id_;
};

}  // namespace quarnelo::shell
