/*
 * Pins down how secrets and sensitive keys are blanked out of text and JSON values. Registered
 * byte strings turn into [REDACTED] wherever they occur in text; a JSON member is judged by its
 * key first, and only the values that remain are searched for secrets. Each test builds its own
 * redactor, so a secret registered in one cannot change the result of another.
 */
#include "core/log_redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelo {
namespace {

using Json = nlohmann::ordered_json;

TEST(LogRedactorTest, RegisterSecretRefusesShortSecretsAndKeepsOneCopy) {
  LogRedactor redactor;
  // Seven bytes are refused and eight accepted below, so 8 is the smallest length; the text check
  // in between proves that a refused secret is not kept.
  EXPECT_FALSE(redactor.RegisterSecret("1234567"));  // 7 bytes
  EXPECT_EQ(redactor.RedactText("x1234567x"), "x1234567x");
  EXPECT_TRUE(redactor.RegisterSecret("12345678"));
  // A duplicate still reports success, and the text below gets a single marker for it.
  EXPECT_TRUE(redactor.RegisterSecret("12345678"));
  EXPECT_EQ(redactor.RedactText("a12345678b"), "a[REDACTED]b");
}

TEST(LogRedactorTest, RedactText) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string expected;
  };
  // The length is spelled out (3 + 12 + 2 = 17) because the first byte is NUL; without it the
  // string would end up empty.
  const std::string raw_token("\x00\xff\x10secret-bytes\x80\x01", 17);
  // In the overlap case the match at offset 0 uses up eight of the twelve letters, and the four
  // left over are too short to match. Replacing abcdefgh first inside xxabcdefghyy would leave
  // xx[REDACTED]yy, so the longer secret has to win in either registration order.
  const Case cases[] = {
      {"no secrets: unchanged", {}, "token abcdefgh here", "token abcdefgh here"},
      {"every occurrence", {"abcdefgh"}, "abcdefgh-abcdefgh", "[REDACTED]-[REDACTED]"},
      {"overlapping occurrences: only the first", {"aaaaaaaa"}, "aaaaaaaaaaaa",
       "[REDACTED]aaaa"},
      {"longer secret containing a shorter one leaves no fragment",
       {"abcdefgh", "xxabcdefghyy"}, "<xxabcdefghyy> <abcdefgh>", "<[REDACTED]> <[REDACTED]>"},
      {"registration order does not matter", {"xxabcdefghyy", "abcdefgh"}, "xxabcdefghyy",
       "[REDACTED]"},
      {"non-UTF-8 secret matched byte for byte", {raw_token}, "k=" + raw_token + ";",
       "k=[REDACTED];"},
      {"marker not rescanned", {"[REDACTED]"}, "[REDACTED]", "[REDACTED]"},
      {"empty text", {"abcdefgh"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRedactor redactor;
    for (const std::string& secret : c.secrets) ASSERT_TRUE(redactor.RegisterSecret(secret));
    EXPECT_EQ(redactor.RedactText(c.text), c.expected);
  }
}

TEST(LogRedactorTest, IsSensitiveKey) {
  struct Case {
    const char* key;
    bool sensitive;
  };
  // Case is ignored and the sensitive part may sit anywhere in the key, as in x-cookie-jar.
  // Separators count, though: stream_key matches and streamkey does not.
  const Case cases[] = {
      {"token", true},           {"session_token", true},   {"stream_key_v2", true},
      {"refreshToken", true},    {"AUTHORIZATION", true},   {"Stream_Key", true},
      {"bootstrap_file", true},  {"private_key", true},     {"x-cookie-jar", true},
      {"api-key", false},        {"passwd", false},         {"passwor", false},
      {"streamkey", false},      {"", false},               {"message", false},
  };
  LogRedactor redactor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(redactor.IsSensitiveKey(c.key), c.sensitive);
  }
}

TEST(LogRedactorTest, RedactFieldsReplacesSensitiveValuesAtAnyDepthAndKeepsOrder) {
  LogRedactor redactor;
  ASSERT_TRUE(redactor.RegisterSecret("hunter2-opaque42"));
  const Json input = Json::parse(R"({
    "zeta": 1,
    "password": 1234,
    "nested": {"Stream_KEY": {"a": 1, "b": [1, 2]}, "keep": "hunter2-opaque42!"},
    "list": ["plain", "hunter2-opaque42", 7, null, true],
    "hunter2-opaque42": "key equal to a secret stays",
    "alpha": null
  })");
  const Json before = input;
  const Json output = RedactFields(redactor, input);
  // Comparing the dump checks member order too. The number 1234 and the whole Stream_KEY object
  // each become one string, whatever their type was.
  EXPECT_EQ(output.dump(),
            R"({"zeta":1,"password":"[REDACTED]","nested":{"Stream_KEY":"[REDACTED]",)"
            R"("keep":"[REDACTED]!"},"list":["plain","[REDACTED]",7,null,true],)"
            R"("hunter2-opaque42":"key equal to a secret stays","alpha":null})");
  EXPECT_EQ(input, before);
}

TEST(LogRedactorTest, RedactFieldsOfScalarsAndTopLevelArrays) {
  LogRedactor redactor;
  ASSERT_TRUE(redactor.RegisterSecret("abcdefgh"));
  struct Case {
    const char* name;
    Json input;
    Json expected;
  };
  const Case cases[] = {
      {"string", Json("xabcdefghx"), Json("x[REDACTED]x")},
      {"number", Json(42), Json(42)},
      {"boolean", Json(false), Json(false)},
      {"null", Json(), Json()},
      {"array of objects", Json::parse(R"([{"token":"t"},"abcdefgh"])"),
       Json::parse(R"([{"token":"[REDACTED]"},"[REDACTED]"])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactFields(redactor, c.input), c.expected);
  }
}

}  // namespace
}  // namespace quarnelo
