// The encoder catalog: which video encoders a client may name in `EncoderSettings::encoder_id`,
// and whether an AAC encoder exists. The catalog is a table in code of FFmpeg encoder names: the
// software H.264 encoder (libx264) is listed when FFmpeg has it; a hardware encoder (nvenc,
// vaapi, qsv, v4l2m2m) only when a probe-open of it succeeds on this machine. Software HEVC is
// never listed.
//
// An entry's `encoder_id` is the version-5 UUID of the FFmpeg encoder name in a fixed namespace,
// in upper case between braces (38 characters), so it stays the same across runs and machines;
// `display_name` is FFmpeg's long name of the encoder. No encoder takes the renderer's frames
// directly, so `accepts_gpu_frames` is always false.
//
// Nothing is cached: every call looks again (and probe-opens every hardware candidate).
//
// Thread-safety: stateless; any thread, also concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::output {

struct VideoEncoderInfo {
  std::uint32_t codec = 0;  // 1 H.264, 2 HEVC
  std::string encoder_id;   // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string display_name;
  bool hardware = false;
  bool accepts_gpu_frames = false;
};

// "H.264" for 1, "HEVC" for 2, "unspecified" for any other value.
[[nodiscard]] std::string_view VideoCodecName(std::uint32_t codec);

// The encoders in the order found: H.264 hardware, HEVC hardware, H.264 software. Logs debug
// "output.encoders" "encoders_enumerated" with "count". Never fails on this platform (the Result
// keeps the control adapter's shape).
[[nodiscard]] Result<std::vector<VideoEncoderInfo>> EnumerateVideoEncoders();

// Whether FFmpeg's native AAC encoder exists. Never fails.
[[nodiscard]] bool IsAudioEncoderAvailable();

// ---- Building blocks, exposed for tests ----

// One row of the catalog as found on this machine.
struct EncoderCandidate {
  std::uint32_t codec = 0;
  std::string name;       // FFmpeg encoder name ("libx264", "h264_vaapi")
  std::string long_name;  // FFmpeg's long name; may be empty
  bool hardware = false;
  bool present = false;   // FFmpeg was built with it
};

// The catalog's rules over found candidates: absent candidates, software HEVC and hardware
// candidates whose `probe` answers false are left out; an empty long name becomes "Hardware " or
// "Software ", the codec name and " encoder"; an entry whose identifier and codec repeat an
// earlier one is left out. `probe` is asked only about present hardware candidates.
[[nodiscard]] std::vector<VideoEncoderInfo> BuildEncoderCatalog(
    std::span<const EncoderCandidate> candidates,
    const std::function<bool(const EncoderCandidate&)>& probe);

// The RFC 4122 version-5 (SHA-1, name-based) UUID of `name` in `name_space`, as upper-case
// "{8-4-4-4-12}" text. Failure: the digest's error unchanged.
[[nodiscard]] Result<std::string> NameBasedUuid(const std::array<std::uint8_t, 16>& name_space,
                                                std::string_view name);

// The catalog's identifier of an FFmpeg encoder name (NameBasedUuid in the catalog's namespace);
// empty when the digest fails.
[[nodiscard]] std::string EncoderIdOf(std::string_view encoder_name);

}  // namespace quarnelo::output
