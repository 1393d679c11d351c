/*
 * Serves the test pattern as a capture source whose painter writes straight into the memory of one
 * texture. Start creates that texture and paints it whole, then each CurrentFrame updates it in
 * place and advances the counter. Stop drops the texture but keeps the counter, so a later Start
 * resumes the pattern where it was.
 */
#include <atomic>

#include "capture/sources.h"
#include "capture/test_pattern_image.h"
#include "core/logger.h"

namespace quarnelo::capture {
namespace {

class TestPatternSource final : public CaptureSource {
 public:
  TestPatternSource(std::uint32_t width, std::uint32_t height)
      : width_(width == 0 ? 1920 : width), height_(height == 0 ? 1080 : height), painter_(width_, height_) {}

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_) return {};
    auto texture = device->CreateTexture(platform::TextureFormat::kBgra8, width_, height_,
                                         "capture.pattern_texture",
                                         "The test pattern texture could not be created");
    if (texture.failed()) return std::move(texture).error();
    texture_ = std::move(texture).value();
    // The whole picture is painted here, so frames only repaint what changes.
    painter_.Reset();
    // Without the Reset, a restart would paint only the strip and marker columns into a new
    // texture. The counter does not advance here, so the first CurrentFrame shows this same frame.
    painter_.Paint(frames_.load(std::memory_order_relaxed), texture_->data(), texture_->stride());
    LogDebug("capture.test_pattern", "pattern_started", "The test pattern source started",
             {{"width", width_}, {"height", height_}});
    return {};
  }

  void Stop() override { texture_.reset(); }

  CaptureFrame CurrentFrame() override {
    if (!texture_) return {};
    painter_.Paint(frames_.load(std::memory_order_relaxed), texture_->data(), texture_->stride());
    // Advances after painting: the first frame served shows counter 0, and FrameCount then returns
    // 1.
    frames_.fetch_add(1, std::memory_order_relaxed);
    CaptureFrame frame;
    frame.view = texture_->view();
    frame.width = width_;
    frame.height = height_;
    return frame;
  }

  std::uint64_t FrameCount() const override { return frames_.load(std::memory_order_relaxed); }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }

 private:
  const std::uint32_t width_;
  const std::uint32_t height_;
  // Must stay declared after both sizes: members initialise in declaration order, and the painter
  // needs the sizes with zero already replaced.
  TestPatternPainter painter_;
  std::unique_ptr<platform::Texture> texture_;  // set while started
  std::atomic<std::uint64_t> frames_{0};        // not reset by Stop
};

}  // namespace

CaptureSourceResult CreateTestPatternSource(std::uint32_t width, std::uint32_t height) {
  return std::unique_ptr<CaptureSource>(new TestPatternSource(width, height));
}

}  // namespace quarnelo::capture
