#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

int main(int argc, char** argv) {
  // The engine spawns hosts from a thread that lives as long as it does: when the engine dies,
  // so does the host, even while a plug-in holds it in a frame.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::vector<std::string> arguments(argv, argv + argc);
  quarnelo::plugin_host::HostArguments parsed;
  if (!quarnelo::plugin_host::ParseHostArguments(arguments, parsed)) {
    std::fputs("Invalid plugin host arguments\n", stderr);
    return quarnelo::plugin_host::kExitInvalidArguments;
  }
  return quarnelo::plugin_host::RunHost(parsed);
}
