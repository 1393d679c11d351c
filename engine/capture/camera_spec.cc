/*
 * Translates between capture-card declarations and their text form, names pixel formats, and
 * recognises the engine's own virtual camera. One table joins FourCCs and tokens and is searched
 * from either side. The parser and the builder share the same limits, so a number out of range
 * ends up the same whichever of them meets it first. The virtual camera is known by a registry
 * text that is turned into 16 bytes and compared.
 */
#include "capture/camera_spec.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <array>

#include "capture/identifier_coding.h"
#include "core/text.h"
#include "platform/registry_store.h"

namespace quarnelo::capture {
namespace {

struct FormatRow {
  std::uint32_t fourcc;
  VideoFormatNames names;
};

// Every FourCC the engine names; the first row of each token is the one a token selects.
constexpr std::array<FormatRow, 10> kFormats = {{
    {V4L2_PIX_FMT_NV12, {"nv12", "NV12"}},
    {V4L2_PIX_FMT_YUYV, {"yuy2", "YUY2"}},
    {V4L2_PIX_FMT_UYVY, {"uyvy", "UYVY"}},
    {V4L2_PIX_FMT_XBGR32, {"rgb32", "RGB32"}},
    {V4L2_PIX_FMT_BGR32, {"rgb32", "RGB32"}},
    {V4L2_PIX_FMT_ABGR32, {"argb32", "ARGB32"}},
    {V4L2_PIX_FMT_MJPEG, {"mjpg", "MJPEG"}},
    {V4L2_PIX_FMT_JPEG, {"mjpg", "MJPEG"}},
    {V4L2_PIX_FMT_H264, {"h264", "H.264"}},
    {0, {"", ""}},
}};

// The order is fixed by ParseCameraSpec: positions 1 to 4 are the numbers, 5 the format and 6 the
// range.
constexpr std::string_view kSpecKeys[] = {"device", "width", "height", "fps_n",
                                          "fps_d",  "format", "range"};

std::uint32_t Clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::min(std::max(v, lo), hi);
}

// REG_SZ bytes (UTF-16LE) up to the first NUL; none when empty or unterminated.
std::optional<std::string> DecodeRegSz(std::string_view bytes) {
  std::u16string text;
  // Bytes are paired low first, so 41 00 is "A"; an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) {
      if (text.empty()) return std::nullopt;
      return WideToUtf8(text);
    }
    text.push_back(unit);
  }
  return std::nullopt;
}

// The 16 bytes of a "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" text, hex of either case.
std::optional<std::array<std::uint8_t, 16>> ParseRegistryGuid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  // Hyphens stand at 9, 14, 19 and 24, which leaves whole digit pairs between them: 4 + 2 + 2 + 2
  // + 6 = 16 bytes, so `out` cannot pass the array and i + 1 stays at most 36. Bytes keep the
  // order of the text, not a GUID's layout in memory.
  for (std::size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

}  // namespace

VideoFormatNames VideoSubtypeNames(std::uint32_t fourcc) {
  for (const FormatRow& row : kFormats) {
    if (row.fourcc == fourcc && fourcc != 0) return row.names;
  }
  return {};
}

std::optional<std::uint32_t> CameraFormatSubtype(std::string_view token) {
  const std::string lower = ToLowerAscii(token);
  for (const FormatRow& row : kFormats) {
    if (row.fourcc != 0 && row.names.token == lower) return row.fourcc;
  }
  return std::nullopt;
}

bool ParseCameraSpec(std::string_view rest, CameraSpec* out) {
  std::string values[std::size(kSpecKeys)];
  for (std::size_t i = 0; i < std::size(kSpecKeys); ++i) {
    if (!FindIdParameter(rest, kSpecKeys[i], &values[i])) return false;
  }
  std::uint32_t numbers[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (!ParseDecimalU32(values[i + 1], &numbers[i])) return false;
  }
  std::string format = ToLowerAscii(values[5]);
  if (!CameraFormatSubtype(format)) return false;
  const std::string range = ToLowerAscii(values[6]);
  if (range != "limited" && range != "full") return false;
  // Written only after every check has passed, so a failed parse leaves `out` as it was. Numbers
  // out of range are clamped, not refused: width=8000 gives 4096, and fps_d=0 gives 1, which keeps
  // a zero out of the frame interval.
  if (out != nullptr) {
    out->device = std::move(values[0]);
    out->width = Clamp(numbers[0], 16, 4096);
    out->height = Clamp(numbers[1], 16, 4096);
    out->fps_numerator = Clamp(numbers[2], 1, 1'000'000);
    out->fps_denominator = Clamp(numbers[3], 1, 100'000);
    out->format = std::move(format);
    out->range = range == "full" ? 1 : 0;
  }
  return true;
}

std::string BuildCameraId(const CameraSpec& spec) {
  if (spec.device.empty() || !CameraFormatSubtype(spec.format)) return {};
  // Just the device is percent-encoded: the other values are digits or known tokens, which hold no
  // separators. Any range other than 1 is written as limited.
  return "device=" + PercentEncode(spec.device) +
         "&width=" + std::to_string(Clamp(spec.width, 16, 4096)) +
         "&height=" + std::to_string(Clamp(spec.height, 16, 4096)) +
         "&fps_n=" + std::to_string(Clamp(spec.fps_numerator, 1, 1'000'000)) +
         "&fps_d=" + std::to_string(Clamp(spec.fps_denominator, 1, 100'000)) +
         "&format=" + ToLowerAscii(spec.format) + "&range=" + (spec.range == 1 ? "full" : "limited");
}

bool LooksLikeCaptureCard(int category, std::string_view friendly_name) {
  // A category of 2 or 1 settles the matter; for others the name decides, so "USB Capture" matches
  // through "capture".
  if (category == 2) return true;
  if (category == 1) return false;
  static constexpr std::string_view kHints[] = {"capture", "cam link", "live gamer", "hd60",
                                                "4k60",    "gc553",    "xr1"};
  const std::string lower = ToLowerAscii(friendly_name);
  return std::any_of(std::begin(kHints), std::end(kHints), [&](std::string_view hint) {
    return lower.find(hint) != std::string::npos;
  });
}

std::string DeviceInterfaceKey(std::string_view symbolic_link) {
  return "HKLM/DeviceInterfaces/" + PercentEncode(symbolic_link);
}

std::optional<std::string> ReadCustomCaptureSourceClsid(std::string_view symbolic_link) {
  if (symbolic_link.empty()) return std::nullopt;
  auto bytes = platform::ReadRegistryValue(platform::RegistryRoot(),
                                           DeviceInterfaceKey(symbolic_link),
                                           "CustomCaptureSourceClsid");
  // A value that cannot be read counts as absent, like an empty link, and IsOwnVirtualCamera takes
  // absence as not ours.
  if (bytes.failed()) return std::nullopt;
  return DecodeRegSz(bytes.value());
}

bool IsOwnVirtualCamera(const CameraDeviceIdentity& identity) {
  if (!identity.custom_capture_source_clsid) return false;
  const auto value = ParseRegistryGuid(*identity.custom_capture_source_clsid);
  // Comparing bytes makes letter case irrelevant. `value` is tested first because two empty
  // optionals compare equal.
  return value && value == ParseRegistryGuid(kVirtualCameraClsid);
}

Status RejectOwnVirtualCamera(const CameraDeviceIdentity& identity) {
  if (!IsOwnVirtualCamera(identity)) return {};
  return Error("capture.camera_self_reference",
               "A camera cannot show the picture it is producing.");
}

}  // namespace quarnelo::capture
