// The live stream's send queue and worker, against the scripted fake server (headers, key-frame
// waits, reconnection, retry delays, stopping inside every bounded wait, eviction mid-GOP) and
// nginx (a recording of what the worker published, a killed and restarted server, a taken key).
#include "output/live_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "output/flv.h"
#include "output/h264.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

using namespace std::chrono_literals;
using rtmp::RtmpMessage;
using test::Bytes;
using test::FakeRtmpConnection;
using test::FakeRtmpServer;

constexpr std::uint8_t kAudio = 8;
constexpr std::uint8_t kVideo = 9;
constexpr std::uint8_t kData = 18;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xEC, 0x05};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An IDR slice (with the parameter sets in front, as encoders send key frames) or a P slice.
Bytes KeyUnit(std::size_t payload = 16) {
  Bytes slice = {0, 0, 0, 1, 0x65};
  slice.resize(slice.size() + payload, 0x88);
  return Cat({kSps, kPps, slice});
}
Bytes InterUnit(std::size_t payload = 16) {
  Bytes slice(5 + payload, 0x9A);
  const std::uint8_t start[] = {0, 0, 0, 1, 0x41};
  std::copy(std::begin(start), std::end(start), slice.begin());
  return slice;
}
const Bytes kAac = {0x21, 0x10, 0x04, 0x60};

constexpr std::int64_t Ms(std::int64_t ms) { return ms * 10'000; }

// Every server of these tests answers, refuses or closes at once: a bound the client ran into
// would only turn a slow machine into a broken connection the test did not expect.
rtmp::RtmpClientOptions PatientOptions() {
  rtmp::RtmpClientOptions o;
  o.connect_timeout_ms = 120'000;
  o.handshake_timeout_ms = 120'000;
  o.command_timeout_ms = 120'000;
  o.send_stall_timeout_ms = 120'000;
  return o;
}

LiveStreamConfig ConfigFor(const rtmp::RtmpTarget& target, const std::string& key = "key") {
  LiveStreamConfig c;
  c.target = target;
  c.stream_key = key;
  c.width = 1280;
  c.height = 720;
  c.frames_per_second = 30;
  c.video_bitrate_kbps = 2500;
  c.audio_bitrate_kbps = 0;
  c.client_options = PatientOptions();
  c.retry_unit = 50ms;
  return c;
}

// The worker's reports, kept for the test thread.
class StateLog {
 public:
  LiveStream::StateCallback Callback() {
    return [this](const LiveStreamStateChange& change) {
      std::lock_guard<std::mutex> lock(mutex_);
      changes_.push_back(change);
      times_.push_back(std::chrono::steady_clock::now());
    };
  }
  std::vector<LiveStreamStateChange> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  // Waits (at most 60 s) until `count` reports have arrived.
  bool WaitFor(std::size_t count) const {
    return test::Eventually([&] { return changes().size() >= count; }, 60s);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LiveStreamStateChange> changes_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

bool IsSequenceHeader(const RtmpMessage& m) {
  return (m.type_id == kVideo || m.type_id == kAudio) && m.payload.size() > 1 && m.payload[1] == 0;
}

// The media messages a script read after the publish: (type, time, key frame) per message, with
// sequence headers marked by a time of -1 and the metadata by type 18.
struct Seen {
  std::uint8_t type;
  std::int64_t time;
  bool key;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> Summarise(const std::vector<RtmpMessage>& messages) {
  std::vector<Seen> out;
  for (const RtmpMessage& m : messages) {
    if (m.type_id != kAudio && m.type_id != kVideo && m.type_id != kData) continue;
    const bool key = m.type_id == kVideo && !m.payload.empty() && m.payload[0] == 0x17;
    out.push_back(
        {m.type_id, IsSequenceHeader(m) ? -1 : static_cast<std::int64_t>(m.timestamp), key});
  }
  return out;
}

// Reads media messages until one of `type` stamped `time` arrives (or the connection ends).
void ReadUntil(FakeRtmpConnection& c, std::uint8_t type, std::uint32_t time) {
  while (auto m = c.ReadMessage()) {
    if (m->type_id == type && m->timestamp == time && !IsSequenceHeader(*m)) return;
  }
}

TEST(LiveStreamQueueTest, LimitsPushOutTheOldestAndCountOnlyVideo) {
  struct Case {
    const char* name;
    std::size_t queued;    // packets already queued
    bool oldest_is_video;  // kind of the oldest queued packet
    bool push_video;       // kind of the new sample
    std::size_t size_after;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"video at 599 is appended", 599, true, true, 600, 0},
      {"video at 600 pushes out video, counted", 600, true, true, 600, 1},
      {"video at 600 pushes out audio, not counted", 600, false, true, 600, 0},
      {"audio at 650 is appended", 650, true, false, 651, 0},
      {"audio at 700 pushes out audio, not counted", 700, false, false, 700, 0},
      {"audio at 700 pushes out video, counted", 700, true, false, 700, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> dropped{0};
    LiveStream stream(ConfigFor(rtmp::RtmpTarget{}), dropped, {});
    // The rest are audio, which fills up to 700 without pushing anything out.
    for (std::size_t i = 0; i < c.queued; ++i) {
      if (i == 0 && c.oldest_is_video) {
        stream.PushVideo(Ms(i), false, InterUnit());
      } else {
        stream.PushAudio(Ms(i), kAac);
      }
    }
    if (c.push_video) {
      stream.PushVideo(Ms(1000), true, KeyUnit());
    } else {
      stream.PushAudio(Ms(1000), kAac);
    }
    EXPECT_EQ(stream.QueuedPackets(), c.size_after);
    EXPECT_EQ(dropped.load(), c.dropped);
  }
}

// One connection: audio before any usable video and video without parameter sets are dropped
// uncounted; the first video with parameter sets brings the metadata and both sequence headers at
// time 0; video waits for a key frame (skips counted); a key frame of parameter sets alone turns
// into nothing and does not end the wait; frames carry their own times in milliseconds.
TEST(LiveStreamTest, HeadersComeFirstAndVideoWaitsForAKeyFrame) {
  std::vector<RtmpMessage> received;  // by the server thread, before `recorded`
  std::atomic<bool> recorded{false};
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    if (!c.ServePublishSession()) return;
    ReadUntil(c, kAudio, 170);
    received = c.received();
    recorded = true;
    (void)c.WaitForClose();  // a close here would break the stream: a reconnect
  });
  std::atomic<std::uint64_t> dropped{0};
  StateLog log;
  LiveStream stream(ConfigFor(server.Target()), dropped, log.Callback());
  stream.PushAudio(Ms(10), kAac);                // before any video: dropped
  stream.PushVideo(Ms(20), false, InterUnit());  // no parameter sets yet: dropped
  stream.PushVideo(Ms(30), false, Cat({kSps, kPps, InterUnit()}));  // headers, then skipped
  stream.PushVideo(Ms(40), true, Cat({kSps, kPps}));  // nothing left: dropped uncounted
  stream.PushVideo(Ms(50), false, InterUnit());       // still waiting: skipped
  stream.PushVideo(Ms(60), true, KeyUnit());
  stream.PushVideo(Ms(70), false, InterUnit());
  stream.PushVideo(Ms(80), false, Cat({kSps, kPps}));  // converts to nothing
  stream.PushAudio(Ms(170), kAac);
  ASSERT_TRUE(stream.Start().ok());
  ASSERT_TRUE(test::Eventually([&] { return recorded.load(); }, 60s));
  stream.Stop();

  const std::vector<Seen> expected = {{kData, 0, false},   {kVideo, -1, true},
                                      {kAudio, -1, false}, {kVideo, 60, true},
                                      {kVideo, 70, false}, {kAudio, 170, false}};
  EXPECT_EQ(Summarise(received), expected);
  EXPECT_EQ(dropped.load(), 2u);
  EXPECT_EQ(stream.reconnects(), 0u);
  // Frame bodies only: 5 + (4 + 17) for each slice, 2 + 4 for the AAC frame.
  EXPECT_EQ(stream.TakeVideoBytes(), 2u * (5 + 4 + 17));
  EXPECT_EQ(stream.TakeAudioBytes(), 6u);
  EXPECT_EQ(stream.TakeVideoBytes(), 0u);
  const auto changes = log.changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes[0].connected);
  EXPECT_EQ(changes[0].last_error, "");

  // The metadata describes the stream (audio rate 0 stays 0).
  ASSERT_FALSE(received.empty());
  const auto it = std::find_if(received.begin(), received.end(),
                               [](const RtmpMessage& m) { return m.type_id == kData; });
  ASSERT_NE(it, received.end());
  EXPECT_EQ(it->payload, flv::BuildOnMetaData(1280, 720, 30, 2500, 48000, 2, 0));
}

TEST(LiveStreamTest, ABrokenConnectionIsCountedAndRetriedAtOnceWithHeadersAgain) {
  // Filled by the server thread; `recorded` tells the test how far.
  std::vector<std::vector<RtmpMessage>> sessions;
  std::atomic<int> recorded{0};
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    if (!c.ServePublishSession()) return;
    const bool first = sessions.empty();
    ReadUntil(c, kVideo, first ? 100 : 300);
    sessions.push_back(c.received());
    recorded.fetch_add(1);
    if (first) return;  // the close breaks the connection
    // Kept open until the stream stops: a close here would be a second break.
    (void)c.WaitForClose();
  });
  std::atomic<std::uint64_t> dropped{0};
  StateLog log;
  LiveStream stream(ConfigFor(server.Target()), dropped, log.Callback());
  ASSERT_TRUE(stream.Start().ok());
  stream.PushVideo(Ms(100), true, KeyUnit());
  ASSERT_TRUE(log.WaitFor(2));                    // connected, then reconnecting
  stream.PushVideo(Ms(200), false, InterUnit());  // a new connection waits for a key frame
  stream.PushVideo(Ms(300), true, KeyUnit());
  ASSERT_TRUE(test::Eventually([&] { return recorded.load() == 2; }, 60s));
  ASSERT_TRUE(log.WaitFor(3));
  stream.Stop();
  server.Stop();

  ASSERT_EQ(sessions.size(), 2u);
  const std::vector<Seen> second = {
      {kData, 0, false}, {kVideo, -1, true}, {kAudio, -1, false}, {kVideo, 300, true}};
  EXPECT_EQ(Summarise(sessions[1]), second);
  EXPECT_EQ(stream.reconnects(), 1u);
  EXPECT_EQ(dropped.load(), 1u);
  const auto changes = log.changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_TRUE(changes[0].connected);
  EXPECT_FALSE(changes[1].connected);
  EXPECT_EQ(changes[1].last_error, "The server closed the connection");
  EXPECT_TRUE(changes[2].connected);
  EXPECT_EQ(changes[2].last_error, "");
}

TEST(LiveStreamTest, FailedAttemptsWaitOneTwoFourEightUnitsAndAreNoReconnects) {
  const std::uint16_t port = test::UnusedLoopbackPort();
  std::atomic<std::uint64_t> dropped{0};
  StateLog log;
  LiveStream stream(
      ConfigFor(*rtmp::ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(port) + "/live")), dropped,
      log.Callback());
  ASSERT_TRUE(stream.Start().ok());
  ASSERT_TRUE(log.WaitFor(5));
  stream.Stop();
  const auto changes = log.changes();
  const auto times = log.times();
  for (const auto& change : changes) {
    EXPECT_FALSE(change.connected);
    EXPECT_EQ(change.last_error, "The server could not be reached");
  }
  // Lower bounds only: each attempt comes no earlier than its delay after the previous failure.
  const int units[] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(times[i + 1] - times[i], units[i] * 50ms) << "wait " << i;
  }
  EXPECT_EQ(stream.reconnects(), 0u);
}

// Stop ends the stream at once in every wait the client bounds: a connect nobody answers, a
// handshake the server never completes, and a send into a connection nobody reads. Each bound is
// two minutes and the test gives Stop one: a Stop that waited a bound out fails.
TEST(LiveStreamTest, StopReturnsAtOnceFromEveryBlockingWait) {
  std::atomic<bool> handshaking{false};  // the script has the client's C0 and C1
  struct Case {
    const char* name;
    bool hanging_listener;
    FakeRtmpServer::Script script;
  };
  const Case cases[] = {
      {"connect", true, nullptr},
      {"handshake", false,
       [&](FakeRtmpConnection& c) {
         if (c.ReadExact(1537, test::kUntilStop)) handshaking = true;
         c.WaitForStop();
       }},
      {"blocked send", false,
       [](FakeRtmpConnection& c) {
         if (c.ServePublishSession()) c.WaitForStop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::HangingListener> hanging;
    std::unique_ptr<FakeRtmpServer> server;
    rtmp::RtmpTarget target;
    if (c.hanging_listener) {
      hanging = std::make_unique<test::HangingListener>();
      target = *rtmp::ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(hanging->port()) + "/live");
    } else {
      server = std::make_unique<FakeRtmpServer>(c.script, test::FakeRtmpServerOptions{4096});
      target = server->Target();
    }
    std::atomic<std::uint64_t> dropped{0};
    StateLog log;
    LiveStream stream(ConfigFor(target), dropped, log.Callback());
    ASSERT_TRUE(stream.Start().ok());
    if (hanging) {
      ASSERT_TRUE(test::Eventually([&] { return hanging->WaitingConnects() == 1; }, 60s));
    } else if (std::string(c.name) == "handshake") {
      ASSERT_TRUE(test::Eventually([&] { return handshaking.load(); }, 60s));
    } else {
      ASSERT_TRUE(log.WaitFor(1));
      for (int i = 0; i < 40; ++i) stream.PushVideo(Ms(i), true, KeyUnit(512 * 1024));
      // 20 MiB do not fit into the connection's buffers: the worker blocks in a send, and
      // packets stop leaving the queue.
      std::size_t last = stream.QueuedPackets();
      ASSERT_TRUE(test::Eventually([&] {
        std::this_thread::sleep_for(100ms);
        const std::size_t before = std::exchange(last, stream.QueuedPackets());
        return last == before && last > 0;
      }, 60s));
    }
    auto stopped = std::async(std::launch::async, [&] { stream.Stop(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
    stopped.wait();
    if (server) server->Stop();
  }
}

// Packets pushed out of a full queue while the worker is blocked in a send take the reference of
// the frames behind them: after the eviction, video resumes at the next key frame. Every video
// packet is either received or counted as dropped.
TEST(LiveStreamTest, VideoEvictedMidGopResumesAtTheNextKeyFrame) {
  std::atomic<bool> first_read{false};
  std::atomic<bool> resume{false};
  std::vector<RtmpMessage> received;  // by the server thread, before `recorded`
  std::atomic<bool> recorded{false};
  constexpr std::uint32_t kLast = 90'000;
  FakeRtmpServer server(
      [&](FakeRtmpConnection& c) {
        if (!c.ServePublishSession()) return;
        ReadUntil(c, kVideo, 0);
        first_read = true;
        while (!resume.load()) std::this_thread::sleep_for(10ms);  // stop reading
        ReadUntil(c, kVideo, kLast);
        received = c.received();
        recorded = true;
        (void)c.WaitForClose();  // a close here would break the stream: a reconnect
      },
      test::FakeRtmpServerOptions{4096});
  std::atomic<std::uint64_t> dropped{0};
  StateLog log;
  LiveStream stream(ConfigFor(server.Target()), dropped, log.Callback());
  ASSERT_TRUE(stream.Start().ok());
  std::uint64_t pushed = 0;
  stream.PushVideo(0, true, KeyUnit());
  ++pushed;
  // Sent before anything else is queued: the queue's evictions would otherwise take the key frame
  // a worker slow to connect had not sent yet.
  ASSERT_TRUE(test::Eventually([&] { return first_read.load(); }, 60s));
  // Large inter frames until the worker blocks and packets stay queued.
  std::uint32_t t = 1;
  ASSERT_TRUE(test::Eventually([&] {
    if (stream.QueuedPackets() >= 3) return true;
    stream.PushVideo(Ms(t++), false, InterUnit(256 * 1024));
    ++pushed;
    return false;
  }, 60s));
  // Enough small frames to push the queued ones out.
  for (int i = 0; i < 650; ++i, ++t, ++pushed) stream.PushVideo(Ms(t), false, InterUnit());
  const std::uint32_t key_time = t;
  stream.PushVideo(Ms(key_time), true, KeyUnit());
  stream.PushVideo(Ms(kLast), false, InterUnit());
  pushed += 2;
  resume = true;
  ASSERT_TRUE(test::Eventually([&] { return recorded.load(); }, 60s));
  stream.Stop();

  std::vector<Seen> frames;
  for (const Seen& s : Summarise(received)) {
    if (s.type == kVideo && s.time >= 0) frames.push_back(s);
  }
  ASSERT_GE(frames.size(), 3u);
  // A run of the first frames in order, then the new key frame and the last frame.
  const std::size_t n = frames.size();
  EXPECT_EQ(frames[n - 2], (Seen{kVideo, key_time, true}));
  EXPECT_EQ(frames[n - 1], (Seen{kVideo, kLast, false}));
  for (std::size_t i = 0; i + 2 < n; ++i)
    EXPECT_EQ(frames[i].time, static_cast<std::int64_t>(i)) << i;
  EXPECT_EQ(frames.size() + dropped.load(), pushed);
  EXPECT_EQ(stream.reconnects(), 0u);
}

// Against nginx: the sample published through the worker is recorded as it was made; a killed
// server breaks the stream (one reconnect, the error kept), a restarted one takes it again and
// records a new file that starts with both sequence headers and a key frame; a second stream with
// the same key is refused with nginx's own code.
class LiveStreamNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("quarnelo-live-stream-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*folder_);
    if (test::HaveProgram("ffmpeg")) {
      auto made = test::MakeAvSample(*folder_);
      if (made) sample_ = new test::AvSample(std::move(*made));
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    if (sample_ == nullptr) GTEST_SKIP() << "the ffmpeg command-line tool could not make a sample";
    nginx_ = test::NginxRtmpServer::Start();
    if (nginx_ == nullptr) GTEST_SKIP() << "nginx with the RTMP module did not start";
  }

  // The sample as an encoder hands it over, `offset_ms` later on the stream's timeline.
  static void Feed(LiveStream& stream, std::int64_t offset_ms) {
    const test::AvSample& s = *sample_;
    std::size_t v = 0;
    std::size_t a = 0;
    while (v < s.video.size() || a < s.audio.size()) {
      const std::int64_t video_time =
          Ms(offset_ms) + static_cast<std::int64_t>(v) * 10'000'000 / 30;
      const std::int64_t audio_time =
          Ms(offset_ms) + static_cast<std::int64_t>(a) * 1024 * 10'000'000 / 48000;
      if (v < s.video.size() && (a >= s.audio.size() || video_time <= audio_time)) {
        stream.PushVideo(video_time, h264::ContainsIdrSlice(s.video[v]), s.video[v]);
        ++v;
      } else {
        stream.PushAudio(audio_time, s.audio[a++]);
      }
    }
  }
  // Until the worker has sent everything queued and nginx has recorded a video frame of it in
  // its newest file.
  static bool AwaitSentAndRecorded(const LiveStream& stream, const test::NginxRtmpServer& nginx) {
    return test::Eventually([&] { return stream.QueuedPackets() == 0; }) &&
           test::Eventually([&] {
             const auto files = nginx.RecordedFiles();
             return !files.empty() &&
                    test::ProbeFile(files.back(), "packet=flags", "v:0").find("flags=") !=
                        std::string::npos;
           });
  }
  static void ExpectRecording(const std::filesystem::path& file) {
    const std::string streams =
        test::ProbeFile(file, "stream=codec_name,profile,sample_rate,channels");
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("profile=Main"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=48000"), std::string::npos) << streams;
    EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
    EXPECT_NE(test::ProbeFile(file, "packet=flags", "v:0").substr(0, 16).find("flags=K"),
              std::string::npos)
        << file;
  }

  std::unique_ptr<test::NginxRtmpServer> nginx_;
  static std::filesystem::path* folder_;
  static test::AvSample* sample_;
};

std::filesystem::path* LiveStreamNginxTest::folder_ = nullptr;
test::AvSample* LiveStreamNginxTest::sample_ = nullptr;

TEST_F(LiveStreamNginxTest, RecordsSurvivesAKilledServerAndRestartsWithHeaders) {
  std::atomic<std::uint64_t> dropped{0};
  StateLog log;
  LiveStream stream(ConfigFor(*rtmp::ParseRtmpUrl(nginx_->Url()), "worker"), dropped,
                    log.Callback());
  ASSERT_TRUE(stream.Start().ok());
  ASSERT_TRUE(log.WaitFor(1));
  Feed(stream, 0);
  ASSERT_TRUE(AwaitSentAndRecorded(stream, *nginx_));
  EXPECT_GT(stream.TakeVideoBytes(), 0u);
  EXPECT_GT(stream.TakeAudioBytes(), 0u);

  nginx_->Kill();
  // Audio keeps arriving; a send or poll finds the connection gone.
  int pushed = 0;
  ASSERT_TRUE(test::Eventually([&] {
    stream.PushAudio(Ms(3000 + 21 * pushed++), sample_->audio.front());
    return log.changes().size() >= 2;
  }));
  EXPECT_FALSE(log.changes()[1].connected);
  EXPECT_FALSE(log.changes()[1].last_error.empty());
  EXPECT_EQ(stream.reconnects(), 1u);
  const auto before = nginx_->RecordedFiles();
  ASSERT_EQ(before.size(), 1u);
  ExpectRecording(before[0]);
  std::filesystem::rename(before[0], nginx_->recordings() / "before-kill.flv.old");

  ASSERT_TRUE(nginx_->Restart());
  ASSERT_TRUE(test::Eventually([&] { return log.changes().back().connected; }));
  EXPECT_EQ(log.changes().back().last_error, "");
  Feed(stream, 10'000);
  ASSERT_TRUE(test::Eventually([&] { return stream.QueuedPackets() == 0; }));
  stream.Stop();
  ASSERT_TRUE(nginx_->AwaitFinishedRecordings(1));  // the killed server finished none
  auto files = nginx_->RecordedFiles();
  std::erase_if(files, [](const auto& f) { return f.extension() == ".old"; });
  ASSERT_EQ(files.size(), 1u);
  ExpectRecording(files[0]);
  EXPECT_EQ(stream.reconnects(), 1u);
}

TEST_F(LiveStreamNginxTest, ASecondStreamWithATakenKeyKeepsRetryingWithNginxsCode) {
  std::atomic<std::uint64_t> dropped{0};
  StateLog first_log;
  StateLog second_log;
  const rtmp::RtmpTarget target = *rtmp::ParseRtmpUrl(nginx_->Url());
  LiveStream first(ConfigFor(target, "taken"), dropped, first_log.Callback());
  ASSERT_TRUE(first.Start().ok());
  ASSERT_TRUE(first_log.WaitFor(1));
  ASSERT_TRUE(first_log.changes()[0].connected);
  LiveStream second(ConfigFor(target, "taken"), dropped, second_log.Callback());
  ASSERT_TRUE(second.Start().ok());
  ASSERT_TRUE(second_log.WaitFor(2));
  second.Stop();
  first.Stop();
  for (const auto& change : second_log.changes()) {
    EXPECT_FALSE(change.connected);
    EXPECT_EQ(change.last_error, "NetStream.Publish.BadName");
  }
  EXPECT_EQ(second.reconnects(), 0u);
}

}  // namespace
}  // namespace quarnelo::output
