#include "render/stinger_driver.h"

#include <string_view>

#include "capture/media_sources.h"
#include "core/logger.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

constexpr std::string_view kComponent = "render.preview";
constexpr const char* kStingerItemId = "scene-transition-stinger";

}  // namespace

StingerSourceResult CreateStingerSource(const std::string& path, const std::string& item_id) {
  return capture::CreateStingerSource(path, item_id);
}

StingerDriver::StingerDriver(StingerSourceFactory factory, platform::RenderDevice* device,
                             platform::RenderContext* context)
    : factory_(factory ? std::move(factory) : StingerSourceFactory(CreateStingerSource)),
      device_(device),
      context_(context) {}

capture::CaptureFrame StingerDriver::Drive(SceneSwitcher& switcher, std::int64_t frame_start) {
  Preload(switcher);
  capture::CaptureFrame frame;
  if (source_) {
    frame = source_->CurrentFrame();
    const bool ready = source_->IsPreloaded() && source_->IsHealthy() && capture::IsDrawable(frame);
    switcher.ReportStingerStatus(loaded_generation_, ready, source_->LastError(), source_->DurationMs());
  }
  StartArmed(switcher, frame, frame_start);
  EndRun(switcher);
  return frame;
}

// A new clip only while nothing is armed or playing and the settings generation moved; the same
// path under a new generation keeps the loaded clip.
void StingerDriver::Preload(SceneSwitcher& switcher) {
  const StingerRunState state = switcher.TransitionState();
  if (state.armed || state.playing) return;
  const TransitionSettings settings = switcher.GetTransitionSettings();
  if (settings.stinger_generation == loaded_generation_) return;
  const bool stinger = settings.kind == kTransitionStinger;
  active_transition_id_ = 0;
  if (source_ && stinger && settings.stinger_path == loaded_path_) {
    loaded_generation_ = settings.stinger_generation;
    return;
  }
  Stop();
  loaded_generation_ = settings.stinger_generation;
  if (!stinger || settings.stinger_path.empty()) return;
  auto created = factory_(settings.stinger_path, kStingerItemId);
  if (created.failed()) {
    switcher.ReportStingerStatus(loaded_generation_, false, created.error().message, 0);
    return;
  }
  std::unique_ptr<capture::ControlledMediaSource> source = std::move(created).value();
  if (Status started = source->Start(device_, context_); started.failed()) {
    switcher.ReportStingerStatus(loaded_generation_, false, started.error().message, 0);
    return;
  }
  source_ = std::move(source);
  loaded_path_ = settings.stinger_path;
  LogInfo(kComponent, "stinger_preloading", "The stinger clip is preloading");
}

// An armed stinger of the loaded generation plays once the clip's first frame is ready; a clip
// that cannot play (or failed while the switch waits) lets the switch complete as a cut.
void StingerDriver::StartArmed(SceneSwitcher& switcher, const capture::CaptureFrame& frame,
                               std::int64_t frame_start) {
  const StingerRunState state = switcher.TransitionState();
  if (!state.armed || !source_ || state.generation != loaded_generation_) return;
  if (source_->IsPreloaded() && capture::IsDrawable(frame)) {
    if (Status played = source_->Play(); played.failed()) {
      switcher.ReportStingerStatus(loaded_generation_, false, played.error().message, source_->DurationMs());
      switcher.FinishStinger(state.transition_id);
    } else if (switcher.MarkStingerStarted(state.transition_id, frame_start)) {
      active_transition_id_ = state.transition_id;
      LogDebug(kComponent, "stinger_started", "A stinger transition started");
    } else {
      source_->Rewind();
    }
  } else if (!source_->IsHealthy()) {
    switcher.FinishStinger(state.transition_id);
  }
}

// A run the switcher finished or cancelled rewinds the clip; a clip that ended or failed while
// playing finishes the run.
void StingerDriver::EndRun(SceneSwitcher& switcher) {
  const StingerRunState state = switcher.TransitionState();
  if (active_transition_id_ != 0 && !state.armed && !state.playing) {
    if (source_) source_->Rewind();
    active_transition_id_ = 0;
  } else if (state.playing && source_ && (source_->HasEnded() || !source_->IsHealthy())) {
    switcher.FinishStinger(state.transition_id);
    active_transition_id_ = 0;
  }
}

void StingerDriver::Stop() {
  if (source_) source_->Stop();
  source_.reset();
  loaded_path_.clear();
}

}  // namespace quarnelo::render
