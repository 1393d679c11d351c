#include "output/output_scaler.h"

#include "render/bilinear_rows.h"

namespace quarnelo::output {

namespace bilinear = render::bilinear;

Status OutputScaler::Initialize(platform::RenderDevice* device, std::uint32_t width, std::uint32_t height) {
  if (device == nullptr || width == 0 || height == 0) {
    return Error("output.scaler_config", "The output scaler needs a device and dimensions");
  }
  Result<std::unique_ptr<platform::Texture>> target =
      device->CreateTexture(platform::TextureFormat::kBgra8, width, height, "output.scaler_target",
                            "The scaled output texture could not be created");
  if (target.failed()) return std::move(target).error();
  target_ = std::move(target).value();
  device_ = device;
  taps_for_width_ = 0;
  return {};
}

Result<const platform::Texture*> OutputScaler::Render(const platform::Texture* canvas) {
  if (canvas == nullptr || target_ == nullptr) {
    return Error("output.scaler_source", "The output scaler has no source or target");
  }
  if (canvas->format() != platform::TextureFormat::kBgra8) {
    return Error("output.scaler_source", "The compositor canvas could not be sampled");
  }
  const std::uint32_t width = target_->width();
  const std::uint32_t height = target_->height();
  if (taps_for_width_ != canvas->width()) {
    x0_.resize(width);
    weights_.resize(static_cast<std::size_t>(width) * 8);
    for (std::uint32_t x = 0; x < width; ++x) {
      const render::Tap tap = render::TapAt((x + 0.5) / width, canvas->width());
      // An edge tap has weight 0 on the texel after it, which the blended row pads.
      x0_[x] = tap.i0;
      bilinear::PutColumnWeights(bilinear::BilinearWeight(tap), &weights_[static_cast<std::size_t>(x) * 8]);
    }
    taps_for_width_ = canvas->width();
  }
  const platform::TextureView& source = *canvas->view();
  platform::Texture& target = *target_;
  const std::size_t row_values = static_cast<std::size_t>(source.width()) * 4;
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<std::uint16_t> blended(row_values + 4, 0);  // one padding texel
    for (std::uint32_t y = begin; y < end; ++y) {
      const render::Tap tap = render::TapAt((y + 0.5) / height, source.height());
      bilinear::BlendRows(source.row(tap.i0), source.row(tap.i1), bilinear::BilinearWeight(tap), row_values,
                          blended.data());
      bilinear::BlendColumns(blended.data(), x0_.data(), weights_.data(), width, target.row(y));
    }
  };
  device_->ParallelRows(height, band);
  return static_cast<const platform::Texture*>(target_.get());
}

}  // namespace quarnelo::output
