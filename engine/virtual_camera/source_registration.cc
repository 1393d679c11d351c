/*
 * Decodes the class's default registry value into a path and then judges whether the file there
 * may be loaded. UsableRegisteredLibrary runs these two steps in order and returns the first Error
 * it meets, and IsSourceRegistered reduces that result to a bool. No result is kept, so a repeated
 * call reads the registry and checks the file again.
 */
#include "virtual_camera/source_registration.h"

#include "core/text.h"
#include "platform/folder_rule.h"
#include "platform/registry_store.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::virtual_camera {
namespace {

constexpr std::size_t kValueBufferBytes = 520;  // 260 UTF-16 units with the terminator
constexpr char kLibraryCode[] = "virtual_camera.library";
constexpr char kLibraryMessage[] = "The registered camera library may not be loaded";

Error BadRegistration() {
  return Win32Error(EINVAL, "virtual_camera.registration",
                    "The camera library's registration names no library by its absolute path; "
                    "register the library again");
}

// The text of the default value, when it is a string of 1 to 259 units ending in its NUL.
Result<std::string> RegisteredPath(const std::string& registry_root) {
  QUARNELO_ASSIGN_OR_RETURN(std::string bytes,
                            platform::ReadRegistryValue(registry_root, kMediaSourceServerKey, ""));
  // Four bytes are one unit and its NUL, the shortest text accepted; this bound also keeps
  // text.back() below off an empty string.
  if (bytes.size() > kValueBufferBytes || bytes.size() < 4 || bytes.size() % 2 != 0) return BadRegistration();
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the unsigned char casts, a low byte of 0x80 or more would sign-extend and overwrite
    // the high half. The bytes 2F 00 give 0x002F, '/'.
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (text.back() != u'\0') return BadRegistration();
  // An embedded NUL ends the path early; the check above ensures that find succeeds.
  text.resize(text.find(u'\0'));
  std::string path = WideToUtf8(text);
  if (path.empty() || path.front() != '/') return BadRegistration();
  return path;
}

}  // namespace

Status CheckLibraryMayBeLoaded(const std::string& path) {
  // "/a/b.so" gives "/a"; for "/b.so" rfind is 0, and the minimum of 1 keeps "/" instead of an
  // empty folder.
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  QUARNELO_TRY(platform::CheckFolderOnlyUserCanChange(folder, platform::FolderOwner::kThisUserOrRoot,
                                                      kLibraryCode, kLibraryMessage));
  QUARNELO_TRY(platform::OpenFileOnlyUserOrRootCanChange(path, kLibraryCode, kLibraryMessage));
  return {};
}

Result<std::string> UsableRegisteredLibrary(const std::string& registry_root) {
  QUARNELO_ASSIGN_OR_RETURN(std::string path, RegisteredPath(registry_root));
  QUARNELO_TRY(CheckLibraryMayBeLoaded(path));
  return path;
}

bool IsSourceRegistered(const std::string& registry_root) {
  return UsableRegisteredLibrary(registry_root).ok();
}

}  // namespace quarnelo::virtual_camera
