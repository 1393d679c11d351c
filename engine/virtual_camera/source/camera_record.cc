#include "virtual_camera/source/camera_record.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/folder_rule.h"
#include "platform/posix.h"
#include "virtual_camera/source/server.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::virtual_camera::source {
namespace {

constexpr char kCode[] = "camera_record";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kMaxNameBytes = 128;

Error RecordError(int error) { return Win32Error(static_cast<std::uint32_t>(error), kCode, ""); }

// Nobody but the effective user can have changed what `fd` is (or, for a folder, what it holds):
// the engine's own rule for the camera's folders (platform/folder_rule.h), so the library believes
// a record wherever the engine writes one.
Status CheckOnlyUserCanChange(int fd, const std::string& name, bool folder) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return LastWin32Error(kCode, "");
  const bool kind = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!kind || platform::WhyOthersCanChange(name, info, platform::FolderOwner::kThisUser, false)) {
    return RecordError(EPERM);
  }
  return {};
}

// `name` in the folder `dir` when it passes the check above. A link is refused like a file of
// somebody else (ELOOP); whether a folder or a file was found is the check's to say, and a FIFO
// opens without waiting for a writer.
Result<platform::UniqueFd> OpenTrusted(int dir, const std::string& name, bool folder) {
  auto opened = platform::OpenFileAt2(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, RESOLVE_NO_SYMLINKS,
                                      kCode, "");
  if (opened.failed()) return opened.error().win32 == ELOOP ? RecordError(EPERM) : std::move(opened).error();
  QUARNELO_TRY(CheckOnlyUserCanChange(opened->get(), name, folder));
  return std::move(opened).value();
}

bool IsFrameTextureName(std::string_view name) {
  const std::string_view stem = kSharedFrameTextureName;
  if (name.size() > kMaxNameBytes || name.size() <= stem.size() + 1 ||
      name.substr(0, stem.size()) != stem || name[stem.size()] != '.') {
    return false;
  }
  for (const char c : name.substr(stem.size())) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> ReadRecordedName() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return RecordError(ENOENT);
  // The session folder is reached by its path: every folder on the way is judged too.
  QUARNELO_TRY(platform::CheckFolderOnlyUserCanChange(runtime, platform::FolderOwner::kThisUser, kCode, ""));
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd folder,
                            platform::OpenFile(runtime, O_RDONLY | O_DIRECTORY, 0, kCode, ""));
  QUARNELO_TRY(CheckOnlyUserCanChange(folder.get(), runtime, true));
  std::string_view below = kCameraListSubfolder;
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    const std::string part(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
    QUARNELO_ASSIGN_OR_RETURN(folder, OpenTrusted(folder.get(), part, true));
  }
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd record,
                            OpenTrusted(folder.get(), std::string(kMediaSourceClsidText) + ".json", false));
  QUARNELO_ASSIGN_OR_RETURN(std::string text, platform::ReadToEnd(record.get(), kMaxRecordBytes, kCode, ""));
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return RecordError(EPROTO);
  const auto frame = json.find(kCameraRecordFrameField);
  if (frame == json.end() || !frame->is_string() || !IsFrameTextureName(frame->get_ref<const std::string&>())) {
    return RecordError(EPROTO);
  }
  return frame->get<std::string>();
}

}  // namespace

HRESULT PublishedFrameTextureName(std::string* name) {
  if (name == nullptr) return E_POINTER;
  name->clear();
  if (std::string fixed = FixedSharedFrameTextureName(); !fixed.empty()) {
    *name = std::move(fixed);
    return S_OK;
  }
  auto recorded = ReadRecordedName();
  if (recorded.failed()) return HresultFromWin32(Win32FromErrno(recorded.error().win32));
  *name = std::move(recorded).value();
  return S_OK;
}

}  // namespace quarnelo::virtual_camera::source
