// A capture source with playback controls: the stinger clip of scene transitions (and, with its
// controls refused, a media file item). The render thread preloads the clip, starts it when a
// stinger transition is armed, watches for its end and rewinds it after a cancelled run.
//
// Contract the render thread relies on: Start opens the clip and begins preloading at once;
// IsPreloaded and IsHealthy both true mean the first frame is the current picture and Play will
// succeed; Play starts playback from the first frame; HasEnded turns true once the clip has played
// to its end; Rewind stops playback and preloads the first frame again; DurationMs is the clip's
// length once Start has succeeded (0 before, or when the file reports none); LastError gives the
// reason when IsHealthy is false; CurrentFrame returns premultiplied BGRA pictures.
//
// Thread-safety: as CaptureSource: every slot on the render thread, one at a time.
#pragma once

#include <cstdint>

#include "capture/capture_source.h"
#include "core/error.h"

namespace quarnelo::capture {

class ControlledMediaSource : public CaptureSource {
 public:
  // Starts playback from the first frame. Failure, nothing changes: "capture.media_not_controlled"
  // (a media file item), "capture.media_unhealthy" (after a failure), "capture.media_not_preloaded"
  // "The stinger clip is still preloading".
  [[nodiscard]] virtual Status Play() = 0;
  // Stops playback and preloads the first frame again; nothing for a media file item.
  virtual void Rewind() = 0;
  [[nodiscard]] virtual bool IsPreloaded() const = 0;
  [[nodiscard]] virtual bool IsPlaying() const = 0;
  [[nodiscard]] virtual bool HasEnded() const = 0;
  [[nodiscard]] virtual std::uint32_t DurationMs() const = 0;
};

}  // namespace quarnelo::capture
