// The picture source behind every scene item, and the frame record it hands to the compositor.
//
// The render thread owns each source: it creates it through its kind's factory, calls Start with
// the render device and its immediate context, asks for CurrentFrame once per composed frame,
// reads FrameCount, LastError and IsHealthy for the item's status, and calls Stop before it lets
// go of it. Every slot is called on the render thread, one at a time per source; sources that work
// on threads of their own guard what they share with it themselves. A stopped source may be
// destroyed on another thread, so that the render thread never waits for what destruction joins.
//
// Sources never fail while delivering: CurrentFrame always returns a record (empty, or the last
// good picture); a failure after Start becomes LastError's text and clears IsHealthy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kAlphaOpaque = 0;         // the picture's alpha is 1 everywhere
inline constexpr std::uint32_t kAlphaPremultiplied = 1;
inline constexpr std::uint32_t kAlphaStraight = 2;       // the compositor premultiplies

inline constexpr std::uint32_t kPixelFormatBgra = 0;
inline constexpr std::uint32_t kPixelFormatNv12 = 1;     // view: R8 luma; chroma_view: R8G8
inline constexpr std::uint32_t kPixelFormatUyvy = 2;     // view: one RGBA8 texel per pixel pair

// What CurrentFrame returns. The views belong to the source and stay valid until its next
// CurrentFrame, Stop or destruction. Default-constructed: no picture, BGRA, opaque.
struct CaptureFrame {
  const platform::TextureView* view = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t alpha_mode = kAlphaOpaque;
  const platform::TextureView* chroma_view = nullptr;
  std::uint32_t pixel_format = kPixelFormatBgra;
  bool full_range = false;  // YUV formats: full 0-255 samples; false means limited range
};

// A picture can be drawn: a view, a non-zero size, and for NV12 a chroma view.
[[nodiscard]] inline bool IsDrawable(const CaptureFrame& frame) {
  return frame.view != nullptr && frame.width != 0 && frame.height != 0 &&
         !(frame.pixel_format == kPixelFormatNv12 && frame.chroma_view == nullptr);
}

// Work a stopped source still runs because it cannot be given up at once (a text being laid out:
// the shaping library cannot be interrupted). It uses nothing of its source nor of the render
// device, and ends on its own; destroying it waits for that end.
//
// Thread-safety: Ended may be called from any thread; destruction belongs to one thread.
class UnfinishedWork {
 public:
  virtual ~UnfinishedWork() = default;
  // The work has ended: destroying it now waits for nothing.
  [[nodiscard]] virtual bool Ended() const = 0;

 protected:
  UnfinishedWork() = default;
  UnfinishedWork(const UnfinishedWork&) = delete;
  UnfinishedWork& operator=(const UnfinishedWork&) = delete;
};

class CaptureSource {
 public:
  // Stops whatever the source runs (joining its threads) and releases everything. May run on
  // another thread than the slots, after Stop.
  virtual ~CaptureSource() = default;

  // Binds the source to the render device and its immediate context (neither owned; both stay in
  // use until Stop) and begins producing pictures. A source that draws or uploads fails with
  // "capture.no_device" "A capture source needs a render device" when either is null. A failed
  // Start leaves the source not started; Stop and destruction stay safe.
  [[nodiscard]] virtual Status Start(platform::RenderDevice* device, platform::RenderContext* context) = 0;

  // Ends the source's workers (joining them) and releases its textures and buffers. A worker that
  // may be busy for long with one piece of work (a text being drawn) is only told to give up;
  // TakeUnfinishedWork hands it over, or else the destructor joins it. Textures that take long to
  // free (a text's, up to a quarter of a gigabyte) may be left to the destructor as well.
  virtual void Stop() = 0;

  // Called after Stop, before destruction: hands over the work Stop told to give up that has not
  // ended yet, so that destroying the source no longer waits for it; null when there is none. The
  // caller keeps it until it has ended, or destroys it (waiting) where a wait harms nothing.
  [[nodiscard]] virtual std::unique_ptr<UnfinishedWork> TakeUnfinishedWork() { return nullptr; }

  // Draws or uploads the newest picture and returns it; the previous one when nothing new
  // arrived; before the first picture a frame without a view.
  [[nodiscard]] virtual CaptureFrame CurrentFrame() = 0;

  // Pictures delivered so far. May be read from any thread.
  [[nodiscard]] virtual std::uint64_t FrameCount() const = 0;

  // The text of the last failure after Start; empty when none.
  [[nodiscard]] virtual std::string LastError() const = 0;

  // The source is delivering or still able to.
  [[nodiscard]] virtual bool IsHealthy() const = 0;

  // Read after CurrentFrame: a number that stays the same only while the views CurrentFrame hands
  // out keep the same pixels (a picture written once at Start, or a count of the uploads
  // CurrentFrame made); 0 when the source cannot tell. While it and the frame record stay the
  // same, the render thread shows the item's filtered picture again instead of filtering anew.
  [[nodiscard]] virtual std::uint64_t ContentRevision() const { return 0; }

 protected:
  CaptureSource() = default;
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;
};

}  // namespace quarnelo::capture
