/*
 * Converts between frame indices and counter ticks in whole-number arithmetic, and fits a picture
 * into its box. DeadlineFor defines the schedule; FramesLate and NextIndexAfter both measure
 * against it.
 */
#include "render/frame_pacing.h"

namespace quarnelo::render {

std::int64_t FramePacer::DeadlineFor(std::uint64_t index) const {
  const auto whole = static_cast<std::int64_t>(index / fps_);
  // At 10,000,000 ticks per second and 60 fps, index 61 splits into 1 second and 1 frame:
  // 10,000,000 + 166,666 ticks after the start.
  const auto rest = static_cast<std::int64_t>(index % fps_);
  return start_ + per_second_ * whole + (per_second_ * rest) / fps_;
}

std::uint64_t FramePacer::FramesLate(std::uint64_t index, std::int64_t now) const {
  const std::int64_t deadline = DeadlineFor(index);
  if (now <= deadline) return 0;
  const std::int64_t past = now - deadline;
  return fps_ * static_cast<std::uint64_t>(past / per_second_) +
         static_cast<std::uint64_t>((fps_ * (past % per_second_)) / per_second_);
}

std::uint64_t FramePacer::NextIndexAfter(std::int64_t now) const {
  if (now < start_) return 0;
  const std::int64_t since = now - start_;
  // The estimate can fall short because deadlines are rounded down: 166,666 ticks in, it gives 0,
  // and the loop steps to 2, as deadline 1 has just been reached.
  std::uint64_t i = fps_ * static_cast<std::uint64_t>(since / per_second_) +
                    static_cast<std::uint64_t>((fps_ * (since % per_second_)) / per_second_);
  while (DeadlineFor(i) <= now) ++i;
  while (i > 0 && DeadlineFor(i - 1) > now) --i;
  return i;
}

DrawRect FitRect(const ItemPlacement& placement, std::uint32_t frame_width, std::uint32_t frame_height,
                 std::uint32_t canvas_width, std::uint32_t canvas_height) {
  DrawRect box;
  if (placement.width != 0 && placement.height != 0) {
    box = {static_cast<float>(placement.x), static_cast<float>(placement.y),
           static_cast<float>(placement.width), static_cast<float>(placement.height)};
  } else {
    box = {0, 0, static_cast<float>(canvas_width), static_cast<float>(canvas_height)};
  }
  // Boxes with a zero side leave here, before the division by box.height.
  if (!placement.preserve_aspect_ratio || frame_width == 0 || frame_height == 0 || !(box.width > 0) ||
      !(box.height > 0)) {
    return box;
  }
  const float aspect = static_cast<float>(frame_width) / static_cast<float>(frame_height);
  if (box.width / box.height > aspect) {
    // A 4:3 frame in a 1920 x 1080 box becomes 1440 wide with 240 on each side.
    const float width = box.height * aspect;
    return {box.x + (box.width - width) * 0.5f, box.y, width, box.height};
  }
  const float height = box.width / aspect;
  return {box.x, box.y + (box.height - height) * 0.5f, box.width, height};
}

}  // namespace quarnelo::render
