// Clocks and the text form of time.
//
// - SteadyMilliseconds: monotonic, no fixed origin; only differences mean something. For
//   durations, deadlines and uptime; never sent as wall-clock time.
// - UnixMilliseconds: wall clock, milliseconds since 1970-01-01T00:00:00Z; for every timestamp
//   that leaves the process.
// - FormatIso8601Utc / NowIso8601Utc: "YYYY-MM-DDTHH:MM:SS.mmmZ" for log and database rows.
// - PerformanceCounter / PerformanceFrequency: the high-resolution counter that frame
//   timestamps use (CLOCK_MONOTONIC in nanoseconds; the frequency is 1,000,000,000 per second).
//
// "FILETIME" here means 100 ns units since 1601-01-01 UTC, the unit process creation times and
// the timestamp arithmetic below are expressed in. The FILETIME helpers are pure functions.
//
// Thread-safety: every function may be called from any thread; none keeps mutable state.
// SteadyMilliseconds and UnixMilliseconds make one system call each and never allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarnelo {

// 100 ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpochOffset = 116444736000000000ULL;
// Units of the performance counter per second.
inline constexpr std::int64_t kPerformanceFrequency = 1'000'000'000;

// Current value of the monotonic counter, in nanoseconds.
[[nodiscard]] std::int64_t PerformanceCounter();
// Always kPerformanceFrequency; a function so callers read like the frame-tap contract.
[[nodiscard]] std::int64_t PerformanceFrequency();

// Milliseconds of the monotonic counter: (c mod f) * 1000 / f + (c / f) * 1000, which never
// overflows; 0 when f is 0.
[[nodiscard]] std::int64_t SteadyMilliseconds();
// The same split arithmetic for a given counter value and frequency (pure; f == 0 gives 0).
[[nodiscard]] std::int64_t CounterToMilliseconds(std::int64_t counter, std::int64_t frequency);

// Wall-clock milliseconds since the Unix epoch (truncating toward zero).
[[nodiscard]] std::int64_t UnixMilliseconds();

// Current wall-clock time as a FILETIME.
[[nodiscard]] std::uint64_t CurrentFileTime();
// (filetime - offset) / 10,000 with signed, truncating division. Exact for every FILETIME up to
// 2^63 - 1 + offset; 9,999 units past a whole millisecond report that millisecond.
[[nodiscard]] std::int64_t FileTimeToUnixMilliseconds(std::uint64_t filetime);
// unix_ms * 10,000 + offset, or nullopt when that is not a FILETIME the calendar conversion
// accepts (negative, or 2^63 and above). Never overflows, whatever the input.
[[nodiscard]] std::optional<std::uint64_t> UnixMillisecondsToFileTime(std::int64_t unix_ms);

// "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ" of the given Unix milliseconds, UTC. 24 characters for
// the years 1601..9999 (later years print with more digits). A value that has no FILETIME gives
// the fixed text "1970-01-01T00:00:00.000Z".
[[nodiscard]] std::string FormatIso8601Utc(std::int64_t unix_ms);
[[nodiscard]] std::string NowIso8601Utc();

}  // namespace quarnelo
