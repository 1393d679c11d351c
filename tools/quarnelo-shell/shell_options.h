// The shell tool's command lines: the options of payload, connect and texture, and the numbers
// they take. The tool takes a number only as it is written out in full: unlike the engine's own
// command line, which follows the C conversions ("-1" wraps to the largest value, "1.5" stops at
// the dot), a sign, a unit or anything else around or inside the digits is refused. Every wait
// is given in seconds.
//
// "--help" or "-h" among the arguments sets `help` and nothing else is parsed or judged: the
// usage is printed, nothing is done.
//
// A refusal is an Error whose message is one sentence for the user: the option and the value
// refused, why, and what would be accepted. Codes: "shell.usage" for an option, "shell.request_json"
// for a request of connect that is not valid JSON of a Request.
//
// Thread-safety: stateless functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::shell {

// The most seconds a wait takes (the 32-bit range --watch and --timeout always had). A
// steady-clock deadline that far ahead still fits its 64-bit count of nanoseconds.
inline constexpr std::uint64_t kMaxOptionSeconds = 4'294'967'295;

// Seconds as the waits take them: a non-negative decimal number, that is digits with at most one
// '.' and at least one digit ("10", "1.5", ".5", "2."), at most kMaxOptionSeconds. The value is
// kept to the millisecond; finer digits are dropped. nullopt for anything else: an empty text, a
// sign, white space, an exponent, "inf" or "nan", hexadecimal, a unit ("1s") or a larger value.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseOptionSeconds(std::string_view text);

// A whole number as the tool's other numeric options take it: decimal digits only, at most
// `max` (any `max`, also one below 9). nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> ParseOptionCount(std::string_view text, std::uint64_t max);

struct PayloadOptions {
  bool help = false;  // --help or -h: print the usage, nothing else
  std::string workspace;
  std::uint32_t protocol_major = 1;
};

struct ConnectOptions {
  bool help = false;  // --help or -h: print the usage, nothing else
  std::string workspace;
  std::vector<control::v1::Request> requests;
  bool shutdown = false;
  std::chrono::milliseconds reply_timeout{10'000};  // at least 1 ms
  std::chrono::milliseconds watch{0};
  bool follow = false;  // watch until interrupted or closed; never together with a watch time
};

struct TextureOptions {
  bool help = false;  // --help or -h: print the usage, nothing else
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;  // x, y
  std::uint64_t min_frame = 0;
  std::chrono::milliseconds timeout{5'000};  // at least 1 ms
};

// The arguments after "payload": --workspace <dir> (required), --protocol-major <n> (up to
// 2^32 - 1). Failure: "shell.usage" for an unknown option, an option without its value, a bad
// number or no --workspace.
[[nodiscard]] Result<PayloadOptions> ParsePayloadArguments(std::span<const char* const> arguments);

// The arguments after "connect": --workspace <dir> (required), --shutdown, --timeout <seconds>
// (more than 0), --watch <seconds> or --follow (not both), then requests in JSON. Failure:
// "shell.usage" as for payload, also for a zero timeout and for --watch with --follow;
// "shell.request_json" ("request <n>: <the parser's explanation>") for a request that is not
// valid JSON of a Request.
[[nodiscard]] Result<ConnectOptions> ParseConnectArguments(std::span<const char* const> arguments);

// The arguments after "texture": one name, --pixel <x>,<y> (any number of them), --min-frame <n>,
// --timeout <seconds> (more than 0). Failure: "shell.usage" for an unknown option, an option
// without its value, a bad number or pixel, no name or a second one.
[[nodiscard]] Result<TextureOptions> ParseTextureArguments(std::span<const char* const> arguments);

}  // namespace quarnelo::shell
