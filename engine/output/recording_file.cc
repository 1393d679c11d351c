/*
 * Turns a caller's text or the clock into a relative name, then creates the file through a handle
 * on the checked folder. ResolveRecordingName judges the text alone and touches no disk; links are
 * left to the kernel, which refuses a walk out of the folder when CreateRecordingFile opens the
 * file. Replay saves in output_streams.cc use the same folder check and timestamp format.
 */
#include "output/recording_file.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/text.h"
#include "platform/folder_rule.h"
#include "platform/posix.h"

namespace quarnelo::output {
namespace {

constexpr std::string_view kFileCode = "output.file";
constexpr std::string_view kFileMessage = "The recording file could not be created";

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool HasRoot(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
  // Refuses "c:clip" and also "a:b.mp4", while "ab:c.mp4" passes because its second character is
  // no colon.
  return name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':';
}

// The last component has an extension when it holds a dot after its first character ("clip."
// counts; ".mp4" alone is a name without one), as the platform path type reads it.
bool HasExtension(std::string_view name) {
  // Looks for "/" only, so backslashes must be replaced first. In "a.b/clip" the dot belongs to
  // the folder, and the name counts as having no extension.
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  return dot != std::string_view::npos && dot > 0;
}

}  // namespace

Error RecordingPathError() {
  return Error("output.path", "Recordings are written only inside the recordings folder");
}

std::string TimestampedFileName(const char* pattern, const std::tm& local) {
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026 and 12.
  std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                static_cast<unsigned>(local.tm_sec));
  return text;
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, where localtime would share one between threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

Result<std::string> ResolveRecordingName(std::string_view file_name, const std::tm& local) {
  if (file_name.empty()) {
    return TimestampedFileName("recording-%04u%02u%02u-%02u%02u%02u.mp4", local);
  }
  if (file_name.size() > kMaxRecordingNameBytes) {
    return Error("output.file_name_too_long", "A recording file name can be at most " +
                                                  std::to_string(kMaxRecordingNameBytes) +
                                                  " bytes long");
  }
  // A NUL would end the path early in the system call, so the file created would not bear the name
  // checked here.
  if (HasRoot(file_name) || file_name.find("..") != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos) {
    return RecordingPathError();
  }
  std::string name(file_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!HasExtension(name)) name += ".mp4";
  return name;
}

Result<platform::UniqueFd> OpenRecordingsFolder(const std::string& folder, std::string_view code,
                                                std::string_view message) {
  QUARNELO_TRY(platform::MakeFolderOnlyUserCanChange(folder, platform::FolderOwner::kThisUser,
                                                     code, message));
  // The rule follows a link of this user's; the recordings folder itself is never one.
  auto dir = platform::OpenFile(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, code, message);
  if (dir.failed()) {
    // The field named win32 holds an errno value here. The folder has just passed the rule above,
    // so ENOTDIR is reported as a link too.
    const std::uint32_t error_number = dir.error().win32;
    const std::string why = error_number == ENOTDIR || error_number == ELOOP
                                ? folder + " is a link; make it a folder of its own"
                                : folder + ": " + FormatWin32Message(error_number);
    return Win32Error(error_number, std::string(code), std::string(message) + ": " + why);
  }
  return dir;
}

Result<platform::UniqueFd> CreateRecordingFile(const std::string& folder,
                                               const std::string& relative) {
  auto dir = OpenRecordingsFolder(folder, kFileCode, kFileMessage);
  if (dir.failed()) return std::move(dir).error();
  // Resolved from the open handle and not from the folder's path, so a folder swapped in at that
  // path after the check is not used. O_EXCL makes an existing file an error instead of
  // overwriting it.
  auto file = platform::OpenFileAt2(dir->get(), relative, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                    0600, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, kFileCode,
                                    kFileMessage);
  // EXDEV: a component (a symbolic link) leads out of the folder.
  if (file.failed() && file.error().win32 == EXDEV) return RecordingPathError();
  return file;
}

}  // namespace quarnelo::output
