// The RTMP client and FLV tag bodies against real servers: nginx with its RTMP module, which
// records what it receives, and ffprobe listening as a server. The media is a tiny H.264/AAC
// sample made with the ffmpeg command-line tool, published as the live stream worker will.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "output/flv.h"
#include "output/h264.h"
#include "output/rtmp_client.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output::rtmp {
namespace {

using std::chrono::milliseconds;
using test::AvSample;
using test::NginxRtmpServer;

// Checks a real RTMP client connection from publishing through to what the peer reports back. The
// suite makes one media sample and shares it, read-only, among its tests through static pointers.
// Publish sends that sample over a client that is already connected, and each test then inspects
// the result: a recording, a refusal, a broken connection or a listing. Close comes before waiting
// for a finished recording or for ffprobe to exit, since both depend on the stream ending.
class RtmpPeerTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The process id in the folder name keeps test processes
  // running at the same time apart. sample_ stays null when ffmpeg is missing or makes nothing,
  // and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("quarnelo-rtmp-peer-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*folder_);
    if (test::HaveProgram("ffmpeg")) {
      auto made = test::MakeAvSample(*folder_);
      if (made) sample_ = new AvSample(std::move(*made));
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete sample_;
    // SetUpTestSuite assigns sample_ only on success, so a repeated run in the same process would
    // otherwise find a dangling pointer when no new sample was made.
    sample_ = nullptr;
  }
  void SetUp() override {
    if (sample_ == nullptr) GTEST_SKIP() << "the ffmpeg command-line tool could not make a sample";
  }

  // Metadata, both sequence headers, then every frame in time order, as the live stream worker
  // sends them.
  static Status Publish(RtmpClient& client) {
    const AvSample& s = *sample_;
    const auto record = h264::ExtractAvcDecoderConfigurationRecord(s.video.front());
    // Fails before anything is sent: without the record there is no video sequence header to send.
    if (!record) return Error("test.sample", "The sample's first access unit has no SPS and PPS");
    QUARNELO_TRY(client.SendData(flv::BuildOnMetaData(320, 240, 30, 500, 48000, 2, 128)));
    QUARNELO_TRY(client.SendVideo(0, flv::BuildAvcSequenceHeader(*record)));
    QUARNELO_TRY(client.SendAudio(0, flv::BuildAacSequenceHeader(48000, 2)));
    std::size_t v = 0;
    std::size_t a = 0;
    // Merges two lists by time. Frame v is due at v * 1000 / 30 ms and audio frame a at a * 1024 *
    // 1000 / 48000 ms, so video falls at 0, 33, 66 and audio at 0, 21, 42, 64, 85. The order sent
    // is v0, a0, a1, v1, a2, a3, v2. Computing each time from its index keeps rounding errors from
    // adding up.
    while (v < s.video.size() || a < s.audio.size()) {
      const std::uint32_t video_ms = static_cast<std::uint32_t>(v * 1000 / 30);
      const std::uint32_t audio_ms = static_cast<std::uint32_t>(a * 1024 * 1000 / 48000);
      // Video goes first on a tie. Once one list runs out, the other drains alone, and the size
      // checks keep both indices in range.
      if (v < s.video.size() && (a >= s.audio.size() || video_ms <= audio_ms)) {
        const auto& unit = s.video[v++];
        const std::vector<std::uint8_t> avcc = h264::AnnexBToAvcc(unit);
        // v has already moved on, so a unit that converts to nothing is skipped without stalling
        // the loop, and later frames keep their times.
        if (avcc.empty()) continue;
        QUARNELO_TRY(client.SendVideo(video_ms, flv::BuildAvcFrame(avcc, h264::ContainsIdrSlice(unit), 0)));
      } else {
        QUARNELO_TRY(client.SendAudio(audio_ms, flv::BuildAacFrame(s.audio[a++])));
      }
      // Polling after each message lets a failure that Poll reports end the publishing, just as a
      // failed send does.
      QUARNELO_TRY(client.Poll());
    }
    return {};
  }


  static std::filesystem::path* folder_;
  static AvSample* sample_;
};

std::filesystem::path* RtmpPeerTest::folder_ = nullptr;
AvSample* RtmpPeerTest::sample_ = nullptr;

// Takes ffprobe's text rather than a file. The checks are EXPECTs, so one run shows every property
// that differs, each with the text it was sought in.
void ExpectRecordingOfTheSample(const std::string& streams, const std::string& first_video_packet) {
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("profile=Main"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_rate=48000"), std::string::npos) << streams;
  EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
  EXPECT_NE(first_video_packet.find("flags=K"), std::string::npos) << first_video_packet;
}

TEST_F(RtmpPeerTest, NginxRecordsThePublishedStream) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr) << "nginx with the RTMP module did not start";
  RtmpClient client;
  ASSERT_TRUE(client.Connect(*ParseRtmpUrl(nginx->Url()), "recorded").ok());
  ASSERT_TRUE(Publish(client).ok());
  client.Close();
  ASSERT_TRUE(nginx->AwaitFinishedRecordings(1));  // nginx closes the file when it sees the end
  const auto files = nginx->RecordedFiles();
  ASSERT_EQ(files.size(), 1u);
  // Only the first 16 characters of the packet listing are passed on, so a key frame far into the
  // file cannot stand in for a first packet that is not one.
  ExpectRecordingOfTheSample(
      test::ProbeFile(files[0], "stream=codec_name,profile,width,sample_rate,channels"),
      test::ProbeFile(files[0], "packet=flags", "v:0").substr(0, 16));
  const std::string packets = test::ProbeFile(files[0], "packet=pts_time", "v:0");
  // The listing has one line per packet, so counting line ends compares recorded pictures with the
  // access units published.
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), static_cast<long>(sample_->video.size()));
}

// The first client stays connected while the second tries the same key. The refusal must come out
// of Connect itself, with the server's own status name as the message.
TEST_F(RtmpPeerTest, NginxRefusesASecondPublisherOfTheSameKey) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr);
  RtmpClient first;
  RtmpClient second;
  const RtmpTarget target = *ParseRtmpUrl(nginx->Url());
  ASSERT_TRUE(first.Connect(target, "taken").ok());
  const Status status = second.Connect(target, "taken");
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "rtmp.rejected");
  EXPECT_EQ(status.error().message, "NetStream.Publish.BadName");
}

TEST_F(RtmpPeerTest, KilledServerBreaksTheStreamAndARestartedOneTakesItAgain) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr);
  RtmpClient client;
  const RtmpTarget target = *ParseRtmpUrl(nginx->Url());
  ASSERT_TRUE(client.Connect(target, "phoenix").ok());
  ASSERT_TRUE(Publish(client).ok());
  // Killed once it has begun its recording (what it holds by then does not matter).
  ASSERT_TRUE(test::Eventually([&] { return nginx->RecordedFiles().size() == 1; }));
  nginx->Kill();
  Status broken;
  const std::vector<std::uint8_t> frame = flv::BuildAacFrame(sample_->audio.front());
  std::uint32_t time = 5000;
  // A send can still succeed after the peer has died, because the kernel merely buffers it. The
  // loop therefore keeps sending and polling until either call reports the loss.
  ASSERT_TRUE(test::Eventually([&] {
    broken = client.SendAudio(time++, frame);
    if (broken.ok()) broken = client.Poll();
    return broken.failed();
  }));
  // Which code appears depends on whether the loss is first noticed as a close, while sending or
  // while receiving.
  EXPECT_TRUE(broken.error().code == "rtmp.closed" || broken.error().code == "rtmp.send" ||
              broken.error().code == "rtmp.recv")
      << broken.error().code;
  client.Close();
  // Recordings are named by the second; keep the first out of the second's way.
  const auto before = nginx->RecordedFiles();
  ASSERT_EQ(before.size(), 1u);
  std::filesystem::rename(before[0], nginx->recordings() / "before-kill.flv.old");

  ASSERT_TRUE(nginx->Restart());
  // The same client object is used again after Close, so this also covers reconnecting.
  ASSERT_TRUE(client.Connect(target, "phoenix").ok());
  ASSERT_TRUE(Publish(client).ok());
  client.Close();
  ASSERT_TRUE(nginx->AwaitFinishedRecordings(1));  // the killed server finished none
  auto files = nginx->RecordedFiles();
  // The renamed recording still lies in the recordings folder; its last extension is .old, which
  // is what this filter matches.
  std::erase_if(files, [](const auto& f) { return f.extension() == ".old"; });
  ASSERT_EQ(files.size(), 1u);
  ExpectRecordingOfTheSample(
      test::ProbeFile(files[0], "stream=codec_name,profile,width,sample_rate,channels"),
      test::ProbeFile(files[0], "packet=flags", "v:0").substr(0, 16));
}

TEST_F(RtmpPeerTest, UploadMeasurementAgainstNginx) {
  auto nginx = NginxRtmpServer::Start();
  ASSERT_NE(nginx, nullptr);
  RtmpClient client;
  // No Connect comes first: ProbeUpload gets the target and key itself. The checks below hold the
  // result to at least the 1000 ms asked for and at most the 12,000 kbps given.
  auto measured = client.ProbeUpload(*ParseRtmpUrl(nginx->Url()), "probe", 1000, 12'000);
  ASSERT_TRUE(measured.ok()) << measured.error().code;
  EXPECT_GT(measured->upload_kbps, 0u);
  EXPECT_LE(measured->upload_kbps, 12'000u);
  EXPECT_GE(measured->duration_ms, 1000u);
  EXPECT_GT(measured->bytes_sent, 16'411u);
}

TEST_F(RtmpPeerTest, FfprobeListeningSeesBothStreamsAndTheEncoderName) {
  if (!test::HaveProgram("ffprobe")) GTEST_SKIP() << "no ffprobe";
  const std::uint16_t port = test::UnusedLoopbackPort();
  const std::filesystem::path out = *folder_ / "listen.out";
  // Counting packets keeps ffprobe reading to the end of the stream: after a bare probe it would
  // close with the rest of the stream unread, and the kernel would reset the connection under a
  // publisher that had not finished sending.
  auto ffprobe = test::ChildProcess::Start(
      {"ffprobe", "-v", "error", "-listen", "1", "-timeout", "10", "-count_packets",
       "-show_entries", "format_tags=encoder:stream=codec_name,sample_rate,channels,nb_read_packets",
       "-of", "default=nw=1", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/listened"},
      out, *folder_ / "listen.err");
  ASSERT_NE(ffprobe, nullptr);
  RtmpClient client;
  const RtmpTarget target = *ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(port) + "/live");
  // Starts out failed so that the loop below makes its first attempt.
  Status connected = Error("test.none", "not tried");
  // ffprobe takes seconds to start listening on a busy machine; its own wait starts only then.
  for (int i = 0; i < 300 && connected.failed(); ++i) {
    connected = client.Connect(target, "listened");
    if (connected.failed()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(connected.ok()) << connected.error().code << " " << connected.error().message;
  const Status published = Publish(client);
  ASSERT_TRUE(published.ok()) << published.error().code << " " << published.error().message;
  client.Close();
  // The output is read only after ffprobe has exited, so the listing is complete.
  ASSERT_TRUE(ffprobe->Wait(std::chrono::seconds(15)).has_value());
  const std::string text = test::RunForOutput({"cat", out.string()}).value_or("");
  EXPECT_NE(text.find("codec_name=h264"), std::string::npos) << text;
  // The line end makes the number match whole: without it, an expected 30 would also be found in
  // 300.
  EXPECT_NE(text.find("nb_read_packets=" + std::to_string(sample_->video.size()) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("codec_name=aac"), std::string::npos) << text;
  EXPECT_NE(text.find("sample_rate=48000"), std::string::npos) << text;
  EXPECT_NE(text.find("encoder=ZorviQuarnelo/0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarnelo::output::rtmp
