// The render thread's side of stinger transitions: once per frame, before the sources are
// captured, the driver keeps the configured clip preloaded (a new clip only when the settings
// generation changes while no stinger is armed or playing, and not for a mere generation change of
// the same path), reports its readiness to the scene switcher, starts it when the switcher arms a
// stinger, and finishes the transition when the clip ends or fails. The switcher makes the cut
// itself at the transition point (SceneSwitcher::EvaluateTransition); the renderer draws the
// clip's picture over the whole program canvas while the switcher says it plays.
//
// A clip that fails to open or start is reported (not ready, with its error) and not tried again
// until the settings generation changes. A clip that cannot play, or turns unhealthy while
// armed, finishes the transition at once, so the switch completes as a cut.
//
// Thread-safety: render thread only. The switcher's calls may run its callbacks on this thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/controlled_media_source.h"
#include "core/error.h"
#include "platform/render_device.h"

namespace quarnelo::render {

class SceneSwitcher;

using StingerSourceResult = Result<std::unique_ptr<capture::ControlledMediaSource>>;
// (clip path, audio buffer key "scene-transition-stinger") -> a clip that has not been started.
using StingerSourceFactory = std::function<StingerSourceResult(const std::string&, const std::string&)>;

// The clip factory of this build: the media file player's stinger clip (capture/media_sources.h).
[[nodiscard]] StingerSourceResult CreateStingerSource(const std::string& path, const std::string& item_id);

class StingerDriver {
 public:
  // `device` and `context` must outlive the driver; an empty `factory` means CreateStingerSource.
  StingerDriver(StingerSourceFactory factory, platform::RenderDevice* device, platform::RenderContext* context);
  ~StingerDriver() { Stop(); }
  StingerDriver(const StingerDriver&) = delete;
  StingerDriver& operator=(const StingerDriver&) = delete;

  // One frame's stinger step at counter value `frame_start`. Returns this frame's clip picture (a
  // frame without a view when no clip is loaded); it stays valid until the next Drive or Stop.
  capture::CaptureFrame Drive(SceneSwitcher& switcher, std::int64_t frame_start);

  // Stops and drops the loaded clip (the render loop's end).
  void Stop();

  [[nodiscard]] bool loaded() const { return source_ != nullptr; }

 private:
  void Preload(SceneSwitcher& switcher);
  void StartArmed(SceneSwitcher& switcher, const capture::CaptureFrame& frame, std::int64_t frame_start);
  void EndRun(SceneSwitcher& switcher);

  const StingerSourceFactory factory_;
  platform::RenderDevice* const device_;
  platform::RenderContext* const context_;
  std::unique_ptr<capture::ControlledMediaSource> source_;
  std::uint64_t loaded_generation_ = 0;
  std::string loaded_path_;
  std::uint64_t active_transition_id_ = 0;  // 0: none
};

}  // namespace quarnelo::render
