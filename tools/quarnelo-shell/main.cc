// quarnelo-shell: plays the desktop shell around a quarnelo-engine for development and tests.
//
//   quarnelo-shell payload --workspace <dir> [--protocol-major <n>]
//       Creates the workspace folder and the engine's data folders when missing (mode 0700, as
//       the engine makes its own), writes a one-time bootstrap payload file for it into the
//       engine's runtime folder (with a new session token) and prints the file's path. A data
//       folder or workspace that other users could change (platform/folder_rule.h) is refused as
//       the engine would refuse it, in the engine's order, on standard error with the fix, and
//       nothing is made below it; exit status 1 then, as for any other failure.
//
//   quarnelo-shell --help (or -h), or a command followed by either
//       Prints the usage on standard output; exit status 0.
//
//   quarnelo-shell connect --workspace <dir> [--shutdown] [--timeout <seconds>]
//                          [--watch <seconds> | --follow] [<request JSON>...]
//       Finds the engine of that workspace through its runtime descriptor, completes the
//       handshake with the token the descriptor carries, then sends each request, written in
//       protobuf's JSON mapping of the schema's Request ('{"getVersion":{}}',
//       '{"ping":{"nonce":"7"}}'), and with --shutdown a shutdown by a development tool for this
//       engine instance last. Every reply and event is printed as one line of JSON (the whole
//       envelope). It returns as soon as every request has its reply; --watch keeps printing
//       events for that many seconds more, --follow until Ctrl-C or until the engine closes the
//       connection (one or the other). --timeout (default 10, more than 0) bounds the wait for
//       each next reply. It only reads the data folders, and creates nothing there.
//
//   quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>] [--timeout <seconds>]
//       Opens the shared texture <name> as the engine reports it
//       ("Local\ZorviQuarnelo.preview.<id>"), waits (default 5 seconds, more than 0) for a
//       published frame, one numbered at least <n> when given (older ones are handed straight
//       back), prints one line of JSON {"name", "width", "height", "frame_counter", "acquire"
//       ("acquired", or "abandoned" when a reader died holding it), "pixels": [{"x", "y", "bgra":
//       [b, g, r, a]}...]} and hands the frame back to the engine. Exit status 0 when read, 2 for
//       a usage error or a pixel outside the picture, 3 when the texture cannot be opened or no
//       frame came in time.
//
// Seconds are a non-negative decimal number ("10", "1.5", ".5") up to 4294967295, kept to the
// millisecond; anything else ("-1", "1e3", "1s") is a usage error. A usage error names the option
// and the value refused and says why, then the usage follows.
//
// Exit status of connect: 0 when every reply succeeded, 1 when a reply carried an error, 2 for a
// usage error or a request that is not valid JSON of a Request, 3 when the engine could not be
// reached or a reply did not arrive (the reason goes to standard error).
//
// The data folders are those the engine uses (QUARNELO_DATA_ROOT, XDG_DATA_HOME, HOME), and the
// token is protected for the current user, so run it as the user and with the environment the
// engine will have.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/workspace.h"
#include "quarnelo-shell/shell_client.h"
#include "quarnelo-shell/shell_json.h"
#include "quarnelo-shell/shell_options.h"
#include "quarnelo-shell/shell_support.h"
#include "quarnelo-shell/shell_texture.h"

namespace {

namespace fs = std::filesystem;
using quarnelo::Result;

int Fail(const std::string& what, const quarnelo::Error& error) {
  std::fprintf(stderr, "quarnelo-shell: %s: %s (%s, %u)\n", what.c_str(), error.message.c_str(),
               error.code.c_str(), error.win32);
  return 1;
}

constexpr char kUsageText[] =
    "usage: quarnelo-shell payload --workspace <dir> [--protocol-major <n>]\n"
    "       quarnelo-shell connect --workspace <dir> [--shutdown] [--timeout <seconds>]\n"
    "                              [--watch <seconds> | --follow] [<request JSON>...]\n"
    "       quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>]\n"
    "                              [--timeout <seconds>]\n";

// Prints the refusal, then the usage. Returns the usage error's exit status.
int Usage(const quarnelo::Error& refusal) {
  if (!refusal.message.empty()) std::fprintf(stderr, "quarnelo-shell: %s\n", refusal.message.c_str());
  std::fputs(kUsageText, stderr);
  return 2;
}

int WritePayload(const quarnelo::shell::PayloadOptions& options) {
  const std::string& workspace = options.workspace;
  // Made and judged as the engine does, in its order: it would refuse a workspace other users
  // could change, which its user would find only in its log.
  Result<quarnelo::AppPaths> paths = quarnelo::CreateAppDirectories("ZorviQuarnelo");
  if (paths.failed()) return Fail("data folders", paths.error());
  if (quarnelo::Status made = quarnelo::CreateWorkspaceDirectory(workspace); made.failed()) {
    return Fail("workspace", made.error());
  }
  Result<quarnelo::ResolvedWorkspace> resolved = quarnelo::ResolveWorkspace(workspace);
  if (resolved.failed()) return Fail("workspace", resolved.error());
  Result<quarnelo::Bytes> token = quarnelo::shell::NewSessionToken();
  if (token.failed()) return Fail("session token", token.error());
  quarnelo::shell::PayloadSpec spec{resolved->workspace_id, resolved->canonical_path.string(),
                                    options.protocol_major, 19, *token};
  Result<std::string> payload = quarnelo::shell::MakeBootstrapPayload(spec);
  if (payload.failed()) return Fail("payload", payload.error());
  Result<fs::path> file = quarnelo::shell::WriteBootstrapFile(paths->runtime, *payload);
  if (file.failed()) return Fail("payload file", file.error());
  std::printf("%s\n", file->c_str());
  return 0;
}

namespace control = quarnelo::control::v1;
using Clock = std::chrono::steady_clock;

enum ExitCode { kSucceeded = 0, kErrorReply = 1, kUsage = 2, kUnreachable = 3 };

volatile std::sig_atomic_t g_interrupted = 0;

// Reads what the engine sends, printing every envelope, until every id of `waiting` has its
// reply (ids are removed as replies arrive). Sets `error_reply` when a reply failed.
int AwaitReplies(quarnelo::shell::ShellClient& client, std::set<std::string>& waiting,
                 std::chrono::milliseconds timeout, bool& error_reply) {
  auto deadline = Clock::now() + timeout;
  while (!waiting.empty()) {
    Result<control::Envelope> envelope = client.Receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (envelope.failed()) {
      Fail("waiting for a reply", envelope.error());
      return kUnreachable;
    }
    std::printf("%s\n", quarnelo::shell::EnvelopeJson(*envelope).c_str());
    std::fflush(stdout);
    if (envelope->has_response() && waiting.erase(envelope->correlation_id()) > 0) {
      error_reply = error_reply || quarnelo::shell::IsErrorReply(*envelope);
      deadline = Clock::now() + timeout;
    }
  }
  return kSucceeded;
}

void OnInterrupt(int) { g_interrupted = 1; }

// Prints events until `until` (or, when following, until interrupted) or the engine closes the
// connection. An interrupt while watching ends the watch, not the program, so the exit status
// still tells how the replies went.
int Watch(quarnelo::shell::ShellClient& client, Clock::time_point until, bool follow) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  while (g_interrupted == 0 && (follow || Clock::now() < until)) {
    // Short waits, so an interrupt is noticed soon.
    auto wait = std::chrono::milliseconds(200);
    if (!follow) {
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    }
    Result<control::Envelope> envelope = client.Receive(wait);
    if (envelope.failed()) {
      if (envelope.error().code == "shell.timeout") continue;
      if (envelope.error().code == "shell.closed") return kSucceeded;
      Fail("watching", envelope.error());
      return kUnreachable;
    }
    std::printf("%s\n", quarnelo::shell::EnvelopeJson(*envelope).c_str());
    std::fflush(stdout);
  }
  return kSucceeded;
}

int Connect(const quarnelo::shell::ConnectOptions& options) {
  Result<quarnelo::shell::ShellClient> client =
      quarnelo::shell::ShellClient::ConnectToWorkspace(options.workspace);
  if (client.failed()) {
    Fail("connect", client.error());
    return kUnreachable;
  }
  // The handshake is answered first: a refused hello closes the session, so nothing else is sent;
  // an answer from anybody but the descriptor's engine ends it before any request goes out.
  Result<control::Envelope> hello = client->AwaitServerHello(options.reply_timeout);
  if (hello.failed()) {
    Fail(hello.error().code == "shell.hello_mismatch" ? "connect" : "waiting for a reply", hello.error());
    return kUnreachable;
  }
  std::printf("%s\n", quarnelo::shell::EnvelopeJson(*hello).c_str());
  std::fflush(stdout);
  if (quarnelo::shell::IsErrorReply(*hello)) return kErrorReply;
  bool error_reply = false;
  std::set<std::string> waiting;
  std::vector<control::Request> requests = options.requests;
  if (options.shutdown) {
    control::ShutdownRequest& stop = *requests.emplace_back().mutable_shutdown();
    stop.set_expected_engine_instance_id(client->descriptor().engine_instance_id);
    stop.set_reason(control::SHUTDOWN_REASON_DEVELOPMENT_TOOL);
  }
  for (const control::Request& request : requests) {
    Result<std::string> id = client->Send(request);
    if (id.failed()) {
      Fail("send", id.error());
      return kUnreachable;
    }
    waiting.insert(std::move(id).value());
  }
  if (int code = AwaitReplies(*client, waiting, options.reply_timeout, error_reply);
      code != kSucceeded) {
    // An error reply that ends the session leaves the later requests unanswered; it is the cause.
    return error_reply ? kErrorReply : code;
  }
  if (int code = Watch(*client, Clock::now() + options.watch, options.follow); code != kSucceeded) {
    return code;
  }
  return error_reply ? kErrorReply : kSucceeded;
}

// Reports why the command line was refused. Returns the usage error's exit status.
int Refused(const quarnelo::Error& refusal) {
  if (refusal.code == "shell.usage") return Usage(refusal);
  // A request the schema does not read: the usage lines would not help.
  std::fprintf(stderr, "quarnelo-shell: %s (%s, %u)\n", refusal.message.c_str(),
               refusal.code.c_str(), refusal.win32);
  return kUsage;
}

int Help() {
  std::fputs(kUsageText, stdout);
  return kSucceeded;
}

// Runs a command once its arguments are parsed: the usage when they ask for it.
template <typename Options, typename Command>
int Run(const Result<Options>& options, Command command) {
  if (options.failed()) return Refused(options.error());
  return options->help ? Help() : command(*options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  const std::span<const char* const> arguments(argv + std::min(argc, 2),
                                               static_cast<std::size_t>(std::max(argc - 2, 0)));
  if (command == "payload") return Run(quarnelo::shell::ParsePayloadArguments(arguments), WritePayload);
  if (command == "connect") return Run(quarnelo::shell::ParseConnectArguments(arguments), Connect);
  if (command == "--help" || command == "-h") return Help();
  if (command == "texture") {
    return Run(quarnelo::shell::ParseTextureArguments(arguments), quarnelo::shell::RunTexture);
  }
  return Usage(quarnelo::Error(
      "shell.usage", command.empty() ? "" : "there is no command \"" + std::string(command) + "\": give payload, connect or texture", 0));
}
