// The shell tool's command lines: the waits take seconds as a decimal number written out in full,
// the other numbers whole numbers up to their limit, and every refusal says which option and
// value it refused, why, and what would do.
#include "quarnelo-shell/shell_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarnelo::shell {
namespace {

using std::chrono::milliseconds;
using Arguments = std::vector<const char*>;

// One table of texts is run through the three options that take a wait, so they cannot drift apart
// in what they accept.
TEST(ShellOptionsTest, WaitsTakeNonNegativeDecimalSeconds) {
  struct Case {
    const char* text;
    std::optional<milliseconds> seconds;  // nullopt: a usage error
  };
  // Digits after the third decimal are dropped, not rounded: 0.0019 s is 1 ms. The limit applies
  // to the complete value, so 4294967295.0 passes and 4294967295.5 does not. In milliseconds the
  // limit is 4294967295000, which needs more than 32 bits. One side of the point may be empty, but
  // not both. Signs, spaces, exponents, hex, "inf" and "nan" are refused, although strtod would
  // read them.
  const Case cases[] = {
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
  // Each wait of each command, read back from what its parser made.
  struct Wait {
    const char* option;
    // Gives back just the one wait under test, or the parser's error unchanged, so commands with
    // different option types fit into one table.
    std::function<Result<milliseconds>(const char*)> parse;
  };
  const Wait waits[] = {
      {"connect --watch",
       [](const char* text) -> Result<milliseconds> {
         // On failure the macro returns the parser's error from the lambda; otherwise options
         // holds the parsed value.
         QUARNELO_ASSIGN_OR_RETURN(ConnectOptions options,
                                   ParseConnectArguments(Arguments{"--workspace", "w", "--watch", text}));
         return options.watch;
       }},
      {"connect --timeout",
       [](const char* text) -> Result<milliseconds> {
         QUARNELO_ASSIGN_OR_RETURN(ConnectOptions options,
                                   ParseConnectArguments(Arguments{"--workspace", "w", "--timeout", text}));
         return options.reply_timeout;
       }},
      {"texture --timeout",
       [](const char* text) -> Result<milliseconds> {
         // The texture command needs a name as a positional argument, which takes the place of the
         // workspace in the other two.
         QUARNELO_ASSIGN_OR_RETURN(TextureOptions options, ParseTextureArguments(Arguments{"name", "--timeout", text}));
         return options.timeout;
       }},
  };
  // The table has no row that comes to zero, because the options differ there: a timeout of 0 is
  // refused, while a watch of 0 is the default.
  for (const Wait& wait : waits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wait.option) + " '" + c.text + "'");
      Result<milliseconds> parsed = wait.parse(c.text);
      // An empty optional marks a text that must be refused. The error has no value to compare, so
      // the loop goes on to the next row.
      if (!c.seconds) {
        ASSERT_TRUE(parsed.failed());
        EXPECT_EQ(parsed.error().code, "shell.usage");
        continue;
      }
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.seconds);
    }
  }
}

TEST(ShellOptionsTest, WholeNumbersUpToTheirLimit) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The limit is inclusive, and the check has to come before the arithmetic. For "5" up to 3,
  // computing 3 - 5 in unsigned numbers would wrap to a huge value and let the digit through.
  // 18446744073709551616 is one more than 64 bits can hold, so it must be caught before the last
  // digit is added.
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"3", 3, 3},
      {"5", 3, std::nullopt},  // a limit below the digit must not wrap
      {"35", 3, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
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
    // Both sides are optionals, so a refused text equals the empty expectation and 0 stays
    // distinct from a refusal.
    EXPECT_EQ(ParseOptionCount(c.text, c.max), c.value);
  }
}

TEST(ShellOptionsTest, WhatEachCommandTakes) {
  // The options may come in either order; the workspace is given last here.
  Result<PayloadOptions> payload =
      ParsePayloadArguments(Arguments{"--protocol-major", "2", "--workspace", "w"});
  ASSERT_TRUE(payload.ok()) << payload.error().message;
  EXPECT_EQ(payload->workspace, "w");
  EXPECT_EQ(payload->protocol_major, 2u);

  // Arguments that are not options are collected as requests. The two flags take no value, so the
  // JSON after --follow is not consumed by it.
  Result<ConnectOptions> connect = ParseConnectArguments(
      Arguments{"--workspace", "w", "--shutdown", "--follow", R"({"getVersion":{}})", R"({"ping":{}})"});
  ASSERT_TRUE(connect.ok()) << connect.error().message;
  EXPECT_TRUE(connect->shutdown);
  EXPECT_TRUE(connect->follow);
  EXPECT_EQ(connect->requests.size(), 2u);
  EXPECT_EQ(connect->reply_timeout, milliseconds(10'000));  // the defaults
  EXPECT_EQ(connect->watch, milliseconds(0));

  // The name may stand between options, and --pixel may be repeated; the pairs are kept in the
  // order given. The second pair uses the largest coordinate that fits 32 bits.
  Result<TextureOptions> texture = ParseTextureArguments(
      Arguments{"--pixel", "1,2", "Local\\ZorviQuarnelo.preview.x", "--pixel", "0,4294967295", "--min-frame", "3"});
  ASSERT_TRUE(texture.ok()) << texture.error().message;
  EXPECT_EQ(texture->name, "Local\\ZorviQuarnelo.preview.x");
  EXPECT_EQ(texture->pixels, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {0, 4294967295u}}));
  EXPECT_EQ(texture->min_frame, 3u);
  EXPECT_EQ(texture->timeout, milliseconds(5'000));
}

// Lets a table row choose a parser although the three return different option types.
enum Command { kPayload, kConnect, kTexture };

// Takes the result by value so that the error can be moved out of it. If the arguments were
// accepted, the failure is recorded and an empty Error returned, so the caller never asks a
// success for its error.
template <typename Options>
Error Refusal(Result<Options> parsed) {
  EXPECT_TRUE(parsed.failed());
  return parsed.failed() ? std::move(parsed).error() : Error();
}

// Why `command` refuses `arguments`; a test failure when it takes them.
Error RefusalOf(Command command, const Arguments& arguments) {
  // kTexture leaves the switch and is handled by the last line, so the function returns a value on
  // every path.
  switch (command) {
    case kPayload:
      return Refusal(ParsePayloadArguments(arguments));
    case kConnect:
      return Refusal(ParseConnectArguments(arguments));
    case kTexture:
      break;
  }
  return Refusal(ParseTextureArguments(arguments));
}

// The full wording is compared, so a change to a message in the parser has to be made here as
// well.
TEST(ShellOptionsTest, RefusalsNameTheOptionAndWhy) {
  struct Case {
    Command command;
    Arguments arguments;
    const char* message;
  };
  // The refused text is quoted as it was typed. "0.0009" is not zero, but it drops to 0 ms and is
  // refused like "0". "--follow --watch 0" is refused although 0 is the default for the watch, so
  // what counts is that the option was given, not its value. The same pair in the other order
  // gives the same message.
  const Case cases[] = {
      {kPayload, {"--workspace"}, "--workspace needs a value: a folder"},
      {kPayload, {"--protocol-major", "1", "--workspace", "w", "--force"}, "payload has no option \"--force\""},
      {kPayload, {"--protocol-major", "-1", "--workspace", "w"},
       "--protocol-major \"-1\" is not a whole number from 0 to 4294967295"},
      {kPayload, {"--protocol-major", "1"}, "payload needs --workspace <dir>: the folder the engine will work on"},
      {kConnect, {R"({"getVersion":{}})"}, "connect needs --workspace <dir>: the folder the engine works on"},
      {kConnect, {"--workspace", "w", "--wait", "1"}, "connect has no option \"--wait\""},
      {kConnect, {"--workspace", "w", "--watch"}, "--watch needs a value: a number of seconds, such as 10 or 1.5"},
      {kConnect, {"--workspace", "w", "--watch", "soon"},
       "--watch \"soon\" is not a number of seconds: write digits with at most one \".\" (10, 1.5 or .5), up "
       "to 4294967295"},
      {kConnect, {"--workspace", "w", "--timeout", "0"},
       "--timeout \"0\" leaves no time to wait, so nothing could arrive in time: give at least 0.001 seconds"},
      {kConnect, {"--workspace", "w", "--timeout", "0.0009"},
       "--timeout \"0.0009\" leaves no time to wait, so nothing could arrive in time: give at least 0.001 "
       "seconds"},
      {kConnect, {"--workspace", "w", "--follow", "--watch", "0"},
       "--watch and --follow exclude each other: --watch prints events for a number of seconds, --follow "
       "until Ctrl-C or until the engine ends; give one of them"},
      {kConnect, {"--watch", "5", "--follow", "--workspace", "w"},
       "--watch and --follow exclude each other: --watch prints events for a number of seconds, --follow "
       "until Ctrl-C or until the engine ends; give one of them"},
      {kTexture, {}, "texture needs the name of a shared texture as the engine reports it, such as "
                     "'Local\\ZorviQuarnelo.preview.<id>'"},
      {kTexture, {"a", "b"}, "texture reads one texture, but \"b\" names a second one after \"a\""},
      {kTexture, {"a", "--pixel", "3"},
       "--pixel \"3\" is not <x>,<y>: write two whole numbers joined by a comma, such as 400,300"},
      {kTexture, {"a", "--pixel", "1,-2"},
       "--pixel \"1,-2\" is not <x>,<y>: write two whole numbers joined by a comma, such as 400,300"},
      {kTexture, {"a", "--min-frame", "x"}, "--min-frame \"x\" is not a whole number from 0 to 18446744073709551615"},
      {kTexture, {"a", "--timeout", "0"},
       "--timeout \"0\" leaves no time to wait, so nothing could arrive in time: give at least 0.001 seconds"},
      {kTexture, {"a", "--timeout", "5000ms"},
       "--timeout \"5000ms\" is not a number of seconds: write digits with at most one \".\" (10, 1.5 or .5), "
       "up to 4294967295"},
      {kTexture, {"a", "--watch", "1"}, "texture has no option \"--watch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Error refusal = RefusalOf(c.command, c.arguments);
    EXPECT_EQ(refusal.code, "shell.usage");
    EXPECT_EQ(refusal.message, c.message);
  }
}

// Requests are counted from 1 among themselves, without the options before them, so the sixth word
// of a longer line may still be "request 2". A malformed request has its own error code, apart
// from "shell.usage".
TEST(ShellOptionsTest, ARequestThatIsNotARequestIsNamedByItsPlace) {
  Result<ConnectOptions> parsed =
      ParseConnectArguments(Arguments{"--workspace", "w", R"({"getVersion":{}})", "{getVersion}"});
  ASSERT_TRUE(parsed.failed());
  EXPECT_EQ(parsed.error().code, "shell.request_json");
  // The beginning alone is compared, because the rest is the JSON parser's own description of the
  // fault.
  EXPECT_TRUE(parsed.error().message.starts_with("request 2: The request is not valid JSON of a Request: "))
      << parsed.error().message;
}

}  // namespace
}  // namespace quarnelo::shell
