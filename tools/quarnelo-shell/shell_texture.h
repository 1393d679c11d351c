// quarnelo-shell texture: reads a shared texture the engine publishes, as the desktop shell does,
// from a process of its own.
#pragma once

#include "quarnelo-shell/shell_options.h"

namespace quarnelo::shell {

// Runs "quarnelo-shell texture" with its parsed options and returns the exit status: 0 a frame
// was read and printed, 2 a pixel outside the picture, 3 the texture could not be opened or no
// frame came in time.
int RunTexture(const TextureOptions& options);

}  // namespace quarnelo::shell
