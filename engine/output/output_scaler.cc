#include "output/output_scaler.h"

#include "render/picture_sampling.h"

namespace quarnelo::output {
namespace {

// One target row: the renderer's Bilinear per channel, with the column taps worked out once.
void ScaleRow(const platform::TextureView& source, const render::Tap& y, const std::uint32_t* x0,
              const std::uint32_t* x1, const float* fx, std::uint32_t width, std::uint8_t* out) {
  const std::uint8_t* row0 = source.row(y.i0);
  const std::uint8_t* row1 = source.row(y.i1);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* a0 = row0 + static_cast<std::size_t>(x0[x]) * 4;
    const std::uint8_t* b0 = row0 + static_cast<std::size_t>(x1[x]) * 4;
    const std::uint8_t* a1 = row1 + static_cast<std::size_t>(x0[x]) * 4;
    const std::uint8_t* b1 = row1 + static_cast<std::size_t>(x1[x]) * 4;
    for (int c = 0; c < 4; ++c) {
      const float p00 = a0[c], p10 = b0[c], p01 = a1[c], p11 = b1[c];
      const float top = p00 + (p10 - p00) * fx[x];
      const float bottom = p01 + (p11 - p01) * fx[x];
      out[static_cast<std::size_t>(x) * 4 + c] = render::ToUnorm((top + (bottom - top) * y.f) * render::kInv255);
    }
  }
}

}  // namespace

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
    x1_.resize(width);
    fx_.resize(width);
    for (std::uint32_t x = 0; x < width; ++x) {
      const render::Tap tap = render::TapAt((x + 0.5) / width, canvas->width());
      x0_[x] = tap.i0;
      x1_[x] = tap.i1;
      fx_[x] = tap.f;
    }
    taps_for_width_ = canvas->width();
  }
  const platform::TextureView& source = *canvas->view();
  platform::Texture& target = *target_;
  auto band = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t y = begin; y < end; ++y) {
      const render::Tap tap = render::TapAt((y + 0.5) / height, source.height());
      ScaleRow(source, tap, x0_.data(), x1_.data(), fx_.data(), width, target.row(y));
    }
  };
  device_->ParallelRows(height, band);
  return static_cast<const platform::Texture*>(target_.get());
}

}  // namespace quarnelo::output
