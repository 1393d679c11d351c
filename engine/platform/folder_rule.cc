#include "platform/folder_rule.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace quarnelo::platform {
namespace {

// More links than this on one path is a loop, as the kernel counts (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// getpwent() walks one process-wide cursor.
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
  std::string name = UserName(uid);
  std::vector<char> buffer(65536);
  struct group entry {};
  struct group* group = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) != 0 || group == nullptr) {
    return false;
  }
  int members = 0;
  for (char** member = group->gr_mem; *member != nullptr; ++member) {
    if (name != *member) return false;
    ++members;
  }
  std::lock_guard lock(AccountsMutex());
  ::setpwent();
  bool others = false;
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

std::optional<std::string> WhyOthersCanChange(const std::string& path, const struct stat& info,
                                              FolderOwner owner, bool above) {
  const uid_t user = ::geteuid();
  const bool root_may_own = above || owner == FolderOwner::kThisUserOrRoot;
  const std::string fix = "; run `chmod go-w " + ShellQuoted(path) + "`";
  if (info.st_uid != user && !(root_may_own && info.st_uid == 0)) {
    return Describe(path, info) + " can be changed by other users: it belongs to " +
           UserName(info.st_uid) + (root_may_own ? ", neither to you nor to root" : ", not to you") +
           "; use a folder of your own";
  }
  // A sticky folder lets nobody rename or remove what they do not own, so the folder below it
  // stays where it is; the folder judged for itself holds names others could take first.
  if (above && (info.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((info.st_mode & S_IWOTH) != 0) {
    return Describe(path, info) + " can be changed by other users: every user can write it" + fix;
  }
  if ((info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid, user)) {
    return Describe(path, info) + " can be changed by other users: group " +
           GroupName(info.st_gid) + ", which is not yours alone, can write it" + fix;
  }
  return std::nullopt;
}

namespace {

// The walk of CheckFolderOnlyUserCanChange; `last_above` judges the folder reached last as one on
// the way to another (a sticky /tmp is then fine), for a folder about to be made below it.
Status Walk(const std::string& path, FolderOwner owner, bool last_above, std::string_view code,
            std::string_view message) {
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
    if (auto why = WhyOthersCanChange(folder, info, owner, above)) {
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
  return judge(current, last_above);
}

// The folder `path` names without its last component ("." for a bare name, "/" for "/").
std::string LexicalParent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

}  // namespace

Status CheckFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                    std::string_view code, std::string_view message) {
  return Walk(path, owner, /*last_above=*/false, code, message);
}

Status MakeFolderOnlyUserCanChange(const std::string& path, FolderOwner owner,
                                   std::string_view code, std::string_view message) {
  if (path.empty()) return Failure(ENOENT, code, message, "no folder was named");
  // Nothing is made below a folder others can change: the deepest folder that exists is judged
  // first, as one on the way.
  std::string existing = path;
  for (;;) {
    Status judged = Walk(existing, owner, /*last_above=*/existing != path, code, message);
    if (judged.ok()) break;
    const std::string parent = LexicalParent(existing);
    if (judged.error().win32 != ENOENT || parent == existing) return judged;
    existing = parent;
  }
  if (existing == path) return {};
  // Each folder below the one that exists, in order; one another process made meanwhile is fine,
  // and something else in the way is named by the judgement below.
  const std::size_t from = existing == "." ? 0 : existing.size();
  for (std::size_t slash = path.find('/', from + 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (!folder.empty() && folder.back() != '/' && ::mkdir(folder.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return StatFailure(code, message, folder);
    }
    if (slash == std::string::npos) break;
  }
  return CheckFolderOnlyUserCanChange(path, owner, code, message);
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
