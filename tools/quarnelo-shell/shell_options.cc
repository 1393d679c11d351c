/*
 * Turns the arguments of payload, connect and texture into option structs, or into an error for
 * the first argument that does not fit. Each parser looks for a help flag first, then walks the
 * arguments once with an ArgumentCursor and checks required values after the walk, so options may
 * come in any order. An option given twice keeps its last value, while pixels and requests
 * accumulate in the order given. Numbers all pass through ParseOptionCount or ParseOptionSeconds,
 * which refuse what they cannot represent.
 */
#include "quarnelo-shell/shell_options.h"

#include <algorithm>

#include "quarnelo-shell/shell_json.h"

namespace quarnelo::shell {
namespace {

// Compares directly because std::isdigit depends on the C locale and is undefined for a negative
// char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error UsageError(std::string message) { return Error("shell.usage", std::move(message), 0); }

// Built by appends: GCC 12 at -O3 warns of an impossible size in "\"" + std::string(text).
std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

// Walks a command's arguments; values are taken by the option that needs them.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<const char* const> arguments) : arguments_(arguments) {}

  bool done() const { return next_ >= arguments_.size(); }
  // Call only while done() is false, as nothing checks the bound here. The view points into the
  // argument array's strings and does not own them.
  std::string_view Take() { return arguments_[next_++]; }
  // The argument after `option`. Failure: "<option> needs a value: <what>".
  Result<std::string_view> ValueOf(std::string_view option, std::string_view what) {
    if (done()) return UsageError(std::string(option) + " needs a value: " + std::string(what));
    // The next argument is taken whatever it looks like: "--workspace --follow" makes "--follow"
    // the folder.
    return Take();
  }

 private:
  std::span<const char* const> arguments_;
  std::size_t next_ = 0;
};

// "--help" or "-h" anywhere: the usage is asked for, and the rest is not judged (a user who asks
// may well have written something wrong).
bool AsksForHelp(std::span<const char* const> arguments) {
  // Option values are searched too, so "--workspace -h" asks for help.
  return std::any_of(arguments.begin(), arguments.end(), [](std::string_view argument) {
    return argument == "--help" || argument == "-h";
  });
}

Error UnknownOption(std::string_view command, std::string_view option) {
  return UsageError(std::string(command) + " has no option " + Quoted(option));
}

// A wait in seconds; `at_least_a_millisecond` refuses one that would give up before any reply.
Result<std::chrono::milliseconds> SecondsOption(ArgumentCursor& cursor, std::string_view option,
                                                bool at_least_a_millisecond) {
  QUARNELO_ASSIGN_OR_RETURN(std::string_view text,
                            cursor.ValueOf(option, "a number of seconds, such as 10 or 1.5"));
  const std::optional<std::chrono::milliseconds> seconds = ParseOptionSeconds(text);
  if (!seconds) {
    return UsageError(std::string(option) + " " + Quoted(text) +
                      " is not a number of seconds: write digits with at most one \".\" (10, 1.5 "
                      "or .5), up to " + std::to_string(kMaxOptionSeconds));
  }
  // Tests the parsed value and not the text: "0.0004" is a valid number, but it is cut to 0 ms and
  // refused here.
  if (at_least_a_millisecond && seconds->count() == 0) {
    return UsageError(std::string(option) + " " + Quoted(text) +
                      " leaves no time to wait, so nothing could arrive in time: give at least "
                      "0.001 seconds");
  }
  return *seconds;
}

// A whole number up to `max`, refused with the range it must lie in.
Result<std::uint64_t> CountOption(ArgumentCursor& cursor, std::string_view option,
                                  std::uint64_t max) {
  QUARNELO_ASSIGN_OR_RETURN(std::string_view text, cursor.ValueOf(option, "a whole number"));
  const std::optional<std::uint64_t> count = ParseOptionCount(text, max);
  if (!count) {
    return UsageError(std::string(option) + " " + Quoted(text) +
                      " is not a whole number from 0 to " + std::to_string(max));
  }
  return *count;
}

Result<std::pair<std::uint32_t, std::uint32_t>> PixelOption(ArgumentCursor& cursor) {
  constexpr std::string_view kOption = "--pixel";
  QUARNELO_ASSIGN_OR_RETURN(std::string_view text,
                            cursor.ValueOf(kOption, "<x>,<y>, such as 400,300"));
  const std::size_t comma = text.find(',');
  // Without a comma this reads the whole text and y stays empty, so "400" is refused. In
  // "400,300,5" the second part is "300,5", whose comma is not a digit, so that is refused as
  // well.
  const std::optional<std::uint64_t> x = ParseOptionCount(text.substr(0, comma), UINT32_MAX);
  const std::optional<std::uint64_t> y =
      comma == std::string_view::npos ? std::nullopt
                                      : ParseOptionCount(text.substr(comma + 1), UINT32_MAX);
  if (!x || !y) {
    return UsageError(std::string(kOption) + " " + Quoted(text) +
                      " is not <x>,<y>: write two whole numbers joined by a comma, such as 400,300");
  }
  // Both values were limited to UINT32_MAX when parsed, so the casts lose nothing.
  return std::pair{static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)};
}

// `folder` ends the sentence with the command's own verb, such as "works on".
Error NoWorkspace(std::string_view command, std::string_view folder) {
  return UsageError(std::string(command) + " needs --workspace <dir>: the folder the engine " +
                    std::string(folder));
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseOptionSeconds(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  // The test for npos matters: npos + 1 wraps to 0, so "10" would have itself as its fraction and
  // be read as 10.1 seconds.
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Refuses an empty text and a lone ".", while ".5" and "2." go on with one side empty.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    std::optional<std::uint64_t> parsed = ParseOptionCount(whole, kMaxOptionSeconds);
    if (!parsed) return std::nullopt;
    seconds = *parsed;
  }
  std::uint64_t millis = 0;
  // Every digit is checked though only the first three count, so "1.2345x" is refused and "1.2345"
  // gives 234 ms beyond the second. A second dot fails here too.
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    if (!IsDigit(fraction[i])) return std::nullopt;
    if (i < 3) millis = millis * 10 + static_cast<std::uint64_t>(fraction[i] - '0');
  }
  // Scales a short fraction to milliseconds: ".5" goes from 5 to 500, and "1.05" from 5 to 50,
  // making 1050 ms in total.
  for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;
  // The whole part alone may equal the maximum, so anything above it has to be caught here. A
  // fraction below one millisecond has already been dropped and passes.
  if (seconds == kMaxOptionSeconds && millis > 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + millis));
}

std::optional<std::uint64_t> ParseOptionCount(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // With a `max` of 255 and 25 read so far, a 5 passes because (255 - 5) / 10 is 25, but a 6 is
    // refused because (255 - 6) / 10 is 24. Leading zeros are accepted: "007" is 7.
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit <= max, without wrapping when max is below the digit.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<PayloadOptions> ParsePayloadArguments(std::span<const char* const> arguments) {
  PayloadOptions options;
  if (AsksForHelp(arguments)) {
    options.help = true;
    return options;
  }
  // The loop has no step of its own; Take and ValueOf advance the cursor.
  for (ArgumentCursor cursor(arguments); !cursor.done();) {
    const std::string_view option = cursor.Take();
    if (option == "--workspace") {
      QUARNELO_ASSIGN_OR_RETURN(options.workspace, cursor.ValueOf(option, "a folder"));
    } else if (option == "--protocol-major") {
      QUARNELO_ASSIGN_OR_RETURN(const std::uint64_t major, CountOption(cursor, option, UINT32_MAX));
      options.protocol_major = static_cast<std::uint32_t>(major);
    } else {
      return UnknownOption("payload", option);
    }
  }
  // An empty value, as in --workspace "", counts as a missing option.
  if (options.workspace.empty()) return NoWorkspace("payload", "will work on");
  return options;
}

Result<ConnectOptions> ParseConnectArguments(std::span<const char* const> arguments) {
  ConnectOptions options;
  if (AsksForHelp(arguments)) {
    options.help = true;
    return options;
  }
  // Needed because "--watch 0" leaves the same value as the default, and it still must not be
  // combined with --follow.
  bool watch_given = false;
  for (ArgumentCursor cursor(arguments); !cursor.done();) {
    const std::string_view option = cursor.Take();
    if (option == "--shutdown") {
      options.shutdown = true;
    } else if (option == "--follow") {
      options.follow = true;
    } else if (option == "--workspace") {
      QUARNELO_ASSIGN_OR_RETURN(options.workspace, cursor.ValueOf(option, "a folder"));
    } else if (option == "--watch") {
      // Zero is allowed here, unlike for --timeout: it means that no time is spent watching.
      QUARNELO_ASSIGN_OR_RETURN(options.watch, SecondsOption(cursor, option, false));
      watch_given = true;
    } else if (option == "--timeout") {
      QUARNELO_ASSIGN_OR_RETURN(options.reply_timeout, SecondsOption(cursor, option, true));
    } else if (option.starts_with("--")) {
      return UnknownOption("connect", option);
    } else {
      // Whatever does not start with "--" is read as a request, so a mistyped "-x" is reported as
      // bad JSON and not as an unknown option.
      Result<control::v1::Request> request = ParseRequestJson(option);
      if (request.failed()) {
        // Requests are numbered from 1: with two already stored, the failing one is "request 3".
        // The parser's code is kept, so it stays distinct from "shell.usage".
        return Error(request.error().code,
                     "request " + std::to_string(options.requests.size() + 1) + ": " +
                         request.error().message,
                     request.error().win32);
      }
      options.requests.push_back(std::move(request).value());
    }
  }
  // Checked after the loop so that the conflict is found whichever of the two comes first.
  if (watch_given && options.follow) {
    return UsageError(
        "--watch and --follow exclude each other: --watch prints events for a number of seconds, "
        "--follow until Ctrl-C or until the engine ends; give one of them");
  }
  if (options.workspace.empty()) return NoWorkspace("connect", "works on");
  return options;
}

Result<TextureOptions> ParseTextureArguments(std::span<const char* const> arguments) {
  TextureOptions options;
  if (AsksForHelp(arguments)) {
    options.help = true;
    return options;
  }
  for (ArgumentCursor cursor(arguments); !cursor.done();) {
    const std::string_view option = cursor.Take();
    if (option == "--pixel") {
      // Each use adds a new pair at the end, so the pixels keep their command-line order and
      // duplicates stay.
      QUARNELO_ASSIGN_OR_RETURN(options.pixels.emplace_back(), PixelOption(cursor));
    } else if (option == "--min-frame") {
      QUARNELO_ASSIGN_OR_RETURN(options.min_frame, CountOption(cursor, option, UINT64_MAX));
    } else if (option == "--timeout") {
      QUARNELO_ASSIGN_OR_RETURN(options.timeout, SecondsOption(cursor, option, true));
    } else if (option.starts_with("--")) {
      return UnknownOption("texture", option);
    } else if (!options.name.empty()) {
      // Names both texts, since the extra one is often a stray word or an option written without
      // its dashes.
      return UsageError("texture reads one texture, but " + Quoted(option) +
                        " names a second one after " + Quoted(options.name));
    } else {
      options.name = option;
    }
  }
  // Also reached when the only name given was an empty argument, which leaves `name` as it was.
  if (options.name.empty()) {
    return UsageError(
        "texture needs the name of a shared texture as the engine reports it, such as "
        "'Local\\ZorviQuarnelo.preview.<id>'");
  }
  return options;
}

}  // namespace quarnelo::shell
