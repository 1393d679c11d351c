/*
 * Turns a list of filter specs into numeric steps and runs them over a frame, handing back the
 * frame itself or the previous result where no pass is needed. One predicate decides which filters
 * count, so the emptiness test, the active list and the steps cannot disagree. Filters that count
 * need a ready pipeline, bound before the frame is applied. The steps point into the stored list
 * and the kept result belongs to one list, so replacing the list ends both.
 */
#include "render/filter_chain.h"

#include <algorithm>

#include "render/compositor.h"

namespace quarnelo::render {
namespace {

constexpr float kDegreesToRadians = 3.1415927f / 180.0f;

// Takes red from the top of the low 24 bits: 0x336699 gives 0.2, 0.4, 0.6. p[3] is left alone, and
// the key filters put their similarity there.
void SetColour(float (&p)[4], std::uint32_t rgb) {
  p[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
  p[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
  p[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
}

bool ChangesThePicture(const VideoFilterSpec& filter) {
  if (!filter.enabled || !IsKnownFilterKind(filter.kind)) return false;
  switch (filter.kind) {
    case kFilterCrop: {
      const CropSettings crop = ParseCropSettings(filter.params);
      return crop.left != 0 || crop.top != 0 || crop.right != 0 || crop.bottom != 0;
    }
    case kFilterBlur:
      return ParseBlurSettings(filter.params) >= 0.5f;
    case kFilterSharpen:
      return ParseSharpenSettings(filter.params) > 0.0f;
    default:
      return true;
  }
}

}  // namespace

Status CreateFilterPipeline(FilterPipeline& pipeline, platform::RenderDevice* device,
                            platform::RenderContext* context) {
  if (device == nullptr || context == nullptr) {
    return Error("render.filter_device", "The filter chain needs a render device");
  }
  // A ready pipeline keeps its first device; a different one passed later is ignored.
  if (pipeline.ready) return {};
  pipeline.device = device;
  pipeline.context = context;
  pipeline.ready = true;
  return {};
}

// The slots are positional and must match what the kernels in filter_kernels.cc read from p0 and
// p1.
FilterStep MakeFilterStep(const VideoFilterSpec& filter) {
  FilterStep step;
  step.kind = filter.kind;
  switch (filter.kind) {
    case kFilterChromaKey: {
      const ChromaKeySettings s = ParseChromaKeySettings(filter.params);
      SetColour(step.p0, s.key_color);
      step.p0[3] = s.similarity;
      step.p1[0] = s.smoothness;
      step.p1[1] = s.spill;
      break;
    }
    case kFilterColorCorrection: {
      const ColorCorrectionSettings s = ParseColorCorrectionSettings(filter.params);
      step.p0[0] = s.gamma, step.p0[1] = s.contrast, step.p0[2] = s.brightness, step.p0[3] = s.saturation;
      // The kernel feeds this slot to cos and sin, so 180 degrees is stored as about 3.1416.
      step.p1[0] = s.hue * kDegreesToRadians;
      step.p1[1] = s.opacity;
      break;
    }
    case kFilterCrop: {
      const CropSettings s = ParseCropSettings(filter.params);
      step.crop_left = s.left, step.crop_top = s.top, step.crop_right = s.right, step.crop_bottom = s.bottom;
      break;
    }
    case kFilterSharpen:
      step.p0[0] = ParseSharpenSettings(filter.params);
      break;
    case kFilterBlur:
      step.p0[0] = ParseBlurSettings(filter.params);
      break;
    case kFilterLumaKey: {
      const LumaKeySettings s = ParseLumaKeySettings(filter.params);
      step.p0[0] = s.low, step.p0[1] = s.high, step.p0[2] = s.smoothness;
      break;
    }
    case kFilterColorKey: {
      const ColorKeySettings s = ParseColorKeySettings(filter.params);
      SetColour(step.p0, s.key_color);
      step.p0[3] = s.similarity;
      step.p1[0] = s.smoothness;
      break;
    }
    default:
      break;
  }
  return step;
}

void FilterChain::Configure(std::vector<VideoFilterSpec> filters) {
  // An equal list returns early, keeping the kept result, the working textures and the plug-in
  // runtimes alive.
  if (filters == filters_) return;
  filters_ = std::move(filters);
  reusable_.reset();
  passes_.Release();
  if (plugins_) plugins_->Clear();
  last_error_.clear();
}

// The pointers refer to filters_ itself, so they hold only until Configure replaces the list.
std::vector<const VideoFilterSpec*> FilterChain::ActiveFilters() const {
  std::vector<const VideoFilterSpec*> active;
  for (const VideoFilterSpec& filter : filters_) {
    if (ChangesThePicture(filter)) active.push_back(&filter);
  }
  return active;
}

bool FilterChain::IsEmpty() const { return std::none_of(filters_.begin(), filters_.end(), ChangesThePicture); }

bool FilterChain::HasPluginFilter() const {
  // An enabled plug-in filter is always active: no parameter text to read.
  return std::any_of(filters_.begin(), filters_.end(),
                     [](const VideoFilterSpec& filter) { return filter.enabled && filter.kind == kFilterPlugin; });
}

namespace {

// Compares which views are used, not their pixels; new pixels in the same texture show only
// through the content revision.
bool SamePicture(const PictureRef& a, const PictureRef& b) {
  return a.view == b.view && a.chroma == b.chroma && a.width == b.width && a.height == b.height &&
         a.alpha_mode == b.alpha_mode && a.pixel_format == b.pixel_format && a.full_range == b.full_range;
}

}  // namespace

PictureRef FilterChain::Apply(const PictureRef& frame, std::uint64_t content) {
  if (!IsDrawablePicture(frame)) return frame;
  // Tested before the pipeline, so a chain with nothing to do reports no missing device.
  if (IsEmpty()) {
    last_error_.clear();
    return frame;
  }
  if (pipeline_ == nullptr || !pipeline_->ready) {
    last_error_ = "The filter chain has no render device";
    return frame;
  }
  if (reusable_ && content != 0 && reusable_->content == content && SamePicture(reusable_->input, frame)) {
    return reusable_->output;  // LastError stays empty, as that run left it
  }
  // Dropped before the run, so a failed run cannot leave an older result to be returned later.
  reusable_.reset();
  last_error_.clear();
  steps_.clear();
  for (const VideoFilterSpec& filter : filters_) {
    if (!ChangesThePicture(filter)) continue;
    FilterStep step = MakeFilterStep(filter);
    step.filter = &filter;
    // The place in the full list, skipped filters included: with a zero-margin crop before a blur,
    // the blur is step 0 but has index 1.
    step.filter_index = static_cast<std::size_t>(&filter - filters_.data());
    steps_.push_back(step);
  }
  static const std::string kNoPluginHost = "The isolated plugin host is not installed";  // made once, not per frame
  const PictureRef output = passes_.Run(*pipeline_->device, steps_, frame, kNoPluginHost, last_error_, plugins_.get());
  // A run with an error is not kept, so the next frame tries again even if its content is
  // unchanged.
  if (content != 0 && last_error_.empty() && !HasPluginFilter()) reusable_ = LastRun{frame, content, output};
  return output;
}

}  // namespace quarnelo::render
