// The parameter texts of video filters, as requests and imported documents give them: every
// built-in kind's parser and the plug-in kind's split. Whatever comes out must lie in the ranges
// the kernels are written for (finite floats within bounds, the luma key's low not above its
// high, colours within 24 bits), and a plug-in id must be one that may become a file name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "plugin/plugin_settings.h"
#include "render/filter_settings.h"

namespace {

using namespace quarnelo::render;

void Within(float value, float low, float high) {
  if (!std::isfinite(value) || value < low || value > high) quarnelo::fuzz::Fail();
}

void Colour(std::uint32_t colour) {
  if (colour > 0xFFFFFF) quarnelo::fuzz::Fail();
}

void CheckBuiltIn(std::string_view params) {
  const ChromaKeySettings chroma = ParseChromaKeySettings(params);
  Colour(chroma.key_color);
  Within(chroma.similarity, 0, 1);
  Within(chroma.smoothness, 0, 1);
  Within(chroma.spill, 0, 1);

  const ColorCorrectionSettings correction = ParseColorCorrectionSettings(params);
  Within(correction.gamma, 0.25f, 4);
  Within(correction.contrast, -1, 1);
  Within(correction.brightness, -1, 1);
  Within(correction.saturation, 0, 5);
  Within(correction.hue, -180, 180);
  Within(correction.opacity, 0, 1);

  const CropSettings crop = ParseCropSettings(params);
  for (std::uint32_t edge : {crop.left, crop.top, crop.right, crop.bottom}) {
    if (edge > 65'535) quarnelo::fuzz::Fail();
  }

  Within(ParseSharpenSettings(params), 0, 4);
  Within(ParseBlurSettings(params), 0, 64);

  const LumaKeySettings luma = ParseLumaKeySettings(params);
  Within(luma.low, 0, 1);
  Within(luma.high, 0, 2);
  Within(luma.smoothness, 0, 1);
  if (luma.low > luma.high) quarnelo::fuzz::Fail();

  const ColorKeySettings key = ParseColorKeySettings(params);
  Colour(key.key_color);
  Within(key.similarity, 0, 1);
  Within(key.smoothness, 0, 1);
}

void CheckPlugin(std::string_view params) {
  const auto settings = quarnelo::plugin::ParsePluginFilterSettings(params);
  if (settings.failed()) return;
  if (!quarnelo::plugin::IsValidPluginId(settings.value().plugin_id) ||
      settings.value().params.size() >= 4096) {
    quarnelo::fuzz::Fail();
  }
}

// A list made of the input's bytes: each filter a kind byte and a text up to the next NUL.
void CheckList(const std::uint8_t* data, std::size_t size) {
  std::vector<VideoFilterSpec> filters;
  for (const std::string& piece : quarnelo::fuzz::SplitAtNul(data, size)) {
    VideoFilterSpec filter;
    filter.kind = piece.empty() ? kFilterNone : static_cast<std::int8_t>(piece[0]);
    if (!piece.empty()) filter.params = piece.substr(1);
    filters.push_back(std::move(filter));
  }
  const auto status = ValidateFilters(filters);
  if (status.ok() && filters.size() > kMaxFiltersPerItem) quarnelo::fuzz::Fail();
  for (const VideoFilterSpec& filter : filters) {
    if (status.ok() && (!IsKnownFilterKind(filter.kind) || filter.params.size() > kMaxFilterParamsBytes)) {
      quarnelo::fuzz::Fail();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view params = quarnelo::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckBuiltIn(params); break;
    case 1: CheckPlugin(params); break;
    default: CheckList(data + 1, size - 1); break;
  }
  return 0;
}
