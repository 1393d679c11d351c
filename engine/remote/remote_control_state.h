// The state behind RemoteControl, shared by its two source files (sessions and requests).
// Internal to the remote-control service.
//
// Thread-safety: see remote/remote_control.h. `service_mutex` serialises Apply, Stop, Shutdown and
// SetControllers; `session_mutex` guards `sessions` only. Everything else is written only while
// the server is stopped and read by the connection threads without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/log_rate_limit.h"
#include "remote/remote_control.h"
#include "remote/websocket_server.h"

namespace quarnelo::remote {

struct RemoteSession {
  std::string challenge;  // base64 of 16 random bytes
  bool identified = false;
};

struct RemoteControl::State {
  explicit State(RemoteControlTimings timings_in)
      : timings(timings_in),
        auth_failed_log({"remote.control", "auth_failed", "A control client failed authentication",
                         "auth_failed_summary", "More control clients failed authentication"}) {}

  const RemoteControlTimings timings;
  WebSocketServer server;
  RemoteControlConfig config;       // the last one applied
  std::string salt;                 // empty until the first Apply past the password check
  std::string auth_secret;          // base64(SHA-256(password + salt)); empty when not computable
  ipc::SceneController* scene = nullptr;
  ipc::AudioController* audio = nullptr;
  ipc::OutputController* output = nullptr;
  RemoteHotkeyBridge* hotkeys = nullptr;

  std::mutex service_mutex;
  bool shut_down = false;  // guarded by service_mutex

  std::mutex session_mutex;
  std::map<std::uint64_t, RemoteSession> sessions;  // guarded by session_mutex

  // "auth_failed" under the rate limit: how often it happens is the clients' choice. Has its own
  // mutex.
  LimitedRecord auth_failed_log;
};

}  // namespace quarnelo::remote
