#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/folder_rule.h"
#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

constexpr std::string_view kDefaultRoot = "/var/lib/ZorviQuarnelo/registry";
constexpr std::string_view kReadCode = "registry.read";
constexpr std::string_view kReadMessage = "The registry value could not be read";
constexpr std::string_view kWriteCode = "registry.write";
constexpr std::string_view kWriteMessage = "The registry value could not be written";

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

std::string KeyPath(const std::string& root, std::string_view key) {
  return root + "/" + std::string(key);
}

std::string ValuePath(const std::string& root, std::string_view key, std::string_view name) {
  return KeyPath(root, key) + "/" + (name.empty() ? std::string("@") : std::string(name)) + ".sz";
}

// The root, every folder on the way to it and the key's folders: only this user or root may be
// able to change any of them.
Status CheckKeyFolder(const std::string& folder, std::string_view code, std::string_view message) {
  return CheckFolderOnlyUserCanChange(folder, FolderOwner::kThisUserOrRoot, code, message);
}

// What `info` (of `path`) must be for its content to be trusted.
Status JudgeTrustedFile(const std::string& path, const struct stat& info, std::string_view code,
                        std::string_view message) {
  if (S_ISLNK(info.st_mode)) {
    return Win32Error(ELOOP, std::string(code),
                      std::string(message) + ": " + path + " is a link; name the file it leads to");
  }
  if (!S_ISREG(info.st_mode)) return Win32Error(EINVAL, std::string(code), std::string(message));
  if (auto why = WhyOthersCanChange(path, info, FolderOwner::kThisUserOrRoot, false)) {
    return Win32Error(EPERM, std::string(code), std::string(message) + ": " + *why);
  }
  return {};
}

}  // namespace

std::string RegistryRoot() {
  const char* root = std::getenv("QUARNELO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string(kDefaultRoot);
}

Result<UniqueFd> OpenFileOnlyUserOrRootCanChange(const std::string& path, std::string_view code,
                                                 std::string_view message) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    const int error = errno;
    return Win32Error(static_cast<std::uint32_t>(error), std::string(code),
                      std::string(message) + ": " + path + ": " + std::strerror(error));
  }
  QUARNELO_TRY(JudgeTrustedFile(path, seen, code, message));
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd fd,
                            OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, code, message));
  // The entry may have changed between the look and the open.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return LastWin32Error(code, message);
  QUARNELO_TRY(JudgeTrustedFile(path, opened, code, message));
  return fd;
}

Result<std::string> ReadRegistryValue(const std::string& root, std::string_view key,
                                      std::string_view name) {
  if (!IsSafeKey(key) || !IsSafeName(name)) return BadKey();
  QUARNELO_TRY(CheckKeyFolder(KeyPath(root, key), kReadCode, kReadMessage));
  QUARNELO_ASSIGN_OR_RETURN(
      UniqueFd fd, OpenFileOnlyUserOrRootCanChange(ValuePath(root, key, name), kReadCode, kReadMessage));
  return ReadToEnd(fd.get(), kRegistryValueMaxBytes, kReadCode, kReadMessage);
}

Status CreateRegistryKey(const std::string& root, std::string_view key) {
  if (!IsSafeKey(key)) return BadKey();
  // The root is made and judged as a folder itself first: made through the key below, it would be
  // judged only as a folder on the way, where a sticky folder others write passes. Nothing is made
  // below a folder others can change or where a link of theirs leads, and every user reads the
  // tree, so its folders are 0755.
  QUARNELO_TRY(MakeFolderOnlyUserCanChange(root, FolderOwner::kThisUserOrRoot, kWriteCode,
                                           kWriteMessage, {}, 0755));
  return MakeFolderOnlyUserCanChange(KeyPath(root, key), FolderOwner::kThisUserOrRoot, kWriteCode,
                                     kWriteMessage, {}, 0755);
}

Status WriteRegistryValue(const std::string& root, std::string_view key, std::string_view name,
                          std::string_view bytes) {
  if (!IsSafeKey(key) || !IsSafeName(name)) return BadKey();
  if (Status created = CreateRegistryKey(root, key); created.failed()) return created;
  return WriteFileAtomically(ValuePath(root, key, name), bytes, 0644, kWriteCode, kWriteMessage);
}

Status DeleteRegistryKey(const std::string& root, std::string_view key) {
  if (!IsSafeKey(key)) return BadKey();
  constexpr std::string_view kCode = "registry.delete";
  constexpr std::string_view kMessage = "The registry key could not be deleted";
  const std::string path = KeyPath(root, key);
  QUARNELO_TRY(CheckKeyFolder(path, kCode, kMessage));
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Win32Error(static_cast<std::uint32_t>(error.value()), std::string(kCode), std::string(kMessage));
  return {};
}

}  // namespace quarnelo::platform
