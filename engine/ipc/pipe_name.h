// The control pipe's name: "\\.\pipe\ZorviQuarnelo.<workspace id>.<instance id>.control". A
// client computes it from what the shell already knows.
//
// On this platform the pipe is an abstract-namespace local stream socket whose name is the pipe
// name without its "\\.\pipe\" prefix. Everything that reports or publishes the pipe name keeps
// the full text; ControlSocketName is the one place where a name becomes a socket address, used
// by the server, the tests and the tools alike.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnelo::ipc {

// The local named-pipe namespace prefix: two backslashes, a dot, a backslash, "pipe", a backslash.
inline constexpr std::u16string_view kPipeNamePrefix = u"\\\\.\\pipe\\";

// Prefix, "ZorviQuarnelo", ".", workspace id, ".", instance id, ".control". Nothing is escaped
// or validated. Cannot fail.
[[nodiscard]] std::u16string BuildControlPipeName(std::string_view workspace_id,
                                                  std::string_view engine_instance_id);

// The abstract socket name (UTF-8) of a pipe name: the name without the prefix; a name without
// the prefix is used whole.
[[nodiscard]] std::string ControlSocketName(std::u16string_view pipe_name);
[[nodiscard]] std::string ControlSocketName(std::string_view utf8_pipe_name);

}  // namespace quarnelo::ipc
