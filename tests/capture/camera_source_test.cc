// Cameras and capture cards on the scripted V4L2 device: modes settled and checked, buffers
// converted (against the ffmpeg program's own conversions where libswscale or a decoder is
// involved), faults injected.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/camera_sources.h"
#include "platform/render_device.h"
#include "platform/unique_fd.h"
#include "support/fake_video_device.h"

namespace quarnelo::capture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 32, kH = 16;

fs::path ScratchDir() { return fs::temp_directory_path() / ("quarnelo-camera-" + std::to_string(::getpid())); }

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The ffmpeg program's conversion of one raw picture (or a JPEG file) to BGRA.
Bytes ProgramBgra(const std::string& input_options, const Bytes& input) {
  const fs::path in = ScratchDir() / "in", out = ScratchDir() / "out.bgra";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                            static_cast<std::streamsize>(input.size()));
  const std::string command = "ffmpeg -nostdin -v error -y " + input_options + " -i '" + in.string() +
                              "' -f rawvideo -pix_fmt bgra '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadFile(out);
}

Bytes Repeat(std::initializer_list<std::uint8_t> unit, std::size_t times) {
  Bytes bytes;
  for (std::size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), unit);
  return bytes;
}

class CameraSourceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { fs::create_directories(ScratchDir()); }
  static void TearDownTestSuite() { fs::remove_all(ScratchDir()); }

  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }

  // A streaming device at /dev/fake in `fourcc` at width x kH with `pitch` bytes per row.
  test::FakeVideoScript Script(std::uint32_t fourcc, std::uint32_t pitch = 0, std::uint32_t width = kW) {
    test::FakeVideoScript script;
    script.card = "Fake Camera";
    script.stream = stream_;
    script.current.pixelformat = fourcc;
    script.current.width = width;
    script.current.height = kH;
    script.current.bytesperline = pitch;
    script.formats = {{fourcc, {{width, kH, {{1, 30}, {1, 60}}}}}};
    return script;
  }

  std::unique_ptr<CaptureSource> Camera(test::FakeVideoScript script) {
    opener_.Add("/dev/fake", std::move(script));
    auto made = CreateCameraSource("camera:/dev/fake", &opener_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  std::unique_ptr<CaptureSource> Card(test::FakeVideoScript script, const std::string& format,
                                      const std::string& range = "limited", std::uint32_t width = kW,
                                      std::uint32_t height = kH, std::uint32_t fps = 60) {
    opener_.Add("/dev/fake", std::move(script));
    auto made = CreateCaptureCardSource("capture-card:device=%2Fdev%2Ffake&width=" + std::to_string(width) +
                                            "&height=" + std::to_string(height) + "&fps_n=" + std::to_string(fps) +
                                            "&fps_d=1&format=" + format + "&range=" + range,
                                        &opener_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  Status Start(CaptureSource& source) { return source.Start(device_.get(), &device_->context()); }

  // Polls until FrameCount reaches `count` (5 s at most) and returns the frame.
  static CaptureFrame Await(CaptureSource& source, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    CaptureFrame frame = source.CurrentFrame();
    while (source.FrameCount() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      frame = source.CurrentFrame();
    }
    EXPECT_EQ(source.FrameCount(), count);
    return frame;
  }

  static Bytes Texels(const platform::TextureView* view, std::uint32_t texel_bytes) {
    Bytes bytes;
    if (view == nullptr) return bytes;
    for (std::uint32_t y = 0; y < view->height(); ++y) {
      bytes.insert(bytes.end(), view->row(y), view->row(y) + view->width() * texel_bytes);
    }
    return bytes;
  }

  std::shared_ptr<test::FakeStream> stream_ = std::make_shared<test::FakeStream>();
  test::FakeVideoDeviceOpener opener_;
  std::unique_ptr<platform::RenderDevice> device_;
};

TEST_F(CameraSourceTest, FactoryRefusals) {
  struct Case {
    const char* id;
    bool card;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"image:/dev/video0", false, "capture.bad_source_id", "That source is not a camera"},
      {"camera", false, "capture.bad_source_id", "That source is not a camera"},
      {"capture-card:device=%2Fdev%2Fx&width=64", true, "capture.bad_source_id",
       "That capture-card declaration is not valid"},
      {"camera:/dev/x", true, "capture.bad_source_id", "That capture-card declaration is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto made = c.card ? CreateCaptureCardSource(c.id) : CreateCameraSource(c.id);
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().message, c.message);
  }
}

// Every refusal of Start leaves nothing open or running.
TEST_F(CameraSourceTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CaptureSource>(CameraSourceTest&)> make;
    const char* code;
    std::uint32_t win32;
  };
  const Case cases[] = {
      {"no such node", [](CameraSourceTest& t) { return CreateCameraSource("camera:/dev/none", &t.opener_).value(); },
       "capture.camera_unavailable", ENOENT},
      {"system opener, no device here",
       [](CameraSourceTest&) { return CreateCameraSource("camera:/dev/video63").value(); },
       "capture.camera_unavailable", ENOENT},
      {"system opener, not a video node",
       [](CameraSourceTest&) { return CreateCameraSource("camera:/dev/null").value(); },
       "capture.camera_unavailable", ENODEV},
      {"no streaming",
       [](CameraSourceTest& t) {
         auto script = t.Script(V4L2_PIX_FMT_YUYV);
         script.capabilities = V4L2_CAP_VIDEO_CAPTURE;
         return t.Camera(script);
       },
       "capture.camera_unavailable", ENODEV},
      {"format without a converter", [](CameraSourceTest& t) { return t.Camera(t.Script(V4L2_PIX_FMT_GREY)); },
       "capture.camera_format", 0},
      {"mode gone", [](CameraSourceTest& t) { return t.Card(t.Script(V4L2_PIX_FMT_NV12), "nv12", "limited", kW, kH, 50); },
       "capture.card_format_unavailable", 0},
      {"size adjusted",
       [](CameraSourceTest& t) {
         auto script = t.Script(V4L2_PIX_FMT_NV12);
         script.adjust_format = true;
         return t.Card(script, "nv12");
       },
       "capture.card_format", 0},
      {"interval adjusted",
       [](CameraSourceTest& t) {
         auto script = t.Script(V4L2_PIX_FMT_NV12);
         script.adjust_interval = true;
         return t.Card(script, "nv12");
       },
       "capture.card_format", 0},
      {"odd NV12 height",
       [](CameraSourceTest& t) {
         auto script = t.Script(V4L2_PIX_FMT_NV12);
         script.formats = {{V4L2_PIX_FMT_NV12, {{kW, 17, {{1, 60}}}}}};
         return t.Card(script, "nv12", "limited", kW, 17);
       },
       "capture.camera_size", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = c.make(*this);
    ASSERT_NE(source, nullptr);
    Status started = Start(*source);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().win32, c.win32);
    EXPECT_EQ(source->CurrentFrame().view, nullptr);
    source->Stop();
  }
  auto source = Camera(Script(V4L2_PIX_FMT_YUYV));
  Status started = source->Start(nullptr, nullptr);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "capture.no_device");
}

// The system opener looks at a path before it opens it: nodes that are not video devices (a
// FIFO, a regular file, a folder, a link to a FIFO) are refused without being opened at all, as
// inotify shows (opening a serial port or a watchdog read-write would act on it).
TEST_F(CameraSourceTest, TheSystemOpenerOpensNothingButVideoNodes) {
  const fs::path folder = ScratchDir() / "nodes";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  std::ofstream(folder / "file") << "not a camera";
  fs::create_directories(folder / "folder");
  fs::create_symlink(folder / "fifo", folder / "link");
  struct Case {
    const char* name;
    const char* watched;  // the node the path leads to
  };
  const Case cases[] = {{"fifo", "fifo"}, {"file", "file"}, {"folder", "folder"}, {"link", "fifo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), (folder / c.watched).c_str(), IN_OPEN), 0);
    auto source = CreateCameraSource("camera:" + (folder / c.name).string());
    ASSERT_TRUE(source.ok());
    Status started = Start(**source);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "capture.camera_unavailable");
    EXPECT_EQ(started.error().win32, static_cast<std::uint32_t>(ENODEV));
    char events[4096];
    EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the node was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
}

// Cameras come out as BGRA: YUV through libswscale as the program converts it, RGB32 with any
// row padding dropped and alpha 255, MJPEG decoded as the program decodes it.
TEST_F(CameraSourceTest, CameraPictures) {
  Bytes jpeg;
  {
    const fs::path file = ScratchDir() / "picture.jpg";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=32x16 -frames:v 1 '" +
                                file.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    jpeg = ReadFile(file);
  }
  const Bytes yuyv = Repeat({81, 90, 81, 240}, kW * kH / 2);
  const Bytes uyvy = Repeat({200, 60, 30, 60}, kW * kH / 2);
  Bytes bgr32;  // rows of kW pixels with alpha 0, then 16 bytes of padding
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) bgr32.insert(bgr32.end(), {std::uint8_t(x), std::uint8_t(y), 7, 0});
    bgr32.insert(bgr32.end(), 16, 0xEE);
  }
  Bytes bgr32_expected;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) bgr32_expected.insert(bgr32_expected.end(), {std::uint8_t(x), std::uint8_t(y), 7, 255});
  }
  const std::string raw = "-f rawvideo -s 32x16 -pix_fmt ";
  struct Case {
    const char* name;
    std::uint32_t fourcc, pitch;
    Bytes input, expected;
  };
  const Case cases[] = {
      {"yuyv", V4L2_PIX_FMT_YUYV, 0, yuyv, ProgramBgra(raw + "yuyv422", yuyv)},
      {"uyvy", V4L2_PIX_FMT_UYVY, 0, uyvy, ProgramBgra(raw + "uyvy422", uyvy)},
      {"bgr32", V4L2_PIX_FMT_BGR32, kW * 4 + 16, bgr32, bgr32_expected},
      {"mjpeg", V4L2_PIX_FMT_MJPEG, 0, jpeg, ProgramBgra("-f mjpeg", jpeg)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = std::make_shared<test::FakeStream>();
    auto source = Camera(Script(c.fourcc, c.pitch));
    ASSERT_TRUE(Start(*source).ok());
    stream_->Push({c.input});
    const CaptureFrame frame = Await(*source, 1);
    EXPECT_EQ(frame.pixel_format, kPixelFormatBgra);
    EXPECT_EQ(frame.alpha_mode, kAlphaOpaque);
    EXPECT_EQ(frame.width, kW);
    const Bytes got = Texels(frame.view, 4);
    ASSERT_EQ(got.size(), c.expected.size());
    if (c.fourcc == V4L2_PIX_FMT_MJPEG) {
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], c.expected[i], 1) << i;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    source->Stop();
  }
}

// libswscale converts 4:2:0 and 4:2:2 pictures 16 pixels at a time: into a texture's rows, packed
// tight, at a width that is no multiple of 16 it left the last pixels of every row unconverted
// and wrote the last row's block past the picture. The pictures here are 36 pixels wide; every
// pixel matches the program's conversion, the last columns included, and a YUYV picture (which
// was whole before) keeps the program's bytes exactly.
TEST_F(CameraSourceTest, PicturesOfAWidthNoMultipleOf16AreWhole) {
  constexpr std::uint32_t kWidth = 36;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kH);
  const auto jpeg = [&](const std::string& pix_fmt) {
    const fs::path file = ScratchDir() / (pix_fmt + ".jpg");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                                " -frames:v 1 -pix_fmt " + pix_fmt + " '" + file.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return ReadFile(file);
  };
  Bytes yuyv;  // a ramp, so every column differs
  for (std::uint32_t i = 0; i < kWidth * kH / 2; ++i) {
    yuyv.insert(yuyv.end(),
                {std::uint8_t(16 + i % 200), std::uint8_t(i * 7), std::uint8_t(40 + i % 180), std::uint8_t(i * 13)});
  }
  struct Case {
    const char* name;
    std::uint32_t fourcc;
    Bytes input;
    std::string program_input;
    int tolerance;  // the decoders' rounding differs by 1 at most
  };
  const Case cases[] = {
      {"mjpeg 4:2:0", V4L2_PIX_FMT_MJPEG, jpeg("yuvj420p"), "-f mjpeg", 1},
      {"mjpeg 4:2:2", V4L2_PIX_FMT_MJPEG, jpeg("yuvj422p"), "-f mjpeg", 1},
      {"yuyv", V4L2_PIX_FMT_YUYV, yuyv, "-f rawvideo -s " + size + " -pix_fmt yuyv422", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = ProgramBgra(c.program_input, c.input);
    stream_ = std::make_shared<test::FakeStream>();
    auto source = Camera(Script(c.fourcc, 0, kWidth));
    ASSERT_TRUE(Start(*source).ok());
    stream_->Push({c.input});
    const Bytes got = Texels(Await(*source, 1).view, 4);
    ASSERT_EQ(got.size(), expected.size());
    std::size_t wrong = 0, first = 0;
    for (std::size_t at = 0; at < got.size(); ++at) {
      if (std::abs(int{got[at]} - int{expected[at]}) > c.tolerance && wrong++ == 0) first = at;
    }
    EXPECT_EQ(wrong, 0u) << "first at x " << first / 4 % kWidth << ", y " << first / 4 / kWidth;
    source->Stop();
  }
}

// An H.264 camera sends one access unit per buffer: each decodes to its picture as the program
// decodes the whole stream, and a buffer the decoder cannot use is skipped without harm.
TEST_F(CameraSourceTest, H264UnitsDecodeInOrder) {
  constexpr int kUnits = 5;
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=32x16:rate=10 -frames:v " +
                              std::to_string(kUnits) +
                              " -c:v libx264 -tune zerolatency -pix_fmt yuv420p -f image2 '" +
                              (ScratchDir() / "unit%d.h264").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<Bytes> units;
  Bytes stream;
  for (int i = 1; i <= kUnits; ++i) {
    units.push_back(ReadFile(ScratchDir() / ("unit" + std::to_string(i) + ".h264")));
    ASSERT_FALSE(units.back().empty()) << i;
    stream.insert(stream.end(), units.back().begin(), units.back().end());
  }
  const Bytes expected = ProgramBgra("-f h264", stream);
  const std::size_t picture = std::size_t{kW} * kH * 4;
  ASSERT_EQ(expected.size(), picture * kUnits);

  auto source = Camera(Script(V4L2_PIX_FMT_H264));
  ASSERT_TRUE(Start(*source).ok());
  for (int i = 0; i < kUnits; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) stream_->Push({Bytes{0xDE, 0xAD, 0xBE, 0xEF}});  // no unit in it
    stream_->Push({units[static_cast<std::size_t>(i)]});
    const Bytes got = Texels(Await(*source, static_cast<std::uint64_t>(i) + 1).view, 4);
    ASSERT_EQ(got.size(), picture);
    for (std::size_t b = 0; b < picture; ++b) {
      ASSERT_NEAR(got[b], expected[static_cast<std::size_t>(i) * picture + b], 1) << b;
    }
  }
  EXPECT_TRUE(source->IsHealthy());
  EXPECT_EQ(source->FrameCount(), static_cast<std::uint64_t>(kUnits));
}

// An NV12 capture card passes its planes on untouched, with the declared range.
TEST_F(CameraSourceTest, CaptureCardNv12Planes) {
  for (const char* range : {"limited", "full"}) {
    SCOPED_TRACE(range);
    stream_ = std::make_shared<test::FakeStream>();
    auto source = Card(Script(V4L2_PIX_FMT_NV12, kW + 8), "nv12", range);
    ASSERT_TRUE(Start(*source).ok());
    Bytes buffer, luma, chroma;
    for (std::uint32_t y = 0; y < kH + kH / 2; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const auto value = static_cast<std::uint8_t>(x * 3 + y * 5);
        buffer.push_back(value);
        (y < kH ? luma : chroma).push_back(value);
      }
      buffer.insert(buffer.end(), 8, 0xAB);  // row padding
    }
    stream_->Push({buffer});
    const CaptureFrame frame = Await(*source, 1);
    EXPECT_EQ(frame.pixel_format, kPixelFormatNv12);
    EXPECT_EQ(frame.full_range, std::string_view(range) == "full");
    EXPECT_EQ(Texels(frame.view, 1), luma);
    EXPECT_EQ(Texels(frame.chroma_view, 2), chroma);
    EXPECT_TRUE(IsDrawable(frame));
  }
}

// Error-flagged and short buffers are skipped; an unplugged device or the stream's last buffer
// ends delivery with the last picture kept.
TEST_F(CameraSourceTest, FaultsWhileStreaming) {
  const Bytes blue = Repeat({255, 0, 0, 0}, kW * kH), green = Repeat({0, 255, 0, 0}, kW * kH);
  struct Case {
    const char* name;
    test::FakeFrame fault;
    const char* error;
  };
  const Case cases[] = {
      {"unplugged", {{}, 0, ENODEV}, "The video-input device stopped delivering frames"},
      {"input error", {{}, 0, EIO}, "The video-input device stopped delivering frames"},
      {"last buffer", {green, V4L2_BUF_FLAG_LAST, 0}, "The video-input stream ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = std::make_shared<test::FakeStream>();
    auto source = Camera(Script(V4L2_PIX_FMT_XBGR32));
    ASSERT_TRUE(Start(*source).ok());
    ASSERT_TRUE(Start(*source).ok());  // one reader thread only
    stream_->Push({green, V4L2_BUF_FLAG_ERROR});
    stream_->Push({Bytes(green.begin(), green.end() - 4)});  // one pixel short
    stream_->Push({blue});
    CaptureFrame frame = Await(*source, 1);
    const Bytes shown = Texels(frame.view, 4);
    EXPECT_EQ(shown, Repeat({255, 0, 0, 255}, kW * kH));
    stream_->Push(c.fault);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (source->IsHealthy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(source->IsHealthy());
    EXPECT_EQ(source->LastError(), c.error);
    EXPECT_EQ(Texels(source->CurrentFrame().view, 4), shown);
    EXPECT_EQ(source->FrameCount(), 1u);
    source->Stop();
  }
}

// Stop returns while the device delivers nothing; a source never started stops harmlessly.
TEST_F(CameraSourceTest, StopIsPromptWhileNothingArrives) {
  auto idle = Camera(Script(V4L2_PIX_FMT_YUYV));
  idle->Stop();
  ASSERT_TRUE(Start(*idle).ok());
  std::this_thread::sleep_for(20ms);
  idle->Stop();  // a reader that waited for a frame would never return
  EXPECT_TRUE(idle->IsHealthy());
  ASSERT_TRUE(Start(*idle).ok());  // opens the device again
  stream_->Push({Repeat({81, 90, 81, 240}, kW * kH / 2)});
  EXPECT_NE(Await(*idle, 1).view, nullptr);
}

}  // namespace
}  // namespace quarnelo::capture
