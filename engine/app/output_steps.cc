// The outputs' steps of start-up and shutdown, and the callbacks that carry the program picture
// and sound to the outputs and their changes and statistics to the clients.
#include <memory>
#include <utility>
#include <vector>

#include "app/engine_application.h"
#include "app/engine_broadcast.h"
#include "app/output_controller.h"
#include "audio/audio_engine.h"
#include "core/logger.h"
#include "ipc/dispatcher.h"
#include "output/output_manager.h"

namespace quarnelo {

// Start-up: the manager (its monitor thread starts now) over the workspace's recordings folder,
// its adapter in the dispatcher, and the program frames and the program mix routed to it. Exit
// code 16 when the monitor thread cannot start.
int EngineApplication::CreateOutputs() {
  output::OutputManagerOptions options;
  options.recordings_dir = workspace_path_ + "/recordings";
  options.on_outputs_changed = [this](const std::vector<output::OutputSnapshot>&) {
    OnOutputsChanged();
  };
  options.on_output_stats = [this](const output::OutputSnapshot& snapshot) {
    PublishOutputStats(snapshot);
  };
  auto manager = output::OutputManager::Create(std::move(options));
  if (manager.failed()) {
    LogFailure("app.engine", "output_manager_failed", manager.error());
    return kExitInternalFailure;
  }
  output_manager_.Publish(std::move(manager).value());
  // Recordings take the mixer's selection of separately recorded tracks at their start.
  output_controller_.Publish(
      std::make_unique<EngineOutputController>(output_manager_.get(), audio_mixer_.get()));
  dispatcher_->SetOutputController(output_controller_.get());
  if (renderer_) {
    renderer_->SetOutputFrameTap(
        [this](const platform::Texture* canvas, long long counter, long long frequency) {
          if (output::OutputManager* outputs = output_manager_.get()) {
            outputs->OnVideoFrame(canvas, counter, frequency);
          }
        });
  }
  if (audio::AudioEngine* audio = audio_engine_.get()) {
    audio->SetMixSink([this](const audio::AudioMixBlock& block) {
      if (output::OutputManager* outputs = output_manager_.get()) outputs->OnAudio(block);
    });
  }
  return 0;
}

// Shutdown, first of the stops: every output ends while its sources still run, so a recording's
// file is complete.
void EngineApplication::StopOutputs() {
  if (output::OutputManager* outputs = output_manager_.get()) outputs->StopAll();
}

// Shutdown, first of the destructions: the adapter leaves the dispatcher before it goes, then the
// manager joins its monitor thread.
void EngineApplication::DestroyOutputs() {
  if (dispatcher_) dispatcher_->SetOutputController(nullptr);
  output_controller_.Reset();
  output_manager_.Reset();
}

// The event reads the outputs through the adapter itself, so the list is not needed here.
void EngineApplication::OnOutputsChanged() {
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeOutputsChangedEvent(sequence);
  });
  RefreshSafeIndicator();
}

void EngineApplication::PublishOutputStats(const output::OutputSnapshot& snapshot) {
  const ipc::OutputInfo info = ToControlOutputInfo(snapshot);
  Broadcast([&info](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeOutputStatsEvent(info, sequence);
  });
}

}  // namespace quarnelo
