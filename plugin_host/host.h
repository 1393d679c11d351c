// The plug-in host: runs one video-filter plug-in in a process of its own, on the frames the
// engine exchanges with it (plugin/exchange.h), and reports only through the exchange header, the
// response event and its exit code (plus one line on standard error for a bad command line).
//
// Descriptors, as the engine passes them: the mapping (a sealed memfd), the request and response
// eventfds, and a pidfd of the engine, given on the command line by number.
//
// Single-threaded; keeps no log, reads no configuration, never calls setlocale (the plug-in's
// number parsing relies on the "C" locale).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/exchange.h"

namespace quarnelo::plugin_host {

// Exit codes.
inline constexpr int kExitNormal = 0;           // stop requested, or the engine ended
inline constexpr int kExitInvalidArguments = 64;
inline constexpr int kExitBadMapping = 65;      // mapping failed or header invalid
inline constexpr int kExitLoadFailed = 66;      // load, exports, ABI, descriptor or id
inline constexpr int kExitCreateFailed = 67;
inline constexpr int kExitWaitFailed = 68;      // waiting for the engine failed, or a bad event
inline constexpr int kExitFrameFailed = 69;     // a frame failed, or destroy threw

struct HostArguments {
  std::string plugin_path;
  std::uint64_t mapping = 0;
  std::uint64_t request = 0;
  std::uint64_t response = 0;
  std::uint64_t parent = 0;
};

// A whole decimal number from 1 to INT_MAX (a descriptor number); 0 for anything else.
[[nodiscard]] std::uint64_t ParseHandleValue(std::string_view text);

// Exactly the five options with their values, in any order (a repeated option overwrites), ten
// arguments after the program name, a non-empty path and four non-zero descriptors; false
// otherwise.
[[nodiscard]] bool ParseHostArguments(const std::vector<std::string>& argv, HostArguments& out);

// Clears error_text, copies at most 511 bytes of `text`, sets error_length to that count, and
// only then stores `state`.
void WriteHostError(plugin::PluginExchangeHeader& header, std::uint32_t state, std::string_view text);

// The plug-in's text (its 512-byte buffer up to the first NUL) when it wrote one, else `fallback`.
[[nodiscard]] std::string_view SelectPluginErrorText(const char (&buffer)[512], std::string_view fallback);

// The whole program after argument parsing; returns the exit code.
[[nodiscard]] int RunHost(const HostArguments& arguments);

}  // namespace quarnelo::plugin_host
