// Live streams and the replay buffer over the control channel of a real engine with a test-pattern
// preview and a tone in the mix: a stream to nginx with its RTMP module (its states and statistics as events, the
// server's recording checked with ffprobe, no log showing the URL's token or the key), a replay
// saved and checked with ffprobe, the refusals a client can meet (an upload measurement against a
// scripted server keeping a second one and a stream start out), and a shutdown while one stream
// sends and another hangs in its handshake.
#include <atomic>
#include <regex>
#include <thread>

#include "output_channel_fixture.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"

namespace quarnelo::test {
namespace {

using StreamChannelTest = OutputChannelTest;

std::optional<control::OutputInfo> Find(const google::protobuf::RepeatedPtrField<control::OutputInfo>& outputs,
                                        const std::string& id) {
  for (const control::OutputInfo& output : outputs) {
    if (output.output_id() == id) return output;
  }
  return std::nullopt;
}

// Takes OutputsChanged events until one lists `id` in `state`; the output as listed then.
std::optional<control::OutputInfo> AwaitState(TestClient& client, const std::string& id,
                                              control::OutputState state,
                                              std::chrono::milliseconds wait = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Result<control::Envelope> event = client.AwaitEvent(control::Event::kOutputsChanged, left);
    if (event.failed()) return std::nullopt;
    auto listed = Find(event->event().outputs_changed().outputs(), id);
    if (listed && listed->state() == state) return listed;
  }
  return std::nullopt;
}

// Takes OutputsChanged events until one no longer lists `id`.
bool AwaitGone(TestClient& client, const std::string& id) {
  for (;;) {
    Result<control::Envelope> event = client.AwaitEvent(control::Event::kOutputsChanged, 10s);
    if (event.failed()) return false;
    if (!Find(event->event().outputs_changed().outputs(), id)) return true;
  }
}

// A keyframe every second at 30 pictures a second: short files still show several.
control::EncoderSettings KeyframeEverySecond() {
  control::EncoderSettings settings;
  settings.set_keyframe_interval_seconds(1);
  return settings;
}

TEST_F(StreamChannelTest, StreamsTheProgramToAnIngestUntilStopped) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr) << "nginx with the RTMP module did not start";
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default"));
  StartPreview(client, 320, 180, 30);
  PlayTone(client);

  const std::string token = "tok-7391-secret";
  const std::string key = "sk-live-2604-secret";
  const std::string url = nginx->Url() + "?token=" + token;
  const control::OutputInfo started =
      Ok(client, Stream(url, key, KeyframeEverySecond())).start_stream().output();
  EXPECT_EQ(started.kind(), control::OUTPUT_KIND_RTMP);
  EXPECT_EQ(started.state(), control::OUTPUT_STATE_STARTING);
  EXPECT_EQ(started.display_name(), "Live stream");
  EXPECT_EQ(started.destination(), url);  // as given, without the key
  EXPECT_EQ(started.settings().rate_control(), control::RATE_CONTROL_CONSTANT_BITRATE);
  EXPECT_EQ(started.settings().bitrate_kbps(), 6000u);
  EXPECT_EQ(started.settings().output_width(), 320u);
  EXPECT_EQ(started.stats().frames_encoded(), 0u);

  const auto active = AwaitState(client, started.output_id(), control::OUTPUT_STATE_ACTIVE);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->last_error(), "");

  bool sending = false;
  while (!sending) {
    Result<control::Envelope> stats = client.AwaitEvent(control::Event::kOutputStats, 10s);
    ASSERT_TRUE(stats.ok()) << "no statistics with a video rate";
    const control::OutputStatsUpdate& update = stats->event().output_stats();
    sending = update.output_id() == started.output_id() && update.stats().video_bitrate_kbps() > 0;
  }
  const auto listed = Find(Ok(client, ListOutputs()).get_outputs().outputs(), started.output_id());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->state(), control::OUTPUT_STATE_ACTIVE);
  EXPECT_GT(listed->stats().frames_encoded(), 0u);
  EXPECT_EQ(listed->stats().reconnects(), 0u);
  EXPECT_EQ(Refused(client, MeasureUpload(url, key)).message(),
            "An upload measurement cannot run during a live stream");

  // Until nginx has recorded more than two key frames' worth: a loaded machine renders and
  // encodes fewer frames a second than asked.
  ASSERT_TRUE(Eventually([&] {
    RunUntil(client, std::chrono::steady_clock::now() + 250ms);  // between two probes
    const std::vector<fs::path> recorded = nginx->RecordedFiles();
    return recorded.size() == 1 && ProbePackets(recorded[0], "v").times.size() > 60;
  }, 120s));
  EXPECT_TRUE(Ok(client, Stop(started.output_id())).stop_output().stopped());
  EXPECT_TRUE(AwaitGone(client, started.output_id()));
  EXPECT_FALSE(Ok(client, Stop(started.output_id())).stop_output().stopped());
  EXPECT_EQ(StopEngine(), 0);

  // nginx closes its file once it has seen the publisher go.
  std::vector<fs::path> files;
  EXPECT_TRUE(Eventually([&] {
    files = nginx->RecordedFiles();
    return files.size() == 1 && Probe(files[0], "format=duration").count("duration") == 1;
  }));
  ASSERT_EQ(files.size(), 1u);
  auto video = Probe(files[0], "stream=codec_name,profile,width,height", "v");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "Main");
  EXPECT_EQ(video["width"], "320");
  EXPECT_EQ(video["height"], "180");
  ExpectTone(files[0], 0);  // the program mix
  const Packets packets = ProbePackets(files[0], "v");
  ASSERT_GT(packets.times.size(), 30u);  // two keyframes at least, on a loaded machine too
  EXPECT_EQ(packets.keyframes, KeyframesEvery(packets, 30));

  for (const Json& record : LogRecords()) {
    const std::string text = record.dump();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

TEST_F(StreamChannelTest, TheReplayBufferSavesItsLastSecondsIntoTheRecordingsFolder) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default"));
  StartPreview(client, 320, 180, 30);
  PlayTone(client);

  const control::OutputInfo replay =
      Ok(client, ReplayBuffer(5, KeyframeEverySecond())).start_replay_buffer().output();
  const auto started_at = std::chrono::steady_clock::now();
  EXPECT_EQ(replay.kind(), control::OUTPUT_KIND_REPLAY_BUFFER);
  EXPECT_EQ(replay.state(), control::OUTPUT_STATE_ACTIVE);
  EXPECT_EQ(replay.display_name(), "Replay buffer");
  EXPECT_EQ(replay.destination(), "");
  EXPECT_EQ(replay.settings().rate_control(), control::RATE_CONTROL_VARIABLE_BITRATE);
  EXPECT_EQ(replay.settings().bitrate_kbps(), 12000u);
  EXPECT_EQ(Refused(client, ReplayBuffer(30)).message(), "The replay buffer is already running");
  EXPECT_EQ(Refused(client, SaveReplay("not-the-replay")).message(),
            "The replay buffer is not running");

  RunUntil(client, started_at + 3s);
  const std::string name = Ok(client, SaveReplay(replay.output_id())).save_replay().file_name();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(replay-\d{8}-\d{6}\.mp4)"))) << name;
  const fs::path saved = Recordings() / name;
  ASSERT_TRUE(fs::exists(saved));

  EXPECT_TRUE(Ok(client, Stop(replay.output_id())).stop_output().stopped());
  EXPECT_EQ(Refused(client, SaveReplay("")).message(), "The replay buffer is not running");
  EXPECT_EQ(StopEngine(), 0);

  auto video = Probe(saved, "stream=codec_name,profile,width,height", "v");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], "320");
  const Packets packets = ProbePackets(saved, "v");
  ASSERT_FALSE(packets.times.empty());
  EXPECT_LT(packets.times.front(), 0.05);
  EXPECT_EQ(packets.keyframes, KeyframesEvery(packets, 30));
  const double duration = std::stod(Probe(saved, "format=duration")["duration"]);
  EXPECT_GT(duration, 0.9);
  EXPECT_LT(duration, wall + 0.3);
  ExpectTone(saved, 0);  // the program mix
}

TEST_F(StreamChannelTest, RefusalsAndAMeasurementThatKeepsOthersOut) {
  std::atomic<bool> measuring{false};
  FakeRtmpServer ingest([&](FakeRtmpConnection& connection) {
    measuring = true;
    if (!connection.ServePublishSession()) return;
    while (connection.ReadSome(64 * 1024, 10s)) {
    }
  });
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(ingest.port()) + "/live";
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();

  control::EncoderSettings hevc;
  hevc.set_codec(control::VIDEO_CODEC_HEVC);
  struct Case {
    const char* name;
    control::Request request;
    const char* message;
  };
  const std::vector<Case> before_preview = {
      {"stream", Stream(url, "key"), "No preview session is running to stream from"},
      {"replay buffer", ReplayBuffer(30), "No preview session is running to buffer from"},
      {"save", SaveReplay(""), "The replay buffer is not running"},
  };
  for (const Case& c : before_preview) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refused(client, c.request).message(), c.message);
  }

  StartPreview(client, 320, 180, 30);
  const std::string long_key(65'536, 'k');
  const std::vector<Case> refused = {
      {"another scheme", Stream("http://127.0.0.1/live", "key"), "Only rtmp:// URLs are supported"},
      {"credentials in the URL", Stream("rtmp://u:p@127.0.0.1/live", "key"),
       "Only rtmp:// URLs are supported"},
      {"no key", Stream(url, ""), "A stream key is required"},
      {"key past an AMF0 string", Stream(url, long_key), "The stream key is too long"},
      {"HEVC stream", Stream(url, "key", hevc), "Live streams and the replay buffer carry H.264 only"},
      {"HEVC replay", ReplayBuffer(30, hevc), "Live streams and the replay buffer carry H.264 only"},
      {"measure another scheme", MeasureUpload("ftp://127.0.0.1/live", "key"),
       "Only rtmp:// URLs are supported"},
      {"measure without a key", MeasureUpload(url, ""), "A stream key is required"},
      {"measure a key past an AMF0 string", MeasureUpload(url, long_key), "The stream key is too long"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refused(client, c.request).message(), c.message);
  }
  EXPECT_EQ(Ok(client, ListOutputs()).get_outputs().outputs_size(), 0);
  EXPECT_EQ(ingest.finished(), 0);  // no refused request reached the server

  // While one client's measurement holds the ingest, another's measurement and stream are refused.
  TestClient other = Connected();
  Result<std::string> measurement = client.SendRequest(MeasureUpload(url, "probe-key"));
  ASSERT_TRUE(measurement.ok());
  ASSERT_TRUE(Eventually([&] { return measuring.load(); }));
  EXPECT_EQ(Refused(other, MeasureUpload(url, "probe-key")).message(),
            "A stream is starting or an upload measurement is already running");
  EXPECT_EQ(Refused(other, Stream(url, "stream-key")).message(),
            "An upload measurement is already using the ingest");
  Result<control::Envelope> measured = client.AwaitResponse(*measurement, 30s);
  ASSERT_TRUE(measured.ok()) << measured.error().code;
  const control::Response& answer = measured->response();
  EXPECT_EQ(answer.error().code(), control::ERROR_CODE_OK) << answer.error().message();
  EXPECT_GT(answer.measure_upload().upload_kbps(), 0u);
  EXPECT_LE(answer.measure_upload().upload_kbps(), 12000u);
  EXPECT_GT(answer.measure_upload().bytes_sent(), 0u);
  EXPECT_GE(answer.measure_upload().duration_ms(), 4000u);
  EXPECT_EQ(Ok(other, ListOutputs()).get_outputs().outputs_size(), 0);
  EXPECT_EQ(StopEngine(), 0);
}

// One stream sends to nginx, another waits for a handshake that never comes: the shutdown ends
// both, the second by its abort long before the handshake's own 10 s bound, and nginx keeps a
// playable recording of the first.
TEST_F(StreamChannelTest, AShutdownWhileStreamingEndsEveryStream) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr) << "nginx with the RTMP module did not start";
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> greeted{false};
  std::atomic<bool> closed{false};
  Clock::time_point greeted_at, closed_at;
  FakeRtmpServer silent([&](FakeRtmpConnection& connection) {
    if (!connection.ReadExact(1537, 10s)) return;  // C0 and C1, never answered
    greeted_at = Clock::now();
    greeted = true;
    if (connection.WaitForClose(30s)) {
      closed_at = Clock::now();
      closed = true;
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default"));
  StartPreview(client, 320, 180, 30);

  const control::OutputInfo sending = Ok(client, Stream(nginx->Url(), "sending")).start_stream().output();
  ASSERT_TRUE(AwaitState(client, sending.output_id(), control::OUTPUT_STATE_ACTIVE));
  const std::string hanging_url = "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live";
  Ok(client, Stream(hanging_url, "hanging"));
  ASSERT_TRUE(Eventually([&] { return greeted.load(); }, 30s));
  RunUntil(client, std::chrono::steady_clock::now() + 1500ms);

  EXPECT_EQ(StopEngine(), 0);
  ASSERT_TRUE(Eventually([&] { return closed.load(); }, 30s));
  EXPECT_LT(closed_at - greeted_at, 9s);

  std::vector<fs::path> files;
  EXPECT_TRUE(Eventually([&] {
    files = nginx->RecordedFiles();
    return files.size() == 1 && Probe(files[0], "format=duration").count("duration") == 1;
  }));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Probe(files[0], "stream=codec_name", "v")["codec_name"], "h264");
  EXPECT_GT(ProbePackets(files[0], "v").times.size(), 10u);
}

}  // namespace
}  // namespace quarnelo::test
