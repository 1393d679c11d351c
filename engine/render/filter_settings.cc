#include "render/filter_settings.h"

#include <array>
#include <utility>

#include "core/parameter_text.h"

namespace quarnelo::render {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view default_params;
};

// Index i describes kind i + 1. The default texts list each kind's keys in field order with
// floats written to four decimals and shortened; they parse back to exactly the defaults.
constexpr std::array<KindInfo, 8> kKinds = {{
    {"chroma_key", "key=00ff00&sim=0.4&smooth=0.08&spill=0.5"},
    {"color_correction", "gamma=1&contrast=0&brightness=0&saturation=1&hue=0&opacity=1"},
    {"crop", "l=0&t=0&r=0&b=0"},
    {"sharpen", "amount=0.5"},
    {"blur", "radius=8"},
    {"luma_key", "low=0.05&high=1.01&smooth=0.05"},
    {"color_key", "key=000000&sim=0.2&smooth=0.05"},
    {"plugin", ""},
}};

// Leaves `field` at its default unless the whole value is a number, then limits it.
void ReadFloat(std::string_view params, std::string_view key, float lo, float hi, float& field) {
  float value = 0.0f;
  if (ParseFloatParam(params, key, value)) field = ClampFloat(value, lo, hi);
}

void ReadColor(std::string_view params, std::string_view key, std::uint32_t& field) {
  std::uint32_t value = 0;
  if (ParseColorParam(params, key, value)) field = value;
}

void ReadCropEdge(std::string_view params, std::string_view key, std::uint32_t& field) {
  std::uint32_t value = 0;
  if (ParseUInt16Param(params, key, value)) field = value;
}

}  // namespace

std::string_view FilterKindName(FilterKind kind) {
  if (!IsKnownFilterKind(kind)) return {};
  return kKinds[static_cast<std::size_t>(kind - 1)].name;
}

FilterKind ParseFilterKind(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<FilterKind>(i + 1);
  }
  return kFilterNone;
}

bool IsKnownFilterKind(FilterKind kind) { return kind >= kFilterChromaKey && kind <= kFilterPlugin; }

std::string_view DefaultFilterParams(FilterKind kind) {
  if (!IsKnownFilterKind(kind)) return {};
  return kKinds[static_cast<std::size_t>(kind - 1)].default_params;
}

ChromaKeySettings ParseChromaKeySettings(std::string_view params) {
  ChromaKeySettings s;
  ReadColor(params, "key", s.key_color);
  ReadFloat(params, "sim", 0.0f, 1.0f, s.similarity);
  ReadFloat(params, "smooth", 0.0f, 1.0f, s.smoothness);
  ReadFloat(params, "spill", 0.0f, 1.0f, s.spill);
  return s;
}

ColorCorrectionSettings ParseColorCorrectionSettings(std::string_view params) {
  ColorCorrectionSettings s;
  ReadFloat(params, "gamma", 0.25f, 4.0f, s.gamma);
  ReadFloat(params, "contrast", -1.0f, 1.0f, s.contrast);
  ReadFloat(params, "brightness", -1.0f, 1.0f, s.brightness);
  ReadFloat(params, "saturation", 0.0f, 5.0f, s.saturation);
  ReadFloat(params, "hue", -180.0f, 180.0f, s.hue);
  ReadFloat(params, "opacity", 0.0f, 1.0f, s.opacity);
  return s;
}

CropSettings ParseCropSettings(std::string_view params) {
  CropSettings s;
  ReadCropEdge(params, "l", s.left);
  ReadCropEdge(params, "t", s.top);
  ReadCropEdge(params, "r", s.right);
  ReadCropEdge(params, "b", s.bottom);
  return s;
}

float ParseSharpenSettings(std::string_view params) {
  float amount = 0.5f;
  ReadFloat(params, "amount", 0.0f, 4.0f, amount);
  return amount;
}

float ParseBlurSettings(std::string_view params) {
  float radius = 8.0f;
  ReadFloat(params, "radius", 0.0f, 64.0f, radius);
  return radius;
}

LumaKeySettings ParseLumaKeySettings(std::string_view params) {
  LumaKeySettings s;
  ReadFloat(params, "low", 0.0f, 1.0f, s.low);
  ReadFloat(params, "high", 0.0f, 2.0f, s.high);
  ReadFloat(params, "smooth", 0.0f, 1.0f, s.smoothness);
  if (s.low > s.high) std::swap(s.low, s.high);
  return s;
}

ColorKeySettings ParseColorKeySettings(std::string_view params) {
  ColorKeySettings s;
  ReadColor(params, "key", s.key_color);
  ReadFloat(params, "sim", 0.0f, 1.0f, s.similarity);
  ReadFloat(params, "smooth", 0.0f, 1.0f, s.smoothness);
  return s;
}

Status ValidateFilters(const std::vector<VideoFilterSpec>& filters) {
  if (filters.size() > kMaxFiltersPerItem) {
    return Error("render.too_many_filters", "A source can carry at most " +
                                                std::to_string(kMaxFiltersPerItem) + " filters");
  }
  for (const VideoFilterSpec& filter : filters) {
    if (!IsKnownFilterKind(filter.kind)) {
      return Error("render.unknown_filter", "That kind of filter does not exist");
    }
    if (filter.params.size() > kMaxFilterParamsBytes) {
      return Error("render.filter_params_too_long", "Those filter settings are too long to be real");
    }
  }
  return Status();
}

}  // namespace quarnelo::render
