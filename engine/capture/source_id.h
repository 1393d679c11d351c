// Source identifiers: what a scene item stores to name the picture it shows. An identifier is a
// kind text, a colon and a non-empty rest (everything after the first colon, further colons
// included), for example "test-pattern:default" or "text:t=a%3Ab". The shell stores these texts
// and sends them back, so the kind texts below are part of the wire contract and never change.
//
// Thread-safety: every function here is pure and reentrant; nothing keeps state.
// Failure: the identifier functions report failure through their bool (or an empty string) and
// never produce an Error; `ValidateCameraSourceId` returns a Status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::capture {

// Engine numbering of capture kinds. 0 is "no kind" (as a catalog filter: every kind). The
// control protocol numbers them differently; its adapter converts.
using SourceKind = std::int32_t;

inline constexpr SourceKind kSourceKindNone = 0;
inline constexpr SourceKind kSourceKindTestPattern = 1;
inline constexpr SourceKind kSourceKindMonitor = 2;
inline constexpr SourceKind kSourceKindWindow = 3;
inline constexpr SourceKind kSourceKindGame = 4;
inline constexpr SourceKind kSourceKindCamera = 5;
inline constexpr SourceKind kSourceKindColor = 6;
inline constexpr SourceKind kSourceKindImage = 7;
inline constexpr SourceKind kSourceKindText = 8;
inline constexpr SourceKind kSourceKindMedia = 9;
inline constexpr SourceKind kSourceKindBrowser = 10;
inline constexpr SourceKind kSourceKindCaptureCard = 11;
inline constexpr SourceKind kSourceKindNdi = 12;
inline constexpr SourceKind kSourceKindLast = kSourceKindNdi;

// The exact, case-sensitive kind text of kinds 1..12 ("test-pattern", "monitor", "window",
// "game", "camera", "color", "image", "text", "media", "browser", "capture-card", "ndi"); an
// empty view for any other value. The view refers to static storage.
[[nodiscard]] std::string_view CaptureSourceKindName(SourceKind kind);

// Splits `id` at its first colon. Fails (returns false, writes nothing) for an empty identifier,
// one without a colon, an empty rest, or a kind text that is not byte for byte one of the twelve
// ("Camera", "camera " and "" all fail). On success stores the kind and the rest through the
// pointers that are not null.
[[nodiscard]] bool ParseCaptureSourceId(std::string_view id, SourceKind* kind, std::string* rest);

// Kind text, ":" and `rest` verbatim (callers percent-encode values inside the rest first); the
// empty string when `kind` is not 1..12 or `rest` is empty.
[[nodiscard]] std::string FormatCaptureSourceId(SourceKind kind, std::string_view rest);

// The checks a camera identifier must pass before a camera item is added, without opening or
// creating anything (scenes call it while restoring documents, on the control threads).
// Failure: "capture.bad_source_id" "That source is not a camera" (code 0) when `source_id` does
// not parse as kind 5 ("camera"); "capture.camera_self_reference" (code 0) when the registry
// store marks the device as the engine's own virtual camera (camera_spec.h). Reads that one
// registry value; never opens the device.
[[nodiscard]] Status ValidateCameraSourceId(const std::string& source_id);

}  // namespace quarnelo::capture
