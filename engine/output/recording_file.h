// Recording file names and the creation of recording and saved-replay files inside the
// recordings folder.
//
// A caller-given name is a path relative to the recordings folder: "/" and "\" both separate
// folders, a name with a root ("/x", "\x", "\\server\share", a leading drive letter and colon) or
// with ".." anywhere, or with a NUL byte, is refused; a name without extension gets ".mp4"; an
// empty name is the local date and time. The file is created beneath the folder only: no
// component may leave it (symbolic links included), the file must not exist, and a final
// symbolic link is never followed.
//
// Thread-safety: the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::output {

// "output.path" "Recordings are written only inside the recordings folder".
[[nodiscard]] Error RecordingPathError();

// `pattern` (a printf format taking year, month, day, hour, minute, second as unsigned) filled
// with `local`: "recording-%04u%02u%02u-%02u%02u%02u.mp4" gives "recording-20261214-151002.mp4".
[[nodiscard]] std::string TimestampedFileName(const char* pattern, const std::tm& local);

// The local time now (the system's time zone).
[[nodiscard]] std::tm LocalTimeNow();

// PATH_MAX: no longer name could be created, and every output list repeats it.
inline constexpr std::size_t kMaxRecordingNameBytes = 4'096;

// The name a recording is written under, relative to the recordings folder with "/" separators.
// Empty `file_name`: the timestamped recording name of `local`. Failure: a file_name over
// kMaxRecordingNameBytes "output.file_name_too_long" "A recording file name can be at most 4096
// bytes long", then RecordingPathError(); nothing else is checked here (a missing subfolder fails
// at creation).
[[nodiscard]] Result<std::string> ResolveRecordingName(std::string_view file_name,
                                                       const std::tm& local);

// Makes the recordings folder `folder` (missing parents 0700 whatever the umask: recordings are
// the user's alone) and opens it, O_PATH. The folder and every folder on the way to it must be
// one only this user can change (platform/folder_rule.h), and the folder itself is opened without
// following a link: whoever could change it, or put a link in its place, could have recordings
// written into a folder of theirs, by a root engine too. Failure: Error(code, "<message>: <why>",
// errno) naming the folder: EPERM when others can change it (with the fix), ENOTDIR or ELOOP when
// it is a link, else the errno of making or opening it.
[[nodiscard]] Result<platform::UniqueFd> OpenRecordingsFolder(const std::string& folder,
                                                              std::string_view code,
                                                              std::string_view message);

// Opens `folder` as OpenRecordingsFolder does (with "output.file" "The recording file could not
// be created") and creates `relative` beneath it, read-write, mode 0600.
[[nodiscard]] Result<platform::UniqueFd> CreateRecordingFile(const std::string& folder,
                                                             const std::string& relative);

}  // namespace quarnelo::output
