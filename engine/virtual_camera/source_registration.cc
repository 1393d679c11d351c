#include "virtual_camera/source_registration.h"

#include <sys/stat.h>

#include "core/text.h"
#include "platform/registry_store.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::virtual_camera {
namespace {

constexpr std::size_t kValueBufferBytes = 520;  // 260 UTF-16 units with the terminator

}  // namespace

std::string RegisteredSourcePath(const std::string& registry_root) {
  auto value = platform::ReadRegistryValue(registry_root, kMediaSourceServerKey, "");
  if (value.failed()) return {};
  const std::string& bytes = value.value();
  if (bytes.size() > kValueBufferBytes || bytes.size() < 4 || bytes.size() % 2 != 0) return {};
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (text.back() != u'\0') return {};
  text.resize(text.find(u'\0'));
  return WideToUtf8(text);
}

bool IsSourceRegistered(const std::string& registry_root) {
  const std::string path = RegisteredSourcePath(registry_root);
  if (path.empty()) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace quarnelo::virtual_camera
