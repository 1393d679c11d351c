// FLV tag bodies for RTMP audio (type 8), video (type 9) and data (type 18) messages. Only the
// bodies are built: no FLV file header, tag header or PreviousTagSize, since the RTMP message
// header carries type, size and time. Video is always AVC (codec id 7), audio always AAC (sound
// format 10).
//
// Thread-safety: stateless functions; any thread. Each returns a new vector reserved up front.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarnelo::output::flv {

using ByteSpan = std::span<const std::uint8_t>;

// The text every metadata body carries as "encoder".
inline constexpr const char* kEncoderName = "ZorviQuarnelo/0.1";

// AF 00 and the two AudioSpecificConfig bytes of AAC LC. Rates without an index of their own
// (48,000 Hz included) take index 3; the channel count is masked to 4 bits.
[[nodiscard]] std::vector<std::uint8_t> BuildAacSequenceHeader(std::uint32_t sample_rate,
                                                               int channels);
// AF 01 and the raw AAC frame as the encoder gave it.
[[nodiscard]] std::vector<std::uint8_t> BuildAacFrame(ByteSpan frame);
// 17 00 00 00 00 and the AVCDecoderConfigurationRecord.
[[nodiscard]] std::vector<std::uint8_t> BuildAvcSequenceHeader(ByteSpan record);
// 17 (key frame) or 27, 01, the composition time as a signed 24-bit value, and the
// length-prefixed access unit.
[[nodiscard]] std::vector<std::uint8_t> BuildAvcFrame(ByteSpan avcc, bool keyframe,
                                                      std::int32_t composition_time_ms);
// "@setDataFrame", "onMetaData" and an ECMA array of the 11 stream properties in fixed order.
[[nodiscard]] std::vector<std::uint8_t> BuildOnMetaData(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t frames_per_second,
                                                        std::uint32_t video_kbps,
                                                        std::uint32_t sample_rate,
                                                        std::uint32_t channels,
                                                        std::uint32_t audio_kbps);

}  // namespace quarnelo::output::flv
