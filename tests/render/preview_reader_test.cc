// The preview as the desktop shell sees it: quarnelo-shell texture, a separate process, opens the
// shared textures by name and reads their pixels.
#include <unistd.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_texture.h"
#include "render/preview_renderer.h"
#include "render/scene_switcher.h"
#include "support/texture_reader.h"

namespace quarnelo::render {
namespace {

using Bgra = std::array<std::uint8_t, 4>;
using test::ReadSharedTexture;

std::uint8_t Unorm(double value) { return static_cast<std::uint8_t>(std::floor(std::clamp(value, 0.0, 1.0) * 255 + 0.5)); }

// An sRGB background byte as the canvas clears to it (linear light, 8 bits).
double LinearBackground(int srgb) {
  const double c = srgb / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The reader's own answers: what it reports, and how it fails.
TEST(TextureReaderTest, ReadsAPublishedFrameAndHandsItBack) {
  const std::string name = "Local\\QuarneloTest.reader." + std::to_string(::getpid());
  auto made = platform::SharedTexture::Create(name, 5, 3);
  ASSERT_TRUE(made.ok());
  platform::SharedTexture& writer = *made;

  struct Case {
    const char* name;
    std::string texture;
    std::vector<test::TexturePoint> points;
    std::uint64_t min_frame;
    int exit_code;
    const char* error_has;
  };
  const Case refusals[] = {
      {"nothing published yet", name, {}, 0, 3, "no frame"},
      {"no such name", name + ".missing", {}, 0, 3, "shm.open"},
      {"a pixel outside", name, {{5, 0}}, 0, 2, "outside"},
      {"an empty name", "", {}, 0, 2, "usage"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const test::TextureReading got = ReadSharedTexture(c.texture, c.points, c.min_frame, 100);
    EXPECT_EQ(got.exit_code, c.exit_code) << got.errors;
    EXPECT_NE(got.errors.find(c.error_has), std::string::npos) << got.errors;
  }

  auto acquired = writer.Acquire(0, 0);
  ASSERT_TRUE(acquired.ok());
  ASSERT_EQ(*acquired, platform::KeyedMutexAcquire::kAcquired);
  for (std::uint32_t i = 0; i < 5 * 3; ++i) {
    std::uint8_t* p = writer.pixels() + 4 * i;
    p[0] = static_cast<std::uint8_t>(i), p[1] = 100, p[2] = 200, p[3] = 255;
  }
  ASSERT_TRUE(writer.Release(1).ok());
  const test::TextureReading stale = ReadSharedTexture(name, {}, 2, 100);
  EXPECT_EQ(stale.exit_code, 3) << "frame 1 is older than asked for";
  // Handed back, frame 1 can be published again; the reader takes it this time.
  ASSERT_EQ(*writer.Acquire(0, 0), platform::KeyedMutexAcquire::kAcquired);
  ASSERT_TRUE(writer.Release(1).ok());
  const test::TextureReading got = ReadSharedTexture(name, {{0, 0}, {4, 2}, {1, 1}}, 2, 2000);
  ASSERT_EQ(got.exit_code, 0) << got.errors;
  EXPECT_EQ(got.width, 5u);
  EXPECT_EQ(got.height, 3u);
  EXPECT_EQ(got.frame_counter, 2u);
  EXPECT_EQ(got.acquire, "acquired");
  ASSERT_EQ(got.pixels.size(), 3u);
  EXPECT_EQ(got.pixels[0], (Bgra{0, 100, 200, 255}));
  EXPECT_EQ(got.pixels[1], (Bgra{14, 100, 200, 255}));
  EXPECT_EQ(got.pixels[2], (Bgra{6, 100, 200, 255}));
  auto again = writer.Acquire(0, 0);  // the reader released key 0
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, platform::KeyedMutexAcquire::kAcquired);
  ASSERT_TRUE(writer.Release(0).ok());
  ASSERT_TRUE(writer.Unlink().ok());
}

// A known scene on program and another staged in studio mode: the reader sees each canvas's
// pixels as the composition formulas give them.
TEST(TextureReaderTest, ProgramAndStudioPixelsOfAKnownScene) {
  SceneSwitcher switcher(64, 36, "Program");
  ASSERT_TRUE(switcher.EditScene()->AddItem(6, "color:ff0000", "Left half", {0, 0, 32, 36, false}).ok());
  auto staged = switcher.CreateScene("Staged");
  ASSERT_TRUE(staged.ok());
  switcher.SetStudioMode(true);
  ASSERT_TRUE(switcher.SetPreviewScene(staged->scene_id).ok());
  ASSERT_TRUE(switcher.EditScene()->AddItem(6, "color:00ff0080", "Half green", {}).ok());  // the staged one

  PreviewRenderer renderer(&switcher, nullptr);
  renderer.SetCanvasBackground(0x808080);
  auto started = renderer.StartPreview({64, 36, 30, u"", false});
  ASSERT_TRUE(started.ok());

  const double background = LinearBackground(0x80);
  const std::uint8_t bg = Unorm(background);
  ASSERT_EQ(bg, 0x37);
  // Premultiplied green at alpha 128/255 over the opaque background.
  const double alpha = 128 / 255.0;
  const std::uint8_t green_over = Unorm(128 / 255.0 + Unorm(background) / 255.0 * (1 - alpha));
  const std::uint8_t grey_under = Unorm(Unorm(background) / 255.0 * (1 - alpha));

  const test::TextureReading program = ReadSharedTexture(started->shared_texture_name, {{0, 0}, {31, 35}, {32, 0}, {63, 35}}, 3);
  ASSERT_EQ(program.exit_code, 0) << program.errors;
  EXPECT_EQ(program.width, 64u);
  EXPECT_EQ(program.height, 36u);
  EXPECT_GE(program.frame_counter, 3u);
  const Bgra red{0, 0, 255, 255}, grey{bg, bg, bg, 255};
  EXPECT_EQ(program.pixels, (std::vector<Bgra>{red, red, grey, grey}));

  const test::TextureReading studio = ReadSharedTexture(started->studio_shared_texture_name, {{0, 0}, {63, 35}}, 3);
  ASSERT_EQ(studio.exit_code, 0) << studio.errors;
  const Bgra staged_pixel{grey_under, green_over, grey_under, 255};
  EXPECT_EQ(studio.pixels, (std::vector<Bgra>{staged_pixel, staged_pixel}));
  EXPECT_TRUE(renderer.StopPreview());
}

}  // namespace
}  // namespace quarnelo::render
