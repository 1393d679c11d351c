// The render thread's side of the stinger protocol, played by tests: each `Frame` brings a fake
// clip up to date with the switcher's settings, reports its state, starts an armed stinger,
// evaluates the transition and finishes the stinger when the clip ends, in the order the real
// render thread follows. The clip is a plain struct the test script edits between frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/scene_switcher.h"

namespace quarnelo::render::testing {

struct FakeClip {
  // What opening the file gives; a non-empty text makes the open fail.
  std::string open_error;
  // The loaded clip's state, as the media source would report it.
  bool ready = false;
  std::string error;
  std::uint32_t length_ms = 0;
  // Playback: starting fails with this text when it is not empty; `ended` is set by the script.
  std::string play_error;
  bool ended = false;
};

class ScriptedRenderThread {
 public:
  explicit ScriptedRenderThread(SceneSwitcher& switcher) : switcher_(switcher) {}

  // The clip the next open gives (the script may edit it between frames).
  FakeClip& clip() { return clip_; }
  bool clip_loaded() const { return loaded_; }
  bool clip_playing() const { return playing_; }
  int opens() const { return opens_; }
  int rewinds() const { return rewinds_; }

  std::vector<SceneLayer> Frame(std::int64_t now, std::int64_t frequency) {
    RefreshClip();
    Report();
    StartArmed(now);
    std::vector<SceneLayer> layers = switcher_.EvaluateTransition(now, frequency);
    if (playing_ && clip_.ended) {
      switcher_.FinishStinger(started_id_);
      playing_ = false;
    }
    RewindWhenDropped();
    return layers;
  }

 private:
  void RefreshClip() {
    const StingerRunState state = switcher_.TransitionState();
    if (state.armed || state.playing) return;
    const TransitionSettings settings = switcher_.GetTransitionSettings();
    if (settings.stinger_generation == generation_) return;
    const bool keep = loaded_ && settings.kind == kTransitionStinger && settings.stinger_path == path_;
    generation_ = settings.stinger_generation;
    if (keep) return;
    loaded_ = false;
    open_failed_ = false;
    path_.clear();
    if (settings.kind != kTransitionStinger || settings.stinger_path.empty()) return;
    ++opens_;
    path_ = settings.stinger_path;
    open_failed_ = !clip_.open_error.empty();
    loaded_ = !open_failed_;
  }

  void Report() {
    if (open_failed_) {
      switcher_.ReportStingerStatus(generation_, false, clip_.open_error, 0);
    } else if (loaded_) {
      switcher_.ReportStingerStatus(generation_, clip_.ready, clip_.error, clip_.length_ms);
    }
  }

  void StartArmed(std::int64_t now) {
    const StingerRunState state = switcher_.TransitionState();
    if (!state.armed) return;
    if (!loaded_ || !clip_.ready || state.generation != generation_) {
      switcher_.FinishStinger(state.transition_id);
      return;
    }
    if (!clip_.play_error.empty()) {
      switcher_.ReportStingerStatus(generation_, false, clip_.play_error, clip_.length_ms);
      switcher_.FinishStinger(state.transition_id);
      return;
    }
    if (switcher_.MarkStingerStarted(state.transition_id, now)) {
      playing_ = true;
      started_id_ = state.transition_id;
    } else {
      ++rewinds_;
    }
  }

  void RewindWhenDropped() {
    if (!playing_) return;
    const StingerRunState state = switcher_.TransitionState();
    if ((state.armed || state.playing) && state.transition_id == started_id_) return;
    playing_ = false;
    ++rewinds_;
  }

  SceneSwitcher& switcher_;
  FakeClip clip_;
  std::uint64_t generation_ = 0;  // the settings generation the clip was loaded for
  std::string path_;
  bool loaded_ = false;
  bool open_failed_ = false;
  bool playing_ = false;
  std::uint64_t started_id_ = 0;
  int opens_ = 0;
  int rewinds_ = 0;
};

}  // namespace quarnelo::render::testing
