// The safe indicator's start-up step, its shutdown steps and the refresh of its activity flags.
#include <mutex>

#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/safe_indicator.h"
#include "app/safe_indicator_controller.h"
#include "app/scene_collections_startup.h"
#include "core/logger.h"
#include "render/scene_switcher.h"

namespace quarnelo {

void EngineApplication::CreateSafeIndicator() {
  safe_indicator_ = std::make_unique<SafeIndicator>();
  Result<std::optional<std::string>> stored = ReadMetadataValue(database_, kSafeIndicatorSetting);
  if (stored.failed()) {
    LogFailure("app.engine", "safe_indicator_setting_failed", stored.error());
  } else if (stored->has_value()) {
    safe_indicator_->SetEnabled(**stored == "true");
  }
  safe_indicator_adapter_ = std::make_unique<EngineSafeIndicatorController>(
      safe_indicator_.get(), &database_, [this] {
        Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
          return dispatcher.MakeSafeIndicatorChangedEvent(sequence);
        });
      });
  if (dispatcher_) dispatcher_->SetSafeIndicatorController(safe_indicator_adapter_.get());
}

void EngineApplication::StopSafeIndicator() {
  if (!safe_indicator_) return;
  safe_indicator_->SetActivity({});
  (void)safe_indicator_->Stop();
}

void EngineApplication::DestroySafeIndicator() {
  if (dispatcher_) dispatcher_->SetSafeIndicatorController(nullptr);
  safe_indicator_adapter_.reset();
  safe_indicator_.reset();
}

void EngineApplication::RefreshSafeIndicator(const std::vector<output::OutputSnapshot>& outputs) {
  // One refresh at a time, reading the scenes inside: two crossing refreshes could otherwise let
  // the older data be applied last.
  std::lock_guard lock(safe_indicator_refresh_mutex_);
  if (!safe_indicator_ || !safe_indicator_adapter_) return;
  const std::vector<std::shared_ptr<render::Scene>> scenes =
      scene_switcher_ ? scene_switcher_->Scenes() : std::vector<std::shared_ptr<render::Scene>>{};
  virtual_camera::VirtualCamera* camera = virtual_camera_.get();
  const bool camera_running = camera != nullptr && camera->GetSnapshot().running;
  const IndicatorActivity activity = DeriveIndicatorActivity(outputs, camera_running, scenes);
  const IndicatorActivity before = safe_indicator_->Activity();
  safe_indicator_->SetActivity(activity);
  if (before == activity) return;
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeSafeIndicatorChangedEvent(sequence);
  });
}

}  // namespace quarnelo
