/*
 * Builds the indicator's wire state from its own getters, derives the activity flags from outputs,
 * scenes and the virtual camera, and stores the on/off choice. A refresh goes from the sources
 * through DeriveIndicatorActivity to SetActivity under the caller's mutex, while a switch request
 * goes from the database to the badge to the change callback under the controller's own mutex. The
 * two mutexes are independent, so a refresh and a switch can overlap.
 */
#include "app/safe_indicator_controller.h"

#include "capture/source_id.h"

namespace quarnelo {

ipc::SafeIndicatorState SafeIndicatorStateOf(const SafeIndicator& indicator) {
  ipc::SafeIndicatorState state;
  // Read once so that `supported` and `last_error` agree: a failed badge reports supported as
  // false together with the error text, even if it still claims protection.
  const bool failed = indicator.HasFailed();
  state.affinity_protected = indicator.IsProtected();
  state.supported = state.affinity_protected && !failed;
  state.enabled = indicator.IsEnabled();
  const IndicatorActivity activity = indicator.Activity();
  state.streaming = activity.streaming;
  state.recording = activity.recording;
  state.camera_active = activity.camera_active;
  if (failed) state.last_error = std::string(kSafeIndicatorNotProtected);
  return state;
}

IndicatorActivity DeriveIndicatorActivity(const std::vector<output::OutputSnapshot>& outputs, bool camera_running,
                                          const std::vector<std::shared_ptr<render::Scene>>& scenes) {
  IndicatorActivity activity;
  for (const output::OutputSnapshot& snapshot : outputs) {
    const bool live = snapshot.state == output::OutputState::kStarting || snapshot.state == output::OutputState::kActive ||
                      snapshot.state == output::OutputState::kReconnecting ||
                      snapshot.state == output::OutputState::kStopping;
    if (!live) continue;
    // Flags are only ever set here, so several outputs of one kind need just one live member: a
    // reconnecting stream beside an idle one still gives streaming = true.
    if (snapshot.kind == output::OutputKind::kStream) activity.streaming = true;
    if (snapshot.kind == output::OutputKind::kRecording) activity.recording = true;
  }
  activity.camera_active = camera_running;
  for (const std::shared_ptr<render::Scene>& scene : scenes) {
    // The inner break leaves only the item loop; this check ends the scene loop too, and skips it
    // entirely when the virtual camera already runs. Scene pointers must not be null.
    if (activity.camera_active) break;
    for (const render::SceneItem& item : scene->SnapshotItems().items) {
      const bool camera = item.config.kind == capture::kSourceKindCamera ||
                          item.config.kind == capture::kSourceKindCaptureCard;
      if (camera && item.status.capturing) {
        activity.camera_active = true;
        break;
      }
    }
  }
  return activity;
}

bool RefreshIndicatorActivity(std::mutex& refresh_mutex, SafeIndicator& indicator,
                              const IndicatorSources& sources) {
  // Taken before the readers are called as arguments below. The mutex is not recursive, so no
  // reader may start a refresh with the same one.
  std::lock_guard lock(refresh_mutex);
  const IndicatorActivity activity = DeriveIndicatorActivity(
      sources.outputs ? sources.outputs() : std::vector<output::OutputSnapshot>{},
      sources.camera_running && sources.camera_running(),
      sources.scenes ? sources.scenes() : std::vector<std::shared_ptr<render::Scene>>{});
  // The old flags have to be fetched before SetActivity overwrites them, or the comparison would
  // find no change.
  const IndicatorActivity before = indicator.Activity();
  indicator.SetActivity(activity);
  return before != activity;
}

Result<ipc::SafeIndicatorState> EngineSafeIndicatorController::SetSafeIndicator(bool enabled) {
  std::lock_guard lock(mutex_);
  QUARNELO_TRY(database_->SetMetadata(kSafeIndicatorSetting, enabled ? "true" : "false"));
  indicator_->SetEnabled(enabled);
  // Runs with `mutex_` held, so the callback must not call SetSafeIndicator. It also fires when
  // the requested value equals the current one.
  if (changed_) changed_();
  return SafeIndicatorStateOf(*indicator_);
}

}  // namespace quarnelo
