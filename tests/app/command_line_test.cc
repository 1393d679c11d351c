/*
 * Pins down how the engine's command line becomes an EngineCommandLine record or an error with a
 * stable code, and what the two conversions beside it accept. The parser's tests go through Parse,
 * which builds an argv as a C program receives it. The number and log-level conversions are also
 * called directly, because their edge cases, such as wrap-around and fallback, are easier to
 * tabulate there. The usage text is compared whole with a copy kept in this file.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelo {
namespace {

// The pointers in argv borrow from `args`, which is gone once the caller reads the result, so the
// record has to own its strings. Unlike the argv of main, this one has no null pointer at its end:
// the parser must go by the count, above all when an option that needs a value comes last.
Result<EngineCommandLine> Parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"quarnelo-engine"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseCommandLineTest, RefusesWithTheRightError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* code;
    // Null where only the code matters.
    const char* message;
  };
  // Arguments are taken from left to right and the first fault ends the parse, so in "--nope
  // --help" the help flag is never reached. The numeric limits are the first values that do not
  // fit: 18446744073709551616 is 2^64 for the handle, 4294967296 is 2^32 for the interval.
  const Case cases[] = {
      {"no arguments", {}, "cli.missing_bootstrap",
       "one of --bootstrap-handle or --bootstrap-file is required; the engine is launched by the "
       "desktop shell"},
      {"handle 0 counts as absent", {"--bootstrap-handle", "0"}, "cli.missing_bootstrap", nullptr},
      {"both handoffs", {"--bootstrap-handle", "5", "--bootstrap-file", "b"},
       "cli.conflicting_bootstrap",
       "--bootstrap-handle and --bootstrap-file are mutually exclusive"},
      {"handle as letters", {"--bootstrap-handle", "abc"}, "cli.invalid_value",
       "The bootstrap handle must be a number"},
      {"handle only a sign", {"--bootstrap-handle", " -"}, "cli.invalid_value", nullptr},
      {"handle beyond 64 bits", {"--bootstrap-handle", "18446744073709551616"},
       "cli.invalid_value", nullptr},
      {"interval as letters", {"--bootstrap-file", "b", "--heartbeat-interval", "x"},
       "cli.invalid_value", "The heartbeat interval must be a number"},
      {"interval beyond 32 bits", {"--bootstrap-file", "b", "--heartbeat-interval", "4294967296"},
       "cli.invalid_value", nullptr},
      {"workspace last", {"--bootstrap-file", "b", "--workspace"}, "cli.missing_value",
       "Missing value for --workspace"},
      {"log level last", {"--bootstrap-file", "b", "--log-level"}, "cli.missing_value",
       "Missing value for --log-level"},
      {"unknown argument", {"--bootstrap-file", "b", "--verbose"}, "cli.unknown_argument",
       "An unrecognised command-line argument was given"},
      {"name=value form", {"--bootstrap-file=b"}, "cli.unknown_argument", nullptr},
      {"wrong case", {"--Bootstrap-File", "b"}, "cli.unknown_argument", nullptr},
      {"unknown before help", {"--nope", "--help"}, "cli.unknown_argument", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EngineCommandLine> parsed = Parse(c.args);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(parsed.error().message, c.message);
    }
    // These faults lie in the text itself, so no system error number comes with them.
    EXPECT_EQ(parsed.error().win32, 0u);
  }
}

TEST(ParseCommandLineTest, FillsTheRecord) {
  // "12abc" is accepted as 12, since the conversion stops at the first character that is no digit.
  // The log level is stored as typed, even a word that ParseLogLevel does not know.
  Result<EngineCommandLine> parsed =
      Parse({"--bootstrap-handle", "12abc", "--workspace", "/w", "--managed-kiv", "--log-level",
             "VERBOSE", "--log-to-stderr", "--heartbeat-interval", "250", "--workspace", "/w2"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->bootstrap_handle, 12u);
  EXPECT_EQ(parsed->workspace, "/w2");  // a repeated option overwrites
  EXPECT_TRUE(parsed->managed);
  EXPECT_EQ(parsed->log_level, "VERBOSE");
  EXPECT_TRUE(parsed->log_to_stderr);
  EXPECT_EQ(parsed->heartbeat_interval_ms, 250u);
  EXPECT_FALSE(parsed->help);
  EXPECT_TRUE(parsed->bootstrap_file.empty());
}

// An option that needs a value takes the next argument whatever it looks like. Here
// "--managed-kiv" becomes the workspace and therefore does not set `managed`.
TEST(ParseCommandLineTest, DefaultsAndValuesThatLookLikeOptions) {
  Result<EngineCommandLine> parsed =
      Parse({"--bootstrap-file", "b", "--workspace", "--managed-kiv"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->workspace, "--managed-kiv");
  EXPECT_FALSE(parsed->managed);
  EXPECT_EQ(parsed->log_level, "info");
  EXPECT_FALSE(parsed->log_to_stderr);
  // An interval that was not given reads 0, not the 1000 ms cadence the usage text names.
  EXPECT_EQ(parsed->heartbeat_interval_ms, 0u);
  EXPECT_EQ(parsed->bootstrap_handle, 0u);
}

// Help ends the parse with success: the unknown "--nope" after it is not reached and no bootstrap
// option is demanded, while flags read before it stay in the record.
TEST(ParseCommandLineTest, HelpStopsAtOnceWithoutTheBootstrapRule) {
  for (const char* flag : {"--help", "-h", "/?"}) {
    SCOPED_TRACE(flag);
    Result<EngineCommandLine> parsed = Parse({"--managed-kiv", flag, "--nope"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->help);
    EXPECT_TRUE(parsed->managed);
  }
}

TEST(ParseUnsignedDecimalTest, FollowsTheCConversionsAtBothWidths) {
  struct Case {
    const char* text;
    // Width of the accepted range: 32 for the interval, 64 for the handle.
    unsigned bits;
    bool ok;
    std::uint64_t value;
  };
  // Leading white space and one sign are allowed, and at least one digit must follow. A minus
  // wraps at the given width: "-4294967295" at 32 bits is 4294967296 - 4294967295 = 1. The range
  // is checked before the sign is applied, so "-4294967296" is refused although it would wrap to
  // 0. "0x10" is read as decimal and stops at the x, giving 0.
  const Case cases[] = {
      {"42", 32, true, 42},
      {"  \t+7", 32, true, 7},
      {"12abc", 64, true, 12},
      {"0x10", 32, true, 0},
      {"-1", 32, true, 4294967295u},
      {"-1", 64, true, 18446744073709551615u},
      {"-4294967295", 32, true, 1},
      {"4294967295", 32, true, 4294967295u},
      {"4294967296", 32, false, 0},
      {"-4294967296", 32, false, 0},
      {"18446744073709551615", 64, true, 18446744073709551615u},
      {"18446744073709551616", 64, false, 0},
      {"99999999999999999999999", 64, false, 0},
      {"", 32, false, 0},
      {"+", 32, false, 0},
      {"- 1", 32, false, 0},
      {"abc", 64, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.bits));
    // No case expects 999, so a success that leaves the output unwritten fails the comparison
    // below. After a refusal the output is not examined.
    std::uint64_t value = 999;
    EXPECT_EQ(ParseUnsignedDecimal(c.text, c.bits, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Case is ignored, but the whole word must match: "warning" and " warn" both fall back to 2, the
// number of info, without an error.
TEST(ParseLogLevelTest, MapsWordsAndFallsBackToInfo) {
  const std::pair<const char*, int> cases[] = {
      {"trace", 0}, {"DEBUG", 1}, {"info", 2}, {"Warn", 3}, {"error", 4},
      {"VERBOSE", 2}, {"", 2}, {"warning", 2}, {" warn", 2},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseLogLevel(text), level);
  }
}

// Typed here as the operator reads it, not derived from the program's own text.
constexpr std::string_view kExpectedUsage = R"(quarnelo-engine - Zorvi Quarnelo native engine (Gate 0)

Usage:
  quarnelo-engine --bootstrap-handle <value> [options]
  quarnelo-engine --bootstrap-file <path> [options]

Required (exactly one):
  --bootstrap-handle <n>    Inherited handle carrying the one-time handoff. This is
                            what the desktop shell uses: the session token never
                            touches disk. The handle value is not a secret.
  --bootstrap-file <path>   One-time handoff file written by a test harness or by
                            the QA script. It carries the user-protected session
                            token and is deleted as soon as it has been read.

Options:
  --workspace <path>        Workspace directory. Defaults to the default workspace
                            under ~/.local/share/ZorviQuarnelo/workspaces/default.
  --managed-kiv             Managed Kiv launch: boot inert for the Zorvi Utility Kiv.
                            Requires an explicit --workspace (the default is refused),
                            keeps the database inside that workspace, defers audio
                            capture until the first StartPreview, and leaves the
                            remote-control listener stopped until an explicit Apply.
  --log-level <level>       trace | debug | info | warn | error. Default: info.
  --log-to-stderr           Also write log records to stderr (development only).
  --heartbeat-interval <ms> Override the 1000 ms heartbeat cadence (tests only).
  --help                    Show this text.

Exit codes:
  0   clean shutdown          10  another engine owns this workspace
  11  invalid arguments       12  bootstrap failure
  13  workspace failure       14  database failure
  15  IPC failure             16  internal failure
)";

// The raw string starts right after its opening parenthesis and ends with a line break, so both
// ends of the text count as well. A change to the usage text has to be typed into the copy above
// too.
TEST(UsageTextTest, IsTheDocumentedTextByteForByte) {
  EXPECT_EQ(UsageText(), kExpectedUsage);
}

}  // namespace
}  // namespace quarnelo
