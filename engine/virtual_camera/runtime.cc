#include "virtual_camera/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/text.h"
#include "platform/event_fd.h"
#include "platform/folder_rule.h"
#include "platform/posix.h"
#include "platform/random.h"
#include "platform/render_device.h"
#include "platform/shared_texture.h"
#include "platform/texture.h"
#include "platform/thread.h"
#include "platform/registry_store.h"
#include "virtual_camera/source/shared_frame.h"
#include "virtual_camera/source_registration.h"

namespace quarnelo::virtual_camera {
namespace {

constexpr std::string_view kComponent = "virtual_camera";
constexpr char kPublishMessage[] = "The virtual camera surface could not be published for the camera service";
constexpr char kStartMessage[] = "Linux could not start the Zorvi Quarnelo virtual camera";
constexpr char kUnsupportedMessage[] = "Virtual cameras require a user session (XDG_RUNTIME_DIR)";
// What a user who cannot fix a folder of the camera's (root's, another user's) can do instead.
constexpr std::string_view kSessionElsewhere = "set XDG_RUNTIME_DIR to a folder of your own";

Error SurfaceError(const char* code, const char* message, std::uint32_t error) {
  return Win32Error(error, code, message);
}

// The creator an object's header or a record names is gone: pid reused or exited.
bool CreatorGone(const platform::SharedObjectCreator& creator) {
  return !platform::IsSharedObjectCreatorAlive(creator);
}

// A new name for the frame texture: the fixed test name when one is set, else one with 128
// random bits that nobody can make first.
Result<std::string> NewFrameTextureName() {
  std::string fixed = FixedSharedFrameTextureName();
  if (!fixed.empty()) return fixed;
  std::uint8_t random[16];
  QUARNELO_TRY(platform::FillRandom(random, sizeof random, "virtual_camera.surface_publish", kPublishMessage));
  std::string name = std::string(kSharedFrameTextureName) + "." + std::to_string(::geteuid()) + ".";
  constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : random) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0x0F];
  }
  return name;
}

Error ForeignObjectError(const std::string& name) {
  return Win32Error(EPERM, "virtual_camera.surface_publish",
                    "The virtual camera's frame object /dev/shm" + platform::SharedMemoryObjectName(name) +
                        " belongs to another user or can be opened by other users; only its owner or root "
                        "can remove it");
}

// The published frame texture and the name it was published under.
class SharedSurface {
 public:
  static Result<SharedSurface> Create(platform::RenderDevice* device, std::uint32_t width,
                                      std::uint32_t height) {
    if (device == nullptr || width == 0 || height == 0) {
      return Error("virtual_camera.surface_args", "The virtual camera surface has no usable video format");
    }
    const bool fixed = !FixedSharedFrameTextureName().empty();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      QUARNELO_ASSIGN_OR_RETURN(std::string name, NewFrameTextureName());
      auto created = platform::SharedTexture::Create(name, width, height);
      if (created.ok()) return SharedSurface(std::move(created).value(), std::move(name));
      const Error& error = created.error();
      if (error.code != "shm.open") {
        return SurfaceError("virtual_camera.surface_create", "The virtual camera surface could not be created",
                            error.win32);
      }
      if (error.win32 != EEXIST) return SurfaceError("virtual_camera.surface_publish", kPublishMessage, error.win32);
      // The name is held. Whose it is comes from a look at it, not an open: another user's
      // object may not open at all, and must be named as the cause whatever its mode.
      auto held_privately = platform::IsPrivateSharedMemoryObject(name);
      const bool foreign = held_privately.ok() && !*held_privately;
      if (!fixed) {
        if (foreign && attempt + 1 == kNameAttempts) return ForeignObjectError(name);
        continue;  // a random name gives way to the next one
      }
      if (foreign) return ForeignObjectError(name);
      if (attempt > 0) break;
      QUARNELO_TRY(RemoveAbandoned(name));
    }
    return SurfaceError("virtual_camera.surface_publish", kPublishMessage, EEXIST);
  }

  // Unlinks the name; the mapping (and readers' mappings) stay valid.
  ~SharedSurface() {
    if (texture_) (void)texture_->Unlink();
  }
  SharedSurface(SharedSurface&&) noexcept = default;
  SharedSurface& operator=(SharedSurface&&) = delete;

  const std::string& name() const { return name_; }

  // The writer protocol: key 0 without waiting, copy, key 1.
  void Write(const platform::Texture& frame) {
    platform::SharedTexture& texture = *texture_;
    if (frame.width() != texture.width() || frame.height() != texture.height() ||
        frame.format() != platform::TextureFormat::kBgra8) {
      return;
    }
    auto acquired = texture.Acquire(0, 0);
    if (acquired.failed() || *acquired == platform::KeyedMutexAcquire::kTimeout) return;
    if (*acquired == platform::KeyedMutexAcquire::kAbandoned) {
      // A reader died holding the slot: hand it back at once, or the camera freezes.
      (void)texture.Release(0);
      return;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(texture.width()) * 4;
    for (std::uint32_t y = 0; y < texture.height(); ++y) {
      std::memcpy(texture.pixels() + y * row_bytes, frame.row(y), row_bytes);
    }
    (void)texture.Release(1);
  }

 private:
  // A random name is tried this many times; the fixed test name is freed of a dead engine's
  // object once.
  static constexpr int kNameAttempts = 4;

  SharedSurface(platform::SharedTexture texture, std::string name)
      : texture_(std::make_unique<platform::SharedTexture>(std::move(texture))), name_(std::move(name)) {}

  // The fixed name is held by an object of ours: removes it when its creator is gone. Failure
  // when it lives, is unknown, or turned out to be another user's.
  static Status RemoveAbandoned(const std::string& name) {
    auto existing = platform::SharedTexture::Open(name);
    if (existing.failed() && existing.error().code == "shm.owner") return ForeignObjectError(name);
    if (existing.failed() || !CreatorGone(existing->creator()) || existing->Unlink().failed()) {
      return SurfaceError("virtual_camera.surface_publish", kPublishMessage, EEXIST);
    }
    return {};
  }

  std::unique_ptr<platform::SharedTexture> texture_;
  std::string name_;
};

std::string RecordPath(const std::string& folder) {
  return folder + "/" + kMediaSourceClsidText + ".json";
}

// The creator a record names, when it parses.
std::optional<platform::SharedObjectCreator> RecordCreator(const std::string& path) {
  auto text = platform::ReadOwnFileToString(path, 64 * 1024, "virtual_camera.record", "");
  if (text.failed()) return std::nullopt;
  const auto json = nlohmann::json::parse(text.value(), nullptr, false);
  if (!json.is_object() || !json.contains("pid") || !json.contains("start_time") ||
      !json["pid"].is_number_unsigned() || !json["start_time"].is_number_unsigned()) {
    return std::nullopt;
  }
  return platform::SharedObjectCreator{json["pid"].get<std::uint32_t>(), json["start_time"].get<std::uint64_t>()};
}

// Lists the camera with the frame texture's name: the record is written to a temporary sibling
// and linked under its name, which fails when the name exists, so two engines never both list it.
Status WriteRecord(const std::string& folder, const std::string& frame_name) {
  auto creator = platform::CurrentSharedObjectCreator();
  if (creator.failed()) return Win32Error(creator.error().win32, "virtual_camera.start", kStartMessage);
  nlohmann::ordered_json record;
  record["name"] = "Zorvi Quarnelo";
  record["clsid"] = kMediaSourceClsidText;
  record["lifetime"] = "session";
  record["access"] = "current_user";
  record["pid"] = creator->pid;
  record["start_time"] = creator->start_ticks;
  record[kCameraRecordFrameField] = frame_name;
  const std::string path = RecordPath(folder);
  const std::string temporary = path + "." + std::to_string(creator->pid) + ".tmp";
  Status written = platform::WriteFileAtomically(temporary, record.dump(), 0600, "virtual_camera.start", kStartMessage);
  if (written.failed()) return written;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      ::unlink(temporary.c_str());
      return {};
    }
    const int error = errno;
    const auto holder = error == EEXIST ? RecordCreator(path) : std::nullopt;
    const bool stale = holder.has_value() && CreatorGone(*holder);
    if (!stale || attempt == 1 || ::unlink(path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return Win32Error(static_cast<std::uint32_t>(error), "virtual_camera.start", kStartMessage);
    }
  }
  ::unlink(temporary.c_str());
  return Win32Error(EEXIST, "virtual_camera.start", kStartMessage);
}

// Accepts the session folder and makes the camera list's two folders below it unless they exist,
// each only when nobody but this user can change it or any folder on the way
// (platform/folder_rule.h): the library believes no record in any other, and a session folder
// others can change (/tmp as root's XDG_RUNTIME_DIR) could hold their links and FIFOs under the
// names the camera writes and reads. A refusal names the folder and the fix, in the start's error
// and in the log. The session folder is judged before anything is made in it, so the folders
// below are made only where nobody else can put anything.
Status MakeCameraListFolders(const std::string& folder) {
  const std::string session = folder.substr(0, folder.size() - std::strlen(kCameraListSubfolder) - 1);
  const std::string list_parent = folder.substr(0, folder.rfind('/'));
  for (const std::string& path : {session, list_parent, folder}) {
    // One level at a time, so that each is judged as a folder itself (where a sticky folder others
    // write is refused), not only as one on the way to the next; the maker makes a level through
    // the one above it and never follows a link put in its way.
    Status judged = path == session
                        ? platform::CheckFolderOnlyUserCanChange(path, platform::FolderOwner::kThisUser,
                                                                 "virtual_camera.start", kStartMessage,
                                                                 kSessionElsewhere)
                        : platform::MakeFolderOnlyUserCanChange(path, platform::FolderOwner::kThisUser,
                                                                "virtual_camera.start", kStartMessage,
                                                                kSessionElsewhere);
    if (judged.failed()) {
      Error refused = judged.error();
      refused.message = MakeValidUtf8(refused.message);
      LogFailure(kComponent, "start_refused", refused, {{"folder", MakeValidUtf8(path)}});
      return refused;
    }
  }
  return {};
}

// The frame objects of engines that died (tmpfs outlives a crash), removed while the camera runs:
// the folder is everybody's, and a walk past what others put there takes as long as they make it,
// so it never runs on a request's path. The stop event ends it.
void SweepAbandonedFrameObjects(const platform::EventFd* stop) {
  const std::string_view prefixes[] = {kSharedFrameObjectPrefix};
  (void)platform::SweepAbandonedSharedTextures(prefixes, [stop] { return stop->IsSignaled(); });
}

// The session folder $XDG_RUNTIME_DIR names, or why it names none: the reason and the fix.
struct SessionFolder {
  std::string folder;  // empty when there is none
  std::string why_not;
};

SessionFolder FindSessionFolder() {
  // A login session sets the variable to a folder of the user's; anything else is the user's to
  // set, and a name from the environment may be any bytes.
  constexpr std::string_view kFix =
      "; run the engine in a login session, which sets it, or set XDG_RUNTIME_DIR to a folder of "
      "your own";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return {{}, "XDG_RUNTIME_DIR is not set" + std::string(kFix)};
  const std::string value = MakeValidUtf8(runtime);
  if (value.empty()) return {{}, "XDG_RUNTIME_DIR is empty" + std::string(kFix)};
  if (runtime[0] != '/') {
    return {{}, "XDG_RUNTIME_DIR \"" + value + "\" is not an absolute path" + std::string(kFix)};
  }
  // Whether others can change it is judged at each start, which names the folder and the fix.
  struct stat info {};
  if (::stat(runtime, &info) != 0) {
    const int error = errno;
    return {{}, "XDG_RUNTIME_DIR " + value + " names no folder: " + std::strerror(error) + std::string(kFix)};
  }
  if (!S_ISDIR(info.st_mode)) {
    return {{}, "XDG_RUNTIME_DIR " + value + " is not a folder" + std::string(kFix)};
  }
  return {runtime, {}};
}

Error NoSessionError(const std::string& why_not) {
  return Error("virtual_camera.unsupported", std::string(kUnsupportedMessage) + ": " + why_not);
}

// The camera thread: lists the camera, reports, sweeps, waits for the stop event, removes the
// record.
void CameraThreadMain(const platform::EventFd* stop, const std::string& frame_name,
                      std::promise<Status> started) {
  const SessionFolder session = FindSessionFolder();
  if (session.folder.empty()) {
    // The probe found one; it has gone since.
    const Error refused = NoSessionError(session.why_not);
    LogFailure(kComponent, "start_refused", refused);
    started.set_value(refused);
    return;
  }
  const std::string folder = session.folder + "/" + kCameraListSubfolder;
  if (Status made = MakeCameraListFolders(folder); made.failed()) {
    started.set_value(std::move(made));
    return;
  }
  if (Status listed = WriteRecord(folder, frame_name); listed.failed()) {
    started.set_value(std::move(listed));
    return;
  }
  started.set_value(Status());
  SweepAbandonedFrameObjects(stop);
  (void)stop->Wait(-1);
  if (::unlink(RecordPath(folder).c_str()) != 0) {
    const int error = errno;
    LogWarn(kComponent, "remove_failed", "Linux did not confirm removal of the virtual camera",
            {{"hresult", static_cast<std::uint64_t>(static_cast<std::int64_t>(error))}});
  }
}

class LinuxRuntime final : public Runtime {
 public:
  ~LinuxRuntime() override { Stop(); }

  ProbeResult Probe() override {
    ProbeResult probe;
    const SessionFolder session = FindSessionFolder();
    probe.supported = !session.folder.empty();
    if (!probe.supported) {
      probe.why_unsupported = session.why_not;
      LogWarn(kComponent, "unsupported", NoSessionError(session.why_not).message,
              {{"error_code", "virtual_camera.unsupported"}});
    }
    // Nothing registered is what the start's refusal says by itself; any other reason follows it.
    auto library = UsableRegisteredLibrary(platform::RegistryRoot());
    probe.source_registered = library.ok();
    if (library.failed() && !(library.error().code == "registry.read" && library.error().win32 == ENOENT)) {
      probe.why_not_registered = MakeValidUtf8(library.error().message);
      LogWarn(kComponent, "registration_refused", probe.why_not_registered,
              {{"error_code", library.error().code}, {"win32", library.error().win32}});
    }
    return probe;
  }

  Status Start(platform::RenderDevice* device, std::uint32_t width, std::uint32_t height,
               std::uint32_t frames_per_second) override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return {};
    auto surface = SharedSurface::Create(device, width, height);
    if (surface.failed()) return std::move(surface).error();
    surface_.emplace(std::move(surface).value());
    auto stop = platform::EventFd::Create("virtual_camera.stop_event", "The virtual camera could not create its stop event");
    if (stop.failed()) {
      surface_.reset();
      return std::move(stop).error();
    }
    stop_ = std::make_unique<platform::EventFd>(std::move(stop).value());
    auto promise = std::make_shared<std::promise<Status>>();
    std::future<Status> result = promise->get_future();
    auto thread = platform::StartThread("virtual-camera", [stop = stop_.get(), name = surface_->name(), promise] {
      CameraThreadMain(stop, name, std::move(*promise));
    });
    if (thread.failed()) {
      stop_.reset();
      surface_.reset();
      return std::move(thread).error();
    }
    thread_ = std::move(thread).value();
    Status outcome = result.get();
    if (outcome.failed()) {
      thread_.join();
      stop_.reset();
      surface_.reset();
      return outcome;
    }
    LogInfo(kComponent, "started", "The virtual camera is enumerable",
            {{"width", width}, {"height", height}, {"fps", frames_per_second}});
    return {};
  }

  void Stop() override {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        surface_.reset();
        stop_.reset();
        return;
      }
      stop_->Signal();
      thread = std::move(thread_);
    }
    thread.join();
    {
      std::lock_guard lock(mutex_);
      surface_.reset();
      stop_.reset();
    }
    LogInfo(kComponent, "stopped", "The virtual camera is no longer enumerable");
  }

  void SubmitFrame(const platform::Texture* frame) override {
    std::lock_guard lock(mutex_);
    if (!surface_ || frame == nullptr) return;
    surface_->Write(*frame);
  }

 private:
  std::mutex mutex_;
  std::optional<SharedSurface> surface_;       // guarded by mutex_
  std::unique_ptr<platform::EventFd> stop_;    // guarded by mutex_
  std::thread thread_;                         // guarded by mutex_
};

}  // namespace

std::string CameraListFolder() {
  const SessionFolder session = FindSessionFolder();
  return session.folder.empty() ? std::string() : session.folder + "/" + kCameraListSubfolder;
}

std::unique_ptr<Runtime> CreateRuntime() { return std::make_unique<LinuxRuntime>(); }

}  // namespace quarnelo::virtual_camera
