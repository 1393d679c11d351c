// The fixture of the output tests over the control channel of a real engine (recordings, live
// streams, the replay buffer): the preview to encode from, the output requests, and what ffprobe
// says of the files they leave.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scene_channel_fixture.h"
#include "support/rtmp_peers.h"

namespace quarnelo::test {

// ffprobe's "key=value" lines of one stream (or of the format) as a map.
inline std::map<std::string, std::string> Probe(const fs::path& file, const std::string& entries,
                                                const std::string& select = "") {
  std::map<std::string, std::string> values;
  std::istringstream lines(ProbeFile(file, entries, select));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The times of the packets of one stream, and which of them are keyframes.
struct Packets {
  std::vector<double> times;
  std::vector<double> keyframes;
};
inline Packets ProbePackets(const fs::path& file, const std::string& select) {
  Packets packets;
  std::istringstream lines(ProbeFile(file, "packet=pts_time,flags", select));
  double time = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) {
      time = std::stod(line.substr(9));
      packets.times.push_back(time);
    } else if (line.rfind("flags=", 0) == 0 && line.find('K') != std::string::npos) {
      packets.keyframes.push_back(time);
    }
  }
  return packets;
}

// The keyframes a file must have when the encoder makes one every `interval` pictures, the first
// one included. A loaded machine composes fewer pictures than the rate, so they are counted, not
// timed.
inline std::vector<double> KeyframesEvery(const Packets& packets, std::size_t interval) {
  std::vector<double> expected;
  for (std::size_t i = 0; i < packets.times.size(); i += interval) {
    expected.push_back(packets.times[i]);
  }
  return expected;
}

class OutputChannelTest : public SceneChannelTest {
 protected:
  void StartPreview(TestClient& client, std::uint32_t width, std::uint32_t height,
                    std::uint32_t fps) {
    control::Request start;
    start.mutable_start_preview()->set_width(width);
    start.mutable_start_preview()->set_height(height);
    start.mutable_start_preview()->set_frames_per_second(fps);
    Ok(client, start);
  }
  static control::Request Record(const std::string& name, const control::EncoderSettings& settings = {}) {
    control::Request request;
    request.mutable_start_recording()->set_file_name(name);
    *request.mutable_start_recording()->mutable_settings() = settings;
    return request;
  }
  static control::Request Stream(const std::string& url, const std::string& key,
                                 const control::EncoderSettings& settings = {}) {
    control::Request request;
    request.mutable_start_stream()->set_server_url(url);
    request.mutable_start_stream()->set_stream_key(key);
    *request.mutable_start_stream()->mutable_settings() = settings;
    return request;
  }
  static control::Request ReplayBuffer(std::uint32_t seconds,
                                       const control::EncoderSettings& settings = {}) {
    control::Request request;
    request.mutable_start_replay_buffer()->set_seconds(seconds);
    *request.mutable_start_replay_buffer()->mutable_settings() = settings;
    return request;
  }
  static control::Request SaveReplay(const std::string& output_id) {
    control::Request request;
    request.mutable_save_replay()->set_output_id(output_id);
    return request;
  }
  static control::Request MeasureUpload(const std::string& url, const std::string& key) {
    control::Request request;
    request.mutable_measure_upload()->set_server_url(url);
    request.mutable_measure_upload()->set_stream_key(key);
    return request;
  }
  static control::Request Stop(const std::string& output_id) {
    control::Request request;
    request.mutable_stop_output()->set_output_id(output_id);
    return request;
  }
  static control::Request ListOutputs() {
    control::Request request;
    request.mutable_get_outputs();
    return request;
  }
  fs::path Recordings() const { return workspace_ / "recordings"; }
};

}  // namespace quarnelo::test
