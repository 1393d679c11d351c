#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

constexpr std::string_view kDefaultRoot = "/var/lib/ZorviQuarnelo/registry";

bool IsSafeKey(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = key.find('/');
    const std::string_view part = key.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

bool IsSafeName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Error BadKey() { return Win32Error(EINVAL, "registry.bad_key", "That registry key is not valid"); }

std::string ValuePath(const std::string& root, std::string_view key, std::string_view name) {
  return root + "/" + std::string(key) + "/" + (name.empty() ? std::string("@") : std::string(name)) +
         ".sz";
}

}  // namespace

std::string RegistryRoot() {
  const char* root = std::getenv("QUARNELO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string(kDefaultRoot);
}

Result<std::string> ReadRegistryValue(const std::string& root, std::string_view key,
                                      std::string_view name) {
  if (!IsSafeKey(key) || !IsSafeName(name)) return BadKey();
  constexpr std::string_view kCode = "registry.read";
  constexpr std::string_view kMessage = "The registry value could not be read";
  auto fd = OpenFile(ValuePath(root, key, name), O_RDONLY | O_NONBLOCK, 0, kCode, kMessage);
  if (fd.failed()) return std::move(fd).error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return LastWin32Error(kCode, kMessage);
  if (!S_ISREG(info.st_mode)) return Win32Error(EINVAL, std::string(kCode), std::string(kMessage));
  return ReadToEnd(fd->get(), kRegistryValueMaxBytes, kCode, kMessage);
}

Status CreateRegistryKey(const std::string& root, std::string_view key) {
  if (!IsSafeKey(key)) return BadKey();
  constexpr std::string_view kCode = "registry.write";
  constexpr std::string_view kMessage = "The registry value could not be written";
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);  // a failure shows at the first mkdir below
  std::string folder = root;
  std::string_view rest = key;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    folder += '/';
    folder += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return LastWin32Error(kCode, kMessage);
    }
  }
  return {};
}

Status WriteRegistryValue(const std::string& root, std::string_view key, std::string_view name,
                          std::string_view bytes) {
  if (!IsSafeKey(key) || !IsSafeName(name)) return BadKey();
  if (Status created = CreateRegistryKey(root, key); created.failed()) return created;
  return WriteFileAtomically(ValuePath(root, key, name), bytes, 0644, "registry.write",
                             "The registry value could not be written");
}

Status DeleteRegistryKey(const std::string& root, std::string_view key) {
  if (!IsSafeKey(key)) return BadKey();
  constexpr std::string_view kCode = "registry.delete";
  constexpr std::string_view kMessage = "The registry key could not be deleted";
  const std::string path = root + "/" + std::string(key);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return LastWin32Error(kCode, kMessage);
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Win32Error(static_cast<std::uint32_t>(error.value()), std::string(kCode), std::string(kMessage));
  return {};
}

}  // namespace quarnelo::platform
