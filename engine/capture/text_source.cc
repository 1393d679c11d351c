#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/sources.h"
#include "capture/text_raster.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kComponent = "capture.text";

// Drawing a text takes up to a second or two for large glyphs over a large picture, so Start only
// checks the settings and hands the drawing to a thread of its own; CurrentFrame uploads the
// picture on the render thread once it is there, and shows nothing until then.
class TextSource final : public CaptureSource {
 public:
  explicit TextSource(TextSourceSpec spec) : spec_(std::move(spec)) {}
  ~TextSource() override { Stop(); }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_ || drawer_.joinable()) return {};
    QUARNELO_TRY(CheckTextFont(spec_.font));
    device_ = device;
    context_ = context;
    stop_.store(false);
    {
      std::lock_guard lock(mutex_);
      error_.clear();
    }
    QUARNELO_ASSIGN_OR_RETURN(drawer_, platform::StartThread("text", [this] { Draw(); }));
    return {};
  }

  // Waits for the drawing thread, which stops between two lines.
  void Stop() override {
    stop_.store(true);
    if (drawer_.joinable()) drawer_.join();
    std::lock_guard lock(mutex_);
    drawn_.reset();
    texture_.reset();
  }

  CaptureFrame CurrentFrame() override {
    if (!texture_) Upload();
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
  std::string LastError() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }
  bool IsHealthy() const override { return LastError().empty(); }
  // The text is drawn once a start; the frame record stays empty until that picture is uploaded.
  std::uint64_t ContentRevision() const override { return 1; }

 private:
  // Drawing thread.
  void Draw() {
    Result<TextPicture> picture = RenderTextPicture(spec_, &stop_);
    if (stop_.load()) return;
    std::lock_guard lock(mutex_);
    if (picture.ok()) {
      drawn_ = std::move(picture).value();
    } else {
      error_ = picture.error().message;
      LogFailure(kComponent, "text_draw_failed", picture.error());
    }
  }

  // Render thread: turns a drawn picture into the texture handed out from then on.
  void Upload() {
    std::optional<TextPicture> picture;
    {
      std::lock_guard lock(mutex_);
      picture.swap(drawn_);
    }
    if (!picture) return;
    constexpr std::string_view kCode = "capture.text_texture";
    constexpr std::string_view kMessage = "The text texture could not be created";
    auto texture = device_->CreateTexture(platform::TextureFormat::kBgra8, picture->width,
                                          picture->height, kCode, kMessage);
    if (texture.failed() ||
        !context_->UpdateSubresource(*texture.value(), picture->pixels.data(),
                                     std::size_t{picture->width} * 4)) {
      const Error error = texture.failed() ? texture.error()
                                           : Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
      LogFailure(kComponent, "text_texture_failed", error);
      std::lock_guard lock(mutex_);
      error_ = error.message;
      return;
    }
    texture_ = std::move(texture).value();
    LogDebug(kComponent, "text_started", "A text source started",
             {{"width", picture->width}, {"height", picture->height}, {"size_px", spec_.size}});
  }

  // Constant after construction.
  const TextSourceSpec spec_;

  // Set by Start before the drawing thread starts.
  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  std::thread drawer_;
  std::atomic<bool> stop_{false};

  // Render thread only.
  std::unique_ptr<platform::Texture> texture_;  // set once the picture is uploaded

  mutable std::mutex mutex_;
  std::optional<TextPicture> drawn_;  // guarded by mutex_: drawn, not yet uploaded
  std::string error_;                 // guarded by mutex_: why no picture will come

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
