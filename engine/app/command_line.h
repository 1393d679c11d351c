// The engine program's command line: the parsed record, its parser, the usage text printed for
// --help and argument errors, and the mapping of --log-level to the logger's level number.
//
// Thread-safety: pure functions over their arguments; the record is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo {

// Filled only by ParseCommandLine; read by main and by EngineApplication's start-up.
// Paths are the UTF-8 (byte) text given on the command line.
struct EngineCommandLine {
  std::string bootstrap_file;               // --bootstrap-file <path>; empty when absent
  std::uint64_t bootstrap_handle = 0;       // --bootstrap-handle <fd>; 0 means absent
  std::string workspace;                    // --workspace <path>; empty: the default workspace
  bool managed = false;                     // --managed-kiv
  std::string log_level = "info";           // --log-level, validated later by ParseLogLevel
  bool log_to_stderr = false;               // --log-to-stderr
  bool help = false;                        // --help, -h, /?
  std::uint32_t heartbeat_interval_ms = 0;  // --heartbeat-interval; 0: the publisher's 1000 ms
};

// Process exit codes: the shell reads them to learn why the engine ended.
inline constexpr int kExitClean = 0;
inline constexpr int kExitAlreadyRunning = 10;
inline constexpr int kExitInvalidArguments = 11;
inline constexpr int kExitBootstrapFailure = 12;
inline constexpr int kExitWorkspaceFailure = 13;
inline constexpr int kExitDatabaseFailure = 14;
inline constexpr int kExitIpcFailure = 15;
inline constexpr int kExitInternalFailure = 16;

// Parses argv[1..argc-1]. Options are matched whole and case-sensitively; an option with a value
// consumes the next argument whatever it looks like. "--help", "-h" or "/?" stops parsing at once
// and returns what was parsed so far with `help` set. Success: the record. Failure: one of the
// "cli." errors (win32 0); nothing else is touched.
[[nodiscard]] Result<EngineCommandLine> ParseCommandLine(int argc, const char* const* argv);

// The usage text, byte for byte; it ends with a newline.
[[nodiscard]] std::string_view UsageText();

// Logger level number for a --log-level text, compared after ASCII lower-casing: "trace" 0,
// "debug" 1, "warn" 3, "error" 4; anything else, "info" and unknown words included, 2.
[[nodiscard]] int ParseLogLevel(std::string_view level);

// The standard C decimal conversions as the shell's platform performs them, for a result of
// `bits` (32 or 64) bits: leading white space and one sign are accepted, conversion stops at the
// first non-digit, a minus sign negates modulo 2^bits, and a magnitude above the width's maximum
// is out of range. Returns false when there are no digits or the value is out of range.
[[nodiscard]] bool ParseUnsignedDecimal(std::string_view text, unsigned bits, std::uint64_t* value);

}  // namespace quarnelo
