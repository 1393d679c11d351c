// The safe indicator's start-up step, its shutdown steps and the refresh of its activity flags.
#include <mutex>

#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/safe_indicator.h"
#include "app/safe_indicator_controller.h"
#include "app/scene_collections_startup.h"
#include "core/logger.h"
#include "output/output_manager.h"
#include "render/scene_switcher.h"

namespace quarnelo {

void EngineApplication::CreateSafeIndicator() {
  safe_indicator_ = std::make_unique<SafeIndicator>();
  // The stored choice is applied before the controller exists, so start-up publishes no change
  // event. A failed read is logged and, like an absent value, leaves the indicator's initial
  // setting; a stored text other than "true" switches it off.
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
  // The dispatcher gets a raw pointer, which DestroySafeIndicator has to withdraw before the
  // controller goes.
  if (dispatcher_) dispatcher_->SetSafeIndicatorController(safe_indicator_adapter_.get());
}

// Clears the flags and stops the badge but keeps both objects, so the pointer held by the
// dispatcher stays valid until DestroySafeIndicator.
void EngineApplication::StopSafeIndicator() {
  if (!safe_indicator_) return;
  safe_indicator_->SetActivity({});
  (void)safe_indicator_->Stop();
}

void EngineApplication::DestroySafeIndicator() {
  // The order runs from user to used: the dispatcher lets go of the controller, then the
  // controller, which points at the indicator, is destroyed, and the indicator goes last.
  if (dispatcher_) dispatcher_->SetSafeIndicatorController(nullptr);
  safe_indicator_adapter_.reset();
  safe_indicator_.reset();
}

void EngineApplication::RefreshSafeIndicator() {
  if (!safe_indicator_ || !safe_indicator_adapter_) return;
  IndicatorSources sources;
  // The readers run only inside the RefreshIndicatorActivity call below, so capturing `this` is
  // enough. Each one looks up its component at that moment and reports nothing when it does not
  // exist.
  sources.outputs = [this] {
    output::OutputManager* outputs = output_manager_.get();
    return outputs != nullptr ? outputs->GetSnapshots() : std::vector<output::OutputSnapshot>{};
  };
  sources.camera_running = [this] {
    virtual_camera::VirtualCamera* camera = virtual_camera_.get();
    return camera != nullptr && camera->GetSnapshot().running;
  };
  sources.scenes = [this] {
    return scene_switcher_ ? scene_switcher_->Scenes() : std::vector<std::shared_ptr<render::Scene>>{};
  };
  // The refresh mutex is released when this call returns, so the broadcast happens outside it, and
  // unchanged flags send no event.
  if (!RefreshIndicatorActivity(safe_indicator_refresh_mutex_, *safe_indicator_, sources)) return;
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeSafeIndicatorChangedEvent(sequence);
  });
}

}  // namespace quarnelo
