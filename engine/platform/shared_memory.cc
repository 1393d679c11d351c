#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr char kSharedMemoryFolder[] = "/dev/shm";

Error ShmError(std::string_view code, std::uint32_t number) {
  return Win32Error(number, std::string(code), "A shared memory object could not be used");
}

Error LastShmError(std::string_view code) { return ShmError(code, static_cast<std::uint32_t>(errno)); }

Result<void*> MapWhole(int fd, std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return LastShmError("shm.map");
  return mapping;
}

Status SetSize(int fd, std::size_t size) {
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
    return ShmError("shm.size", EINVAL);
  }
  if (RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
    return LastShmError("shm.size");
  }
  return {};
}

bool IsPrivate(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
}

// Names are machine-wide: another user may have made an object under the name we expect, and
// would then read or write what we put in it. Only our own, private objects are used.
Status CheckOwnObject(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return LastShmError("shm.open");
  if (!IsPrivate(info)) return ShmError("shm.owner", EPERM);
  return {};
}

// The entry of the shared memory folder that holds `object_name` ("/X"), as shm_open would take
// it: one name, no "/" inside, neither "." nor "..". Empty when it is none.
std::string EntryName(const std::string& object_name) {
  const std::string entry = object_name.substr(1);
  if (entry.empty() || entry == "." || entry == ".." || entry.size() > NAME_MAX ||
      entry.find('/') != std::string::npos) {
    return {};
  }
  return entry;
}

// shm_open of an existing object through the guarded open: another user's object, or anything but
// a regular file, is refused before it is opened (a FIFO would wait for a writer). Failure:
// "shm.owner" (EPERM) for those, else "shm.open" with errno (ELOOP for a link, EINVAL for a name
// that is not one entry).
Result<UniqueFd> OpenOwnObject(const std::string& object_name, int flags) {
  const std::string entry = EntryName(object_name);
  if (entry.empty()) return ShmError("shm.open", EINVAL);
  auto opened = OpenOwnRegularFileAt(AT_FDCWD, std::string(kSharedMemoryFolder) + "/" + entry, flags,
                                     "shm.open", "A shared memory object could not be used");
  if (opened.failed() && opened.error().win32 == EPERM) return ShmError("shm.owner", EPERM);
  return opened;
}

// Calls `visit(folder, entry)` for each entry of the shared memory folder whose name begins with
// one of `prefixes`, reading the folder once, until `stopped` (when given) says so
// (VisitOwnSharedMemoryObjects).
void WalkSharedMemoryFolder(std::span<const std::string_view> prefixes,
                            const std::function<void(int, const dirent&)>& visit,
                            const std::function<bool()>& stopped = {}) {
  const int raw = ::open(kSharedMemoryFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(raw), ::closedir);
  if (!folder) {
    ::close(raw);
    return;
  }
  for (std::uint64_t read = 0;; ++read) {
    if (stopped && read % kSharedMemoryWalkStopInterval == 0 && stopped()) return;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) return;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    for (std::string_view prefix : prefixes) {
      if (name.starts_with(prefix)) {
        visit(::dirfd(folder.get()), *entry);
        break;
      }
    }
  }
}

// Reads the header with pread and lets `check` judge it before anything is mapped.
Result<std::size_t> CheckBeforeMapping(int fd, std::size_t header_bytes,
                                       const SharedMemory::HeaderCheck& check) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return LastShmError("shm.size");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (info.st_size <= 0 || size < header_bytes ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return ShmError("shm.size", EINVAL);
  }
  std::vector<std::byte> header(header_bytes);
  std::size_t done = 0;
  while (done < header_bytes) {
    const ssize_t n = RetryEintr(
        [&] { return ::pread(fd, header.data() + done, header_bytes - done, static_cast<off_t>(done)); });
    if (n < 0) return LastShmError("shm.size");
    if (n == 0) return ShmError("shm.size", EINVAL);
    done += static_cast<std::size_t>(n);
  }
  if (check && !check(header, size)) return ShmError("shm.header", EPROTO);
  return static_cast<std::size_t>(size);
}

}  // namespace

std::string SharedMemoryObjectName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Local\\"), std::string_view("Global\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string object_name(1, '/');
  object_name += name;
  return object_name;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::move(other.fd_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      object_name_(std::move(other.object_name_)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::move(other.fd_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    size_ = std::exchange(other.size_, 0);
    object_name_ = std::move(other.object_name_);
  }
  return *this;
}

SharedMemory::~SharedMemory() { Reset(); }

void SharedMemory::Reset() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  mapping_ = nullptr;
  size_ = 0;
  fd_.reset();
}

Result<SharedMemory> SharedMemory::CreateNamed(std::string_view name, std::size_t size) {
  std::string object_name = SharedMemoryObjectName(name);
  const int raw = ::shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return LastShmError("shm.open");
  UniqueFd fd(raw);
  auto fail = [&](Error error) {
    ::shm_unlink(object_name.c_str());
    return error;
  };
  // The umask may have taken bits away; the owner must keep read and write, nobody else any.
  if (::fchmod(fd.get(), 0600) != 0) return fail(LastShmError("shm.open"));
  if (Status sized = SetSize(fd.get(), size); sized.failed()) return fail(std::move(sized).error());
  auto mapping = MapWhole(fd.get(), size);
  if (mapping.failed()) return fail(std::move(mapping).error());
  return SharedMemory(std::move(fd), *mapping, size, std::move(object_name));
}

Result<SharedMemory> SharedMemory::CreateAnonymous(std::string_view label, std::size_t size) {
  const std::string name(label);
  const int raw = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return LastShmError("shm.open");
  UniqueFd fd(raw);
  QUARNELO_TRY(SetSize(fd.get(), size));
  if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) return LastShmError("shm.seal");
  QUARNELO_ASSIGN_OR_RETURN(void* mapping, MapWhole(fd.get(), size));
  return SharedMemory(std::move(fd), mapping, size, std::string());
}

Result<SharedMemory> SharedMemory::OpenNamed(std::string_view name, std::size_t header_bytes,
                                             const HeaderCheck& check) {
  std::string object_name = SharedMemoryObjectName(name);
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd fd, OpenOwnObject(object_name, O_RDWR));
  QUARNELO_TRY(CheckOwnObject(fd.get()));
  QUARNELO_ASSIGN_OR_RETURN(std::size_t size, CheckBeforeMapping(fd.get(), header_bytes, check));
  QUARNELO_ASSIGN_OR_RETURN(void* mapping, MapWhole(fd.get(), size));
  return SharedMemory(std::move(fd), mapping, size, std::move(object_name));
}

Result<SharedMemory> SharedMemory::OpenSealed(UniqueFd fd, std::size_t header_bytes,
                                              const HeaderCheck& check) {
  if (!fd.valid()) return ShmError("shm.open", EBADF);
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return LastShmError("shm.seal");
  if ((seals & kRequiredSeals) != kRequiredSeals) return ShmError("shm.seal", EPERM);
  QUARNELO_ASSIGN_OR_RETURN(std::size_t size, CheckBeforeMapping(fd.get(), header_bytes, check));
  QUARNELO_ASSIGN_OR_RETURN(void* mapping, MapWhole(fd.get(), size));
  return SharedMemory(std::move(fd), mapping, size, std::string());
}

Status SharedMemory::Unlink() {
  if (object_name_.empty()) return {};
  if (::shm_unlink(object_name_.c_str()) != 0) return LastShmError("shm.unlink");
  return {};
}

Result<bool> IsPrivateSharedMemoryObject(std::string_view name) {
  const std::string entry = EntryName(SharedMemoryObjectName(name));
  if (entry.empty()) return ShmError("shm.open", EINVAL);
  const std::string path = std::string(kSharedMemoryFolder) + "/" + entry;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return LastShmError("shm.open");
  return S_ISREG(info.st_mode) && IsPrivate(info);
}

std::vector<std::string> ListSharedMemoryObjects(std::string_view prefix) {
  std::vector<std::string> names;
  const std::string_view prefixes[] = {prefix};
  WalkSharedMemoryFolder(prefixes, [&names](int, const dirent& entry) { names.emplace_back(entry.d_name); });
  return names;
}

void VisitOwnSharedMemoryObjects(std::span<const std::string_view> prefixes, const OwnObjectVisitor& visit,
                                 const std::function<bool()>& stopped) {
  WalkSharedMemoryFolder(prefixes, [&visit](int folder, const dirent& entry) {
    // The directory entry already tells most foreign kinds apart; the guarded open tells the rest.
    if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return;
    struct stat info {};
    auto opened = OpenOwnRegularFileAt(folder, entry.d_name, O_RDONLY, "shm.open", "", &info);
    if (opened.ok()) visit(entry.d_name, *opened, info);
  }, stopped);
}

}  // namespace quarnelo::platform
