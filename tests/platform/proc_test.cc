/*
 * Checks the /proc readers in two steps: the parsers of the stat and status texts against fixed
 * strings, malformed ones among them, then the functions that read a live entry, run on the test's
 * own process. The live test opens the process folder once and passes it to both of its readers.
 */
#include "platform/proc.h"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

// Field 3 is the state, field 22 the start time; the command name may contain ") " itself.
TEST(ParseProcStatTest, Table) {
  // Begins at field 4, so its 19th number, 987654, is field 22.
  const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<char, std::uint64_t>> expected;
  };
  // The state follows the last closing parenthesis: in "42 (a) b (c) Z" a parser that stopped at
  // the first would take 'b' for the state.
  const Case cases[] = {
      {"plain", "42 (engine) S" + tail + "\n", std::make_pair('S', 987654ull)},
      {"name with spaces and parentheses", "42 (a) b (c) Z" + tail, std::make_pair('Z', 987654ull)},
      {"no closing parenthesis", "42 (engine S" + tail, std::nullopt},
      {"too few fields", "42 (engine) S 1 1 1", std::nullopt},
      {"start time not a number", "42 (e) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 x9 1",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStat stat;
    const bool parsed = ParseProcStat(c.text, stat);
    ASSERT_EQ(parsed, c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(stat.state, c.expected->first);
      EXPECT_EQ(stat.start_ticks, c.expected->second);
    }
  }
}

TEST(ParseProcStatusTgidTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // The key counts only at the start of a line, so the 9 inside the name is passed over for the
  // 10; 4294967296 is 2^32, one more than the result can hold, and must fail rather than wrap to
  // 0.
  const Case cases[] = {
      {"tab separated", "Name:\tengine\nUmask:\t0022\nState:\tS\nTgid:\t4242\nNgid:\t0\n", 4242u},
      {"last line without a line feed", "Name:\tx\nTgid: 7", 7u},
      {"a name that looks like the key", "Name:\tTgid: 9\nTgid:\t10\n", 10u},
      {"missing", "Name:\tengine\nPid:\t42\n", std::nullopt},
      {"not a number", "Tgid:\t12a\n", std::nullopt},
      {"empty value", "Tgid:\t\n", std::nullopt},
      {"above 32 bits", "Tgid:\t4294967296\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t tgid = 0;
    const bool parsed = ParseProcStatusTgid(c.text, tgid);
    ASSERT_EQ(parsed, c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(tgid, *c.expected);
    }
  }
}

TEST(ProcTest, ReadsItsOwnEntry) {
  Result<UniqueFd> dir = OpenProcDir(static_cast<std::uint32_t>(::getpid()), "t.open", "Open");
  ASSERT_TRUE(dir.ok());
  Result<ProcStat> stat = ReadProcStat(*dir, "t.stat", "Stat");
  ASSERT_TRUE(stat.ok());
  // The process is running while it reads its own entry, hence R.
  EXPECT_EQ(stat->state, 'R');
  Result<std::uint32_t> tgid = ReadProcTgid(*dir, "t.status", "Status");
  ASSERT_TRUE(tgid.ok());
  EXPECT_EQ(*tgid, static_cast<std::uint32_t>(::getpid()));
  Result<std::uint64_t> boot = ReadBootTimeSeconds("t.boot", "Boot");
  ASSERT_TRUE(boot.ok());
  EXPECT_GT(*boot, 1'000'000'000u);
}

}  // namespace
}  // namespace quarnelo::platform
