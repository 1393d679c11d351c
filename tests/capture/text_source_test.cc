#include <gtest/gtest.h>

#include <string>

#include "capture/sources.h"

// fontconfig keeps its caches for the life of the process; LeakSanitizer counts them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quarnelo::capture {
namespace {

class TextSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }
  // Creates and starts a text source; the frame of its first CurrentFrame.
  CaptureFrame Draw(const std::string& spec) {
    auto source = CreateTextSource(spec);
    EXPECT_TRUE(source.ok()) << spec;
    if (source.failed()) return {};
    sources_.push_back(std::move(source).value());
    const Status status = sources_.back()->Start(device_.get(), &device_->context());
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().code);
    return sources_.back()->CurrentFrame();
  }
  std::unique_ptr<platform::RenderDevice> device_;
  std::vector<std::unique_ptr<CaptureSource>> sources_;
};

TEST_F(TextSourceTest, PictureHasATransparentMarginAndThePremultipliedColour) {
  const CaptureFrame frame = Draw("t=Quarnelo%20W&size=64&color=ff000080");
  ASSERT_NE(frame.view, nullptr);
  EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
  EXPECT_EQ(frame.pixel_format, kPixelFormatBgra);
  EXPECT_GT(frame.width, 64u);
  EXPECT_GT(frame.height, 64u);
  int covered = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.view->row(y);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      const bool margin = x < 8 || y < 8 || x >= frame.width - 8 || y >= frame.height - 8;
      if (margin) {
        ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
      }
      // Premultiplied: no channel above alpha. Fully covered pixels are the colour itself.
      ASSERT_LE(p[2], p[3]) << x << "," << y;
      if (p[3] == 128) {
        ++covered;
        EXPECT_NEAR(p[2], 128, 1);
        EXPECT_LE(p[1], 1);
        EXPECT_LE(p[0], 1);
      }
    }
  }
  EXPECT_GT(covered, 100);
}

TEST_F(TextSourceTest, Sizes) {
  struct Case {
    std::string name;
    std::string spec;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"only spaces", "t=%20%20%20&size=40", 16},
      {"invalid UTF-8 is laid out empty", "t=%FF%FE&size=40", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFrame frame = Draw(c.spec);
    ASSERT_NE(frame.view, nullptr);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_GT(frame.height, 40u + 16u);  // one line of the font plus the margins
  }
  EXPECT_GT(Draw("t=Hello&size=48&bold=1").width, Draw("t=Hello&size=48").width);
  // Lines wrap inside the 8,192-pixel layout box, and the picture is clamped to 8,192.
  const CaptureFrame huge = Draw("t=" + std::string(3000, 'W') + "&size=512");
  EXPECT_LE(huge.width, 8192u);
  EXPECT_GT(huge.width, 4096u);
  EXPECT_EQ(huge.height, 8192u);
}

TEST_F(TextSourceTest, Failures) {
  auto bad = CreateTextSource("t=x&size=7");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().code, "capture.bad_text");
  EXPECT_EQ(bad.error().message, "A text source needs some words, and a size between 8 and 512");

  auto font = CreateTextSource("t=x&font=%FF");
  ASSERT_TRUE(font.ok());
  const Status status = font.value()->Start(device_.get(), &device_->context());
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "capture.text_font");
  EXPECT_EQ(status.error().message, "That font could not be used. Try another one");
  EXPECT_EQ(font.value()->CurrentFrame().view, nullptr);

  const Status no_device = font.value()->Start(nullptr, nullptr);
  ASSERT_TRUE(no_device.failed());
  EXPECT_EQ(no_device.error().code, "capture.no_device");
}

TEST_F(TextSourceTest, StopAndStartDrawAgain) {
  auto source = CreateTextSource("t=again");
  ASSERT_TRUE(source.ok());
  CaptureSource& s = *source.value();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  const std::uint32_t width = s.CurrentFrame().width;
  s.Stop();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  ASSERT_TRUE(s.Start(device_.get(), &device_->context()).ok());
  EXPECT_EQ(s.CurrentFrame().width, width);
  EXPECT_EQ(s.FrameCount(), 2u);
  EXPECT_TRUE(s.IsHealthy());
}

}  // namespace
}  // namespace quarnelo::capture
