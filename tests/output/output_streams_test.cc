// The output manager's live streams, replay buffer and upload measurement, on fake encoders whose
// sinks the tests feed: the start checks and their order, a stream's states from its worker
// (scripted fake server), its statistics, Stop inside a hanging connect, the logs without URL
// tokens, the replay save (ffprobe on a real H.264/AAC sample) and a Stop racing saves, and the
// measurement's exclusions.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/clock.h"
#include "core/logger.h"
#include "output/h264.h"
#include "output/output_manager.h"
#include "output_manager_fixture.h"
#include "support/eventually.h"
#include "support/fake_output_encoders.h"
#include "support/fake_rtmp_server.h"
#include "support/log_capture.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using namespace std::chrono_literals;
using test::Bytes;
using test::FakeRtmpConnection;
using test::FakeRtmpServer;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xEC, 0x05};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
// Puts both parameter sets in front of the slice and pads it with payload filler bytes.
// KeyUnit(4000) is 10 + 8 + 5 + 4000 = 4023 bytes long.
Bytes KeyUnit(std::size_t payload) {
  Bytes out = kSps;
  out.insert(out.end(), kPps.begin(), kPps.end());
  out.insert(out.end(), {0, 0, 0, 1, 0x65});
  out.resize(out.size() + payload, 0x88);
  return out;
}
const Bytes kAac = {0x21, 0x10, 0x04, 0x60};

// The sample only points at the bytes, so the caller's buffer must outlive every use of it. Times
// are in 100 ns units, which makes the fixed duration of 333,333 one frame at 30 fps.
EncodedSample Sample(const Bytes& bytes, std::int64_t time, bool keyframe) {
  return {time, 333'333, keyframe, bytes.data(), static_cast<std::uint32_t>(bytes.size())};
}

// Adds stream options with short timeouts to the manager fixture, so that retries, refusals and
// measurements finish within a test. Each test calls Make first; manager_ is not set up for
// streams before that.
class OutputStreamsTest : public testing::OutputManagerFixture {
 protected:
  // The default monitor period of 60 s keeps periodic statistics out of tests that do not ask for
  // them.
  void Make(std::int64_t monitor_period_ms = 60'000, std::int64_t handshake_timeout_ms = 2'000) {
    OutputManagerOptions options = Options(monitor_period_ms);
    options.streams.client.connect_timeout_ms = 2'000;
    options.streams.client.handshake_timeout_ms = handshake_timeout_ms;
    options.streams.client.command_timeout_ms = 2'000;
    // Retry delays are built from this unit, so a small one lets a failing stream go through
    // several attempts quickly.
    options.streams.retry_unit = 20ms;
    options.streams.probe_duration_ms = 300;
    Create(std::move(options));
    // A canvas with a device counts as a running preview, which starts need. Tests that want the
    // refusal set the canvas again with a null device.
    manager_->SetCanvas(320, 180, 30, device_.get());
  }

  // Both accessors look at the newest entry the fake encoders recorded, so they need at least one
  // started output and should be read before another one starts.
  const EncodeSessionConfig& LastConfig() { return encoders_.configs.back(); }
  const testing::FakeOutputEncoders::Sinks& LastSinks() { return encoders_.sinks.back(); }
};

TEST_F(OutputStreamsTest, StartChecksRunInOrderAndLeaveNothingBehind) {
  Make();
  EncoderSettings hevc;
  hevc.codec = 2;
  EncoderSettings long_encoder;
  long_encoder.encoder_id = std::string(kMaxEncoderIdBytes + 1, 'e');
  long_encoder.codec = 2;  // the length is judged before the codec
  // One byte more than an AMF0 string can hold, since its length is a 16-bit number with a maximum
  // of 65,535.
  const std::string long_key(65'536, 'k');
  // A well-formed URL one byte over the bound, and the longest that passes the length check.
  const std::string long_url = "rtmp://127.0.0.1/" + std::string(kMaxServerUrlBytes - 16, 'a');
  struct Case {
    std::string_view name;
    std::string url, key;
    EncoderSettings settings;
    bool canvas;
    std::string_view code, message;
  };
  // Several rows break more than one rule, and the expected code names the one judged first. The
  // row without a key also asks for HEVC and has no canvas, yet must report the key. The order
  // shown is URL length, URL form, key, encoder id, codec, preview. Dropping the first letter of
  // the long URL leaves exactly 4096 bytes, and the change of code shows that the length check let
  // it through.
  const Case cases[] = {
      {"URL over 4096 bytes", long_url, "", {}, false, "output.url_too_long",
       "A server URL can be at most 4096 bytes long"},
      {"URL of 4096 bytes", long_url.substr(1), "", {}, false, "output.url",
       "Only rtmp:// URLs are supported"},
      {"another scheme", "http://127.0.0.1/live", "", {}, false, "output.url",
       "Only rtmp:// URLs are supported"},
      {"user-info", "rtmp://u:p@127.0.0.1/live", "key", {}, true, "output.url",
       "Only rtmp:// URLs are supported"},
      {"no key", "rtmp://127.0.0.1/live", "", hevc, false, "output.key",
       "A stream key is required"},
      {"key over an AMF0 string", "rtmp://127.0.0.1/live", long_key, {}, true, "output.key",
       "The stream key is too long"},
      {"encoder id over 64 bytes", "rtmp://127.0.0.1/live", "key", long_encoder, false,
       "output.encoder_id_too_long", "An encoder identifier can be at most 64 bytes long"},
      {"HEVC", "rtmp://127.0.0.1/live", "key", hevc, false, "output.codec",
       "Live streams and the replay buffer carry H.264 only"},
      {"no preview", "rtmp://127.0.0.1/live", "key", {}, false, "output.no_video",
       "No preview session is running to stream from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->SetCanvas(320, 180, 30, c.canvas ? device_.get() : nullptr);
    auto started = manager_->StartStream(c.url, c.key, c.settings);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(started.error().win32, 0U);
  }

  struct ReplayCase {
    std::string_view name;
    EncoderSettings settings;
    bool canvas;
    std::string_view code, message;
  };
  // The same settings checks in the same order, without a URL or key to judge first. Only the
  // message for a missing preview differs from the stream's.
  const ReplayCase replay_cases[] = {
      {"encoder id over 64 bytes", long_encoder, true, "output.encoder_id_too_long",
       "An encoder identifier can be at most 64 bytes long"},
      {"HEVC", hevc, true, "output.codec", "Live streams and the replay buffer carry H.264 only"},
      {"no preview", {}, false, "output.no_video", "No preview session is running to buffer from"},
  };
  for (const ReplayCase& c : replay_cases) {
    SCOPED_TRACE(c.name);
    manager_->SetCanvas(320, 180, 30, c.canvas ? device_.get() : nullptr);
    auto started = manager_->StartReplayBuffer(30, c.settings);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
  }

  // The encoders' refusal is passed through, for both kinds.
  manager_->SetCanvas(320, 180, 30, device_.get());
  // The error stays set for both starts below. The number 7 has no meaning of its own; it only has
  // to come back unchanged.
  encoders_.create_error = Error("output.video_type", "The video output type could not be built", 7);
  EXPECT_EQ(manager_->StartStream("rtmp://127.0.0.1/live", "key", {}).error().win32, 7U);
  EXPECT_EQ(manager_->StartReplayBuffer(30, {}).error().code, "output.video_type");

  // Holds for all the refused starts above together: none may leave an output in the list or
  // announce one to listeners.
  EXPECT_TRUE(manager_->GetSnapshots().empty());
  EXPECT_EQ(PublishCount(), 0U);
}

TEST_F(OutputStreamsTest, TheKeyIsASecretBeforeAnyCheck) {
  testing::CapturedLog log;
  Make();
  const std::string key = "secret-stream-key-481516";
  // Both calls fail on the scheme, so the key is hidden from the log only if it was registered
  // before the URL was judged.
  EXPECT_EQ(manager_->StartStream("ftp://nowhere/live", key, {}).error().code, "output.url");
  EXPECT_EQ(manager_->MeasureUpload("ftp://nowhere/live", key + "2").error().code, "output.url");
  LogInfo("test", "echo", "keys " + key + " " + key + "2");
  const auto echoed = log.Events("echo", "test");
  // The record itself must still arrive; an empty log would make the search below pass without
  // proving anything.
  ASSERT_EQ(echoed.size(), 1U);
  // The second key begins with the first, so this one search would find either of them left in the
  // message.
  EXPECT_EQ(echoed[0]["message"].get<std::string>().find(key), std::string::npos);
}

// A stream is listed as starting, becomes active on its first connection, carries what the sinks hand over, reports its statistics, and logs its URL without the
// query; Stop removes it and ends its worker.
TEST_F(OutputStreamsTest, AStreamConnectsPublishesAndReportsItsStatistics) {
  testing::CapturedLog log;
  // Set on the server's thread and read on the test's, hence atomic.
  std::atomic<bool> got_audio{false};
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    if (!c.ServePublishSession()) return;
    // Reading goes on until a message fails to arrive within 5 s or the connection ends, which
    // keeps the client's sends from backing up.
    while (auto m = c.ReadMessage(5s)) {
      // Type 8 is an RTMP audio message. For AAC its second byte is 0 for the decoder
      // configuration and 1 for a coded frame, so only real sound sets the flag.
      if (m->type_id == 8 && m->payload.size() > 1 && m->payload[1] == 1) got_audio = true;
    }
  });
  Make(/*monitor_period_ms=*/50);
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live?token=hidden-token";
  // Zeros make the start fill in the stream defaults, which the snapshot must show as rate control
  // 1 and 6000 kbit/s.
  EncoderSettings zeros;
  zeros.bitrate_kbps = 0;
  zeros.rate_control = 0;
  auto started = manager_->StartStream(url, "key", zeros);
  ASSERT_TRUE(started.ok()) << started.error().code;
  const OutputSnapshot snapshot = started.value();
  EXPECT_EQ(snapshot.kind, OutputKind::kStream);
  EXPECT_EQ(snapshot.display_name, "Live stream");
  EXPECT_EQ(snapshot.state, OutputState::kStarting);
  // The snapshot keeps the full URL with its query; only the log records checked at the end have
  // it cut off.
  EXPECT_EQ(snapshot.destination, url);
  EXPECT_EQ(snapshot.settings.rate_control, 1U);
  EXPECT_EQ(snapshot.settings.bitrate_kbps, 6000U);
  EXPECT_EQ(snapshot.frames_encoded, 0U);
  const EncodeSessionConfig& config = LastConfig();
  // No path means no file: what the encoders produce leaves through the two sinks instead.
  EXPECT_TRUE(config.output_path.empty());
  EXPECT_EQ(config.extra_audio_tracks, 0U);
  EXPECT_EQ(config.device, device_.get());
  const auto& sinks = LastSinks();
  ASSERT_TRUE(sinks.video && sinks.audio);

  // The connection is made on the stream's worker, so the state has to be polled. The listing may
  // also come back empty, hence the check before it is read.
  ASSERT_TRUE(Eventually([&] {
    auto s = Listed(snapshot.output_id);
    return s && s->state == OutputState::kActive;
  }));
  const Bytes key_unit = KeyUnit(4000);  // 32 kbit: enough to show in a one-period rate
  sinks.video(Sample(key_unit, 0, true));
  // 213,333 units of 100 ns are 21.3 ms, the length of 1024 samples at 48 kHz, which is one AAC
  // frame.
  for (int i = 0; i < 5; ++i) sinks.audio(Sample(kAac, i * 213'333, true));
  ASSERT_TRUE(Eventually([&] { return got_audio.load(); }));
  ASSERT_TRUE(Eventually([&] {
    // Statistics are delivered from another thread into stats_, so it is read under mutex_ here
    // and in the block below.
    std::lock_guard guard(mutex_);
    for (const OutputSnapshot& s : stats_) {
      if (s.video_bitrate_kbps > 0) return true;
    }
    return false;
  }));
  {
    std::lock_guard guard(mutex_);
    for (const OutputSnapshot& s : stats_) {
      EXPECT_EQ(s.state, OutputState::kActive);
      EXPECT_EQ(s.reconnects, 0U);
    }
  }

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->Stop(snapshot.output_id));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  // Stop must finalize the encode session exactly once, even though the stream has no file to
  // complete.
  EXPECT_EQ(encoders_.finalized, 1);
  EXPECT_TRUE(manager_->GetSnapshots().empty());

  for (const char* event : {"stream_starting", "output_stopped"}) {
    SCOPED_TRACE(event);
    const auto records = log.Events(event, "output.manager");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["fields"]["destination"],
              "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live");
  }
  // Searches the whole serialized record, so a token in any field or message fails the test, not
  // only one in the destination.
  for (const auto& record : log.Records()) {
    EXPECT_EQ(record.dump().find("hidden-token"), std::string::npos) << record.dump();
  }
}

// Pictures and sound reach a stream only once its first attempt has ended (here a connection),
// on a timeline that starts there: a server that takes 2 s to answer the handshake shifts neither.
TEST_F(OutputStreamsTest, TheTapsFeedAStreamFromItsFirstConnection) {
  // Zero means not served yet. The server thread stores the counter as soon as the publication is
  // accepted.
  std::atomic<std::int64_t> served_at{0};
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    std::this_thread::sleep_for(2s);
    if (!c.ServePublishSession()) return;
    served_at = PerformanceCounter();
    c.WaitForStop();
  });
  // The handshake bound is raised because the server sleeps for 2 s, as long as the fixture's
  // default allows.
  Make(/*monitor_period_ms=*/60'000, /*handshake_timeout_ms=*/10'000);
  auto canvas = platform::Texture::Create(platform::TextureFormat::kBgra8, 320, 180, "t", "t");
  ASSERT_TRUE(canvas.ok());
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  auto started = manager_->StartStream(url, "key", {});
  ASSERT_TRUE(started.ok());
  // The time passed here is arbitrary, as this picture must be dropped before it is encoded.
  manager_->OnVideoFrame(canvas.value().get(), 1, 1'000'000'000);  // still starting: not fed
  EXPECT_TRUE(encoders_.pictures.empty());
  ASSERT_TRUE(Eventually([&] { return Listed(started->output_id)->state == OutputState::kActive; }));
  // The client can turn active before the server thread has stored its time, so both are awaited.
  // Otherwise the difference below could be taken from zero.
  ASSERT_TRUE(Eventually([&] { return served_at.load() != 0; }));
  const std::int64_t now = PerformanceCounter();
  manager_->OnVideoFrame(canvas.value().get(), now, PerformanceFrequency());
  // One block of silence. The mix block only points at it, so the vector has to stay alive through
  // OnAudio.
  std::vector<float> block(audio::kBlockSamples, 0.0f);
  audio::AudioMixBlock mixed;
  mixed.program = block.data();
  mixed.program_count = block.size();
  manager_->OnAudio(mixed);
  // Picture and sound both start the stream's own timeline: the picture is no older than the
  // time since the server accepted the publication (the connection completed just before that),
  // give or take 200 ms, however long the handshake took.
  ASSERT_EQ(encoders_.pictures.size(), 1U);
  // The counter is divided from nanoseconds, so 3 ms becomes 30,000. The allowance of 2,000,000 is
  // 200 ms. A timeline that counted the 2 s handshake would put the picture about 20,000,000
  // further on and fail.
  const std::int64_t since_served = (now - served_at.load()) / 100;  // 100 ns units
  EXPECT_LT(encoders_.pictures[0].time, since_served + 2'000'000);
  ASSERT_EQ(encoders_.audio.size(), 1U);
  EXPECT_EQ(encoders_.audio[0].time, 0);
  server.Stop();
}

// An unreachable ingest: reconnecting with the error, no reconnects counted; Stop ends it at once,
// also inside a connect that gets no answer.
TEST_F(OutputStreamsTest, UnreachableIngestsRetryUntilStoppedAtOnce) {
  Make(/*monitor_period_ms=*/20);
  // Nothing listens on this port, so attempts fail quickly instead of running into the connect
  // timeout.
  const std::string closed = "rtmp://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/live";
  auto started = manager_->StartStream(closed, "key", {});
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(Eventually([&] {
    auto s = Listed(started->output_id);
    return s && s->state == OutputState::kReconnecting;
  }));
  const OutputSnapshot retrying = *Listed(started->output_id);
  EXPECT_EQ(retrying.last_error, "The server could not be reached");
  EXPECT_EQ(retrying.reconnects, 0U);
  EXPECT_TRUE(manager_->Stop(started->output_id));

  // Accepts no connection, so the worker stays blocked in its connect. Stop has to interrupt that,
  // not just the wait between two attempts.
  test::HangingListener hanging;
  const std::string silent = "rtmp://127.0.0.1:" + std::to_string(hanging.port()) + "/live";
  auto hung = manager_->StartStream(silent, "key", {});
  ASSERT_TRUE(hung.ok());
  ASSERT_TRUE(Eventually([&] { return hanging.WaitingConnects() == 1; }));  // inside the connect
  // Half the connect's 10 s bound: a Stop that waited it out fails.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->Stop(hung->output_id));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(Listed(hung->output_id), std::nullopt);
}

TEST_F(OutputStreamsTest, MeasurementChecksAndExclusions) {
  Make();
  struct Case {
    std::string_view name;
    std::string url, key;
    std::string_view code;
  };
  // The prefix is 17 bytes long, so 4080 letters make 4097, one over the bound. The rtmps row
  // shows that the secure variant is refused like any other scheme.
  const Case cases[] = {
      {"another scheme", "rtmps://127.0.0.1/live", "key", "output.url"},
      {"URL over 4096 bytes", "rtmp://127.0.0.1/" + std::string(4'080, 'a'), "key",
       "output.url_too_long"},
      {"no key", "rtmp://127.0.0.1/live", "", "output.key"},
      {"key over an AMF0 string", "rtmp://127.0.0.1/live", std::string(70'000, 'k'), "output.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_->MeasureUpload(c.url, c.key).error().code, c.code);
  }

  // A measurement under way keeps other measurements and stream starts away, and neither waits.
  std::atomic<bool> probing{false};
  // Holds the server's side of the handshake until the test has made its other calls, so the first
  // measurement is certain to be still running.
  std::atomic<bool> release{false};
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    probing = true;
    while (!release.load()) std::this_thread::sleep_for(10ms);  // the probe waits in its handshake
    if (!c.ServePublishSession()) return;
    // Takes in and discards what the probe uploads, and ends when nothing arrives for 500 ms. If
    // the data were not read, the sender would stall.
    while (c.ReadSome(65'536, 500ms).has_value()) {
    }
  });
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live?t=x";
  // Written by the measuring thread and read only after the join, which makes the access ordered
  // without a lock.
  std::optional<Result<UploadMeasurement>> first;
  std::thread measuring([&] { first = manager_->MeasureUpload(url, "key"); });
  // FAIL returns from the test, and destroying a thread that is still joinable terminates the
  // process. The server is therefore released and the thread joined first.
  if (!Eventually([&] { return probing.load(); }, 60s)) {
    release = true;
    measuring.join();
    FAIL() << "the measurement never reached the server";
  }
  // Release is set only further down, so a call that waited for the first measurement would never
  // come back. Getting an answer here already shows that it does not wait.
  auto second = manager_->MeasureUpload(url, "key");
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.error().code, "output.probe_running");
  EXPECT_EQ(second.error().message, "A stream is starting or an upload measurement is already running");
  auto stream = manager_->StartStream(url, "key", {});
  ASSERT_TRUE(stream.failed());
  EXPECT_EQ(stream.error().code, "output.probe_running");
  EXPECT_EQ(stream.error().message, "An upload measurement is already using the ingest");
  release = true;
  measuring.join();
  ASSERT_TRUE(first->ok()) << first->error().code;
  EXPECT_GT(first->value().bytes_sent, 0U);
  EXPECT_GT(first->value().upload_kbps, 0U);
  EXPECT_LE(first->value().upload_kbps, 12'000U);
  server.Stop();

  // A listed stream, whatever its state, keeps measurements away.
  const std::string closed = "rtmp://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/live";
  // The closed port keeps this stream from ever becoming active, which shows that being listed is
  // enough to block a measurement.
  auto live = manager_->StartStream(closed, "key", {});
  ASSERT_TRUE(live.ok());
  auto during = manager_->MeasureUpload(closed, "key");
  ASSERT_TRUE(during.failed());
  EXPECT_EQ(during.error().code, "output.probe_while_live");
  EXPECT_EQ(during.error().message, "An upload measurement cannot run during a live stream");
  EXPECT_TRUE(manager_->Stop(live->output_id));
  // Errors of the probe itself are passed through.
  EXPECT_EQ(manager_->MeasureUpload(closed, "key").error().code, "rtmp.connect");
}

// A replay buffer whose encoders do not drain at its stop is gone all the same (it has no file to
// show incomplete, and its samples go with it): the stop answers true and a new buffer starts.
TEST_F(OutputStreamsTest, AReplayBufferThatFailsToDrainIsGoneAndANewOneStarts) {
  testing::CapturedLog log;
  Make();
  auto first = manager_->StartReplayBuffer(30, {});
  ASSERT_TRUE(first.ok()) << first.error().code;
  // Stays in force until it is reset below, where the second buffer needs a clean stop.
  encoders_.finalize_error = Error("output.finalize", "The encoders did not drain cleanly", 5);
  EXPECT_TRUE(manager_->Stop(first->output_id));
  EXPECT_TRUE(manager_->GetSnapshots().empty());
  // The failure is not returned to the caller, so the log record is where it can still be seen.
  EXPECT_EQ(log.Events("finalize_failed", "output.manager").size(), 1U);
  EXPECT_EQ(manager_->SaveReplay("").error().code, "output.replay_missing");

  encoders_.finalize_error.reset();
  auto second = manager_->StartReplayBuffer(30, {});
  ASSERT_TRUE(second.ok()) << second.error().code;
  // The first id stays dead while the second buffer runs; Stop goes by id and does not fall back
  // to the running buffer.
  EXPECT_FALSE(manager_->Stop(first->output_id));
  EXPECT_TRUE(manager_->Stop(second->output_id));
}

// Shares one real H.264/AAC sample among its tests, since making it runs external tools. The
// sample is created once per suite and is only read afterwards.
class ReplayOutputTest : public OutputStreamsTest {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that go on side by side out of each other's folder.
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("quarnelo-replay-sample-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // On failure sample_ stays null, and SetUp then skips the tests instead of failing them.
    if (auto made = test::MakeAvSample(*folder_)) sample_ = new test::AvSample(std::move(*made));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    OutputStreamsTest::SetUp();
    if (sample_ == nullptr) GTEST_SKIP() << "the ffmpeg command-line tools could not make a sample";
  }

  // The 2 s sample (30 fps, a key frame every second) through the replay output's sinks.
  void Feed(const testing::FakeOutputEncoders::Sinks& sinks) {
    // One second in 100 ns units, the unit of sample times.
    constexpr std::int64_t kSecond = 10'000'000;
    for (std::size_t v = 0; v < sample_->video.size(); ++v) {
      const Bytes& unit = sample_->video[v];
      // The time is worked out from the index rather than by adding up rounded durations, so no
      // error builds up: frame 1 is at 333,333 and frame 3 at exactly 1,000,000. Key frames are
      // found in the data itself.
      sinks.video(Sample(unit, static_cast<std::int64_t>(v) * kSecond / 30,
                               h264::ContainsIdrSlice(unit)));
    }
    // All the sound follows after all the pictures, so the buffer has to cope with two tracks that
    // do not arrive interleaved. Packet 3 starts at 3 * 1024 / 48000 s, which is 640,000.
    for (std::size_t a = 0; a < sample_->audio.size(); ++a) {
      sinks.audio(Sample(sample_->audio[a], static_cast<std::int64_t>(a) * 1024 * kSecond / 48000, true));
    }
  }

  static fs::path* folder_;
  static test::AvSample* sample_;
};

fs::path* ReplayOutputTest::folder_ = nullptr;
test::AvSample* ReplayOutputTest::sample_ = nullptr;

TEST_F(ReplayOutputTest, TheReplayBufferRunsOnceAndSavesAnMp4) {
  testing::CapturedLog log;
  Make();
  EXPECT_EQ(manager_->SaveReplay("").error().code, "output.replay_missing");
  // The replay buffer fills zeros with rate control 2 and 12,000 kbit/s, unlike a stream. The
  // audio bitrate stays 0 in the snapshot.
  EncoderSettings zeros;
  zeros.bitrate_kbps = 0;
  zeros.rate_control = 0;
  zeros.audio_bitrate_kbps = 0;
  auto started = manager_->StartReplayBuffer(3, zeros);
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_EQ(started->kind, OutputKind::kReplayBuffer);
  EXPECT_EQ(started->display_name, "Replay buffer");
  EXPECT_EQ(started->state, OutputState::kActive);
  // Empty because a buffer has no file until a save names one.
  EXPECT_EQ(started->destination, "");
  EXPECT_EQ(started->settings.rate_control, 2U);
  EXPECT_EQ(started->settings.bitrate_kbps, 12000U);
  EXPECT_EQ(started->settings.audio_bitrate_kbps, 0U);
  EXPECT_TRUE(LastConfig().output_path.empty());
  const auto logged = log.Events("replay_started", "output.manager");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["fields"]["seconds"], 3);  // as requested; the buffer makes it 5

  auto again = manager_->StartReplayBuffer(30, {});
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "output.replay_running");
  EXPECT_EQ(again.error().message, "The replay buffer is already running");

  // An empty id stands for whichever buffer is running. Here one runs but has received no samples,
  // which is a different error from no buffer at all.
  auto empty = manager_->SaveReplay("");
  ASSERT_TRUE(empty.failed());
  EXPECT_EQ(empty.error().code, "output.replay_empty");
  // A buffer is running, but under another id, so the answer is the same as if there were none.
  auto other = manager_->SaveReplay("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(other.failed());
  EXPECT_EQ(other.error().code, "output.replay_missing");
  EXPECT_EQ(other.error().message, "The replay buffer is not running");

  Feed(LastSinks());
  auto saved = manager_->SaveReplay(started->output_id);
  ASSERT_TRUE(saved.ok()) << saved.error().code << " " << saved.error().message;
  // The whole name must match: eight digits, six digits and the extension, with no folder in
  // front.
  EXPECT_TRUE(std::regex_match(saved.value(), std::regex(R"(replay-\d{8}-\d{6}\.mp4)")))
      << saved.value();
  // Save returns the bare file name, so the test adds the recordings folder itself.
  const fs::path file = root_ / "recordings" / saved.value();
  const std::string streams = test::ProbeFile(file, "stream=codec_name,width,sample_rate");
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_rate=48000"), std::string::npos) << streams;

  // A second save in the same second keeps the first file.
  auto same_second = manager_->SaveReplay("");
  // File names change only once a second. The second save may fall into the next second and
  // succeed, so only a failure is examined: it must say that the file exists, and the first file
  // must still be readable.
  if (same_second.failed()) {
    EXPECT_EQ(same_second.error().code, "output.replay_create");
    EXPECT_EQ(same_second.error().win32, static_cast<std::uint32_t>(EEXIST));
    EXPECT_NE(test::ProbeFile(file, "stream=codec_name").find("h264"), std::string::npos);
  }
  EXPECT_TRUE(manager_->Stop(started->output_id));
  EXPECT_EQ(manager_->SaveReplay("").error().code, "output.replay_missing");
}

// Saves write without the manager lock while Stop destroys the output: the buffer a save uses
// stays alive until the save ends (AddressSanitizer would report a use after free).
TEST_F(ReplayOutputTest, StopRacingSavesFreesNothingInUse) {
  Make();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto started = manager_->StartReplayBuffer(5, {});
    ASSERT_TRUE(started.ok());
    Feed(LastSinks());
    // Holds the savers back until all of them exist, so that their saves start close to the Stop.
    std::atomic<bool> go{false};
    std::vector<std::thread> savers;
    std::atomic<int> saved{0};
    for (int i = 0; i < 3; ++i) {
      savers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto result = manager_->SaveReplay("");
        if (result.ok()) {
          ++saved;
        } else {
          // Both refusals are legitimate here: Stop may have removed the buffer first, or another
          // saver may have taken the file name of the same second. Any other code fails the test.
          EXPECT_TRUE(result.error().code == "output.replay_missing" ||
                      result.error().code == "output.replay_create")
              << result.error().code;
        }
      });
    }
    go = true;
    // EXPECT rather than ASSERT, because returning here would destroy threads that are still
    // joinable and end the process.
    EXPECT_TRUE(manager_->Stop(started->output_id));
    // The savers use locals of this round by reference, so they must be joined before the round
    // ends.
    for (std::thread& saver : savers) saver.join();
    // Clears the files so that the next round's saves cannot collide with names from this one.
    fs::remove_all(root_ / "recordings");
  }
}

}  // namespace
}  // namespace quarnelo::output
