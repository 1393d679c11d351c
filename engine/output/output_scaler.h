// The output scaler: resizes the program canvas to an output's encoded size, stretched over the
// whole target (the aspect ratio is not kept), with the renderer's bilinear sampling and pixel
// rules: target pixel (x, y) samples the canvas at u = (x + 0.5) / W, v = (y + 0.5) / H, bilinear
// with clamp-to-edge at texel centres, each channel written as floor(clamp(f, 0, 1) x 255 + 0.5).
// The row kernels weigh texels in 1/256 steps (within one step of the exact value; exact where the
// taps fall on 1/256, as from 1080p to 720p). Three canvas texels to two target pixels on both
// axes (1080p to 720p) takes a kernel of its own that gives those same exact bytes. The work runs
// in row bands on the render device's workers; 1 band and N bands give the same bytes.
//
// The output manager makes one scaler per output whose size differs from the canvas, calls
// `Initialize` once with the canvas device and the output size, then `Render` for every frame.
// Every canvas is read at its own size, so a canvas that changes size needs no new scaler.
//
// Errors:
//   "output.scaler_config" "The output scaler needs a device and dimensions" (null device, or a
//                          width or height of 0)
//   "output.scaler_target" "The scaled output texture could not be created" (errno of the
//                          texture's mapping)
//   "output.scaler_source" "The output scaler has no source or target" (null canvas, or no
//                          successful Initialize); "The compositor canvas could not be sampled"
//                          (a canvas that is not BGRA)
//
// Thread-safety: none of its own. Use it on the render thread only. REQUIRES: the device given to
// Initialize outlives every later Render (the manager drops its scalers when the preview ends).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::output {

class OutputScaler {
 public:
  OutputScaler() = default;
  OutputScaler(const OutputScaler&) = delete;
  OutputScaler& operator=(const OutputScaler&) = delete;

  // Success: a BGRA target of width x height exists and the device is kept for Render. Failure:
  // the error above; an earlier target, if any, stays.
  [[nodiscard]] Status Initialize(platform::RenderDevice* device, std::uint32_t width, std::uint32_t height);

  // Success: the target, holding the whole canvas scaled; it stays owned by the scaler and is
  // overwritten by the next Render. Failure: the error above; the target is unchanged.
  [[nodiscard]] Result<const platform::Texture*> Render(const platform::Texture* canvas);

 private:
  platform::RenderDevice* device_ = nullptr;
  std::unique_ptr<platform::Texture> target_;
  // Horizontal taps for the canvas width last seen; rebuilt when the width changes: each target
  // pixel's first texel and its weights as the kernels read them.
  std::uint32_t taps_for_width_ = 0;
  std::vector<std::uint32_t> x0_;
  std::vector<std::int16_t> weights_;
};

}  // namespace quarnelo::output
