// RemoteControlController: the control channel's view of the remote-control server. The engine
// application implements it on the server and the engine database.
//
// Thread-safety: entered concurrently from the pipe reader threads; implementations must be
// thread-safe.
#pragma once

#include <cstdint>

#include "ipc/records.h"

namespace quarnelo::ipc {

class RemoteControlController {
 public:
  virtual ~RemoteControlController() = default;

  // The stored configuration (the password only when `reveal_password`), the server's running
  // flag and connection count, and the last apply error; cannot fail.
  virtual RemoteControlSettings GetRemoteControl(bool reveal_password) = 0;

  // Stores the configuration, makes a password when asked or when none is stored, applies it to
  // the server and persists it. Cannot fail: a server that cannot start is reported inside the
  // returned settings (running false, last_error set). The result reveals the password.
  virtual RemoteControlSettings SetRemoteControl(bool enabled, std::uint32_t port,
                                                 bool allow_remote_hosts,
                                                 bool regenerate_password) = 0;
};

}  // namespace quarnelo::ipc
