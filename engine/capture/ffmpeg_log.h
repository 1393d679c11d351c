// Routes the messages of the FFmpeg libraries to the engine's logger (component "media", event
// "ffmpeg") instead of standard error. Every user of FFmpeg calls InstallFfmpegLogging before its
// first FFmpeg call.
//
// Records are rate-limited: at most kFfmpegLogBurst per second; the first record after a second in
// which some were dropped carries their number as "suppressed".
//
// Thread-safety: InstallFfmpegLogging may be called from any thread, any number of times (the
// callback is installed once). FFmpeg calls the callback from any of its threads.
#pragma once

namespace quarnelo::capture {

inline constexpr int kFfmpegLogBurst = 20;

void InstallFfmpegLogging();

}  // namespace quarnelo::capture
