// The transition half of SceneSwitcher: settings, switches, the per-frame evaluation and the
// stinger state machine (idle -> armed -> playing -> idle, or armed -> idle).
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

// frequency x ms / 1000 in 64 bits, truncated; saturates instead of overflowing for absurd
// frequencies a caller might pass (the engine's is 1e9, so 1e9 x 60000 fits easily).
std::int64_t TicksFor(std::int64_t frequency, std::uint32_t ms) {
  // At 1e9 ticks per second, a 300 ms fade gives 3e11 / 1000 = 300,000,000 ticks. A low frequency
  // can truncate to 0, so a caller that divides by the result has to check it first.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(frequency, static_cast<std::int64_t>(ms), &product)) {
    // The milliseconds are unsigned, so an overflowing product has the sign of the frequency.
    return frequency > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
  }
  return product / 1000;
}

// now - start without overflow: the difference saturates.
std::int64_t Elapsed(std::int64_t now, std::int64_t start) {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, start, &elapsed)) {
    // A subtraction overflows only when the operands have opposite signs, so comparing them tells
    // which end to saturate to.
    return now > start ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed;
}

// Relies on the kinds being consecutive, 0 to 2; a new kind has to extend the upper bound here.
bool IsTransitionKind(std::int32_t kind) { return kind >= kTransitionCut && kind <= kTransitionStinger; }

Error UnknownTransition() {
  return Error("render.transition_unknown", "That transition kind is not known");
}

}  // namespace

TransitionSettings SceneSwitcher::GetTransitionSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Status SceneSwitcher::SetTransitionSettings(TransitionSettings settings) {
  if (!IsTransitionKind(settings.kind)) return UnknownTransition();
  if (settings.stinger_path.size() > kMaxStingerPathBytes) {
    return Error("render.stinger_path_too_long", "A stinger clip path can be at most " +
                                                     std::to_string(kMaxStingerPathBytes) + " bytes long");
  }
  // Out-of-range times are adjusted rather than refused: a duration of 0 is stored as 50, one of
  // 9000 as 5000.
  settings.duration_ms =
      std::clamp(settings.duration_ms, kMinTransitionDurationMs, kMaxTransitionDurationMs);
  settings.stinger_transition_point_ms =
      std::min(settings.stinger_transition_point_ms, kMaxStingerTransitionPointMs);
  {
    std::lock_guard lock(mutex_);
    // Compared after clamping, so asking for 9000 while 5000 is stored counts as no change. The
    // generation then stays, and a ready clip remains ready.
    if (settings.kind == settings_.kind && settings.duration_ms == settings_.duration_ms &&
        settings.stinger_path == settings_.stinger_path &&
        settings.stinger_transition_point_ms == settings_.stinger_transition_point_ms) {
      return Status();
    }
    // The new generation makes ReportStingerStatus drop late reports about the previous one. Any
    // change steps it, even of the fade duration alone, so a stinger is refused until the new
    // generation is reported ready.
    settings.stinger_generation = settings_.stinger_generation + 1;
    settings.stinger_ready = false;
    settings.stinger_error.clear();
    settings.stinger_duration_ms = 0;
    settings_ = std::move(settings);
    ++revision_;
  }
  // Called after the lock is released, because a callback may call back into methods here that
  // take mutex_.
  NotifyScenesChanged();
  return Status();
}

// The caller holds mutex_ and must notify after releasing it when `changed` comes back true. An
// error or a switch to the scene already on program leaves all state as it was.
Status SceneSwitcher::SwitchLocked(const std::string& scene_id, std::int32_t kind,
                                   std::uint32_t duration_ms, std::int64_t now,
                                   std::int64_t frequency, bool& changed) {
  changed = false;
  if (!IsTransitionKind(kind)) return UnknownTransition();
  if (FindLocked(scene_id) == nullptr) return Error("render.scene_unknown", "No such scene");
  if (scene_id == program_scene_id_) return Status();

  if (kind == kTransitionStinger) {
    // Refuses while a stinger is armed as well as while it plays; a cut or fade is still accepted
    // and cancels it.
    if (stinger_.phase != 0) {
      return Error("render.transition_busy", "A stinger transition is already playing");
    }
    if (settings_.kind != kTransitionStinger || settings_.stinger_path.empty()) {
      return Error("render.stinger_unconfigured",
                   "Choose a stinger clip before using this transition");
    }
    if (!settings_.stinger_ready) {
      return Error("render.stinger_not_ready", settings_.stinger_error.empty()
                                                   ? std::string("The stinger clip is still preloading")
                                                   : settings_.stinger_error);
    }
    // Arming ends a running fade at once, so the current program scene is drawn alone until the
    // cut. The program scene id itself is not touched here; ApplyStingerCutLocked changes it
    // later.
    fade_ = FadeRun();
    stinger_.phase = 1;
    // A fresh id lets MarkStingerStarted and FinishStinger ignore calls that belong to an earlier
    // run.
    ++stinger_.transition_id;
    stinger_.armed_generation = settings_.stinger_generation;
    stinger_.from_scene_id = program_scene_id_;
    stinger_.target_scene_id = scene_id;
    stinger_.cut_done = false;
    stinger_.swap_preview = false;
    stinger_.start = 0;
    stinger_.frequency = frequency;
    // Copied, so a settings change after arming does not move the cut of this run.
    stinger_.point_ms = settings_.stinger_transition_point_ms;
  } else {
    // Drops an armed or playing stinger before its cut can overwrite the scene chosen here. A
    // later FinishStinger for it finds phase 0 and does nothing.
    CancelTransitionLocked();
    // A fade requested while another is still active becomes a cut: halfway from A to B, a fade to
    // C shows C at once.
    if (kind == kTransitionFade && duration_ms > 0 && !fade_.active) {
      fade_.active = true;
      fade_.from_scene_id = program_scene_id_;
      fade_.start = now;
      // Only the upper limit applies here, so a 20 ms fade stays 20 ms.
      fade_.duration_ms = std::min(duration_ms, kMaxTransitionDurationMs);
    } else {
      fade_ = FadeRun();
    }
    program_scene_id_ = scene_id;
  }
  ++revision_;
  changed = true;
  return Status();
}

Status SceneSwitcher::SwitchScene(const std::string& scene_id, std::int32_t kind,
                                  std::uint32_t duration_ms, std::int64_t now,
                                  std::int64_t frequency) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    QUARNELO_TRY(SwitchLocked(scene_id, kind, duration_ms, now, frequency, changed));
  }
  if (changed) NotifyScenesChanged();
  return Status();
}

Status SceneSwitcher::StudioTransition(std::int32_t kind, std::uint32_t duration_ms,
                                       std::int64_t now, std::int64_t frequency) {
  int notifications = 0;
  {
    std::lock_guard lock(mutex_);
    if (!studio_mode_) {
      return Error("render.no_studio_mode", "Transition is what studio mode is for; it is off");
    }
    // Nothing staged, or the program scene itself staged, is a success without a notification.
    if (preview_scene_id_.empty() || preview_scene_id_ == program_scene_id_) return Status();
    const std::string target = preview_scene_id_;
    // Both ids are copied first, since the switch overwrites the program id and staging may
    // replace the preview.
    const std::string old_program = program_scene_id_;
    bool changed = false;
    QUARNELO_TRY(SwitchLocked(target, kind, duration_ms, now, frequency, changed));
    notifications = 1;
    if (kind == kTransitionStinger) {
      // The old program scene is staged at the cut, not before.
      if (stinger_.phase == 1 && stinger_.target_scene_id == target) stinger_.swap_preview = true;
    } else {
      // The switch and the staging each step the revision, hence two notifications.
      StageLocked(old_program);
      ++revision_;
      notifications = 2;
    }
  }
  NotifyScenesChanged(notifications);
  return Status();
}

std::vector<SceneLayer> SceneSwitcher::EvaluateTransition(std::int64_t now, std::int64_t frequency) {
  std::vector<SceneLayer> layers;
  EvaluateTransition(now, frequency, layers);
  return layers;
}

// The due cut and the layers are worked out under one lock, so the frame that makes the cut
// already draws the target scene. An unknown program scene leaves `layers` empty.
void SceneSwitcher::EvaluateTransition(std::int64_t now, std::int64_t frequency, std::vector<SceneLayer>& layers) {
  layers.clear();
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    if (stinger_.phase == 2 && !stinger_.cut_done) {
      const std::int64_t f = stinger_.frequency > 0 ? stinger_.frequency : frequency;
      // A point of 0 cuts at the first evaluation after the clip starts; 500 ms at 1e9 cuts once
      // 500,000,000 ticks have passed.
      if (Elapsed(now, stinger_.start) >= TicksFor(f, stinger_.point_ms)) {
        cut = ApplyStingerCutLocked();
      }
    }
    const SceneEntry* program = FindLocked(program_scene_id_);
    if (program != nullptr) {
      if (fade_.active) {
        float x = 0.0f;
        bool ended = fade_.duration_ms == 0;
        // Until the clock passes the start, x stays 0 and the outgoing scene keeps full opacity.
        if (!ended && frequency > 0 && now > fade_.start) {
          const std::int64_t ticks = TicksFor(frequency, fade_.duration_ms);
          const std::int64_t elapsed = Elapsed(now, fade_.start);
          // Also guards the division below: a frequency of 2 with 300 ms truncates to 0 ticks.
          if (ticks <= 0 || elapsed >= ticks) {
            ended = true;
          } else {
            x = static_cast<float>(elapsed) / static_cast<float>(ticks);
            // Float rounding can reach 1 early: 299,999,999 of 300,000,000 ticks both become 3e8
            // as floats.
            ended = x >= 1.0f;
          }
        }
        // If the outgoing scene has been removed meanwhile, the fade ends and the program scene is
        // drawn alone.
        const SceneEntry* outgoing = ended ? nullptr : FindLocked(fade_.from_scene_id);
        if (outgoing == nullptr) {
          fade_ = FadeRun();
        } else {
          // The outgoing scene goes first, under the incoming one; 75 ms into 300 ms gives
          // opacities 0.75 and 0.25.
          layers.push_back({outgoing->scene, 1.0f - x});
          layers.push_back({program->scene, x});
        }
      }
      if (layers.empty()) layers.push_back({program->scene, 1.0f});
    }
  }
  if (cut) NotifyScenesChanged();
}

StingerRunState SceneSwitcher::TransitionState() const {
  std::lock_guard lock(mutex_);
  return {stinger_.transition_id, stinger_.armed_generation, stinger_.phase == 1,
          stinger_.phase == 2, stinger_.cut_done};
}

void SceneSwitcher::ReportStingerStatus(std::uint64_t generation, bool ready, std::string error,
                                        std::uint32_t clip_duration_ms) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != settings_.stinger_generation) return;
    // A length of 0 leaves the point alone. A 400 ms clip lowers a point of 500 to 400, so the cut
    // falls within the clip.
    if (clip_duration_ms != 0 && clip_duration_ms < settings_.stinger_transition_point_ms) {
      settings_.stinger_transition_point_ms = clip_duration_ms;
      notify = true;
    }
    // Repeating the same report causes no notification, so it may be sent often.
    if (ready != settings_.stinger_ready || error != settings_.stinger_error ||
        clip_duration_ms != settings_.stinger_duration_ms) {
      settings_.stinger_ready = ready;
      settings_.stinger_error = std::move(error);
      settings_.stinger_duration_ms = clip_duration_ms;
      notify = true;
    }
  }
  if (notify) NotifyScenesChanged();
}

bool SceneSwitcher::MarkStingerStarted(std::uint64_t transition_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // False tells the caller that this run was cancelled, replaced or already started.
  if (stinger_.phase != 1 || stinger_.transition_id != transition_id) return false;
  stinger_.phase = 2;
  stinger_.start = now;
  return true;
}

void SceneSwitcher::FinishStinger(std::uint64_t transition_id) {
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    if (stinger_.phase == 0 || stinger_.transition_id != transition_id) return;
    // Makes the switch even if the clip never started or ended before its point.
    if (!stinger_.cut_done) cut = ApplyStingerCutLocked();
    CancelTransitionLocked();
  }
  if (cut) NotifyScenesChanged();
}

bool SceneSwitcher::ApplyStingerCutLocked() {
  if (stinger_.phase == 0 || stinger_.cut_done) return false;
  // If the target scene was removed after arming, the run is cancelled and the program scene
  // stays.
  if (FindLocked(stinger_.target_scene_id) == nullptr) {
    CancelTransitionLocked();
    return false;
  }
  program_scene_id_ = stinger_.target_scene_id;
  // The phase is left as it is, so the clip can play on after the cut until FinishStinger.
  stinger_.cut_done = true;
  // Studio mode may have been turned off since the studio transition armed this stinger; a
  // preview outside studio mode would break the switcher's invariant.
  if (stinger_.swap_preview && studio_mode_) StageLocked(stinger_.from_scene_id);
  ++revision_;
  return true;
}

void SceneSwitcher::CancelTransitionLocked() {
  // The id outlives the reset; starting again from 0 would let a stale call match a later run.
  const std::uint64_t transition_id = stinger_.transition_id;
  stinger_ = StingerRun();
  stinger_.transition_id = transition_id;
}

}  // namespace quarnelo::render
