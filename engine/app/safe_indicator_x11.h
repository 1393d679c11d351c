// The safe indicator's window on X11: an override-redirect window (never managed, never focused)
// of class "ZorviStreamSafeIndicator" named "Zorvi", with an empty input shape so clicks reach
// the windows beneath, raised at every placement, filled with RGB(120, 24, 24) and the badge text
// in white "Sans" 9 pt, centred (Cairo and Pango).
//
// Two seams stand between the window and what X11 cannot give or Xvfb cannot show:
// - `CaptureExclusion`: X11 has no way to keep a window out of screen capture, so the engine's
//   exclusion never confirms and the badge stays failed, never shown. Tests give one that
//   confirms.
// - `DisplayLayout`: the monitor to use (RandR 1.5 monitors, `_NET_WORKAREA`, the monitor of
//   `_NET_ACTIVE_WINDOW`, else of the pointer, else the one nearest the badge) and its DPI
//   ("Xft.dpi" of the root's RESOURCE_MANAGER, else 96). Tests fake a second monitor or a DPI.
//
// Thread-safety: a window and its seams are used by the window thread alone.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/safe_indicator.h"
#include "platform/x11.h"

namespace quarnelo {

class CaptureExclusion {
 public:
  virtual ~CaptureExclusion() = default;
  // True only when `window` is confirmed to be left out of every screen capture.
  [[nodiscard]] virtual bool Exclude(platform::x11::Connection& connection, xcb_window_t window) = 0;
};

struct DisplayMonitor {
  IndicatorRect bounds;
  IndicatorRect work_area;
  std::int32_t dpi = 96;
};

class DisplayLayout {
 public:
  virtual ~DisplayLayout() = default;
  // The monitor the badge belongs on now; nullopt when there is none.
  [[nodiscard]] virtual std::optional<DisplayMonitor> MonitorFor(platform::x11::Connection& connection,
                                                                 xcb_window_t badge) = 0;
};

// The engine's exclusion: X11 offers none, so it never confirms.
[[nodiscard]] std::unique_ptr<CaptureExclusion> CreateX11CaptureExclusion();
// The layout read from the X server.
[[nodiscard]] std::unique_ptr<DisplayLayout> CreateX11DisplayLayout();

// "Xft.dpi" from a RESOURCE_MANAGER text, rounded; nullopt when absent or not a positive number.
[[nodiscard]] std::optional<std::int32_t> XftDpi(std::string_view resources);

// The monitor for a point: the one containing it, else the nearest (by distance to its
// rectangle); nullopt for an empty list.
[[nodiscard]] std::optional<std::size_t> MonitorNearest(const std::vector<IndicatorRect>& monitors,
                                                        std::int32_t x, std::int32_t y);

// The badge window on `display` (empty: the environment's DISPLAY) with the given seams (null:
// the X11 ones).
[[nodiscard]] std::unique_ptr<IndicatorWindow> CreateX11IndicatorWindow(
    std::string display = {}, std::unique_ptr<CaptureExclusion> exclusion = nullptr,
    std::unique_ptr<DisplayLayout> layout = nullptr);

}  // namespace quarnelo
