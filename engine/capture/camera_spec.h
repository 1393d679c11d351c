// What the capture catalog, the scene model and the camera source share about video-input
// devices: the capture-card declaration (the rest of a "capture-card" identifier) with its
// parser and builder, the pixel-format tokens and labels, the capture-card classification by
// name, and the test that refuses the engine's own virtual camera as a camera.
//
// Devices are V4L2 nodes here: a format token names a V4L2 pixel format (FourCC), and a device's
// link is its stable /dev/v4l/by-id (else by-path) name.
//
// Thread-safety: pure functions, except ReadCustomCaptureSourceClsid, which reads the registry
// store's files (any thread; concurrent writers are seen whole, never half-written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::capture {

// A parsed capture-card declaration.
struct CameraSpec {
  std::string device;                // the device's link, decoded
  std::uint32_t width = 1920;        // 16..4096
  std::uint32_t height = 1080;       // 16..4096
  std::uint32_t fps_numerator = 60;  // 1..1000000
  std::uint32_t fps_denominator = 1;  // 1..100000
  std::string format = "nv12";       // lower-case token with a pixel format
  std::int32_t range = 0;            // 0 limited, 1 full
};

// Token and label of a pixel format; both empty for a format the engine does not name.
struct VideoFormatNames {
  std::string_view token;  // "nv12", "yuy2", "uyvy", "rgb32", "argb32", "mjpg", "h264"
  std::string_view label;  // "NV12", "YUY2", "UYVY", "RGB32", "ARGB32", "MJPEG", "H.264"
};

// The names of a V4L2 FourCC: NV12; YUYV as yuy2; UYVY; BGR32 and XBGR32 as rgb32; ABGR32 as
// argb32; MJPEG and JPEG as mjpg; H264. Any other: empty names.
[[nodiscard]] VideoFormatNames VideoSubtypeNames(std::uint32_t fourcc);

// The V4L2 FourCC of a token (ASCII-lower-cased first): nv12 NV12, yuy2 YUYV, uyvy UYVY, rgb32
// XBGR32, argb32 ABGR32, mjpg MJPEG, h264 H264; none for anything else.
[[nodiscard]] std::optional<std::uint32_t> CameraFormatSubtype(std::string_view token);

// Reads a declaration: the seven keys "device", "width", "height", "fps_n", "fps_d", "format",
// "range" must all be present (first occurrence wins, empty counts as absent); numbers are
// digits only up to 4294967295; the format (lower-cased) needs a FourCC; the range
// (lower-cased) is "limited" or "full". Sizes are clamped to 16..4096, the numerator to
// 1..1000000 and the denominator to 1..100000. True and `out` filled on success; false, `out`
// untouched, otherwise.
[[nodiscard]] bool ParseCameraSpec(std::string_view rest, CameraSpec* out);

// The declaration text in the fixed key order with the device percent-encoded and the numbers
// clamped as ParseCameraSpec clamps them; "" when the device is empty or the format has no
// FourCC. ParseCameraSpec of the result gives the declaration back.
[[nodiscard]] std::string BuildCameraId(const CameraSpec& spec);

// Category 2 (capture) is a capture card and 1 (camera) is not, whatever the name; otherwise a
// name containing (ASCII case ignored) "capture", "cam link", "live gamer", "hd60", "4k60",
// "gc553" or "xr1" is one. V4L2 reports no category: the catalog passes 0.
[[nodiscard]] bool LooksLikeCaptureCard(int category, std::string_view friendly_name);

// A device as the own-camera test sees it.
struct CameraDeviceIdentity {
  std::string friendly_name;
  std::optional<std::string> custom_capture_source_clsid;
};

// The class identifier of the engine's own virtual-camera media source.
inline constexpr std::string_view kVirtualCameraClsid = "{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}";

// The registry key that holds a device interface's values: "HKLM/DeviceInterfaces/" and the
// percent-encoded link.
[[nodiscard]] std::string DeviceInterfaceKey(std::string_view symbolic_link);

// The "CustomCaptureSourceClsid" value of the device interface's key in the registry store, as
// UTF-8; none for an empty link, a missing or unreadable value, an empty value or one without
// its terminating NUL. Never opens the device.
[[nodiscard]] std::optional<std::string> ReadCustomCaptureSourceClsid(std::string_view symbolic_link);

// True when the identity carries a class identifier in registry form ("{8-4-4-4-12}", hex of
// either case) equal to kVirtualCameraClsid.
[[nodiscard]] bool IsOwnVirtualCamera(const CameraDeviceIdentity& identity);

// "capture.camera_self_reference" "A camera cannot show the picture it is producing." (code 0)
// when IsOwnVirtualCamera; success otherwise.
[[nodiscard]] Status RejectOwnVirtualCamera(const CameraDeviceIdentity& identity);

}  // namespace quarnelo::capture
