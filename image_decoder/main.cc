#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder_process.h"

// Under AddressSanitizer an allocation beyond the memory limit fails as in any other build (the
// decoder reports it) instead of ending the process with a report: the limit is how this program
// meets a file that asks for too much. Unused in other builds.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
  // Spawned from the engine's image-maker thread, which lives as long as the engine: when the
  // engine dies, so does every decode it started.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::vector<std::string> arguments(argv, argv + argc);
  quarnelo::image_decoder::DecoderArguments parsed;
  if (!quarnelo::image_decoder::ParseDecoderArguments(arguments, parsed)) {
    std::fputs("Invalid image decoder arguments\n", stderr);
    return quarnelo::image_decoder::kExitInvalidArguments;
  }
  return quarnelo::image_decoder::RunDecoder(parsed);
}
