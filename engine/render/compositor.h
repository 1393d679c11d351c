// The compositor: draws the layers of one canvas. Begin clears the canvas to the background
// colour; each Draw puts one picture into a destination rectangle with an opacity and a shape
// mask, converting NV12 and packed UYVY to RGB on the fly and honouring opaque, premultiplied and
// straight alpha; End closes the canvas.
//
// Pixel rules (the same as the filters'): a canvas pixel is drawn when its centre lies in the
// half-open rectangle [x, x + width) x [y, y + height) and on the canvas; it reads the picture at
// uv = ((px + 0.5 - x) / width, (py + 0.5 - y) / height) with bilinear clamp-to-edge sampling;
// result = sample x opacity x mask on all four channels; an opaque plain rectangle at full
// opacity replaces the canvas pixel, everything else is blended as premultiplied
// (result + canvas x (1 - result alpha)); every draw rounds to 8 bits. Only the rectangle's part
// on the canvas is visited, so huge or far-off rectangles cost nothing and overflow nothing.
//
// Draws are recorded and run at End, all at once: each band of canvas rows is cleared and then
// receives every layer in order, so a frame is one job for the workers, and a band's rows stay in
// a worker's caches from the first layer to the last. The pictures drawn must therefore stay
// valid until End. The bytes do not depend on the band count.
//
// Thread-safety: a compositor belongs to the thread that created it (the render thread); the
// calls are made in the order Begin, Draw..., End.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "platform/render_device.h"
#include "platform/texture.h"
#include "render/picture_sampling.h"

namespace quarnelo::render {

struct DrawRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A picture can be drawn when it has a view, a non-zero size, is not NV12 without a chroma view,
// and its textures have the formats its pixel format needs (BGRA8; R8 and R8G8; RGBA8 pairs).
[[nodiscard]] bool IsDrawablePicture(const PictureRef& picture);

class Compositor {
 public:
  Compositor();
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Binds the compositor to the device and its context. Success also when already created.
  // Failure: "render.compositor_device" "The compositor needs a render device" (no system code)
  // when either is null; the compositor stays not ready and Begin, Draw and End do nothing.
  [[nodiscard]] Status Create(platform::RenderDevice* device, platform::RenderContext* context);
  [[nodiscard]] bool ready() const { return ready_; }

  // Makes `target` (a BGRA texture) the canvas of the following draws, to be cleared to
  // `background` 0x00RRGGBB converted from sRGB to linear, alpha 1. Nothing when not ready or
  // `target` is null. Width and height are not used: each draw clips to the texture itself. A
  // canvas begun before is ended first.
  void Begin(platform::Texture* target, std::uint32_t width, std::uint32_t height,
             std::uint32_t background);

  // Draws one layer; nothing when not ready, without a canvas, for a picture that cannot be drawn,
  // a rectangle whose width or height is not above 0, or an opacity not above 0. `shape`: 0
  // rectangle, 1 rounded rectangle, 2 circle (an ellipse in a non-square rectangle), 3 diamond.
  void Draw(const PictureRef& picture, const DrawRect& rect, float opacity, std::int32_t shape);

  // Runs what is recorded on the canvas (its clear, if not done yet, and the draws since) now; the
  // canvas stays open for more draws.
  void Flush();

  // Flushes and closes the canvas; later draws do nothing until the next Begin.
  void End();

 private:
  struct Layer;

  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  platform::Texture* target_ = nullptr;
  std::uint8_t clear_[4] = {};
  bool clear_pending_ = false;
  // The draws since Begin, in order: the first layer_count_ entries. Those after are kept, with
  // their memory, for the draws of later frames.
  std::vector<Layer> layers_;
  std::size_t layer_count_ = 0;
  bool ready_ = false;
};

// The shape mask at uv (the item's own 0..1 space) for a shape number, as the draw uses it.
[[nodiscard]] float ShapeMask(std::int32_t shape, float u, float v);

// The background's clear value of one 8-bit sRGB channel as a linear UNORM byte.
[[nodiscard]] std::uint8_t LinearClearByte(std::uint32_t srgb_byte);

}  // namespace quarnelo::render
