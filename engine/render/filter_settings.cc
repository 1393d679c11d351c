/*
 * Turns filters' parameter texts into typed settings, maps kinds to names and default texts
 * through one constant table, and checks a filter list against its limits. A parser starts from
 * the defaults and overwrites a field only when its text parses, so bad input never surfaces as an
 * error. Apart from crop, which searches the text once per edge, the parsers collect their values
 * with DecidingValues and hand them to the Read helpers by position.
 */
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

// The value that decides each key: that of the first segment whose key matches (empty when
// the key is absent or that value is empty, which the parameter-text rules treat alike), found in
// one pass over the text rather than one per key. The filter chain parses every active filter's
// text on every frame.
template <std::size_t N>
std::array<std::string_view, N> DecidingValues(std::string_view params,
                                               const std::array<std::string_view, N>& keys) {
  std::array<std::string_view, N> values{};
  // Kept apart from `values` because an empty value also decides its key: in "amount=&amount=2"
  // the first segment marks the key as seen, so the 2 is ignored and the caller keeps its default
  // of 0.5.
  std::array<bool, N> seen{};
  ForEachParamSegment(params, [&](std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && key == keys[i]) {
        seen[i] = true;
        values[i] = value;
        break;
      }
    }
    return true;
  });
  return values;
}

// Leaves `field` at its default unless the whole value is a number, then limits it.
void ReadFloat(std::string_view value, float lo, float hi, float& field) {
  // Parsed into a local so a failed parse cannot disturb the default in `field`. A readable number
  // out of range is limited, not refused: amount=9 becomes 4.
  float number = 0.0f;
  if (ParseFloatValue(value, number)) field = ClampFloat(number, lo, hi);
}

void ReadColor(std::string_view value, std::uint32_t& field) {
  std::uint32_t rgb = 0;
  if (ParseColorValue(value, rgb)) field = rgb;
}

void ReadCropEdge(std::string_view params, std::string_view key, std::uint32_t& field) {
  std::uint32_t value = 0;
  // No limiting follows, so the range of an edge is whatever ParseUInt16Param accepts; on failure
  // the edge keeps its default.
  if (ParseUInt16Param(params, key, value)) field = value;
}

}  // namespace

std::string_view FilterKindName(FilterKind kind) {
  if (!IsKnownFilterKind(kind)) return {};
  // The check above must come first: kind 0 would give a huge index once -1 is converted to
  // size_t.
  return kKinds[static_cast<std::size_t>(kind - 1)].name;
}

FilterKind ParseFilterKind(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<FilterKind>(i + 1);
  }
  return kFilterNone;
}

// Relies on the kind numbers being contiguous; a new kind needs a table entry at index kind - 1
// and a new upper bound here.
bool IsKnownFilterKind(FilterKind kind) { return kind >= kFilterChromaKey && kind <= kFilterPlugin; }

std::string_view DefaultFilterParams(FilterKind kind) {
  if (!IsKnownFilterKind(kind)) return {};
  return kKinds[static_cast<std::size_t>(kind - 1)].default_params;
}

ChromaKeySettings ParseChromaKeySettings(std::string_view params) {
  static constexpr std::array<std::string_view, 4> kKeys = {"key", "sim", "smooth", "spill"};
  // value[i] belongs to kKeys[i], so the key list and the reads below must change together.
  const auto value = DecidingValues(params, kKeys);
  ChromaKeySettings s;
  ReadColor(value[0], s.key_color);
  ReadFloat(value[1], 0.0f, 1.0f, s.similarity);
  ReadFloat(value[2], 0.0f, 1.0f, s.smoothness);
  ReadFloat(value[3], 0.0f, 1.0f, s.spill);
  return s;
}

ColorCorrectionSettings ParseColorCorrectionSettings(std::string_view params) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "gamma", "contrast", "brightness", "saturation", "hue", "opacity"};
  const auto value = DecidingValues(params, kKeys);
  ColorCorrectionSettings s;
  // The lower bound keeps 1 / gamma at 4 or less, the top of the range for which RowProgram's
  // power tables are made.
  ReadFloat(value[0], 0.25f, 4.0f, s.gamma);
  ReadFloat(value[1], -1.0f, 1.0f, s.contrast);
  ReadFloat(value[2], -1.0f, 1.0f, s.brightness);
  ReadFloat(value[3], 0.0f, 5.0f, s.saturation);
  ReadFloat(value[4], -180.0f, 180.0f, s.hue);
  ReadFloat(value[5], 0.0f, 1.0f, s.opacity);
  return s;
}

CropSettings ParseCropSettings(std::string_view params) {
  static constexpr std::array<std::string_view, 4> kKeys = {"l", "t", "r", "b"};
  CropSettings s;
  ReadCropEdge(params, kKeys[0], s.left);
  ReadCropEdge(params, kKeys[1], s.top);
  ReadCropEdge(params, kKeys[2], s.right);
  ReadCropEdge(params, kKeys[3], s.bottom);
  return s;
}

float ParseSharpenSettings(std::string_view params) {
  static constexpr std::array<std::string_view, 1> kKeys = {"amount"};
  // This kind has no settings struct, so its default stands here and must agree with "amount=0.5"
  // in kKinds.
  float amount = 0.5f;
  ReadFloat(DecidingValues(params, kKeys)[0], 0.0f, 4.0f, amount);
  return amount;
}

float ParseBlurSettings(std::string_view params) {
  static constexpr std::array<std::string_view, 1> kKeys = {"radius"};
  float radius = 8.0f;
  ReadFloat(DecidingValues(params, kKeys)[0], 0.0f, 64.0f, radius);
  return radius;
}

LumaKeySettings ParseLumaKeySettings(std::string_view params) {
  static constexpr std::array<std::string_view, 3> kKeys = {"low", "high", "smooth"};
  const auto value = DecidingValues(params, kKeys);
  LumaKeySettings s;
  ReadFloat(value[0], 0.0f, 1.0f, s.low);
  // A bound of 1 would cut the default text's 1.01.
  ReadFloat(value[1], 0.0f, 2.0f, s.high);
  ReadFloat(value[2], 0.0f, 1.0f, s.smoothness);
  // Runs after both reads because one given edge can cross the other's default: "high=0.02" alone
  // leaves low at 0.05, and the exchange makes them 0.02 and 0.05.
  if (s.low > s.high) std::swap(s.low, s.high);
  return s;
}

ColorKeySettings ParseColorKeySettings(std::string_view params) {
  static constexpr std::array<std::string_view, 3> kKeys = {"key", "sim", "smooth"};
  const auto value = DecidingValues(params, kKeys);
  ColorKeySettings s;
  ReadColor(value[0], s.key_color);
  ReadFloat(value[1], 0.0f, 1.0f, s.similarity);
  ReadFloat(value[2], 0.0f, 1.0f, s.smoothness);
  return s;
}

Status ValidateFilters(const std::vector<VideoFilterSpec>& filters) {
  if (filters.size() > kMaxFiltersPerItem) {
    return Error("render.too_many_filters", "A source can carry at most " +
                                                std::to_string(kMaxFiltersPerItem) + " filters");
  }
  // Disabled filters are checked and counted like the others, as `enabled` is not read.
  for (const VideoFilterSpec& filter : filters) {
    if (!IsKnownFilterKind(filter.kind)) {
      return Error("render.unknown_filter", "That kind of filter does not exist");
    }
    if (filter.params.size() > kMaxFilterParamsBytes) {
      return Error("render.filter_params_too_long", "Those filter settings are too long to be real");
    }
    if (filter.filter_id.size() > kMaxFilterIdBytes) {
      return Error("render.filter_id_too_long", "A filter identifier can be at most " +
                                                    std::to_string(kMaxFilterIdBytes) + " bytes long");
    }
  }
  return Status();
}

}  // namespace quarnelo::render
