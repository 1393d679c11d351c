// Live streams and the replay buffer of the output manager on the engine's own encoders, against
// real peers: nginx with its RTMP module (what it recorded, checked with ffprobe; a server that
// comes up after the stream; a taken key; a killed and restarted server; an upload measurement) and ffprobe listening as the server (both
// streams and the encoder name of the metadata); a saved replay checked with ffprobe. The program
// is played into the manager's taps about three times faster than real time, on a timeline the
// test keeps.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "output/output_manager.h"
#include "output_manager_fixture.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"
#include "support/log_capture.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using namespace std::chrono_literals;

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr unsigned kFps = 30;

// The packets of one stream of a file ("v:0", "a:0"): (presentation time in seconds, key frame).
struct Packet {
  double time;
  bool key;
};
std::vector<Packet> Packets(const fs::path& file, const std::string& select) {
  const std::string packets = test::RunForOutput(
      {"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "packet=pts_time,flags",
       "-of", "csv=p=0", file.string()}).value_or("");
  std::vector<Packet> out;
  std::istringstream lines(packets);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.push_back({std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
  }
  return out;
}
std::vector<Packet> VideoPackets(const fs::path& file) { return Packets(file, "v:0"); }

// The indices of the key frames among `packets`.
std::vector<std::size_t> KeyFrames(const std::vector<Packet>& packets) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].key) keys.push_back(i);
  }
  return keys;
}

std::string FirstVideoPacket(const fs::path& file) {
  return test::ProbeFile(file, "packet=flags", "v:0").substr(0, 16);
}

void ExpectH264AndAac(const fs::path& file) {
  const std::string streams =
      test::ProbeFile(file, "stream=codec_name,profile,width,height,sample_rate,channels");
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("profile=Main"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
  EXPECT_NE(streams.find("height=180"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_rate=48000"), std::string::npos) << streams;
  EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
  EXPECT_NE(FirstVideoPacket(file).find("flags=K"), std::string::npos) << file;
}

// The one recording of `nginx` that is neither a refused publisher's (empty) nor set aside
// (".old"); an empty path when there is not exactly one.
fs::path Recording(const test::NginxRtmpServer& nginx) {
  std::vector<fs::path> files = nginx.RecordedFiles();
  std::erase_if(files, [](const fs::path& f) {
    return f.extension() == ".old" || fs::file_size(f) == 0;
  });
  return files.size() == 1 ? files[0] : fs::path();
}

// Whether `file` holds a program played up to `end` seconds of the stream's clock: its last
// picture, and sound to within 0.1 s of the end (see ExpectOneClock).
bool Reaches(const fs::path& file, double end) {
  if (file.empty()) return false;
  const std::vector<Packet> video = Packets(file, "v:0");
  const std::vector<Packet> audio = Packets(file, "a:0");
  return !video.empty() && video.back().time >= end - 1.0 / kFps - 0.002 && !audio.empty() &&
         audio.back().time >= end - 0.1;
}

// What nginx recorded of one connection, whose program was played up to `end` seconds of the
// stream's clock (nginx keeps the times it is sent): pictures from a key frame for at least
// `seconds`, and pictures and sound that both end where the program ended.
void ExpectOneClock(const fs::path& file, double seconds, double end) {
  SCOPED_TRACE(file.filename().string());
  const std::vector<Packet> video = Packets(file, "v:0");
  const std::vector<Packet> audio = Packets(file, "a:0");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(video.front().key);
  EXPECT_GE(video.back().time - video.front().time + 1.0 / kFps, seconds - 0.5);
  // Sound does not wait for a key frame: it starts no later than the pictures and runs as long.
  EXPECT_LE(audio.front().time, video.front().time + 0.1);
  // The last picture is the program's last, at its own time (whole milliseconds on the wire). The
  // last sound starts within 0.1 s before the end: the AAC encoder holds back the short remainder
  // and one frame more (64 ms at most), which a stopped stream or a killed server never gets.
  EXPECT_NEAR(video.back().time, end - 1.0 / kFps, 0.002);
  EXPECT_LE(audio.back().time, end);
  EXPECT_GE(audio.back().time, end - 0.1);
}

class StreamPeersTest : public testing::OutputManagerFixture {
 protected:
  void SetUp() override {
    OutputManagerFixture::SetUp();
    if (!test::HaveProgram("ffprobe")) GTEST_SKIP() << "no ffprobe";
    auto canvas = platform::Texture::Create(platform::TextureFormat::kBgra8, 320, 180, "c", "c");
    ASSERT_TRUE(canvas.ok());
    canvas_ = std::move(canvas).value();
    tone_.resize(audio::kBlockSamples);
    for (std::size_t i = 0; i < tone_.size(); i += 2) {
      tone_[i] = tone_[i + 1] = (i / 2 % 48 < 24) ? 0.2f : -0.2f;  // 1 kHz square wave
    }
  }
  // The engine's own encoders, on the test's timeline.
  void Make(StreamOptions streams = {}) {
    OutputManagerOptions options = Options(/*monitor_period_ms=*/200);
    options.backends = {};
    options.counter = [this] { return now_.load(); };
    options.streams = streams;
    Create(std::move(options));
    manager_->SetCanvas(320, 180, kFps, device_.get());
  }

  // `seconds` of program (a picture that changes every frame, a tone) into the taps, frame by
  // frame on the test's timeline, a picture every 10 ms. A loaded machine's encoder may refuse
  // some of the pictures; their sound still goes out.
  void Play(double seconds) {
    const int frames = static_cast<int>(seconds * kFps);
    audio::AudioMixBlock block;
    block.program = tone_.data();
    block.program_count = tone_.size();
    for (int i = 0; i < frames; ++i) {
      const std::int64_t now = now_.fetch_add(kNanos / kFps) + kNanos / kFps;
      std::fill(canvas_->data(), canvas_->data() + canvas_->size_bytes(),
                static_cast<std::uint8_t>(frame_++ * 7));
      manager_->OnVideoFrame(canvas_.get(), now, kNanos);
      // The audio tap stamps blocks by their samples: keep them level with the pictures.
      while (static_cast<std::int64_t>(audio_blocks_ * audio::kBlockFrames) * kNanos /
                 audio::kEngineSampleRate < now - audio_start_) {
        manager_->OnAudio(block);
        ++audio_blocks_;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Plays until `done` holds (at most `seconds` of program).
  template <typename Predicate>
  bool PlayUntil(Predicate done, double seconds = 10.0) {
    for (double played = 0; played < seconds; played += 0.2) {
      if (done()) return true;
      Play(0.2);
    }
    return done();
  }
  bool PlayUntil(const std::string& id, OutputState state) {
    return PlayUntil([&] { return State(id) == state; });
  }

  // Whether a statistics report since the last ClearStatistics showed video sent.
  bool VideoSent() {
    std::lock_guard guard(mutex_);
    return std::any_of(stats_.begin(), stats_.end(),
                       [](const OutputSnapshot& s) { return s.video_bitrate_kbps > 0; });
  }
  void ClearStatistics() {
    std::lock_guard guard(mutex_);
    stats_.clear();
  }
  // What a failed wait on stream `id` shows: its listing and the reports since ClearStatistics.
  std::string Describe(const std::string& id) {
    std::ostringstream text;
    if (const auto listed = Listed(id)) {
      text << "state " << static_cast<int>(listed->state) << ", " << listed->frames_encoded
           << " frames encoded, " << listed->frames_dropped << " dropped, " << listed->bytes_written
           << " bytes encoded, " << listed->reconnects
           << " reconnects, last error \"" << listed->last_error << "\"";
    }
    std::lock_guard guard(mutex_);
    text << "; reports (video kbps/audio kbps/queue):";
    for (const OutputSnapshot& s : stats_) {
      if (s.output_id == id) {
        text << " " << s.video_bitrate_kbps << "/" << s.audio_bitrate_kbps << "/" << s.encoder_queue;
      }
    }
    return text.str();
  }

  // Waits until stream `id` has sent what it was given: over its last three statistics reports
  // (400 ms or more) its send queue was empty and its encoders produced nothing more. A stream
  // drops what is still queued when it stops, a killed server loses what it was not yet sent, and
  // on a loaded machine the encoder can be more than a second of program behind the taps.
  bool AwaitSent(const std::string& id) {
    ClearStatistics();
    return Eventually([&] {
      std::lock_guard guard(mutex_);
      std::vector<OutputSnapshot> reports;
      std::copy_if(stats_.begin(), stats_.end(), std::back_inserter(reports),
                   [&](const OutputSnapshot& s) { return s.output_id == id; });
      if (reports.size() < 3) return false;
      return std::all_of(reports.end() - 3, reports.end(), [&](const OutputSnapshot& s) {
        return s.encoder_queue == 0 && s.bytes_written == reports.back().bytes_written;
      });
    }, 30s);
  }

  // Ends the program of stream `id` with a fifth of a second whose pictures its encoder takes
  // all, and waits (30 s at most) until `nginx` has recorded it. Returns where the program ended
  // on the stream's clock; nothing when the stream never settled or every piece lost a picture.
  // Played at three times real time, a stall of the encoder's thread costs pictures while their
  // sound goes on: beside 16 busy loops the last 0.8 s of pictures of a connection went missing.
  // A piece played once everything before it was sent fits the encoder's six frames; should a
  // picture be refused all the same, another piece follows. The wait is on the recording itself:
  // a stream whose encoder produced nothing for half a second may still hold pictures.
  std::optional<double> PlayLastPiece(const std::string& id, const test::NginxRtmpServer& nginx) {
    for (int piece = 0; piece < 10; ++piece) {
      if (!AwaitSent(id)) return std::nullopt;
      const std::uint64_t dropped = Listed(id)->frames_dropped;
      Play(0.2);
      const double end = Played();
      bool refused = false;
      // A recording that never gets there shows how in the judgement that follows.
      (void)Eventually([&] {
        refused = Listed(id)->frames_dropped != dropped;
        return refused || Reaches(Recording(nginx), end);
      }, 30s);
      if (!refused) return end;
    }
    return std::nullopt;
  }

  // Seconds of program played since the stream's first picture: its clock's time.
  double Played() const { return static_cast<double>(now_.load() - audio_start_) / kNanos; }

  std::optional<OutputState> State(const std::string& id) {
    auto listed = Listed(id);
    return listed ? std::optional(listed->state) : std::nullopt;
  }

  // Starts a stream and waits for its first connection. Nothing is played meanwhile, so the
  // stream's timeline and the test's sound both start at the current time.
  OutputSnapshot Stream(const std::string& url, const std::string& key) {
    auto started = manager_->StartStream(url, key, {});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().code);
    if (!started.ok()) return {};
    EXPECT_TRUE(
        Eventually([&] { return State(started->output_id) == OutputState::kActive; }, 30s));
    audio_start_ = now_.load();
    audio_blocks_ = 0;
    return started.value();
  }

  std::unique_ptr<platform::Texture> canvas_;
  std::vector<float> tone_;
  std::atomic<std::int64_t> now_{kNanos};
  std::int64_t audio_start_ = kNanos;
  std::uint64_t audio_blocks_ = 0;
  int frame_ = 0;
};

// A stream started while nginx is down, on an engine whose counter is an hour past zero: the taps
// feed it while its attempts fail. Once nginx is up: six seconds recorded as H.264 Main from a key
// frame with key frames every 2 s and AAC at 48 kHz stereo, pictures and sound on the stream's
// clock for the whole connected time; statistics with both rates; a second publisher of the key is refused
// by name; nginx killed: reconnecting with one reconnect; restarted: active again and a new
// recording that starts with both sequence headers and a key frame and keeps the same clock. No
// log shows the URL's query token.
TEST_F(StreamPeersTest, NginxRecordsAStreamStartedBeforeItAcrossAKilledServer) {
  testing::CapturedLog log;
  auto nginx = test::NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr) << "nginx with the RTMP module did not start";
  nginx->Kill();  // its port is known; it comes up after the stream has started
  StreamOptions quick;
  quick.retry_unit = 100ms;  // the attempts while nginx is down
  now_ = 3'600 * kNanos;
  Make(quick);
  const std::string url = nginx->Url() + "?token=tok-5120-secret";
  auto started = manager_->StartStream(url, "main", {});
  ASSERT_TRUE(started.ok()) << started.error().code;
  const std::string id = started->output_id;
  ASSERT_TRUE(Eventually([&] { return State(id) == OutputState::kReconnecting; }));
  audio_start_ = now_.load();  // the taps feed it from here on
  Play(1.5);

  ASSERT_TRUE(nginx->Restart());
  ASSERT_TRUE(PlayUntil(id, OutputState::kActive));
  const std::int64_t connected = now_.load();
  // Six seconds of program and until the recording holds three key frames: an encoder refusing
  // pictures on a loaded machine makes fewer than the program's 30 a second.
  Play(6.0);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<fs::path> files = nginx->RecordedFiles();
    if (files.size() == 1 && KeyFrames(VideoPackets(files[0])).size() >= 3) return true;
    Play(0.5);
    return false;
  }, 120s));
  {
    std::lock_guard guard(mutex_);
    const bool video = std::any_of(stats_.begin(), stats_.end(),
                                   [](const OutputSnapshot& s) { return s.video_bitrate_kbps > 0; });
    const bool audio = std::any_of(stats_.begin(), stats_.end(),
                                   [](const OutputSnapshot& s) { return s.audio_bitrate_kbps > 0; });
    EXPECT_TRUE(video && audio);
  }

  auto twin = manager_->StartStream(url, "main", {});
  ASSERT_TRUE(twin.ok());
  ASSERT_TRUE(Eventually([&] { return State(twin->output_id) == OutputState::kReconnecting; }));
  EXPECT_EQ(Listed(twin->output_id)->last_error, "NetStream.Publish.BadName");
  EXPECT_TRUE(manager_->Stop(twin->output_id));
  // nginx opened a recording for the refused publisher too: its end is counted before the kill,
  // not in the restarted server's count.
  ASSERT_TRUE(nginx->AwaitFinishedRecordings(1));

  const std::optional<double> first_end = PlayLastPiece(id, *nginx);
  ASSERT_TRUE(first_end) << Describe(id);
  const double first_span = static_cast<double>(now_.load() - connected) / kNanos;
  nginx->Kill();
  ASSERT_TRUE(PlayUntil(id, OutputState::kReconnecting));
  const OutputSnapshot broken = *Listed(id);
  EXPECT_FALSE(broken.last_error.empty());
  ASSERT_TRUE(Eventually([&] { return Listed(id)->reconnects == 1; }));
  // nginx names recordings by the second: keep the first out of the second's way.
  const fs::path first = Recording(*nginx);
  ASSERT_FALSE(first.empty());
  const fs::path kept = nginx->recordings() / "first.flv.old";
  fs::rename(first, kept);

  ASSERT_TRUE(nginx->Restart());
  const std::size_t finished = nginx->FinishedRecordings();
  ASSERT_TRUE(PlayUntil(id, OutputState::kActive));
  EXPECT_EQ(Listed(id)->last_error, "");
  // Video waits for the next key frame after a new connection, and a key frame comes every 60
  // pictures the encoder takes. Played faster than it can encode, a starved encoder queues up to
  // 5 s of sound ahead of its six pictures and refuses nearly every other one (pinned to one core
  // beside six busy loops: 300 s of program, no key frame). So each fifth of a second of program
  // waits until the last has been encoded and sent; no picture is refused then.
  ClearStatistics();
  bool video_sent = false;
  for (int piece = 0; piece < 5 * 2 * 5 && !video_sent; ++piece) {
    Play(0.2);
    video_sent = VideoSent();
    if (!video_sent) {
      ASSERT_TRUE(AwaitSent(id)) << Describe(id);
      video_sent = VideoSent();
    }
  }
  ASSERT_TRUE(video_sent) << Describe(id);
  Play(2.0);
  const std::optional<double> second_end = PlayLastPiece(id, *nginx);
  ASSERT_TRUE(second_end) << Describe(id);
  EXPECT_TRUE(manager_->Stop(id));
  ASSERT_TRUE(nginx->AwaitFinishedRecordings(finished + 1));  // closed when it sees the end

  ExpectH264AndAac(kept);
  ExpectOneClock(kept, first_span, *first_end);
  // A key frame every 2 s is one every 60 pictures; counted in pictures, since a loaded machine
  // may make the encoder refuse some.
  const std::vector<std::size_t> keys = KeyFrames(VideoPackets(kept));
  ASSERT_GE(keys.size(), 3U);
  EXPECT_EQ(keys[0], 0U);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 60U) << i;

  const fs::path second = Recording(*nginx);
  ASSERT_FALSE(second.empty());
  ExpectH264AndAac(second);
  ExpectOneClock(second, 2.0, *second_end);

  for (const auto& record : log.Records()) {
    EXPECT_EQ(record.dump().find("tok-5120-secret"), std::string::npos) << record.dump();
  }
}

// ffprobe as the server reads the stream's metadata: both streams and the engine's encoder name.
TEST_F(StreamPeersTest, FfprobeListeningSeesBothStreamsAndTheEncoderName) {
  const std::uint16_t port = test::UnusedLoopbackPort();
  const fs::path folder = root_ / "ffprobe";
  fs::create_directories(folder);
  auto ffprobe = test::ChildProcess::Start(
      {"ffprobe", "-v", "error", "-listen", "1", "-timeout", "30", "-show_entries",
       "format_tags=encoder:stream=codec_name,width,sample_rate,channels", "-of", "default=nw=1",
       "rtmp://127.0.0.1:" + std::to_string(port) + "/live/listened"},
      folder / "out", folder / "err");
  ASSERT_NE(ffprobe, nullptr);
  StreamOptions quick;
  quick.retry_unit = 100ms;  // the attempts before ffprobe listens
  Make(quick);
  const OutputSnapshot stream = Stream("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "listened");
  ASSERT_FALSE(stream.output_id.empty());
  std::optional<int> ended;
  for (int i = 0; i < 40 && !ended; ++i) {
    Play(0.25);
    ended = ffprobe->Wait(1ms);
  }
  EXPECT_TRUE(manager_->Stop(stream.output_id));
  if (!ended) ended = ffprobe->Wait(10s);
  ASSERT_TRUE(ended.has_value());
  const std::string text = test::RunForOutput({"cat", (folder / "out").string()}).value_or("");
  EXPECT_NE(text.find("codec_name=h264"), std::string::npos) << text;
  EXPECT_NE(text.find("width=320"), std::string::npos) << text;
  EXPECT_NE(text.find("codec_name=aac"), std::string::npos) << text;
  EXPECT_NE(text.find("sample_rate=48000"), std::string::npos) << text;
  EXPECT_NE(text.find("encoder=ZorviQuarnelo/0.1"), std::string::npos) << text;
}

// The manager's measurement (five seconds, capped at 12,000 kbps) against nginx.
TEST_F(StreamPeersTest, UploadMeasurementAgainstNginx) {
  testing::CapturedLog log;
  auto nginx = test::NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr);
  Make();
  auto measured = manager_->MeasureUpload(nginx->Url() + "?token=probe-secret-77", "probe");
  ASSERT_TRUE(measured.ok()) << measured.error().code;
  EXPECT_GT(measured->upload_kbps, 0U);
  EXPECT_LE(measured->upload_kbps, 12'000U);
  EXPECT_GE(measured->duration_ms, 5'000U);
  EXPECT_LT(measured->duration_ms, 7'000U);
  const auto logged = log.Events("upload_measured", "output.manager");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["fields"]["destination"], nginx->Url());
  EXPECT_EQ(logged[0]["fields"]["upload_kbps"], measured->upload_kbps);
}

// Eight seconds (or more, as a loaded machine needs) into a five-second buffer with a key frame every
// 2 s: the saved file starts at a key frame at time 0, lasts 5 to 7 s and carries AAC.
TEST_F(StreamPeersTest, ASavedReplayHoldsTheLastSecondsFromAKeyFrame) {
  Make();
  EXPECT_EQ(manager_->SaveReplay("").error().code, "output.replay_missing");
  auto started = manager_->StartReplayBuffer(5, {});
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_EQ(manager_->SaveReplay("").error().code, "output.replay_empty");
  audio_start_ = now_.load();
  Play(8.0);
  auto saved = manager_->SaveReplay(started->output_id);
  ASSERT_TRUE(saved.ok()) << saved.error().code << " " << saved.error().message;
  fs::path file = root_ / "recordings" / saved.value();
  // A loaded machine's encoders hold pictures back or refuse them, so 8 s played may not yet have
  // filled the buffer, and the key frame that comes every 60 pictures may come later than 2 s:
  // play on, saving again, until a saved file holds the newest picture 5 s or more after its first
  // and a second key frame. (A save in the same second as the last one is refused: play on.)
  ASSERT_TRUE(PlayUntil(
      [&] {
        const std::vector<Packet> held = VideoPackets(file);
        if (!held.empty() && held.back().time >= 5.0 && KeyFrames(held).size() >= 2) return true;
        saved = manager_->SaveReplay(started->output_id);
        if (saved.ok()) file = root_ / "recordings" / saved.value();
        return false;
      },
      30.0));
  ExpectH264AndAac(file);
  const std::vector<Packet> packets = VideoPackets(file);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].time, 0.0);
  EXPECT_TRUE(packets[0].key);
  // At least the 5 s asked for, and no more than up to the key frame before them: the buffer keeps
  // from the last key frame at least 5 s older than the newest picture, so the file could not have
  // started at its second key frame (a key frame every 60 pictures).
  const double newest = packets.back().time;
  EXPECT_GE(newest, 5.0);
  const std::vector<std::size_t> keys = KeyFrames(packets);
  ASSERT_GE(keys.size(), 2U);
  EXPECT_EQ(keys[1], 60U);
  EXPECT_LT(newest - packets[keys[1]].time, 5.0);
  EXPECT_TRUE(manager_->Stop(started->output_id));
}

}  // namespace
}  // namespace quarnelo::output
