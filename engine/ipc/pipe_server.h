// The control pipe's server. An accept thread admits clients (at most max_instances at once)
// and turns each into a PipeSession with its own reader and writer threads; Broadcast queues an
// event to every client that completed the handshake; Drain and Stop end the channel at shutdown.
//
// On this platform the pipe is an abstract local stream socket (see pipe_name.h), bound once by
// Start and handed to the accept thread, so nobody can take the name between Start and the first
// accept. After accepting, the peer's SO_PEERCRED uid is checked against the policy of the pipe's
// security text (pipe_security.h); any other peer is closed at once without a reply (and logged
// under a rate limit, since another user decides how often that happens). While
// max_instances sessions are live the accept thread does not accept: further clients wait in the
// listen backlog and are served as soon as a session ends. Sends never raise SIGPIPE (Start makes
// the process ignore it), so a client that vanishes can never end the engine.
//
// Thread-safety: Start, Stop and Drain are called by one thread (the main thread). Broadcast and
// HandshakenSessionCount may be called from any thread at any time; Broadcast only queues, never
// waits for a client and never fails. mutex_ guards the session list. Lock order: mutex_ may be
// held while a session's mutex is taken, never the reverse; Broadcast releases mutex_ before it
// touches any session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log_rate_limit.h"
#include "ipc/pipe_session.h"
#include "platform/event_fd.h"
#include "platform/unique_fd.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo {
class ShutdownSignal;
}

namespace quarnelo::ipc {

class ControlDispatcher;
class ControlPipeSecurity;
class PipeSession;

// What a client's pipe holds in each direction before its writer must wait.
inline constexpr int kPipeBufferBytes = 65'536;
// The socket sizes that hold it: a Unix socket charges every write its kernel bookkeeping too
// (some 700 bytes here), so small frames such as events and heartbeats would fill 65,536 bytes at
// a third of that, and a client that paused reading would be closed as stalled much sooner.
inline constexpr int kSocketBufferBytes = 4 * kPipeBufferBytes;
// Pause of the accept thread while every slot is taken.
inline constexpr std::int64_t kAcceptRetryMs = 100;
// Pause between two looks of Drain.
inline constexpr std::int64_t kDrainPollMs = 10;
// What the application gives Drain at shutdown.
inline constexpr std::uint32_t kShutdownDrainMs = 1'500;

struct PipeServerOptions {
  std::u16string pipe_name;             // the full pipe name (pipe_name.h)
  std::uint32_t max_instances = 8;      // simultaneous clients
  std::uint64_t max_queued_frames = 256;  // capacity of every session's outbound queue
  // A connection that has not completed its handshake by then is closed (pipe_session.h).
  std::int64_t handshake_timeout_ms = kHandshakeTimeoutMs;
  // A session whose socket accepts no byte for this long is closed (pipe_session.h).
  std::int64_t write_stall_timeout_ms = kWriteStallTimeoutMs;
};

class PipeServer {
 public:
  // Stores both (they must outlive the server) and creates the accept-stop event. Starts nothing.
  PipeServer(ControlDispatcher* dispatcher, ShutdownSignal* shutdown);
  ~PipeServer();  // Stop

  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Success: the socket is bound and listening and the accept thread runs. Failure, with nothing
  // running and no thread left: "ipc.already_started", "ipc.invalid_pipe_name",
  // "ipc.stop_event" (errno of the event), the security error, "ipc.create_pipe" "Could not
  // create the control pipe" (EADDRINUSE when anybody holds the name), "thread.start".
  [[nodiscard]] Status Start(PipeServerOptions options);

  // Stops accepting, closes every session (joining its threads) and releases the socket name.
  // Does nothing when not running. A stopped server can be started again; session identifiers
  // continue.
  void Stop();

  // Waits until no live session has a frame queued or being written, or `timeout_ms` passes
  // (then logs "drain_timeout"; a time-out of 0 always does).
  void Drain(std::uint32_t timeout_ms);

  // Encodes `event` once and queues a copy to every handshaken session. A session that is closing
  // or whose queue is full is disconnected instead ("broadcast_dropped", once per session).
  void Broadcast(const control::v1::Envelope& event);

  // Sessions that are handshaken and not finished.
  [[nodiscard]] std::size_t HandshakenSessionCount() const;
  // Sessions not yet reaped (live or finished).
  [[nodiscard]] std::size_t SessionCount() const;

 private:
  void AcceptLoop(platform::UniqueFd listener);
  // Accepts one waiting client, checks it against `security` and starts its session.
  void AcceptOne(int listener, const ControlPipeSecurity& security);
  // True when the peer of `connection` runs as a user `security` allows.
  bool AdmitPeer(int connection, const ControlPipeSecurity& security);
  // Starts a session on an admitted connection and adds it to the list.
  void OpenSession(platform::UniqueFd connection);
  // REQUIRES: mutex_ held. Closes and removes finished sessions, keeping the order of the rest.
  void ReapSessions();

  // Constant after construction.
  ControlDispatcher* const dispatcher_;
  ShutdownSignal* const shutdown_;
  platform::EventFd accept_stop_;  // invalid when its creation failed
  std::uint32_t accept_stop_errno_ = 0;

  // Written by Start before the accept thread exists; read by it.
  PipeServerOptions options_;
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> next_session_id_{1};
  // "peer_refused" under the rate limit, with its summary "peer_refused_summary".
  LimitedRecord refusal_log_;  // has its own mutex

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PipeSession>> sessions_;  // guarded by mutex_, in connection order
};

}  // namespace quarnelo::ipc
