// What a desktop shell does around the engine, for tests and development: make a session token,
// write a bootstrap payload (inline for an inherited descriptor, or as a payload file in the
// runtime folder), and launch and supervise an engine process.
//
// This is test and development tooling, not part of the engine program.
//
// Thread-safety: free functions are stateless. An EngineProcess is used by one thread at a time;
// Launch forks, so it calls only async-signal-safe functions in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace quarnelo::shell {

// 32 random bytes.
[[nodiscard]] Result<Bytes> NewSessionToken();

struct PayloadSpec {
  std::string workspace_id;
  std::string workspace_path;
  std::uint32_t protocol_major = 1;
  std::uint32_t protocol_minor = 19;
  Bytes session_token;  // plaintext; protected for the current user into the payload
};

// The compact JSON payload the engine expects, with the token protected for the current user
// (the engine's bootstrap entropy) and the current time as "created_at_unix_ms". Failure: the
// protection error.
[[nodiscard]] Result<std::string> MakeBootstrapPayload(const PayloadSpec& spec);

// Writes `payload` as "bootstrap-<32 hex>.json" in `runtime_dir` (mode 0600, through a ".tmp"
// sibling renamed over the final name). Success: the file's path.
[[nodiscard]] Result<std::filesystem::path> WriteBootstrapFile(
    const std::filesystem::path& runtime_dir, std::string_view payload);

struct LaunchOptions {
  std::string program;                 // path of quarnelo-engine
  std::vector<std::string> arguments;  // after the program name
  // Environment entries set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // When set, the payload is written into a pipe whose read end the child inherits, and
  // "--bootstrap-handle <fd>" is appended to the arguments.
  std::optional<std::string> handle_payload;
  // When set, the child's stdout and stderr go to these files (created or truncated).
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // When set, the child's limit of open file descriptors (RLIMIT_NOFILE), for fault injection.
  std::optional<std::uint64_t> max_open_files;
  // When set, the child's file-size limit (RLIMIT_FSIZE) with SIGXFSZ ignored, so writes past it
  // fail with EFBIG: for fault injection into recordings.
  std::optional<std::uint64_t> max_file_size;
  // When set, socket(2) fails with EACCES in the child (a seccomp filter), for fault injection
  // into the control channel's start.
  bool deny_sockets = false;
};

// A launched engine. The destructor kills (SIGKILL) and reaps a child still running. The child
// is also killed when the thread that launched it ends (PR_SET_PDEATHSIG), so a launcher that is
// itself killed leaves no engine behind: launch from a thread that outlives the engine.
class EngineProcess {
 public:
  // Forks and executes the program. Success: the running child. Failure: "shell.launch" with
  // errno (of pipe, fork or the child's exec).
  [[nodiscard]] static Result<EngineProcess> Launch(const LaunchOptions& options);

  EngineProcess(EngineProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  EngineProcess& operator=(EngineProcess&& other) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Sends a signal to the child. False when it has been reaped already or kill fails.
  bool Signal(int signal_number) const;
  // Waits for the child to end, up to `timeout`. Its exit code, or 128 + the signal that ended
  // it; nullopt when it still runs after the timeout.
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  explicit EngineProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped
};

}  // namespace quarnelo::shell
