// The renderer's steps of start-up and shutdown.
#include <cstdlib>
#include <string>

#include "app/engine_application.h"
#include "app/preview_control_adapter.h"
#include "ipc/dispatcher.h"
#include "ipc/pipe_server.h"

namespace quarnelo {

// Start-up: the renderer over the restored switcher, idle until a preview starts; its metrics
// become PreviewMetrics events. Making it removes the shared textures that crashed engines left
// behind.
void EngineApplication::CreateRenderer() {
  auto metrics = [this](const render::PreviewMetricsSample& sample) {
    if (!pipe_server_ || !dispatcher_) return;
    const std::uint64_t sequence = ipc::TakeEventSequence(event_sequence_);
    pipe_server_->Broadcast(dispatcher_->MakePreviewMetricsEvent(
        sample.preview_session_id, sample.frame_counter, sample.frames_last_second,
        sample.frame_time_avg_us, sample.frame_time_max_us, sample.late_frames, sequence));
  };
  // A render loop ends by itself only when its compositor fails, which a CPU device never does;
  // tests ask for that failure to reach the stop of such a session.
  render::PreviewRendererHooks hooks;
  hooks.fail_compositor = std::getenv("QUARNELO_TEST_FAIL_COMPOSITOR") != nullptr;
  renderer_ = std::make_unique<render::PreviewRenderer>(scene_switcher_.get(), std::move(metrics),
                                                        std::move(hooks));
  renderer_->SetBrowserProfileFolder(workspace_path_ + "/browser");
}

// Shutdown: both frame taps are removed before the preview stops (joining the render thread).
// The stop goes through the preview adapter, which waits for a start in progress and refuses
// later ones, so no request can start a session behind shutdown's back.
void EngineApplication::StopRenderer() {
  if (!renderer_) return;
  renderer_->SetOutputFrameTap({});
  renderer_->SetVirtualCameraFrameTap({});
  if (preview_adapter_) {
    preview_adapter_->Close();
  } else {
    renderer_->StopPreview();
  }
}

}  // namespace quarnelo
