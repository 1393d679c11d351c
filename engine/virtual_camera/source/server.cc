#include "virtual_camera/source/server.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/registry_store.h"
#include "virtual_camera/source/media_foundation.h"
#include "virtual_camera/source/media_source.h"
#include "virtual_camera/source/module.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::virtual_camera::source {
namespace {

constexpr std::size_t kMaxPathUnits = 260;

class ClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory || iid == IID_IAgileObject) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateActivator(iid, object);
  }

  HRESULT LockServer(BOOL lock) override {
    if (lock != 0) {
      ModuleAddRef();
    } else {
      ModuleRelease();
    }
    return S_OK;
  }

 private:
  ~ClassFactory() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

HRESULT HresultFromErrno(std::uint32_t error) { return HresultFromWin32(Win32FromErrno(error)); }

std::size_t Utf16Units(const std::string& bytes) { return (ToRegistryString(bytes).size() / 2) - 1; }

}  // namespace

std::uint32_t Win32FromErrno(std::uint32_t error) {
  switch (error) {
    case EACCES: case EPERM: return kErrorAccessDenied;
    case ENOENT: return kErrorFileNotFound;
    case ENOSPC: return 112;
    default: return 31;
  }
}

std::string ToRegistryString(const std::string& text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    valid = valid && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
            !(length == 2 && code < 0x80) && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000);
    if (!valid) {
      units.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  units.push_back(u'\0');
  std::string bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::string MappedFilePath(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::string found;
  char line[8192];
  while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || path_at == 0) continue;
    if (wanted < start || wanted >= end || line[path_at] != '/') continue;
    found = line + path_at;
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  }
  std::fclose(maps);
  return found;
}

HRESULT GetClassObject(const CLSID& clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (!(clsid == kMediaSourceClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  *object = nullptr;
  auto* factory = new (std::nothrow) ClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}

HRESULT CanUnloadNow() { return ModuleLockCount() == 0 && !WorkQueueBusy() ? S_OK : S_FALSE; }

HRESULT RegisterServer() {
  const std::string path = MappedFilePath(reinterpret_cast<const void*>(&RegisterServer));
  if (path.empty()) return HresultFromWin32(kErrorFileNotFound);
  // The platform's path buffer holds 260 units with the NUL; a path that fills it is refused.
  if (Utf16Units(path) >= kMaxPathUnits) return HresultFromWin32(kErrorInsufficientBuffer);
  const std::string root = platform::RegistryRoot();
  if (Status created = platform::CreateRegistryKey(root, kMediaSourceServerKey); created.failed()) {
    return HresultFromErrno(created.error().win32);
  }
  const Status path_written = platform::WriteRegistryValue(root, kMediaSourceServerKey, "", ToRegistryString(path));
  const Status model_written =
      platform::WriteRegistryValue(root, kMediaSourceServerKey, "ThreadingModel", ToRegistryString("Both"));
  if (path_written.ok() && model_written.ok()) return S_OK;
  (void)platform::DeleteRegistryKey(root, kMediaSourceClassKey);
  return HresultFromErrno(path_written.failed() ? path_written.error().win32 : model_written.error().win32);
}

HRESULT UnregisterServer() {
  const Status deleted = platform::DeleteRegistryKey(platform::RegistryRoot(), kMediaSourceClassKey);
  if (deleted.ok() || deleted.error().win32 == ENOENT) return S_OK;
  return HresultFromErrno(deleted.error().win32);
}

}  // namespace quarnelo::virtual_camera::source
