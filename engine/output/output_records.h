// Value types the outputs share with the engine application: what a caller asks of an output's
// encoders, and the result of an upload measurement.
//
// Thread-safety: plain copyable values with no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace quarnelo::output {

// What a caller asks of an output's encoders. Codec and rate-control numbers are the control
// protocol's VideoCodec and RateControl values.
struct EncoderSettings {
  std::uint32_t codec = 1;         // 1 H.264, 2 HEVC
  std::string encoder_id;          // an identifier the encoder catalog lists, or empty
  std::uint32_t bitrate_kbps = 6000;  // kilobits (1,000 bits) per second; 0 takes the kind's default
  std::uint32_t rate_control = 1;  // 0 unspecified, 1 constant, 2 variable bit rate
  std::uint32_t keyframe_interval_seconds = 2;  // 0 means 2 s (applied by the encode session)
  std::uint32_t audio_bitrate_kbps = 160;       // 0 means 160 (applied by the encode session)
  std::uint32_t output_width = 0;       // 0 takes the canvas width
  std::uint32_t output_height = 0;      // 0 takes the canvas height
  std::uint32_t frames_per_second = 0;  // 0 takes the canvas rate
};

// The result of an upload measurement against an RTMP ingest.
struct UploadMeasurement {
  std::uint32_t upload_kbps = 0;  // measured upload rate, kilobits (1,000 bits) per second
  std::uint64_t duration_ms = 0;  // how long the measurement sent data
  std::uint64_t bytes_sent = 0;   // bytes handed to the connection, chunk headers included
};

}  // namespace quarnelo::output
