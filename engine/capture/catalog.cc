/*
 * Gathers the capture list section by section and defines how native modes compare.
 * EnumerateCaptureSources turns the kind filter into a yes or no for each section, lets the
 * internal enumerators fill vectors, and joins these in a fixed order with NDI last.
 * SameNativeMode and NativeModeBefore serve the video-device section, which uses them to drop
 * repeated modes and to put the best mode first.
 */
#include "capture/catalog.h"

#include <algorithm>

#include "capture/catalog_internal.h"
#include "core/logger.h"
#include "core/text.h"

namespace quarnelo::capture {
namespace {

constexpr std::size_t kDisplayNameMaxBytes = 200;

CaptureCatalogEntry TestPatternEntry() {
  CaptureCatalogEntry entry;
  entry.kind = kSourceKindTestPattern;
  entry.source_id = FormatCaptureSourceId(kSourceKindTestPattern, "default");
  entry.display_name = "Engine test pattern";
  entry.width = 1920;
  entry.height = 1080;
  entry.available = true;
  entry.detail = "Generated on the GPU";
  return entry;
}

// kSourceKindNone means no filter, so it matches whichever section is asked about.
bool Wants(SourceKind filter, SourceKind section) { return filter == kSourceKindNone || filter == section; }

void Append(std::vector<CaptureCatalogEntry>* out, std::vector<CaptureCatalogEntry>& section) {
  std::move(section.begin(), section.end(), std::back_inserter(*out));
}

}  // namespace

// The text is repaired before it is measured, because the limit applies to the valid form. The
// ellipsis adds three bytes after the cut: 201 ASCII letters become 200 plus 3, so a result can be
// 203 bytes long.
std::string TruncateDisplayName(std::string_view name) {
  std::string valid = MakeValidUtf8(name);
  if (valid.size() <= kDisplayNameMaxBytes) return valid;
  return TruncateUtf8(valid, kDisplayNameMaxBytes) + "\xE2\x80\xA6";
}

// Rates are compared as written, not reduced: 60/1 and 120/2 count as different modes. The two
// identifiers are left out of the comparison.
bool SameNativeMode(const CaptureCatalogFormat& a, const CaptureCatalogFormat& b) {
  return a.width == b.width && a.height == b.height && a.fps_numerator == b.fps_numerator &&
         a.fps_denominator == b.fps_denominator && a.raw_format == b.raw_format &&
         a.reported_range == b.reported_range;
}

bool NativeModeBefore(const CaptureCatalogFormat& a, const CaptureCatalogFormat& b) {
  const std::uint64_t area_a = std::uint64_t{a.width} * a.height;
  const std::uint64_t area_b = std::uint64_t{b.width} * b.height;
  if (area_a != area_b) return area_a > area_b;
  // Cross-multiplying compares the fractions without rounding: 60/1 against 60000/1001 gives 60060
  // against 60000, so 60/1 comes first. The factors are 32 bits wide, so the 64-bit products
  // cannot overflow.
  const std::uint64_t rate_a = std::uint64_t{a.fps_numerator} * b.fps_denominator;
  const std::uint64_t rate_b = std::uint64_t{b.fps_numerator} * a.fps_denominator;
  if (rate_a != rate_b) return rate_a > rate_b;
  const bool nv12_a = a.raw_format == "NV12";
  const bool nv12_b = b.raw_format == "NV12";
  if (nv12_a != nv12_b) return nv12_a;
  return a.raw_format < b.raw_format;
}

Result<std::vector<CaptureCatalogEntry>> EnumerateCaptureSources(SourceKind kind_filter,
                                                                 bool discovery_active,
                                                                 const CatalogEnvironment& environment) {
  std::vector<CaptureCatalogEntry> entries;
  // A filter outside the range fails this test and equals neither device kind below, so it yields
  // an empty list rather than an error.
  const bool known = kind_filter >= kSourceKindNone && kind_filter <= kSourceKindLast;
  if (known && Wants(kind_filter, kSourceKindTestPattern)) entries.push_back(TestPatternEntry());

  // Separate vectors keep the output order independent of the order in which the enumerators fill
  // them.
  std::vector<CaptureCatalogEntry> displays, windows, games, devices;
  if (known && (Wants(kind_filter, kSourceKindMonitor) || Wants(kind_filter, kSourceKindWindow) ||
                Wants(kind_filter, kSourceKindGame))) {
    internal::EnumerateX11Sections(environment.display,
                                   Wants(kind_filter, kSourceKindMonitor) ? &displays : nullptr,
                                   Wants(kind_filter, kSourceKindWindow) ? &windows : nullptr,
                                   Wants(kind_filter, kSourceKindGame) ? &games : nullptr);
  }
  const bool want_cameras = kind_filter == kSourceKindNone || kind_filter == kSourceKindCamera;
  const bool want_cards = kind_filter == kSourceKindNone || kind_filter == kSourceKindCaptureCard;
  if (want_cameras || want_cards) {
    platform::VideoDeviceOpener& opener =
        environment.opener != nullptr ? *environment.opener : platform::SystemVideoDeviceOpener();
    internal::EnumerateVideoDevices(environment.device_root, opener, want_cameras, want_cards,
                                    &devices);
  }
  Append(&entries, displays);
  Append(&entries, windows);
  Append(&entries, games);
  Append(&entries, devices);
  if (known && Wants(kind_filter, kSourceKindNdi)) {
    internal::EnumerateNdiSenders(environment.ndi_discovery != nullptr ? *environment.ndi_discovery
                                                                       : NdiDiscovery::Instance(),
                                  discovery_active, kind_filter == kSourceKindNdi, &entries);
  }
  LogDebug("capture.catalog", "sources_enumerated", "Capture sources enumerated",
           {{"count", entries.size()}});
  return entries;
}

}  // namespace quarnelo::capture
