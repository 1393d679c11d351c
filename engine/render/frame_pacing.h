// Frame pacing and item placement of the render thread: pure arithmetic.
//
// FramePacer: frame i's deadline is start + per_second x (i div fps) + (per_second x (i mod fps))
// div fps, so every fps frames span exactly one second of counter ticks without drift; a frame
// late by whole periods is counted and takes the first slot still in the future.
//
// FitRect: where an item's picture goes on the canvas (pillarbox or letterbox when the aspect
// ratio is kept).
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>

#include "render/compositor.h"

namespace quarnelo::render {

class FramePacer {
 public:
  // `fps` 0 is taken as 60. REQUIRES: qpc_per_second > 0.
  FramePacer(std::int64_t start_qpc, std::int64_t qpc_per_second, std::uint32_t fps)
      : start_(start_qpc), per_second_(qpc_per_second), fps_(fps == 0 ? 60 : fps) {}

  [[nodiscard]] std::int64_t DeadlineFor(std::uint64_t index) const;
  // Whole frame periods by which `now` passed frame `index`'s deadline; 0 when not past it.
  [[nodiscard]] std::uint64_t FramesLate(std::uint64_t index, std::int64_t now) const;
  // The smallest index whose deadline lies after `now` (0 before the start).
  [[nodiscard]] std::uint64_t NextIndexAfter(std::int64_t now) const;

 private:
  std::int64_t start_;
  std::int64_t per_second_;
  std::uint32_t fps_;
};

// An item's placement as FitRect reads it.
struct ItemPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool preserve_aspect_ratio = true;
};

// Box: the placement when width and height are both non-zero, else the whole canvas. With the
// aspect ratio kept and a picture of non-zero size, the picture is centred in the box (bars left
// and right when the box is wider, above and below otherwise).
[[nodiscard]] DrawRect FitRect(const ItemPlacement& placement, std::uint32_t frame_width,
                               std::uint32_t frame_height, std::uint32_t canvas_width,
                               std::uint32_t canvas_height);

}  // namespace quarnelo::render
