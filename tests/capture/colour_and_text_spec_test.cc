/*
 * Checks ParseColour and ParseTextSpec with tables of inputs and expected results. Both report bad
 * input by returning false and must then leave the output alone, which the tests see by filling it
 * with marker values beforehand. On success the reverse holds: a text spec starts from the
 * defaults, so nothing of the output's earlier contents survives.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/colour.h"
#include "capture/text_spec.h"

namespace quarnelo::capture {
namespace {

TEST(ColourTest, ParsesAndPremultiplies) {
  struct Case {
    std::string text;
    bool ok;
    PremultipliedBgra bgra;
  };
  // Results are in blue, green, red, alpha order, scaled by alpha. For 1e90ff80 the alpha is 128,
  // so 255, 144 and 30 become 128, 72 and 15.
  const Case cases[] = {
      {"#1e90ff", true, {255, 144, 30, 255}},
      {"1E90FF", true, {255, 144, 30, 255}},
      {"#1e90ff80", true, {128, 72, 15, 128}},
      {"ff000000", true, {0, 0, 0, 0}},
      {"#1e90f", false, {}},
      {"1e90ff8", false, {}},
      {"1e90fg", false, {}},
      {"##1e90ff", false, {}},
      {"", false, {}},
      {"#", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PremultipliedBgra out = {1, 2, 3, 4};
    EXPECT_EQ(ParseColour(c.text, &out), c.ok);
    const PremultipliedBgra untouched = {1, 2, 3, 4};
    EXPECT_EQ(out, c.ok ? c.bgra : untouched);
  }
}

TEST(TextSpecTest, ReadsEveryKey) {
  struct Case {
    std::string spec;
    bool ok;
    TextSourceSpec expected;  // compared when ok
  };
  const TextSourceSpec defaults;
  // Builds an expected spec from the defaults, so a case names only the fields its input changes
  // and the rest are still compared.
  auto with = [&](auto change) {
    TextSourceSpec s = defaults;
    change(s);
    return s;
  };
  // Keys and values are both percent-decoded, and a plus sign is a space. The last of a repeated
  // key wins, so "t=x&t=" ends with no text and fails. Sizes 8 and 512 pass; 7 and 513 do not.
  const Case cases[] = {
      {"t=Hello", true, with([](TextSourceSpec& s) { s.text = "Hello"; })},
      {"t=a+b%2Bc", true, with([](TextSourceSpec& s) { s.text = "a b+c"; })},
      {"%74=key%20encoded", true, with([](TextSourceSpec& s) { s.text = "key encoded"; })},
      {"t=x&font=DejaVu%20Serif&size=12px&color=ff000080&bold=1&italic=true", true,
       with([](TextSourceSpec& s) {
         s.text = "x";
         s.font = "DejaVu Serif";
         s.size = 12;
         // ff000080 is red at alpha 128, so premultiplied red is 128 as well.
         s.colour = {0, 0, 128, 128};
         s.bold = true;
         s.italic = true;
       })},
      {"t=x&font=&bold=TRUE&italic=yes", true, with([](TextSourceSpec& s) { s.text = "x"; })},
      {"t=x&size=%20%2B8", true, with([](TextSourceSpec& s) { s.text = "x", s.size = 8; })},
      {"t=x&size=512", true, with([](TextSourceSpec& s) { s.text = "x", s.size = 512; })},
      {"t=x&bold=1&bold=0", true, with([](TextSourceSpec& s) { s.text = "x"; })},
      {"t=x&t=", false, {}},
      {"t=&t=y", true, with([](TextSourceSpec& s) { s.text = "y"; })},
      {"font=Serif", false, {}},
      {"t=x&size=7", false, {}},
      {"t=x&size=513", false, {}},
      {"t=x&size=", false, {}},
      {"t=x&size=big", false, {}},
      {"t=x&size=99999999999999999999", false, {}},
      {"t=x&size=-96", false, {}},
      {"t=x&color=12345", false, {}},
      {"t=x&color=zzzzzz", false, {}},
      {"size=7&t=x", false, {}},  // a bad size fails at once, whatever follows
      {"t", false, {}},
      {"t=x&unknown=1&&noequals", true, with([](TextSourceSpec& s) { s.text = "x"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    TextSourceSpec out;
    out.text = "untouched";
    ASSERT_EQ(ParseTextSpec(c.spec, &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.text, "untouched");
      continue;
    }
    EXPECT_EQ(out.text, c.expected.text);
    EXPECT_EQ(out.font, c.expected.font);
    EXPECT_EQ(out.size, c.expected.size);
    EXPECT_EQ(out.colour, c.expected.colour);
    EXPECT_EQ(out.bold, c.expected.bold);
    EXPECT_EQ(out.italic, c.expected.italic);
  }
}

// The three fields are set to other than their defaults, so any value kept from before would show.
TEST(TextSpecTest, SuccessStartsFromTheDefaults) {
  TextSourceSpec out;
  out.font = "Old";
  out.size = 40;
  out.bold = true;
  ASSERT_TRUE(ParseTextSpec("t=x", &out));
  EXPECT_EQ(out.font, "sans-serif");
  EXPECT_EQ(out.size, 96);
  EXPECT_FALSE(out.bold);
}

}  // namespace
}  // namespace quarnelo::capture
