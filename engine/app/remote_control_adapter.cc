/*
 * Keeps the control channel's settings in step between memory, the database and the server, and
 * runs named actions for remote clients. A change goes into config_ first, then to the server,
 * then to the database, and the reply combines config_ with the server's live state. Start-up
 * takes the loaded settings through the same apply step. The hotkey map is separate and shares no
 * state with the settings.
 */
#include "app/remote_control_adapter.h"

#include <utility>

#include "app/remote_control_settings.h"
#include "core/logger.h"

namespace quarnelo {
namespace {

constexpr std::string_view kComponent = "app.engine";

void LogApplyFailure(const std::string& message) {
  LogWarn(kComponent, "remote_control_failed", "The control channel could not start",
          {{"error", message}});
}

}  // namespace

EngineRemoteController::EngineRemoteController(remote::RemoteControl* server,
                                               EngineDatabase* database)
    : server_(server), database_(database) {
  LoadPersistedConfig();
}

void EngineRemoteController::LoadPersistedConfig() {
  if (database_ == nullptr) return;
  std::lock_guard lock(mutex_);
  config_ = LoadRemoteControlSettings(*database_, &password_dropped_);
}

void EngineRemoteController::SaveConfig() {
  // Without a database, the settings last only as long as this object.
  if (database_ != nullptr) (void)SaveRemoteControlSettings(*database_, config_);
}

// A null server gives false without setting an error. Success does not clear an older error, so a
// caller wanting a fresh outcome clears it first.
bool EngineRemoteController::ApplyConfig() {
  if (server_ == nullptr) return false;
  Status applied = server_->Apply(config_);
  if (applied.ok()) return true;
  last_error_ = applied.error().message;
  LogApplyFailure(last_error_);
  return false;
}

void EngineRemoteController::StartRemoteControl() {
  std::lock_guard lock(mutex_);
  if (!config_.enabled) return;
  // Must come before the apply, which hands the server whatever password config_ holds at that
  // moment.
  if (password_dropped_) ReplaceDroppedPassword();
  (void)ApplyConfig();
}

void EngineRemoteController::ReplaceDroppedPassword() {
  Result<std::string> password = remote::GeneratePassword();
  if (password.failed()) return;  // the apply then reports the missing password
  config_.password = std::move(password).value();
  password_dropped_ = false;
  // Stored at once, so the next start-up loads this password instead of making another that
  // clients do not know.
  SaveConfig();
}

ipc::RemoteControlSettings EngineRemoteController::GetRemoteControl(bool reveal_password) {
  std::lock_guard lock(mutex_);
  return SettingsLocked(reveal_password);
}

ipc::RemoteControlSettings EngineRemoteController::SetRemoteControl(bool enabled,
                                                                    std::uint32_t port,
                                                                    bool allow_remote_hosts,
                                                                    bool regenerate_password) {
  std::lock_guard lock(mutex_);
  config_.enabled = enabled;
  // The cast keeps only the low 16 bits: 65535 fits, but 65536 would become 0, so the caller must
  // check the range.
  config_.port = static_cast<std::uint16_t>(port);
  config_.allow_remote_hosts = allow_remote_hosts;
  // This also runs when the channel is being disabled, so a first call with no password still
  // makes one.
  if (regenerate_password || config_.password.empty()) {
    Result<std::string> password = remote::GeneratePassword();
    if (password.ok()) config_.password = std::move(password).value();
  }
  last_error_.clear();
  // Disabled settings are applied too, but a success then is not logged as listening.
  if (ApplyConfig() && enabled) {
    LogInfo(kComponent, "remote_control_started", "The control channel is listening",
            {{"port", config_.port}});
  }
  // Saved even when the apply failed, so the next start-up tries the same settings again.
  SaveConfig();
  return SettingsLocked(/*reveal_password=*/true);
}

ipc::RemoteControlSettings EngineRemoteController::SettingsLocked(bool reveal_password) const {
  ipc::RemoteControlSettings settings;
  settings.enabled = config_.enabled;
  settings.port = config_.port;
  settings.allow_remote_hosts = config_.allow_remote_hosts;
  if (reveal_password) settings.password = config_.password;
  // Read live from the server, so enabled can be true while running is false, as after a failed
  // apply.
  settings.running = server_ != nullptr && server_->IsRunning();
  settings.connected_clients =
      server_ == nullptr ? 0 : static_cast<std::uint32_t>(server_->ConnectedClients());
  settings.last_error = last_error_;
  return settings;
}

void EngineHotkeyBridge::AddHotkey(std::string name, Hotkey callback) {
  hotkeys_.emplace(std::move(name), std::move(callback));
}

bool EngineHotkeyBridge::TriggerHotkey(const std::string& name) {
  auto found = hotkeys_.find(name);
  // An empty callback counts as an unknown name; calling it would throw std::bad_function_call.
  return found != hotkeys_.end() && found->second && found->second();
}

}  // namespace quarnelo
