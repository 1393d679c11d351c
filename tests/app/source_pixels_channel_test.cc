// What the shell sees of each still source over the control channel of a real engine: a reader
// process (quarnelo-shell texture) opens the preview the start named and checks the test pattern
// over the whole canvas, solid colours, an image with alpha and a text item; an image file that
// is missing, or of a format no decoder here reads, shows in the item's status instead. And the
// pace of a 60 fps preview, read frame by frame from its shared texture, while a text that takes
// seconds to draw is added and removed, and how soon a stop of the preview and a shutdown are
// answered while large texts are being drawn or laid out.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/image_forgeries.h"
#include "capture/test_pattern_image.h"
#include "platform/shared_texture.h"
#include "scene_channel_fixture.h"
#include "support/busy_loops.h"
#include "support/texture_reader.h"

namespace quarnelo::test {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A

constexpr std::uint32_t kCanvasWidth = 1920;
constexpr std::uint32_t kCanvasHeight = 1080;

using Clock = std::chrono::steady_clock;

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class SourcePixelsTest : public SceneChannelTest {
 protected:
  // Fontconfig keeps its caches until the process ends; a sanitizer build of the engine that drew
  // text would report them as leaks and end with status 1.
  void SetUp() override {
    SceneChannelTest::SetUp();
    const fs::path suppressions = dir_ / "lsan.supp";
    std::ofstream(suppressions) << "leak:libfontconfig.so\n";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LSAN_OPTIONS");
    SceneChannelTest::TearDown();
  }
  static control::Request PreviewRequest(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    control::Request start;
    start.mutable_start_preview()->set_width(width);
    start.mutable_start_preview()->set_height(height);
    start.mutable_start_preview()->set_frames_per_second(fps);
    return start;
  }
  // A preview at the scene canvas's own size, so every item is drawn pixel for pixel; few frames
  // a second keep a sanitizer build's engine light.
  control::StartPreviewResponse StartPreview(TestClient& client) {
    return Ok(client, PreviewRequest(kCanvasWidth, kCanvasHeight, 10)).start_preview();
  }
  // Waits `wait` while taking what the engine sends.
  static void Settle(TestClient& client, Clock::duration wait) {
    for (const Clock::time_point until = Clock::now() + wait; Clock::now() < until;) (void)client.Receive(20ms);
  }
  static void BlackBackground(TestClient& client) {
    control::Request background;
    background.mutable_set_canvas_background()->set_rgb(0);
    Ok(client, background);
  }
  // Reads `points` from the preview until `ready` accepts a reading (sources deliver their first
  // picture a few frames after the start); the last reading either way.
  static TextureReading ReadWhen(TestClient& client, const std::string& name,
                                 const std::vector<TexturePoint>& points,
                                 const std::function<bool(const TextureReading&)>& ready) {
    TextureReading reading;
    std::uint64_t next_frame = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
      reading = ReadPreview(client, name, points, next_frame, 10'000);
      if (reading.exit_code != 0) {
        ADD_FAILURE() << "the reader failed: " << reading.errors;
        return reading;
      }
      if (ready(reading)) return reading;
      Discard(client);
      next_frame = reading.frame_counter + 1;
      std::this_thread::sleep_for(50ms);
    }
    return reading;
  }
  // The item `item_id` of the active scene once `ready` accepts it (status comes from the render
  // thread a frame or more after the start), asking every 50 ms up to `attempts` times.
  control::SceneItem ItemWhen(TestClient& client, const std::string& item_id,
                              const std::function<bool(const control::SceneItem&)>& ready,
                              int attempts = 200) {
    control::SceneItem found;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const control::Response reply = Ok(client, kGetScene);
      for (const control::SceneItem& item : reply.get_scene().scene().items()) {
        if (item.item_id() == item_id) found = item;
      }
      if (ready(found)) break;
      std::this_thread::sleep_for(50ms);
    }
    return found;
  }
  std::string AddAt(TestClient& client, control::CaptureSourceKind kind, const std::string& source_id,
                    int x, int y, std::uint32_t width, std::uint32_t height) {
    control::Request request = AddItem(kind, source_id);
    control::SceneItemTransform* transform = request.mutable_add_scene_item()->mutable_transform();
    transform->set_x(x);
    transform->set_y(y);
    transform->set_width(width);
    transform->set_height(height);
    transform->set_preserve_aspect_ratio(false);
    return Ok(client, request).add_scene_item().item().item_id();
  }
};

// Both within `tolerance` on every channel.
bool Near(const Pixel& got, const Pixel& want, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    if (std::abs(int{got[c]} - int{want[c]}) > tolerance) return false;
  }
  return true;
}
std::string Text(const Pixel& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]);
}

// The counter strip: cell b (two rows of 32 cells of 8 x 8 pixels) shows bit b of the frame
// counter, white when set, dark grey when clear.
TexturePoint StripCell(int bit) {
  return {static_cast<std::uint32_t>(bit % 32 * 8 + 4), static_cast<std::uint32_t>(bit / 32 * 8 + 4)};
}
constexpr Pixel kSetCell{255, 255, 255, 255};
constexpr Pixel kClearCell{15, 15, 15, 255};

// The counter a reading's strip shows (its first 64 points), or nothing when the strip is not
// there yet.
std::optional<std::uint64_t> StripCounter(const TextureReading& reading) {
  std::uint64_t counter = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const Pixel& cell = reading.pixels[static_cast<std::size_t>(bit)];
    if (cell == kSetCell) {
      counter |= std::uint64_t{1} << bit;
    } else if (cell != kClearCell) {
      return std::nullopt;
    }
  }
  return counter;
}

TEST_F(SourcePixelsTest, TestPatternCoversTheCanvasFrameByFrame) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default"));
  const control::StartPreviewResponse session = StartPreview(client);

  // The strip first, then two whole rows (bars, the marker wherever it is, then the grey ramp)
  // and a coarse grid over the rest, corners included.
  std::vector<TexturePoint> points;
  for (int bit = 0; bit < 64; ++bit) points.push_back(StripCell(bit));
  for (std::uint32_t y : {540u, kCanvasHeight - 1}) {
    for (std::uint32_t x = 0; x < kCanvasWidth; ++x) points.push_back({x, y});
  }
  for (std::uint32_t y = 0; y < kCanvasHeight; y += 37) {
    for (std::uint32_t x = 0; x < kCanvasWidth; x += 61) points.push_back({x, y});
  }
  for (std::uint32_t y : {0u, 15u, 16u, kCanvasHeight - 136, kCanvasHeight - 135}) {
    for (std::uint32_t x : {0u, 255u, 256u, kCanvasWidth - 1}) points.push_back({x, y});
  }

  // Two frames apart: each matches the pattern of the counter its own strip shows.
  std::optional<std::uint64_t> previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const TextureReading reading = ReadWhen(client, session.shared_texture_name(), points, [&](const TextureReading& r) {
      const std::optional<std::uint64_t> counter = StripCounter(r);
      return counter.has_value() && (!previous || *counter > *previous);
    });
    ASSERT_EQ(reading.width, kCanvasWidth);
    ASSERT_EQ(reading.height, kCanvasHeight);
    const std::optional<std::uint64_t> counter = StripCounter(reading);
    ASSERT_TRUE(counter.has_value()) << "no counter strip at the top left";
    int wrong = 0;
    for (std::size_t i = 0; i < points.size() && wrong < 10; ++i) {
      const Pixel want = capture::TestPatternPixel(points[i].x, points[i].y, *counter, kCanvasWidth, kCanvasHeight);
      if (reading.pixels[i] != want) {
        ++wrong;
        ADD_FAILURE() << "frame " << *counter << " pixel " << points[i].x << "," << points[i].y << ": "
                      << Text(reading.pixels[i]) << " instead of " << Text(want);
      }
    }
    previous = counter;
  }
  EXPECT_EQ(StopEngine(90s), 0);
}

// Colours, an image with alpha and a text, each placed pixel for pixel over a black background,
// so a translucent pixel shows its premultiplied value (and the canvas stays opaque); and a missing image, which draws nothing
// and says why in the item's status.
TEST_F(SourcePixelsTest, StillSourcesDrawTheirPixelsAndAMissingImageSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  BlackBackground(client);

  AddAt(client, control::CAPTURE_SOURCE_KIND_COLOR, "color:ff8000", 0, 0, 64, 64);
  AddAt(client, control::CAPTURE_SOURCE_KIND_COLOR, "color:#3366cc80", 64, 0, 64, 64);

  // 8 x 2: the top row opaque, the bottom one through alpha 0, 1, 64, 127, 128, 200, 254, 255.
  constexpr int kImageWidth = 8;
  const std::uint8_t alphas[kImageWidth] = {0, 1, 64, 127, 128, 200, 254, 255};
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < kImageWidth; ++x) {
      const auto v = static_cast<std::uint8_t>(x * 31 + 7);
      rgba.insert(rgba.end(), {v, static_cast<std::uint8_t>(255 - v), 200,
                               y == 0 ? std::uint8_t{255} : alphas[x]});
    }
  }
  const std::string image = (dir_ / "picture.png").string();
  ASSERT_TRUE(EncodePng(image, std::string(rgba.begin(), rgba.end()), kImageWidth, 2));
  AddAt(client, control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + image, 200, 10, kImageWidth, 2);

  const std::string text = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEXT,
                                              "text:t=%E2%96%88&size=64&color=00ff00"))
                               .add_scene_item().item().item_id();
  const std::string missing = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_IMAGE,
                                                 "image:" + (dir_ / "gone.png").string()))
                                  .add_scene_item().item().item_id();
  const control::StartPreviewResponse session = StartPreview(client);

  // The missing image: not capturing, and the decoder's words as its last error.
  const control::SceneItem gone = ItemWhen(client, missing, [](const control::SceneItem& item) {
    return !item.last_error().empty();
  });
  EXPECT_FALSE(gone.capturing());
  EXPECT_EQ(gone.last_error(),
            "That image could not be opened. It may have been moved, or be in a format this "
            "machine has no decoder for");
  EXPECT_EQ(gone.frames_captured(), 0u);

  // The text's picture: the glyph plus an 8-pixel margin; placed at its own size.
  const control::SceneItem drawn = ItemWhen(client, text, [](const control::SceneItem& item) {
    return item.source_width() > 0;
  });
  ASSERT_TRUE(drawn.capturing()) << drawn.last_error();
  ASSERT_GT(drawn.source_width(), 16u);
  ASSERT_GT(drawn.source_height(), 16u);
  const std::uint32_t text_x = 300, text_w = drawn.source_width(), text_h = drawn.source_height();
  control::Request place;
  place.mutable_set_scene_item()->set_item_id(text);
  control::SceneItemTransform* transform = place.mutable_set_scene_item()->mutable_transform();
  transform->set_x(static_cast<int>(text_x));
  transform->set_y(0);
  transform->set_width(text_w);
  transform->set_height(text_h);
  Ok(client, place);

  struct Expected {
    TexturePoint point;
    Pixel bgra;
    int tolerance;
    std::string what;
  };
  std::vector<Expected> expected = {
      {{0, 0}, {0x00, 0x80, 0xff, 255}, 0, "opaque colour, top left"},
      {{63, 63}, {0x00, 0x80, 0xff, 255}, 0, "opaque colour, bottom right"},
      {{64, 0}, {0xcc * 0x80 / 255, 0x66 * 0x80 / 255, 0x33 * 0x80 / 255, 255}, 1, "translucent colour"},
      {{127, 63}, {0xcc * 0x80 / 255, 0x66 * 0x80 / 255, 0x33 * 0x80 / 255, 255}, 1, "translucent colour"},
      {{128, 0}, {0, 0, 0, 255}, 0, "background beside the colours"},
      {{text_x + 2, 2}, {0, 0, 0, 255}, 0, "text margin"},
      {{text_x + text_w / 2, text_h / 2}, {0, 255, 0, 255}, 1, "inside the glyph"},
  };
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < kImageWidth; ++x) {
      const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * kImageWidth + x) * 4)];
      const auto premultiply = [&](std::uint8_t c) {
        return static_cast<std::uint8_t>((c * p[3] + 127) / 255);
      };
      expected.push_back({{static_cast<std::uint32_t>(200 + x), static_cast<std::uint32_t>(10 + y)},
                          {premultiply(p[2]), premultiply(p[1]), premultiply(p[0]), 255},
                          1,
                          "image " + std::to_string(x) + "," + std::to_string(y)});
    }
  }
  std::vector<TexturePoint> points;
  for (const Expected& e : expected) points.push_back(e.point);
  // Ready once the text is drawn where it was moved (the others were there from the start).
  const std::size_t glyph = 6;
  const TextureReading reading = ReadWhen(client, session.shared_texture_name(), points, [&](const TextureReading& r) {
    return Near(r.pixels[glyph], expected[glyph].bgra, 1) && Near(r.pixels[7], expected[7].bgra, 1);
  });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Near(reading.pixels[i], expected[i].bgra, expected[i].tolerance))
        << expected[i].what << " at " << expected[i].point.x << "," << expected[i].point.y << ": "
        << Text(reading.pixels[i]) << " instead of " << Text(expected[i].bgra);
  }
  EXPECT_EQ(StopEngine(90s), 0);
}

// Image files of formats no decoder here reads, each with a header FFmpeg would hand to a decoder
// of its own if it picked one by content; its Sun raster decoder ends the process on an assertion
// from one of these headers alone, at every preview start while the item stays in the scene. Each
// item instead says in its status that there is no decoder for it, its source was refused with
// "capture.image_open", and the engine goes on answering and stops cleanly.
TEST_F(SourcePixelsTest, ImagesOfFormatsNotReadAreRefusedAndTheEngineLives) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  std::map<std::string, std::string> files;  // item id -> the forged file's name
  for (const ForgedImage& forged : ForgedImagesOfRefusedFormats()) {
    const fs::path path = dir_ / forged.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(forged.bytes.data()), static_cast<std::streamsize>(forged.bytes.size()));
    files[Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + path.string()))
              .add_scene_item().item().item_id()] = forged.name;
  }
  StartPreview(client);
  for (const auto& [item_id, name] : files) {
    SCOPED_TRACE(name);
    const control::SceneItem item = ItemWhen(client, item_id, [](const control::SceneItem& i) {
      return !i.last_error().empty();
    });
    const std::optional<int> ended = engine_->Wait(0ms);
    ASSERT_FALSE(ended.has_value()) << "the engine ended with status " << *ended;
    EXPECT_FALSE(item.capturing());
    EXPECT_EQ(item.last_error(),
              "That image could not be opened. It may have been moved, or be in a format this "
              "machine has no decoder for");
  }
  EXPECT_EQ(StopEngine(90s), 0);
  std::map<std::string, std::string> codes;  // item id -> the code its source was refused with
  for (const Json& record : LogRecords()) {
    if (record.value("event", "") == "source_create_failed") {
      codes[record["fields"].value("item_id", "")] = record["fields"].value("error_code", "");
    }
  }
  for (const auto& [item_id, name] : files) EXPECT_EQ(codes[item_id], "capture.image_open") << name;
}

// Takes every frame of a preview as the shell would (acquire, release at once) on a thread of its
// own and keeps when each arrived.
class FrameClock {
 public:
  explicit FrameClock(const control::StartPreviewResponse& session) : session_(session) {
    auto opened = platform::SharedTexture::Open(session.shared_texture_name());
    EXPECT_TRUE(opened.ok()) << opened.error().code;
    if (opened.failed()) return;
    thread_ = std::thread([this, texture = std::move(opened).value()]() mutable { Run(texture); });
  }
  ~FrameClock() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest time between two frames over [from, to], counting the frames either side of it.
  Clock::duration LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Clock::duration longest{};
    Clock::time_point previous = from;
    for (const Clock::time_point arrival : arrivals_) {
      if (arrival > from) longest = std::max(longest, arrival - previous);
      previous = arrival;
      if (arrival >= to) return longest;
    }
    return std::max(longest, Clock::now() - previous);
  }

 private:
  void Run(platform::SharedTexture& texture) {
    while (!stop_) {
      auto acquired = texture.Acquire(session_.consumer_mutex_key(), 100);
      if (acquired.failed()) return;
      if (*acquired == platform::KeyedMutexAcquire::kTimeout) continue;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(Clock::now());
      }
      if (texture.Release(session_.producer_mutex_key()).failed()) return;
    }
  }

  const control::StartPreviewResponse session_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;  // guarded by mutex_
  std::thread thread_;
};

// A picture of `side` x `side` pixels of one colour, encoded by the ffmpeg program into the PNG
// file `png` as a user's image would be; false when the program failed.
bool EncodeLargePng(const fs::path& png, std::uint32_t side) {
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=0x3366cc:s=" + std::to_string(side) +
                              "x" + std::to_string(side) + ",format=rgba' -frames:v 1 -compression_level 1 '" +
                              png.string() + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

// A 3 KB text at the largest size is a picture of about 7,800 x 8,192: a second or more of
// drawing, a quarter of a gigabyte of texture; a PNG of 8,000 x 8,000 is as large once decoded.
// Neither's arrival, nor the removal of a second text halfway through its drawing, nor the removal
// of the one shown may hold the preview up: the render thread only takes the finished texture,
// leaves the drawing thread to end on its own and the textures to the reaper, and the big
// textures are mapped, filled and given back a piece at a time by other threads. The render
// thread itself maps nothing in its frames (their memory is kept from frame to frame), so it never
// waits for the process's memory map while another thread holds it for a piece.
//
// Each event's longest gap is held to the longest gap of a quiet window of the same run plus one
// frame period (a frame missed beyond what the load alone costs): the window is measured once the
// text is shown, as long as its arrival took, with nothing drawn, decoded or freed, so what it
// measures is the load alone. While frames still allocated and the drawing populated its pieces
// through madvise, the render thread's mmap waited behind a piece: with sixteen busy loops on
// eight cores the text's arrival stopped the preview for 228-811 ms against quiet windows of
// 57-97 ms.
//
// A loaded machine still now and then leaves the preview's processes without a processor for
// 0.1-0.3 s at a random moment, even the bare hand-over of frames between two processes. So an
// event whose gap exceeds the bound is measured again, up to three times, and fails only when
// every attempt exceeded it: the stalls of the load do not fall on the same event three times in
// a row, whereas the faults guarded here (a texture made, a thread joined, a big buffer freed or
// memory mapped on the render thread) stop the preview on every arrival or removal. The load also
// changes while the attempts run (other tests of the suite start beside this one), so each further
// attempt is held to a bound from a quiet window of its own, measured just before it.
TEST_F(SourcePixelsTest, APreviewKeepsItsPaceWhileALargeTextOrPictureArrivesAndIsRemoved) {
  constexpr std::uint32_t kFps = 60;
  constexpr std::uint32_t kPictureSide = 8000;
  const fs::path picture = dir_ / "large.png";
  ASSERT_TRUE(EncodeLargePng(picture, kPictureSide));
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const control::StartPreviewResponse session = Ok(client, PreviewRequest(320, 180, kFps)).start_preview();
  FrameClock frames(session);
  Settle(client, 500ms);  // the preview's first frames
  struct Arrival {
    control::Request add;
    std::uint32_t height;  // of the item's source once shown
  };
  const Arrival text{AddItem(control::CAPTURE_SOURCE_KIND_TEXT, "text:t=" + std::string(3072, 'W') + "&size=512"),
                     8192};
  const Arrival large_picture{AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + picture.string()), kPictureSide};
  const auto remove = [&](const std::string& item_id) {
    control::Request request;
    request.mutable_remove_scene_item()->set_item_id(item_id);
    Ok(client, request);
  };
  // Adds an item and waits until it is shown; the longest gap from the request until then.
  std::string shown;
  Clock::duration took{};
  const auto arrive = [&](const Arrival& arrival) -> Clock::duration {
    const Clock::time_point added = Clock::now();
    shown = Ok(client, arrival.add).add_scene_item().item().item_id();
    // A sanitizer build on a loaded machine draws or decodes it for many seconds.
    const control::SceneItem item = ItemWhen(
        client, shown, [](const control::SceneItem& i) { return i.source_width() > 0 || !i.last_error().empty(); },
        1200);
    EXPECT_EQ(item.source_height(), arrival.height) << item.last_error();
    Settle(client, 300ms);
    took = Clock::now() - added;
    return frames.LongestGap(added, Clock::now());
  };
  const auto arrive_again = [&](const Arrival& arrival) {
    remove(std::exchange(shown, {}));
    Settle(client, 1500ms);
    return arrive(arrival);
  };
  const auto give_up = [&] {
    const std::string drawing = Ok(client, text.add).add_scene_item().item().item_id();
    Settle(client, 300ms);  // the drawing has begun, and goes on for a second or more
    const Clock::time_point given_up = Clock::now();
    remove(drawing);
    Settle(client, 1500ms);
    return frames.LongestGap(given_up, Clock::now());
  };
  const auto hide = [&](const Arrival& arrival) {
    if (shown.empty()) (void)arrive(arrival);
    const Clock::time_point hidden = Clock::now();
    remove(std::exchange(shown, {}));
    Settle(client, 1500ms);
    return frames.LongestGap(hidden, Clock::now());
  };

  const Clock::duration first_arrival = arrive(text);
  ASSERT_FALSE(HasFailure());
  // As long as the longest window checked, so the load has as many chances to stall it.
  const auto quiet_now = [&] {
    const Clock::time_point from = Clock::now();
    Settle(client, std::clamp<Clock::duration>(took, 2s, 10s));
    return frames.LongestGap(from, Clock::now());
  };
  const Clock::duration quiet = quiet_now();
  const Clock::duration frame_period = std::chrono::duration_cast<Clock::duration>(1s) / kFps;
  const auto bound = [frame_period](Clock::duration quiet_gap) { return quiet_gap + frame_period; };
  struct Attempt {
    Clock::duration gap;
    Clock::duration quiet;  // the longest gap of the quiet window it is judged by
  };
  // Up to three attempts at one event, the first given with the quiet window it is judged by;
  // stops at one within its bound.
  const auto attempts = [&](Clock::duration first, Clock::duration first_quiet,
                            const std::function<Clock::duration()>& again) {
    std::vector<Attempt> tried = {{first, first_quiet}};
    while (tried.size() < 3 && tried.back().gap >= bound(tried.back().quiet)) {
      const Clock::duration quiet_gap = quiet_now();
      tried.push_back({again(), quiet_gap});
    }
    return tried;
  };
  const auto judge = [&](const std::vector<Attempt>& tried, const std::string& what) {
    std::string figures;
    for (const Attempt& a : tried) figures += (figures.empty() ? "" : ", ") + Ms(a.gap) + " (quiet " + Ms(a.quiet) + ")";
    std::printf("%s: %s ms\n", what.c_str(), figures.c_str());  // what a performance note quotes
    EXPECT_TRUE(std::any_of(tried.begin(), tried.end(), [&](const Attempt& a) { return a.gap < bound(a.quiet); }))
        << what << ": " << figures << " ms";
  };
  // An event measured first after a quiet window of its own.
  const auto event = [&](const std::function<Clock::duration()>& once, const std::string& what) {
    const Clock::duration quiet_gap = quiet_now();
    judge(attempts(once(), quiet_gap, once), what);
  };

  judge(attempts(first_arrival, quiet, [&] { return arrive_again(text); }), "while the text arrived");
  event(give_up, "while a text being drawn was removed");
  event([&] { return hide(text); }, "while the text shown was removed");
  event([&] { return shown.empty() ? arrive(large_picture) : arrive_again(large_picture); },
        "while the picture arrived");
  event([&] { return hide(large_picture); }, "while the picture shown was removed");
  EXPECT_EQ(StopEngine(90s), 0);
}


// Sixteen lines of sixteen letters at the largest size, every letter a different one: a picture
// of about 7,000 x 8,192 that takes a second or more to draw (each letter is rasterised anew for
// each weight and slant) and little time to lay out (no line is wrapped).
std::string LargeTextSource(const std::string& style) {
  std::vector<char32_t> letters;
  for (char32_t c = U'A'; c <= U'Z'; ++c) letters.push_back(c);
  for (char32_t c = U'a'; c <= U'z'; ++c) letters.push_back(c);
  for (char32_t c = 0x391; c <= 0x3A9; ++c) {
    if (c != 0x3A2) letters.push_back(c);  // Greek capitals (no final sigma among them)
  }
  for (char32_t c = 0x3B1; c <= 0x3C9; ++c) letters.push_back(c);
  for (char32_t c = 0x410; c <= 0x44F; ++c) letters.push_back(c);  // Cyrillic
  for (char32_t c = 0x100; letters.size() < 256; ++c) letters.push_back(c);  // Latin Extended-A
  static const char kHex[] = "0123456789ABCDEF";
  const auto percent = [&](unsigned byte) { return std::string{'%', kHex[byte >> 4], kHex[byte & 15]}; };
  std::string spec = "text:t=";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const char32_t c = letters[i];
    spec += c < 0x80 ? std::string(1, static_cast<char>(c)) : percent(0xC0 | (c >> 6)) + percent(0x80 | (c & 0x3F));
    if (i % 16 == 15 && i + 1 < letters.size()) spec += "%0A";
  }
  return spec + "&size=512" + style;
}

// A paragraph of 6,000 narrow letters at the largest size: Pango wraps it into some 110 lines,
// shaping what is left of it again at each line, about a second on an idle machine and several
// beside busy loops, which cannot be interrupted.
std::string WrappedTextSource(const std::string& style) {
  return "text:t=" + std::string(6000, 'i') + "&size=512" + style;
}

// Stopping the preview, and shutting the engine down, beside 16 busy loops while two large texts
// are being drawn or laid out: each is answered within a second, or on a machine so loaded that
// a plain stop of the same run (the preview with nothing to draw) takes longer than a third of
// that, within three times the plain stop. A shutdown without a preview costs what a plain stop
// does, so both are judged by it.
// When each drawing cleared its picture, drew it line by line and copied it into its texture, and a
// stop waited for whatever step was under way to end, both took 0.7-1.2 s with the engine on two
// cores shared with four busy loops, 1.7-2.3 s beside eight (0.4-0.6 s on eight idle cores). When
// the render thread joined the drawings, which cannot give up a layout, a stop while two wrapped
// texts were laid out took 3.6-4.2 s beside the 16 loops on eight cores, and the shutdown 4.4-5.2 s;
// with the layouts left to the engine's reaper, 60-72 ms and 150-219 ms.
TEST_F(SourcePixelsTest, StopPreviewAndShutdownAnswerWithinASecondWhileLargeTextsAreDrawnOrLaidOut) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const control::Request start = PreviewRequest(320, 180, 60);
  const control::Request stop = Simple([](control::Request& r) { r.mutable_stop_preview(); });
  const auto stopped = [&] {
    const Clock::time_point sent = Clock::now();
    Ok(client, stop, 60s);
    return Clock::now() - sent;
  };
  // Starts the preview with two texts of the given sources in place of those before, and returns
  // once both are being drawn or laid out, neither shown yet.
  std::vector<std::string> texts;
  const auto draw_two = [&](const std::string& source, const std::string& other_source) {
    for (const std::string& item_id : texts) {
      control::Request remove;
      remove.mutable_remove_scene_item()->set_item_id(item_id);
      Ok(client, remove);
    }
    texts.clear();
    Ok(client, start);
    for (const std::string& s : {source, other_source}) {
      texts.push_back(Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEXT, s)).add_scene_item().item().item_id());
    }
    Settle(client, 200ms);
    const control::Response scene = Ok(client, kGetScene);
    for (const control::SceneItem& item : scene.get_scene().scene().items()) {
      EXPECT_EQ(item.source_width(), 0u) << "a text was drawn within 200 ms: too soon to stop it while it is drawn";
    }
  };

  std::optional<BusyLoops> load(std::in_place, 16u);
  Ok(client, start);
  Settle(client, 500ms);
  Clock::duration plain{};
  for (int i = 0; i < 3; ++i) {
    plain = std::max(plain, stopped());
    Ok(client, start);
    Settle(client, 300ms);
  }
  Ok(client, stop);
  const Clock::duration bound = std::max<Clock::duration>(1s, 3 * plain);

  struct Case {
    std::string name;
    std::string source, other_source;
  };
  const Case cases[] = {
      {"drawn", LargeTextSource(""), LargeTextSource("&bold=1")},
      {"laid out", WrappedTextSource(""), WrappedTextSource("&bold=1")},
  };
  for (const Case& c : cases) {
    draw_two(c.source, c.other_source);
    const Clock::duration stop_took = stopped();
    EXPECT_LT(stop_took, bound) << "stopPreview while two texts were " << c.name << " took " << Ms(stop_took)
                                << " ms; a plain stop " << Ms(plain) << " ms";
  }

  draw_two(WrappedTextSource("&italic=1"), WrappedTextSource("&bold=1&italic=1"));
  Result<std::string> shutdown =
      client.SendRequest(ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
  ASSERT_TRUE(shutdown.ok());
  const Clock::time_point sent = Clock::now();
  EXPECT_TRUE(client.AwaitResponse(*shutdown, 60s).ok());
  // The engine announces that it stops once its render thread has ended.
  EXPECT_TRUE(client.AwaitEvent(control::Event::kEngineStopping, 60s).ok());
  const Clock::duration shutdown_took = Clock::now() - sent;
  load.reset();
  EXPECT_LT(shutdown_took, bound) << "shutdown took " << Ms(shutdown_took) << " ms; a plain stop " << Ms(plain) << " ms";
  // The engine waits for the layouts it gave up before it ends.
  EXPECT_EQ(engine_->Wait(90s), std::optional<int>(0));
}

}  // namespace
}  // namespace quarnelo::test
