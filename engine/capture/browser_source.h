// The browser source: a web page at a fixed size, drawn by a headless Chromium (devtools_browser.h)
// and sent back as a screencast of PNG pictures.
//
// Each source has a thread of its own that opens a page in the shared browser (createTarget,
// flattened attach), sets the page's size and a transparent default background, injects the
// style sheet into every document, navigates, and starts the screencast. The thread decodes every
// picture into a pending slot and acknowledges it; CurrentFrame uploads the newest one on the
// render thread. Dialogs are dismissed, pop-ups closed, downloads denied.
//
// Failures on the source's thread are recorded once (the first wins) and make the source
// unhealthy; the last picture stays on screen. Stop wakes the thread through an eventfd, so it
// returns promptly whatever the page, its server or a browser still starting does.
//
// Thread-safety: the slots belong to the render thread (capture_source.h); the source's thread
// shares only the failure text, the ready flag and the pending picture, under one mutex.
#pragma once

#include <string>
#include <string_view>

#include "capture/devtools_browser.h"
#include "capture/sources.h"

namespace quarnelo::capture {

// Failure texts the source records.
inline constexpr std::string_view kBrowserRuntimeFailed = "The web view runtime could not be started";
inline constexpr std::string_view kBrowserTargetFailed = "The web view could not be created";
inline constexpr std::string_view kBrowserSetupFailed = "The web view could not be reached after it was created";
inline constexpr std::string_view kBrowserNavigateFailed = "That address could not be opened";
inline constexpr std::string_view kBrowserEnded = "The browser process ended";

// CreateBrowserSource with the browser program and launch details given (tests point it at a
// missing program or a short handshake). The profile folder is `launch.profile_folder`.
[[nodiscard]] CaptureSourceResult CreateBrowserSourceWith(std::string_view spec, const BrowserLaunch& launch);

// `text` made safe inside a single-quoted JavaScript string: backslash, apostrophe, line feed and
// carriage return are escaped, '<' becomes \x3c (so "</style>" and "<!--" never appear), every
// other byte is copied (UTF-8 passes through).
[[nodiscard]] std::string EscapeJsString(std::string_view text);

// The script run in every new document: it appends a style element holding `css` as soon as the
// document has an element (at once if it has one, else when the parser adds it).
[[nodiscard]] std::string BrowserCssScript(std::string_view css);

}  // namespace quarnelo::capture
