// The shell tool's numbers on its command line: --watch and --timeout of connect take seconds as a
// decimal number written out in full, and nothing that the C conversions would read part of.
#include "quarnelo-shell/shell_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelo::shell {
namespace {

using std::chrono::milliseconds;

TEST(ShellOptionsTest, WatchAndTimeoutTakeNonNegativeDecimalSeconds) {
  struct Case {
    const char* text;
    std::optional<milliseconds> seconds;  // nullopt: a usage error
  };
  const Case cases[] = {
      {"0", milliseconds(0)},
      {"10", milliseconds(10'000)},
      {"1.5", milliseconds(1'500)},
      {".5", milliseconds(500)},
      {"2.", milliseconds(2'000)},
      {"0.001", milliseconds(1)},
      {"0.0019", milliseconds(1)},  // kept to the millisecond
      {"007", milliseconds(7'000)},
      {"4294967295", milliseconds(4'294'967'295'000)},
      {"4294967295.0", milliseconds(4'294'967'295'000)},
      {"4294967295.5", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1..5", std::nullopt},
      {"1.5.2", std::nullopt},
      {"1e3", std::nullopt},
      {"1s", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const char* option : {"--watch", "--timeout"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option) + " '" + c.text + "'");
      const std::vector<const char*> arguments = {"--workspace", "w", option, c.text};
      ConnectOptions options;
      const ConnectParse parsed = ParseConnectArguments(arguments, options);
      if (!c.seconds) {
        EXPECT_EQ(parsed, ConnectParse::kUsage);
        continue;
      }
      EXPECT_EQ(parsed, ConnectParse::kParsed);
      EXPECT_EQ(std::string(option) == "--watch" ? options.watch : options.reply_timeout, *c.seconds);
    }
  }
}

TEST(ShellOptionsTest, ConnectArgumentsOtherThanNumbers) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    ConnectParse parsed;
  };
  const Case cases[] = {
      {"requests and flags", {"--workspace", "w", "--shutdown", "--follow", R"({"getVersion":{}})"},
       ConnectParse::kParsed},
      {"no workspace", {R"({"getVersion":{}})"}, ConnectParse::kUsage},
      {"an option without its value", {"--workspace", "w", "--watch"}, ConnectParse::kUsage},
      {"an unknown option", {"--workspace", "w", "--wait", "1"}, ConnectParse::kUsage},
      {"a request that is not JSON", {"--workspace", "w", "{getVersion}"}, ConnectParse::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions options;
    EXPECT_EQ(ParseConnectArguments(c.arguments, options), c.parsed);
  }
  ConnectOptions defaults;
  ASSERT_EQ(ParseConnectArguments(std::vector<const char*>{"--workspace", "w"}, defaults), ConnectParse::kParsed);
  EXPECT_EQ(defaults.reply_timeout, milliseconds(10'000));
  EXPECT_EQ(defaults.watch, milliseconds(0));
}

TEST(ShellOptionsTest, OtherNumbersAreWholeDecimalNumbersUpToTheirLimit) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt},
      {"12abc", UINT64_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' up to " + std::to_string(c.max));
    EXPECT_EQ(ParseOptionCount(c.text, c.max), c.value);
  }
}

}  // namespace
}  // namespace quarnelo::shell
