// Memory shared with other processes: named POSIX shared memory objects and anonymous sealed
// memfds, each mapped read-write in full.
//
// Names: a kernel object name is "/" + the name without a leading "Local\" or "Global\"
// (`SharedMemoryObjectName`, the only place that turns one into the other), so
// "Local\ZorviQuarnelo.preview.<id>" is "/ZorviQuarnelo.preview.<id>". Reports and messages keep
// the name as given.
//
// Named objects are created exclusively (O_EXCL: an existing object of that name is never
// reused, whoever made it) with mode 0600 whatever the umask. Anonymous objects are memfds sealed
// against shrinking, growing and further sealing, so a peer that receives the descriptor can
// neither cut the mapping under us (which would raise SIGBUS) nor be cut itself.
//
// Openers look before they open: a named object must be a regular file (never a FIFO, which would
// keep the open waiting, nor a link) of this process's effective user, and once open have mode
// 0600 (names are machine-wide, and another user could make one first); then the
// object's size (fstat) and its header (read with pread) are checked by the caller's check; only
// an object that passes is mapped.
//
// Errors are generic, so each user maps them to its own codes: "shm.open" (shm_open,
// memfd_create, the descriptor given), "shm.owner" (a named object of another user, or not 0600:
// EPERM), "shm.size" (ftruncate, or a size below the header),
// "shm.seal" (seals missing or not settable), "shm.header" (the check refused the header,
// EPROTO), "shm.map" (mmap). Each carries errno; messages name no object.
//
// Named objects live as files in /dev/shm, which is where they are listed and looked up.
//
// Thread-safety: a SharedMemory is a value owned by one thread at a time; the mapped bytes are
// shared with every process that maps the object, so their layout needs its own protocol
// (see shared_texture.h).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// "Local\X" and "Global\X" give "/X"; any other name gives "/" + the name.
[[nodiscard]] std::string SharedMemoryObjectName(std::string_view name);

class SharedMemory {
 public:
  // Decides whether an object may be mapped from its first bytes and its size (fstat).
  using HeaderCheck = std::function<bool(std::span<const std::byte> header, std::uint64_t size)>;

  SharedMemory() = default;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();  // unmaps and closes; never unlinks the name

  // Creates the named object of `size` zero bytes (size > 0). Success: mapped read-write, mode
  // 0600. Failure: "shm.open" (EEXIST when the name is taken), "shm.size" or "shm.map"; the name
  // is removed again when this call created it.
  [[nodiscard]] static Result<SharedMemory> CreateNamed(std::string_view name, std::size_t size);

  // A sealed memfd of `size` zero bytes (size > 0); `label` shows in /proc only. Failure:
  // "shm.open", "shm.size", "shm.seal" or "shm.map"; nothing is left open.
  [[nodiscard]] static Result<SharedMemory> CreateAnonymous(std::string_view label, std::size_t size);

  // Opens an existing named object read-write, checks that it is this user's regular file with
  // mode 0600, reads its first `header_bytes` bytes and maps it whole when `check` accepts them.
  // Failure: "shm.open" (ENOENT when there is none, ELOOP for a link, EINVAL for a name with a
  // "/" inside), "shm.owner" (EPERM), "shm.size" (EINVAL: smaller than the header), "shm.header"
  // (EPROTO) or "shm.map".
  [[nodiscard]] static Result<SharedMemory> OpenNamed(std::string_view name, std::size_t header_bytes,
                                                      const HeaderCheck& check);

  // The same for a memfd received from a peer, which must carry the shrink and grow seals
  // ("shm.seal", EPERM otherwise). Takes ownership of `fd` in every case.
  [[nodiscard]] static Result<SharedMemory> OpenSealed(UniqueFd fd, std::size_t header_bytes,
                                                       const HeaderCheck& check);

  [[nodiscard]] std::byte* data() const { return static_cast<std::byte*>(mapping_); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return mapping_ != nullptr; }
  // The kernel object name ("/X"); empty for an anonymous object.
  [[nodiscard]] const std::string& object_name() const { return object_name_; }

  // Removes the name so nobody can open it again; mappings (ours and others') stay readable.
  // Failure: "shm.unlink" with errno (ENOENT when it is already gone); nothing for an anonymous
  // object.
  [[nodiscard]] Status Unlink();

 private:
  SharedMemory(UniqueFd fd, void* mapping, std::size_t size, std::string object_name)
      : fd_(std::move(fd)), mapping_(mapping), size_(size), object_name_(std::move(object_name)) {}
  void Reset();

  UniqueFd fd_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  std::string object_name_;
};

// Whether the named object is this user's with mode 0600 (the only kind OpenNamed opens), looked
// up without opening it, since another user's object may not open at all. Failure: "shm.open"
// with errno of the lookup (ENOENT when nothing holds the name).
[[nodiscard]] Result<bool> IsPrivateSharedMemoryObject(std::string_view name);

// Names (without the leading "/") of the shared memory objects that begin with `prefix`.
[[nodiscard]] std::vector<std::string> ListSharedMemoryObjects(std::string_view prefix);

// Hands `visit` each of this user's objects whose name (without the leading "/") begins with one
// of `prefixes`, opened read-only, with its name and its fstat. The folder is read once; an entry
// that is not a regular file of this user (another user's object, a FIFO, a link) is skipped
// without being opened (posix.h, OpenOwnRegularFileAt), so neither its kind nor its number can
// hold the caller up beyond one look at each entry. The descriptor is only lent for the call.
// Still, anybody can make millions of entries there: `stopped`, when given, is asked before the
// first entry and after every kSharedMemoryWalkStopInterval entries read, and a true answer ends
// the walk there.
inline constexpr int kSharedMemoryWalkStopInterval = 1024;
using OwnObjectVisitor = std::function<void(const std::string& name, const UniqueFd& fd, const struct stat& info)>;
void VisitOwnSharedMemoryObjects(std::span<const std::string_view> prefixes, const OwnObjectVisitor& visit,
                                 const std::function<bool()>& stopped = {});

}  // namespace quarnelo::platform
