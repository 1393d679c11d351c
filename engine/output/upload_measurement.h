// The result of an upload measurement against an RTMP ingest.
#pragma once

#include <cstdint>

namespace quarnelo::output {

struct UploadMeasurement {
  std::uint32_t upload_kbps = 0;  // measured upload rate, kilobits (1,000 bits) per second
  std::uint64_t duration_ms = 0;  // how long the measurement sent data
  std::uint64_t bytes_sent = 0;   // bytes handed to the connection, chunk headers included
};

}  // namespace quarnelo::output
