// The video-input section of the catalog: V4L2 nodes "video<N>" under the device root that can
// capture and stream, named by their stable by-id (else by-path) link.
#include <dirent.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "capture/camera_spec.h"
#include "capture/identifier_coding.h"
#include "capture/catalog_internal.h"
#include "core/logger.h"
#include "core/text.h"

namespace quarnelo::capture::internal {
namespace {

constexpr std::string_view kComponent = "capture.catalog";
// Bounds on what a driver may list, so a driver that never ends a list cannot hang the catalog.
constexpr std::uint32_t kMaxFormats = 64;
constexpr std::uint32_t kMaxSizes = 256;
// The three limits nest: one device is asked for at most 64 * 256 * 64 = 1,048,576 intervals.
constexpr std::uint32_t kMaxIntervals = 64;

// The number is kept beside the path so that sorting is numeric: video2 comes before video10,
// which a sort by text would reverse.
struct Node {
  std::uint32_t number;
  std::string path;
};

// "video<digits>" entries of the root, by number; none when the folder cannot be read.
std::optional<std::vector<Node>> ListNodes(const std::string& root) {
  // unique_ptr does not call its deleter on null, so a failed opendir needs no special care and
  // each return closes an opened folder.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<Node> nodes;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The length test admits one to nine digits. The largest number, 999999999, fits in 32 bits,
    // so once the digits are checked the stoul below cannot throw.
    if (name.size() <= 5 || name.substr(0, 5) != "video" || name.size() > 14) continue;
    const std::string_view digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.push_back({static_cast<std::uint32_t>(std::stoul(std::string(digits))), root + "/" + std::string(name)});
  }
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
  return nodes;
}

// realpath allocates its result when given a null buffer, hence the free. A path that does not
// resolve, such as a dangling link, gives an empty string.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The first link (by name) in by-id, else by-path, that resolves to the node; else the node.
std::string StableLink(const std::string& root, const std::string& node) {
  const std::string target = RealPath(node);
  for (const char* folder : {"/v4l/by-id", "/v4l/by-path"}) {
    const std::string dir_path = root + folder;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
    if (!dir) continue;
    std::vector<std::string> links;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string link = dir_path + "/" + name;
      // Both sides are fully resolved, so relative links compare correctly. Without the test for
      // an empty target, a node that cannot be resolved would match any dangling link, since both
      // would be empty.
      if (!target.empty() && RealPath(link) == target) links.push_back(link);
    }
    // readdir returns names in no set order; taking the smallest keeps the device's identifier the
    // same from call to call when several links lead to it.
    if (!links.empty()) return *std::min_element(links.begin(), links.end());
  }
  return node;
}

// A fixed-size driver text: up to its first NUL or its end, made valid UTF-8.
template <std::size_t N>
std::string DriverText(const std::uint8_t (&bytes)[N]) {
  // The length is bounded by N because a text that fills the whole field may have no NUL.
  const auto* begin = reinterpret_cast<const char*>(bytes);
  return MakeValidUtf8(std::string_view(begin, ::strnlen(begin, N)));
}

// Asks the driver through VIDIOC_TRY_FMT, which negotiates a format without switching the device
// to it. The result uses the reported_range coding (0 not reported, 1 full, 2 limited), which
// differs from CameraSpec::range, where 0 is limited. A refused request counts as not reported.
std::int32_t ReportedRange(platform::VideoDevice& device, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fourcc) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (device.Ioctl(VIDIOC_TRY_FMT, &format) != 0) return 0;
  switch (format.fmt.pix.quantization) {
    case V4L2_QUANTIZATION_FULL_RANGE: return 1;
    case V4L2_QUANTIZATION_LIM_RANGE: return 2;
    default: return 0;
  }
}

// Adds one mode per discrete frame interval of this format and size, each with a limited-range and
// a full-range identifier. The range is asked once, since it does not depend on the interval.
void AddModesOfSize(platform::VideoDevice& device, const std::string& link, std::uint32_t fourcc,
                    std::uint32_t width, std::uint32_t height, std::vector<CaptureCatalogFormat>* modes) {
  const VideoFormatNames names = VideoSubtypeNames(fourcc);
  const std::int32_t range = ReportedRange(device, width, height, fourcc);
  for (std::uint32_t index = 0; index < kMaxIntervals; ++index) {
    v4l2_frmivalenum interval{};
    interval.index = index;
    interval.pixel_format = fourcc;
    interval.width = width;
    interval.height = height;
    // Drivers end a list by failing the first index past it, so a failure here is the normal way
    // out.
    if (device.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
    // Stepwise and continuous intervals are described by one minimum, maximum and step record,
    // whose discrete member is not valid; such a size adds no modes.
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    // A frame interval inverted is the rate; a zero part is a driver fault and skipped.
    if (interval.discrete.numerator == 0 || interval.discrete.denominator == 0) continue;
    CaptureCatalogFormat mode;
    mode.width = width;
    mode.height = height;
    // An interval of 1001/60000 seconds becomes a rate of 60000/1001, about 59.94 pictures per
    // second.
    mode.fps_numerator = interval.discrete.denominator;
    mode.fps_denominator = interval.discrete.numerator;
    mode.raw_format = std::string(names.label);
    mode.reported_range = range;
    CameraSpec spec{link, width, height, mode.fps_numerator, mode.fps_denominator, std::string(names.token), 0};
    mode.limited_source_id = FormatCaptureSourceId(kSourceKindCaptureCard, BuildCameraId(spec));
    // Only the range differs between the two identifiers, so the same spec is reused after the
    // limited one has been built.
    spec.range = 1;
    mode.full_source_id = FormatCaptureSourceId(kSourceKindCaptureCard, BuildCameraId(spec));
    // Different FourCCs can share a label: MJPEG and JPEG are both "MJPEG", so the same size and
    // rate listed under each is kept once, as first found.
    const bool seen = std::any_of(modes->begin(), modes->end(),
                                  [&](const CaptureCatalogFormat& m) { return SameNativeMode(m, mode); });
    if (!seen) modes->push_back(std::move(mode));
  }
}

// Discrete sizes and intervals of every named pixel format, de-duplicated and best first.
std::vector<CaptureCatalogFormat> EnumerateNativeModes(platform::VideoDevice& device,
                                                       const std::string& link) {
  std::vector<CaptureCatalogFormat> modes;
  for (std::uint32_t index = 0; index < kMaxFormats; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device.Ioctl(VIDIOC_ENUM_FMT, &description) != 0) break;
    // A format without a token cannot be written into a declaration, so its modes could not be
    // selected.
    if (VideoSubtypeNames(description.pixelformat).token.empty()) continue;
    for (std::uint32_t size_index = 0; size_index < kMaxSizes; ++size_index) {
      v4l2_frmsizeenum size{};
      size.index = size_index;
      size.pixel_format = description.pixelformat;
      if (device.Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      const std::uint32_t w = size.discrete.width, h = size.discrete.height;
      // BuildCameraId clamps sizes to 16..4096. A mode 7680 wide would get an identifier that says
      // 4096, so sizes outside the range are left out instead.
      if (w < 16 || w > 4096 || h < 16 || h > 4096) continue;
      AddModesOfSize(device, link, description.pixelformat, w, h, &modes);
    }
  }
  // Modes that tie, such as 60/1 and 120/2 at the same size and format, stay in the order the
  // driver listed them.
  std::stable_sort(modes.begin(), modes.end(), NativeModeBefore);
  return modes;
}

CaptureCatalogEntry CameraEntry(const std::string& link, const std::string& name) {
  CaptureCatalogEntry entry;
  entry.kind = kSourceKindCamera;
  entry.source_id = FormatCaptureSourceId(kSourceKindCamera, link);
  entry.display_name = name.empty() ? "Camera" : TruncateDisplayName(name);
  entry.available = true;
  return entry;
}

// Builds a card's entry from its native modes while the device is open. Without any mode the entry
// is still listed, but as unavailable, and its identifier holds only the encoded link, with no
// size, rate or format.
CaptureCatalogEntry CardEntry(platform::VideoDevice& device, const std::string& link,
                              const std::string& name) {
  CaptureCatalogEntry entry;
  entry.kind = kSourceKindCaptureCard;
  entry.display_name = name.empty() ? "Capture card" : TruncateDisplayName(name);
  entry.camera_source_id = FormatCaptureSourceId(kSourceKindCamera, link);
  entry.formats = EnumerateNativeModes(device, link);
  entry.available = !entry.formats.empty();
  if (entry.formats.empty()) {
    entry.source_id = FormatCaptureSourceId(kSourceKindCaptureCard, PercentEncode(link));
    entry.detail = "The device is present but its native modes could not be read";
    return entry;
  }
  const CaptureCatalogFormat& best = entry.formats.front();
  // The list is sorted, so its front is the default choice. Only a reported full range (1) selects
  // the full identifier; limited (2) and not reported (0) both select the limited one.
  entry.source_id = best.reported_range == 1 ? best.full_source_id : best.limited_source_id;
  entry.width = best.width;
  entry.height = best.height;
  entry.detail = std::to_string(entry.formats.size()) + " native modes reported by the device";
  return entry;
}

}  // namespace

void EnumerateVideoDevices(const std::string& device_root, platform::VideoDeviceOpener& opener,
                           bool cameras, bool cards, std::vector<CaptureCatalogEntry>* out) {
  const auto nodes = ListNodes(device_root);
  // Only a folder that cannot be read is logged; a readable folder without video nodes gives an
  // empty list and passes silently.
  if (!nodes) {
    LogWarn(kComponent, "media_foundation_unavailable",
            "Cameras could not be enumerated because the video-input devices could not be listed");
    return;
  }
  for (const Node& node : *nodes) {
    const std::string link = StableLink(device_root, node.path);
    // The engine's own camera is recognised from the registry alone, before its node is opened.
    if (IsOwnVirtualCamera({"", ReadCustomCaptureSourceClsid(link)})) {
      LogInfo(kComponent, "own_virtual_camera_hidden",
              "The engine output camera was omitted from capture sources");
      continue;
    }
    // A node that cannot be opened or queried is skipped alone, so one busy or unplugged device
    // does not hide the others.
    auto device = opener.Open(node.path);
    if (device.failed()) continue;
    v4l2_capability capability{};
    if (device.value()->Ioctl(VIDIOC_QUERYCAP, &capability) != 0) continue;
    // One physical device can expose several nodes. The capabilities field covers the device as a
    // whole, while device_caps, valid only when the flag is set, covers the opened node. Reading
    // the former alone would list nodes that carry only metadata as cameras.
    const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                   ? capability.device_caps
                                   : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) continue;
    const std::string name = DriverText(capability.card);
    // V4L2 has no camera or capture category: the name decides.
    if (LooksLikeCaptureCard(0, name)) {
      // A card is dropped when cards are not wanted, not listed as a camera: a device named "Cam
      // Link 4K" does not appear under the camera filter.
      if (cards) out->push_back(CardEntry(*device.value(), link, name));
    } else if (cameras) {
      out->push_back(CameraEntry(link, name));
    }
  }
}

}  // namespace quarnelo::capture::internal
