// Workspace identity and the one-engine-per-workspace guard.
//
// A workspace is a folder. Its canonical form is weakly canonical (symbolic links resolved for
// the leading part that exists), lexically normal, with no trailing "/" except for "/" itself.
// Its identifier is the lower-case hex of the first 16 bytes of SHA-256 of the canonical path's
// UTF-8 bytes (32 characters). Letter case is kept: the file systems here are case-sensitive, so
// paths that differ only in case are different folders with different identifiers.
//
// WorkspaceSingleton holds an exclusive flock on "<runtime folder>/ZorviQuarnelo.Engine.<id>.lock"
// for as long as the engine works on the workspace. The file is never unlinked (unlinking would
// let a third engine lock a fresh file while the second still holds the old one). The kernel drops
// the lock when the holder dies, so a lock left by a dead process is free. Locks belong to the
// open file, so two guards in one process conflict exactly as two processes do.
//
// Thread-safety: the free functions are stateless. A WorkspaceSingleton is used by one thread (the
// main thread: start-up and shutdown); it is not safe for concurrent use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo {

struct ResolvedWorkspace {
  std::filesystem::path canonical_path;
  std::string workspace_id;  // 32 lower-case hex characters
};

// Success: the canonical form. Failure: "workspace.empty_path" ("The workspace path must not be
// empty", 0) for an empty path; "workspace.canonicalise" ("Could not canonicalise the workspace
// path", errno) when neither the weakly canonical nor the absolute form can be made.
[[nodiscard]] Result<std::filesystem::path> CanonicaliseWorkspacePath(
    const std::filesystem::path& path);

// Identifier of an already canonical path. Failure: "workspace.empty_path" for an empty path, or
// the digest's error unchanged.
[[nodiscard]] Result<std::string> ComputeWorkspaceId(const std::filesystem::path& canonical_path);

// CanonicaliseWorkspacePath then ComputeWorkspaceId; either error unchanged.
[[nodiscard]] Result<ResolvedWorkspace> ResolveWorkspace(const std::filesystem::path& path);

// Exactly 32 characters, each 0-9 or a-f (lower case only).
[[nodiscard]] bool IsValidWorkspaceId(std::string_view text);

class WorkspaceSingleton {
 public:
  // Outcomes of Acquire, with the numbers the start-up maps to exit codes.
  enum class Outcome : int { kAcquired = 0, kAlreadyRunning = 1, kFailed = 2 };

  // Guards live in `runtime_folder` (AppPaths::runtime). Nothing is opened until Acquire.
  explicit WorkspaceSingleton(std::filesystem::path runtime_folder);
  ~WorkspaceSingleton();  // Release()
  WorkspaceSingleton(const WorkspaceSingleton&) = delete;
  WorkspaceSingleton& operator=(const WorkspaceSingleton&) = delete;

  // "ZorviQuarnelo.Engine." + id + ".lock": the lock file's name inside the runtime folder.
  [[nodiscard]] static std::string MutexName(std::string_view workspace_id);

  // kAcquired: this guard now holds the workspace (also when it already held it); last_error()
  // is empty. kAlreadyRunning: another guard (in this or another process) holds it; nothing is
  // kept; last_error() is "singleton.already_running" ("Another engine already owns this
  // workspace", 0). kFailed: nothing new is kept (a lock this guard already holds stays held);
  // last_error() is "singleton.invalid_workspace_id" ("The workspace identifier is not well
  // formed", 0; checked first, no file is touched),
  // "singleton.create_mutex" ("Could not create the workspace singleton mutex", errno of opening
  // the lock file) or "singleton.wait" ("Could not wait on the workspace singleton mutex", errno of
  // flock). Never blocks.
  [[nodiscard]] Outcome Acquire(std::string_view workspace_id);

  // Drops the lock and closes the file when held; otherwise does nothing. last_error() is kept.
  void Release();

  [[nodiscard]] bool held() const { return lock_file_.valid(); }
  [[nodiscard]] const Error& last_error() const { return last_error_; }

 private:
  std::filesystem::path runtime_folder_;  // constant after construction
  platform::UniqueFd lock_file_;          // open and flocked while held; invalid otherwise
  Error last_error_;                      // of the most recent Acquire
};

}  // namespace quarnelo
