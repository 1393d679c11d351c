// The one rule for a folder whose content the engine trusts: only this user (and root) can change
// what it holds. Whoever can write a folder can put links and FIFOs under the names the engine
// opens there, and whoever can write a folder above it can swap the whole folder; so the folder
// and every folder on the way to it are judged, links included.
//
// The judgement is the one Debian's OpenSSH makes of a user's own files:
//   - the folder itself belongs to this user (or to root, where the caller accepts that);
//   - a folder above it belongs to this user or to root;
//   - nobody but the owner's group and the owner can write any of them;
//   - the group may write only when it is this user's private group: a group with no member but
//     this user (the group of each user on many desktops, whose umask is 002);
//   - a folder above it that others can write is accepted when it is sticky (/tmp): there nobody
//     can rename or remove what they do not own, so the folder below stays this user's.
// A refusal names the folder, its owner, group and mode, the folder the caller wanted when that is
// another one below it, why others can change it and a fix that fits who owns it, so that it can
// be shown to the user as it is.
//
// Thread-safety: callable from any thread; the reads of the user and group databases are
// serialised inside.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnelo::platform {

// Who may own the folder that is judged (folders above it may always be root's).
enum class FolderOwner {
  kThisUser,        // only this process's effective user
  kThisUserOrRoot,  // also root: a tree root prepared by an administrator (the registry)
};

// Judges one folder (or file: the same rule holds for a file whose content is trusted) from its
// lstat() result. `above` judges it as a folder on the way to the one that matters. Returns
// nothing when only this user (or root) can change it, else the sentence that says why others
// can, ending with a fix the user can carry out, which depends on who owns it:
//   - the user's own: "run `chmod go-w <path>`";
//   - root's, writable by others: ask root to close it (`chmod go-w`), or for a folder on the way
//     to make it sticky (`chmod +t`), or <elsewhere>;
//   - another user's (or root's where only this user may own it): ask root to give it to you (or
//     to root, where root may own it), or <elsewhere>;
//   - a sticky folder others can write, shared on purpose as /tmp is: <elsewhere> alone (asking
//     for /tmp to be closed or handed over would break it for everybody), or, for the user's
//     own, <elsewhere> first, then "run `chmod go-w <path>` if nobody else is meant to use it";
//   - a file gets a file's words: "use a file of your own" instead of <elsewhere>.
// <elsewhere> is `elsewhere`, what the caller's user can do instead (e.g. "set QUARNELO_DATA_ROOT
// to a folder of your own"), or "use a folder of your own" when it is empty. Paths in commands
// are shell-quoted. E.g. "/srv/q (owner ana, group staff, mode 0775) can be changed by other
// users: group staff, which is not yours alone, can write it; run `chmod go-w /srv/q`".
[[nodiscard]] std::optional<std::string> WhyOthersCanChange(const std::string& path,
                                                            const struct stat& info,
                                                            FolderOwner owner, bool above,
                                                            std::string_view elsewhere = {});

// Judges the existing folder `path` and every folder on the way to it (a relative path from the
// current folder), following links as the kernel would and judging each link by its owner and
// the folder it lies in. Success: only this user (or root) can change any of them. Failure:
// Error(code, "<message>: <why>", errno) with EPERM when another user can change one of them
// (<why> as WhyOthersCanChange says with `elsewhere`; a folder on the way is named with the one
// wanted: "<folder> (owner …, group …, mode …), on the way to <path>, can be changed by other
// users: …"), ENOTDIR when something on the way is not a folder, ELOOP for too many links, or the
// errno of a stat or readlink, then naming the path.
[[nodiscard]] Status CheckFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                                  std::string_view code, std::string_view message,
                                                  std::string_view elsewhere = {});

// Makes the folder `path` with every missing parent, each new folder `mode` less the umask's bits
// (0700 by default, so the umask can only narrow it; 0755 for a tree every user reads, such as
// the registry), and judges it as CheckFolderOnlyUserCanChange does. Nothing is made below a folder others can
// change: the deepest folder of `path` that exists is judged first, as one on the way (so a sticky
// /tmp may hold it). Each missing folder is made relative to a descriptor of the folder above it,
// opened without following a link once that folder was judged, and is itself judged through its
// own descriptor before anything is made in it: a link or a folder another user puts under a
// name between the look and the making is refused, never followed. Success: `path` is a folder
// only this user (or root) can change. Failure: that judgement's Error (ENOTDIR when something
// else is in the way, ELOOP for a link put in the way meanwhile), or Error(code, "<message>:
// <folder>: <reason>", errno) naming the folder that could not be made; folders made before it
// stay. Needs nothing beyond this file (the camera library builds it on its own).
[[nodiscard]] Status MakeFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                                 std::string_view code, std::string_view message,
                                                 std::string_view elsewhere = {},
                                                 mode_t mode = 0700);

// For tests: called with the folder about to be made, after the folder above it was judged and
// before it is made, where another process could act. Null (the default) calls nothing. Not
// meant to change while another thread makes folders.
using BeforeMakeFolderHook = void (*)(const std::string& folder);
void SetBeforeMakeFolderHookForTesting(BeforeMakeFolderHook hook);

// Whether `gid` is the private group of `uid`: some account has it as its group, and no account
// but `uid` is a member of it (as primary group or listed member) under any name the group
// database gives that gid (every entry with it is read, not only the first).
[[nodiscard]] bool IsPrivateGroup(gid_t gid, uid_t uid);

// `path` as a shell would need it in a command the user copies: as it is when it holds only
// characters no shell treats specially, else in single quotes.
[[nodiscard]] std::string ShellQuoted(std::string_view path);

}  // namespace quarnelo::platform
