/*
 * Runs the two text-spec parsers over tables of inputs: ParseBrowserSpec for a page's address,
 * size and style sheet, ParseMediaSpec for a file path and a loop flag. Each row gets a fresh
 * record, so no result leaks into the next one. Refused specs are checked as closely as accepted
 * ones, because a failed parse must leave the caller's record as it was. The two parsers read
 * repeated and encoded keys differently, and the tables pin both readings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture/browser_spec.h"
#include "capture/media_spec.h"

namespace quarnelo::capture {
namespace {

TEST(BrowserSpecTest, ReadsAddressDimensionsAndStyle) {
  struct Case {
    std::string spec;
    std::string url;
    std::int32_t width;
    std::int32_t height;
    std::string css;
  };
  const std::string d{kDefaultBrowserCss};
  const Case cases[] = {
      {"url=https%3A%2F%2Fexample.org%2Fa", "https://example.org/a", 1920, 1080, d},
      {"url=HTTP://x.test&w=640&h=360&css=p%7Bcolor%3Ared%7D", "HTTP://x.test", 640, 360,
       "p{color:red}"},
      // strtoul reading: blanks and sign, trailing text ignored, no digits give the default.
      {"url=http://x&w=%20%2B800px&h=abc", "http://x", 800, 1080, d},
      {"url=http://x&w=0&h=1", "http://x", 1920, 16, d},
      {"url=http://x&w=15&h=16", "http://x", 16, 16, d},
      {"url=http://x&w=4096&h=4097", "http://x", 4096, 4096, d},
      // A negative number wraps to a huge value; an overflow saturates: both clamp to 4096.
      {"url=http://x&w=-1&h=99999999999999999999", "http://x", 4096, 4096, d},
      // The first piece with the key decides, an empty value counts as absent.
      {"url=http://a&url=http://b&w=&w=700&css=", "http://a", 1920, 1080, d},
      {"junk&url=http://x&css", "http://x", 1920, 1080, d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    BrowserSourceSpec out;
    ASSERT_TRUE(ParseBrowserSpec(c.spec, &out));
    EXPECT_EQ(out.url, c.url);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(out.css, c.css);
  }
}

TEST(BrowserSpecTest, RefusesUnusableAddressLeavingRecordUntouched) {
  // Browser keys are compared as written: u%72l is not decoded to url, unlike the media keys
  // below. An empty first url= settles the matter too, so the good address after it is not used.
  const std::string cases[] = {
      "", "w=640", "url=", "url=&url=http://x", "url=ftp://x", "url=http:/x", "url=https:",
      "url=example.org", "url=%20http://x", "URL=http://x", "u%72l=http://x",
  };
  for (const std::string& spec : cases) {
    SCOPED_TRACE(spec);
    BrowserSourceSpec out;
    out.url = "keep";
    out.width = 7;
    EXPECT_FALSE(ParseBrowserSpec(spec, &out));
    EXPECT_EQ(out.url, "keep");
    EXPECT_EQ(out.width, 7);
  }
}

TEST(MediaSpecTest, ReadsPathAndLoop) {
  struct Case {
    std::string spec;
    bool ok;
    std::string path;
    bool loop;
  };
  // Here the last piece with a key wins, so p=x&p= ends with an empty path and is refused. Looping
  // is on without the key and for true; 0, yes and TRUE turn it off.
  const Case cases[] = {
      {"p=%2Fmedia%2Fclip.mp4", true, "/media/clip.mp4", true},
      {"p=C%3A%5Cclips%5Ca+b.mov&loop=0", true, "C:\\clips\\a b.mov", false},
      {"loop=true&p=x.mkv", true, "x.mkv", true},
      {"p=x&loop=1&loop=yes", true, "x", false},
      {"p=x&loop=TRUE", true, "x", false},
      {"p=first&p=second", true, "second", true},
      // Keys are decoded before they are compared.
      {"%70=x&%6Coop=0", true, "x", false},
      {"junk&&p=x&other=1", true, "x", true},
      {"", false, "", true},
      {"loop=1", false, "", true},
      {"p=", false, "", true},
      {"p=x&p=", false, "", true},
      {"P=x", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // Starts with loop false, the opposite of the default, so rows without a loop key prove that
    // the parser writes true itself.
    MediaSourceSpec out{"keep", false};
    EXPECT_EQ(ParseMediaSpec(c.spec, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.path, c.path);
      EXPECT_EQ(out.loop, c.loop);
    } else {
      EXPECT_EQ(out.path, "keep");
      EXPECT_FALSE(out.loop);
    }
  }
}

}  // namespace
}  // namespace quarnelo::capture
