// The engine's per-user data folders. Everything the engine writes lives under one root: logs,
// crash reports, runtime descriptors, application data and the workspaces.
//
// The data root is $QUARNELO_DATA_ROOT when set and not empty (taken as it is, not validated and
// not made absolute, so a relative value is relative to the current directory); otherwise
// $XDG_DATA_HOME when absolute, else $HOME/.local/share when HOME is absolute, else the home
// folder from the password database plus "/.local/share". The tree is created with mode 0700:
// the folders are private to the user.
//
// Paths are UTF-8 (std::filesystem::path's native form on this platform).
//
// Thread-safety: free functions without state; they read the environment, so do not call them
// while another thread changes it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quarnelo {

struct AppPaths {
  std::filesystem::path root;        // data root / folder name ("ZorviQuarnelo")
  std::filesystem::path data;        // root/data
  std::filesystem::path logs;        // root/logs
  std::filesystem::path crashes;     // root/crashes
  std::filesystem::path runtime;     // root/runtime
  std::filesystem::path workspaces;  // root/workspaces
};

// The base folder the tree goes under. Failure: "paths.known_folder" ("Could not resolve the local
// application data directory") with errno of the password-database lookup (ENOENT when it has no
// entry for the user).
[[nodiscard]] Result<std::filesystem::path> ResolveDataRoot();

// Resolves the root and names the six paths under it, touching nothing on disk: for readers that
// only look for what an engine published. Failure: ResolveDataRoot's error.
[[nodiscard]] Result<AppPaths> ResolveAppPaths(std::string_view folder_name);

// Resolves the root, then creates root, data, logs, crashes, runtime, workspaces and
// workspaces/default in that order (with missing parents, each new folder 0700 whatever the
// umask). Each of them, with every folder on the way to it (the data root and its parents, links
// included), must be one only this user can change, as platform/folder_rule.h judges it: the
// engine opens its logs, database, descriptors and payloads in the tree by name, so whoever could
// change a tree folder could put links and FIFOs under those names, and whoever could change a
// folder above could swap the tree. Success: the six paths. Failure: ResolveDataRoot's error, or
// "paths.create_directory" with the message "Could not create an application directory: <why>"
// at the first folder that cannot be made or used, where <why> names the folder and, for a folder
// others can change (errno EPERM), its owner, group and mode and the command that fixes it; the
// folders made before it stay. Where the user cannot fix such a folder (root's or another user's),
// the fix also says "set QUARNELO_DATA_ROOT to a folder of your own".
[[nodiscard]] Result<AppPaths> CreateAppDirectories(std::string_view folder_name);

// Makes the workspace folder `workspace` (the engine's --workspace, or the default one), as the
// engine and the shell's payload command both do: with its missing parents, each new folder 0700
// whatever the umask, and only when it and every folder on the way to it are folders only this
// user can change (platform/folder_rule.h). Success: the folder exists and passes. Failure:
// "workspace.create" with the message "Could not create the workspace directory: <why>" and the
// errno, <why> as the folder rule words it (for a folder the user cannot fix: "give --workspace a
// folder of your own"); folders made before the failure stay.
[[nodiscard]] Status CreateWorkspaceDirectory(const std::string& workspace);

// workspaces/default
[[nodiscard]] std::filesystem::path DefaultWorkspacePath(const AppPaths& paths);
// runtime/<workspace id>.engine.json
[[nodiscard]] std::filesystem::path RuntimeDescriptorPath(const AppPaths& paths,
                                                          std::string_view workspace_id);

}  // namespace quarnelo
