// quarnelo-shell: plays the desktop shell around a quarnelo-engine for development and tests.
//
//   quarnelo-shell payload --workspace <dir> [--protocol-major <n>]
//       Creates the workspace folder when missing, writes a one-time bootstrap payload file for it
//       into the engine's runtime folder (with a new session token) and prints the file's path.
//
// The data folders are those the engine uses (QUARNELO_DATA_ROOT, XDG_DATA_HOME, HOME), and the
// token is protected for the current user, so run it as the user and with the environment the
// engine will have.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "core/paths.h"
#include "core/workspace.h"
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
  std::fputs("usage: quarnelo-shell payload --workspace <dir> [--protocol-major <n>]\n", stderr);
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

}  // namespace

int main(int argc, char** argv) {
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
