/*
 * Makes directory trees and publishes new files whole, reporting failures with the caller's code
 * and message plus an errno. MakeDirectories hands growing prefixes of the path to MakeOne,
 * parents first, and stops at the first error. CreateFileExclusively writes a temporary sibling
 * and hard-links it to the final name, so the link's outcome decides which of several competing
 * creators wins.
 */
#include "platform/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

// stat follows links, so a link to a folder counts as one; a dangling link does not.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir of one folder; an existing folder counts as success.
Status MakeOne(const std::string& path, unsigned mode, std::string_view code,
               std::string_view message) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    if (IsDirectory(path)) return {};
    return Win32Error(ENOTDIR, std::string(code), std::string(message));
  }
  // The folder may have appeared between the failure and now (another process made it).
  Error error = LastWin32Error(code, message);
  // The error is captured first because this stat may overwrite errno.
  if (IsDirectory(path)) return {};
  return error;
}

std::string TemporarySibling(const std::string& path) {
  // The pid separates processes and the counter separates calls within one: pid 42's first call
  // for "/a/k" gives "/a/k.42.0.tmp".
  static std::atomic<unsigned> counter{0};
  return path + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         ".tmp";
}

}  // namespace

Status MakeDirectories(const std::string& path, unsigned mode, std::string_view code,
                       std::string_view message) {
  if (path.empty()) return Win32Error(ENOENT, std::string(code), std::string(message));
  if (IsDirectory(path)) return {};
  // Each prefix that ends just before a "/" (skipping the root and repeated slashes), then the
  // whole path.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // For "/a//b" the slash at 2 makes "/a", the one at 3 is skipped, and the full path follows
    // the loop.
    if (path[slash - 1] == '/') continue;
    QUARNELO_TRY(MakeOne(path.substr(0, slash), mode, code, message));
  }
  // With a trailing slash the loop has already made the last folder.
  if (path.back() == '/') return {};
  return MakeOne(path, mode, code, message);
}

Result<bool> CreateFileExclusively(const std::string& path, std::string_view content,
                                   unsigned mode, std::string_view code,
                                   std::string_view message) {
  const std::string temp = TemporarySibling(path);
  Result<UniqueFd> fd = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, mode, code, message);
  if (fd.failed()) return std::move(fd).error();
  Status written = WriteAll(fd->get(), content, code, message);
  // fchmod restores mode bits the umask removed at open; fsync comes before the link makes the
  // content visible.
  if (written.ok() && (::fchmod(fd->get(), mode) != 0 || ::fsync(fd->get()) != 0)) {
    written = LastWin32Error(code, message);
  }
  fd->reset();
  if (written.failed()) {
    ::unlink(temp.c_str());
    return std::move(written).error();
  }
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  if (!linked && errno != EEXIST) {
    Error error = LastWin32Error(code, message);
    ::unlink(temp.c_str());
    return error;
  }
  ::unlink(temp.c_str());
  return linked;
}

}  // namespace quarnelo::platform
