// The engine's side of remote control: `EngineRemoteController`, the control channel's view of the
// remote-control server (settings kept in the engine database, applied to the server), and
// `EngineHotkeyBridge`, through which remote clients trigger named engine actions.
//
// Thread-safety: `EngineRemoteController` is entered concurrently from the pipe reader threads
// (and start-up); one mutex of its own guards its configuration and last error and is held
// through each whole operation, so a `GetRemoteControl` never sees half of a `SetRemoteControl`
// and two of them apply and persist in one order. The server serialises its own applies.
// `EngineHotkeyBridge` is filled on the main thread before the server starts (`AddHotkey`) and
// only read afterwards (`TriggerHotkey`, from the connection threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/database.h"
#include "ipc/remote_control_controller.h"
#include "remote/remote_control.h"

namespace quarnelo {

class EngineRemoteController final : public ipc::RemoteControlController {
 public:
  // Neither pointer is owned; both must outlive the adapter (`server` may be null: then nothing
  // runs and nothing is applied). Loads the stored settings (`LoadPersistedConfig`); a missing or
  // unreadable value leaves the defaults (disabled, port 4455, loopback only, no password).
  EngineRemoteController(remote::RemoteControl* server, EngineDatabase* database);

  // The stored settings (the password only when `reveal_password`), the server's running flag and
  // connection count, and the last apply error (empty when none).
  ipc::RemoteControlSettings GetRemoteControl(bool reveal_password) override;

  // Stores the settings (the port is the dispatcher's checked 1024..65535), makes a password when
  // asked or when none is stored (a failure keeps the old one), applies them to the server, logs
  // warn "remote_control_failed" with the error or info "remote_control_started", persists them
  // in any case, and returns them with the password. Never fails: an apply error is the result's
  // last_error (running false) until the next call.
  ipc::RemoteControlSettings SetRemoteControl(bool enabled, std::uint32_t port,
                                              bool allow_remote_hosts,
                                              bool regenerate_password) override;

  // Start-up: applies the loaded settings when they are enabled; an error becomes the last error
  // and is logged (warn "remote_control_failed"). Disabled settings call nothing. When the stored
  // password was dropped as unreadable or too long (warned while loading), a new one is made and
  // stored first, so that the channel starts as the warning says; a stored value that simply holds
  // no password still fails with "The control channel needs a password".
  void StartRemoteControl();

 private:
  void LoadPersistedConfig();
  // Writes the settings to the database; a storage error is ignored. REQUIRES: mutex_ held.
  void SaveConfig();
  // Makes and stores a new password in place of a dropped one; a failure of the random source
  // leaves none. REQUIRES: mutex_ held.
  void ReplaceDroppedPassword();
  // Applies config_ and records the outcome. REQUIRES: mutex_ held.
  [[nodiscard]] bool ApplyConfig();
  // REQUIRES: mutex_ held.
  [[nodiscard]] ipc::RemoteControlSettings SettingsLocked(bool reveal_password) const;

  remote::RemoteControl* const server_;  // constant after construction
  EngineDatabase* const database_;       // constant after construction

  mutable std::mutex mutex_;
  remote::RemoteControlConfig config_;  // guarded by mutex_
  std::string last_error_;              // guarded by mutex_
  bool password_dropped_ = false;       // guarded by mutex_; the stored password was unusable
};

class EngineHotkeyBridge final : public remote::RemoteHotkeyBridge {
 public:
  using Hotkey = std::function<bool()>;

  // Registers `callback` under `name`; a name already registered keeps its first callback.
  void AddHotkey(std::string name, Hotkey callback);

  // The callback's answer, run on the calling thread; false when no hotkey has that name.
  bool TriggerHotkey(const std::string& name) override;

 private:
  std::map<std::string, Hotkey, std::less<>> hotkeys_;  // read-only once the server runs
};

}  // namespace quarnelo
