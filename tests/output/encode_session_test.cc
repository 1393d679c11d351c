/*
 * Runs whole encode sessions and checks what comes out, either as samples handed to sinks or as
 * MP4 files read back with ffprobe and a decoder. The fixture supplies a device, a private folder,
 * test pictures and writers for video and sound. Writes are queued for a session thread, so a
 * write may be refused with backpressure, and results are read only after Finalize or after the
 * session is destroyed. Times are in units of 100 ns throughout. The later tests cover refusals,
 * creation failures, a file that stops taking bytes, and repeated or omitted finalizing.
 */
#include "output/encode_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "output/h264.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;
constexpr std::uint32_t kFps = 30;

// Multiplies before it divides, so the rounding does not build up: frames 1, 2 and 3 are at
// 333,333, 666,666 and 1,000,000. Steps therefore vary between 333,333 and 333,334, and a duration
// must be taken as the difference of two times.
std::int64_t FrameTime(std::int64_t k) { return k * 10'000'000 / kFps; }
// The same for sound at 48 kHz: a block of 480 frames lasts 100,000 units, an AAC frame of 1,024
// gives 213,333.
std::int64_t AudioTime(std::int64_t frames) { return frames * 10'000'000 / 48'000; }
// FFmpeg's error number for an errno, as a 32-bit pattern.
std::uint32_t AvErrorPattern(int error) { return static_cast<std::uint32_t>(-error); }

// An owned copy of one encoded sample, so the tests do not depend on how long the sink's data
// pointer stays valid.
struct Sample {
  std::int64_t time = 0;
  std::int64_t duration = 0;
  bool keyframe = false;
  std::vector<std::uint8_t> bytes;
};

// Collects what a sink receives; sinks run on the session thread.
struct Collected {
  // Guards the samples while the session runs. The tests read them without it, which holds only
  // because they do so after Finalize.
  std::mutex mutex;
  std::vector<Sample> samples;
  // The sink keeps a pointer to this object, so a Collected must be declared before its session
  // and outlive it.
  EncodedSampleSink Sink() {
    return [this](const EncodedSample& s) {
      std::lock_guard lock(mutex);
      samples.push_back({s.time, s.duration, s.keyframe, std::vector<std::uint8_t>(s.data, s.data + s.size)});
    };
  }
};

// Gives each test its own device and scratch folder, with helpers to configure a session, feed it
// and inspect the file it wrote.
class EncodeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<RenderDevice>> device = RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    // Process id and test name keep test processes that run side by side out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("quarnelo-encode-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was cut short may have left a folder of this
    // name; its files would upset the tests that need new ones.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Sets no output path, so the session works in callback mode until a test adds one. With the
  // default interval of one second a keyframe falls on every 30th frame.
  EncodeSessionConfig Config(std::uint32_t keyframe_seconds = 1) const {
    EncodeSessionConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.frames_per_second = kFps;
    config.settings.bitrate_kbps = 500;
    config.settings.keyframe_interval_seconds = keyframe_seconds;
    config.device = device_.get();
    return config;
  }

  std::unique_ptr<Texture> Frame(std::int64_t k, std::uint32_t width = kWidth, std::uint32_t height = kHeight,
                                 TextureFormat format = TextureFormat::kBgra8) const {
    Result<std::unique_ptr<Texture>> texture = Texture::Create(format, width, height, "t", "t");
    EXPECT_TRUE(texture.ok());
    Texture& t = **texture;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < t.stride(); ++x) {
        // A moving gradient, wrapped to a byte: row 2, byte 10 of frame 1 is 30 + 10 + 7 = 47. The
        // loop runs over the stride, so any padding at the end of a row is filled as well.
        t.row(y)[x] = static_cast<std::uint8_t>((x * 3 + y * 5 + k * 7) & 0xFF);
      }
    }
    return std::move(texture).value();
  }

  // Writes frames 0..count-1 on the frame grid, waiting out backpressure as a slow test machine
  // may cause it.
  static void WriteFrames(EncodeSession& session, const Texture& picture, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) {
      for (;;) {
        // The duration runs to the next grid time, so the frames meet without gaps or overlaps. A
        // refused frame is tried again with the same times.
        Status status = session.WriteTexture(&picture, FrameTime(k), FrameTime(k + 1) - FrameTime(k));
        if (status.ok()) break;
        // Backpressure is the one failure worth waiting out. A fatal check leaves only this
        // helper, so the calling test carries on.
        ASSERT_EQ(status.error().code, "output.backpressure") << status.error().message;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // A 1 kHz sine in blocks of 480 stereo frames, times counting the frames written.
  static void WriteSine(EncodeSession& session, std::size_t stream, std::int64_t blocks) {
    std::vector<float> block(960);
    for (std::int64_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < 480; ++i) {
        // Time counts from the start of the stream, not of the block, which keeps the phase
        // continuous. A period is 48 frames, so a block holds ten whole ones.
        const double t = static_cast<double>(b * 480 + static_cast<std::int64_t>(i)) / 48000;
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t));
      }
      Status status = session.WriteAudio(stream, block, AudioTime(b * 480));
      ASSERT_TRUE(status.ok()) << status.error().message;
    }
  }

  // Gives null when ffprobe cannot be run and a discarded value when its output does not parse;
  // exceptions are off. Neither is an object, so callers check is_object() first.
  static nlohmann::json Probe(const std::filesystem::path& file) {
    std::optional<std::string> out = test::RunForOutput(
        {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
    if (!out) return nlohmann::json();
    return nlohmann::json::parse(*out, nullptr, false);
  }

  // Presentation times (seconds) of the video key packets.
  static std::vector<double> KeyPacketTimes(const std::filesystem::path& file) {
    std::optional<std::string> out = test::RunForOutput({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                         "-show_entries", "packet=pts_time,flags", "-of",
                                                         "csv=p=0", file.string()});
    std::vector<double> times;
    if (!out) return times;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      // A line reads like "1.000000,K__": the time, then the flags. The K is looked for only after
      // the comma, and lines without one are skipped.
      const auto comma = line.find(',');
      if (comma != std::string::npos && line.find('K', comma) != std::string::npos) {
        times.push_back(std::stod(line.substr(0, comma)));
      }
    }
    return times;
  }

  // Sessions get this as a bare pointer. They are local to the test bodies, so they are gone
  // before the fixture releases the device.
  std::unique_ptr<RenderDevice> device_;
  std::filesystem::path folder_;
};

TEST(EncodeParametersTest, ProductsAreSixtyFourBitAndClamped) {
  struct Case {
    const char* name;
    std::uint32_t codec, rate_control, kbps, audio_kbps, interval, fps;
    bool hevc, constant;
    std::int64_t video, audio, keyint;
  };
  // The keyframe interval in frames is seconds times frame rate: the default of 2 s at 60 gives
  // 120. In the huge row that product is 240,000,000,000, too big for 32 bits, and is cut to 2^30.
  // A frame rate of 0 would make it 0, so it is raised to 1. Audio is held between 16,000 and
  // 512,000 bits a second, and video is cut at 1,000,000,000.
  const Case cases[] = {
      {"zeros take the defaults", 0, 0, 0, 0, 0, 60, false, true, 6'000'000, 160'000, 120},
      {"as asked", 1, 1, 8000, 128, 2, 30, false, true, 8'000'000, 128'000, 60},
      {"variable rate and HEVC", 2, 2, 3000, 96, 1, 25, true, false, 3'000'000, 96'000, 25},
      {"other rate controls are constant", 1, 7, 3000, 96, 1, 25, false, true, 3'000'000, 96'000, 25},
      {"huge values clamp", 1, 1, 4'000'000'000u, 4'000'000'000u, 4'000'000'000u, 60, false, true,
       1'000'000'000, 512'000, std::int64_t{1} << 30},
      {"small audio clamps up", 1, 1, 1, 1, 1, 1, false, true, 1'000, 16'000, 1},
      {"a zero rate still gives one frame", 1, 1, 1, 1, 1, 0, false, true, 1'000, 16'000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings settings;
    settings.codec = c.codec;
    settings.rate_control = c.rate_control;
    settings.bitrate_kbps = c.kbps;
    settings.audio_bitrate_kbps = c.audio_kbps;
    settings.keyframe_interval_seconds = c.interval;
    const CodecParameters p = ResolveCodecParameters(settings, c.fps);
    EXPECT_EQ(p.hevc, c.hevc);
    EXPECT_EQ(p.constant_rate, c.constant);
    EXPECT_EQ(p.video_bit_rate, c.video);
    EXPECT_EQ(p.audio_bit_rate, c.audio);
    EXPECT_EQ(p.keyint, c.keyint);
  }
}

// Callback mode: sinks get exactly the written times; an IDR carrying SPS and PPS every keyint
// and nowhere else; AAC frames at the input timeline's 1,024-frame steps.
TEST_F(EncodeSessionTest, CallbackModeTimesKeyframesAndAudio) {
  // Declared before the session, so that both outlive it: its sinks point at them.
  Collected video, audio;
  Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(Config(1), video.Sink(), audio.Sink());
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto picture = Frame(0);
  // 75 frames are 2.5 s, so keyframes are due at 0, 30 and 60, and the last group is left
  // incomplete for Finalize to flush.
  WriteFrames(**session, *picture, 75);
  WriteSine(**session, 0, 10);
  ASSERT_TRUE((*session)->Finalize().ok());

  ASSERT_EQ(video.samples.size(), 75u);
  for (std::size_t k = 0; k < video.samples.size(); ++k) {
    SCOPED_TRACE(k);
    const Sample& s = video.samples[k];
    EXPECT_EQ(s.time, FrameTime(static_cast<std::int64_t>(k)));
    EXPECT_EQ(s.duration, FrameTime(static_cast<std::int64_t>(k) + 1) - FrameTime(static_cast<std::int64_t>(k)));
    EXPECT_EQ(s.keyframe, k % kFps == 0);
    EXPECT_EQ(h264::ContainsIdrSlice(s.bytes), s.keyframe);
    bool sps = false, pps = false;
    for (const h264::NalUnit& unit : h264::SplitAnnexB(s.bytes)) {
      sps = sps || unit.type == h264::kNalSps;
      pps = pps || unit.type == h264::kNalPps;
    }
    // SPS and PPS must come with each keyframe, so that a receiver can start decoding there, and
    // must not be repeated in between.
    EXPECT_EQ(sps, s.keyframe);
    EXPECT_EQ(pps, s.keyframe);
  }

  // 4,800 frames: four whole AAC frames, a short one and the encoder's delayed last packet.
  ASSERT_GE(audio.samples.size(), 5u);
  // Each time is worked out from the total frame count, so the rounding does not add up: 3 * 1,024
  // frames give exactly 640,000, not 3 * 213,333. The step before it is thus 213,334, while the
  // duration stays at the rounded-down 213,333.
  const std::int64_t expected[] = {0, 213333, 426666, 640000, 853333};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio.samples[i].time, expected[i]);
    EXPECT_EQ(audio.samples[i].duration, 213333);
    EXPECT_TRUE(audio.samples[i].keyframe);
    EXPECT_FALSE(audio.samples[i].bytes.empty());
    EXPECT_NE(audio.samples[i].bytes[0], 0xFF);  // raw frames, no ADTS header
  }
  std::uint64_t total = 0;
  for (const Sample& s : video.samples) total += s.bytes.size();
  for (const Sample& s : audio.samples) total += s.bytes.size();
  // In callback mode the count is the bytes handed to both sinks, with nothing added for a
  // container.
  EXPECT_EQ((*session)->BytesWritten(), total);
}

// File mode over a descriptor the caller opened: one H.264 Main stream tagged BT.709 limited
// range with an IDR every keyint, and three AAC LC streams (program mix and two tracks).
TEST_F(EncodeSessionTest, FileModeWritesAnMp4WithExtraTracks) {
  const std::filesystem::path file = folder_ / "clip.mp4";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EncodeSessionConfig config = Config(1);
  config.output_path = file.string();
  config.output_fd = fd;
  config.extra_audio_tracks = 2;
  Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
  ::close(fd);  // the session keeps its own copy
  ASSERT_TRUE(session.ok()) << session.error().message;

  // Track numbers start at 0 after the program mix, so two extra tracks are 0 and 1, and 2 is the
  // first that does not exist. WriteAudio below counts streams instead: 0 is the program mix, 1
  // and 2 the tracks.
  Status beyond = (*session)->WriteTrackAudio(2, std::vector<float>(960), 0);
  ASSERT_TRUE(beyond.failed());
  EXPECT_EQ(beyond.error().code, "output.audio_stream");
  EXPECT_EQ(beyond.error().message, "That recording audio stream does not exist");

  auto picture = Frame(0);
  WriteFrames(**session, *picture, 60);
  // 200 blocks of 10 ms match the 2 s of the 60 video frames, so that no stream stretches the
  // length of the file.
  for (std::size_t stream = 0; stream < 3; ++stream) WriteSine(**session, stream, 200);
  ASSERT_TRUE((*session)->Finalize().ok());
  EXPECT_GT((*session)->BytesWritten(), 0u);

  const nlohmann::json probe = Probe(file);
  ASSERT_TRUE(probe.is_object()) << "ffprobe could not read the file";
  const nlohmann::json& streams = probe["streams"];
  ASSERT_EQ(streams.size(), 4u);
  const nlohmann::json& v = streams[0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "Main");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], kWidth);
  EXPECT_EQ(v["height"], kHeight);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(v["color_space"], "bt709");
  EXPECT_EQ(v["color_range"], "tv");
  // Without B-frames the packets are stored in the order in which they are shown.
  EXPECT_EQ(v["has_b_frames"], 0);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(streams[i]["codec_name"], "aac");
    EXPECT_EQ(streams[i]["profile"], "LC");
    EXPECT_EQ(streams[i]["sample_rate"], "48000");
    EXPECT_EQ(streams[i]["channels"], 2);
    // One AAC frame is about 21 ms, so a tolerance of 1 ms catches an encoder delay left in the
    // start time.
    EXPECT_NEAR(std::stod(streams[i]["start_time"].get<std::string>()), 0.0, 0.001);
  }
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.1);
  // Keyframes at frames 0 and 30; frame 60 would be the next, but the clip ends at 59.
  EXPECT_EQ(KeyPacketTimes(file), (std::vector<double>{0.0, 1.0}));
}

TEST_F(EncodeSessionTest, Refusals) {
  Collected video, audio;
  Result<std::unique_ptr<EncodeSession>> made = EncodeSession::Create(Config(), video.Sink(), audio.Sink());
  ASSERT_TRUE(made.ok());
  EncodeSession& session = **made;
  // Two narrower keeps the width even, so the mismatch with the session is the only thing wrong
  // with it.
  auto narrow = Frame(0, kWidth - 2, kHeight);
  auto luma = Frame(0, kWidth, kHeight, TextureFormat::kR8);
  struct FrameCase {
    const char* name;
    const Texture* texture;
    const char* message;
  };
  for (const FrameCase& c : {FrameCase{"null", nullptr, "A null texture cannot be encoded"},
                             FrameCase{"another size", narrow.get(), "The picture does not match the session"},
                             FrameCase{"another format", luma.get(), "The picture does not match the session"}}) {
    SCOPED_TRACE(c.name);
    Status status = session.WriteTexture(c.texture, 0, 333333);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "output.write");
    EXPECT_EQ(status.error().message, c.message);
  }
  // 960 floats are 480 stereo frames; 3 floats leave half a frame over.
  const std::vector<float> block(960), ragged(3);
  struct AudioCase {
    const char* name;
    std::size_t stream;
    std::span<const float> samples;
    const char* code;
    const char* message;
  };
  // The first row names a stream that a callback session does not have and still succeeds: an
  // empty block is accepted before the stream number matters.
  for (const AudioCase& c :
       {AudioCase{"empty block", 1, {}, "", ""},
        AudioCase{"not the master bus", 1, block, "output.audio_stream", "A streamed output accepts only the master audio bus"},
        AudioCase{"not whole frames", 0, ragged, "output.write", "The audio sample could not be built"}}) {
    SCOPED_TRACE(c.name);
    Status status = session.WriteAudio(c.stream, c.samples, 0);
    // An empty code marks a row that must succeed.
    if (*c.code == '\0') {
      EXPECT_TRUE(status.ok());
      continue;
    }
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, c.message);
  }
  ASSERT_TRUE(session.Finalize().ok());
  // A refused write must leave nothing queued that Finalize would then encode and pass to the
  // sinks.
  EXPECT_TRUE(video.samples.empty());
  EXPECT_TRUE(audio.samples.empty());
}

TEST_F(EncodeSessionTest, ASessionWithoutDeviceRefusesEveryFrame) {
  // Set up before Create, because the session_created event is logged while the session is being
  // made.
  testing::CapturedLog log;
  EncodeSessionConfig config = Config();
  config.device = nullptr;
  Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
  // A missing device does not stop the creation; it shows only when a frame is written.
  ASSERT_TRUE(session.ok());
  auto picture = Frame(0);
  Status status = (*session)->WriteTexture(picture.get(), 0, 333333);
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "output.write");
  EXPECT_EQ(status.error().message, "This session has no GPU path");
  const auto created = log.Events("session_created", "output.encode");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["fields"]["mode"], "callback");
  EXPECT_EQ(created[0]["fields"]["hardware"], "no");
}

// While the session thread is held in a sink, six frames fill the pool and the seventh is
// refused at once; once the thread moves on, frames are taken again.
TEST_F(EncodeSessionTest, TheSeventhQueuedFrameMeetsBackpressure) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  // Holds the session thread in its first call. Waiting gives up the mutex, so the test can take
  // it meanwhile. Since released is never cleared, later calls pass straight through.
  EncodedSampleSink hold = [&](const EncodedSample&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Result<std::unique_ptr<EncodeSession>> made = EncodeSession::Create(Config(), hold, nullptr);
  ASSERT_TRUE(made.ok());
  EncodeSession& session = **made;
  auto picture = Frame(0);
  ASSERT_TRUE(session.WriteTexture(picture.get(), FrameTime(0), 333333).ok());
  {
    std::unique_lock lock(mutex);
    // Frame 0 must have reached the sink before the pool is filled. If it were still queued, it
    // could take one of the six places and the sixth write below would fail.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  for (std::int64_t k = 1; k <= 6; ++k) {
    Status status = session.WriteTexture(picture.get(), FrameTime(k), 333333);
    ASSERT_TRUE(status.ok()) << k << ": " << status.error().message;
  }
  Status seventh = session.WriteTexture(picture.get(), FrameTime(7), 333333);
  ASSERT_TRUE(seventh.failed());
  EXPECT_EQ(seventh.error().code, "output.backpressure");
  EXPECT_EQ(seventh.error().message, "The encoder is not keeping up");
  {
    // Changed under the mutex, so the sink cannot check the flag, miss the notification and then
    // sleep on.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Status later;
  do {
    // The seventh frame was never taken, so its time is still free and is used again. Places come
    // back only as the thread works through the queue, hence the retries up to a deadline.
    later = session.WriteTexture(picture.get(), FrameTime(7), 333333);
    if (later.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(later.ok());
  EXPECT_TRUE(session.Finalize().ok());
}

// Sound refused for backpressure (5 s queued behind a stalled session thread) leaves a hole in the
// written times, since the output's audio tap counts on past a refused block. The sound after the
// hole keeps its own time, with silence in between: moved up against the sound before it, it ran
// ahead of its pictures for the rest of the recording or stream.
TEST_F(EncodeSessionTest, SoundAfterARefusedBlockKeepsItsTime) {
  const std::filesystem::path file = folder_ / "hole.mp4";
  EncodeSessionConfig config = Config();
  config.output_path = file.string();
  Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
  ASSERT_TRUE(session.ok()) << session.error().message;
  const std::vector<float> quiet(960);
  std::vector<float> tone(960);  // 1 kHz at half scale: ten whole periods a block
  // The period is 48 frames and a block holds ten, so the same block can be repeated without a
  // jump in phase.
  for (std::size_t i = 0; i < 480; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * static_cast<double>(i) / 48));
  }
  // Blocks of 480 frames: 0 to 4 quiet, 5 to 14 refused, 15 to 24 the tone.
  for (std::int64_t b = 0; b < 25; ++b) {
    // Skipping the blocks stands in for the refusals. Sound ends at frame 2,400 and goes on at
    // 7,200, a hole of 4,800 frames or 100 ms.
    if (b >= 5 && b < 15) continue;
    ASSERT_TRUE((*session)->WriteProgramAudio(b < 5 ? quiet : tone, AudioTime(b * 480)).ok()) << b;
  }
  ASSERT_TRUE((*session)->Finalize().ok());

  // The decoded sound is interleaved stereo, so frame n starts at index 2 * n.
  const std::vector<float> decoded = test::DecodeAudio(file, 0);
  std::size_t onset = 0;  // the first frame at a quarter of full scale
  while (2 * onset < decoded.size() && std::fabs(decoded[2 * onset]) < 0.25f) ++onset;
  ASSERT_LT(2 * onset, decoded.size()) << "no tone in " << decoded.size() / 2 << " frames";
  // A sine of height 0.5 passes 0.25 a twelfth of a period in, which is 4 frames. Had the hole
  // been closed up, the onset would be near 2,404, far outside the tolerance of 48 frames, or 1
  // ms.
  EXPECT_NEAR(static_cast<double>(onset), 15 * 480, 48);  // the tone's first peak at 7,204
}

TEST_F(EncodeSessionTest, CreationFailures) {
  const std::filesystem::path existing = folder_ / "existing.mp4";
  { std::ofstream(existing) << "keep me"; }
  const int read_only = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // Linux lets this device be opened but fails each write to it with ENOSPC, so the error turns up
  // when the file is begun, not when it is opened.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    std::uint32_t width;
    std::string path;
    int fd;
    const char* code;
    std::uint32_t win32;  // 0: any number
  };
  // Failures to open a path carry the plain errno, while failures to begin the file carry FFmpeg's
  // negated one: ENOSPC, 28 on Linux, becomes 0xFFFFFFE4. The read-only row names the existing
  // file and still gets past opening, since a given descriptor is used in place of creating the
  // path.
  const Case cases[] = {
      {"odd width", kWidth - 1, "", -1, "output.video_type", 0},
      {"zero width", 0, "", -1, "output.video_type", 0},
      {"missing folder", kWidth, (folder_ / "none" / "a.mp4").string(), -1, "output.file", ENOENT},
      {"existing file", kWidth, existing.string(), -1, "output.file", EEXIST},
      {"descriptor not writable", kWidth, existing.string(), read_only, "output.begin", AvErrorPattern(EBADF)},
      {"a full device", kWidth, "/dev/full", full, "output.begin", AvErrorPattern(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeSessionConfig config = Config();
    config.width = c.width;
    config.output_path = c.path;
    config.output_fd = c.fd;
    Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
    ASSERT_TRUE(session.failed());
    EXPECT_EQ(session.error().code, c.code);
    if (c.win32 != 0) {
      EXPECT_EQ(session.error().win32, c.win32);
    }
  }
  ::close(read_only);
  ::close(full);
  // Neither the refused creation nor the read-only descriptor may have cut short or replaced the
  // file that was already there.
  std::ifstream kept(existing);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

// A file that stops taking bytes part-way (the file-size limit, SIGXFSZ ignored): the failure
// is kept, later writes are refused with it, and Finalize reports it.
TEST_F(EncodeSessionTest, AWriteErrorOfTheFileFailsFinalize) {
  struct sigaction ignore{}, previous{};
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write fail with EFBIG, which the session can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  EncodeSessionConfig config = Config();
  config.output_path = (folder_ / "limited.mp4").string();
  // Created before the limit is lowered, so that creation succeeds and only later writes meet the
  // limit.
  Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
  ASSERT_TRUE(session.ok()) << session.error().message;
  rlimit limited = saved;
  // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
  // soft one again afterwards.
  limited.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  auto picture = Frame(0);
  // 3,200 floats are 1,600 stereo frames, which is 48,000 / 30: exactly the sound for one picture.
  // Both streams thus advance together.
  std::vector<float> block(3200);
  // About 250 frames fill the limit. The loop counts frames taken, not attempts: on a busy
  // machine most attempts meet back-pressure, and a count of attempts ran out first. Waiting
  // out back-pressure is bounded by the deadline alone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Tries again only on backpressure and hands back any other result, success included. Past the
  // deadline even backpressure is returned, and the code check further down then fails.
  auto write = [&](const std::function<Status()>& attempt) {
    for (;;) {
      Status status = attempt();
      if (status.ok() || status.error().code != "output.backpressure" ||
          std::chrono::steady_clock::now() >= deadline) {
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  constexpr std::int64_t kFrames = 900;
  Status refused;
  // Ends at the first lasting refusal, which stays in refused for the checks below.
  for (std::int64_t k = 0; k < kFrames && refused.ok(); ++k) {
    picture->row(0)[0] = static_cast<std::uint8_t>(k);  // every frame costs bytes
    refused = write([&] { return (*session)->WriteTexture(picture.get(), FrameTime(k), 333333); });
    if (refused.ok()) {
      refused = write([&] { return (*session)->WriteProgramAudio(block, AudioTime(k * 1600)); });
    }
  }
  // Finalizes while the limit still applies. The limit and the signal action belong to the whole
  // process, so both are put back before the results are checked; a failed check would otherwise
  // leave them changed for later tests.
  Status finalized = (*session)->Finalize();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_TRUE(refused.failed()) << kFrames << " frames were taken and the limit was never reached";
  EXPECT_EQ(refused.error().code, "output.write");
  EXPECT_EQ(refused.error().win32, AvErrorPattern(EFBIG));
  ASSERT_TRUE(finalized.failed());
  // Finalize reports under its own code and message but with the same error number as the refused
  // write, so the cause of the failure is kept.
  EXPECT_EQ(finalized.error().code, "output.finalize");
  EXPECT_EQ(finalized.error().message, "The encoders did not drain cleanly");
  EXPECT_EQ(finalized.error().win32, AvErrorPattern(EFBIG));
}

// Finalize twice, writes after it, and a session destroyed without Finalize: the file is whole.
TEST_F(EncodeSessionTest, FinalizeIsIdempotentAndDestructionFinalizes) {
  const std::filesystem::path first = folder_ / "first.mp4";
  const std::filesystem::path second = folder_ / "second.mp4";
  auto picture = Frame(0);
  {
    EncodeSessionConfig config = Config();
    config.output_path = first.string();
    // With the umask cleared, the mode seen below is the one the session asked for. The umask is
    // shared by the whole process, so it is restored right after Create.
    const mode_t previous = ::umask(0);
    Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
    ::umask(previous);
    ASSERT_TRUE(session.ok()) << session.error().message;
    struct stat created{};
    ASSERT_EQ(::stat(first.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 0777, 0600U) << "the user's alone whatever the umask";
    WriteFrames(**session, *picture, 15);
    ASSERT_TRUE((*session)->Finalize().ok());
    // Noted before the second Finalize and the late write, neither of which may change it.
    const std::uint64_t bytes = (*session)->BytesWritten();
    EXPECT_TRUE((*session)->Finalize().ok());
    Status after = (*session)->WriteTexture(picture.get(), FrameTime(15), 333333);
    ASSERT_TRUE(after.failed());
    EXPECT_EQ(after.error().message, "The video sample was refused");
    EXPECT_EQ((*session)->BytesWritten(), bytes);
  }
  {
    EncodeSessionConfig config = Config();
    config.output_path = second.string();
    // No Finalize here: leaving the block destroys the session, which has to drain the encoders
    // and complete the file before it is probed below.
    Result<std::unique_ptr<EncodeSession>> session = EncodeSession::Create(config, nullptr, nullptr);
    ASSERT_TRUE(session.ok());
    WriteFrames(**session, *picture, 15);
    WriteSine(**session, 0, 50);
  }
  for (const auto& file : {first, second}) {
    SCOPED_TRACE(file.string());
    const nlohmann::json probe = Probe(file);
    ASSERT_TRUE(probe.is_object());
    // 15 frames at 30 a second are 0.5 s, and so are the 50 blocks of 10 ms in the second file. An
    // MP4 that was never completed would lack its index, and ffprobe could not give a length.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 0.5, 0.05);
  }
}

}  // namespace
}  // namespace quarnelo::output
