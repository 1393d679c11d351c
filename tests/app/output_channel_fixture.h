// The fixture of the output tests over the control channel of a real engine (recordings, live
// streams, the replay buffer): the preview to encode from, a tone in the program mix, the output
// requests, and what ffprobe says of the files they leave.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scene_channel_fixture.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/pulse_server.h"
#include "support/rtmp_peers.h"

namespace quarnelo::test {

// The engines of an output test program run beside one private sound server.
inline ::testing::Environment* const kOutputSoundServer =
    ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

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
  void TearDown() override {
    tone_.reset();
    SceneChannelTest::TearDown();
  }

  // A 1 kHz sine at half scale played into the "speakers" device and a mixer track capturing it;
  // returns the track's id once the program mix carries the sine (its peak near -6 dB).
  std::string PlayTone(TestClient& client) {
    PulseServer* sound = PulseServerEnvironment::server();
    EXPECT_NE(sound, nullptr) << "the sound server did not start";
    if (sound == nullptr) return "";
    tone_ = std::make_unique<SinePlayer>(*sound, "speakers", 0.5f, 1000.0);
    control::Request add;
    add.mutable_add_audio_track()->set_kind(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT);
    add.mutable_add_audio_track()->set_device_id("system-output:speakers");
    const std::string track = Ok(client, add).add_audio_track().track().track_id();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<control::Envelope> levels = client.AwaitEvent(control::Event::kAudioLevels, 5s);
      if (levels.ok() && levels->event().audio_levels().master_peak_db() > -8.0) return track;
    }
    ADD_FAILURE() << "the tone never reached the program mix";
    return track;
  }

  // The `index`-th sound stream of `file` is AAC LC, 48 kHz stereo, and carries PlayTone's sine at
  // its level (RMS -9.03 dB) and pitch.
  static void ExpectTone(const fs::path& file, int index) {
    SCOPED_TRACE("sound stream " + std::to_string(index));
    auto audio = Probe(file, "stream=codec_name,profile,sample_rate,channels",
                       "a:" + std::to_string(index));
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["profile"], "LC");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], "2");
    const std::vector<float> samples = DecodeAudio(file, index);
    ASSERT_GT(samples.size(), 48000u) << "half a second of sound at least";
    EXPECT_NEAR(Measure(samples).rms_db, -9.03, 1.5);
    EXPECT_NEAR(SineFrequency(samples), 1000.0, 20.0);
  }

  // The number of sound streams in `file`.
  static std::size_t SoundStreams(const fs::path& file) {
    const std::string listed = ProbeFile(file, "stream=index", "a");
    std::size_t count = 0;
    for (std::size_t at = listed.find("index="); at != std::string::npos;
         at = listed.find("index=", at + 1)) {
      ++count;
    }
    return count;
  }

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
  // Stops an output and returns the engine's answer (true when it stopped one). A stop answers
  // once the encoder drained what it had queued, up to 6 pictures and 5 s of sound per stream; a
  // machine loaded far past its cores keeps that queue full and stretches the drain beyond any
  // fixed bound (25 s at a load of 170 on 8 cores), while a stop that hangs stops encoding. So the
  // wait gives up only once the engine's encode threads went half a minute without processor time.
  bool StopOutput(TestClient& client, const std::string& output_id) {
    Result<std::string> id = client.SendRequest(Stop(output_id));
    EXPECT_TRUE(id.ok());
    if (!id.ok()) return false;
    std::optional<Result<control::Envelope>> reply;
    // Any change of the encode threads' time counts: the drained session's thread ends and takes
    // its time with it.
    if (!EventuallyWhileProgressing(
            [&] {
              reply.emplace(client.AwaitResponse(*id, 1s));
              return reply->ok() || reply->error().code != "test_client.timeout";
            },
            [&] { return EncodeCpuSeconds(); }, 30s)) {
      ADD_FAILURE() << "the stop went unanswered while nothing was encoded";
      return false;
    }
    if (!reply->ok()) {
      ADD_FAILURE() << reply->error().code;
      return false;
    }
    EXPECT_EQ((*reply)->response().error().code(), control::ERROR_CODE_OK);
    return (*reply)->response().stop_output().stopped();
  }
  // The processor time the engine's encode session threads have used so far.
  double EncodeCpuSeconds() const {
    const fs::path tasks = "/proc/" + std::to_string(engine_->pid()) + "/task";
    double seconds = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name == "output-encode") seconds += TaskCpuSeconds((task.path() / "stat").string());
    }
    return seconds;
  }
  static control::Request ListOutputs() {
    control::Request request;
    request.mutable_get_outputs();
    return request;
  }
  fs::path Recordings() const { return workspace_ / "recordings"; }
  // Lets the outputs run until `until`, taking whatever the engine sends meanwhile (audio levels
  // arrive twenty times a second): a client that stops reading is disconnected once its queue
  // fills.
  static void RunUntil(TestClient& client, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      Discard(client);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<SinePlayer> tone_;
};

}  // namespace quarnelo::test
