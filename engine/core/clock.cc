/*
 * Reads the system's monotonic and real-time clocks and converts between nanoseconds, 100 ns
 * FILETIME units, Unix milliseconds and ISO 8601 text. Wall-clock time passes through FILETIME
 * both ways: the current time is read as one and cut to milliseconds, and formatting turns
 * milliseconds back into one before splitting it into date and time of day.
 */
#include "core/clock.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include "platform/civil_date.h"

namespace quarnelo {
namespace {

constexpr std::int64_t kUnitsPerMillisecond = 10'000;
constexpr std::int64_t kUnitsPerSecond = 10'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysFrom1601To1970 = 134'774;

std::int64_t ReadClockNanoseconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);  // cannot fail for the two clocks used here
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}


}  // namespace

std::int64_t PerformanceCounter() { return ReadClockNanoseconds(CLOCK_MONOTONIC); }

std::int64_t PerformanceFrequency() { return kPerformanceFrequency; }

std::int64_t CounterToMilliseconds(std::int64_t counter, std::int64_t frequency) {
  if (frequency == 0) return 0;
  // Multiplying a whole nanosecond counter by 1000 would overflow after about 107 days, so only
  // the remainder is scaled before dividing. At 1,000,000,000 per second, 2,500,000,000 gives 500
  // + 2000 = 2500.
  return (counter % frequency) * 1000 / frequency + (counter / frequency) * 1000;
}

std::int64_t SteadyMilliseconds() {
  return CounterToMilliseconds(PerformanceCounter(), PerformanceFrequency());
}

std::uint64_t CurrentFileTime() {
  const std::int64_t ns = ReadClockNanoseconds(CLOCK_REALTIME);
  return static_cast<std::uint64_t>(ns / 100) + kFileTimeUnixEpochOffset;
}

std::int64_t FileTimeToUnixMilliseconds(std::uint64_t filetime) {
  // Unsigned subtraction wraps, and the conversion to signed is two's complement (defined in
  // C++20), so times before 1970 come out negative without any signed overflow.
  const auto delta = static_cast<std::int64_t>(filetime - kFileTimeUnixEpochOffset);
  return delta / kUnitsPerMillisecond;
}

std::int64_t UnixMilliseconds() { return FileTimeToUnixMilliseconds(CurrentFileTime()); }

std::optional<std::uint64_t> UnixMillisecondsToFileTime(std::int64_t unix_ms) {
  constexpr auto kOffset = static_cast<std::int64_t>(kFileTimeUnixEpochOffset);
  // The offset is a whole number of milliseconds, so this bound, -11,644,473,600,000, maps exactly
  // to FILETIME 0.
  constexpr std::int64_t kMin = -kOffset / kUnitsPerMillisecond;
  constexpr std::int64_t kMax =
      (std::numeric_limits<std::int64_t>::max() - kOffset) / kUnitsPerMillisecond;
  // Checked before the arithmetic, so neither the product nor the sum below can overflow.
  if (unix_ms < kMin || unix_ms > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(unix_ms * kUnitsPerMillisecond + kOffset);
}

std::string FormatIso8601Utc(std::int64_t unix_ms) {
  const std::optional<std::uint64_t> filetime = UnixMillisecondsToFileTime(unix_ms);
  if (!filetime) return "1970-01-01T00:00:00.000Z";
  const auto units = static_cast<std::int64_t>(*filetime);
  // Counted from 1601, the units are never negative, so plain division and remainder also work
  // before 1970: -1 ms prints as 1969-12-31T23:59:59.999Z.
  const std::int64_t seconds = units / kUnitsPerSecond;
  const auto millis = static_cast<unsigned>((units % kUnitsPerSecond) / kUnitsPerMillisecond);
  const std::int64_t days = seconds / kSecondsPerDay;
  const auto second_of_day = static_cast<unsigned>(seconds % kSecondsPerDay);
  // Rebased to 1970, so day 134,774 becomes 0 and earlier dates go negative.
  const platform::CivilDate date = platform::CivilFromDays(days - kDaysFrom1601To1970);
  // Room for any unsigned field width, so the compiler can see nothing is ever cut.
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<unsigned>(date.year), date.month, date.day, second_of_day / 3600,
                second_of_day / 60 % 60, second_of_day % 60, millis);
  return buffer;
}

std::string NowIso8601Utc() { return FormatIso8601Utc(UnixMilliseconds()); }

}  // namespace quarnelo
