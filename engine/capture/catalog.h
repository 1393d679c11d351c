// The capture catalog: what the shell can add to a scene, in one fixed order: the test pattern,
// the displays, the top-level windows (once as windows, once as games), the video-input devices
// (cameras, or capture cards with their native modes) and the NDI senders.
//
// Where the entries come from here: displays are the X server's RandR monitors; windows are the
// window manager's stacking list (top first), else the root window's children; video-input
// devices are the V4L2 nodes under /dev. The catalog keeps nothing between calls: each call opens
// its own X connection (deadline-bounded, see platform/x11.h) and device nodes, and closes them.
// No display, an unreadable /dev or a device that cannot be read leave their part of the list
// empty; the result is always a list.
//
// Thread-safety: any thread; concurrent calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/source_id.h"
#include "core/error.h"
#include "platform/video_device.h"

namespace quarnelo::capture {

class NdiDiscovery;

// One native mode of a capture card.
struct CaptureCatalogFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_numerator = 0;
  std::uint32_t fps_denominator = 1;
  std::string raw_format;          // "NV12", "YUY2", "UYVY", "RGB32", "ARGB32", "MJPEG", "H.264"
  std::int32_t reported_range = 0;  // 0 not reported, 1 full, 2 limited
  std::string limited_source_id;
  std::string full_source_id;
};

struct CaptureCatalogEntry {
  SourceKind kind = kSourceKindNone;
  std::string source_id;
  std::string display_name;  // valid UTF-8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool available = false;
  std::string detail;
  std::string camera_source_id;  // capture cards: the "camera:" identifier of the device
  std::vector<CaptureCatalogFormat> formats;  // capture cards: native modes, best first
};

// Where the catalog looks. The defaults are the running system's; tests point them at an Xvfb
// display, a temporary device folder and a scripted device opener.
struct CatalogEnvironment {
  std::string display;             // X display name; empty: the DISPLAY variable
  std::string device_root = "/dev";  // holds video<N> nodes and v4l/by-id, v4l/by-path links
  platform::VideoDeviceOpener* opener = nullptr;  // null: the system's
  NdiDiscovery* ndi_discovery = nullptr;          // null: the process's
};

// Lists the entries of `kind_filter` (0 every kind; 1 to 5, 11 and 12 their sections, where 5
// keeps only cameras and 11 only capture cards; any other value an empty list) and logs
// "sources_enumerated" with the count. `discovery_active` (the source picker is open) starts or
// renews NDI discovery when the filter is 12, and stops it when false; filter 0 only reads it.
// The NDI section always ends the list: its senders, or one unavailable placeholder
// "ndi:unavailable" whose detail says why.
[[nodiscard]] Result<std::vector<CaptureCatalogEntry>> EnumerateCaptureSources(
    SourceKind kind_filter, bool discovery_active, const CatalogEnvironment& environment = {});

// `name` made valid UTF-8; above 200 bytes it is cut to at most 200 (never inside a character)
// and U+2026 is appended.
[[nodiscard]] std::string TruncateDisplayName(std::string_view name);

// Modes equal in size, rate, raw format and reported range.
[[nodiscard]] bool SameNativeMode(const CaptureCatalogFormat& a, const CaptureCatalogFormat& b);

// Larger area first; then higher rate; then NV12 before other formats; then raw format in
// ascending byte order.
[[nodiscard]] bool NativeModeBefore(const CaptureCatalogFormat& a, const CaptureCatalogFormat& b);

}  // namespace quarnelo::capture
