// Whether the camera media source library is registered and may be loaded, read from the
// registry stand-in (platform/registry_store.h) the way the library's self-registration writes it.
//
// Usable means: the default value of the class's "InprocServer32" key exists as a string value
// ("@.sz"), holds UTF-16LE text of 1 to 259 units ending in its NUL (at most 520 bytes), and names
// by its absolute path a regular file (not a link) that a camera service may load: the file and
// every folder on the way to it are this user's or root's and nobody else can change them
// (platform/folder_rule.h, owner FolderOwner::kThisUserOrRoot). A library another user could
// change or swap would run their code in whoever loads it. The registry itself is read under the
// same rule (registry_store.h).
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace quarnelo::virtual_camera {

// The path of the library the registration names (UTF-8), when it is usable as above. Failure:
// the registry's Errors ("registry.bad_key", "registry.read": ENOENT when nothing is registered,
// EPERM when another user can change the registry); "virtual_camera.registration" (EINVAL) for a
// value that is not such a string or a path that is not absolute; "virtual_camera.library" with
// ENOENT when the file is missing, ELOOP for a link, EINVAL for anything but a regular file, EPERM
// when another user can change it or a folder on the way. Every refusal's message names the
// folder or file, why and the fix.
[[nodiscard]] Result<std::string> UsableRegisteredLibrary(const std::string& registry_root);

// Whether the library at the absolute `path` may be loaded: the judgement above of a registered
// library, for a registrar to refuse what no camera service would load. Failure: the
// "virtual_camera.library" Errors above.
[[nodiscard]] Status CheckLibraryMayBeLoaded(const std::string& path);

// Whether UsableRegisteredLibrary succeeds.
[[nodiscard]] bool IsSourceRegistered(const std::string& registry_root);

}  // namespace quarnelo::virtual_camera
