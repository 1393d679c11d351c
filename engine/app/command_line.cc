/*
 * Turns argv into an EngineCommandLine record, or into a "cli." error at the first argument it
 * cannot accept. ParseCommandLine walks left to right, sets plain flags itself and hands options
 * with a value to ApplyValue. The bootstrap rule is checked only after the walk, so the order of
 * options does not affect it. Numbers go through ParseUnsignedDecimal, while the log level stays
 * plain text until ParseLogLevel maps it.
 */
#include "app/command_line.h"

#include <limits>
#include <string>

#include "core/text.h"

namespace quarnelo {
namespace {

// Option names here repeat those matched in TakesValue and ParseCommandLine, and the exit codes
// repeat the kExit constants of the header; nothing ties them together, so change them as one.
constexpr std::string_view kUsage =
    "quarnelo-engine - Zorvi Quarnelo native engine (Gate 0)\n"
    "\n"
    "Usage:\n"
    "  quarnelo-engine --bootstrap-handle <value> [options]\n"
    "  quarnelo-engine --bootstrap-file <path> [options]\n"
    "\n"
    "Required (exactly one):\n"
    "  --bootstrap-handle <n>    Inherited handle carrying the one-time handoff. This is\n"
    "                            what the desktop shell uses: the session token never\n"
    "                            touches disk. The handle value is not a secret.\n"
    "  --bootstrap-file <path>   One-time handoff file written by a test harness or by\n"
    "                            the QA script. It carries the user-protected session\n"
    "                            token and is deleted as soon as it has been read.\n"
    "\n"
    "Options:\n"
    "  --workspace <path>        Workspace directory. Defaults to the default workspace\n"
    "                            under ~/.local/share/ZorviQuarnelo/workspaces/default.\n"
    "  --managed-kiv             Managed Kiv launch: boot inert for the Zorvi Utility Kiv.\n"
    "                            Requires an explicit --workspace (the default is refused),\n"
    "                            keeps the database inside that workspace, defers audio\n"
    "                            capture until the first StartPreview, and leaves the\n"
    "                            remote-control listener stopped until an explicit Apply.\n"
    "  --log-level <level>       trace | debug | info | warn | error. Default: info.\n"
    "  --log-to-stderr           Also write log records to stderr (development only).\n"
    "  --heartbeat-interval <ms> Override the 1000 ms heartbeat cadence (tests only).\n"
    "  --help                    Show this text.\n"
    "\n"
    "Exit codes:\n"
    "  0   clean shutdown          10  another engine owns this workspace\n"
    "  11  invalid arguments       12  bootstrap failure\n"
    "  13  workspace failure       14  database failure\n"
    "  15  IPC failure             16  internal failure\n";

// Spells out the white space of the C locale, so the result depends neither on the process locale
// nor on the sign of char.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Error CliError(std::string code, std::string message) {
  return Error(std::move(code), std::move(message), 0);
}

// What an option does with its value (or alone); returns an error for a bad value.
Status ApplyValue(EngineCommandLine& line, std::string_view option, std::string_view value) {
  // Receives the result of whichever numeric option is being applied; the record is assigned only
  // after a successful conversion.
  std::uint64_t number = 0;
  if (option == "--bootstrap-file") {
    line.bootstrap_file = std::string(value);
  } else if (option == "--workspace") {
    line.workspace = std::string(value);
  } else if (option == "--log-level") {
    line.log_level = std::string(value);
  } else if (option == "--bootstrap-handle") {
    if (!ParseUnsignedDecimal(value, 64, &number)) {
      return CliError("cli.invalid_value", "The bootstrap handle must be a number");
    }
    line.bootstrap_handle = number;
  } else if (option == "--heartbeat-interval") {
    if (!ParseUnsignedDecimal(value, 32, &number)) {
      return CliError("cli.invalid_value", "The heartbeat interval must be a number");
    }
    // The cast loses nothing, because the 32-bit conversion above has already refused larger
    // values.
    line.heartbeat_interval_ms = static_cast<std::uint32_t>(number);
  }
  return {};
}

// Must name the same options as the branches of ApplyValue: one listed only here would swallow its
// value without effect, one handled only there would be reported as unknown.
bool TakesValue(std::string_view option) {
  return option == "--bootstrap-file" || option == "--bootstrap-handle" ||
         option == "--workspace" || option == "--log-level" || option == "--heartbeat-interval";
}

// Works on stored values, not on which options were seen: "--bootstrap-handle 0" or an empty file
// path counts as absent and ends in "cli.missing_bootstrap".
Status CheckBootstrapRule(const EngineCommandLine& line) {
  if (!line.bootstrap_file.empty() && line.bootstrap_handle != 0) {
    return CliError("cli.conflicting_bootstrap",
                    "--bootstrap-handle and --bootstrap-file are mutually exclusive");
  }
  if (line.bootstrap_file.empty() && line.bootstrap_handle == 0) {
    return CliError("cli.missing_bootstrap",
                    "one of --bootstrap-handle or --bootstrap-file is required; the engine is "
                    "launched by the desktop shell");
  }
  return {};
}

}  // namespace

bool ParseUnsignedDecimal(std::string_view text, unsigned bits, std::uint64_t* value) {
  // A shift by 64 would be undefined, so the full width takes its maximum from numeric_limits.
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first_digit = i;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so magnitude itself cannot wrap. With 32 bits, 429496729 followed
    // by 5 passes, since (4294967295 - 5) / 10 is 429496729; followed by 6 the limit drops to
    // 429496728 and overflow is set for good.
    if (magnitude > (max - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  // Text after the digits is not an error: "12ab" yields 12, while "ab" or a lone "-" fails here.
  // *value is left untouched on failure.
  if (i == first_digit || overflow) return false;
  // The C conversions negate in the result's own width: "-1" is the width's maximum.
  *value = negative ? (~magnitude + 1) & max : magnitude;
  return true;
}

Result<EngineCommandLine> ParseCommandLine(int argc, const char* const* argv) {
  EngineCommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    // Returns before the bootstrap rule runs, so help works without a handle or file; a bad
    // argument placed earlier still wins with its error.
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      line.help = true;
      return line;
    }
    if (arg == "--managed-kiv") {
      line.managed = true;
    } else if (arg == "--log-to-stderr") {
      line.log_to_stderr = true;
    } else if (TakesValue(arg)) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        return CliError("cli.missing_value", "Missing value for " + std::string(arg));
      }
      // Stepping i past the value keeps it from being read as an option, so "--workspace --help"
      // names a workspace. A repeated option overwrites the earlier value.
      Status applied = ApplyValue(line, arg, argv[++i]);
      if (applied.failed()) return std::move(applied).error();
    } else {
      return CliError("cli.unknown_argument", "An unrecognised command-line argument was given");
    }
  }
  Status rule = CheckBootstrapRule(line);
  if (rule.failed()) return std::move(rule).error();
  return line;
}

std::string_view UsageText() { return kUsage; }

int ParseLogLevel(std::string_view level) {
  const std::string lower = ToLowerAscii(level);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  // "info" shares this fallback with unknown words, so a mistyped level gives no error.
  return 2;
}

}  // namespace quarnelo
