/*
 * Checks how single values are read from filter parameter text of the form key=value&key=value.
 * FindFilterParam locates the raw value, and the typed parsers are then tested through the same
 * kind of text, each with a key to look up. Their shared contract is that a failed parse returns
 * false and leaves the output variable alone, which the tables prove by presetting it to a value
 * that no successful case yields.
 */
#include "core/parameter_text.h"

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

// Folds the bool and the output view into one optional, so a table can state "not found" and a
// value in the same column. The copy makes the result independent of the text.
std::optional<std::string> Find(std::string_view text, std::string_view key) {
  std::string_view value;
  if (!FindFilterParam(text, key, value)) return std::nullopt;
  return std::string(value);
}

TEST(FindFilterParamTest, Table) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> expected;
  };
  // A segment is split at its first "=", so x=1=2 yields 1=2. An empty value counts as not found,
  // and the search does not go on to a later segment with the same key. Nothing is trimmed or
  // percent-decoded.
  const Case cases[] = {
      {"a=1&b=2&a=3", "a", "1"},
      {"a=1&b=2&a=3", "b", "2"},
      {"a=&a=3", "a", std::nullopt},  // the first segment decides
      {"gain_db=-6", "gain", std::nullopt},
      {"x=1=2", "x", "1=2"},
      {"&&y=5&", "y", "5"},
      {"flag&z=1", "flag", std::nullopt},
      {"flag&z=1", "z", "1"},
      {" a=1", "a", std::nullopt},  // the key holds the space
      {"a= 1", "a", " 1"},
      {"A=1", "a", std::nullopt},
      {"k=%20+x", "k", "%20+x"},
      {"", "a", std::nullopt},
      {"=5", "", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.key);
    EXPECT_EQ(Find(c.text, c.key), c.expected);
  }
}

TEST(FindFilterParamTest, ValueViewsIntoTheText) {
  const std::string text = "ratio=4&threshold=-18";
  std::string_view value;
  ASSERT_TRUE(FindFilterParam(text, "threshold", value));
  // "ratio=4&" takes 8 characters and "threshold=" 10, so the value starts at offset 18. Equal
  // pointers prove that it is a view and not a copy, so the text has to outlive it.
  EXPECT_EQ(value.data(), text.data() + 18);
}

TEST(ParseFloatParamTest, Table) {
  struct Case {
    const char* text;
    std::optional<float> expected;  // nullopt: does not parse
  };
  // Magnitudes beyond float still parse: 1e50 becomes infinity and 1e-50 zero. A leading space is
  // accepted, but the number has to reach the end of the value, so "1 " and "3dB" fail.
  const Case cases[] = {
      {"a=1e-3", 0.001f},    {"a= 1", 1.0f},       {"a=-6.5", -6.5f},  {"a=+2", 2.0f},
      {"a=0x1p3", 8.0f},     {"a=inf", std::numeric_limits<float>::infinity()},
      {"a=1 ", std::nullopt}, {"a=1,5", std::nullopt}, {"a=3dB", std::nullopt},
      {"a=1 2", std::nullopt}, {"a=", std::nullopt}, {"b=1", std::nullopt},
      {"a=.", std::nullopt},   {"a=1.", 1.0f},         {"a=-.25", -0.25f},
      {"a=1e", std::nullopt},  {"a=1e50", std::numeric_limits<float>::infinity()},
      {"a=-1e50", -std::numeric_limits<float>::infinity()}, {"a=1e-50", 0.0f},
      {"a=0.1", 0.1f},         {"a=-0x10", -16.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float out = 42.0f;
    EXPECT_EQ(ParseFloatParam(c.text, "a", out), c.expected.has_value());
    EXPECT_EQ(out, c.expected.value_or(42.0f));  // untouched on failure
  }
  // NaN compares unequal even to itself, so it cannot be a row in the table. The clamp must turn
  // it into the lower bound.
  float nan_out = 0;
  ASSERT_TRUE(ParseFloatParam("a=nan", "a", nan_out));
  EXPECT_TRUE(std::isnan(nan_out));
  EXPECT_EQ(ClampFloat(nan_out, 0.0f, 1.0f), 0.0f);
}

// Selects a locale whose decimal separator is ",": an installed one, or one compiled into a
// scratch folder with localedef when the machine has the locale sources.
// `scratch` receives the folder to remove afterwards (empty when none was made).
bool SelectCommaDecimalLocale(std::string& scratch) {
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
  char folder[] = "/tmp/quarnelo-locale-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  scratch = folder;
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + folder +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
  // On failure the folder has already been handed out through scratch, so the caller removes it in
  // this case too.
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", folder, 1);
  // glibc searches the folder named by LOCPATH, so this second attempt can find the locale just
  // compiled.
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

// A locale with "," as its decimal separator must not change what parses.
TEST(ParseFloatParamTest, IgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  const std::string saved = previous ? previous : "C";
  std::string scratch;
  const bool selected = SelectCommaDecimalLocale(scratch);
  if (selected) {
    // strtof follows the locale, so 1.5 here shows that the checks below really run under a
    // decimal comma.
    EXPECT_EQ(std::strtof("1,5", nullptr), 1.5f);  // the locale really is in effect
    float out = 0;
    EXPECT_TRUE(ParseFloatParam("a=1.5", "a", out));
    EXPECT_EQ(out, 1.5f);
    EXPECT_FALSE(ParseFloatParam("a=1,5", "a", out));
    std::uint32_t number = 0;
    EXPECT_TRUE(ParseUInt16Param("a=1234", "a", number));
    EXPECT_EQ(number, 1234u);
  }
  // Restoring and cleaning up come before the skip, since GTEST_SKIP returns from the test.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  if (!selected) GTEST_SKIP() << "no comma-decimal locale available";
}

TEST(ParseUInt16ParamTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // Numbers that are too large are held at 65535 instead of being refused, and -1 ends up there as
  // well. Unlike the float parser, this one takes no hexadecimal: 0x10 fails.
  const Case cases[] = {
      {"a=7", 7u},          {"a=+7", 7u},           {"a= 7", 7u},
      {"a=65535", 65535u},  {"a=70000", 65535u},    {"a=-1", 65535u},
      {"a=99999999999999999999999", 65535u},
      {"a=12px", std::nullopt}, {"a=", std::nullopt}, {"a= ", std::nullopt},
      {"a=7 ", std::nullopt},   {"a=0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t out = 123456;
    EXPECT_EQ(ParseUInt16Param(c.text, "a", out), c.expected.has_value());
    EXPECT_EQ(out, c.expected.value_or(123456u));
  }
}

TEST(ParseColorParamTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // Exactly six hex digits are required after at most one "#", so both the three-digit form and
  // seven digits fail.
  const Case cases[] = {
      {"c=#FF8000", 0xFF8000u}, {"c=ff8000", 0xFF8000u}, {"c=#000001", 0x000001u},
      {"c=#FFF", std::nullopt}, {"c=FF80001", std::nullopt}, {"c=#GG0000", std::nullopt},
      {"c=##FF8000", std::nullopt}, {"c=#", std::nullopt}, {"c= FF8000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(ParseColorParam(c.text, "c", out), c.expected.has_value());
    EXPECT_EQ(out, c.expected.value_or(0xDEADBEEFu));
  }
}

TEST(ClampFloatTest, Table) {
  const std::pair<float, float> cases[] = {
      {0.5f, 0.5f}, {1.0f, 1.0f}, {2.0f, 1.0f}, {0.0f, 0.0f}, {-1.0f, 0.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
      {-std::numeric_limits<float>::infinity(), 0.0f},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ClampFloat(value, 0.0f, 1.0f), expected);
  }
}

}  // namespace
}  // namespace quarnelo
