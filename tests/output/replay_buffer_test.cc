// The replay buffer: what it keeps (key-frame start, time window by whole groups of pictures, the
// byte cap), what a save writes (checked with ffprobe on a real H.264/AAC sample made by the ffmpeg
// tool), and how saves fail (nothing held, no parameter sets, an existing file, a file-size limit)
// without leaving a file behind.
#include "output/replay_buffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "output/h264.h"
#include "support/log_capture.h"
#include "support/rtmp_peers.h"

namespace quarnelo::output {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kSecond = 10'000'000;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xEC, 0x05};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
Bytes Unit(bool key, std::size_t payload = 8) {
  Bytes out = key ? kSps : Bytes{};
  if (key) out.insert(out.end(), kPps.begin(), kPps.end());
  out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
  out.resize(out.size() + payload, 0x77);
  return out;
}
const Bytes kAac = {0x21, 0x10, 0x04, 0x60};

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quarnelo-replay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ReplayBufferTest, SecondsAreClampedToFiveAndHundredTwenty) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5},   {3, 5},     {5, 5},
                                                           {30, 30}, {120, 120}, {500, 120}};
  for (const auto& [given, kept] : cases) {
    ReplayBufferSettings settings;
    settings.seconds = given;
    EXPECT_EQ(ReplayBuffer(settings).settings().seconds, kept) << given;
  }
}

TEST(ReplayBufferTest, NothingIsKeptBeforeTheFirstKeyFrame) {
  ReplayBuffer buffer(ReplayBufferSettings{});
  buffer.PushAudio(0, 1, kAac);
  buffer.PushVideo(1, 1, false, Unit(false));
  EXPECT_EQ(buffer.Held().video_samples, 0u);
  EXPECT_EQ(buffer.Held().audio_samples, 0u);
  buffer.PushVideo(2, 1, true, Unit(true));
  buffer.PushAudio(3, 1, kAac);
  buffer.PushVideo(4, 1, false, Unit(false));
  const ReplayBuffer::Window held = buffer.Held();
  EXPECT_EQ(held.video_samples, 2u);
  EXPECT_EQ(held.audio_samples, 1u);
  EXPECT_EQ(held.first_video_time, 2);
}

// A key frame every 2 s, a frame and an audio block every 0.5 s, a 30 s window: whole groups go
// from the front once the newest sample is 30 s past a later key frame.
TEST(ReplayBufferTest, TheWindowDropsWholeGroupsOfPicturesAndTheAudioBeforeThem) {
  struct Case {
    std::int64_t newest;  // time of the last frame pushed, in half seconds
    std::int64_t first_video;
    std::int64_t first_audio;
  };
  const Case cases[] = {
      {61, 0, 0},                      // 30.5 s: nothing removed
      {62, 0, 0},                      // 31 s: still nothing
      {64, 2 * kSecond, 2 * kSecond},  // 32 s: the key frame at 2 s is 30 s old
      {65, 2 * kSecond, 2 * kSecond},
      {68, 4 * kSecond, 4 * kSecond},  // 34 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest);
    ReplayBuffer buffer(ReplayBufferSettings{});
    for (std::int64_t half = 0; half <= c.newest; ++half) {
      const std::int64_t t = half * kSecond / 2;
      buffer.PushVideo(t, kSecond / 2, half % 4 == 0, Unit(half % 4 == 0));
      buffer.PushAudio(t, kSecond / 2, kAac);
    }
    const ReplayBuffer::Window held = buffer.Held();
    EXPECT_EQ(held.first_video_time, c.first_video);
    EXPECT_EQ(held.first_audio_time, c.first_audio);
    EXPECT_EQ(held.last_video_time, c.newest * kSecond / 2);
    EXPECT_GE(held.last_video_time - held.first_video_time, c.newest >= 62 ? 30 * kSecond : 0);
  }
}

TEST(ReplayBufferTest, HeldBytesAreCappedByWholeGroups) {
  // Groups of one key frame and two inter frames; every frame is 100 bytes on the wire.
  const Bytes key = Unit(true, 100 - 18 - 5);
  const Bytes inter = Unit(false, 100 - 5);
  ASSERT_EQ(key.size(), 100u);
  ASSERT_EQ(inter.size(), 100u);
  struct Case {
    const char* name;
    std::uint64_t cap;
    int frames;  // pushed, a key frame every third
    std::size_t video_kept;
    std::int64_t first_video;
  };
  const Case cases[] = {
      {"under the cap", 1000, 9, 9, 0},
      {"one group over", 800, 9, 6, 3},
      {"groups go whole, never part of one", 650, 10, 4, 6},
      {"a single group over the cap empties the buffer", 250, 3, 0, 0},
      {"and it starts again at the next key frame", 250, 4, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayBuffer buffer(ReplayBufferSettings{}, c.cap);
    for (int i = 0; i < c.frames; ++i) buffer.PushVideo(i, 1, i % 3 == 0, i % 3 == 0 ? key : inter);
    const ReplayBuffer::Window held = buffer.Held();
    EXPECT_EQ(held.video_samples, c.video_kept);
    EXPECT_EQ(held.first_video_time, c.first_video);
    EXPECT_EQ(held.held_bytes, c.video_kept * 100);
  }
}

TEST(ReplayBufferTest, SavesThatCannotStartCreateNoFile) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::function<void(ReplayBuffer&)> fill;
    std::filesystem::path file;
    const char* code;
    const char* message;
    std::uint32_t win32;
  };
  const Case cases[] = {
      {"empty", [](ReplayBuffer&) {}, "a.mp4", "output.replay_empty",
       "There is nothing to save yet; the buffer needs a moment to fill", 0},
      {"no parameter sets",
       [](ReplayBuffer& b) {
         b.PushVideo(0, 1, true, Bytes{0, 0, 0, 1, 0x65, 0x88});
       },
       "b.mp4", "output.replay_no_header", "The encoder has not produced a picture description yet",
       0},
      {"missing folder", [](ReplayBuffer& b) { b.PushVideo(0, 1, true, Unit(true)); },
       "missing/c.mp4", "output.replay_create", "The replay file could not be created", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayBuffer buffer(ReplayBufferSettings{});
    c.fill(buffer);
    const Status status = buffer.Save(folder.path() / c.file);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(status.error().win32, c.win32);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / c.file));
  }
}

class ReplaySaveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    if (test::HaveProgram("ffmpeg") && test::HaveProgram("ffprobe")) {
      auto made = test::MakeAvSample(folder_->path());
      if (made) sample_ = new test::AvSample(std::move(*made));
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    if (sample_ == nullptr) GTEST_SKIP() << "the ffmpeg command-line tools could not make a sample";
  }

  // The 2 s sample (30 fps, a key frame every second) `repeats` times in a row, as an encoder
  // would hand it over; with audio unless told otherwise.
  static void Feed(ReplayBuffer& buffer, int repeats, bool audio = true, int first = 0) {
    const test::AvSample& s = *sample_;
    for (int r = first; r < first + repeats; ++r) {
      const std::int64_t offset = r * 2 * kSecond;
      std::size_t a = 0;
      for (std::size_t v = 0; v < s.video.size(); ++v) {
        const std::int64_t vt = offset + static_cast<std::int64_t>(v) * kSecond / 30;
        buffer.PushVideo(vt, kSecond / 30, h264::ContainsIdrSlice(s.video[v]), s.video[v]);
        while (audio && a < s.audio.size() &&
               offset + static_cast<std::int64_t>(a) * 1024 * kSecond / 48000 <= vt) {
          buffer.PushAudio(offset + static_cast<std::int64_t>(a) * 1024 * kSecond / 48000,
                           1024 * kSecond / 48000, s.audio[a]);
          ++a;
        }
      }
    }
  }
  static double Number(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size() + 1));
  }

  static TempFolder* folder_;
  static test::AvSample* sample_;
};

TempFolder* ReplaySaveTest::folder_ = nullptr;
test::AvSample* ReplaySaveTest::sample_ = nullptr;

// 8 s into a 5 s buffer with a key frame every second: the file starts at the key frame 5 s
// before the newest, at time 0, with AAC from there; a second save writes its own moment and a
// save to an existing name fails without touching that file.
TEST_F(ReplaySaveTest, SavesTheWindowAsAnMp4StartingAtAKeyFrame) {
  testing::CapturedLog log;
  ReplayBufferSettings settings;
  settings.seconds = 5;
  settings.width = 320;
  settings.height = 240;
  settings.frames_per_second = 30;
  ReplayBuffer buffer(settings);
  Feed(buffer, 4);
  const std::filesystem::path file = folder_->path() / "replay-1.mp4";
  const mode_t previous = ::umask(0);
  const Status saved_first = buffer.Save(file);
  ::umask(previous);
  ASSERT_TRUE(saved_first.ok());
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U) << "the user's alone whatever the umask";

  const std::string streams = test::ProbeFile(
      file, "stream=codec_name,profile,width,height,sample_rate,channels,start_time");
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_rate=48000"), std::string::npos) << streams;
  EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
  const std::string first = test::ProbeFile(file, "packet=pts_time,flags", "v:0").substr(0, 40);
  EXPECT_NE(first.find("pts_time=0.000000"), std::string::npos) << first;
  EXPECT_NE(first.find("flags=K"), std::string::npos) << first;
  const double seconds = Number(test::ProbeFile(file, "format=duration"), "duration");
  EXPECT_GE(seconds, 5.0);
  EXPECT_LE(seconds, 7.0);
  const double audio_start =
      Number(test::ProbeFile(file, "stream=start_time", "a:0"), "start_time");
  EXPECT_GE(audio_start, 0.0);
  EXPECT_LT(audio_start, 0.05);
  // Every frame decodes.
  EXPECT_TRUE(test::RunForOutput(
                  {"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"})
                  .has_value());

  const auto saved = log.Events("replay_saved", "output.replay");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["fields"]["seconds"], 5);

  Feed(buffer, 1, true, 4);  // not emptied by the save; the next one has its own moment
  const std::filesystem::path second = folder_->path() / "replay-2.mp4";
  const Status saved_again = buffer.Save(second);
  ASSERT_TRUE(saved_again.ok()) << saved_again.error().code;
  EXPECT_NE(std::filesystem::file_size(second), 0u);

  const auto size = std::filesystem::file_size(file);
  const Status again = buffer.Save(file);
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "output.replay_create");
  EXPECT_EQ(again.error().win32, static_cast<std::uint32_t>(EEXIST));
  EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST_F(ReplaySaveTest, AWindowWithoutAudioGivesOneVideoStreamAndNoWarning) {
  testing::CapturedLog log;
  ReplayBuffer buffer(ReplayBufferSettings{});
  Feed(buffer, 1, false);
  const std::filesystem::path file = folder_->path() / "video-only.mp4";
  ASSERT_TRUE(buffer.Save(file).ok());
  EXPECT_EQ(test::ProbeFile(file, "stream=codec_type"), "codec_type=video\n");
  EXPECT_TRUE(log.Events("replay_no_audio").empty());
}

// A write refused by the file-size limit fails the save and removes the partial file.
TEST_F(ReplaySaveTest, ASaveFailingPartWayLeavesNoFile) {
  ReplayBuffer buffer(ReplayBufferSettings{});
  Feed(buffer, 2);
  const std::filesystem::path file = folder_->path() / "too-big.mp4";
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 20'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status status = buffer.Save(file);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(status.failed());
  EXPECT_TRUE(status.error().code == "output.replay_write" ||
              status.error().code == "output.replay_finalize")
      << status.error().code;
  EXPECT_EQ(status.error().win32, static_cast<std::uint32_t>(EFBIG));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Pushes from the encoder's two threads go on while saves run (ThreadSanitizer build).
TEST_F(ReplaySaveTest, SavesRunWhilePushesContinue) {
  ReplayBufferSettings settings;
  settings.seconds = 5;
  ReplayBuffer buffer(settings);
  Feed(buffer, 1);
  std::atomic<bool> done{false};
  std::thread video([&] {
    for (int r = 1; !done.load(); ++r) {
      for (std::size_t v = 0; v < sample_->video.size(); ++v) {
        const std::int64_t t = r * 2 * kSecond + static_cast<std::int64_t>(v) * kSecond / 30;
        buffer.PushVideo(t, kSecond / 30, h264::ContainsIdrSlice(sample_->video[v]),
                         sample_->video[v]);
      }
    }
  });
  std::thread audio([&] {
    for (std::int64_t a = 0; !done.load(); ++a) {
      buffer.PushAudio(2 * kSecond + a * 1024 * kSecond / 48000, 1024 * kSecond / 48000,
                       sample_->audio[static_cast<std::size_t>(a) % sample_->audio.size()]);
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(buffer.Save(folder_->path() / ("concurrent-" + std::to_string(i) + ".mp4")).ok());
  }
  done = true;
  video.join();
  audio.join();
}

}  // namespace
}  // namespace quarnelo::output
