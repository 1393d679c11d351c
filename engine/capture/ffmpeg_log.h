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

#include <cstdint>
#include <optional>

namespace quarnelo::capture {

inline constexpr int kFfmpegLogBurst = 20;

void InstallFfmpegLogging();

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// While it lives, notes the picture size FFmpeg's own image check refuses on the calling thread.
// Every decoder checks a picture's size there before it allocates the picture, and pictures of
// about 268 million pixels or more fail that check whatever their format, with an error that
// names no cause (EINVAL or INVALIDDATA); the check only says it in its log message ("Picture
// size WxH is invalid"), which the callback installed by InstallFfmpegLogging reads. So a caller
// that decodes on its own thread (thread_count 1) learns that a picture failed for its size.
// REQUIRES: InstallFfmpegLogging was called. Watches nest; the innermost one notes.
class RefusedPictureSizeWatch {
 public:
  RefusedPictureSizeWatch();
  ~RefusedPictureSizeWatch();
  RefusedPictureSizeWatch(const RefusedPictureSizeWatch&) = delete;
  RefusedPictureSizeWatch& operator=(const RefusedPictureSizeWatch&) = delete;

  // The last size refused on this thread since the watch began, if any.
  [[nodiscard]] std::optional<PictureSize> refused() const { return refused_; }
  void Note(PictureSize size) { refused_ = size; }

 private:
  RefusedPictureSizeWatch* outer_;
  std::optional<PictureSize> refused_;
};

}  // namespace quarnelo::capture
