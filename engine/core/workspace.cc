/*
 * Turns a folder path into one canonical spelling and a hash identifier, then uses that identifier
 * to name a lock file that admits one holder. Path resolution stops at the first error and hands
 * it to the caller. The guard stores its descriptor only after the lock is won, so a valid
 * lock_file_ is the sole record of ownership, and Release or destruction ends it by closing the
 * descriptor.
 */
#include "core/workspace.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "platform/file_lock.h"
#include "platform/posix.h"

namespace quarnelo {
namespace {

Error EmptyPathError() {
  return Error("workspace.empty_path", "The workspace path must not be empty", 0);
}

}  // namespace

Result<std::filesystem::path> CanonicaliseWorkspacePath(const std::filesystem::path& path) {
  if (path.empty()) return EmptyPathError();
  std::error_code ec;
  // Made absolute first: a relative path whose first element does not exist would otherwise stay
  // relative, and its identifier would depend on the current directory.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return Win32Error(static_cast<std::uint32_t>(ec.value()), "workspace.canonicalise",
                      "Could not canonicalise the workspace path");
  }
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  // Resolving symbolic links can fail, for example on an unreadable directory; the absolute path
  // then serves, with its links unresolved.
  if (ec) canonical = std::move(absolute);
  // lexically_normal keeps a trailing slash, which would give "/srv/show/" and "/srv/show"
  // different identifiers. The size test below keeps "/" from becoming empty.
  std::string text = canonical.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(std::move(text));
}

Result<std::string> ComputeWorkspaceId(const std::filesystem::path& canonical_path) {
  const std::string& text = canonical_path.native();
  if (text.empty()) return EmptyPathError();
  Result<Sha256Digest> digest = Sha256OfText(text);
  if (digest.failed()) return std::move(digest).error();
  // Half of the 32-byte digest is kept; two digits per byte give the 32 characters
  // IsValidWorkspaceId expects.
  return HexEncode(ByteSpan(digest->data(), 16));
}

Result<ResolvedWorkspace> ResolveWorkspace(const std::filesystem::path& path) {
  Result<std::filesystem::path> canonical = CanonicaliseWorkspacePath(path);
  if (canonical.failed()) return std::move(canonical).error();
  Result<std::string> id = ComputeWorkspaceId(*canonical);
  if (id.failed()) return std::move(id).error();
  return ResolvedWorkspace{std::move(canonical).value(), std::move(id).value()};
}

bool IsValidWorkspaceId(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

WorkspaceSingleton::WorkspaceSingleton(std::filesystem::path runtime_folder)
    : runtime_folder_(std::move(runtime_folder)) {}

WorkspaceSingleton::~WorkspaceSingleton() { Release(); }

std::string WorkspaceSingleton::MutexName(std::string_view workspace_id) {
  return "ZorviQuarnelo.Engine." + std::string(workspace_id) + ".lock";
}

WorkspaceSingleton::Outcome WorkspaceSingleton::Acquire(std::string_view workspace_id) {
  // Checked before the identifier becomes part of a file name: hex digits alone cannot add a slash
  // or ".." that would lead out of runtime_folder_.
  if (!IsValidWorkspaceId(workspace_id)) {
    last_error_ = Error("singleton.invalid_workspace_id",
                        "The workspace identifier is not well formed", 0);
    return Outcome::kFailed;
  }
  // Opening the file again would conflict with this guard's own lock, and the guard would report
  // itself as another engine.
  if (held()) return Outcome::kAcquired;
  const std::string path = (runtime_folder_ / MutexName(workspace_id)).string();
  Result<platform::UniqueFd> file =
      platform::OpenFile(path, O_RDWR | O_CREAT, 0600, "singleton.create_mutex",
                         "Could not create the workspace singleton mutex");
  if (file.failed()) {
    last_error_ = std::move(file).error();
    return Outcome::kFailed;
  }
  Result<platform::LockAttempt> lock = platform::TryLockExclusive(
      file->get(), "singleton.wait", "Could not wait on the workspace singleton mutex");
  if (lock.failed()) {
    last_error_ = std::move(lock).error();
    return Outcome::kFailed;
  }
  // On a busy or failed lock the local descriptor closes on return, and lock_file_ stays invalid.
  if (*lock == platform::LockAttempt::kBusy) {
    last_error_ = Error("singleton.already_running", "Another engine already owns this workspace", 0);
    return Outcome::kAlreadyRunning;
  }
  lock_file_ = std::move(file).value();
  last_error_ = Error();
  return Outcome::kAcquired;
}

void WorkspaceSingleton::Release() { lock_file_.reset(); }

}  // namespace quarnelo
