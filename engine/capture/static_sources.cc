// Colour and image sources: a colour's premultiplied BGRA pixels held in memory until Start uploads
// them once, and an image in the texture it was decoded into (off the render thread, or in the
// image decoder process); every frame then hands out the same texture.
#include <atomic>
#include <vector>

#include "capture/colour.h"
#include "capture/image_decoder.h"
#include "capture/sources.h"
#include "core/logger.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kCode = "capture.static_texture";
constexpr std::string_view kMessage = "The image could not be uploaded to the graphics device";

class StaticTextureSource final : public CaptureSource {
 public:
  struct Picture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t texture_width, texture_height;
    std::uint32_t display_width, display_height;
    std::uint32_t alpha_mode;
    std::string label;  // "colour", or the image's path
  };
  // `texture`, when given, already holds the picture (`picture.pixels` then empty).
  explicit StaticTextureSource(Picture picture, std::unique_ptr<const platform::Texture> texture = nullptr)
      : picture_(std::move(picture)), filled_(std::move(texture)) {}

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_) return {};
    if (filled_) {
      texture_ = std::move(filled_);
    } else {
      // The pixels went to the first texture: a source stopped after that has nothing to upload.
      if (picture_.pixels.empty()) return Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
      auto texture = device->CreateTexture(platform::TextureFormat::kBgra8, picture_.texture_width,
                                           picture_.texture_height, kCode, kMessage);
      if (texture.failed()) return std::move(texture).error();
      if (!context->UpdateSubresource(*texture.value(), picture_.pixels.data(),
                                      std::size_t{picture_.texture_width} * 4)) {
        return Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
      }
      texture_ = std::move(texture).value();
      std::vector<std::uint8_t>().swap(picture_.pixels);
    }
    LogDebug("capture.static", "static_started", "A static source started",
             {{"source", picture_.label}, {"width", picture_.texture_width}, {"height", picture_.texture_height}});
    return {};
  }

  // The texture goes with the source, whose destruction the renderer leaves to its reaper thread:
  // a stop runs on the render thread, and giving back a picture of a quarter of a gigabyte there
  // held a frame up for tens of milliseconds.
  void Stop() override {
    if (texture_) retired_ = std::move(texture_);
  }

  CaptureFrame CurrentFrame() override {
    if (!texture_) return {};
    served_.fetch_add(1, std::memory_order_relaxed);
    CaptureFrame frame;
    frame.view = texture_->view();
    frame.width = picture_.display_width;
    frame.height = picture_.display_height;
    frame.alpha_mode = picture_.alpha_mode;
    return frame;
  }

  std::uint64_t FrameCount() const override { return served_.load(std::memory_order_relaxed); }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }
  std::uint64_t ContentRevision() const override { return 1; }  // the pixels Start uploaded

 private:
  Picture picture_;
  std::unique_ptr<const platform::Texture> filled_;   // the picture, until Start
  std::unique_ptr<const platform::Texture> texture_;  // set while started
  std::unique_ptr<const platform::Texture> retired_;  // Stop's, freed with the source
  std::atomic<std::uint64_t> served_{0};
};

}  // namespace

CaptureSourceResult CreateColourSource(std::string_view colour, std::uint32_t canvas_width,
                                       std::uint32_t canvas_height) {
  PremultipliedBgra bgra;
  if (!ParseColour(colour, &bgra)) {
    return Error("capture.bad_colour", "A colour must be six or eight hexadecimal digits, like 1e90ff");
  }
  StaticTextureSource::Picture picture;
  picture.pixels.resize(4 * bgra.size());
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = bgra[i % bgra.size()];
  picture.texture_width = picture.texture_height = 2;
  picture.display_width = canvas_width == 0 ? 1920 : canvas_width;
  picture.display_height = canvas_height == 0 ? 1080 : canvas_height;
  picture.alpha_mode = bgra[3] == 255 ? kAlphaOpaque : kAlphaPremultiplied;
  picture.label = "colour";
  return std::unique_ptr<CaptureSource>(new StaticTextureSource(std::move(picture)));
}

CaptureSourceResult CreateImageSource(const std::string& path) {
  if (path.empty()) return Error("capture.no_image_path", "An image source needs a file");
  QUARNELO_ASSIGN_OR_RETURN(DecodedImage image, DecodeImageFile(path));
  // Decoded straight into its texture, on this thread, so that Start on the render thread only
  // takes it: a picture of a gigabyte took that thread half a second to copy.
  StaticTextureSource::Picture picture{{}, image.width, image.height, image.width, image.height,
                                       kAlphaPremultiplied, path};
  return std::unique_ptr<CaptureSource>(new StaticTextureSource(std::move(picture), std::move(image.texture)));
}

CaptureSourceResult CreateMadeImageSource(const std::string& path, std::unique_ptr<const platform::Texture> picture) {
  if (!picture) return Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
  StaticTextureSource::Picture described{{}, picture->width(), picture->height(), picture->width(),
                                         picture->height(), kAlphaPremultiplied, path};
  return std::unique_ptr<CaptureSource>(new StaticTextureSource(std::move(described), std::move(picture)));
}

}  // namespace quarnelo::capture
