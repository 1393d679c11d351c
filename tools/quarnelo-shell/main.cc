// quarnelo-shell: plays the desktop shell around a quarnelo-engine for development and tests.
//
//   quarnelo-shell payload --workspace <dir> [--protocol-major <n>]
//       Creates the workspace folder when missing, writes a one-time bootstrap payload file for it
//       into the engine's runtime folder (with a new session token) and prints the file's path.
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
//       connection. --timeout (default 10) bounds the wait for each next reply. Seconds are a
//       non-negative decimal number ("10", "1.5", ".5") up to 4294967295, kept to the millisecond;
//       anything else ("-1", "1e3", "1s") is a usage error.
//
//   quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>] [--timeout <ms>]
//       Opens the shared texture <name> as the engine reports it
//       ("Local\ZorviQuarnelo.preview.<id>"), waits (default 5000 ms) for a published frame, one
//       numbered at least <n> when given (older ones are handed straight back), prints one line of
//       JSON {"name", "width", "height", "frame_counter", "acquire" ("acquired", or "abandoned"
//       when a reader died holding it), "pixels": [{"x", "y", "bgra": [b, g, r, a]}...]} and hands
//       the frame back to the engine. Exit status 0 when read, 2 for a usage error or a pixel
//       outside the picture, 3 when the texture cannot be opened or no frame came in time.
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

int Usage() {
  std::fputs(
      "usage: quarnelo-shell payload --workspace <dir> [--protocol-major <n>]\n"
      "       quarnelo-shell connect --workspace <dir> [--shutdown] [--timeout <seconds>]\n"
      "                              [--watch <seconds> | --follow] [<request JSON>...]\n"
      "       quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>] [--timeout <ms>]\n",
      stderr);
  return 2;
}

int WritePayload(const std::string& workspace, std::uint32_t protocol_major) {
  std::error_code ec;
  fs::create_directories(workspace, ec);
  Result<quarnelo::AppPaths> paths = quarnelo::CreateAppDirectories("ZorviQuarnelo");
  if (paths.failed()) return Fail("data folders", paths.error());
  Result<quarnelo::ResolvedWorkspace> resolved = quarnelo::ResolveWorkspace(workspace);
  if (resolved.failed()) return Fail("workspace", resolved.error());
  Result<quarnelo::Bytes> token = quarnelo::shell::NewSessionToken();
  if (token.failed()) return Fail("session token", token.error());
  quarnelo::shell::PayloadSpec spec{resolved->workspace_id, resolved->canonical_path.string(),
                                    protocol_major, 19, *token};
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
  bool error_reply = false;
  // The handshake is answered first: a refused hello closes the session, so nothing else is sent.
  std::set<std::string> waiting{client->hello_id()};
  if (int code = AwaitReplies(*client, waiting, options.reply_timeout, error_reply);
      code != kSucceeded) {
    return code;
  }
  if (error_reply) return kErrorReply;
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

int RunConnect(int argc, char** argv) {
  quarnelo::shell::ConnectOptions options;
  switch (quarnelo::shell::ParseConnectArguments(
      std::span<const char* const>(argv + 2, static_cast<std::size_t>(argc - 2)), options)) {
    case quarnelo::shell::ConnectParse::kParsed:
      return Connect(options);
    case quarnelo::shell::ConnectParse::kBadRequest:
      return kUsage;
    case quarnelo::shell::ConnectParse::kUsage:
      break;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "connect") == 0) return RunConnect(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "texture") == 0) return quarnelo::shell::RunTexture(argc, argv);
  if (argc < 2 || std::strcmp(argv[1], "payload") != 0) return Usage();
  std::string workspace;
  std::optional<std::uint64_t> protocol_major = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--workspace") {
      workspace = argv[i + 1];
    } else if (option == "--protocol-major") {
      protocol_major = quarnelo::shell::ParseOptionCount(argv[i + 1], UINT32_MAX);
      if (!protocol_major) return Usage();
    } else {
      return Usage();
    }
  }
  if (workspace.empty() || argc % 2 != 0) return Usage();
  return WritePayload(workspace, static_cast<std::uint32_t>(*protocol_major));
}
