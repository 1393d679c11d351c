// The shell's side of the control channel for development: connect to the running engine of a
// workspace found through its runtime descriptor, complete the handshake with the token the
// descriptor carries (protected for the current user), send requests and read whatever the engine
// sends. The connection itself is a client::ControlClient; this adds finding the engine, making
// sure that it is the engine, and its token.
//
// The control socket's name lives in the abstract namespace, where any user can bind a name that
// nobody holds, also the name of an engine that died without removing its descriptor. So the
// session token goes out only once the descriptor's own engine is known to hold the socket:
//   1. the process the descriptor names still runs (its pid, and its creation time as below);
//   2. the socket's peer (SO_PEERCRED) is that pid and this user, and step 1 still holds after
//      the connect, so the engine cannot have ended in between unseen;
//   3. the ServerHello names the descriptor's engine instance and pid, else the session ends
//      before any request is sent.
// A failure of any of them is "The engine that published this descriptor is no longer running"
// with the reason and the fix, and nothing is sent (steps 1 and 2) or nothing more (step 3).
//
// Creation times and clock steps: a creation time is the boot time ("btime" of /proc/stat, whole
// seconds) plus the process's start in clock ticks after boot. The boot time is derived from the
// wall clock and moves, by whole seconds, whenever the clock is stepped (an NTP step shortly after
// boot, a manual change), while the start ticks never do. So the descriptor's creation time and
// one read now describe the same process when they agree below the second, however far apart
// their whole seconds are: comparing them whole would lock the user out of an engine started
// before a step. A later process that got the same pid agrees below the second by chance once in
// a hundred (100 ticks a second); the peer and ServerHello checks stand behind that one.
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
  // Reads the descriptor of the workspace in the engine's runtime folder (creating nothing),
  // checks that its engine runs and holds the socket (steps 1 and 2 above), recovers the session
  // token, connects and sends the ClientHello. Success: a connected client whose hello is sent.
  // Failure: "descriptor.not_found" naming the file and the data root it looked in; another
  // descriptor or unprotect error; "shell.engine_gone" (ESRCH) or "shell.peer_mismatch" (EPERM);
  // "shell.connect".
  [[nodiscard]] static Result<ShellClient> ConnectToWorkspace(
      const std::filesystem::path& workspace);

  // The reply to the hello, which must be the first envelope: a ServerHello correlated to
  // hello_id() that names the descriptor's engine instance and pid (accepted or refused).
  // Success: that envelope. Failure: as Receive, or "shell.hello_mismatch" for any other answer;
  // the connection is closed then, so nothing more can be sent.
  [[nodiscard]] Result<control::v1::Envelope> AwaitServerHello(std::chrono::milliseconds wait);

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
  ShellClient(client::ControlClient connection, RuntimeDescriptor descriptor,
              std::filesystem::path descriptor_path)
      : connection_(std::move(connection)),
        descriptor_(std::move(descriptor)),
        descriptor_path_(std::move(descriptor_path)) {}

  client::ControlClient connection_;
  RuntimeDescriptor descriptor_;
  std::filesystem::path descriptor_path_;  // absolute, for messages
  std::string hello_id_;
};

}  // namespace quarnelo::shell
