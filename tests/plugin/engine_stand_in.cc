// Plays the engine for the test that kills it: starts one plug-in host through the filter client
// (argv[1] the host folder, argv[2] the plug-in folder, argv[3] the plug-in id, argv[4] its params,
// argv[5] "frame" to leave a frame in flight), writes the host's pid and a newline to standard
// error once the host is ready, and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "plugin/plugin_filter_client.h"

int main(int argc, char** argv) {
  using namespace quarnelo::plugin;
  if (argc != 6) return 2;
  PluginFilterClient client(10'000, argv[1]);
  if (client.Start(PluginFilterSettings{argv[3], argv[4]}, 4, 4, argv[2]).failed()) return 3;
  while (client.Poll() != kPollReady) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (std::string(argv[5]) == "frame") {
    const std::vector<std::uint8_t> frame(64, 1);
    if (client.SubmitFrame(frame.data(), 16).failed()) return 4;
  }
  std::fprintf(stderr, "%d\n", client.HostPid());
  for (;;) ::pause();
}
