/*
 * Resolves the user's home folder from the environment, falling back to the password database
 * entry of the effective user.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quarnelo::platform {

std::string AbsolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, so HOME=work makes HomeFolder go on to the password
  // database.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

Result<std::string> HomeFolder(std::string_view code, std::string_view message) {
  std::string home = AbsolutePathFromEnvironment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns its error number; a missing entry is 0 with found null.
  if (rc != 0) return Win32Error(static_cast<std::uint32_t>(rc), std::string(code), std::string(message));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Win32Error(ENOENT, std::string(code), std::string(message));
  }
  return std::string(found->pw_dir);
}

}  // namespace quarnelo::platform
