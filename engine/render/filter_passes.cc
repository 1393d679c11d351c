/*
 * Carries a picture through a list of filter steps, each reading the result of the one before, and
 * returns a picture that borrows the last texture written. Neighbouring steps that can work row by
 * row are handed over together; a crop, a blur or a lone step gets its own pass, and plug-in steps
 * go to the caller's stage. Working textures are kept between runs in a pool that one run marks as
 * it uses them and trims at its end. The returned picture therefore holds only until the next run
 * or release. A failed allocation ends the chain early with the last finished picture and an error
 * text.
 */
#include "render/filter_passes.h"

#include <algorithm>

namespace quarnelo::render {
namespace {

// Margins of one axis after the rule that keeps at least one pixel.
void LimitMargins(std::uint32_t size, std::uint32_t& first, std::uint32_t& second) {
  // The second margin gives way first, then the first: size 10 with margins 6 and 7 has an excess
  // of 4 over 9, leaving 6 and 3 and one pixel between. The sum is taken in 64 bits so that huge
  // margins cannot wrap.
  const std::uint64_t most = size > 0 ? size - 1 : 0;
  std::uint64_t excess = std::uint64_t{first} + second > most ? std::uint64_t{first} + second - most : 0;
  const std::uint64_t from_second = std::min<std::uint64_t>(excess, second);
  second -= static_cast<std::uint32_t>(from_second);
  excess -= from_second;
  first -= static_cast<std::uint32_t>(std::min<std::uint64_t>(excess, first));
}

FilterConstants ConstantsFor(const FilterStep& step, const PictureRef& input) {
  FilterConstants k;
  std::copy(std::begin(step.p0), std::end(step.p0), k.p0);
  std::copy(std::begin(step.p1), std::end(step.p1), k.p1);
  k.texel[0] = 1.0f / static_cast<float>(input.width);
  k.texel[1] = 1.0f / static_cast<float>(input.height);
  k.texel[2] = static_cast<float>(input.width);
  k.texel[3] = static_cast<float>(input.height);
  // Alpha mode 1 sets the premultiplied flag and 2 the straight one; any other mode leaves both at
  // 0, which the programs treat as opaque.
  k.flags[0] = input.alpha_mode == 1 ? 1.0f : 0.0f;
  k.flags[1] = static_cast<float>(input.pixel_format);
  k.flags[2] = input.full_range ? 1.0f : 0.0f;
  k.flags[3] = input.alpha_mode == 2 ? 1.0f : 0.0f;
  return k;
}

PictureRef PremultipliedPicture(const platform::Texture& texture) {
  return {texture.view(), nullptr, texture.width(), texture.height(), 1, 0, false};
}

// A step that reads each output pixel's own texel (and sharpen's neighbours) on a BGRA picture at its
// own size: not a blur, nor a crop (it moves the grid), nor a plug-in step (run elsewhere).
bool RunsRowByRow(std::int32_t kind) {
  return kind != kFilterKindBlur && kind != kFilterKindCrop && kind != kFilterKindPlugin;
}

// How many steps from `first` on can run row by row without textures between them: those on a
// BGRA picture read at its own size whose kinds allow it.
std::size_t RowByRowRun(const std::vector<FilterStep>& steps, std::size_t first, const PictureRef& input) {
  // YUV input, or a picture shown at a size other than its texture's, needs sampling, so no step
  // may join a run.
  if (input.pixel_format != 0 || input.view->width() != input.width || input.view->height() != input.height) return 0;
  std::size_t end = first;
  while (end < steps.size() && RunsRowByRow(steps[end].kind)) ++end;
  return end - first;
}

}  // namespace

Status EnsureFilterTarget(std::unique_ptr<platform::Texture>& target, std::uint32_t width,
                          std::uint32_t height) {
  if (target && target->width() == width && target->height() == height) return {};
  // The old texture goes before the new one is made, so both never take memory together; after a
  // failure the target is empty.
  target.reset();
  auto made = platform::Texture::Create(platform::TextureFormat::kBgra8, width, height,
                                        "render.filter_target",
                                        "A filter could not allocate its working texture");
  if (made.failed()) return std::move(made).error();
  target = std::move(made).value();
  return {};
}

void FilterPasses::Release() {
  targets_.clear();
  blur_target_.reset();
}

Result<platform::Texture*> FilterPasses::TargetFor(std::uint32_t width, std::uint32_t height,
                                                   const platform::TextureView* input) {
  for (Target& target : targets_) {
    const platform::Texture& t = *target.texture;
    // Skipping the texture being read lets a chain of equal-sized passes alternate between two
    // textures.
    if (t.width() == width && t.height() == height && t.view() != input) {
      target.used = true;
      return target.texture.get();
    }
  }
  Target made;
  if (Status status = EnsureFilterTarget(made.texture, width, height); status.failed()) return std::move(status).error();
  made.used = true;
  targets_.push_back(std::move(made));
  return targets_.back().texture.get();
}

PictureRef FilterPasses::Run(platform::RenderDevice& device, const std::vector<FilterStep>& steps,
                             const PictureRef& input, const std::string& plugin_message,
                             std::string& error, PluginFilterStage* plugins) {
  PictureRef current = input;
  for (Target& target : targets_) target.used = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const FilterStep& step = steps[i];
    // A run of one gains nothing from merging and takes the ordinary pass below.
    if (const std::size_t run = RowByRowRun(steps, i, current); run >= 2) {
      auto target = TargetFor(current.width, current.height, current.view);
      if (target.failed()) {
        error = target.error().message;
        break;
      }
      programs_.clear();
      PictureRef pass_input = current;
      for (std::size_t j = i; j < i + run; ++j) {
        programs_.push_back({steps[j].kind, ConstantsFor(steps[j], pass_input)});
        // Only the first step sees the input's own alpha mode; later ones read premultiplied BGRA.
        pass_input = PremultipliedPicture(**target);
      }
      RunFilterPrograms(device, programs_, current, **target);
      current = PremultipliedPicture(**target);
      i += run - 1;
      continue;
    }
    FilterConstants k = ConstantsFor(step, current);
    if (step.kind == kFilterKindPlugin) {
      if (plugins != nullptr && step.filter != nullptr) {
        const std::string key = std::to_string(step.filter_index) + ":" + step.filter->filter_id;
        current = plugins->Apply(device, key, step.filter->params, k, current, error);
      } else if (error.empty()) {
        // Without a stage the picture passes on unchanged, and an earlier error is kept.
        error = plugin_message;
      }
      continue;
    }
    std::uint32_t out_width = current.width, out_height = current.height;
    if (step.kind == kFilterKindCrop) {
      std::uint32_t l = step.crop_left, r = step.crop_right, t = step.crop_top, b = step.crop_bottom;
      LimitMargins(current.width, l, r);
      LimitMargins(current.height, t, b);
      out_width = current.width - l - r;
      out_height = current.height - t - b;
      // Width 1920 with margins 100 and 20 gives an output of 1800, origin 100 / 1920 and extent
      // 0.9375, so output pixels land on input texels.
      k.uv_rect[0] = static_cast<float>(static_cast<double>(l) / current.width);
      k.uv_rect[1] = static_cast<float>(static_cast<double>(t) / current.height);
      k.uv_rect[2] = static_cast<float>(static_cast<double>(out_width) / current.width);
      k.uv_rect[3] = static_cast<float>(static_cast<double>(out_height) / current.height);
    }
    PictureRef pass_input = current;
    if (step.kind == kFilterKindBlur) {
      // Blur runs along rows into its own texture, then along columns from there; p1 holds the
      // direction.
      FilterConstants horizontal = k;
      horizontal.p1[0] = 1;
      horizontal.p1[1] = 0;
      if (Status made = EnsureFilterTarget(blur_target_, out_width, out_height); made.failed()) {
        error = made.error().message;
        break;
      }
      RunFilterProgram(device, kFilterKindBlur, horizontal, current, *blur_target_);
      pass_input = PremultipliedPicture(*blur_target_);
      // The second pass reads the first one's premultiplied BGRA, so the flags of the original
      // input no longer apply.
      k.flags[0] = 1, k.flags[1] = 0, k.flags[2] = 0, k.flags[3] = 0;
      k.p1[0] = 0;
      k.p1[1] = 1;
    }
    auto target = TargetFor(out_width, out_height, current.view);
    if (target.failed()) {
      error = target.error().message;
      break;
    }
    RunFilterProgram(device, step.kind, k, pass_input, **target);
    current = PremultipliedPicture(**target);
  }
  // Drops sizes this run did not need; the returned picture's texture is marked used and stays.
  std::erase_if(targets_, [](const Target& target) { return !target.used; });
  return current;
}

}  // namespace quarnelo::render
