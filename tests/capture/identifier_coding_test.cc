/*
 * Runs the identifier text coding through tables of inputs and expected results: percent-encoding
 * and its inverse, lookup of one parameter in an "&"-separated string, and strict decimal parsing.
 * Random byte strings complete the tables by checking that decoding undoes encoding. The two
 * functions that write through a pointer get a variable already holding a marker value, so a
 * refusal must leave it as it was.
 */
#include "capture/identifier_coding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quarnelo::capture {
namespace {

TEST(IdentifierCodingTest, PercentEncodeAndDecode) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The length passed to std::string keeps the leading NUL byte of its row; built from the literal
  // alone, the string would be empty.
  const Case cases[] = {
      {"a b/\xC3\xA9", "a%20b%2F%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"&=%:+", "%26%3D%25%3A%2B"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(PercentEncode(c.plain), c.encoded);
    EXPECT_EQ(PercentDecode(c.encoded), c.plain);
  }
}

TEST(IdentifierCodingTest, DecodeCopiesWhatIsNotAnEscape) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  // In "%%41" the first "%" is followed by "%4", not by two hex digits, so it is copied alone and
  // the "%41" after it still becomes "A". A "+" stays a plus and is not read as a space.
  const Case cases[] = {
      {"%41%4a+%zz%4", "AJ %zz%4"},
      {"%", "%"},
      {"%4", "%4"},
      {"abc%", "abc%"},
      {"%%41", "%A"},
      {"%2b", "+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(PercentDecode(c.encoded), c.decoded);
  }
}

TEST(IdentifierCodingTest, RandomBytesRoundTrip) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  for (int i = 0; i < 2000; ++i) {
    std::string value(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : value) c = static_cast<char>(byte(random));
    const std::string encoded = PercentEncode(value);
    ASSERT_EQ(encoded.find_first_of("&=:+ "), std::string::npos) << encoded;
    ASSERT_EQ(PercentDecode(encoded), value) << encoded;
  }
}

TEST(IdentifierCodingTest, FindIdParameter) {
  struct Case {
    std::string rest;
    std::string key;
    bool found;
    std::string value;
  };
  // A value is split off at the first "=" and decoded afterwards: "a=1=2" gives "1=2", and the
  // escaped "&" and "=" in "a%26b%3Dc" do not cut the value.
  const Case cases[] = {
      {"width=1&width=2", "width", true, "1"},
      {"width=&width=2", "width", false, ""},  // the first piece decides, empty is absent
      {"x&width=3", "width", true, "3"},
      {"WIDTH=3", "width", false, ""},
      {"device=a%26b%3Dc", "device", true, "a&b=c"},
      {"a=1=2", "a", true, "1=2"},
      {"", "a", false, ""},
      {"&&a=1&", "a", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest + " / " + c.key);
    std::string value = "untouched";
    EXPECT_EQ(FindIdParameter(c.rest, c.key, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

TEST(IdentifierCodingTest, ParseDecimalU32) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t value;
  };
  const Case cases[] = {{"0", true, 0},           {"4294967295", true, 4294967295u},
                        {"4294967296", false, 0}, {"99999999999999999999", false, 0},
                        {"", false, 0},           {"+1", false, 0},
                        {" 1", false, 0},         {"12px", false, 0},
                        {"007", true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t value = 12345;
    EXPECT_EQ(ParseDecimalU32(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
}

}  // namespace
}  // namespace quarnelo::capture
