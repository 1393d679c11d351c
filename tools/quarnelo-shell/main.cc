// quarnelo-shell: plays the desktop shell around a quarnelo-engine for development and tests.
//
//   quarnelo-shell payload --workspace <dir> [--protocol-major <n>]
//       Creates the workspace folder when missing, writes a one-time bootstrap payload file for it
//       into the engine's runtime folder (with a new session token) and prints the file's path.
//
//   quarnelo-shell connect --workspace <dir> [--watch <seconds>] [--shutdown]
//       Finds the engine of that workspace through its runtime descriptor, completes the
//       handshake with the token the descriptor carries, asks for the version, the state and a
//       ping (and, with --shutdown, for a shutdown by a development tool), and prints every
//       response and event, one per line, until the engine closes the connection or the watch
//       time (default 3 seconds) ends.
//
// The data folders are those the engine uses (QUARNELO_DATA_ROOT, XDG_DATA_HOME, HOME), and the
// token is protected for the current user, so run it as the user and with the environment the
// engine will have.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "core/paths.h"
#include "core/workspace.h"
#include "quarnelo-shell/shell_client.h"
#include "quarnelo-shell/shell_support.h"

namespace {

namespace fs = std::filesystem;
using quarnelo::Result;

int Fail(std::string_view what, const quarnelo::Error& error) {
  std::fprintf(stderr, "quarnelo-shell: %.*s: %s (%s, %u)\n", static_cast<int>(what.size()),
               what.data(), error.message.c_str(), error.code.c_str(), error.win32);
  return 1;
}

int Usage() {
  std::fputs(
      "usage: quarnelo-shell payload --workspace <dir> [--protocol-major <n>]\n"
      "       quarnelo-shell connect --workspace <dir> [--watch <seconds>] [--shutdown]\n",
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

void Print(const control::Envelope& envelope) {
  const char* kind = envelope.has_response() ? "response"
                     : envelope.has_event()  ? "event"
                                             : "other";
  std::printf("%s: %s\n", kind,
              envelope.has_response() ? envelope.response().ShortDebugString().c_str()
              : envelope.has_event()  ? envelope.event().ShortDebugString().c_str()
                                      : envelope.ShortDebugString().c_str());
  std::fflush(stdout);
}

quarnelo::Status SendRequests(quarnelo::shell::ShellClient& client, bool shutdown) {
  control::Request version;
  version.mutable_get_version();
  control::Request state;
  state.mutable_get_state();
  control::Request ping;
  ping.mutable_ping()->set_nonce(1);
  for (const control::Request* request : {&version, &state, &ping}) {
    QUARNELO_TRY(client.Send(*request));
  }
  if (!shutdown) return {};
  control::Request stop;
  stop.mutable_shutdown()->set_expected_engine_instance_id(client.descriptor().engine_instance_id);
  stop.mutable_shutdown()->set_reason(control::SHUTDOWN_REASON_DEVELOPMENT_TOOL);
  return client.Send(stop);
}

int Connect(const std::string& workspace, std::uint64_t watch_seconds, bool shutdown) {
  Result<quarnelo::shell::ShellClient> client =
      quarnelo::shell::ShellClient::ConnectToWorkspace(workspace);
  if (client.failed()) return Fail("connect", client.error());
  if (quarnelo::Status sent = SendRequests(*client, shutdown); sent.failed()) {
    return Fail("send", sent.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watch_seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    Result<control::Envelope> envelope = client->Receive(left);
    if (envelope.failed()) {
      if (envelope.error().code == "shell.timeout" || envelope.error().code == "shell.closed") {
        return 0;
      }
      return Fail("receive", envelope.error());
    }
    Print(*envelope);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "connect") == 0) {
    std::string workspace;
    std::uint64_t watch = 3;
    bool shutdown = false;
    for (int i = 2; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option == "--shutdown") {
        shutdown = true;
      } else if (option == "--workspace" && i + 1 < argc) {
        workspace = argv[++i];
      } else if (option == "--watch" && i + 1 < argc &&
                 quarnelo::ParseUnsignedDecimal(argv[++i], 32, &watch)) {
      } else {
        return Usage();
      }
    }
    if (workspace.empty()) return Usage();
    return Connect(workspace, watch, shutdown);
  }
  if (argc < 2 || std::strcmp(argv[1], "payload") != 0) return Usage();
  std::string workspace;
  std::uint64_t protocol_major = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--workspace") {
      workspace = argv[i + 1];
    } else if (option == "--protocol-major" &&
               quarnelo::ParseUnsignedDecimal(argv[i + 1], 32, &protocol_major)) {
    } else {
      return Usage();
    }
  }
  if (workspace.empty() || argc % 2 != 0) return Usage();
  return WritePayload(workspace, static_cast<std::uint32_t>(protocol_major));
}
