#include "remote/websocket_server.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_rate_limit.h"
#include "core/logger.h"
#include "platform/event_fd.h"
#include "platform/poll.h"
#include "platform/tcp_socket.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"
#include "remote/websocket_codec.h"

namespace quarnelo::remote {
namespace {

constexpr std::string_view kComponent = "remote.websocket";
constexpr std::int64_t kAcceptBackoffMs = 100;
constexpr std::size_t kUpgradeReadBytes = 1024;
constexpr std::size_t kConnectionReadBytes = 4096;
// The longest a blocked send goes without looking whether its peer read anything.
constexpr std::int64_t kProgressCheckMs = 1000;

// Accept errors that mean "this one connection is gone, the next may come": retried at once.
bool IsTransientAcceptError(std::uint32_t error_number) {
  switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Connection {
  std::int64_t accepted_at_ms = 0;
  std::int64_t send_timeout_ms = 0;
  std::uint64_t accepted_order = 0;        // set when admitted; guarded by State::mutex
  std::uint64_t id = 0;                    // set when registered; guarded by State::mutex
  std::thread thread;                      // guarded by State::mutex
  std::atomic<bool> closed{false};
  std::atomic<bool> evictable{false};        // may make room for a newer connection
  std::atomic<std::int64_t> deadline_ms{0};  // monotonic; 0 when disarmed
  std::atomic<std::size_t> message_limit{kMaxMessageBytes};
  std::mutex send_mutex;                   // held for the whole of every send
  std::mutex fd_mutex;                     // orders the owner's close against shutdowns
  int fd = -1;  // owned; closed only by the connection's thread (under both mutexes)

  // Wakes every blocked read and send on the socket, unless it is already closed.
  void ShutDown() {
    std::lock_guard lock(fd_mutex);
    if (fd >= 0) platform::ShutdownSocket(fd);
  }
  void CloseSocket() {
    std::scoped_lock lock(send_mutex, fd_mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Sends every byte unless closed, waiting for room until the deadline, when armed, and while
  // the peer takes bytes: the send gives up once `send_timeout_ms` pass without progress. A send
  // that fails or gives up marks the connection closed and shuts its socket down, so that its
  // loop ends even when another thread sent.
  bool SendAll(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(send_mutex);
    if (closed.load() || fd < 0) return false;
    std::int64_t progress_ms = platform::MonotonicMilliseconds();
    while (!bytes.empty()) {
      const std::int64_t sent = platform::SendSomeWithoutWaiting(fd, bytes);
      if (sent > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
        progress_ms = platform::MonotonicMilliseconds();
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(progress_ms)) {
        continue;
      }
      closed.store(true);
      ShutDown();
      return false;
    }
    return true;
  }
  bool SendAll(std::string_view text) {
    return SendAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

 private:
  // REQUIRES: send_mutex held. Whether the socket has room before the deadline and before
  // `send_timeout_ms` pass without progress since `progress_ms`, which moves on whenever the
  // peer reads: the kernel's queue (SIOCOUTQ) shrinks. Room alone would not show a slow reader,
  // since a large send buffer reports room only once a good part of it has drained.
  bool WaitForRoom(std::int64_t& progress_ms) {
    const std::int64_t slice = std::clamp<std::int64_t>(send_timeout_ms / 4, 1, kProgressCheckMs);
    std::int64_t queued = platform::UnreadOutgoingBytes(fd);
    while (!closed.load()) {
      const std::int64_t deadline = deadline_ms.load();
      const std::int64_t give_up = progress_ms + send_timeout_ms;
      const std::int64_t until = deadline == 0 ? give_up : std::min(give_up, deadline);
      const std::int64_t remaining = until - platform::MonotonicMilliseconds();
      if (remaining <= 0) return false;
      pollfd out{fd, POLLOUT, 0};
      const int ready = platform::PollFor({&out, 1}, std::min(remaining, slice));
      if (ready != 0) return ready > 0 && !closed.load();
      const std::int64_t still_queued = platform::UnreadOutgoingBytes(fd);
      if (still_queued >= 0 && still_queued < queued) {
        progress_ms = platform::MonotonicMilliseconds();
      }
      queued = still_queued;
    }
    return false;
  }
};

struct WebSocketServer::State {
  State()
      : refused_log({kComponent, "connection_refused",
                     "A control client was refused: too many are already connected",
                     "connection_refused_summary", "Refused more control clients"}),
        evicted_log({kComponent, "connection_evicted",
                     "A control client that had not identified was closed to make room for a new "
                     "one",
                     "connection_evicted_summary",
                     "Closed more control clients that had not identified"}),
        protocol_error_log({kComponent, "protocol_error",
                            "A control client sent something this server will not accept",
                            "protocol_error_summary",
                            "More control clients sent something this server will not accept"}) {}

  WebSocketServerOptions options;
  platform::UniqueFd listener;
  platform::EventFd stop_event;
  std::thread accept_thread;
  std::atomic<bool> running{false};
  std::atomic<std::uint16_t> bound_port{0};
  IdHandler on_open;
  TextHandler on_text;
  IdHandler on_close;
  IdHandler on_deadline;
  IdHandler on_oversized;
  AcceptFunction accept;

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // guarded by mutex
  std::set<std::shared_ptr<Connection>> upgrading;                   // guarded by mutex
  // Evicted from `connections`, their threads still ending; guarded by mutex.
  std::set<std::shared_ptr<Connection>> leaving;
  std::vector<std::thread> finished;  // guarded by mutex; ended threads waiting to be joined
  std::uint64_t next_id = 1;          // guarded by mutex
  std::uint64_t accepted = 0;         // guarded by mutex; sockets admitted so far

  // Somebody outside decides how often these happen; each has its own mutex.
  LimitedRecord refused_log;
  LimitedRecord evicted_log;
  LimitedRecord protocol_error_log;

  std::shared_ptr<Connection> Find(std::uint64_t id) const {
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    return found == connections.end() ? nullptr : found->second;
  }
};

namespace {

using State = WebSocketServer::State;

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

void JoinFinished(State& state) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state.mutex);
    finished.swap(state.finished);
  }
  JoinAll(finished);
}

std::size_t CountOpen(const std::set<std::shared_ptr<Connection>>& connections) {
  return static_cast<std::size_t>(std::count_if(
      connections.begin(), connections.end(), [](const auto& c) { return !c->closed.load(); }));
}

// REQUIRES: state.mutex held. The upgrading socket accepted first that is not closed yet; null
// when there is none.
std::shared_ptr<Connection> OldestUpgrading(const State& state) {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : state.upgrading) {
    if (!connection->closed.load() &&
        (!oldest || connection->accepted_order < oldest->accepted_order)) {
      oldest = connection;
    }
  }
  return oldest;
}

// REQUIRES: state.mutex held. The registered connection with the lowest id (the oldest) that is
// closing already or that its owner marked evictable; null when every one is in use.
std::shared_ptr<Connection> OldestEvictable(const State& state) {
  for (const auto& [id, connection] : state.connections) {
    if (connection->closed.load() || connection->evictable.load()) return connection;
  }
  return nullptr;
}

// A connection that makes room for a newer one. Claimed (marked closed) under the mutex, so it
// cannot become unevictable meanwhile (see SetEvictable); then, outside the mutex, ended without a
// close frame: its socket may be stalled by a peer that does not read, and the caller is another
// connection's thread. Nothing is logged for one that was closing anyway.
struct Eviction {
  std::shared_ptr<Connection> connection;
  bool was_open = false;

  // REQUIRES: state.mutex held.
  void Claim(std::shared_ptr<Connection> victim) {
    was_open = !victim->closed.exchange(true);
    connection = std::move(victim);
  }
  void Finish(State& state) const {
    if (!connection || !was_open) return;
    connection->ShutDown();
    state.evicted_log.Write();
  }
};

// Reads the request head until its blank line, within the one deadline counted from accept.
// Returns false (close without a reply) on a time-out, end of stream, error, stop or a head that
// reaches 8,192 bytes without a blank line. Bytes after the blank line are discarded.
bool ReadRequestHead(State& state, Connection& connection, std::string& head) {
  const std::int64_t deadline = connection.accepted_at_ms + state.options.handshake_timeout_ms;
  std::array<std::uint8_t, kUpgradeReadBytes> buffer{};
  while (state.running.load() && !connection.closed.load()) {
    const std::int64_t remaining = deadline - platform::MonotonicMilliseconds();
    if (remaining <= 0) return false;
    pollfd fd{connection.fd, POLLIN, 0};
    if (platform::PollFor({&fd, 1}, remaining) <= 0) return false;
    const std::int64_t received = platform::ReceiveSome(connection.fd, buffer);
    if (received <= 0) return false;
    const std::size_t search_from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(received));
    const std::size_t blank = head.size() >= 4 ? head.find("\r\n\r\n", search_from)
                                               : std::string::npos;
    if (blank != std::string::npos) {
      head.resize(blank + 4);
      return true;
    }
    if (head.size() >= WebSocketServer::kMaxRequestHeadBytes) return false;
  }
  return false;
}

bool Upgrade(State& state, Connection& connection) {
  std::string head;
  if (!ReadRequestHead(state, connection, head)) return false;
  const UpgradeReply answer = AnswerUpgradeRequest(head);
  if (answer.reply.empty()) return false;
  return connection.SendAll(answer.reply) && answer.upgrade;
}

// Moves an upgraded connection into the map under a new id; when the map is full, the oldest
// evictable connection makes room. False when `Stop` has taken it, it was evicted itself, or
// every slot is in use (it then stays listed as upgrading until its thread ends).
bool Register(State& state, const std::shared_ptr<Connection>& connection) {
  Eviction eviction;
  bool refused = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.upgrading.count(connection) == 0 || connection->closed.load()) return false;
    if (state.connections.size() >= WebSocketServer::kMaxConnections) {
      if (auto victim = OldestEvictable(state)) {
        state.connections.erase(victim->id);
        state.leaving.insert(victim);
        eviction.Claim(std::move(victim));
      }
    }
    if (state.connections.size() >= WebSocketServer::kMaxConnections) {
      refused = true;
    } else {
      state.upgrading.erase(connection);
      connection->id = state.next_id++;
      state.connections.emplace(connection->id, connection);
    }
  }
  eviction.Finish(state);
  if (refused) state.refused_log.Write();
  return !refused;
}

// Unlists the connection unless `Stop` took it; its thread object then waits in `finished` for
// the next join (by the accept thread or `Stop`).
void Unregister(State& state, const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(state.mutex);
  bool listed = state.upgrading.erase(connection) > 0 || state.leaving.erase(connection) > 0;
  auto found = state.connections.find(connection->id);
  if (found != state.connections.end() && found->second == connection) {
    state.connections.erase(found);
    listed = true;
  }
  if (listed) state.finished.push_back(std::move(connection->thread));
}

enum class FrameOutcome { kGoOn, kEnd, kOversized };

// Acts on one frame.
FrameOutcome HandleFrame(State& state, Connection& connection, WebSocketFrame& frame,
                         std::string& message, bool& in_message) {
  switch (frame.opcode) {
    case 1:
      message = std::move(frame.payload);
      in_message = true;
      break;
    case 0: {
      const std::size_t limit = connection.message_limit.load();
      if (message.size() + frame.payload.size() > limit) {
        return limit < kMaxMessageBytes ? FrameOutcome::kOversized : FrameOutcome::kEnd;
      }
      message += frame.payload;
      break;
    }
    case 2:
    case 8:
      return FrameOutcome::kEnd;
    case 9:
      connection.SendAll(EncodeWebSocketFrame(10, frame.payload));
      return FrameOutcome::kGoOn;
    default:
      return FrameOutcome::kGoOn;
  }
  if (frame.fin && in_message) {
    if (state.on_text) state.on_text(connection.id, message);
    message.clear();
    in_message = false;
  }
  return FrameOutcome::kGoOn;
}

// Whether the frame at the front of `data` announces more than the connection's own limit, below
// the server's: refused at its header, before its payload is buffered.
bool AnnouncesTooMuch(const Connection& connection, const std::uint8_t* data, std::size_t size) {
  const std::size_t limit = connection.message_limit.load();
  const std::optional<std::uint64_t> announced = AnnouncedPayloadLength(data, size);
  return limit < kMaxMessageBytes && announced && *announced > limit;
}

// Decodes and handles the whole frames at the front of `bytes`, until one ends the connection or
// the connection is closed. Returns the bytes they took, or nullopt when the connection must end.
std::optional<std::size_t> HandleFrames(State& state, Connection& connection,
                                        const std::vector<std::uint8_t>& bytes,
                                        std::string& message, bool& in_message) {
  std::size_t offset = 0;
  while (offset < bytes.size() && !connection.closed.load()) {
    const std::uint8_t* data = bytes.data() + offset;
    const std::size_t size = bytes.size() - offset;
    FrameOutcome outcome = FrameOutcome::kOversized;
    if (!AnnouncesTooMuch(connection, data, size)) {
      auto decoded = DecodeWebSocketFrame(data, size, connection.message_limit.load());
      if (decoded.failed()) {
        state.protocol_error_log.Write({{"error", decoded.error().message}});
        return std::nullopt;
      }
      if (!decoded.value()) break;
      offset += decoded.value()->consumed;
      outcome = HandleFrame(state, connection, *decoded.value(), message, in_message);
    }
    if (outcome == FrameOutcome::kOversized && state.on_oversized) {
      state.on_oversized(connection.id);
    }
    if (outcome != FrameOutcome::kGoOn) return std::nullopt;
  }
  return offset;
}

// Waits for bytes or the connection's deadline and appends what one read brings. Returns the
// bytes received (0 or less: the connection ends), or 0 with `deadline_hit` set when the deadline
// passed first.
std::int64_t WaitAndReceive(State& state, Connection& connection, std::vector<std::uint8_t>& bytes,
                            bool& deadline_hit) {
  deadline_hit = false;
  const std::int64_t deadline = connection.deadline_ms.load();
  const std::int64_t timeout =
      deadline == 0 ? -1 : std::max<std::int64_t>(0, deadline - platform::MonotonicMilliseconds());
  pollfd fd{connection.fd, POLLIN, 0};
  const int ready = platform::PollFor({&fd, 1}, timeout);
  if (ready < 0) return -1;
  if (ready == 0) {
    deadline_hit = true;
    return 0;
  }
  const std::size_t old_size = bytes.size();
  bytes.resize(old_size + kConnectionReadBytes);
  const std::int64_t received = platform::ReceiveSome(
      connection.fd, {bytes.data() + old_size, kConnectionReadBytes});
  bytes.resize(old_size + static_cast<std::size_t>(std::max<std::int64_t>(received, 0)));
  return received;
}

void ConnectionLoop(State& state, Connection& connection) {
  std::vector<std::uint8_t> bytes;
  std::string message;
  bool in_message = false;
  while (state.running.load() && !connection.closed.load()) {
    bool deadline_hit = false;
    const std::int64_t received = WaitAndReceive(state, connection, bytes, deadline_hit);
    if (deadline_hit) {
      // Disarmed only after the handler: until then its sends find the deadline passed and do
      // not wait for a client that may not read. A deadline the handler armed again stays.
      std::int64_t passed = connection.deadline_ms.load();
      if (state.on_deadline) state.on_deadline(connection.id);
      connection.deadline_ms.compare_exchange_strong(passed, 0);
      continue;
    }
    if (received <= 0) return;
    const std::optional<std::size_t> taken =
        HandleFrames(state, connection, bytes, message, in_message);
    if (!taken) return;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*taken));
  }
}

void RunConnection(const std::shared_ptr<State>& state,
                   const std::shared_ptr<Connection>& connection) {
  if (Upgrade(*state, *connection) && Register(*state, connection)) {
    if (state->on_open) state->on_open(connection->id);
    ConnectionLoop(*state, *connection);
    connection->closed.store(true);
    if (state->on_close) state->on_close(connection->id);
  }
  connection->closed.store(true);
  connection->CloseSocket();
  Unregister(*state, connection);
}

// Gives an accepted socket its own thread. With every upgrade slot taken, the oldest upgrade makes
// room; with every connection slot in use by a connection that may not be evicted, the socket is
// refused.
void Admit(const std::shared_ptr<State>& state, platform::UniqueFd socket) {
  auto connection = std::make_shared<Connection>();
  connection->accepted_at_ms = platform::MonotonicMilliseconds();
  connection->send_timeout_ms = state->options.send_timeout_ms;
  std::unique_lock lock(state->mutex);
  const bool no_slot = state->connections.size() >= WebSocketServer::kMaxConnections &&
                       !OldestEvictable(*state);
  // Evicted upgrades end within moments; this bounds the threads a flood can have in flight.
  const bool flooded = state->upgrading.size() >= 2 * WebSocketServer::kMaxUpgrades;
  if (no_slot || flooded) {
    lock.unlock();
    state->refused_log.Write();
    return;  // `socket` closes here, without a reply
  }
  Eviction eviction;
  if (CountOpen(state->upgrading) >= WebSocketServer::kMaxUpgrades) {
    if (auto victim = OldestUpgrading(*state)) eviction.Claim(std::move(victim));
  }
  connection->fd = socket.release();
  connection->accepted_order = ++state->accepted;
  state->upgrading.insert(connection);
  // Started under the mutex, so the thread cannot unlist itself before its object is stored.
  auto thread = platform::StartThread("remote-conn", [state, connection] {
    RunConnection(state, connection);
  });
  if (thread.failed()) {
    state->upgrading.erase(connection);
    lock.unlock();
    eviction.Finish(*state);
    connection->CloseSocket();
    LogWarn(kComponent, "connection_thread_failed",
            "A control client was dropped: its thread could not start",
            {{"error", thread.error().message}});
    return;
  }
  connection->thread = std::move(thread.value());
  lock.unlock();
  eviction.Finish(*state);
}

void AcceptLoop(const std::shared_ptr<State>& state) {
  bool failing = false;  // inside a streak of accept failures
  while (state->running.load()) {
    JoinFinished(*state);
    std::array<pollfd, 2> fds{pollfd{state->listener.get(), POLLIN, 0},
                              pollfd{state->stop_event.fd(), POLLIN, 0}};
    if (platform::PollFor(fds, -1) < 0 || fds[1].revents != 0 || !state->running.load()) break;
    if (fds[0].revents == 0) continue;
    auto accepted = state->accept ? state->accept(state->listener.get())
                                  : platform::AcceptTcp(state->listener.get(), "remote.accept",
                                                        "The control server could not accept");
    if (accepted.ok()) {
      failing = false;
      Admit(state, std::move(accepted.value()));
      continue;
    }
    if (IsTransientAcceptError(accepted.error().win32)) continue;
    // Out of descriptors or memory: accept would fail again at once, so wait instead of spinning.
    if (!failing) {
      LogWarn(kComponent, "accept_failed",
              "The control server could not accept a connection; it waits and tries again",
              {{"error", accepted.error().message}, {"win32", accepted.error().win32}});
    }
    failing = true;
    (void)state->stop_event.Wait(kAcceptBackoffMs);
  }
}

Status ListenError(std::string_view code, std::string_view message, const Status& status) {
  return Error(std::string(code), std::string(message), status.error().win32);
}

}  // namespace

WebSocketServer::WebSocketServer() : state_(std::make_shared<State>()) {}

WebSocketServer::~WebSocketServer() { Stop(); }

void WebSocketServer::SetHandlers(IdHandler on_open, TextHandler on_text, IdHandler on_close,
                                  IdHandler on_deadline, IdHandler on_oversized) {
  state_->on_open = std::move(on_open);
  state_->on_text = std::move(on_text);
  state_->on_close = std::move(on_close);
  state_->on_deadline = std::move(on_deadline);
  state_->on_oversized = std::move(on_oversized);
}

void WebSocketServer::SetAcceptFunctionForTesting(AcceptFunction accept) {
  state_->accept = std::move(accept);
}

Status WebSocketServer::Start(const WebSocketServerOptions& options) {
  State& state = *state_;
  if (state.running.load()) return {};
  state.options = options;
  auto socket = platform::CreateTcp4Socket("remote.socket",
                                           "The control server could not create a socket");
  if (socket.failed()) return std::move(socket).status();
  platform::UniqueFd listener = std::move(socket.value());
  if (Status bound = platform::BindTcp4(listener.get(), options.port, options.allow_remote_hosts,
                                        "remote.bind", "");
      bound.failed()) {
    return ListenError("remote.bind",
                       "Port " + std::to_string(options.port) +
                           " is already in use. Another copy of this engine, or another program with "
                           "its own control server, may be running.",
                       bound);
  }
  if (Status listening = platform::ListenOn(listener.get(), 4, "remote.listen",
                                            "The control server could not listen");
      listening.failed()) {
    return listening;
  }
  // Non-blocking, so a connection that vanished between poll and accept never blocks the thread.
  (void)::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  if (auto port = platform::LocalPort(listener.get())) state.bound_port.store(*port);
  if (!state.stop_event.valid()) {
    auto event = platform::EventFd::Create("remote.stop_event",
                                           "Could not create the control server's stop event");
    if (event.failed()) return std::move(event).status();
    state.stop_event = std::move(event.value());
  }
  state.stop_event.Reset();
  state.listener = std::move(listener);
  state.running.store(true);
  auto thread = platform::StartThread("remote-accept", [state = state_] { AcceptLoop(state); });
  if (thread.failed()) {
    state.running.store(false);
    state.listener.reset();
    return std::move(thread).status();
  }
  state.accept_thread = std::move(thread.value());
  LogInfo(kComponent, "listening", "The control server is accepting connections",
          {{"port", state.bound_port.load()},
           {"loopback_only", options.allow_remote_hosts ? "false" : "true"}});
  return {};
}

void WebSocketServer::Stop() {
  State& state = *state_;
  if (!state.running.exchange(false)) return;
  state.stop_event.Signal();
  if (state.accept_thread.joinable()) state.accept_thread.join();
  state.listener.reset();
  std::vector<std::shared_ptr<Connection>> taken;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [id, connection] : state.connections) taken.push_back(connection);
    taken.insert(taken.end(), state.upgrading.begin(), state.upgrading.end());
    taken.insert(taken.end(), state.leaving.begin(), state.leaving.end());
    state.connections.clear();
    state.upgrading.clear();
    state.leaving.clear();
    for (auto& connection : taken) threads.push_back(std::move(connection->thread));
    for (auto& thread : state.finished) threads.push_back(std::move(thread));
    state.finished.clear();
  }
  for (auto& connection : taken) {
    connection->closed.store(true);
    connection->ShutDown();
  }
  JoinAll(threads);
  state.refused_log.Flush();
  state.evicted_log.Flush();
  state.protocol_error_log.Flush();
  LogInfo(kComponent, "stopped", "The control server stopped");
}

void WebSocketServer::SendText(std::uint64_t id, const std::string& text) {
  if (auto connection = state_->Find(id); connection && !connection->closed.load()) {
    connection->SendAll(EncodeWebSocketFrame(1, text));
  }
}

void WebSocketServer::Close(std::uint64_t id, std::uint16_t code, const std::string& reason) {
  auto connection = state_->Find(id);
  if (!connection) return;
  if (!connection->closed.load()) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason;
    connection->SendAll(EncodeWebSocketFrame(8, payload));
  }
  connection->closed.store(true);
  connection->ShutDown();
}

bool WebSocketServer::SetEvictable(std::uint64_t id, bool evictable) {
  // Under the mutex, against Register's choice of a connection to evict.
  std::lock_guard lock(state_->mutex);
  auto found = state_->connections.find(id);
  if (found == state_->connections.end() || found->second->closed.load()) return false;
  found->second->evictable.store(evictable);
  return true;
}

void WebSocketServer::SetDeadline(std::uint64_t id, std::int64_t delay_ms) {
  if (auto connection = state_->Find(id)) {
    connection->deadline_ms.store(
        delay_ms < 0 ? 0 : std::max<std::int64_t>(1, platform::MonotonicMilliseconds() + delay_ms));
  }
}

void WebSocketServer::SetMessageLimit(std::uint64_t id, std::size_t max_bytes) {
  if (auto connection = state_->Find(id)) {
    connection->message_limit.store(std::min(max_bytes, kMaxMessageBytes));
  }
}

std::size_t WebSocketServer::ConnectedClients() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

bool WebSocketServer::IsRunning() const { return state_->running.load(); }

std::uint16_t WebSocketServer::Port() const { return state_->bound_port.load(); }

}  // namespace quarnelo::remote
