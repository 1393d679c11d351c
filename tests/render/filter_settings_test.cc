/*
 * Pins the text form in which filter settings travel and the checks a filter list must pass. A
 * kind number selects a name and a default text, and each kind's parser turns such a text into
 * typed settings. The parsers report no errors: a value they can't read becomes that field's
 * default and one out of range the nearest bound, so the tests compare the resulting fields.
 * ValidateFilters is the part that refuses input, and its tests hold it to exact codes, messages
 * and order of checks.
 */
#include "render/filter_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelo::render {
namespace {

TEST(FilterSettingsTest, KindNamesParseOnlyExactly) {
  // Indexed by kind - 1, so kind 1 is "chroma_key" and kind 8 "plugin". The order ties each name
  // to its number: a name inserted in the middle would shift the kinds after it and fail here.
  const std::string_view names[] = {"chroma_key", "color_correction", "crop",      "sharpen",
                                    "blur",       "luma_key",         "color_key", "plugin"};
  for (FilterKind kind = 1; kind <= 8; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(IsKnownFilterKind(kind));
    EXPECT_EQ(FilterKindName(kind), names[kind - 1]);
    EXPECT_EQ(ParseFilterKind(names[kind - 1]), kind);
  }
  for (FilterKind kind : {0, 9, -1}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(IsKnownFilterKind(kind));
    EXPECT_TRUE(FilterKindName(kind).empty());
    EXPECT_TRUE(DefaultFilterParams(kind).empty());
  }
  // 0 stands for a name that did not parse, and the loop above shows that 0 is no known kind, so
  // the two can't be confused. Case, a trailing space and a missing letter each make the name a
  // different one.
  for (std::string_view name : {"", "Blur", "blur ", "blu", "none"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(ParseFilterKind(name), 0);
  }
}

TEST(FilterSettingsTest, DefaultTextsAreExactAndParseBackToTheDefaults) {
  // The texts are compared character by character, so the order of the fields and the way numbers
  // are written count too, not only the values.
  EXPECT_EQ(DefaultFilterParams(kFilterChromaKey), "key=00ff00&sim=0.4&smooth=0.08&spill=0.5");
  EXPECT_EQ(DefaultFilterParams(kFilterColorCorrection),
            "gamma=1&contrast=0&brightness=0&saturation=1&hue=0&opacity=1");
  EXPECT_EQ(DefaultFilterParams(kFilterCrop), "l=0&t=0&r=0&b=0");
  EXPECT_EQ(DefaultFilterParams(kFilterSharpen), "amount=0.5");
  EXPECT_EQ(DefaultFilterParams(kFilterBlur), "radius=8");
  EXPECT_EQ(DefaultFilterParams(kFilterLumaKey), "low=0.05&high=1.01&smooth=0.05");
  EXPECT_EQ(DefaultFilterParams(kFilterColorKey), "key=000000&sim=0.2&smooth=0.05");
  EXPECT_EQ(DefaultFilterParams(kFilterPlugin), "");

  // A default text that drifted from the records would change every item's look silently.
  const ChromaKeySettings chroma = ParseChromaKeySettings(DefaultFilterParams(kFilterChromaKey));
  // A default-constructed record is the reference here, so changing a member's initializer without
  // changing the text fails. The kinds further down are held to literal numbers instead.
  const ChromaKeySettings chroma_default;
  EXPECT_EQ(chroma.key_color, chroma_default.key_color);
  EXPECT_EQ(chroma.similarity, chroma_default.similarity);
  EXPECT_EQ(chroma.smoothness, chroma_default.smoothness);
  EXPECT_EQ(chroma.spill, chroma_default.spill);
  const auto cc = ParseColorCorrectionSettings(DefaultFilterParams(kFilterColorCorrection));
  const ColorCorrectionSettings cc_default;
  EXPECT_EQ(cc.gamma, cc_default.gamma);
  EXPECT_EQ(cc.contrast, cc_default.contrast);
  EXPECT_EQ(cc.brightness, cc_default.brightness);
  EXPECT_EQ(cc.saturation, cc_default.saturation);
  EXPECT_EQ(cc.hue, cc_default.hue);
  EXPECT_EQ(cc.opacity, cc_default.opacity);
  const CropSettings crop = ParseCropSettings(DefaultFilterParams(kFilterCrop));
  EXPECT_EQ(crop.left + crop.top + crop.right + crop.bottom, 0u);
  EXPECT_EQ(ParseSharpenSettings(DefaultFilterParams(kFilterSharpen)), 0.5f);
  EXPECT_EQ(ParseBlurSettings(DefaultFilterParams(kFilterBlur)), 8.0f);
  const LumaKeySettings luma = ParseLumaKeySettings(DefaultFilterParams(kFilterLumaKey));
  EXPECT_EQ(luma.low, 0.05f);
  EXPECT_EQ(luma.high, 1.01f);
  EXPECT_EQ(luma.smoothness, 0.05f);
  const ColorKeySettings key = ParseColorKeySettings(DefaultFilterParams(kFilterColorKey));
  EXPECT_EQ(key.key_color, 0u);
  EXPECT_EQ(key.similarity, 0.2f);
  EXPECT_EQ(key.smoothness, 0.05f);
}

TEST(FilterSettingsTest, MalformedOrOutOfRangeValuesFallBackPerField) {
  struct Case {
    std::string_view params;
    std::uint32_t key_color;
    float similarity;
    float smoothness;
  };
  // Each row changes a few fields and expects the rest at their defaults (00FF00, 0.4, 0.08).
  // Numbers out of range are clamped, "nan" ends at the lower bound, and text left after a number
  // spoils the whole value. The first "sim=" counts even when empty, so "sim=&sim=0.9" gives 0.4,
  // while a bare "sim" without "=" is skipped and lets the later 0.9 through. A leading space or
  // plus is accepted. Only the first "=" splits, so "smooth=x=1" has the value "x=1", which is no
  // number.
  const Case cases[] = {
      {"sim=2", 0x00FF00, 1.0f, 0.08f},
      {"sim=-1", 0x00FF00, 0.0f, 0.08f},
      {"sim=abc", 0x00FF00, 0.4f, 0.08f},
      {"sim=", 0x00FF00, 0.4f, 0.08f},
      {"sim=0.3x", 0x00FF00, 0.4f, 0.08f},
      {"sim=nan", 0x00FF00, 0.0f, 0.08f},
      {"sim=0.25&sim=0.9", 0x00FF00, 0.25f, 0.08f},
      {"sim=&sim=0.9", 0x00FF00, 0.4f, 0.08f},
      {"sim&sim=0.9&smooth=x=1", 0x00FF00, 0.9f, 0.08f},
      {"smooth=0.5&key=#00FF00", 0x00FF00, 0.4f, 0.5f},
      {"sim= 0.5&smooth=+0.25", 0x00FF00, 0.5f, 0.25f},
      {"key=#00FF00&smooth=0.5", 0x00FF00, 0.4f, 0.5f},
      {"key=ff00ff", 0xFF00FF, 0.4f, 0.08f},
      {"key=0f0", 0x00FF00, 0.4f, 0.08f},
      {"key=#1234567&bogus=1", 0x00FF00, 0.4f, 0.08f},
      {"&&=&key&smooth=1e9", 0x00FF00, 0.4f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params));
    const ChromaKeySettings s = ParseChromaKeySettings(c.params);
    EXPECT_EQ(s.key_color, c.key_color);
    EXPECT_EQ(s.similarity, c.similarity);
    EXPECT_EQ(s.smoothness, c.smoothness);
    // No row sets the spill, so it must stay at its default whatever is wrong with its neighbours.
    EXPECT_EQ(s.spill, 0.5f);
  }
}

TEST(FilterSettingsTest, EachKindClampsToItsOwnRange) {
  // Every value lies outside its range, so the results are the bounds themselves. The hue is
  // clamped, not wrapped: 270 becomes 180, not -90.
  const ColorCorrectionSettings cc =
      ParseColorCorrectionSettings("gamma=0&contrast=-3&brightness=2&saturation=9&hue=270&opacity=-1");
  EXPECT_EQ(cc.gamma, 0.25f);
  EXPECT_EQ(cc.contrast, -1.0f);
  EXPECT_EQ(cc.brightness, 1.0f);
  EXPECT_EQ(cc.saturation, 5.0f);
  EXPECT_EQ(cc.hue, 180.0f);
  EXPECT_EQ(cc.opacity, 0.0f);
  EXPECT_EQ(ParseColorCorrectionSettings("hue=-270").hue, -180.0f);
  EXPECT_EQ(ParseColorCorrectionSettings("gamma=9").gamma, 4.0f);

  struct CropCase {
    std::string_view params;
    std::uint32_t left, top;
  };
  // Sides are whole numbers up to 65535: 70000 is cut to that, and "1.5" is refused as a whole
  // instead of being read as 1. A negative side ends at the upper bound, unlike the blur radius
  // below, where -5 gives 0.
  const CropCase crops[] = {
      {"l=70000&t=12", 65535, 12},
      {"l=abc&t=1.5", 0, 0},
      {"l=65535&t=-1", 65535, 65535},
  };
  for (const CropCase& c : crops) {
    SCOPED_TRACE(std::string(c.params));
    const CropSettings s = ParseCropSettings(c.params);
    EXPECT_EQ(s.left, c.left);
    EXPECT_EQ(s.top, c.top);
  }

  EXPECT_EQ(ParseSharpenSettings("amount=7"), 4.0f);
  EXPECT_EQ(ParseBlurSettings("radius=100"), 64.0f);
  EXPECT_EQ(ParseBlurSettings("radius=-5"), 0.0f);

  // Bounds given the wrong way round are exchanged, so low never exceeds high in the result.
  const LumaKeySettings swapped = ParseLumaKeySettings("low=0.9&high=0.2");
  EXPECT_EQ(swapped.low, 0.2f);
  EXPECT_EQ(swapped.high, 0.9f);
  // The two bounds have different limits: low stops at 1 and high at 2, which leaves room for the
  // default high of 1.01.
  const LumaKeySettings clamped = ParseLumaKeySettings("low=5&high=7&smooth=2");
  EXPECT_EQ(clamped.low, 1.0f);
  EXPECT_EQ(clamped.high, 2.0f);
  EXPECT_EQ(clamped.smoothness, 1.0f);

  const ColorKeySettings key = ParseColorKeySettings("key=#AbCdEf&sim=3");
  EXPECT_EQ(key.key_color, 0xABCDEFu);
  EXPECT_EQ(key.similarity, 1.0f);
}

TEST(FilterSettingsTest, ValidateFiltersChecksCountThenEachFilterInOrder) {
  // Builds filters that pass every check, with an empty id and empty params, so a refusal can only
  // come from what a case changes afterwards.
  auto filters = [](std::size_t count) {
    return std::vector<VideoFilterSpec>(count, VideoFilterSpec{"", kFilterBlur, "", true});
  };
  struct Case {
    std::string name;
    std::vector<VideoFilterSpec> list;
    std::string code;  // empty: accepted
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "", ""});
  cases.push_back({"twelve", filters(12), "", ""});
  cases.push_back({"thirteen", filters(13), "render.too_many_filters",
                   "A source can carry at most 12 filters"});
  // Each of these filters is also of an unknown kind, yet the count is what gets reported: it is
  // checked before any filter is looked at.
  cases.push_back({"thirteen bad ones", std::vector<VideoFilterSpec>(13, VideoFilterSpec{"", 0, "", true}),
                   "render.too_many_filters", "A source can carry at most 12 filters"});
  for (FilterKind kind : {0, 9}) {
    auto list = filters(1);
    list[0].kind = kind;
    cases.push_back({"kind " + std::to_string(kind), list, "render.unknown_filter",
                     "That kind of filter does not exist"});
  }
  // A text at its bound is taken; one byte more is refused.
  auto at_bound = [&](std::string VideoFilterSpec::*text, std::size_t limit, const std::string& what,
                      const std::string& code, const std::string& message) {
    // The second filter is the one changed, so a check that looked only at the first would fail
    // these cases.
    auto list = filters(2);
    list[1].*text = std::string(limit, 'a');
    // The case stores a copy of the list, so the byte appended next does not reach it.
    cases.push_back({what + " of " + std::to_string(limit) + " bytes", list, "", ""});
    (list[1].*text).push_back('a');
    cases.push_back({what + " one byte longer", list, code, message});
  };
  at_bound(&VideoFilterSpec::params, 512, "params", "render.filter_params_too_long",
           "Those filter settings are too long to be real");
  at_bound(&VideoFilterSpec::filter_id, 64, "filter id", "render.filter_id_too_long",
           "A filter identifier can be at most 64 bytes long");
  {
    // Filters 1 and 2 are both bad in different ways; the earlier one in the list decides the
    // error.
    auto list = filters(4);
    list[1].params = std::string(513, 'a');
    list[2].kind = 0;
    cases.push_back({"overlong before unknown", list, "render.filter_params_too_long",
                     "Those filter settings are too long to be real"});
  }
  {
    // Here one filter breaks two rules, and its kind is reported before the length of its params.
    auto list = filters(1);
    list[0].kind = 0;
    list[0].params = std::string(600, 'a');
    cases.push_back({"kind checked before length", list, "render.unknown_filter",
                     "That kind of filter does not exist"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = ValidateFilters(c.list);
    if (c.code.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().code;
      continue;
    }
    // Stops the test when the list was accepted, since the lines below read an error that would
    // not be there.
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(status.error().win32, 0u);
  }
}

}  // namespace
}  // namespace quarnelo::render
