/*
 * Turns identifiers into a kind and a rest and back. Both directions use one table of kind texts,
 * none of which holds a colon, so a formatted identifier parses back to the same parts. The camera
 * check builds on the parser and passes the rest on only when the kind is camera.
 */
#include "capture/source_id.h"

#include <array>

#include "capture/camera_spec.h"

namespace quarnelo::capture {
namespace {

// Index i holds the text of kind i + 1.
constexpr std::array<std::string_view, kSourceKindLast> kKindNames = {
    "test-pattern", "monitor", "window",  "game",         "camera", "color",
    "image",        "text",    "media",   "browser",      "capture-card", "ndi"};

SourceKind KindFromName(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<SourceKind>(i + 1);
  }
  return kSourceKindNone;
}

}  // namespace

std::string_view CaptureSourceKindName(SourceKind kind) {
  // The kind is a plain signed integer, so negative values can arrive; this keeps kind - 1 inside
  // the table.
  if (kind < 1 || kind > kSourceKindLast) return {};
  return kKindNames[static_cast<std::size_t>(kind - 1)];
}

bool ParseCaptureSourceId(std::string_view id, SourceKind* kind, std::string* rest) {
  const std::size_t colon = id.find(':');
  // "camera:" stops here; ":x" passes and fails below, because its empty name matches no table
  // entry.
  if (colon == std::string_view::npos || colon + 1 == id.size()) return false;
  const SourceKind parsed = KindFromName(id.substr(0, colon));
  if (parsed == kSourceKindNone) return false;
  if (kind != nullptr) *kind = parsed;
  if (rest != nullptr) rest->assign(id.substr(colon + 1));
  return true;
}

std::string FormatCaptureSourceId(SourceKind kind, std::string_view rest) {
  const std::string_view name = CaptureSourceKindName(kind);
  if (name.empty() || rest.empty()) return {};
  std::string id;
  id.reserve(name.size() + 1 + rest.size());
  id.append(name).append(1, ':').append(rest);
  return id;
}

Status ValidateCameraSourceId(const std::string& source_id) {
  SourceKind kind = kSourceKindNone;
  std::string link;
  if (!ParseCaptureSourceId(source_id, &kind, &link) || kind != kSourceKindCamera) {
    return Error("capture.bad_source_id", "That source is not a camera");
  }
  return RejectOwnVirtualCamera({"", ReadCustomCaptureSourceClsid(link)});
}

}  // namespace quarnelo::capture
