// WebSocketServer: the transport of the remote-control channel. A small RFC 6455 server on an
// IPv4 TCP socket: it listens on one port (127.0.0.1 unless remote hosts are allowed), upgrades
// HTTP/1.1 requests, runs one thread per accepted socket, hands every complete text message to a
// handler, and sends text and close frames. It knows nothing of what the text means: connections
// are named by 64-bit ids (1, 2, 3, ... in order of upgrade, never reused in the server's life).
//
// Limits: at most 8 upgraded connections and at most 8 sockets being upgraded at a time. Nobody
// can hold the slots against the owner's real clients by connecting and saying nothing: a new
// socket over the upgrade cap makes the oldest upgrade end, and an upgrade that completes while
// all 8 connections are registered makes the oldest one its owner marked evictable end (both
// without a close frame, "connection_evicted"). Only when every registered connection is in use
// (not evictable) is a socket refused: closed at once without a reply ("connection_refused").
// Both records are rate-limited (core/log_rate_limit.h) and summarised at the latest by `Stop`.
// Each upgrade has one total deadline (`handshake_timeout_ms` from accept) on its own thread, so a
// slow client never holds back another. A request head is at most 8,192 bytes; a message at most
// 1,048,576 bytes, or less where the owner limits a connection (`SetMessageLimit`): a frame that
// announces more is refused at its header, before its payload is buffered. Frames the codec
// refuses are logged as "protocol_error", rate-limited like the records above.
//
// Sends never hold a connection for a client that stopped reading: a send waits for room in the
// socket at most until the connection's deadline (`SetDeadline`), when one is armed, and never
// more than `send_timeout_ms` without a byte taken by the peer (a slow client that keeps reading
// is served however long a frame takes). A send that cannot go on fails, which ends the connection
// without a close frame. So a client that never reads cannot keep its connection past its
// deadline, nor its thread for ever.
//
// Kept as the protocol's owner wants it, although RFC 6455 asks otherwise: a client's close frame
// is not echoed; errors end the connection without a close frame; oversized or unfinished control
// frames, unknown opcodes and orphan continuations are accepted; text is not checked as UTF-8;
// Connection, Host and Origin are not examined. Binary frames end the connection.
//
// Handler contract: for every connection whose upgrade succeeded, `on_open` runs once on that
// connection's thread before its first read; `on_text` runs on the same thread for every complete
// text message in arrival order (the next frame waits until it returns); `on_deadline` runs there
// when a deadline set with `SetDeadline` passes (sends it makes do not wait for room: the deadline
// has passed); `on_oversized` runs there when the client announces a message above the
// connection's limit, and the connection then ends (the handler may send a close frame first);
// `on_close` runs once there when the connection ends for any reason (client close, error,
// `Close`, `Stop`), before its socket is closed. Handlers of different connections run
// concurrently. Once a connection is closed (`Close`, eviction, `Stop`, a failed send), none of
// its frames is handled any more, also those that arrived in the same read.
//
// Thread-safety: `Start`, `Stop`, `SetHandlers`, `SetAcceptFunctionForTesting` and the destructor
// belong to the owner and must not run on a connection thread (`Stop` joins them); the handlers
// and the accept function are replaced only while the server is stopped. `SendText`, `Close`,
// `SetDeadline`, `SetEvictable`, `SetMessageLimit`, `ConnectedClients`, `IsRunning` and `Port` may
// run on any thread at any time.
// The state's mutex guards the connection maps and the id counter and is never held while
// sending, calling a handler or joining; each connection's send mutex keeps frames whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::remote {

struct WebSocketServerOptions {
  std::uint16_t port = 4455;  // 0 lets the system choose (then read back, see Port)
  bool allow_remote_hosts = false;  // false: 127.0.0.1 only; true: every local address
  std::uint32_t handshake_timeout_ms = 5000;  // total time from accept to a complete request head
  std::uint32_t send_timeout_ms = 30000;      // the longest a send may wait without progress
};

class WebSocketServer {
 public:
  using IdHandler = std::function<void(std::uint64_t id)>;
  using TextHandler = std::function<void(std::uint64_t id, const std::string& text)>;
  // accept(2) on the listener: the accepted socket, or an Error whose win32 is the errno.
  using AcceptFunction = std::function<Result<platform::UniqueFd>(int listener)>;

  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxUpgrades = 8;
  static constexpr std::size_t kMaxRequestHeadBytes = 8192;

  // Stopped, default options, no handlers, next id 1.
  WebSocketServer();
  // Stop, then the state is freed.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Replaces the handlers; an empty one is skipped. REQUIRES: stopped.
  void SetHandlers(IdHandler on_open, TextHandler on_text, IdHandler on_close,
                   IdHandler on_deadline = {}, IdHandler on_oversized = {});

  // Replaces accept(2) for tests that need it to fail; an empty function restores it.
  // REQUIRES: stopped.
  void SetAcceptFunctionForTesting(AcceptFunction accept);

  // Starts listening and the accept thread. Success when already running (options unchanged).
  // Failure leaves the server stopped with no socket open: "remote.socket", "remote.bind" ("Port
  // <n> is already in use. ..."), "remote.listen" (each with errno), or "remote.stop_event" /
  // "thread.start" when the accept thread's stop event or thread cannot be made.
  [[nodiscard]] Status Start(const WebSocketServerOptions& options);

  // Stops listening, cuts short every upgrade and ends every connection (each `on_close` runs),
  // and returns when all their threads have ended. Nothing happens when not running. Port keeps
  // its last value.
  void Stop();

  // Sends one text frame. An unknown id or a closed connection is ignored; a failed send marks
  // the connection closed. Nothing is reported.
  void SendText(std::uint64_t id, const std::string& text);

  // Sends a close frame (code big-endian, then the reason) unless the connection is closed, then
  // marks it closed and shuts its socket down, which ends its loop. An unknown id is ignored.
  void Close(std::uint64_t id, std::uint16_t code, const std::string& reason);

  // Marks whether the connection may be ended to make room for a newer one when every slot is
  // taken (the oldest evictable one goes first). Connections start not evictable. Returns false,
  // changing nothing, when the id is unknown or the connection is closed already (evicted among
  // others): after `SetEvictable(id, false)` returned true, the connection is never evicted.
  bool SetEvictable(std::uint64_t id, bool evictable);

  // Arms the connection's one deadline `delay_ms` from now (replacing an earlier one); a negative
  // delay disarms it. When it passes, `on_deadline` runs once on the connection's thread. Takes
  // effect at the connection's next wait, so call it from that connection's own handlers.
  void SetDeadline(std::uint64_t id, std::int64_t delay_ms);

  // Limits the messages the connection may send from its next frame on to `max_bytes` (clamped to
  // 1,048,576, where every connection starts): a frame whose header announces more, or a fragment
  // that takes a message past it, makes `on_oversized` run and the connection end. An unknown id
  // is ignored. Call it from that connection's own handlers.
  void SetMessageLimit(std::uint64_t id, std::size_t max_bytes);

  // Upgraded connections not yet unregistered by their thread.
  [[nodiscard]] std::size_t ConnectedClients() const;
  [[nodiscard]] bool IsRunning() const;
  // The port read back from the listening socket (0 before the first Start).
  [[nodiscard]] std::uint16_t Port() const;

  struct State;  // in the .cc; public only so the threads' functions there can name it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarnelo::remote
