// A BGRA picture shared with other processes under a name, with a keyed mutex that hands it over
// one frame at a time: the engine's stand-in for a shared texture with a keyed mutex.
//
// The object is a named shared memory object (shared_memory.h): a 4,096-byte header, then the
// pixels, rows `stride` = width x 4 bytes apart. Header (little-endian, offsets in bytes):
//     0  magic "QRNLSTX1"          8  version (1)          12  header size (4096)
//    16  format (87, BGRA)        20  width               24  height
//    28  stride                   32  total size (u64: header size + stride x height)
//    40  creator pid              48  creator start time (u64, clock ticks after boot)
//    56  frame counter (u64: +1 per release with key 1)
//    64  keyed mutex: a process-shared robust mutex, then at 112 the released key (u64) and at
//        120 the release sequence (u32, the futex word waiters sleep on)
//
// Keyed mutex: the object starts released with key 0. `Acquire(key, timeout_ms)` returns once the
// mutex was released with `key` (kAcquired) and the caller then holds it until `Release(new key)`.
// A holder that dies holding it makes the next acquirer's call return kAbandoned: that caller
// holds it whatever key it asked for and should release it with the key it wants next. A process
// that dies while only waiting leaves nothing behind. The engine acquires 0 and releases 1; a
// reader acquires 1 and releases 0.
//
// Thread-safety: one SharedTexture per thread that acquires. Acquire and Release must run on the
// same thread (the mutex is held from one to the other). Pixels may be touched only while holding
// the keyed mutex. FrameCounter, width, height and stride may be read at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shared_memory.h"

namespace quarnelo::platform {

inline constexpr std::size_t kSharedTextureHeaderBytes = 4096;
inline constexpr std::uint32_t kSharedTextureVersion = 1;
inline constexpr std::uint32_t kSharedTextureFormatBgra8 = 87;
inline constexpr std::uint32_t kKeyedMutexInfinite = 0xFFFFFFFF;

enum class KeyedMutexAcquire {
  kAcquired,   // released with the requested key; the caller holds it
  kAbandoned,  // its holder died holding it; the caller holds it, with any key
  kTimeout,    // not released with that key in time; the caller does not hold it
};

// The process that created an object: its pid and its start time in clock ticks after boot, which
// together tell it from a later process that reuses the pid.
struct SharedObjectCreator {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const SharedObjectCreator&, const SharedObjectCreator&) = default;
};

// The calling process as a creator. Failure: "shm.creator" with errno of the /proc read.
[[nodiscard]] Result<SharedObjectCreator> CurrentSharedObjectCreator();

// True unless the creator's pid is gone, belongs to a zombie, or names a process with another
// start time. A /proc read that fails for another reason counts as alive (nothing is removed on a
// guess).
[[nodiscard]] bool IsSharedObjectCreatorAlive(const SharedObjectCreator& creator);

class SharedTexture {
 public:
  SharedTexture() = default;
  SharedTexture(SharedTexture&& other) noexcept;
  SharedTexture& operator=(SharedTexture&& other) noexcept;
  ~SharedTexture();  // releases a held mutex with its current key; never unlinks

  // Creates the named object ("Local\..." names allowed) for a width x height BGRA picture, all
  // zero, frame counter 0, released with key 0, this process as creator. Failure: the shared
  // memory layer's errors ("shm.open" with EEXIST when the name is taken, "shm.size", "shm.map"),
  // EINVAL as "shm.size" for a zero or oversized width or height, or "shm.creator"; the name is
  // not left behind.
  [[nodiscard]] static Result<SharedTexture> Create(std::string_view name, std::uint32_t width,
                                                    std::uint32_t height);

  // Opens an existing one of this user (mode 0600), checking before mapping that its size is what
  // its header says and that the header is one this code writes (magic, version, header size,
  // format, non-zero sizes, stride = width x 4, total size agreeing, all in 64-bit arithmetic).
  // Width and height are taken from that checked copy, never read again from the live header.
  // Failure: "shm.open", "shm.owner" (EPERM), "shm.size", "shm.header" (EPROTO) or "shm.map".
  [[nodiscard]] static Result<SharedTexture> Open(std::string_view name);

  // Waits up to `timeout_ms` (kKeyedMutexInfinite: no limit; 0: no wait) for the mutex to be
  // released with `key`. Failure: "shm.keyed_mutex" with the errno of the lock (EDEADLK when this
  // object already holds it).
  [[nodiscard]] Result<KeyedMutexAcquire> Acquire(std::uint64_t key, std::uint32_t timeout_ms);

  // Releases the held mutex with `key`, waking every waiter; a release with key 1 adds one to the
  // frame counter. Failure: "shm.keyed_mutex" with EPERM when this object does not hold it
  // (nothing changes).
  [[nodiscard]] Status Release(std::uint64_t key);

  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] std::uint64_t FrameCounter() const;
  [[nodiscard]] SharedObjectCreator creator() const;
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] std::uint32_t stride() const { return width_ * 4; }
  // REQUIRES: the mutex is held (for meaningful content).
  [[nodiscard]] std::uint8_t* pixels() const;
  [[nodiscard]] const std::string& object_name() const { return memory_.object_name(); }

  // Removes the name; this mapping and other processes' stay usable. See SharedMemory::Unlink.
  [[nodiscard]] Status Unlink() { return memory_.Unlink(); }

 private:
  SharedTexture(SharedMemory memory, std::uint32_t width, std::uint32_t height)
      : memory_(std::move(memory)), width_(width), height_(height) {}
  void ReleaseIfHeld();

  SharedMemory memory_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool held_ = false;
};

// Removes the shared textures whose names begin with one of `prefixes` (without "/"), belong to
// this user, carry a valid header and whose creator is no longer alive: tmpfs keeps them after a
// crash. Objects it cannot read, or with a live creator, are left alone. The folder is read once,
// and only this user's regular files are opened: another user's entries, FIFOs and links are
// passed over unopened, whatever their number. Still, the walk takes as long as others make the
// folder: `stopped`, when given, ends it early (VisitOwnSharedMemoryObjects says how often it is
// asked). Returns the names removed.
[[nodiscard]] std::vector<std::string> SweepAbandonedSharedTextures(
    std::span<const std::string_view> prefixes, const std::function<bool()>& stopped = {});

}  // namespace quarnelo::platform
