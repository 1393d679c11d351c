/*
 * Builds message payloads by putting a short fixed head in front of bytes that are already
 * encoded; only the metadata body is serialised here, as AMF0 values. The two sequence headers
 * carry the decoder setup for the frame bodies of the same kind, so a receiver needs them before
 * the first frame. Inputs are copied as they are, and the functions share no state.
 */
#include "output/flv.h"

#include "output/amf0.h"

namespace quarnelo::output::flv {
namespace {

// Gives the MPEG-4 sampling frequency index, in which 3 is the entry for 48,000 Hz.
std::uint8_t SamplingFrequencyIndex(std::uint32_t sample_rate) {
  switch (sample_rate) {
    case 96000: return 0;
    case 88200: return 1;
    case 64000: return 2;
    case 44100: return 4;
    case 32000: return 5;
    default: return 3;
  }
}

// Reserves the exact size, so the result takes one allocation; an empty body leaves just the head.
std::vector<std::uint8_t> Prefixed(std::initializer_list<std::uint8_t> head, ByteSpan body) {
  std::vector<std::uint8_t> out;
  out.reserve(head.size() + body.size());
  out.insert(out.end(), head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> BuildAacSequenceHeader(std::uint32_t sample_rate, int channels) {
  constexpr std::uint8_t kAacLc = 2;
  const std::uint8_t index = SamplingFrequencyIndex(sample_rate);
  const auto channel_config = static_cast<std::uint8_t>(channels & 0x0F);
  // The two bytes pack 5 bits of object type, 4 of rate index and 4 of channels, then three zero
  // bits. 48,000 Hz stereo gives 0x11 0x90; 44,100 Hz stereo gives 0x12 0x10.
  return {0xAF, 0x00, static_cast<std::uint8_t>((kAacLc << 3) | (index >> 1)),
          static_cast<std::uint8_t>(((index & 1) << 7) | (channel_config << 3))};
}

std::vector<std::uint8_t> BuildAacFrame(ByteSpan frame) { return Prefixed({0xAF, 0x01}, frame); }

std::vector<std::uint8_t> BuildAvcSequenceHeader(ByteSpan record) {
  return Prefixed({0x17, 0x00, 0x00, 0x00, 0x00}, record);
}

std::vector<std::uint8_t> BuildAvcFrame(ByteSpan avcc, bool keyframe,
                                        std::int32_t composition_time_ms) {
  // Going through unsigned keeps the two's complement bits for the shifts: 40 ms becomes 00 00 28,
  // -1 becomes FF FF FF.
  const auto cts = static_cast<std::uint32_t>(composition_time_ms);
  return Prefixed({static_cast<std::uint8_t>(keyframe ? 0x17 : 0x27), 0x01,
                   static_cast<std::uint8_t>(cts >> 16), static_cast<std::uint8_t>(cts >> 8),
                   static_cast<std::uint8_t>(cts)},
                  avcc);
}

std::vector<std::uint8_t> BuildOnMetaData(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t frames_per_second,
                                          std::uint32_t video_kbps, std::uint32_t sample_rate,
                                          std::uint32_t channels, std::uint32_t audio_kbps) {
  using rtmp::AmfValue;
  rtmp::AmfPropertyList properties;
  properties.reserve(11);
  properties.push_back({"width", AmfValue(static_cast<double>(width))});
  properties.push_back({"height", AmfValue(static_cast<double>(height))});
  properties.push_back({"framerate", AmfValue(static_cast<double>(frames_per_second))});
  // The same codec numbers as in the frame heads: 7 is the low nibble of 0x17, and 10 the high
  // nibble of 0xAF.
  properties.push_back({"videocodecid", AmfValue(7.0)});
  properties.push_back({"videodatarate", AmfValue(static_cast<double>(video_kbps))});
  properties.push_back({"audiocodecid", AmfValue(10.0)});
  properties.push_back({"audiodatarate", AmfValue(static_cast<double>(audio_kbps))});
  properties.push_back({"audiosamplerate", AmfValue(static_cast<double>(sample_rate))});
  properties.push_back({"audiochannels", AmfValue(static_cast<double>(channels))});
  properties.push_back({"stereo", AmfValue(channels == 2)});
  properties.push_back({"encoder", AmfValue(kEncoderName)});
  std::vector<std::uint8_t> out;
  out.reserve(320);
  // Order matters: the command comes first, then the name the data is stored under, then the data
  // itself.
  AmfValue("@setDataFrame").Encode(out);
  AmfValue("onMetaData").Encode(out);
  AmfValue::EcmaArray(std::move(properties)).Encode(out);
  return out;
}

}  // namespace quarnelo::output::flv
