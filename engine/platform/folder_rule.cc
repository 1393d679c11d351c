#include "platform/folder_rule.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace quarnelo::platform {
namespace {

// More links than this on one path is a loop, as the kernel counts (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// getpwent() and getgrent() walk process-wide cursors.
std::mutex& AccountsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(65536);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return "gid " + std::to_string(gid);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Describe(const std::string& path, const struct stat& info) {
  return path + " (owner " + UserName(info.st_uid) + ", group " + GroupName(info.st_gid) +
         ", mode " + ModeText(info.st_mode) + ")";
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Pushes the components of `path` so that the first is taken first; empty and "." ones are left
// out, since they name the folder already reached.
void PushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

Error Failure(std::uint32_t error_number, std::string_view code, std::string_view message,
              const std::string& why) {
  return Win32Error(error_number, std::string(code), std::string(message) + ": " + why);
}

Error StatFailure(std::string_view code, std::string_view message, const std::string& path) {
  const int saved = errno;
  return Failure(static_cast<std::uint32_t>(saved), code, message,
                 path + ": " + std::strerror(saved));
}

}  // namespace

bool IsPrivateGroup(gid_t gid, uid_t uid) {
  const std::string name = UserName(uid);
  std::lock_guard lock(AccountsMutex());
  // A gid may have several names; whoever any of them lists shares it.
  int entries = 0;
  bool others = false;
  int members = 0;
  ::setgrent();
  while (struct group* group = ::getgrent()) {
    if (group->gr_gid != gid) continue;
    ++entries;
    for (char** member = group->gr_mem; *member != nullptr; ++member) {
      if (name != *member) others = true;
      ++members;
    }
  }
  ::endgrent();
  if (entries == 0 || others) return false;
  ::setpwent();
  while (struct passwd* account = ::getpwent()) {
    if (account->pw_gid != gid) continue;
    if (account->pw_uid != uid) {
      others = true;
      break;
    }
    ++members;
  }
  ::endpwent();
  // A group nobody has (the group of a set-group-id program) is not anybody's own.
  return !others && members > 0;
}

namespace {

// The fix for what WhyOthersCanChange refuses, fitted to who owns it (see the header).
std::string Fix(const std::string& path, const struct stat& info, bool above, bool wrong_owner,
                bool root_may_own, bool others_write, std::string_view elsewhere) {
  const std::string quoted = ShellQuoted(path);
  const bool file = !S_ISDIR(info.st_mode);
  const std::string instead =
      file ? "use a file of your own"
           : elsewhere.empty() ? "use a folder of your own" : std::string(elsewhere);
  if (!file && (info.st_mode & S_ISVTX) != 0 && others_write) {
    // A sticky folder others write is shared on purpose (/tmp): closing it or handing it over
    // would break it for everybody, so a folder of one's own comes first.
    if (info.st_uid != ::geteuid()) return instead;
    return instead + ", or run `chmod go-w " + quoted + "` if nobody else is meant to use it";
  }
  if (info.st_uid == ::geteuid()) return "run `chmod go-w " + quoted + "`";
  if (wrong_owner) {
    if (file) return instead;
    return std::string("ask root to give it to you") + (root_may_own ? " or to root" : "") +
           ", or " + instead;
  }
  // Root's, and others can write it.
  const std::string owner = "ask its owner (" + UserName(info.st_uid) + ") to ";
  const std::string close = "close it (`chmod go-w " + quoted + "`)";
  if (file) return owner + close;
  if (above) {
    return owner + "make it sticky (`chmod +t " + quoted + "`) or to " + close + ", or " + instead;
  }
  return owner + close + ", or " + instead;
}

// WhyOthersCanChange, naming `wanted` beside the folder when it is a folder on the way to it.
std::optional<std::string> Judge(const std::string& path, const struct stat& info,
                                 FolderOwner owner, bool above, std::string_view wanted,
                                 std::string_view elsewhere) {
  const uid_t user = ::geteuid();
  const bool root_may_own = above || owner == FolderOwner::kThisUserOrRoot;
  const bool wrong_owner = info.st_uid != user && !(root_may_own && info.st_uid == 0);
  const bool all_write = (info.st_mode & S_IWOTH) != 0;
  // The group database is read only when the answer matters.
  const auto group_writes = [&] {
    return (info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid, user);
  };
  std::string reason;
  bool others_write = all_write;
  if (wrong_owner) {
    reason = "it belongs to " + UserName(info.st_uid) +
             (root_may_own ? ", neither to you nor to root" : ", not to you");
    others_write = all_write || group_writes();
  } else if (above && (info.st_mode & S_ISVTX) != 0) {
    // A sticky folder lets nobody rename or remove what they do not own, so the folder below it
    // stays where it is; the folder judged for itself holds names others could take first.
    return std::nullopt;
  } else if (all_write) {
    reason = "every user can write it";
  } else if (group_writes()) {
    reason = "group " + GroupName(info.st_gid) + ", which is not yours alone, can write it";
    others_write = true;
  } else {
    return std::nullopt;
  }
  std::string why = Describe(path, info);
  if (!wanted.empty()) why += ", on the way to " + std::string(wanted) + ",";
  return why + " can be changed by other users: " + reason + "; " +
         Fix(path, info, above, wrong_owner, root_may_own, others_write, elsewhere);
}

}  // namespace

std::optional<std::string> WhyOthersCanChange(const std::string& path, const struct stat& info,
                                              FolderOwner owner, bool above,
                                              std::string_view elsewhere) {
  return Judge(path, info, owner, above, {}, elsewhere);
}

namespace {

// The folder a walk reached, links resolved, as it was judged.
struct Reached {
  std::string folder;
  dev_t device = 0;
  ino_t inode = 0;
};

// The walk of CheckFolderOnlyUserCanChange; `last_above` judges the folder reached last as one on
// the way to `wanted` (a sticky /tmp is then fine), for a folder about to be made below it.
Result<Reached> Walk(const std::string& path, const std::string& wanted, FolderOwner owner,
                     bool last_above, std::string_view code, std::string_view message,
                     std::string_view elsewhere) {
  if (path.empty()) return Failure(ENOENT, code, message, "no folder was named");
  std::vector<std::string> pending;
  if (path.front() != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return StatFailure(code, message, "the current folder");
    }
    PushComponents(path, pending);
    PushComponents(cwd.data(), pending);
  } else {
    PushComponents(path, pending);
  }
  std::string current = "/";
  int links = 0;
  struct stat info {};
  // Every folder met is judged as one on the way; the one reached last is judged for itself after.
  auto judge = [&](const std::string& folder, bool above) -> Status {
    if (::lstat(folder.c_str(), &info) != 0) return StatFailure(code, message, folder);
    if (!S_ISDIR(info.st_mode)) return Failure(ENOTDIR, code, message, folder + " is not a folder");
    if (auto why = Judge(folder, info, owner, above, above ? wanted : "", elsewhere)) {
      return Failure(EPERM, code, message, *why);
    }
    return {};
  };
  QUARNELO_TRY(judge(current, true));
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      current = ParentOf(current);
      continue;
    }
    std::string next = Joined(current, name);
    if (::lstat(next.c_str(), &info) != 0) return StatFailure(code, message, next);
    if (!S_ISLNK(info.st_mode)) {
      // The folder named last is judged as itself only (the owner it may have differs), below.
      if (!pending.empty()) QUARNELO_TRY(judge(next, true));
      current = std::move(next);
      continue;
    }
    // A link cannot be changed, only replaced through the folder it lies in, which was judged;
    // but its owner can replace it wherever that folder is sticky.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      return Failure(EPERM, code, message,
                     "the link " + next + " belongs to " + UserName(info.st_uid) +
                         ", who can point it elsewhere; name the folder it leads to instead");
    }
    if (++links > kMaxLinks) return Failure(ELOOP, code, message, path + " has too many links");
    std::vector<char> target(4096);
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length < 0) return StatFailure(code, message, next);
    if (static_cast<std::size_t>(length) >= target.size()) {
      return Failure(ENAMETOOLONG, code, message, next + " leads to too long a path");
    }
    const std::string_view to(target.data(), static_cast<std::size_t>(length));
    // assign(1, '/') rather than = "/": GCC 12 warns of an overlap in the latter that is not there.
    if (!to.empty() && to.front() == '/') current.assign(1, '/');
    PushComponents(to, pending);
  }
  QUARNELO_TRY(judge(current, last_above));
  return Reached{std::move(current), info.st_dev, info.st_ino};
}

// The folder `path` names without its last component ("." for a bare name, "/" for "/").
std::string LexicalParent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

std::atomic<BeforeMakeFolderHook> g_before_make{nullptr};

// The folder `reached` names, opened without following a link, when it is still the one judged.
// O_PATH: making folders in it needs no right to read it.
Result<UniqueFd> OpenJudged(const Reached& reached, std::string_view code,
                            std::string_view message) {
  UniqueFd folder(::open(reached.folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return StatFailure(code, message, reached.folder);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return StatFailure(code, message, reached.folder);
  if (info.st_dev != reached.device || info.st_ino != reached.inode) {
    return Failure(EAGAIN, code, message, reached.folder + " was replaced while it was judged");
  }
  return folder;
}

// Makes `name` in the judged folder `parent` (shown as `shown`) unless it exists, opens it
// without following a link and judges it as one on the way to `wanted` (or as itself, when
// `last`). Success: the folder's descriptor.
Result<UniqueFd> MakeLevel(const UniqueFd& parent, const std::string& name,
                           const std::string& shown, const std::string& wanted, bool last,
                           FolderOwner owner, std::string_view code, std::string_view message,
                           std::string_view elsewhere, mode_t mode) {
  if (BeforeMakeFolderHook hook = g_before_make.load(std::memory_order_acquire)) hook(shown);
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return StatFailure(code, message, shown);
  }
  UniqueFd folder(::openat(parent.get(), name.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // O_DIRECTORY answers ENOTDIR for a link too.
    const int error = errno;
    struct stat seen {};
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(seen.st_mode)) {
        return Failure(ELOOP, code, message,
                       shown + " is a link that appeared while it was being made; remove it");
      }
      return Failure(ENOTDIR, code, message, shown + " is not a folder");
    }
    errno = error;
    return StatFailure(code, message, shown);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return StatFailure(code, message, shown);
  if (auto why = Judge(shown, info, owner, !last, last ? "" : wanted, elsewhere)) {
    return Failure(EPERM, code, message, *why);
  }
  return folder;
}

}  // namespace

void SetBeforeMakeFolderHookForTesting(BeforeMakeFolderHook hook) {
  g_before_make.store(hook, std::memory_order_release);
}

Status CheckFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                    std::string_view code, std::string_view message,
                                    std::string_view elsewhere) {
  QUARNELO_TRY(Walk(path, path, owner, /*last_above=*/false, code, message, elsewhere));
  return {};
}

Status MakeFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                   std::string_view code, std::string_view message,
                                   std::string_view elsewhere, mode_t mode) {
  if (path.empty()) return Failure(ENOENT, code, message, "no folder was named");
  // Nothing is made below a folder others can change: the deepest folder that exists is judged
  // first, as one on the way.
  std::string existing = path;
  std::optional<Reached> reached;
  for (;;) {
    Result<Reached> judged =
        Walk(existing, path, owner, /*last_above=*/existing != path, code, message, elsewhere);
    if (judged.ok()) {
      reached = std::move(judged).value();
      break;
    }
    const std::string parent = LexicalParent(existing);
    if (judged.error().win32 != ENOENT || parent == existing) return std::move(judged).error();
    existing = parent;
  }
  if (existing == path) return {};
  // Each level below is made and opened through the descriptor of the one above it, so a link
  // put under a name meanwhile is never followed. A level is named as `path` spells it.
  struct Level {
    std::string name;
    std::string shown;
  };
  std::vector<Level> levels;
  for (std::size_t start = existing == "." ? 0 : existing.size(); start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") levels.push_back({std::move(name), path.substr(0, end)});
    start = end + 1;
  }
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd folder, OpenJudged(*reached, code, message));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Level& level = levels[i];
    if (level.name == "..") {
      // Back to the folder above, judged on the way here.
      UniqueFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return StatFailure(code, message, level.shown);
      folder = std::move(up);
      continue;
    }
    QUARNELO_ASSIGN_OR_RETURN(folder, MakeLevel(folder, level.name, level.shown, path,
                                                i + 1 == levels.size(), owner, code, message,
                                                elsewhere, mode));
  }
  return CheckFolderOnlyUserCanChange(path, owner, code, message, elsewhere);
}

std::string ShellQuoted(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("/._-+,:@%=", c) != nullptr;
    if (!safe) plain = false;
  }
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace quarnelo::platform
