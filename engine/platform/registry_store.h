// A file-backed stand-in for the system registry, shared by the engine and the processes that
// register or look up the virtual camera.
//
// Layout: a root folder (QUARNELO_REGISTRY_ROOT when set and not empty, else
// /var/lib/ZorviQuarnelo/registry); a key is a folder path below it that mirrors the Windows key
// path ("HKLM/Software/Classes/CLSID/{...}/InprocServer32"); a string value is the file
// "<name>.sz" in the key's folder ("@.sz" for the key's default value, the empty name) holding
// the REG_SZ bytes: UTF-16LE with its terminating NUL. Values are written atomically (temporary
// sibling, flushed, renamed), so a reader sees the old or the new value, never a part.
//
// Keys and names come from callers that may pass outside text (device links are
// percent-encoded first): a key component that is empty, "." or "..", or any NUL byte, and a
// name holding "/" are refused, so a key can never leave the root.
//
// Thread-safety: free functions without state; any thread, any process.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

// Largest value read (a REG_SZ of 1 MiB is far beyond any value the engine stores).
inline constexpr std::size_t kRegistryValueMaxBytes = 1 << 20;

// QUARNELO_REGISTRY_ROOT, else the system folder above.
[[nodiscard]] std::string RegistryRoot();

// The bytes of the string value `name` of `key`. Failure: "registry.bad_key" (EINVAL) for a
// refused key or name; "registry.read" with errno (ENOENT when the key or value is missing,
// EFBIG above kRegistryValueMaxBytes, EINVAL when the value is not a regular file).
[[nodiscard]] Result<std::string> ReadRegistryValue(const std::string& root, std::string_view key,
                                                    std::string_view name);

// Creates the key's folders (mode 0755) as needed and writes the value atomically (mode 0644).
// Failure: "registry.bad_key" (EINVAL), "registry.write" with errno; a failed write leaves any
// earlier value in place.
[[nodiscard]] Status WriteRegistryValue(const std::string& root, std::string_view key,
                                        std::string_view name, std::string_view bytes);

// Creates the key's folders (mode 0755) as needed. Failure: "registry.bad_key" (EINVAL),
// "registry.write" with errno of the first folder that could not be made.
[[nodiscard]] Status CreateRegistryKey(const std::string& root, std::string_view key);

// Removes the key with every key and value below it. Failure: "registry.bad_key" (EINVAL),
// "registry.delete" with errno (ENOENT when the key does not exist); a failure part-way may leave
// some values removed.
[[nodiscard]] Status DeleteRegistryKey(const std::string& root, std::string_view key);

}  // namespace quarnelo::platform
