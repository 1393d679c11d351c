// The user's folders as the environment and the password database name them.
//
// Thread-safety: reads the environment; do not call while another thread changes it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

// The value of environment variable `name` when it is set and an absolute path; "" otherwise.
[[nodiscard]] std::string AbsolutePathFromEnvironment(const char* name);

// $HOME when absolute, else the home folder of the effective user in the password database.
// Failure: Error(code, message, errno of the lookup, or ENOENT when the user has no entry or the
// entry's folder is not absolute).
[[nodiscard]] Result<std::string> HomeFolder(std::string_view code, std::string_view message);

}  // namespace quarnelo::platform
