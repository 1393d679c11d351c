// The NDI runtime loader, the frame and audio conversions, and the NDI source against a scripted
// stand-in runtime (tests/capture/fake_ndi) loaded from its own folder.
#include "capture/ndi_source.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/source_audio.h"
#include "capture/catalog.h"
#include "capture/ndi_discovery.h"
#include "platform/render_device.h"

namespace quarnelo::capture {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The folder comes in as a macro that the build must define; without it this file does not
// compile.
const std::string kFakeDir = QUARNELO_FAKE_NDI_DIR;

// Every variant is a folder holding a library with the same file name, so a test picks the
// runtime's behaviour by path alone.
std::string Library(const std::string& variant) { return kFakeDir + "/" + variant + "/libndi.so.6"; }

// Polls on the calling thread about every 10 ms, so the condition may store what it found in the
// caller's locals, as WaitForFrame does. The condition is tried once more after the deadline: a
// change during the last sleep still counts, and a zero timeout still gets one look.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(NdiRuntime, EachKindOfLibraryGivesItsStatus) {
  struct Case {
    // Paths are tried in order. The last case puts a path that cannot be opened before a good one,
    // so loading must go on past the first failure to succeed.
    std::vector<std::string> candidates;
    bool available;
    std::string_view detail;
  } cases[] = {
      {{"/nonexistent/libndi.so.6"}, false, kNdiMissing},
      {{Library("missing")}, false, kNdiIncomplete},
      {{Library("noinit")}, false, kNdiNoInitialise},
      {{"/nonexistent/libndi.so.6", Library("complete")}, true, kNdiLoaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidates.back());
    // Load hands back an object even when no library could be used. It then reports itself
    // unavailable and carries the reason, which Start and discovery pass on in later tests.
    auto runtime = NdiRuntime::Load(c.candidates);
    EXPECT_EQ(runtime->available(), c.available);
    EXPECT_EQ(runtime->Status().detail, c.detail);
  }
}

TEST(NdiRuntime, CandidatesTakeOnlyAnAbsoluteRuntimeFolder) {
  // The fixed system path stays in every list. A usable folder from the argument goes in front of
  // it, and an unusable one is dropped without an error.
  const std::string system = "/usr/local/lib/libndi.so.6";
  EXPECT_EQ(NdiRuntimeCandidates(nullptr), std::vector<std::string>{system});
  EXPECT_EQ(NdiRuntimeCandidates("relative/dir"), std::vector<std::string>{system});
  EXPECT_EQ(NdiRuntimeCandidates(""), std::vector<std::string>{system});
  EXPECT_EQ(NdiRuntimeCandidates("/opt/ndi"), (std::vector<std::string>{"/opt/ndi/libndi.so.6", system}));
  EXPECT_EQ(NdiRuntimeCandidates("/usr/local/lib/"), std::vector<std::string>{system});  // once
  // One slash and 32,767 letters make 32,768 characters, an absolute path that is refused for its
  // length alone.
  const std::string long_dir = "/" + std::string(32767, 'a');
  EXPECT_EQ(NdiRuntimeCandidates(long_dir.c_str()), std::vector<std::string>{system});
}

TEST(NdiSourceCreate, RefusesIdentifiersThatNameNoSender) {
  auto runtime = NdiRuntime::Load({"/nonexistent/libndi.so.6"});
  // The case with a zero byte gives its length, 7, because a plain literal would end at the zero
  // and arrive as the valid "ndi:a". The last case has a good sender name and fails on the empty
  // item alone.
  struct Case {
    std::string id;
    std::string item;
    std::string code;
  } cases[] = {
      {"ndi:", "item", "capture.bad_ndi_id"},
      {"camera:/dev/video0", "item", "capture.bad_ndi_id"},
      {std::string("ndi:a\0b", 7), "item", "capture.bad_ndi_id"},
      {"ndi:Studio (Cam 1)", "", "capture.bad_item_id"},
  };
  for (const Case& c : cases) {
    // The runtime here is unavailable, yet each case reports its own identifier error, so
    // identifiers are checked without needing a loaded library.
    auto source = CreateNdiSourceWith(runtime.get(), c.id, c.item);
    ASSERT_TRUE(source.failed()) << c.id;
    EXPECT_EQ(source.error().code, c.code) << c.id;
  }
  // Without a runtime the source is made, and Start says why it cannot run.
  auto device = platform::RenderDevice::Create({1, false});
  ASSERT_TRUE(device.ok());
  auto source = CreateNdiSourceWith(runtime.get(), "ndi:Studio (Cam 1)", "item");
  ASSERT_TRUE(source.ok());
  const Status started = (*source)->Start(device->get(), &(*device)->context());
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "capture.ndi_runtime");
  // The error message is the loader's own detail text, so the user reads the same reason here as
  // in the runtime's status.
  EXPECT_EQ(started.error().message, kNdiMissing);
}

// Fields not set here stay zero through the empty braces. The frame only borrows `data`, so the
// caller's bytes must outlive it.
ndi::VideoFrameV2 Video(std::uint32_t fourcc, int x, int y, int stride, std::uint8_t* data) {
  ndi::VideoFrameV2 frame{};
  frame.fourcc = fourcc;
  frame.xres = x;
  frame.yres = y;
  frame.line_stride_in_bytes = stride;
  frame.data = data;
  return frame;
}

TEST(NdiVideo, UnusableFramesAreRefused) {
  // Only 64 bytes back every frame, while 16,385 BGRA pixels would need 65,540. The size checks
  // must therefore refuse a frame before any pixel is read.
  std::vector<std::uint8_t> bytes(64, 7);
  std::uint8_t* d = bytes.data();
  // Each case breaks one rule. The odd UYVY frame has a stride of 6, enough for 3 pixels at 2
  // bytes, so only the width is at fault: two pixels share one 4-byte group. 8000 by 4320 keeps
  // both sides under the side limit but makes 34,560,000 pixels, more than the 33,177,600 of 7680
  // by 4320. Two BGRA pixels need 8 bytes a row, so 7 is short in either direction.
  struct Case {
    const char* what;
    ndi::VideoFrameV2 frame;
  } cases[] = {
      {"null data", Video(ndi::kFourCCBgra, 2, 2, 8, nullptr)},
      {"other FourCC", Video(ndi::FourCC('N', 'V', '1', '2'), 2, 2, 2, d)},
      {"odd UYVY width", Video(ndi::kFourCCUyvy, 3, 2, 6, d)},
      {"zero width", Video(ndi::kFourCCBgra, 0, 2, 0, d)},
      {"negative height", Video(ndi::kFourCCBgra, 2, -2, 8, d)},
      {"side 16,385", Video(ndi::kFourCCBgra, 16385, 1, 0, d)},
      {"over 8K pixels", Video(ndi::kFourCCBgra, 8000, 4320, 0, d)},
      {"short stride", Video(ndi::kFourCCBgra, 2, 2, 7, d)},
      {"short negative stride", Video(ndi::kFourCCBgra, 2, 2, -7, d)},
  };
  for (const Case& c : cases) {
    // A new output for each case, so empty pixels show that this call left nothing behind.
    NdiVideoFrame out;
    EXPECT_FALSE(CopyNdiVideo(c.frame, &out)) << c.what;
    EXPECT_TRUE(out.pixels.empty()) << c.what;
  }
}

TEST(NdiVideo, RowsComeOutTopDownAndBgrxOpaque) {
  // Two rows of one BGRX pixel each, 8 bytes apart: A B C D . . . . E F G H
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8};
  // One output serves all four conversions below, so each must replace the earlier pixels and
  // layout and not append to them.
  NdiVideoFrame out;
  ASSERT_TRUE(CopyNdiVideo(Video(ndi::kFourCCBgrx, 1, 2, 8, bytes.data()), &out));
  // The 4 padding bytes between the rows are gone, and the unused fourth bytes 4 and 8 have become
  // 255.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 5, 6, 7, 255}));
  EXPECT_EQ(out.layout, NdiPixelLayout::kBgrx);
  // A negative stride is a bottom-up frame: its last row in memory comes first.
  ASSERT_TRUE(CopyNdiVideo(Video(ndi::kFourCCBgra, 1, 2, -8, bytes.data()), &out));
  // `data` still points at the lowest address, not at the top row. With stride -8 and two rows,
  // reading starts at offset 8 and steps back to 0. BGRA keeps its own fourth bytes, 8 and 4.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  // Stride 0 means rows packed; INT32_MIN is a long stride, never an overflow.
  ASSERT_TRUE(CopyNdiVideo(Video(ndi::kFourCCUyvy, 2, 1, 0, bytes.data()), &out));
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.layout, NdiPixelLayout::kUyvy);
  // A single row never takes a step, so the 12 bytes suffice despite the huge stride. Its size has
  // to be worked out in a wider type, since negating INT32_MIN overflows an int.
  ASSERT_TRUE(CopyNdiVideo(Video(ndi::kFourCCBgra, 1, 1, INT32_MIN, bytes.data()), &out));
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(NdiAudio, ResamplesToStereoAt48kHzOrRefuses) {
  std::vector<float> mono(1000);
  // A ramp gives every sample its own value, so reading the wrong index shows up in the
  // comparisons below.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) / 1000.0f;
  struct Case {
    const char* what;
    // The stride is the byte distance between channel planes, so 480 float samples need 1920.
    std::int64_t rate, channels, samples, stride;
    // Stereo frames expected at 48 kHz, with 0 for refused input. 441 samples at 44,100 Hz last 10
    // ms and give 480; one sample at 8,000 Hz gives 48,000 / 8,000 = 6.
    std::size_t frames;
  } cases[] = {
      {"48 kHz mono", 48000, 1, 480, 1920, 480},
      {"44.1 kHz", 44100, 1, 441, 1764, 480},
      {"8 kHz one sample", 8000, 1, 1, 4, 6},
      {"rate 7,999", 7999, 1, 480, 1920, 0},
      {"rate 384,001", 384001, 1, 480, 1920, 0},
      {"no channels", 48000, 0, 480, 1920, 0},
      {"65 channels", 48000, 65, 480, 1920, 0},
      {"no samples", 48000, 1, 0, 1920, 0},
      {"1,000,001 samples", 48000, 1, 1000001, 4000004, 0},
      {"short plane stride", 48000, 1, 480, 1919, 0},
  };
  for (const Case& c : cases) {
    // The buffer holds only 1000 floats, so the cases asking for more, such as 1,000,001 samples
    // or 65 planes, must be refused before any sample is read.
    const std::vector<float> out = ConvertNdiAudio(mono.data(), c.rate, c.channels, c.samples, c.stride);
    // Each frame is a left and a right float, hence twice the count. Refused input gives an empty
    // vector.
    EXPECT_EQ(out.size(), 2 * c.frames) << c.what;
  }
  EXPECT_TRUE(ConvertNdiAudio(nullptr, 48000, 1, 480, 1920).empty());
  const std::vector<float> same = ConvertNdiAudio(mono.data(), 48000, 1, 480, 1920);
  // At equal rates samples pass through exactly, so the floats are compared without a tolerance.
  // Frame 100 sits at indices 200 and 201, and a mono sample fills both.
  EXPECT_EQ(same[2 * 100], mono[100]);
  EXPECT_EQ(same[2 * 100 + 1], mono[100]);
  // A single sample has no neighbour to interpolate towards, so all 12 values must repeat it. The
  // pointer starts at sample 500 to make that value 0.5 and not the ramp's zero.
  const std::vector<float> single = ConvertNdiAudio(mono.data() + 500, 8000, 1, 1, 4);
  for (const float v : single) EXPECT_EQ(v, mono[500]);
  // Two planes of 4 samples: the right side reads the second plane.
  const float planes[] = {0, 0, 0, 0, 1, 1, 1, 1};
  // The 16-byte stride is 4 floats, which puts the second plane at index 4. Planar input comes out
  // interleaved as left, right, left, right.
  const std::vector<float> stereo = ConvertNdiAudio(planes, 48000, 2, 4, 16);
  ASSERT_EQ(stereo.size(), 8u);
  EXPECT_EQ(stereo[0], 0.0f);
  EXPECT_EQ(stereo[1], 1.0f);
}

// The NDI source against the complete stand-in runtime, which plays a script file.
class NdiSourceTest : public ::testing::Test {
 protected:
  // The library is loaded once for the whole suite and its raw pointer shared by every test.
  static void SetUpTestSuite() {
    runtime_ = NdiRuntime::Load({Library("complete")}).release();
    ASSERT_TRUE(runtime_->available());
  }
  // Sources and discoveries hold this pointer, so they must be gone by now. They are locals of the
  // test bodies, which end before this runs.
  static void TearDownTestSuite() { delete runtime_; }

  void SetUp() override {
    // The process id keeps test binaries running side by side from reading each other's script.
    // Tests within one process reuse the path, and TearDown removes the file.
    script_ = std::filesystem::temp_directory_path() / ("quarnelo-ndi-" + std::to_string(::getpid()) + ".json");
    ::setenv("QUARNELO_FAKE_NDI_SCRIPT", script_.c_str(), 1);
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    // The stand-in's own counters, through the same loaded library.
    library_ = ::dlopen(Library("complete").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD returns null when the library is not already loaded, so the counters can only
    // come from the copy the runtime uses. The handle adds a reference, which TearDown gives back.
    ASSERT_NE(library_, nullptr);
    live_receivers_ = reinterpret_cast<int (*)()>(::dlsym(library_, "fake_ndi_live_receivers"));
    live_finders_ = reinterpret_cast<int (*)()>(::dlsym(library_, "fake_ndi_live_finders"));
    ASSERT_NE(live_receivers_, nullptr);
    ASSERT_NE(live_finders_, nullptr);
  }
  void TearDown() override {
    ::dlclose(library_);
    std::filesystem::remove(script_);
  }

  // The temporary stream closes at the end of the statement, so the whole script is on disk before
  // a source is started. Writing again replaces the earlier script.
  void Script(const json& frames) { std::ofstream(script_) << json{{"frames", frames}}.dump(); }

  // Returns null only when creation fails, so callers assert the pointer before using it. A failed
  // Start is recorded as a test failure, but the source still comes back.
  std::unique_ptr<CaptureSource> Started(const std::string& item) {
    auto source = CreateNdiSourceWith(runtime_, "ndi:STUDIO (Cam 1)", item);
    EXPECT_TRUE(source.ok());
    if (source.failed()) return nullptr;
    EXPECT_TRUE((*source)->Start(device_.get(), &device_->context()).ok());
    return std::move(source).value();
  }

  // Waits for an uploaded picture (`count` uploads in all) and returns it.
  CaptureFrame WaitForFrame(CaptureSource& source, std::uint64_t count = 1) {
    CaptureFrame frame;
    // The result of the wait is dropped: on a timeout the latest frame comes back, perhaps without
    // a view, so callers check IsDrawable before touching its pixels.
    WaitFor([&] {
      frame = source.CurrentFrame();
      return source.FrameCount() >= count;
    });
    return frame;
  }

  static NdiRuntime* runtime_;
  std::filesystem::path script_;
  // Sources are given raw pointers to this device and its context. As locals of a test body they
  // are destroyed before the fixture, and so before the device.
  std::unique_ptr<platform::RenderDevice> device_;
  void* library_ = nullptr;
  int (*live_receivers_)() = nullptr;
  int (*live_finders_)() = nullptr;
};

NdiRuntime* NdiSourceTest::runtime_ = nullptr;

TEST_F(NdiSourceTest, EachPixelLayoutArrivesAsTheCompositorReadsIt) {
  struct Case {
    const char* fourcc;
    int stride;
    std::vector<int> data;
    // The texture width counts 4-byte texels. UYVY packs two pixels into one, so its picture of
    // width 2 has a texture of width 1, while the BGRA layouts have one texel for each pixel.
    std::uint32_t pixel_format, alpha_mode, texture_width;
    std::vector<std::uint8_t> first_texel;
  } cases[] = {
      {"UYVY", 4, {16, 235, 128, 235, 16, 16, 16, 16}, kPixelFormatUyvy, kAlphaOpaque, 1, {16, 235, 128, 235}},
      {"BGRA", 8, {10, 20, 30, 40, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}, kPixelFormatBgra, kAlphaStraight, 2,
       {10, 20, 30, 40}},
      {"BGRX", 8, {10, 20, 30, 40, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}, kPixelFormatBgra, kAlphaOpaque, 2,
       {10, 20, 30, 255}},
      {"BGRA", -8, {10, 20, 30, 40, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}, kPixelFormatBgra, kAlphaStraight, 2,
       {1, 2, 3, 4}},  // bottom-up
  };
  for (const Case& c : cases) {
    // BGRA appears twice, so the stride is needed to tell the two cases apart in a failure.
    SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.stride));
    Script(json::array({{{"type", "video"}, {"fourcc", c.fourcc}, {"xres", 2}, {"yres", 2},
                         {"stride", c.stride}, {"data", c.data}}}));
    auto source = Started("item-video");
    ASSERT_TRUE(source);
    const CaptureFrame frame = WaitForFrame(*source);
    ASSERT_TRUE(IsDrawable(frame));
    // Width and height are those of the picture in pixels, even where the UYVY texture is
    // narrower.
    EXPECT_EQ(frame.width, 2u);
    EXPECT_EQ(frame.height, 2u);
    EXPECT_EQ(frame.pixel_format, c.pixel_format);
    EXPECT_EQ(frame.alpha_mode, c.alpha_mode);
    EXPECT_FALSE(frame.full_range);
    EXPECT_EQ(frame.view->width(), c.texture_width);
    // Covers the row order and the alpha rule together: stride -8 starts at byte 8 with 1, 2, 3,
    // 4, and BGRX has its 40 replaced by 255.
    EXPECT_EQ(std::vector<std::uint8_t>(frame.view->row(0), frame.view->row(0) + 4), c.first_texel);
    EXPECT_EQ(source->LastError(), "");
    source->Stop();
  }
  // Four receivers were opened, one for each case, and none may outlive its source.
  EXPECT_EQ(live_receivers_(), 0);
}

TEST_F(NdiSourceTest, StatusFollowsTheSenderAndTheLastPictureStays) {
  const json good = {{"type", "video"}, {"fourcc", "BGRA"}, {"xres", 2}, {"yres", 2}, {"stride", 8}, {"fill", 9}};
  // The script walks through the states in order: a good picture, an odd-width UYVY frame that is
  // refused, a sender error, then silence. Each 300 ms pause leaves a message standing for about
  // thirty polls of WaitFor before the next event can replace it.
  Script(json::array({good,
                      {{"type", "video"}, {"fourcc", "UYVY"}, {"xres", 3}, {"yres", 2}, {"stride", 6}, {"fill", 1}},
                      {{"type", "pause"}, {"ms", 300}},
                      {{"type", "error"}},
                      {{"type", "pause"}, {"ms", 300}},
                      {{"type", "pause"}, {"ms", 2500}}}));
  auto source = Started("item-status");
  ASSERT_TRUE(source);
  ASSERT_TRUE(IsDrawable(WaitForFrame(*source)));
  EXPECT_TRUE(WaitFor([&] { return source->LastError() == "The NDI sender delivered an unsupported video format"; }));
  EXPECT_TRUE(WaitFor([&] { return source->LastError() == "The NDI sender is unavailable; showing the last frame"; }));
  EXPECT_TRUE(WaitFor(
      [&] { return source->LastError() == "The NDI sender stopped delivering video; showing the last frame"; }));
  const CaptureFrame kept = source->CurrentFrame();
  ASSERT_TRUE(IsDrawable(kept));
  // 9 is the fill of the first frame. The refused frame was filled with 1 and must not have
  // reached the texture or the count.
  EXPECT_EQ(kept.view->row(0)[0], 9);
  EXPECT_EQ(source->FrameCount(), 1u);
  // Losing the sender changes only the status text. The source stays healthy, since the sender may
  // come back.
  EXPECT_TRUE(source->IsHealthy());
}

TEST_F(NdiSourceTest, WithoutVideoTheStatusWaitsThenGivesUp) {
  // No video comes before the error, so both messages must differ from those of a source that has
  // a last frame to show.
  Script(json::array({{{"type", "error"}}, {{"type", "pause"}, {"ms", 300}}}));
  auto source = Started("item-silent");
  ASSERT_TRUE(source);
  EXPECT_TRUE(WaitFor([&] { return source->LastError() == "The NDI sender is unavailable; waiting for video"; }));
  EXPECT_TRUE(WaitFor([&] { return source->LastError() == "The NDI sender has not delivered a video frame"; }));
  EXPECT_FALSE(IsDrawable(source->CurrentFrame()));
}

TEST_F(NdiSourceTest, AudioReachesTheItemsBufferAt48kHzUntilStop) {
  // Only the first entry is usable: its 441 samples at 44,100 Hz become 480 frames. The second has
  // a rate just below the limit and the third has no data.
  Script(json::array({{{"type", "audio"}, {"rate", 44100}, {"channels", 1}, {"samples", 441}, {"stride", 1764},
                       {"value", 0.25}},
                      {{"type", "audio"}, {"rate", 7999}, {"channels", 1}, {"samples", 441}, {"stride", 1764}},
                      {{"type", "audio"}, {"rate", 48000}, {"channels", 1}, {"samples", 480}, {"stride", 1920},
                       {"null", true}}}));
  auto source = Started("item-audio");
  ASSERT_TRUE(source);
  std::shared_ptr<audio::SourceAudioBuffer> buffer;
  // The buffer appears in the registry some time after Start, so the lookup is polled and its
  // result kept from inside the condition.
  ASSERT_TRUE(WaitFor([&] { return (buffer = audio::SourceAudioRegistry::Instance().Find("item-audio")) != nullptr; }));
  std::this_thread::sleep_for(300ms);  // the refused frames that follow add nothing
  // Had the third entry been taken as silence, the count would be 960.
  EXPECT_EQ(buffer->FramesWritten(), 480u);
  std::vector<float> samples(2 * 480);
  // Read counts in stereo frames, not floats, so the destination needs twice as many elements.
  EXPECT_EQ(buffer->Read(samples.data(), 480), 480u);
  EXPECT_FLOAT_EQ(samples[0], 0.25f);
  EXPECT_FLOAT_EQ(samples[1], 0.25f);
  source->Stop();
  // Stop takes the buffer out of the registry even though this test still holds a reference to it.
  EXPECT_EQ(audio::SourceAudioRegistry::Instance().Find("item-audio"), nullptr);
  source->Stop();  // twice is harmless
  // Start after Stop receives again under a new receiver.
  EXPECT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  EXPECT_EQ(live_receivers_(), 1);
  // Destroying a running source, with no Stop first, must close its receiver as well.
  source.reset();
  EXPECT_EQ(live_receivers_(), 0);
}

// A removed item's source is stopped at once but destroyed later on another thread, when an item
// of the same id may already have published its sound: destruction leaves that alone.
TEST_F(NdiSourceTest, ALateDestructionLeavesTheSoundOfTheNextSourceOfItsItem) {
  Script(json::array({{{"type", "audio"}, {"rate", 48000}, {"channels", 1}, {"samples", 480}, {"stride", 1920}}}));
  auto& registry = audio::SourceAudioRegistry::Instance();
  auto stopped = Started("item-again");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(WaitFor([&] { return registry.Find("item-again") != nullptr; }));
  // Stop removes the first buffer from the registry, so the next lookup that succeeds can only
  // find the second source's buffer.
  stopped->Stop();
  auto next = Started("item-again");
  ASSERT_TRUE(next);
  std::shared_ptr<audio::SourceAudioBuffer> published;
  ASSERT_TRUE(WaitFor([&] { return (published = registry.Find("item-again")) != nullptr; }));
  stopped.reset();
  // Comparing pointers shows that the very same buffer is still registered, not merely one under
  // that name.
  EXPECT_EQ(registry.Find("item-again"), published);
  next->Stop();
  EXPECT_EQ(registry.Find("item-again"), nullptr);
}

TEST_F(NdiSourceTest, AReceiverTheRuntimeRefusesFailsStart) {
  // Written directly because Script would wrap it in a list of frames. The setting belongs at the
  // top level of the script.
  std::ofstream(script_) << R"({"refuse_receiver": true})";
  auto source = CreateNdiSourceWith(runtime_, "ndi:x", "item");
  // Creation succeeds because the receiver is opened only in Start, which is where the refusal
  // shows.
  ASSERT_TRUE(source.ok());
  const Status started = (*source)->Start(device_.get(), &device_->context());
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "capture.ndi_receiver");
}

TEST_F(NdiSourceTest, DiscoveryRunsOnlyWhileThePickerAsks) {
  // Has an empty name and a duplicate, both of which must vanish. The result is sorted by byte
  // value, so upper case comes before lower case and "alpha" ends up last.
  std::ofstream(script_) << R"({"senders": ["Zeta", "alpha", "", "Zeta", "Beta"]})";
  // The 400 ms is how long a search outlives the latest request for it.
  NdiDiscovery discovery(runtime_, 400ms);
  // The first argument says whether the picker is open, the second whether this call may start,
  // renew or stop the search.
  NdiDiscoverySnapshot read = discovery.Snapshot(true, false);  // no update: starts nothing
  EXPECT_FALSE(read.discovering);
  EXPECT_EQ(read.detail, "NDI discovery is stopped until the source picker is open");
  EXPECT_EQ(live_finders_(), 0);

  NdiDiscoverySnapshot found = discovery.Snapshot(true, true);
  EXPECT_TRUE(found.runtime_available);
  EXPECT_TRUE(found.discovering);
  EXPECT_EQ(found.senders, (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
  EXPECT_EQ(found.detail, "Discovered on the local network");
  // Renewed in time it stays past its first request's 400 ms; left alone it goes. A loaded machine
  // can oversleep any step, so a try counts only when the renewal came within the first request's
  // 400 ms and the look within the renewal's.
  using Clock = std::chrono::steady_clock;
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    // The clock is read on both sides of each request, since the request itself falls somewhere in
    // between. The checks below then use whichever reading makes the interval longest.
    const Clock::time_point first_before = Clock::now();
    (void)discovery.Snapshot(true, true);
    const Clock::time_point first_after = Clock::now();
    std::this_thread::sleep_for(250ms);
    const Clock::time_point renewal_before = Clock::now();
    (void)discovery.Snapshot(true, true);
    const Clock::time_point renewal_after = Clock::now();
    // Counting from after the first request makes sure its 400 ms are over. On an idle machine
    // this is about 200 ms after the renewal, well inside the renewed period.
    std::this_thread::sleep_until(first_after + 450ms);  // past the first request's end
    const int live = live_finders_();
    // The counter was read before this clock reading, so the time measured covers the look as
    // well. A try that ran late is discarded without judging the finder.
    if (renewal_after - first_before >= 400ms || Clock::now() - renewal_before >= 400ms) continue;
    EXPECT_EQ(live, 1);
    judged = true;
  }
  EXPECT_TRUE(judged) << "every try overslept its window";
  EXPECT_TRUE(WaitFor([&] { return live_finders_() == 0; }, 10s));

  (void)discovery.Snapshot(true, true);
  // Closing the picker ends the search within the call: the live count is checked right after it,
  // with no wait.
  const NdiDiscoverySnapshot closed = discovery.Snapshot(false, true);
  EXPECT_FALSE(closed.discovering);
  EXPECT_EQ(live_finders_(), 0);

  // The catalog lists them as items can use them, or says why there are none.
  CatalogEnvironment environment;
  // Neither this display nor the device root below is meant to exist, so the listing does not
  // depend on the machine's own screens and devices.
  environment.display = ":65433";
  environment.device_root = "/nonexistent-device-root";
  environment.ndi_discovery = &discovery;
  auto listed = EnumerateCaptureSources(kSourceKindNdi, true, environment);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  // The prefix and the sender's name form the identifier that the source factory accepts.
  EXPECT_EQ((*listed)[0].source_id, "ndi:Beta");
  EXPECT_EQ((*listed)[0].display_name, "Beta");
  EXPECT_TRUE((*listed)[0].available);
  std::ofstream(script_) << R"({"senders": []})";
  (void)discovery.Snapshot(false, true);
  listed = EnumerateCaptureSources(kSourceKindNdi, true, environment);
  // With no senders the list still has one entry. It cannot be used, but its detail gives the
  // picker something to show.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].source_id, "ndi:unavailable");
  EXPECT_EQ((*listed)[0].display_name, "NDI network source");
  EXPECT_FALSE((*listed)[0].available);
  EXPECT_EQ((*listed)[0].detail, "Searching for NDI sources on the local network");

  auto missing = NdiRuntime::Load({"/nonexistent/libndi.so.6"});
  NdiDiscovery without(missing.get());
  const NdiDiscoverySnapshot none = without.Snapshot(true, true);
  EXPECT_FALSE(none.runtime_available);
  EXPECT_EQ(none.detail, kNdiMissing);
}

}  // namespace
}  // namespace quarnelo::capture
