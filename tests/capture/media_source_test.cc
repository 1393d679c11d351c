#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/source_audio.h"
#include "capture/media_sources.h"

namespace quarnelo::capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it; waits poll it.
class ManualClock final : public MediaClock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) override {
    while (!done()) {
      if (Now() >= deadline) return false;
      cv.wait_for(lock, 1ms);
    }
    return true;
  }
  void Advance(std::chrono::nanoseconds by) { now_ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000};
};

fs::path ClipDir() { return fs::temp_directory_path() / ("quarnelo-media-" + std::to_string(::getpid())); }
std::string Clip(const std::string& name) { return (ClipDir() / name).string(); }

void Ffmpeg(const std::string& arguments) {
  const std::string command = "cd '" + ClipDir().string() + "' && ffmpeg -nostdin -v error -y " + arguments + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Every picture of a clip as the ffmpeg program decoded it to BGRA (in SetUpTestSuite), in order.
std::vector<Bytes> ReferencePictures(const std::string& clip, std::size_t picture_bytes) {
  const Bytes all = ReadFile(Clip(clip + ".bgra"));
  std::vector<Bytes> pictures;
  for (std::size_t at = 0; at + picture_bytes <= all.size(); at += picture_bytes) {
    pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + picture_bytes));
  }
  return pictures;
}

Bytes Solid(int width, int height, int frames, Bytes rgba) {
  Bytes raw;
  for (int i = 0; i < width * height * frames; ++i) raw.insert(raw.end(), rgba.begin(), rgba.end());
  return raw;
}

class MediaSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all(ClipDir());
    fs::create_directories(ClipDir());
    // Straight-alpha stingers: (R, G, B, A) = (0, 128, 255, 128), three pictures at 10 per second.
    std::ofstream(Clip("solid.rgba"), std::ios::binary) << std::string(
        reinterpret_cast<const char*>(Solid(16, 8, 3, {0, 128, 255, 128}).data()), 16 * 8 * 3 * 4);
    // Every clip comes from one run of the program and every reference from a second: a start of
    // the program costs seconds of a busy machine's time, far more than the coding itself.
    // Inputs: 0 pictures, 1 a 440 Hz tone, 2 a picture wider than allowed, 3 the stinger pictures,
    // 4 pictures 854 wide; each input ends, or the program would go on reading one whose outputs
    // are all complete.
    Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1.2 "
           "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 "
           "-f lavfi -i testsrc2=size=5000x16:rate=10:duration=0.1 -f rawvideo -pix_fmt rgba -s 16x8 -r 10 -i solid.rgba "
           "-f lavfi -i testsrc2=size=854x480:rate=10:duration=0.2 "
           // Six pictures, the fifth two seconds after the fourth.
           "-map 0:v -frames:v 6 -vf \"format=bgra,setpts='if(gte(N,4),PTS+2/TB,PTS)'\" -c:v ffv1 frames.mkv "
           "-map 0:v -frames:v 3 -vf format=rgba -c:v png loop.mov "
           "-map 0:v -map 1:a -t 0.2 -ac 2 -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac av.mp4 "
           "-map 0:v -frames:v 12 -vf format=rgba -c:v png corrupt.mov "
           "-map 2:v -frames:v 1 -c:v ffv1 wide.mkv "
           "-map 1:a -t 0.2 sound.wav "
           "-map 0:v -frames:v 3 -c:v libx264 -f hls -hls_list_size 0 list.m3u8 "
           "-map 3:v -c:v qtrle -pix_fmt argb stinger_qtrle.mov "
           "-map 3:v -c:v png -pix_fmt rgba stinger_png.mov "
           "-map 3:v -c:v libvpx-vp9 -pix_fmt yuva420p -auto-alt-ref 0 -lossless 1 stinger.webm "
           "-map 3:v -frames:v 1 -c:v png one.mov "
           "-map 4:v -c:v libx264 -bf 0 -pix_fmt yuv420p 854x480.mp4");
    WriteFile(Clip("list.ffconcat"), "ffconcat version 1.0\nfile frames.mkv\n");
    ::mkfifo(Clip("fifo").c_str(), 0600);
    // The sixth picture's PNG signature flipped: the decoder refuses that one packet.
    CorruptSignature(Clip("corrupt.mov"), 5);
    CorruptSignature(Clip("one.mov"), 0);
    Ffmpeg("-i frames.mkv -i loop.mov -i av.mp4 -i 854x480.mp4 -vsync passthrough "
           "-map 0:v -f rawvideo -pix_fmt bgra frames.mkv.bgra -map 1:v -f rawvideo -pix_fmt bgra loop.mov.bgra "
           "-map 2:v -f rawvideo -pix_fmt bgra av.mp4.bgra -map 2:a -f f32le -ac 2 -ar 48000 av.f32 "
           "-map 3:v -f rawvideo -pix_fmt bgra 854x480.mp4.bgra");
  }
  static void TearDownTestSuite() { fs::remove_all(ClipDir()); }

  static void CorruptSignature(const std::string& path, int which) {
    Bytes bytes = ReadFile(path);
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto at = bytes.begin();
    for (int i = 0; i <= which; ++i) {
      at = std::search(i == 0 ? bytes.begin() : at + 1, bytes.end(), signature.begin(), signature.end());
      ASSERT_NE(at, bytes.end());
    }
    at[1] ^= 0xff;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }

  Status Start(CaptureSource& source) { return source.Start(device_.get(), &device_->context()); }

  // Polls CurrentFrame until FrameCount reaches `count` (5 s at most); returns the picture's bytes.
  static Bytes AwaitPicture(CaptureSource& source, std::uint64_t count, CaptureFrame* out = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    CaptureFrame frame;
    while (true) {
      frame = source.CurrentFrame();
      if (source.FrameCount() >= count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    if (out != nullptr) *out = frame;
    EXPECT_EQ(source.FrameCount(), count);
    return PixelsOf(frame);
  }

  static Bytes PixelsOf(const CaptureFrame& frame) {
    Bytes pixels;
    if (frame.view == nullptr) return pixels;
    for (std::uint32_t y = 0; y < frame.view->height(); ++y) {
      pixels.insert(pixels.end(), frame.view->row(y), frame.view->row(y) + frame.view->width() * 4);
    }
    return pixels;
  }

  template <typename Predicate>
  static bool Eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::unique_ptr<CaptureSource> Media(const std::string& spec, const std::string& item_id = "") {
    auto made = CreateMediaSource(spec, item_id, clock_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }
  std::unique_ptr<ControlledMediaSource> Stinger(const std::string& path) {
    auto made = CreateStingerSource(path, "", clock_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  std::unique_ptr<platform::RenderDevice> device_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(MediaSourceTest, FactoriesRefuseMissingFiles) {
  struct Case {
    const char* spec;
    bool ok;
  };
  for (const Case& c : {Case{"p=a.mp4", true}, Case{"p=C%3A%5Ca.mp4&loop=0", true}, Case{"loop=1", false},
                        Case{"p=", false}, Case{"", false}}) {
    SCOPED_TRACE(c.spec);
    auto made = CreateMediaSource(c.spec, "item");
    ASSERT_EQ(made.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error().code, "capture.bad_media");
      EXPECT_EQ(made.error().message, "A media source needs a file");
    }
  }
  auto stinger = CreateStingerSource("", "x");
  ASSERT_TRUE(stinger.failed());
  EXPECT_EQ(stinger.error().code, "capture.bad_media");
  EXPECT_EQ(stinger.error().message, "A stinger source needs a file");
}

// Every refusal comes back from Start without a reader thread.
TEST_F(MediaSourceTest, StartRefusesWhatItCannotPlay) {
  struct Case {
    std::string path;
    const char* code;
    std::uint32_t win32;  // 0: not checked
  };
  const Case cases[] = {
      {Clip("missing.mkv"), "capture.media_open", ENOENT},
      {Clip("fifo"), "capture.media_open", EINVAL},
      {ClipDir().string(), "capture.media_open", EINVAL},
      {"/dev/zero", "capture.media_open", EINVAL},
      {Clip("list.m3u8"), "capture.media_open", EPERM},
      {Clip("list.ffconcat"), "capture.media_open", EPERM},
      {Clip("sound.wav"), "capture.media_no_video", 0},
      {Clip("wide.mkv"), "capture.media_too_large", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const bool stinger : {false, true}) {
      std::unique_ptr<CaptureSource> source;
      if (stinger) {
        source = Stinger(c.path);
      } else {
        source = Media("p=" + c.path);
      }
      Status started = Start(*source);  // a FIFO opened blocking would never return
      ASSERT_TRUE(started.failed());
      EXPECT_EQ(started.error().code, c.code);
      if (c.win32 != 0) {
        EXPECT_EQ(started.error().win32, c.win32);
      }
      EXPECT_EQ(source->CurrentFrame().view, nullptr);
      source->Stop();
    }
  }
  auto source = Media("p=" + Clip("frames.mkv"));
  Status started = source->Start(nullptr, nullptr);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "capture.no_device");
}

// Pictures arrive in the file's order, each at its due time on the source's clock and never
// before, the two-second gap included; a file that does not loop keeps its last picture.
TEST_F(MediaSourceTest, PicturesArriveInOrderAtTheirDueTimes) {
  const std::vector<Bytes> expected = ReferencePictures("frames.mkv", 64 * 48 * 4);
  ASSERT_EQ(expected.size(), 6u);
  const std::chrono::milliseconds due[] = {0ms, 100ms, 200ms, 300ms, 2400ms, 2500ms};
  auto source = Media("p=" + Clip("frames.mkv") + "&loop=0");
  ASSERT_TRUE(Start(*source).ok());
  std::chrono::milliseconds now = 0ms;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    if (due[i] > now) {
      clock_->Advance(due[i] - now - 1ms);
      std::this_thread::sleep_for(30ms);
      (void)source->CurrentFrame();
      EXPECT_EQ(source->FrameCount(), i) << "a picture came early";
      clock_->Advance(1ms);
      now = due[i];
    }
    CaptureFrame frame;
    EXPECT_EQ(AwaitPicture(*source, i + 1, &frame), expected[i]);
    EXPECT_EQ(frame.alpha_mode, kAlphaOpaque);
    EXPECT_EQ(frame.width, 64u);
  }
  clock_->Advance(10s);
  std::this_thread::sleep_for(30ms);
  const CaptureFrame last = source->CurrentFrame();
  EXPECT_EQ(PixelsOf(last), expected.back());
  EXPECT_TRUE(source->IsHealthy());
  EXPECT_EQ(source->LastError(), "");
}

// At its end a looping file starts again at once from its first picture, with the clock re-based
// at the end: the second picture of the new turn waits its 100 ms again.
TEST_F(MediaSourceTest, LoopStartsAgainFromTheFirstPicture) {
  const std::vector<Bytes> expected = ReferencePictures("loop.mov", 64 * 48 * 4);
  ASSERT_EQ(expected.size(), 3u);
  auto source = Media("p=" + Clip("loop.mov"));
  ASSERT_TRUE(Start(*source).ok());
  EXPECT_EQ(AwaitPicture(*source, 1), expected[0]);
  clock_->Advance(100ms);
  EXPECT_EQ(AwaitPicture(*source, 2), expected[1]);
  // The third picture and the first of the next turn are due at the same moment.
  clock_->Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return PixelsOf(source->CurrentFrame()) == expected[0]; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(PixelsOf(source->CurrentFrame()), expected[0]) << "the clock was not re-based";
  const std::uint64_t shown = source->FrameCount();
  clock_->Advance(100ms);
  EXPECT_EQ(AwaitPicture(*source, shown + 1), expected[1]);
  EXPECT_TRUE(source->IsHealthy());
}

// The sound is published under the item id, equal to what the ffmpeg program decodes, and the
// buffer leaves the registry at Stop; the H.264 pictures match the program's within rounding. The
// sound is due on the pictures' clock, its first frame with the first picture: a track that
// reads it then begins with the file's first frame, and one that begins reading 100 ms later with
// the frame due then (the buffer aims kLatencyFrames behind the clock). The manual clock is set
// back to each reading time once the whole file has been handed over.
TEST_F(MediaSourceTest, SoundMatchesTheProgramsDecodeOnThePicturesClock) {
  const Bytes raw = ReadFile(Clip("av.f32"));
  std::vector<float> expected(raw.size() / sizeof(float));
  std::memcpy(expected.data(), raw.data(), expected.size() * sizeof(float));
  ASSERT_GT(expected.size(), 2u * 4800);
  ASSERT_LT(expected.size(), 2u * audio::SourceAudioBuffer::kCapacityFrames);
  const std::vector<Bytes> pictures = ReferencePictures("av.mp4", 64 * 48 * 4);
  const auto latency = std::chrono::microseconds(audio::SourceAudioBuffer::kLatencyFrames * 1'000'000 / 48'000);
  struct Case {
    std::chrono::milliseconds read_at;  // after the first picture was due
    std::size_t first_frame;            // of the file, read first
  };
  for (const Case c : {Case{0ms, 0}, Case{100ms, 4800}}) {
    SCOPED_TRACE(c.read_at.count());
    const auto started = clock_->Now();
    auto source = Media("p=" + Clip("av.mp4") + "&loop=false", "media-item");
    ASSERT_TRUE(Start(*source).ok());
    auto buffer = audio::SourceAudioRegistry::Instance().Find("media-item");
    ASSERT_NE(buffer, nullptr);
    const Bytes first = AwaitPicture(*source, 1);
    ASSERT_EQ(first.size(), pictures[0].size());
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], pictures[0][i], 2) << i;
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return buffer->FramesWritten() >= expected.size() / 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(buffer->FramesWritten(), expected.size() / 2);
    clock_->Advance(started + c.read_at + latency - clock_->Now());
    const std::size_t frames = expected.size() / 2 - c.first_frame;
    std::vector<float> sound(2 * frames);
    EXPECT_EQ(buffer->Read(sound.data(), frames), frames);
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(c.first_frame)));
    source->Stop();
    EXPECT_EQ(audio::SourceAudioRegistry::Instance().Find("media-item"), nullptr);
  }
}

// libswscale converts 4:2:0 pictures 16 pixels at a time: into rows packed tight, at a width that
// is no multiple of 16, it left the last pixels of each row unconverted and wrote the last row's
// block past the picture's buffer (heap corruption). Every pixel of both pictures matches the
// program's decode within rounding, the last columns included.
TEST_F(MediaSourceTest, PicturesOfAWidthNoMultipleOf16AreWhole) {
  constexpr std::size_t kWidth = 854, kHeight = 480;
  const std::vector<Bytes> expected = ReferencePictures("854x480.mp4", kWidth * kHeight * 4);
  ASSERT_EQ(expected.size(), 2u);
  auto source = Media("p=" + Clip("854x480.mp4") + "&loop=false");
  ASSERT_TRUE(Start(*source).ok());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) clock_->Advance(100ms);
    const Bytes got = AwaitPicture(*source, i + 1);
    ASSERT_EQ(got.size(), expected[i].size());
    std::size_t wrong = 0, first = 0;
    for (std::size_t at = 0; at < got.size(); ++at) {
      if (std::abs(int{got[at]} - int{expected[i][at]}) > 2 && wrong++ == 0) first = at;
    }
    EXPECT_EQ(wrong, 0u) << "first at x " << first / 4 % kWidth << ", y " << first / 4 / kWidth;
  }
  EXPECT_TRUE(source->IsHealthy());
}

// One packet the decoder refuses costs one picture, not the source.
TEST_F(MediaSourceTest, CorruptPacketIsSkipped) {
  auto source = Media("p=" + Clip("corrupt.mov") + "&loop=0");
  ASSERT_TRUE(Start(*source).ok());
  // Pictures are due every 100 ms; the sixth never comes.
  for (std::uint64_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) clock_->Advance(100ms);
    const std::uint64_t want = i < 5 ? i + 1 : i;
    const auto deadline = std::chrono::steady_clock::now() + (i == 5 ? 150ms : 3s);
    while (source->FrameCount() < want + (i == 5 ? 1 : 0) && std::chrono::steady_clock::now() < deadline) {
      (void)source->CurrentFrame();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(source->FrameCount(), want);
  }
  EXPECT_TRUE(source->IsHealthy());
}

// Straight alpha becomes premultiplied whatever carries it; VP9's alpha needs libvpx.
TEST_F(MediaSourceTest, StingerPicturesArePremultiplied) {
  for (const char* name : {"stinger_qtrle.mov", "stinger_png.mov", "stinger.webm"}) {
    SCOPED_TRACE(name);
    auto stinger = Stinger(Clip(name));
    EXPECT_EQ(stinger->DurationMs(), 0u);
    ASSERT_TRUE(Start(*stinger).ok());
    ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
    CaptureFrame frame;
    const Bytes pixels = AwaitPicture(*stinger, 1, &frame);
    EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
    ASSERT_EQ(pixels.size(), 16u * 8 * 4);
    const int tolerance = std::string_view(name).ends_with(".webm") ? 2 : 0;
    EXPECT_NEAR(pixels[0], 128, tolerance);
    EXPECT_NEAR(pixels[1], 64, tolerance);
    EXPECT_NEAR(pixels[2], 0, tolerance);
    EXPECT_NEAR(pixels[3], 128, tolerance);
    EXPECT_NEAR(stinger->DurationMs(), 300u, 40u);
  }
}

TEST_F(MediaSourceTest, PlayRefusals) {
  auto media = Media("p=" + Clip("loop.mov"));
  auto* controlled = dynamic_cast<ControlledMediaSource*>(media.get());
  ASSERT_NE(controlled, nullptr);
  ASSERT_TRUE(Start(*media).ok());
  Status play = controlled->Play();
  ASSERT_TRUE(play.failed());
  EXPECT_EQ(play.error().code, "capture.media_not_controlled");
  controlled->Rewind();  // nothing for a media file
  EXPECT_TRUE(media->IsHealthy());

  auto stinger = Stinger(Clip("stinger_png.mov"));
  ASSERT_TRUE(Start(*stinger).ok());
  ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
  ASSERT_TRUE(stinger->Play().ok());
  play = stinger->Play();
  ASSERT_TRUE(play.failed());
  EXPECT_EQ(play.error().code, "capture.media_not_preloaded");
  EXPECT_EQ(play.error().message, "The stinger clip is still preloading");

  auto empty = Stinger(Clip("one.mov"));
  ASSERT_TRUE(Start(*empty).ok());
  ASSERT_TRUE(Eventually([&] { return !empty->IsHealthy(); }));
  EXPECT_EQ(empty->LastError(), "The stinger clip contains no video frame");
  play = empty->Play();
  ASSERT_TRUE(play.failed());
  EXPECT_EQ(play.error().code, "capture.media_unhealthy");
  EXPECT_EQ(play.error().message, "The stinger clip contains no video frame");
}

// A run: Play, pictures at their due times, the end, then the first picture again 50 ms later;
// a second Play starts from the beginning.
TEST_F(MediaSourceTest, StingerRunEndsAndPreloadsAgain) {
  auto stinger = Stinger(Clip("loop.mov"));
  ASSERT_TRUE(Start(*stinger).ok());
  ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
  const std::vector<Bytes> expected = ReferencePictures("loop.mov", 64 * 48 * 4);
  EXPECT_EQ(AwaitPicture(*stinger, 1), expected[0]);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(stinger->Play().ok());
    ASSERT_TRUE(Eventually([&] { return stinger->IsPlaying(); }));
    const std::uint64_t base = stinger->FrameCount();
    EXPECT_EQ(AwaitPicture(*stinger, base + 1), expected[0]);
    clock_->Advance(100ms);
    EXPECT_EQ(AwaitPicture(*stinger, base + 2), expected[1]);
    clock_->Advance(100ms);
    EXPECT_EQ(AwaitPicture(*stinger, base + 3), expected[2]);
    ASSERT_TRUE(Eventually([&] { return stinger->HasEnded(); }));
    EXPECT_FALSE(stinger->IsPlaying());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stinger->IsPreloaded()) << "preloaded before the pause";
    clock_->Advance(50ms);
    ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
    EXPECT_TRUE(stinger->HasEnded());
    EXPECT_EQ(AwaitPicture(*stinger, base + 4), expected[0]);
  }
}

TEST_F(MediaSourceTest, RewindMidPlayPreloadsTheFirstPicture) {
  auto stinger = Stinger(Clip("loop.mov"));
  const std::vector<Bytes> expected = ReferencePictures("loop.mov", 64 * 48 * 4);
  ASSERT_TRUE(Start(*stinger).ok());
  ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
  // Shown before Play: a preloaded picture still pending when the played one arrives is
  // replaced by it, not uploaded as a picture of its own.
  EXPECT_EQ(AwaitPicture(*stinger, 1), expected[0]);
  ASSERT_TRUE(stinger->Play().ok());
  EXPECT_EQ(AwaitPicture(*stinger, 2), expected[0]);
  clock_->Advance(100ms);
  EXPECT_EQ(AwaitPicture(*stinger, 3), expected[1]);
  stinger->Rewind();  // the reader waits for the third picture's due time
  EXPECT_FALSE(stinger->IsPlaying());
  ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
  EXPECT_FALSE(stinger->HasEnded());
  EXPECT_EQ(AwaitPicture(*stinger, 4), expected[0]);
}

// Stop returns while the clip waits for Play; Start again reopens the file and uploads
// into a new texture.
TEST_F(MediaSourceTest, StopWhileWaitingThenStartAgain) {
  auto stinger = Stinger(Clip("stinger_qtrle.mov"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Start(*stinger).ok());
    ASSERT_TRUE(Start(*stinger).ok());  // already started: nothing happens
    ASSERT_TRUE(Eventually([&] { return stinger->IsPreloaded(); }));
    CaptureFrame frame;
    (void)AwaitPicture(*stinger, round + 1, &frame);
    EXPECT_NE(frame.view, nullptr);
    stinger->Stop();  // a reader waiting for Play without being woken would never return
    EXPECT_EQ(stinger->CurrentFrame().view, nullptr);
  }
  stinger->Stop();  // twice: nothing more
}

}  // namespace
}  // namespace quarnelo::capture
