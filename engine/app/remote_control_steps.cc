// The remote-control steps of start-up and shutdown: the server, its hotkey bridge and its
// adapter, started from the stored settings (not in managed mode), stopped for good as soon as
// the engine is stopping, and destroyed last.
#include "app/engine_application.h"

#include "app/hotkeys.h"
#include "app/remote_control_adapter.h"
#include "core/logger.h"
#include "ipc/dispatcher.h"

namespace quarnelo {

namespace {

constexpr std::string_view kComponent = "app.engine";

}  // namespace

ipc::OutputController* EngineApplication::HotkeyOutputs() const {
  return dispatcher_ ? dispatcher_->output_controller() : nullptr;
}

// Start-up: the adapters the server calls are the ones the dispatcher holds by now (an absent one
// makes its requests answer 700).
void EngineApplication::CreateRemoteControl(const EngineCommandLine& command_line) {
  remote_control_ = std::make_unique<remote::RemoteControl>();
  auto bridge = std::make_unique<EngineHotkeyBridge>();
  bridge->AddHotkey("OBSBasic.StartRecording", [this] { return StartRecordingHotkey(HotkeyOutputs()); });
  bridge->AddHotkey("OBSBasic.StopRecording", [this] { return StopRecordingHotkey(HotkeyOutputs()); });
  bridge->AddHotkey("OBSBasic.StopStreaming", [this] { return StopStreamingHotkey(HotkeyOutputs()); });
  hotkey_bridge_ = std::move(bridge);
  remote_control_->SetControllers(dispatcher_->scene_controller(), dispatcher_->audio_controller(),
                                  dispatcher_->output_controller(), hotkey_bridge_.get());
  auto adapter = std::make_unique<EngineRemoteController>(remote_control_.get(), &database_);
  if (command_line.managed) {
    LogInfo(kComponent, "remote_start_deferred",
            "The remote-control listener stays stopped until an explicit request");
  } else {
    adapter->StartRemoteControl();
  }
  dispatcher_->SetRemoteControlController(adapter.get());
  remote_controller_ = std::move(adapter);
}

// Shutdown, right after the state becomes STOPPING: no remote request may run while the outputs
// stop or reach an adapter that shutdown destroys; a later apply changes nothing.
void EngineApplication::ShutdownRemoteControl() {
  if (remote_control_) remote_control_->Shutdown();
}

// Destructor, before every other member: the bridge and the adapter, then the server.
void EngineApplication::DestroyRemoteControl() {
  hotkey_bridge_.reset();
  remote_controller_.reset();
  remote_control_.reset();
}

}  // namespace quarnelo
