/*
 * Builds the engine's bootstrap payload, hands it over through an inherited pipe or a file, and
 * runs the engine as a child process. The caller joins the two halves: text from
 * MakeBootstrapPayload goes either to WriteBootstrapFile or into LaunchOptions for Launch. Launch
 * prepares descriptors, arguments and environment before the fork, ExecChild applies the options
 * in the child, and a status pipe reports whether the exec worked. From then on pid_ carries
 * ownership of the child: it is positive until Wait reaps the child or a move passes it on.
 */
#include "quarnelo-shell/shell_support.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bootstrap.h"
#include "core/clock.h"
#include "platform/posix.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quarnelo::shell {
namespace {

// Room for the largest payload tests write, so the whole payload is in the pipe before the fork.
constexpr int kHandoffPipeBytes = 1 << 20;

// Copies the inherited entries that no override names, then appends the overrides. Matching on the
// name plus "=" keeps similar names apart: an override of PATH drops "PATH=/bin" but keeps
// "PATHS=x".
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      replaced = replaced || text.starts_with(name + "=");
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers refer to the strings' own buffers, so `texts` must outlive the result and stay
// unmodified. The closing null is the terminator execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Fills a pipe with the payload and closes its write end; the read end is returned.
Result<platform::UniqueFd> HandoffPipe(std::string_view payload) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return LastWin32Error("shell.launch", "Could not make a pipe");
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETPIPE_SZ, kHandoffPipeBytes);
  // Nothing reads the pipe yet, so a payload beyond its capacity would block here.
  QUARNELO_TRY(platform::WriteAll(write_end.get(), payload, "shell.launch",
                                  "Could not write the payload into the pipe"));
  return read_end;
}

Result<platform::UniqueFd> OpenOutput(const std::optional<std::filesystem::path>& file) {
  // With no file the descriptor stays empty, and ExecChild leaves that stream as inherited.
  if (!file) return platform::UniqueFd();
  return platform::OpenFile(file->string(), O_WRONLY | O_CREAT | O_TRUNC, 0600, "shell.launch",
                            "Could not open an output file");
}

// Makes socket(2) fail with EACCES from now on in the calling process and what it executes.
void DenySockets() {
  // System call numbers differ by architecture, so the filter compares the architecture first: a
  // match skips one instruction, past the first allow. Then the number of socket falls through to
  // the EACCES return, and other numbers skip it to the last allow.
  static sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // An unprivileged process may install a filter only once no_new_privs is set, hence the order of
  // the two calls below.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(pid_t launcher, int handoff, int out, int err, int status_write,
                            const LaunchOptions& options, char** argv, char** envp) {
  // A launcher that is killed (a test at its time limit) would otherwise leave the engine running
  // for good, spending a core the programs after it need. The check after the request catches a
  // launcher that ended before it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) ::_exit(127);
  // The pipe was made close-on-exec; clearing the flag keeps it open in the engine under the
  // number already in its arguments.
  if (handoff >= 0) ::fcntl(handoff, F_SETFD, 0);
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  // A blocked-signal mask survives both fork and exec, so the engine would otherwise start with
  // whatever the launching thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.max_open_files) {
    const rlimit limit{*options.max_open_files, *options.max_open_files};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.max_file_size) {
    const rlimit limit{*options.max_file_size, *options.max_file_size};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  }
  if (options.deny_sockets) DenySockets();
  ::execve(argv[0], argv, envp);
  // Reached only when execve fails. On success the close-on-exec status descriptor closes with
  // nothing written.
  const int error = errno;
  (void)!::write(status_write, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Result<Bytes> NewSessionToken() { return RandomBytes(32); }

Result<std::string> MakeBootstrapPayload(const PayloadSpec& spec) {
  Result<Bytes> blob =
      DpapiProtect(spec.session_token, kSessionTokenDescription, BootstrapEntropy());
  if (blob.failed()) return std::move(blob).error();
  nlohmann::json payload = {
      {"schema_version", 1},
      {"workspace_id", spec.workspace_id},
      {"workspace_path", spec.workspace_path},
      {"protocol_major", spec.protocol_major},
      {"protocol_minor", spec.protocol_minor},
      {"session_token_dpapi_base64", Base64Encode(*blob)},
      {"created_at_unix_ms", UnixMilliseconds()},
  };
  // The replace handler substitutes invalid UTF-8, for example in a workspace path, where the
  // default handler would throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::filesystem::path> WriteBootstrapFile(const std::filesystem::path& runtime_dir,
                                                 std::string_view payload) {
  Result<Bytes> random = RandomBytes(16);
  if (random.failed()) return std::move(random).error();
  const std::filesystem::path path = runtime_dir / ("bootstrap-" + HexEncode(*random) + ".json");
  QUARNELO_TRY(platform::WriteFileAtomically(path.string(), payload, 0600, "shell.payload_file",
                                             "Could not write the bootstrap payload file"));
  return path;
}

Result<EngineProcess> EngineProcess::Launch(const LaunchOptions& options) {
  platform::UniqueFd handoff;
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  if (options.handle_payload) {
    QUARNELO_ASSIGN_OR_RETURN(handoff, HandoffPipe(*options.handle_payload));
    args.emplace_back("--bootstrap-handle");
    // Fork keeps descriptor numbers, so the parent's number is valid in the child too.
    args.push_back(std::to_string(handoff.get()));
  }
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd out, OpenOutput(options.stdout_file));
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd err, OpenOutput(options.stderr_file));
  // Built before the fork because allocating memory is not async-signal-safe.
  std::vector<std::string> env = BuildEnvironment(options.environment);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return LastWin32Error("shell.launch", "Could not make a pipe");
  }
  platform::UniqueFd status_read(status_pipe[0]);
  platform::UniqueFd status_write(status_pipe[1]);
  // Taken before the fork so the child can compare it with getppid and notice a parent that has
  // already gone.
  const pid_t launcher = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return LastWin32Error("shell.launch", "Could not fork");
  if (pid == 0) {
    ExecChild(launcher, handoff.get(), out.get(), err.get(), status_write.get(), options,
              argv.data(), envp.data());
  }
  // While the parent held this end, the read below would never see end of file after a successful
  // exec.
  status_write.reset();
  EngineProcess process(pid);
  int exec_error = 0;
  const ssize_t n = platform::RetryEintr(
      [&] { return ::read(status_read.get(), &exec_error, sizeof exec_error); });
  // A full int is the errno of a failed exec; end of file gives 0 bytes instead. Waiting reaps the
  // failed child.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    (void)process.Wait(std::chrono::seconds(5));
    return Win32Error(static_cast<std::uint32_t>(exec_error), "shell.launch",
                      "Could not execute the engine program");
  }
  return process;
}

// A child still held is killed and reaped before the other's pid is taken over; `other` is left
// with -1, so its destructor does nothing.
EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(5));
    }
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
}

// The pid check matters because kill with -1 would signal every process the caller may signal.
bool EngineProcess::Signal(int signal_number) const {
  return pid_ > 0 && ::kill(pid_, signal_number) == 0;
}

// Polls every 10 ms without blocking in waitpid. The status is checked before the deadline, so a
// zero timeout still collects a child that has ended. A child ended by SIGKILL (9) yields 137.
std::optional<int> EngineProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = platform::RetryEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (done == pid_) {
      // Once reaped, the number may be reused by the system, so it must not be signalled or waited
      // for again.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quarnelo::shell
