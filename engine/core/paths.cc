#include "core/paths.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/folder_rule.h"
#include "platform/user_dirs.h"

namespace quarnelo {
namespace {

constexpr std::string_view kKnownFolderCode = "paths.known_folder";
constexpr std::string_view kKnownFolderMessage =
    "Could not resolve the local application data directory";
constexpr std::string_view kCreateCode = "paths.create_directory";
constexpr std::string_view kCreateMessage = "Could not create an application directory";
// What a user who cannot fix a folder above the tree (root's, another user's) can do instead.
constexpr std::string_view kDataRootElsewhere = "set QUARNELO_DATA_ROOT to a folder of your own";
constexpr std::string_view kWorkspaceCode = "workspace.create";
constexpr std::string_view kWorkspaceMessage = "Could not create the workspace directory";
constexpr std::string_view kWorkspaceElsewhere = "give --workspace a folder of your own";
// Longer values of QUARNELO_DATA_ROOT are ignored, as they were on the engine's first platform,
// whose environment buffer held 32,768 units.
constexpr std::size_t kMaxDataRootLength = 32767;

}  // namespace

Result<std::filesystem::path> ResolveDataRoot() {
  const char* override_root = std::getenv("QUARNELO_DATA_ROOT");
  if (override_root != nullptr) {
    const std::size_t length = std::strlen(override_root);
    if (length > 0 && length <= kMaxDataRootLength) return std::filesystem::path(override_root);
  }
  std::string data_home = platform::AbsolutePathFromEnvironment("XDG_DATA_HOME");
  if (!data_home.empty()) return std::filesystem::path(data_home);
  Result<std::string> home = platform::HomeFolder(kKnownFolderCode, kKnownFolderMessage);
  if (home.failed()) return std::move(home).error();
  return std::filesystem::path(*home) / ".local" / "share";
}

Result<AppPaths> ResolveAppPaths(std::string_view folder_name) {
  Result<std::filesystem::path> base = ResolveDataRoot();
  if (base.failed()) return std::move(base).error();
  AppPaths paths;
  paths.root = *base / folder_name;
  paths.data = paths.root / "data";
  paths.logs = paths.root / "logs";
  paths.crashes = paths.root / "crashes";
  paths.runtime = paths.root / "runtime";
  paths.workspaces = paths.root / "workspaces";
  return paths;
}

Result<AppPaths> CreateAppDirectories(std::string_view folder_name) {
  QUARNELO_ASSIGN_OR_RETURN(AppPaths paths, ResolveAppPaths(folder_name));
  std::filesystem::path workspace = DefaultWorkspacePath(paths);
  // The engine opens its logs, database, descriptors and payloads here by name: whoever could
  // change a tree folder, or a folder above the root, could put links and FIFOs under those names.
  for (const std::filesystem::path* folder : {&paths.root, &paths.data, &paths.logs, &paths.crashes,
                                              &paths.runtime, &paths.workspaces, &workspace}) {
    QUARNELO_TRY(platform::MakeFolderOnlyUserCanChange(folder->string(),
                                                       platform::FolderOwner::kThisUser,
                                                       kCreateCode, kCreateMessage,
                                                       kDataRootElsewhere));
  }
  return paths;
}

Status CreateWorkspaceDirectory(const std::string& workspace) {
  // The managed database, the recordings and the browser profile live here: a workspace another
  // user can change (or swap through a folder above it) is refused, not used.
  return platform::MakeFolderOnlyUserCanChange(workspace, platform::FolderOwner::kThisUser,
                                               kWorkspaceCode, kWorkspaceMessage,
                                               kWorkspaceElsewhere);
}

std::filesystem::path DefaultWorkspacePath(const AppPaths& paths) {
  return paths.workspaces / "default";
}

std::filesystem::path RuntimeDescriptorPath(const AppPaths& paths, std::string_view workspace_id) {
  return paths.runtime / (std::string(workspace_id) + ".engine.json");
}

}  // namespace quarnelo
