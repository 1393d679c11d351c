// Creating folders (and private files) the way the engine's data tree needs them.
//
// Thread-safety: stateless; callable from any thread. Safe against other processes creating the
// same folders at the same time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

// Creates `path` and every missing parent, each new folder with `mode` (filtered by the umask).
// A folder that already exists, or that another process makes meanwhile, is accepted; existing
// folders keep their mode. Success: `path` is a directory. Failure: Error(code, message, errno of
// the first folder that could not be made, ENOTDIR when a non-folder is in the way); the folders
// made before it stay.
[[nodiscard]] Status MakeDirectories(const std::string& path, unsigned mode, std::string_view code,
                                     std::string_view message);

// Creates the file `path` holding `content` with `mode`, only if it does not exist yet: the bytes
// go to a uniquely named temporary sibling, are flushed, and the temporary is hard-linked to
// `path` (link never replaces), then removed. Readers never see a partial file.
// Success: true when this call created `path`, false when it already existed (its content is left
// untouched). Failure: Error(code, message, errno); no temporary is left behind.
[[nodiscard]] Result<bool> CreateFileExclusively(const std::string& path, std::string_view content,
                                                 unsigned mode, std::string_view code,
                                                 std::string_view message);

}  // namespace quarnelo::platform
