// The shell tool's command-line numbers and the connect command's options. The tool takes a
// number only as it is written out in full: unlike the engine's own command line, which follows
// the C conversions ("-1" wraps to the largest value, "1.5" stops at the dot), a sign, a unit or
// anything else around or inside the digits is a usage error.
//
// Thread-safety: stateless functions. ParseConnectArguments writes to standard error when a
// request is not valid JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::shell {

// The most seconds --watch and --timeout take (the 32-bit range they always had). A steady-clock
// deadline that far ahead still fits its 64-bit count of nanoseconds.
inline constexpr std::uint64_t kMaxOptionSeconds = 4'294'967'295;

// Seconds as --watch and --timeout take them: a non-negative decimal number, that is digits with
// at most one '.' and at least one digit ("10", "1.5", ".5", "2."), at most kMaxOptionSeconds.
// The value is kept to the millisecond; finer digits are dropped. nullopt for anything else: an
// empty text, a sign, white space, an exponent, "inf" or "nan", hexadecimal, a unit ("1s") or a
// larger value.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseOptionSeconds(std::string_view text);

// A whole number as the tool's other numeric options take it: decimal digits only, at most
// `max`. nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> ParseOptionCount(std::string_view text, std::uint64_t max);

struct ConnectOptions {
  std::string workspace;
  std::vector<control::v1::Request> requests;
  bool shutdown = false;
  std::chrono::milliseconds reply_timeout{10'000};
  std::chrono::milliseconds watch{0};
  bool follow = false;  // watch until interrupted or closed
};

enum class ConnectParse { kParsed, kUsage, kBadRequest };

// Parses the connect command's arguments (those after "connect") into `options`. kUsage for an
// unknown option, an option without its value, a bad number or no --workspace; kBadRequest when
// a request is not valid JSON of a Request, which is reported on standard error. `options` is
// complete only when kParsed.
[[nodiscard]] ConnectParse ParseConnectArguments(std::span<const char* const> arguments,
                                                 ConnectOptions& options);

}  // namespace quarnelo::shell
