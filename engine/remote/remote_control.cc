/*
 * Runs the life of a password-protected WebSocket control service and the handshake of its
 * clients. Apply stops the server, replaces the settings and derives the shared secret before it
 * listens again, so connection threads can read those values without a lock. On a connection
 * thread, OpenSession stores a challenge and sends the Hello, then HandleMessage sends each
 * message on by its op: Identify checks the answer to that challenge, and Request passes work to
 * HandleRequest once the session is marked identified. A returned string is the reply, and an
 * empty one sends nothing.
 */
#include "remote/remote_control.h"

#include <openssl/crypto.h>

#include "core/bounded_json.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "remote/json_fields.h"
#include "remote/remote_control_state.h"
#include "remote/websocket_codec.h"

namespace quarnelo::remote {
namespace {

using internal::Json;

constexpr std::string_view kComponent = "remote.control";

Result<std::string> Base64Sha256(const std::string& text) {
  QUARNELO_ASSIGN_OR_RETURN(const Sha256Digest digest, Sha256OfText(text));
  return Base64Encode(digest);
}

Result<std::string> Base64RandomBytes(std::size_t count) {
  QUARNELO_ASSIGN_OR_RETURN(const Bytes bytes, RandomBytes(count));
  return Base64Encode(bytes);
}

// The length check comes first because CRYPTO_memcmp reads a.size() bytes from both buffers. Its
// running time does not depend on where the bytes differ, so timing does not show how much of a
// guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hello(const std::string& challenge, const std::string& salt) {
  return DumpJson({{"op", 0},
                   {"d",
                    {{"authentication", {{"challenge", challenge}, {"salt", salt}}},
                     {"obsWebSocketVersion", "5.5.0"},
                     {"rpcVersion", 1}}}});
}

// The op of a message: its integer `op`, or nullopt when absent or not an integer. An integer
// beyond int64 is kept as -1, an op nobody handles.
std::optional<std::int64_t> ReadOp(const Json& message) {
  const Json* op = internal::Member(message, "op");
  // A whole number written as a float, such as 1.0, is not an integer to the JSON library, so it
  // ends here as a missing op. An integer too large for int64 passes this test and becomes -1 on
  // the next line.
  if (op == nullptr || !op->is_number_integer()) return std::nullopt;
  return internal::IntegerMember(message, "op").value_or(-1);
}

}  // namespace

RemoteControl::RemoteControl(RemoteControlTimings timings)
    : state_(std::make_unique<State>(timings)) {}

RemoteControl::~RemoteControl() { Stop(); }

void RemoteControl::SetControllers(ipc::SceneController* scene, ipc::AudioController* audio,
                                   ipc::OutputController* output, RemoteHotkeyBridge* hotkeys) {
  // The connection threads read these pointers without taking this mutex, so the lock alone does
  // not make a change safe while the server is listening.
  std::lock_guard lock(state_->service_mutex);
  state_->scene = scene;
  state_->audio = audio;
  state_->output = output;
  state_->hotkeys = hotkeys;
}

Status RemoteControl::Apply(const RemoteControlConfig& config) {
  State& state = *state_;
  std::lock_guard lock(state.service_mutex);
  if (state.shut_down) return Error("remote.shut_down", "The engine is shutting down");
  // The server must be down before anything below is written, because its handlers read config,
  // salt and auth_secret without a lock. This also means that an Apply which fails later leaves
  // the service stopped.
  state.server.Stop();
  state.auth_failed_log.Flush();
  {
    std::lock_guard sessions(state.session_mutex);
    state.sessions.clear();
  }
  // Stored before the checks, so a configuration that is disabled or lacks a password still
  // replaces the previous one.
  state.config = config;
  if (!config.enabled) return {};
  if (config.password.empty()) {
    return Error("remote.no_password", "The control channel needs a password");
  }
  if (state.salt.empty()) {
    QUARNELO_ASSIGN_OR_RETURN(state.salt, Base64RandomBytes(16));
  }
  RegisterSecret(config.password);
  auto secret = Base64Sha256(config.password + state.salt);
  // When the digest fails, the secret becomes empty and Apply carries on. Identify then refuses
  // each attempt, so the failure never lets a client in.
  state.auth_secret = secret.ok() ? std::move(secret.value()) : std::string();
  RegisterSecret(state.auth_secret);

  // The handlers keep raw pointers to this object and its state. That holds because the destructor
  // calls Stop before the state is freed.
  State* self = &state;
  state.server.SetHandlers(
      [this](std::uint64_t id) { OpenSession(id); },
      [this, self](std::uint64_t id, const std::string& text) {
        const std::string reply = HandleMessage(id, text);
        if (!reply.empty()) self->server.SendText(id, reply);
      },
      [self](std::uint64_t id) {
        std::lock_guard sessions(self->session_mutex);
        self->sessions.erase(id);
      },
      [self](std::uint64_t id) {
        bool identified = false;
        {
          std::lock_guard sessions(self->session_mutex);
          auto found = self->sessions.find(id);
          identified = found != self->sessions.end() && found->second.identified;
        }
        // A deadline can fire just as Identify succeeds. The flag is therefore read under the lock
        // at this moment, and an identified connection is left open. The lock is released before
        // Close, since the close handler takes the same mutex.
        if (!identified) self->server.Close(id, 4009, "identify first");
      },
      [self](std::uint64_t id) { self->server.Close(id, 4002, "not a protocol message"); });
  QUARNELO_TRY(state.server.Start({config.port, config.allow_remote_hosts,
                                   state.timings.handshake_timeout_ms,
                                   state.timings.send_timeout_ms}));
  // The port is asked of the server after Start, so a configured port of 0 is logged as the one
  // really bound.
  LogInfo(kComponent, "control_enabled", "The remote control channel is listening",
          {{"port", state.server.Port()},
           {"loopback_only", config.allow_remote_hosts ? "false" : "true"}});
  return {};
}

void RemoteControl::Stop() {
  std::lock_guard lock(state_->service_mutex);
  // The session mutex is not yet held here: the close handler needs it, and a Stop that waits for
  // connection threads would otherwise deadlock.
  state_->server.Stop();
  state_->auth_failed_log.Flush();
  std::lock_guard sessions(state_->session_mutex);
  state_->sessions.clear();
}

void RemoteControl::Shutdown() {
  {
    std::lock_guard lock(state_->service_mutex);
    // The flag is set in its own scope because Stop locks the same non-recursive mutex. An Apply
    // that gets in between the two steps sees the flag and returns without starting the server.
    state_->shut_down = true;
  }
  Stop();
}

bool RemoteControl::IsRunning() const { return state_->server.IsRunning(); }

std::size_t RemoteControl::ConnectedClients() const { return state_->server.ConnectedClients(); }

std::uint16_t RemoteControl::Port() const { return state_->server.Port(); }

void RemoteControl::OpenSession(std::uint64_t id) {
  State& state = *state_;
  auto challenge = Base64RandomBytes(16);
  // No session has been stored at this point, so an Identify from this connection would find none
  // and get no reply.
  if (challenge.failed()) {
    state.server.Close(id, 4009, "no challenge available");
    return;
  }
  {
    std::lock_guard sessions(state.session_mutex);
    // The session must exist before the Hello goes out, or a quick client's Identify could arrive
    // and find nothing to check against.
    state.sessions[id] = RemoteSession{challenge.value(), false};
  }
  // Until it identifies, the connection gives way to a newer one when every slot is taken, and
  // what it may send is bounded by what an Identify can need.
  (void)state.server.SetEvictable(id, true);
  state.server.SetMessageLimit(id, kMaxUnidentifiedMessageBytes);
  state.server.SendText(id, Hello(challenge.value(), state.salt));
  state.server.SetDeadline(id, state.timings.identify_timeout_ms);
}

std::string RemoteControl::HandleMessage(std::uint64_t id, const std::string& text) {
  // Nested deeper than kMaxJsonDepth counts as not JSON: refused before the deep part is built.
  const std::optional<Json> message = ParseBoundedJson(text);
  const std::optional<std::int64_t> op =
      message && message->is_object() ? ReadOp(*message) : std::nullopt;
  // Text that is not JSON, a JSON value that is not an object and an object without an integer op
  // all arrive here as nullopt and get the same close code.
  if (!op) {
    state_->server.Close(id, 4002, "not a protocol message");
    return {};
  }
  // This refers into the parsed message instead of copying it, so the message has to outlive the
  // call that receives it.
  const Json& data = internal::ObjectOrEmpty(*message, "d");
  switch (*op) {
    // Ops 1 and 3 share one path, so a client that is already identified has to prove the password
    // again, against the same challenge, and is closed if it fails.
    case 1:
    case 3:
      return Identify(id, data);
    case 6:
      return Request(id, data);
    default:
      return {};
  }
}

std::string RemoteControl::Identify(std::uint64_t id, const nlohmann::json& data) {
  State& state = *state_;
  std::string challenge;
  {
    std::lock_guard sessions(state.session_mutex);
    auto found = state.sessions.find(id);
    if (found == state.sessions.end()) return {};
    // Copied out so that the digest below is computed without the session mutex.
    challenge = found->second.challenge;
  }
  // A missing or non-integer rpcVersion reads as 0 and is refused like any other wrong version,
  // before the password is looked at.
  if (internal::IntegerMember(data, "rpcVersion").value_or(0) != 1) {
    state.server.Close(id, 4010, "this server speaks rpcVersion 1");
    return {};
  }
  const std::string offered = internal::TextOrEmpty(data, "authentication");
  bool identified = false;
  if (!state.auth_secret.empty() && !offered.empty()) {
    auto expected = Base64Sha256(state.auth_secret + challenge);
    identified = expected.ok() && SameSecret(offered, expected.value());
  }
  if (!identified) {
    state.auth_failed_log.Write();
    state.server.Close(id, 4009, "authentication failed");
    return {};
  }
  // A connection evicted meanwhile to make room for another stays unidentified: it is closing.
  if (!state.server.SetEvictable(id, false)) return {};
  {
    std::lock_guard sessions(state.session_mutex);
    // Looked up again because the close handler may have erased the session since the first
    // lookup. Using operator[] here would bring back an entry for a closed connection.
    auto found = state.sessions.find(id);
    if (found != state.sessions.end()) found->second.identified = true;
  }
  state.server.SetDeadline(id, -1);
  state.server.SetMessageLimit(id, kMaxMessageBytes);
  LogInfo(kComponent, "client_identified", "A control client authenticated");
  return DumpJson({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
}

std::string RemoteControl::Request(std::uint64_t id, const nlohmann::json& data) {
  State& state = *state_;
  bool identified = false;
  {
    std::lock_guard sessions(state.session_mutex);
    auto found = state.sessions.find(id);
    identified = found != state.sessions.end() && found->second.identified;
  }
  if (!identified) {
    state.server.Close(id, 4009, "identify first");
    return {};
  }
  const std::string type = internal::TextOrEmpty(data, "requestType");
  std::uint16_t code = 100;
  std::string comment;
  // This has to be a statement of its own: HandleRequest writes code and comment through
  // references, and the reply below reads them. Nested in that call's arguments, the order of
  // evaluation would be unspecified.
  const Json response =
      HandleRequest(type, internal::ObjectOrEmpty(data, "requestData"), code, comment);
  return DumpJson(MakeRequestResponse(type, internal::TextOrEmpty(data, "requestId"), code,
                                      comment, response));
}

Result<std::string> GeneratePassword() {
  QUARNELO_ASSIGN_OR_RETURN(std::string password, Base64RandomBytes(12));
  RegisterSecret(password);
  return password;
}

Result<std::string> ComputeAuthenticationResponse(const std::string& password,
                                                  const std::string& salt,
                                                  const std::string& challenge) {
  // The same two digests as in the service, where Apply computes the inner one and Identify the
  // outer one. The concatenation order, password then salt and secret then challenge, must stay
  // equal in both places.
  QUARNELO_ASSIGN_OR_RETURN(const std::string secret, Base64Sha256(password + salt));
  return Base64Sha256(secret + challenge);
}

nlohmann::json MakeRequestResponse(const std::string& request_type, const std::string& request_id,
                                   std::uint16_t code, const std::string& comment,
                                   const nlohmann::json& response_data) {
  Json status = {{"result", code == 100}, {"code", code}};
  if (!comment.empty()) status["comment"] = comment;
  Json data = {{"requestType", request_type}, {"requestId", request_id},
               {"requestStatus", std::move(status)}};
  if (!response_data.is_null()) data["responseData"] = response_data;
  return {{"op", 7}, {"d", std::move(data)}};
}

std::string DumpJson(const nlohmann::json& value) {
  // Replies can carry text that came from a client, such as requestId. The library's default
  // handler throws on invalid UTF-8, which would happen on a connection thread.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quarnelo::remote
