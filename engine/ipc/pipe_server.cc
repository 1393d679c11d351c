/*
 * Runs the listening socket of the control channel and keeps the list of its client sessions. The
 * accept thread waits in AcceptLoop, and each client passes through AcceptOne, AdmitPeer and
 * OpenSession before its session's own threads take over. Events go the other way: Broadcast
 * encodes once, picks its targets under mutex_ and queues to them after releasing it. Finished
 * sessions are not removed by their own threads; the accept loop, OpenSession and Broadcast reap
 * them in passing. Stop must end the accept thread before it empties the list, or a late client
 * could be added to a stopped server.
 */
#include "ipc/pipe_server.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logger.h"
#include "core/shutdown_signal.h"
#include "ipc/frame_codec.h"
#include "ipc/pipe_name.h"
#include "ipc/pipe_security.h"
#include "ipc/protobuf_log.h"
#include "ipc/pipe_session.h"
#include "platform/poll.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"

namespace quarnelo::ipc {
namespace {

constexpr std::string_view kComponent = "ipc.pipe_server";

}  // namespace

PipeServer::PipeServer(ControlDispatcher* dispatcher, ShutdownSignal* shutdown)
    : dispatcher_(dispatcher),
      shutdown_(shutdown),
      refusal_log_({kComponent, "peer_refused", "Refused a client of another user",
                    "peer_refused_summary", "Refused more clients of other users"}) {
  auto event = platform::EventFd::Create("ipc.stop_event", "Could not create the accept stop event");
  if (event.ok()) {
    accept_stop_ = std::move(event).value();
  } else {
    // A constructor has no status to return, so the errno is kept and Start reports it.
    accept_stop_errno_ = event.error().win32;
  }
}

PipeServer::~PipeServer() { Stop(); }

Status PipeServer::Start(PipeServerOptions options) {
  if (running_.load(std::memory_order_acquire)) {
    return Error("ipc.already_started", "The pipe server is already running");
  }
  if (options.pipe_name.empty()) {
    return Error("ipc.invalid_pipe_name", "The pipe name must not be empty");
  }
  if (!accept_stop_.valid()) {
    return Win32Error(accept_stop_errno_, "ipc.stop_event", "Could not create the accept stop event");
  }
  // An earlier Stop leaves this event signalled; unless it is cleared, the new accept thread would
  // end at its first wait.
  accept_stop_.Reset();
  options_ = std::move(options);
  platform::IgnoreSigpipe();
  RouteProtobufLogs();
  // Only success matters here: Start fails before the name is bound when no policy can be built.
  // Clients are checked against the policies AcceptLoop builds later.
  auto security = BuildControlPipeSecurity();
  if (security.failed()) return std::move(security).error();
  // Bound once here and handed to the accept thread: the name is ours from now on.
  auto listener = platform::ListenAbstract(ControlSocketName(options_.pipe_name),
                                           static_cast<int>(options_.max_instances),
                                           kSocketBufferBytes, "ipc.create_pipe",
                                           "Could not create the control pipe");
  if (listener.failed()) return std::move(listener).error();
  // Set before the thread starts, because AcceptLoop tests it first and would return at once if it
  // still read false. A failed thread start takes it back, so Start can be tried again.
  running_.store(true, std::memory_order_release);
  auto thread = platform::StartThread(
      "ipc-accept", [this, fd = std::make_shared<platform::UniqueFd>(std::move(listener).value())] {
        AcceptLoop(std::move(*fd));
      });
  if (thread.failed()) {
    running_.store(false, std::memory_order_release);
    return std::move(thread).error();
  }
  accept_thread_ = std::move(thread).value();
  LogInfo(kComponent, "pipe_server_started", "The control pipe is accepting clients",
          {{"max_instances", options_.max_instances}});
  return {};
}

void PipeServer::Stop() {
  // The exchange lets one call through per successful Start, so the destructor's Stop after an
  // explicit one does nothing. Clearing the flag before signalling also means an accept thread
  // woken from any wait finds it false.
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  accept_stop_.Signal();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<PipeSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
  // Close joins the session's threads, so it runs on the swapped-out list without mutex_: a thread
  // being joined may still need that mutex to finish its work.
  for (const auto& session : sessions) session->Close();
  refusal_log_.Flush();
  FlushProtobufLogSummary();
  LogInfo(kComponent, "pipe_server_stopped", "The control pipe stopped accepting clients");
}

void PipeServer::AcceptLoop(platform::UniqueFd listener) {
  while (running_.load(std::memory_order_acquire)) {
    if (shutdown_ != nullptr && shutdown_->IsRequested()) break;
    std::size_t live = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Reaping before counting gives the slot of an ended session to the next client in this same
      // pass.
      ReapSessions();
      live = sessions_.size();
    }
    // This wait watches only the accept-stop event. A shutdown request is seen by the check at the
    // top of the loop, so up to about kAcceptRetryMs later.
    if (live >= options_.max_instances) {
      // Every slot is taken: the next client waits in the listen backlog.
      if (accept_stop_.Wait(kAcceptRetryMs)) break;
      continue;
    }
    // A fresh policy for every client, as for every pipe instance; without one nobody is let in.
    auto security = BuildControlPipeSecurity();
    if (security.failed()) {
      LogFailure(kComponent, "accept_security", security.error());
      break;
    }
    // poll ignores a negative descriptor, so without a shutdown signal the third slot never fires.
    pollfd fds[3] = {{listener.get(), POLLIN, 0},
                     {accept_stop_.fd(), POLLIN, 0},
                     {shutdown_ != nullptr ? shutdown_->fd() : -1, POLLIN, 0}};
    if (platform::PollFor(fds, -1) < 0) {
      LogFailure(kComponent, "accept_poll",
                 LastWin32Error("ipc.connect_pipe", "Could not wait for a pipe client"));
      break;
    }
    // The listener is looked at first, so a client that arrives together with Stop may still get a
    // session; Stop closes it after joining this thread. The shutdown descriptor needs no branch:
    // the loop comes round and IsRequested ends it.
    if (fds[0].revents != 0) {
      AcceptOne(listener.get(), security.value());
    } else if (fds[1].revents != 0) {
      break;
    }
  }
}

void PipeServer::AcceptOne(int listener, const ControlPipeSecurity& security) {
  auto connection = platform::AcceptConnection(listener, "ipc.connect_pipe",
                                               "Could not wait for a pipe client");
  if (connection.failed()) {
    const std::uint32_t error_number = connection.error().win32;
    // The client may have gone between poll and accept; that is no failure of the server, so the
    // loop simply waits again.
    if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ECONNABORTED) return;
    LogFailure(kComponent, "connect_pipe", connection.error());
    (void)accept_stop_.Wait(kAcceptRetryMs);  // descriptor exhaustion must not spin
    return;
  }
  // A refused peer's connection closes here, without a reply.
  if (!AdmitPeer(connection->get(), security)) return;
  // An accepted socket does not inherit the listener's buffer sizes.
  if (Status sized = platform::SetSocketBuffers(connection->get(), kSocketBufferBytes,
                                                "ipc.connect_pipe",
                                                "Could not wait for a pipe client");
      sized.failed()) {
    LogFailure(kComponent, "connect_pipe", sized.error());
    return;
  }
  OpenSession(std::move(connection).value());
}

bool PipeServer::AdmitPeer(int connection, const ControlPipeSecurity& security) {
  auto peer = platform::GetPeerCredentials(connection, "ipc.peer_credentials",
                                           "Could not read the credentials of a pipe client");
  // Without credentials the peer cannot be matched to the policy, so it is turned away like a
  // refused one.
  if (peer.failed()) {
    LogFailure(kComponent, "peer_credentials", peer.error());
    return false;
  }
  if (security.Admits(peer->uid)) return true;
  refusal_log_.Write({{"uid", static_cast<std::uint32_t>(peer->uid)},
                      {"pid", static_cast<std::int32_t>(peer->pid)}});
  return false;
}

void PipeServer::OpenSession(platform::UniqueFd connection) {
  // Relaxed order is enough, as only uniqueness matters. The number is spent even when the session
  // fails to start, so logged ids can have gaps.
  const std::uint64_t id = next_session_id_.fetch_add(1, std::memory_order_relaxed);
  const SessionLimits limits{options_.max_queued_frames, options_.handshake_timeout_ms,
                             options_.write_stall_timeout_ms};
  auto session = PipeSession::Create(id, std::move(connection), dispatcher_, shutdown_, limits);
  if (session.failed()) {
    LogFailure(kComponent, "session_start", session.error());
    return;
  }
  // Listed before its threads start: once the client holds its ServerHello, every broadcast
  // must find the session, or the client would miss events sent right after its handshake.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapSessions();
    sessions_.push_back(session.value());
  }
  // Start can fail with the reader already running, so Close is needed to join it, and it is
  // called outside mutex_. A concurrent Broadcast may have reaped the session already; the erase
  // then finds nothing and the second Close has no thread left to join.
  if (Status started = session.value()->Start(); started.failed()) {
    LogFailure(kComponent, "session_start", started.error());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase(sessions_, session.value());
    }
    session.value()->Close();
    return;
  }
  LogDebug(kComponent, "session_opened", "A client connected", {{"session_id", id}});
}

// Close is called under mutex_ here, which is acceptable only because of the finished() test: a
// session sets that flag after its writer has ended, so the join waits at most for the reader's
// last few steps. Closing a live session here would block every user of the list.
void PipeServer::ReapSessions() {
  std::erase_if(sessions_, [](const std::shared_ptr<PipeSession>& session) {
    if (!session->finished()) return false;
    session->Close();
    return true;
  });
}

void PipeServer::Drain(std::uint32_t timeout_ms) {
  const std::int64_t deadline = SteadyMilliseconds() + timeout_ms;
  for (;;) {
    if (SteadyMilliseconds() >= deadline) {
      LogWarn(kComponent, "drain_timeout", "Some clients did not consume their queued events");
      return;
    }
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& session : sessions_) {
        // A finished session is passed over because nothing will send what its queue still holds;
        // counting it would make Drain wait for the full time-out.
        if (!session->finished() && session->PendingFrames() > 0) {
          pending = true;
          break;
        }
      }
    }
    if (!pending) return;
    // Sleeping happens with mutex_ released, so broadcasts and reaping go on between looks. New
    // events queued meanwhile count as pending too and can prolong the wait up to the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
  }
}

void PipeServer::Broadcast(const control::v1::Envelope& event) {
  auto encoded = EncodeFrame(event);
  if (encoded.failed()) {
    LogFailure(kComponent, "broadcast_encode", encoded.error());
    return;
  }
  // Shared pointers keep each target alive even if another thread reaps it between the unlock and
  // the enqueue.
  std::vector<std::shared_ptr<PipeSession>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapSessions();
    for (const auto& session : sessions_) {
      // A client still in its handshake is left out, so it receives no event ahead of its
      // ServerHello.
      if (session->handshaken()) targets.push_back(session);
    }
  }
  for (const auto& session : targets) {
    if (session->EnqueueEvent(encoded.value())) continue;
    // A dropped session stays listed until its threads end, and every broadcast meanwhile
    // finds it closing: it is logged once.
    if (!session->MarkDropped()) continue;
    LogWarn(kComponent, "broadcast_dropped", "Dropping a client that is not consuming events",
            {{"session_id", session->id()}});
    // SignalClose only marks the session and wakes its threads. Close would join them and make the
    // broadcasting thread wait for the client being dropped.
    session->SignalClose();
  }
}

std::size_t PipeServer::HandshakenSessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& session : sessions_) {
    // A session stays handshaken after it ends and remains listed until reaped, hence the second
    // test.
    if (session->handshaken() && !session->finished()) ++count;
  }
  return count;
}

std::size_t PipeServer::SessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace quarnelo::ipc
