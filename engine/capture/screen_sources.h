// Screen capture: displays (kind "monitor": a RandR monitor by name, case-sensitive), top-level
// windows (kind "window") and games (kind "game": a window delivered frame by frame), over XCB.
//
// Each source keeps its own X connection and, while started, one grab thread ("screen-grab")
// that owns the connection: it waits on the connection and a wake eventfd, learns of new
// content from Damage events (and of pointer moves and cursor changes, since the cursor is drawn
// in), grabs the area with GetImage (MIT-SHM when the server offers it) and leaves the picture
// for the render thread. Windows are read from their Composite pixmap, so overlapping windows do
// not show; a window's pixmap is named again after it is resized or mapped.
//
// Displays and windows grab again only once CurrentFrame took the last picture, so the picture is
// always the newest, and an MIT-SHM grab stays in the shared segment until CurrentFrame copies it
// into the texture (the one copy the picture makes in this process); games queue up to 4 pictures (the oldest dropped) and grab at most once per
// millisecond, and CurrentFrame takes one per call in order.
//
// Pictures: BGRA; depth-24 content gets alpha 255 (X leaves 0), depth-32 windows keep theirs
// (premultiplied, as the Composite convention has it). Displays report opaque frames, windows and
// games premultiplied ones. A grab at a new size is dropped and the buffers remade; a size of 0 is
// dropped; a side above 16,384 fails with "capture.texture" "A capture texture could not be
// created". A destroyed window, BadWindow or BadDrawable, or a monitor that left the layout closes
// the source for good: CurrentFrame then reports "The captured window or display is gone" (warn
// "capture_failed" once) and keeps returning the last picture.
//
// Thread-safety: as CaptureSource. The grab thread shares only the pending picture (under a
// mutex) and atomics with the render thread; Stop wakes it at once and joins it.
#pragma once

#include <cstdint>
#include <string>

#include "capture/sources.h"

namespace quarnelo::capture {

// A source for a "monitor", "window" or "game" identifier on the display named by DISPLAY.
// Failure: "capture.unsupported" "This system does not support screen capture" (no display, or
// it cannot be reached), "capture.bad_source_id" "The capture source identifier is not valid",
// "capture.no_interop" "The capture API could not be reached on this system" (the server lacks
// Composite, Damage or XFixes), "capture.monitor_gone" "That display is no longer connected",
// "capture.bad_source_id" "The window identifier is not valid", "capture.window_gone" "That
// window is no longer open" (a zero handle or unreadable attributes), "capture.window_item" "That
// window could not be prepared for capture" (an InputOnly window, or a screen's root window, which
// Composite cannot redirect), "capture.wrong_kind" "That
// source is not a display, window or safe game capture".
//
// Start fails with "capture.no_device", or "capture.start_failed" "The capture session could not
// be started" (the thread or the X resources could not be made); Start on a started source
// succeeds doing nothing; Stop then Start captures the same target again.
struct ScreenCaptureOptions {
  std::string display;   // the X display; empty means DISPLAY
  bool use_shm = true;   // false: always GetImage (tests compare both paths)
};
[[nodiscard]] CaptureSourceResult CreateScreenCaptureSource(const std::string& source_id,
                                                            const ScreenCaptureOptions& options = {});

// A window capture (premultiplied, not a game) of any window, logged as `source_id`. Failure as
// above for windows.
[[nodiscard]] CaptureSourceResult CreateWindowCaptureSource(std::uint32_t window, const std::string& source_id,
                                                            const ScreenCaptureOptions& options = {});

}  // namespace quarnelo::capture
