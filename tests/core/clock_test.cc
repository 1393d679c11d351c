/*
 * Pins the conversions between Unix milliseconds, FILETIME values and ISO 8601 text, chiefly at
 * the ends of their ranges. Tables with fixed inputs cover the pure functions, and the last test
 * reads the live clocks and passes one of them through the same conversion.
 */
#include "core/clock.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(FormatIso8601UtcTest, Table) {
  struct Case {
    const char* name;
    std::int64_t unix_ms;
    const char* expected;
  };
  // A time that no FILETIME can hold comes out as the epoch, so the text alone does not tell it
  // from a real 0.
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"5 ms past a second", 1'700'000'000'005, "2023-11-14T22:13:20.005Z"},
      {"leap day", 951'782'400'123, "2000-02-29T00:00:00.123Z"},
      {"last ms of 1969", -1, "1969-12-31T23:59:59.999Z"},
      {"first FILETIME", -11'644'473'600'000, "1601-01-01T00:00:00.000Z"},
      {"before 1601 has no FILETIME", -11'644'473'600'001, "1970-01-01T00:00:00.000Z"},
      {"end of 9999", 253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {"largest FILETIME", 910'692'730'085'477, "30828-09-14T02:48:05.477Z"},
      {"beyond the largest FILETIME", 910'692'730'085'478, "1970-01-01T00:00:00.000Z"},
      {"int64 max does not overflow", kMax64, "1970-01-01T00:00:00.000Z"},
      {"int64 min does not overflow", kMin64, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatIso8601Utc(c.unix_ms), c.expected);
  }
}

TEST(FileTimeTest, ConversionsTruncateAndRoundTrip) {
  struct Case {
    const char* name;
    std::uint64_t filetime;
    std::int64_t unix_ms;
  };
  // A FILETIME counts units of 100 ns, 10'000 to the millisecond. 10'001 units before 1970 are
  // -1.0001 ms, which must give -1; rounding down would give -2.
  const Case cases[] = {
      {"epoch", kFileTimeUnixEpochOffset, 0},
      {"9,999 units past a millisecond", kFileTimeUnixEpochOffset + 10'000 * 42 + 9'999, 42},
      {"before 1970 truncates toward zero", kFileTimeUnixEpochOffset - 10'001, -1},
      {"zero FILETIME", 0, -11'644'473'600'000},
      {"largest signed FILETIME", static_cast<std::uint64_t>(kMax64), 910'692'730'085'477},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileTimeToUnixMilliseconds(c.filetime), c.unix_ms);
  }
  EXPECT_EQ(UnixMillisecondsToFileTime(1234), kFileTimeUnixEpochOffset + 12'340'000);
  EXPECT_EQ(UnixMillisecondsToFileTime(kMax64), std::nullopt);
  EXPECT_EQ(UnixMillisecondsToFileTime(kMin64), std::nullopt);
}

TEST(CounterToMillisecondsTest, SplitArithmeticAvoidsOverflow) {
  // A frequency of zero yields 0 instead of a division by zero.
  EXPECT_EQ(CounterToMilliseconds(123, 0), 0);
  // One whole second gives 1000, and the remaining 999'999'999 ticks give 999, with the fraction
  // dropped.
  EXPECT_EQ(CounterToMilliseconds(1'999'999'999, kPerformanceFrequency), 1999);
  // c * 1000 would overflow here; the split form does not.
  EXPECT_EQ(CounterToMilliseconds(kMax64, kPerformanceFrequency), kMax64 / 1'000'000);
  EXPECT_EQ(CounterToMilliseconds(kMax64, 10'000'000), kMax64 / 10'000);
}

TEST(ClockTest, LiveClocksAgreeWithTheirConversions) {
  std::int64_t previous = SteadyMilliseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = SteadyMilliseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_EQ(PerformanceFrequency(), 1'000'000'000);
  // This clock is read first, so the FILETIME taken after it may be equal or later, but not
  // earlier.
  const std::int64_t before = UnixMilliseconds();
  const std::int64_t from_filetime = FileTimeToUnixMilliseconds(CurrentFileTime());
  EXPECT_GE(from_filetime, before);
  EXPECT_GT(before, 1'600'000'000'000);  // after 2020: the wall clock is in milliseconds
  EXPECT_EQ(NowIso8601Utc().size(), 24u);
}

}  // namespace
}  // namespace quarnelo
