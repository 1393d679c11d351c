// The NDI source: one sender on the local network, received through the optional NDI runtime
// (ndi_runtime.h). A receive thread copies each usable video frame into CPU memory (the newest one
// waits in a pending slot for the render thread to upload) and converts audio into the scene
// item's source audio buffer: 48 kHz, two channels, 32-bit float, interleaved.
//
// Sender input is treated as hostile: a frame is used only when its data is present, its sides
// are 1 to 16,384, its pixels total at most 7680 x 4320 (so one sender cannot make the engine hold
// gigabytes of frames), its FourCC is UYVY (even width), BGRA or BGRX, and the magnitude of its
// stride (taken in 64 bits, so INT32_MIN cannot overflow) covers a row. Anything else is dropped with
// "The NDI sender delivered an unsupported video format" and the last good picture stays.
//
// Thread-safety: the slots belong to the render thread (capture_source.h); the receive thread
// shares the pending frame and the status text with it, each under its own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ndi_runtime.h"
#include "capture/sources.h"

namespace quarnelo::capture {

enum class NdiPixelLayout : std::uint8_t { kNone = 0, kUyvy = 1, kBgra = 2, kBgrx = 3 };

inline constexpr std::uint32_t kNdiMaxSide = 16384;
inline constexpr std::uint64_t kNdiMaxPixels = 7680ull * 4320ull;

struct NdiVideoFrame {
  std::vector<std::uint8_t> pixels;  // rows tightly packed, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NdiPixelLayout layout = NdiPixelLayout::kNone;
  bool pending = false;
};

// Copies a received video frame into `out` (its buffer reused) when it is usable: rows top-down
// (a negative stride is a bottom-up frame), BGRX alpha set to 255. False, `out` unchanged, when
// it is not.
[[nodiscard]] bool CopyNdiVideo(const ndi::VideoFrameV2& frame, NdiVideoFrame* out);

// One NDI audio frame (planar 32-bit float planes `channel_stride` bytes apart) resampled
// linearly to 48 kHz stereo, interleaved. Empty unless data is present, 8,000 <= rate <= 384,000,
// 1 <= channels <= 64, 1 <= samples <= 1,000,000 and channel_stride >= 4 x samples. Mono is
// copied to both sides; channels past the second are dropped.
[[nodiscard]] std::vector<float> ConvertNdiAudio(const float* data, std::int64_t sample_rate, std::int64_t channels,
                                                 std::int64_t samples, std::int64_t channel_stride);

// CreateNdiSource against a given runtime (tests load fakes). `runtime` must outlive the source.
[[nodiscard]] CaptureSourceResult CreateNdiSourceWith(NdiRuntime* runtime, std::string_view source_id,
                                                      std::string_view item_id);

}  // namespace quarnelo::capture
