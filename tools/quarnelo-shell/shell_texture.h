// quarnelo-shell texture: reads a shared texture the engine publishes, as the desktop shell does,
// from a process of its own.
#pragma once

namespace quarnelo::shell {

// Runs "quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>] [--timeout <ms>]"
// (argv[1] is "texture") and returns the exit status: 0 a frame was read and printed, 2 a usage
// error (an unknown option, a pixel outside the picture), 3 the texture could not be opened or
// no frame came in time.
int RunTexture(int argc, char** argv);

}  // namespace quarnelo::shell
