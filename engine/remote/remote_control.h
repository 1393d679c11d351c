// RemoteControl: the engine's service of the remote-control protocol (version 5, rpcVersion 1) on
// the WebSocket server of remote/websocket_server.h. It owns the server, the applied configuration,
// the authentication salt, one session per open connection and the (not owned) engine interfaces
// that requests act on.
//
// Session protocol: each message is one JSON object {"op": n, "d": {...}} in one text message. A
// new connection gets a Hello with its own challenge and the service's salt; Identify (or
// Reidentify) must carry base64(SHA-256(base64(SHA-256(password + salt)) + challenge)) and
// rpcVersion 1; Requests are answered with RequestResponse messages (remote/remote_requests.cc).
// Misbehaving connections are closed with 4002 "not a protocol message", 4009 ("no challenge
// available", "authentication failed", "identify first") or 4010 "this server speaks rpcVersion
// 1". A connection that has not identified `identify_timeout_ms` after its Hello is closed with
// 4009 "identify first"; until it identifies, it also gives way to a newer connection when every
// slot is taken (remote/websocket_server.h), so silent clients cannot lock the real controller
// out. Before it identifies, a connection may send no message above kMaxUnidentifiedMessageBytes
// (a real Identify is under 1 KiB): a larger one is refused at its frame header, before it is
// received, and closed with 4002 "not a protocol message" like text that cannot be decoded.
// Identified sessions are never evicted. No Event messages are ever sent; subscriptions are
// ignored. "auth_failed" records are rate-limited (core/log_rate_limit.h), their summary written at
// the latest by `Stop`.
//
// Client input never ends the process: a message nested deeper than kMaxJsonDepth
// (core/bounded_json.h) is refused while parsing, like text that is not JSON (4002); the client's
// tree is read in place, never copied; a field of an unexpected JSON type counts as absent (a
// non-integer `op` as a missing one), a `d` or `requestData` that is not an object as empty, and
// every reply is dumped with invalid UTF-8 replaced by U+FFFD.
//
// Secrets: the password, base64(SHA-256(password + salt)) (computed once per Apply) and every
// generated password are registered with the logger's redactor and the crash reporter before any
// use and never logged. Responses are compared in constant time.
//
// Thread-safety: `Apply`, `Stop`, `Shutdown`, `SetControllers` and the destructor run on engine
// threads and are serialised by the service mutex; they must not run on a connection thread. The
// server's handlers run on connection threads and read the configuration, the salt and the
// controller pointers without a lock: those change only while the server is stopped. The session
// mutex guards only the session map and is never held while a digest is computed, a controller is
// called or a frame is sent. `HandleMessage` and `HandleRequest` are meant for the connection
// threads (and tests); `IsRunning`, `ConnectedClients` and `Port` may run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/audio_controller.h"
#include "ipc/output_controller.h"
#include "ipc/scene_controller.h"

namespace quarnelo::remote {

// The largest message a connection may send before it has identified.
inline constexpr std::size_t kMaxUnidentifiedMessageBytes = 65'536;

struct RemoteControlConfig {
  bool enabled = false;
  std::uint16_t port = 4455;
  bool allow_remote_hosts = false;  // false: 127.0.0.1 only
  std::string password;             // required when enabled
};

// Named engine actions that remote clients can trigger ("OBSBasic.StartRecording", ...).
// Implementations are entered from connection threads and must be thread-safe.
class RemoteHotkeyBridge {
 public:
  virtual ~RemoteHotkeyBridge() = default;
  // Runs the action registered under `name`; its result, false when no action has that name.
  virtual bool TriggerHotkey(const std::string& name) = 0;
};

// Times the service gives its clients; tests shorten them.
struct RemoteControlTimings {
  std::uint32_t handshake_timeout_ms = 5000;  // from accept to a complete upgrade request
  std::uint32_t identify_timeout_ms = 10000;  // from the Hello to a successful Identify
  std::uint32_t send_timeout_ms = 30000;      // the longest a send may wait for a client to read
};

class RemoteControl {
 public:
  // Stopped, default configuration, no salt, no controllers, no sessions.
  explicit RemoteControl(RemoteControlTimings timings = {});
  // Stop, then the state is freed.
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Stores the four pointers (any may be null; requests needing a missing one fail with 700, a
  // missing bridge makes every action unknown). Called at start-up, before the first Apply.
  void SetControllers(ipc::SceneController* scene, ipc::AudioController* audio,
                      ipc::OutputController* output, RemoteHotkeyBridge* hotkeys);

  // Stops the server (every client is disconnected, also when nothing changed), stores `config`,
  // and when it is enabled starts listening again. Success: listening (or stopped when disabled).
  // Failure leaves the server stopped: "remote.no_password" ("The control channel needs a
  // password"), the random source's error for the salt, the server's start errors ("remote.bind"
  // with the port in its message, "remote.socket", "remote.listen", "thread.start"), or
  // "remote.shut_down" after `Shutdown` (then nothing is stored either). The salt, once made,
  // survives every later Apply and Stop.
  [[nodiscard]] Status Apply(const RemoteControlConfig& config);

  // Stops the server and forgets every session.
  void Stop();

  // Stops the server for good: a later (or concurrent, still waiting) Apply changes nothing.
  void Shutdown();

  [[nodiscard]] bool IsRunning() const;
  // Upgraded connections, identified or not.
  [[nodiscard]] std::size_t ConnectedClients() const;
  // The port the server is (or was last) bound to; the system's choice when configured as 0.
  [[nodiscard]] std::uint16_t Port() const;

  // Handles one text message of connection `id` and returns the reply text (empty: send
  // nothing). It may close the connection instead.
  [[nodiscard]] std::string HandleMessage(std::uint64_t id, const std::string& text);

  // Runs one request. Entered with `code` 100 and an empty `comment`; on failure sets both and
  // returns null; on success returns the response data (an object) or null for none.
  [[nodiscard]] nlohmann::json HandleRequest(const std::string& request_type,
                                             const nlohmann::json& request_data,
                                             std::uint16_t& code, std::string& comment);

  struct State;  // in the .cc files

 private:
  // The server's open handler: challenge, session, Hello, identify deadline.
  void OpenSession(std::uint64_t id);
  // Identify and Reidentify (`data` is the message's `d`).
  [[nodiscard]] std::string Identify(std::uint64_t id, const nlohmann::json& data);
  [[nodiscard]] std::string Request(std::uint64_t id, const nlohmann::json& data);

  std::unique_ptr<State> state_;
};

// 12 random bytes as standard base64 (16 characters, no padding), registered as a secret with the
// logger's redactor and the crash reporter before it is returned. Failure: the random source's
// error ("crypto.random").
[[nodiscard]] Result<std::string> GeneratePassword();

// base64(SHA-256(base64(SHA-256(password + salt)) + challenge)). Failure: the digest's error.
[[nodiscard]] Result<std::string> ComputeAuthenticationResponse(const std::string& password,
                                                               const std::string& salt,
                                                               const std::string& challenge);

// The RequestResponse message (op 7): requestStatus {result: code == 100, code, comment when not
// empty}, responseData when `response_data` is not null.
[[nodiscard]] nlohmann::json MakeRequestResponse(const std::string& request_type,
                                                 const std::string& request_id,
                                                 std::uint16_t code, const std::string& comment,
                                                 const nlohmann::json& response_data);

// Compact JSON, keys in byte order, invalid UTF-8 replaced by U+FFFD; never throws.
[[nodiscard]] std::string DumpJson(const nlohmann::json& value);

}  // namespace quarnelo::remote
