// Plug-in filters in a filter chain, with the build's real host and invert plug-in: the picture
// reaches the plug-in one frame late as premultiplied BGRA, the render thread never waits, and a
// failing plug-in bypasses only its own filter.
#include "render/plugin_filter_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "plugin/host_supervisor.h"
#include "render/filter_chain.h"
#include "support/programs.h"

namespace quarnelo::render {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

class PluginFilterStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = RenderDevice::Create({.band_count = 2});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    pipeline_.plugin_host_folder = test::ProgramDirectory();
    ASSERT_TRUE(CreateFilterPipeline(pipeline_, device_.get(), &device_->context()).ok());
    chain_.SetPipeline(&pipeline_);
  }

  // An opaque BGRA picture of one colour.
  std::unique_ptr<Texture> Solid(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                 std::uint8_t r) {
    auto made = Texture::Create(TextureFormat::kBgra8, width, height, "test", "test");
    EXPECT_TRUE(made.ok());
    auto texture = std::move(made).value();
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = texture->row(y) + 4 * x;
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
    return texture;
  }

  static PictureRef Opaque(const Texture& texture) {
    return {texture.view(), nullptr, texture.width(), texture.height(), 0, 0, false};
  }

  // Applies the chain frame after frame (a few milliseconds apart, as a render loop would) until
  // its output's first pixel is `want`; the number of frames that took, or -1.
  int FramesUntil(const PictureRef& frame, const std::uint8_t (&want)[4]) {
    for (int i = 0; i < 2000; ++i) {
      const PictureRef out = chain_.Apply(frame);
      if (std::memcmp(out.view->row(0), want, 4) == 0) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

  VideoFilterSpec Plugin(std::string params) { return {"p", kFilterPlugin, std::move(params), true}; }

  std::unique_ptr<RenderDevice> device_;
  FilterPipeline pipeline_;
  FilterChain chain_;
};

TEST_F(PluginFilterStageTest, UnfilteredUntilTheFirstResultThenTheInvertedPicture) {
  auto picture = Solid(8, 4, 10, 20, 30);
  chain_.Configure({Plugin("plugin=zorvi.example.invert&strength=1")});
  const PictureRef first = chain_.Apply(Opaque(*picture));
  EXPECT_EQ(first.view, picture->view());  // no result yet: the picture passes through
  EXPECT_EQ(chain_.LastError(), "");
  const std::uint8_t inverted[4] = {245, 235, 225, 255};
  EXPECT_GE(FramesUntil(Opaque(*picture), inverted), 1);  // one frame late at the least
  const PictureRef out = chain_.Apply(Opaque(*picture));
  EXPECT_EQ(out.alpha_mode, 1u);
  EXPECT_EQ(out.width, 8u);
  EXPECT_EQ(std::memcmp(out.view->row(3) + 28, inverted, 4), 0);
  EXPECT_EQ(chain_.LastError(), "");
}

TEST_F(PluginFilterStageTest, NonBgraPicturesReachThePluginAsPremultipliedBgra) {
  // A 4 x 2 NV12 picture of full-range black: the plug-in at strength 0 hands back what it got.
  auto luma = Texture::Create(TextureFormat::kR8, 4, 2, "test", "test");
  auto chroma = Texture::Create(TextureFormat::kR8G8, 2, 1, "test", "test");
  ASSERT_TRUE(luma.ok() && chroma.ok());
  std::memset((*luma)->data(), 0, (*luma)->size_bytes());
  std::memset((*chroma)->data(), 128, (*chroma)->size_bytes());
  const PictureRef nv12{(*luma)->view(), (*chroma)->view(), 4, 2, 0, 1, true};
  chain_.Configure({Plugin("plugin=zorvi.example.invert&strength=0")});
  PictureRef out = chain_.Apply(nv12);
  for (int i = 0; i < 2000 && out.view == nv12.view; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out = chain_.Apply(nv12);
  }
  ASSERT_NE(out.view, nv12.view) << "no result from the plug-in";
  EXPECT_EQ(out.pixel_format, 0u);
  EXPECT_EQ(out.alpha_mode, 1u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint8_t* p = out.view->row(y) + 4 * x;
      EXPECT_EQ(p[3], 255) << x << "," << y;  // alpha 1: the plug-in saw opaque BGRA
      EXPECT_LE(p[0], 2) << x << "," << y;    // black, within the YUV conversion's rounding
      EXPECT_LE(p[2], 2) << x << "," << y;
    }
  }
}

TEST_F(PluginFilterStageTest, AFailingPluginBypassesOnlyItsOwnFilter) {
  auto picture = Solid(8, 4, 10, 20, 30);
  chain_.Configure({Plugin("plugin=not.installed"), {"c", kFilterCrop, "l=2", true}});
  const PictureRef out = chain_.Apply(Opaque(*picture));
  EXPECT_EQ(chain_.LastError(), "Plugin not.installed is not installed");
  EXPECT_EQ(out.width, 6u);  // the crop still ran
  chain_.Configure({Plugin("strength=1")});
  (void)chain_.Apply(Opaque(*picture));
  EXPECT_EQ(chain_.LastError(),
            "A plugin filter needs plugin=<lowercase-id> using only letters, digits, dot, underscore or hyphen");
}

TEST_F(PluginFilterStageTest, AResizeRestartsTheHostAndANewListStopsIt) {
  // Hosts of earlier tests hold their slots until the supervisor has reaped them.
  for (int i = 0; i < 2000 && plugin::HostsInUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(plugin::HostsInUse(), 0);
  auto small = Solid(8, 4, 10, 20, 30);
  auto large = Solid(16, 8, 10, 20, 30);
  chain_.Configure({Plugin("plugin=zorvi.example.invert&strength=1")});
  const std::uint8_t inverted[4] = {245, 235, 225, 255};
  ASSERT_GE(FramesUntil(Opaque(*small), inverted), 1);
  ASSERT_EQ(plugin::HostsInUse(), 1);
  // The new size starts afresh: unfiltered first, then inverted at the new size.
  const PictureRef first = chain_.Apply(Opaque(*large));
  EXPECT_EQ(first.view, large->view());
  ASSERT_GE(FramesUntil(Opaque(*large), inverted), 1);
  EXPECT_EQ(chain_.Apply(Opaque(*large)).width, 16u);
  chain_.Configure({});
  for (int i = 0; i < 2000 && plugin::HostsInUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(plugin::HostsInUse(), 0);
}

}  // namespace
}  // namespace quarnelo::render
