// Video filter settings: the record a scene item keeps per filter, the filter kinds and their
// names, each kind's default parameter text, the parsers that turn a filter's text into typed
// settings, and the validation of a filter list.
//
// Thread-safety: every function here is pure (reads only its arguments) and may run on any
// thread; the filter chain parses the settings of every active filter on every frame.
// Failure: only `ValidateFilters` fails, with a Status. Parsing never fails: a setting that is
// absent, empty or unreadable keeps its default, and a number outside its range takes the bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::render {

// The same numbers as the control protocol's video filter kinds. 0 is not a valid filter.
using FilterKind = std::int32_t;

inline constexpr FilterKind kFilterNone = 0;
inline constexpr FilterKind kFilterChromaKey = 1;
inline constexpr FilterKind kFilterColorCorrection = 2;
inline constexpr FilterKind kFilterCrop = 3;
inline constexpr FilterKind kFilterSharpen = 4;
inline constexpr FilterKind kFilterBlur = 5;
inline constexpr FilterKind kFilterLumaKey = 6;
inline constexpr FilterKind kFilterColorKey = 7;
inline constexpr FilterKind kFilterPlugin = 8;

inline constexpr std::size_t kMaxFiltersPerItem = 12;
inline constexpr std::size_t kMaxFilterParamsBytes = 512;
// A client may name its filters itself; the engine's own names are 36-byte UUID texts.
inline constexpr std::size_t kMaxFilterIdBytes = 64;

struct VideoFilterSpec {
  std::string filter_id;  // a UUID text, unique within its item; made when a list is set empty
  FilterKind kind = kFilterNone;
  std::string params;     // parameter text, at most kMaxFilterParamsBytes bytes
  bool enabled = true;    // a disabled filter stays in the list and is skipped when drawing

  bool operator==(const VideoFilterSpec&) const = default;
};

// Colours are 0xRRGGBB in the low 24 bits; floats are single precision.
struct ChromaKeySettings {
  std::uint32_t key_color = 0x00FF00;
  float similarity = 0.4f;  // 0..1
  float smoothness = 0.08f;  // 0..1
  float spill = 0.5f;       // 0..1
};

struct ColorCorrectionSettings {
  float gamma = 1.0f;       // 0.25..4
  float contrast = 0.0f;    // -1..1
  float brightness = 0.0f;  // -1..1
  float saturation = 1.0f;  // 0..5
  float hue = 0.0f;         // -180..180 degrees
  float opacity = 1.0f;     // 0..1
};

// Pixels cut from each edge, 0..65535.
struct CropSettings {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

// After parsing, low <= high (the two are exchanged when the text has them the other way).
struct LumaKeySettings {
  float low = 0.05f;        // 0..1
  float high = 1.01f;       // 0..2
  float smoothness = 0.05f;  // 0..1
};

struct ColorKeySettings {
  std::uint32_t key_color = 0x000000;
  float similarity = 0.2f;   // 0..1
  float smoothness = 0.05f;  // 0..1
};

// "chroma_key", "color_correction", "crop", "sharpen", "blur", "luma_key", "color_key",
// "plugin" for kinds 1..8; an empty view for any other value.
[[nodiscard]] std::string_view FilterKindName(FilterKind kind);

// The kind whose name equals `name` exactly (case and length included), else 0.
[[nodiscard]] FilterKind ParseFilterKind(std::string_view name);

// True for 1..8.
[[nodiscard]] bool IsKnownFilterKind(FilterKind kind);

// The kind's default parameter text ("key=00ff00&sim=0.4&smooth=0.08&spill=0.5" for the chroma
// key); empty for the plug-in kind and for any value that is not a kind.
[[nodiscard]] std::string_view DefaultFilterParams(FilterKind kind);

[[nodiscard]] ChromaKeySettings ParseChromaKeySettings(std::string_view params);
[[nodiscard]] ColorCorrectionSettings ParseColorCorrectionSettings(std::string_view params);
[[nodiscard]] CropSettings ParseCropSettings(std::string_view params);
[[nodiscard]] float ParseSharpenSettings(std::string_view params);  // amount, 0..4, default 0.5
[[nodiscard]] float ParseBlurSettings(std::string_view params);     // radius, 0..64, default 8
[[nodiscard]] LumaKeySettings ParseLumaKeySettings(std::string_view params);
[[nodiscard]] ColorKeySettings ParseColorKeySettings(std::string_view params);

// Checks a list before it replaces an item's filters; the values inside the texts are not
// checked (the parsers fall back on their own). Failure, first match wins:
// - more than 12 filters: "render.too_many_filters" "A source can carry at most 12 filters";
// - then per filter in list order, the first failing one deciding: a kind outside 1..8
//   "render.unknown_filter" "That kind of filter does not exist", params over 512 bytes
//   "render.filter_params_too_long" "Those filter settings are too long to be real", a filter_id
//   over 64 bytes "render.filter_id_too_long" "A filter identifier can be at most 64 bytes long".
[[nodiscard]] Status ValidateFilters(const std::vector<VideoFilterSpec>& filters);

}  // namespace quarnelo::render
