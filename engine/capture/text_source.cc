#include <atomic>

#include "capture/sources.h"
#include "capture/text_raster.h"
#include "core/logger.h"

namespace quarnelo::capture {
namespace {

class TextSource final : public CaptureSource {
 public:
  explicit TextSource(TextSourceSpec spec) : spec_(std::move(spec)) {}

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_) return {};
    QUARNELO_ASSIGN_OR_RETURN(TextPicture picture, RenderTextPicture(spec_));
    constexpr std::string_view kCode = "capture.text_texture";
    constexpr std::string_view kMessage = "The text texture could not be created";
    auto texture = device->CreateTexture(platform::TextureFormat::kBgra8, picture.width, picture.height,
                                         kCode, kMessage);
    if (texture.failed()) return std::move(texture).error();
    if (!context->UpdateSubresource(*texture.value(), picture.pixels.data(), std::size_t{picture.width} * 4)) {
      return Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
    }
    texture_ = std::move(texture).value();
    LogDebug("capture.text", "text_started", "A text source started",
             {{"width", picture.width}, {"height", picture.height}, {"size_px", spec_.size}});
    return {};
  }

  void Stop() override { texture_.reset(); }

  CaptureFrame CurrentFrame() override {
    if (!texture_) return {};
    frames_.fetch_add(1, std::memory_order_relaxed);
    CaptureFrame frame;
    frame.view = texture_->view();
    frame.width = texture_->width();
    frame.height = texture_->height();
    frame.alpha_mode = kAlphaPremultiplied;
    return frame;
  }

  std::uint64_t FrameCount() const override { return frames_.load(std::memory_order_relaxed); }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }
  std::uint64_t ContentRevision() const override { return 1; }  // the text drawn by Start

 private:
  TextSourceSpec spec_;
  std::unique_ptr<platform::Texture> texture_;  // set while started
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace

CaptureSourceResult CreateTextSource(std::string_view spec) {
  TextSourceSpec parsed;
  if (!ParseTextSpec(spec, &parsed)) {
    return Error("capture.bad_text", "A text source needs some words, and a size between 8 and 512");
  }
  return std::unique_ptr<CaptureSource>(new TextSource(std::move(parsed)));
}

}  // namespace quarnelo::capture
