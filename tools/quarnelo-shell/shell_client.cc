/*
 * Finds the engine that serves a workspace, establishes that it is that engine, and only then
 * sends it the session token. ConnectToWorkspace fixes the order: descriptor, process check,
 * connect with a second process check, token recovery, hello. AwaitServerHello has to be the first
 * receive after that, because it takes the next envelope as the answer and compares it with the
 * descriptor and hello id kept in the client. From then on Send and Receive only pass requests and
 * envelopes through the connection.
 */
#include "quarnelo-shell/shell_client.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/workspace.h"

namespace quarnelo::shell {
namespace {

namespace control = quarnelo::control::v1;
namespace fs = std::filesystem;

constexpr std::uint64_t kUnitsPerSecond = 10'000'000;  // of a creation time

// Keeps the descriptor with the file it came from, because later failures name that file to the
// user.
struct FoundDescriptor {
  RuntimeDescriptor descriptor;
  fs::path path;  // absolute
};

// Makes a path fit for messages. "." and ".." are folded by text alone, so symbolic links are not
// followed. When the working directory cannot be determined the path comes back as given, which
// may be relative.
fs::path Absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

// The workspace's descriptor, read where the engine publishes it; nothing is created on the way.
Result<FoundDescriptor> FindDescriptor(const fs::path& workspace) {
  QUARNELO_ASSIGN_OR_RETURN(AppPaths paths, ResolveAppPaths("ZorviQuarnelo"));
  QUARNELO_ASSIGN_OR_RETURN(ResolvedWorkspace resolved, ResolveWorkspace(workspace));
  const fs::path path = Absolute(RuntimeDescriptorPath(paths, resolved.workspace_id));
  Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(path.string());
  if (descriptor.ok()) return FoundDescriptor{std::move(descriptor).value(), path};
  Error error = std::move(descriptor).error();
  // Only a missing file gets the advice to start the engine. A descriptor that exists but cannot
  // be read keeps its own error unchanged.
  if (error.code == "descriptor.not_found") {
    error.message += ": nothing at " + path.string() + " under the data root " +
                     Absolute(paths.root.parent_path()).string() +
                     ". Start the engine on this workspace first, or set QUARNELO_DATA_ROOT to the "
                     "data root the engine runs with.";
  }
  return error;
}

// "The engine that published this descriptor is no longer running", why (`detail`, a sentence)
// and what to do.
Error EngineGone(std::string code, std::uint32_t error_number, const std::string& detail,
                 const fs::path& path) {
  // `error_number` is an errno value such as ESRCH, or 0 when the mismatch came from an answer and
  // not from a system call.
  return Win32Error(error_number, std::move(code),
                    "The engine that published this descriptor is no longer running. " + detail +
                        " Start the engine on this workspace again; its descriptor then replaces " +
                        path.string() + ".");
}

// Step 1: the process the descriptor names still runs. Its creation time is compared below the
// second only (see the header: a clock step moves it by whole seconds). Failure:
// "shell.engine_gone".
Status CheckEngineRuns(const RuntimeDescriptor& descriptor, const fs::path& path) {
  const std::string process = "It names process " + std::to_string(descriptor.pid);
  Result<ProcessIdentity> live = OpenProcessById(descriptor.pid);
  if (live.failed()) {
    const Error& error = live.error();
    // The default sentence is for "process.not_found" with a nonzero error number; the same code
    // with 0 means the process has ended. Any other lookup failure is also reported as engine
    // gone, so a process that cannot be examined never counts as the engine.
    std::string detail = process + ", and no process has that id now.";
    if (error.code == "process.not_found" && error.win32 == 0) detail = process + ", which has ended.";
    if (error.code != "process.not_found") detail = process + ", which cannot be looked at: " + error.message + ".";
    return EngineGone("shell.engine_gone", ESRCH, detail, path);
  }
  // Creation times count units of 100 ns, so the remainder is the part below one second. Stored
  // 5'001'230'000 and live 5'031'230'000 differ by three whole seconds, yet both leave 1'230'000
  // and match.
  if (live->creation_time_100ns % kUnitsPerSecond ==
      descriptor.process_creation_time_100ns % kUnitsPerSecond) {
    return {};
  }
  return EngineGone("shell.engine_gone", ESRCH,
                    process + " started at " + FormatIso8601Utc(descriptor.process_start_unix_ms) +
                        ", but the process with that id now started at " +
                        FormatIso8601Utc(live->StartUnixMilliseconds()) + ": a later process got the id.",
                    path);
}

// Step 2: connects, then checks who holds the socket and that the engine still runs.
Result<client::ControlClient> ConnectToEngine(const FoundDescriptor& found) {
  // The peer must have this process's effective user id as well as the descriptor's pid.
  const client::ExpectedServer engine{found.descriptor.pid, static_cast<std::uint32_t>(::geteuid())};
  Result<client::ControlClient> connection =
      client::ControlClient::Connect(found.descriptor.pipe_name, engine, "shell");
  if (connection.failed()) {
    Error error = std::move(connection).error();
    // Only a wrong peer is reworded as an engine that is gone. Other connect errors keep their own
    // text and code.
    if (error.code != "shell.peer_mismatch") return error;
    return EngineGone(std::move(error.code), error.win32, error.message, found.path);
  }
  // The peer check compares pid and user only. A later process of the same user that was given the
  // pid would pass it, so the creation time is compared again now that the connection exists.
  QUARNELO_TRY(CheckEngineRuns(found.descriptor, found.path));
  return connection;
}

// The hello for `descriptor`'s engine; takes the token, and wipes its copy once in the request.
control::Request Hello(const RuntimeDescriptor& descriptor, Bytes token) {
  client::HelloOptions options;
  options.workspace_id = descriptor.workspace_id;
  options.session_token = std::move(token);
  options.client_app_version = "quarnelo-shell 0.1.0";
  options.client_instance_id = "quarnelo-shell";
  control::Request request = client::HelloRequest(options);
  // Has to come after HelloRequest, which reads the token from `options`. The returned request
  // still holds the token, and the caller overwrites it there after sending.
  SecureWipe(options.session_token.data(), options.session_token.size());
  return request;
}

// Text the other end chose, quoted as JSON so that no control character reaches the terminal.
std::string Quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<ShellClient> ShellClient::ConnectToWorkspace(const fs::path& workspace) {
  QUARNELO_ASSIGN_OR_RETURN(FoundDescriptor found, FindDescriptor(workspace));
  // Checked before connecting too, so that an engine that has ended is reported as such and no
  // connection is tried.
  QUARNELO_TRY(CheckEngineRuns(found.descriptor, found.path));
  QUARNELO_ASSIGN_OR_RETURN(client::ControlClient connection, ConnectToEngine(found));
  // The token is recovered only after both engine checks, so a failure before this point never
  // brings it into memory in the clear.
  QUARNELO_ASSIGN_OR_RETURN(
      Bytes token, DpapiUnprotect(found.descriptor.session_token, AsBytes(RuntimeDescriptorEntropy())));
  // `found` is moved from here; the code below has to use the descriptor held by `shell`.
  ShellClient shell(std::move(connection), std::move(found.descriptor), std::move(found.path));
  control::Request hello = Hello(shell.descriptor_, std::move(token));
  Result<std::string> sent = shell.Send(hello);
  // Comes before the test of `sent`, so the token is overwritten after a failed send too. The
  // request cannot serve as a hello again.
  hello.mutable_client_hello()->mutable_session_token()->assign(32, '\0');
  if (sent.failed()) return std::move(sent).error();
  shell.hello_id_ = std::move(sent).value();
  return shell;
}

Result<control::Envelope> ShellClient::AwaitServerHello(std::chrono::milliseconds wait) {
  // A failed receive, such as a timeout, returns here without closing the connection. An event
  // that arrives ahead of the reply is not skipped: it counts as a wrong answer below.
  QUARNELO_ASSIGN_OR_RETURN(control::Envelope envelope, Receive(wait));
  std::string detail;
  if (!envelope.has_response() || !envelope.response().has_server_hello() ||
      envelope.correlation_id() != hello_id_) {
    detail = "The process holding its control socket did not answer the hello with a ServerHello.";
  } else if (const control::ServerHello& hello = envelope.response().server_hello();
             hello.engine_instance_id() != descriptor_.engine_instance_id || hello.pid() != descriptor_.pid) {
    detail = "The process holding its control socket answered as engine instance " +
             Quoted(hello.engine_instance_id()) + ", process " + std::to_string(hello.pid()) +
             ", not as instance " + Quoted(descriptor_.engine_instance_id) + ", process " +
             std::to_string(descriptor_.pid) + ".";
  } else {
    // The envelope names the right engine but may still carry a refusal, which the caller has to
    // look for.
    return envelope;
  }
  connection_.Close();
  return EngineGone("shell.hello_mismatch", 0, detail + " The session is ended; nothing more was sent.",
                    descriptor_path_);
}

Result<std::string> ShellClient::Send(const control::Request& request) {
  return connection_.SendRequest(request);
}

Result<control::Envelope> ShellClient::Receive(std::chrono::milliseconds wait) {
  // The wait becomes a fixed point on the steady clock, so a step of the wall clock neither
  // shortens nor extends it.
  return connection_.Receive(std::chrono::steady_clock::now() + wait);
}

}  // namespace quarnelo::shell
