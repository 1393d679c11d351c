// The library's in-process server: its class object, its unload check and its self-registration
// in the registry stand-in (platform/registry_store.h). exports.cc exposes these under the four
// exported names; tests call them directly.
//
// Registration writes, under the key of the media source's class, "InprocServer32" with the
// library's own path (found in /proc/self/maps) as default value and "ThreadingModel" "Both", both
// REG_SZ (UTF-16LE with the NUL). errno becomes a Windows error as EACCES/EPERM 5, ENOENT 2,
// ENOSPC 112, anything else 31, and the HRESULT is HRESULT_FROM_WIN32 of it.
//
// Thread-safety: any thread; registration is not serialised against itself.
#pragma once

#include <string>

#include "virtual_camera/source/com.h"

namespace quarnelo::virtual_camera::source {

HRESULT GetClassObject(const CLSID& clsid, REFIID iid, void** object);
HRESULT CanUnloadNow();
HRESULT RegisterServer();
HRESULT UnregisterServer();

// The path of the file mapped at `address`, from /proc/self/maps; empty when none is found.
std::string MappedFilePath(const void* address);
// UTF-8 text as UTF-16LE bytes with a terminating NUL (invalid bytes become U+FFFD).
std::string ToRegistryString(const std::string& text);
std::uint32_t Win32FromErrno(std::uint32_t error);

}  // namespace quarnelo::virtual_camera::source
