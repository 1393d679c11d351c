#include "core/text.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

TEST(WideToUtf8Test, Table) {
  struct Case {
    const char* name;
    std::u16string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"abc", "abc"},
      {"two-byte", u"\u00c4", "\xc3\x84"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"unpaired high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xef\xbf\xbd" "b"},
      {"unpaired low surrogate", std::u16string{char16_t(0xDC00)}, "\xef\xbf\xbd"},
      {"high surrogate at end", std::u16string{u'x', char16_t(0xDBFF)}, "x\xef\xbf\xbd"},
      {"embedded NUL kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(c.input), c.expected);
  }
}

// Ill-formed UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, in both Utf8ToWide and
// MakeValidUtf8.
TEST(Utf8RepairTest, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::u16string wide;
    std::string repaired;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz", "a" + r + "z"},
      {"truncated three-byte then ascii", "\xe2\x82z", u"\uFFFDz", r + "z"},
      {"truncated at end", "ok\xf0\x9f\x98", u"ok\uFFFD", "ok" + r},
      {"overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD", r + r},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", r + r + r + r},
      {"byte FF", "\xff", u"\uFFFD", r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsValidUtf8(c.input));
    EXPECT_EQ(Utf8ToWide(c.input), c.wide);
    EXPECT_EQ(MakeValidUtf8(c.input), c.repaired);
    EXPECT_TRUE(IsValidUtf8(MakeValidUtf8(c.input)));
  }
}

TEST(TextConversionTest, WellFormedTextRoundTrips) {
  const std::string samples[] = {
      "", "plain", "Gr\xc3\xbc\xc3\x9f" "e", "\xe2\x82\xac 5", "\xf0\x9f\x8e\xa5 live",
      "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd", std::string("nul\0inside", 10),
  };
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(IsValidUtf8(s));
    EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s);
    EXPECT_EQ(MakeValidUtf8(s), s);
  }
  const std::u16string wide = u"\U0001F3A5 \u20ac x";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
}

TEST(TruncateUtf8Test, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"zero", "abc", 0, ""},
      {"inside two-byte", "a\xc3\xa4", 2, "a"},
      {"after two-byte", "a\xc3\xa4" "b", 3, "a\xc3\xa4"},
      {"inside four-byte", "\xf0\x9f\x98\x80x", 3, ""},
      {"inside second four-byte", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateUtf8(c.input, c.max), c.expected);
  }
}

TEST(ToLowerAsciiTest, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(ToLowerAscii("@[`{ Mixed09"), "@[`{ mixed09");
  EXPECT_EQ(ToLowerAscii("\xc3\x84"), "\xc3\x84");  // upper-case A with diaeresis stays
}

TEST(ReplaceAllTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* needle;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"non-overlapping", "aaaa", "aa", "b", "bb"},
      {"odd count leaves remainder", "aaa", "aa", "b", "ba"},
      {"empty needle", "abc", "", "x", "abc"},
      {"replacement not rescanned", "ab", "a", "aa", "aab"},
      {"no match", "abc", "z", "y", "abc"},
      {"secret redaction", "token=s3cr3t&x=s3cr3t", "s3cr3t", "[REDACTED]",
       "token=[REDACTED]&x=[REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceAll(c.text, c.needle, c.replacement), c.expected);
  }
}

TEST(FormatWin32MessageTest, KnownUnknownAndOutOfRange) {
  EXPECT_EQ(FormatWin32Message(EACCES), "Permission denied");
  EXPECT_EQ(FormatWin32Message(99999), "");
  EXPECT_EQ(FormatWin32Message(0x80070005u), "");
}

}  // namespace
}  // namespace quarnelo
