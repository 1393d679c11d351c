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
// What the store holds decides which library a camera service loads, and the root may be any
// folder the variable names. So the root, every folder on the way to it and every key folder are
// used only when nobody but this user or root can change them (platform/folder_rule.h, owner
// FolderOwner::kThisUserOrRoot: the default root is root's, written for every user), and a value
// is read only from a regular file of this user or root that nobody else can change, looked at
// before it is opened (never a link, a FIFO or a device). A refusal is EPERM with a message that
// names the folder or file, why others can change it and the fix.
//
// Thread-safety: free functions without state; any thread, any process.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// Largest value read (a REG_SZ of 1 MiB is far beyond any value the engine stores).
inline constexpr std::size_t kRegistryValueMaxBytes = 1 << 20;

// QUARNELO_REGISTRY_ROOT, else the system folder above.
[[nodiscard]] std::string RegistryRoot();

// The bytes of the string value `name` of `key`. Failure: "registry.bad_key" (EINVAL) for a
// refused key or name; "registry.read" with errno: ENOENT when the root, the key or the value is
// missing, EPERM when another user can change a folder on the way or the value (the message says
// which and how to fix it), ELOOP when the value is a link, EINVAL when it is not a regular file,
// EFBIG above kRegistryValueMaxBytes.
[[nodiscard]] Result<std::string> ReadRegistryValue(const std::string& root, std::string_view key,
                                                    std::string_view name);

// Creates the root and the key's folders as CreateRegistryKey does and writes the value
// atomically (mode 0644). Failure: CreateRegistryKey's, or "registry.write" with errno; a failed
// write leaves any earlier value in place.
[[nodiscard]] Status WriteRegistryValue(const std::string& root, std::string_view key,
                                        std::string_view name, std::string_view bytes);

// Creates the root, with its missing parents, and the key's folders as needed, each new one 0755
// less the umask's bits, by the folder rule's maker (platform/folder_rule.h): the deepest folder
// that exists is judged before anything is made in it, each folder is made through the one above
// it, never through a link put in the way, and the root is judged as a folder itself (a sticky
// folder every user writes is no root). So nothing is made in a folder others can change or where
// another user's link leads. Failure: "registry.bad_key" (EINVAL), "registry.write" with errno of
// the first folder that could not be made (EACCES without the right to make it: the message names
// it) or that another user can change (EPERM: the message names it, why and the fix); folders
// made before the failure stay.
[[nodiscard]] Status CreateRegistryKey(const std::string& root, std::string_view key);

// Opens `path` for reading only when it is a regular file of this user or root that nobody else
// can change (the folder rule's judgement of a file): it is looked at without following a link
// first, so a link, FIFO or device is never opened, then opened O_NOFOLLOW | O_NONBLOCK and looked
// at again. The folders on the way are the caller's to judge. Failure: Error(code, message or
// "<message>: <why>", errno) with ENOENT when nothing has the name, ELOOP for a link, EINVAL for
// anything but a regular file, EPERM when another user owns it or can write it.
[[nodiscard]] Result<UniqueFd> OpenFileOnlyUserOrRootCanChange(const std::string& path,
                                                               std::string_view code,
                                                               std::string_view message);

// Removes the key with every key and value below it. Failure: "registry.bad_key" (EINVAL),
// "registry.delete" with errno (ENOENT when the key does not exist, EPERM when another user can
// change it or a folder on the way, and then nothing is removed); a failure part-way may leave
// some values removed.
[[nodiscard]] Status DeleteRegistryKey(const std::string& root, std::string_view key);

}  // namespace quarnelo::platform
