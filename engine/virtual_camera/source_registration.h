// Whether the camera media source library is registered and present, read from the registry
// stand-in (platform/registry_store.h) the way the library's self-registration writes it.
//
// Registered means: the default value of the class's "InprocServer32" key exists as a string
// value ("@.sz"), holds UTF-16LE text of 1 to 259 units ending in its NUL (at most 520 bytes), and
// names an existing file that is not a folder. Any other outcome is "not registered".
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>

namespace quarnelo::virtual_camera {

[[nodiscard]] bool IsSourceRegistered(const std::string& registry_root);

// The path the registration names (UTF-8), or empty when the value is missing or not a string of
// 1 to 259 units ending in its NUL. Whether the file exists is not checked.
[[nodiscard]] std::string RegisteredSourcePath(const std::string& registry_root);

}  // namespace quarnelo::virtual_camera
