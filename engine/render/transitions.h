// Transition records shared by the scene switcher, the scene-collection document and the render
// thread: the transition kinds, the settings the switcher keeps, the layers one frame draws, and
// the stinger's run state as the render thread reads it. The behaviour lives in SceneSwitcher
// (render/scene_switcher.h).
//
// Thread-safety: plain values; copy them freely between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarnelo::render {

class Scene;

// Engine numbering of transitions (the control adapter maps the protocol's; the document writes
// the names "cut", "fade", "stinger"). Other values are refused.
inline constexpr std::int32_t kTransitionCut = 0;
inline constexpr std::int32_t kTransitionFade = 1;
inline constexpr std::int32_t kTransitionStinger = 2;

inline constexpr std::uint32_t kMinTransitionDurationMs = 50;
inline constexpr std::uint32_t kMaxTransitionDurationMs = 5000;
inline constexpr std::uint32_t kMaxStingerTransitionPointMs = 60000;
// A longer path could not be opened anyway (PATH_MAX); a stored document's longer path is dropped.
inline constexpr std::size_t kMaxStingerPathBytes = 4096;

struct TransitionSettings {
  std::int32_t kind = kTransitionFade;  // 0..2
  // The configured fade duration, stored clamped to 50..5000 and reported to clients; each
  // switch takes its own duration from its call.
  std::uint32_t duration_ms = 300;
  std::string stinger_path;  // the clip's file path; required for a stinger
  // When the scene changes under the clip; stored capped at 60000 and lowered to the clip's
  // length when the clip is shorter.
  std::uint32_t stinger_transition_point_ms = 500;

  // Kept by the switcher; whatever a caller passes here is ignored.
  std::uint64_t stinger_generation = 1;  // names one loading of the clip; steps on every change
  bool stinger_ready = false;            // the clip of this generation is loaded and can play
  std::string stinger_error;             // why the clip of this generation cannot play
  std::uint32_t stinger_duration_ms = 0;  // the clip's reported length
};

// One scene to draw in a frame, in drawing order, at `opacity` (0..1).
struct SceneLayer {
  std::shared_ptr<Scene> scene;
  float opacity = 1.0f;
};

// What `SceneSwitcher::TransitionState` reports about the stinger.
struct StingerRunState {
  std::uint64_t transition_id = 0;  // the newest arming's id; ids are never reused
  std::uint64_t generation = 0;     // the settings generation the stinger was armed with; 0 idle
  bool armed = false;               // waiting for the render thread to start the clip
  bool playing = false;             // the clip plays; the cut comes at the transition point
  bool cut_done = false;            // the program scene already is the target
};

}  // namespace quarnelo::render
