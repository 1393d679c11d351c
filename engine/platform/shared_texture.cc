/*
 * Shares a picture of four-byte pixels between processes in a named shared memory object, with a
 * header in front that holds its sizes, its creator and a keyed mutex. Create fills the header and
 * writes the magic last, while Open maps an object only after HeaderAcceptable has passed a copy
 * of its header. Acquire and Release then hand the picture over through a mutex, a key and a futex
 * word in the header, with held_ recording whether this object has the lock. The sweep uses the
 * stored pid and start time to remove names whose creator is gone.
 */
#include "platform/shared_texture.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/posix.h"
#include "platform/proc.h"

namespace quarnelo::platform {
namespace {

constexpr char kMagic[8] = {'Q', 'R', 'N', 'L', 'S', 'T', 'X', '1'};

// This layout is an agreement between processes, so the asserts below pin the offsets. Moving or
// resizing a field breaks peers built with the old layout.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::uint64_t total_size;
  std::uint32_t creator_pid;
  std::uint32_t reserved0;
  std::uint64_t creator_start_ticks;
  std::uint64_t frame_counter;
  // The byte array reserves 48 bytes however large pthread_mutex_t is on the platform, so key
  // stays at 64 + 48 = 112.
  union {
    pthread_mutex_t mutex;
    unsigned char mutex_bytes[48];
  };
  // Read and changed only with the mutex held once the texture is in use.
  std::uint64_t key;
  // Goes up by one with each Release and is the word that waiters sleep on; a futex word must be
  // 32 bits wide.
  std::uint32_t release_sequence;
  std::uint32_t reserved1;
};
static_assert(sizeof(pthread_mutex_t) <= 48);
static_assert(offsetof(Header, total_size) == 32);
static_assert(offsetof(Header, creator_pid) == 40);
static_assert(offsetof(Header, creator_start_ticks) == 48);
static_assert(offsetof(Header, frame_counter) == 56);
static_assert(offsetof(Header, mutex) == 64);
static_assert(offsetof(Header, key) == 112);
static_assert(offsetof(Header, release_sequence) == 120);
static_assert(sizeof(Header) <= kSharedTextureHeaderBytes);

Header* HeaderOf(const SharedMemory& memory) { return reinterpret_cast<Header*>(memory.data()); }

// The pthread calls return their error number instead of setting errno, so it is passed in.
Error MutexError(int number) {
  return Win32Error(static_cast<std::uint32_t>(number), "shm.keyed_mutex",
                    "The keyed mutex of a shared texture failed");
}

// Total object size for a width x height picture; 0 when it does not fit.
std::uint64_t TotalSize(std::uint64_t width, std::uint64_t height) {
  // The stride must fit 32 bits: 1073741823 is the widest accepted, as one pixel more would make
  // it 2^32.
  if (width == 0 || height == 0 || width > std::numeric_limits<std::uint32_t>::max() / 4) return 0;
  const std::uint64_t stride = width * 4;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  // Dividing the limit avoids the overflow that multiplying first could cause. For 1920 x 1080 the
  // stride is 7680 and the pixels take 8294400 bytes, with the header added on top.
  if (height > (limit - kSharedTextureHeaderBytes) / stride) return 0;
  return kSharedTextureHeaderBytes + stride * height;
}

// Both Open and the sweep judge headers here. It works on a local copy, since the byte span
// promises no alignment for Header.
bool HeaderAcceptable(std::span<const std::byte> bytes, std::uint64_t size) {
  if (bytes.size() < sizeof(Header)) return false;
  Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The stored total must match both the size computed from width and height and the real object
  // size, so pixels addressed with these dimensions stay within the object.
  return std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
         header.version == kSharedTextureVersion &&
         header.header_size == kSharedTextureHeaderBytes &&
         header.format == kSharedTextureFormatBgra8 &&
         static_cast<std::uint64_t>(header.stride) == static_cast<std::uint64_t>(header.width) * 4 &&
         TotalSize(header.width, header.height) != 0 &&
         header.total_size == TotalSize(header.width, header.height) && header.total_size == size;
}

Status InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  int rc = ::pthread_mutexattr_init(&attributes);
  if (rc != 0) return MutexError(rc);
  // Process-shared lets other processes lock it through their own mappings. Robust makes the next
  // locker get EOWNERDEAD when the owner died, instead of blocking forever. Error-checking turns a
  // relock by the owner, or an unlock by another thread, into an error, so the thread that
  // acquires must also release.
  rc = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = ::pthread_mutex_init(mutex, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
  if (rc != 0) return MutexError(rc);
  return {};
}

// The monotonic clock keeps deadlines unaffected when the wall clock is set.
std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// 1500000000 ns becomes 1 s and 500000000 ns. The input must not be negative.
timespec ToTimespec(std::int64_t nanoseconds) {
  return {static_cast<time_t>(nanoseconds / 1'000'000'000),
          static_cast<long>(nanoseconds % 1'000'000'000)};
}

// Sleeps while the futex word still holds `expected`, at most `timeout_ns` (negative: no limit).
// Wake-ups, signals and a changed word all just return; the caller looks again.
void FutexWait(std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns) {
  // FUTEX_WAIT takes a relative timeout. The private flag is left out because the waker may be
  // another process.
  timespec relative = ToTimespec(timeout_ns < 0 ? 0 : timeout_ns);
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout_ns < 0 ? nullptr : &relative, nullptr, 0);
}

// Everyone is woken because waiters may want different keys, and waking just one could pick a
// waiter whose key does not match.
void FutexWakeAll(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

Result<SharedObjectCreator> CurrentSharedObjectCreator() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd proc, OpenProcDir(pid, "shm.creator", "The creating process could not be identified"));
  QUARNELO_ASSIGN_OR_RETURN(ProcStat stat, ReadProcStat(proc, "shm.creator", "The creating process could not be identified"));
  return SharedObjectCreator{pid, stat.start_ticks};
}

// Only clear evidence counts as dead: no proc entry, ESRCH, a zombie or dead state, or a different
// start time, which means the pid was reused. Any other failure answers true, so the sweep leaves
// the object alone.
bool IsSharedObjectCreatorAlive(const SharedObjectCreator& creator) {
  if (creator.pid == 0) return false;
  auto proc = OpenProcDir(creator.pid, "shm.creator", "");
  if (proc.failed()) return proc.error().win32 != ENOENT;
  auto stat = ReadProcStat(*proc, "shm.creator", "");
  if (stat.failed()) return stat.error().win32 != ESRCH;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return stat->start_ticks == creator.start_ticks;
}

SharedTexture::SharedTexture(SharedTexture&& other) noexcept
    : memory_(std::move(other.memory_)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      held_(std::exchange(other.held_, false)) {}

SharedTexture& SharedTexture::operator=(SharedTexture&& other) noexcept {
  if (this != &other) {
    // Has to come before memory_ is replaced, because the release writes to the header in the old
    // mapping.
    ReleaseIfHeld();
    memory_ = std::move(other.memory_);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

SharedTexture::~SharedTexture() { ReleaseIfHeld(); }

void SharedTexture::ReleaseIfHeld() {
  // Hands back the key unchanged, so a peer waiting for that same key can go on.
  if (held_) (void)Release(HeaderOf(memory_)->key);
}

Result<SharedTexture> SharedTexture::Create(std::string_view name, std::uint32_t width,
                                            std::uint32_t height) {
  const std::uint64_t total = TotalSize(width, height);
  if (total == 0) return Win32Error(EINVAL, "shm.size", "A shared memory object could not be used");
  // Looked up before the object exists, so a failure here leaves no name behind.
  QUARNELO_ASSIGN_OR_RETURN(SharedObjectCreator creator, CurrentSharedObjectCreator());
  QUARNELO_ASSIGN_OR_RETURN(SharedMemory memory,
                            SharedMemory::CreateNamed(name, static_cast<std::size_t>(total)));
  Header* header = HeaderOf(memory);
  header->version = kSharedTextureVersion;
  header->header_size = kSharedTextureHeaderBytes;
  header->format = kSharedTextureFormatBgra8;
  header->width = width;
  header->height = height;
  header->stride = width * 4;
  header->total_size = total;
  header->creator_pid = creator.pid;
  header->creator_start_ticks = creator.start_ticks;
  header->frame_counter = 0;
  // The first Acquire must therefore ask for key 0; any other key waits until a Release sets it.
  header->key = 0;
  header->release_sequence = 0;
  if (Status made = InitialiseMutex(&header->mutex); made.failed()) {
    (void)memory.Unlink();
    return std::move(made).error();
  }
  // The magic goes in last: a reader that sees it sees a finished header.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
  // ThreadSanitizer models no fences; the header's readers are other processes, out of its view.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
  std::atomic_thread_fence(std::memory_order_release);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  std::memcpy(header->magic, kMagic, sizeof kMagic);
  return SharedTexture(std::move(memory), width, height);
}

Result<SharedTexture> SharedTexture::Open(std::string_view name) {
  // The sizes come from the copy that was checked: the live header could be rewritten between
  // the check and a second read, and the pixels would then run past the mapping.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Runs inside OpenNamed before the mapping is made; width and height are set only for an
  // accepted header.
  auto check = [&width, &height](std::span<const std::byte> bytes, std::uint64_t size) {
    if (!HeaderAcceptable(bytes, size)) return false;
    Header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    width = header.width;
    height = header.height;
    return true;
  };
  QUARNELO_ASSIGN_OR_RETURN(SharedMemory memory,
                            SharedMemory::OpenNamed(name, kSharedTextureHeaderBytes, check));
  return SharedTexture(std::move(memory), width, height);
}

Result<KeyedMutexAcquire> SharedTexture::Acquire(std::uint64_t key, std::uint32_t timeout_ms) {
  // Refused before the mutex is touched; a second Acquire needs a Release first.
  if (held_) return MutexError(EDEADLK);
  Header* header = HeaderOf(memory_);
  const bool forever = timeout_ms == kKeyedMutexInfinite;
  // Fixed once, so all rounds of the loop share one timeout: 16 ms is 16000000 ns from now,
  // however often the key turns out wrong.
  const std::int64_t deadline =
      MonotonicNanoseconds() + static_cast<std::int64_t>(forever ? 0 : timeout_ms) * 1'000'000;
  for (;;) {
    int rc;
    if (timeout_ms == 0) {
      rc = ::pthread_mutex_trylock(&header->mutex);
    } else if (forever) {
      rc = ::pthread_mutex_lock(&header->mutex);
    } else {
      const timespec until = ToTimespec(deadline);
      rc = ::pthread_mutex_clocklock(&header->mutex, CLOCK_MONOTONIC, &until);
    }
    // The lock is ours although the last owner died holding it. Without the consistent call,
    // unlocking would make the mutex unusable for good. The key is not compared here, so the
    // caller holds the texture whatever key it asked for, must treat the pixels as possibly half
    // written, and still has to Release.
    if (rc == EOWNERDEAD) {
      ::pthread_mutex_consistent(&header->mutex);
      held_ = true;
      return KeyedMutexAcquire::kAbandoned;
    }
    if (rc == EBUSY || rc == ETIMEDOUT) return KeyedMutexAcquire::kTimeout;
    if (rc != 0) return MutexError(rc);
    if (header->key == key) {
      held_ = true;
      return KeyedMutexAcquire::kAcquired;
    }
    std::atomic_ref<std::uint32_t> sequence(header->release_sequence);
    // Read before unlocking, so no release is missed. If seen is 7 and a peer releases between the
    // unlock and the wait, the word is 8 and the futex call returns at once.
    const std::uint32_t seen = sequence.load();
    ::pthread_mutex_unlock(&header->mutex);
    if (timeout_ms == 0) return KeyedMutexAcquire::kTimeout;
    const std::int64_t remaining = forever ? -1 : deadline - MonotonicNanoseconds();
    if (!forever && remaining <= 0) return KeyedMutexAcquire::kTimeout;
    FutexWait(&header->release_sequence, seen, remaining);
  }
}

Status SharedTexture::Release(std::uint64_t key) {
  if (!held_) return MutexError(EPERM);
  Header* header = HeaderOf(memory_);
  // Key and sequence change while the mutex is still held, so the next owner sees both. A release
  // with key 1 also counts as a new frame.
  header->key = key;
  if (key == 1) std::atomic_ref<std::uint64_t>(header->frame_counter).fetch_add(1);
  std::atomic_ref<std::uint32_t>(header->release_sequence).fetch_add(1);
  held_ = false;
  const int rc = ::pthread_mutex_unlock(&header->mutex);
  // Waking after the unlock keeps the woken waiters from running straight into a locked mutex.
  FutexWakeAll(&header->release_sequence);
  if (rc != 0) return MutexError(rc);
  return {};
}

// An atomic load, so it can be polled without acquiring the texture.
std::uint64_t SharedTexture::FrameCounter() const {
  return std::atomic_ref<std::uint64_t>(HeaderOf(memory_)->frame_counter).load();
}

SharedObjectCreator SharedTexture::creator() const {
  const Header* header = HeaderOf(memory_);
  return {header->creator_pid, header->creator_start_ticks};
}

// Rows follow the header without gaps, each width * 4 bytes long; at width 1920, row 2 starts
// 15360 bytes in.
std::uint8_t* SharedTexture::pixels() const {
  return reinterpret_cast<std::uint8_t*>(memory_.data()) + kSharedTextureHeaderBytes;
}

std::vector<std::string> SweepAbandonedSharedTextures(std::span<const std::string_view> prefixes,
                                                      const std::function<bool()>& stopped) {
  std::vector<std::string> removed;
  VisitOwnSharedMemoryObjects(prefixes, [&removed](const std::string& name, const UniqueFd& fd,
                                                   const struct stat& info) {
    // Objects that are too short, cannot be read in full or fail the header check are skipped, so
    // a matching prefix alone never gets a name removed.
    if (info.st_size < static_cast<off_t>(sizeof(Header))) return;
    Header header;
    if (RetryEintr([&] { return ::pread(fd.get(), &header, sizeof header, 0); }) !=
        static_cast<ssize_t>(sizeof header)) {
      return;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(&header);
    if (!HeaderAcceptable({bytes, sizeof header}, static_cast<std::uint64_t>(info.st_size))) return;
    if (IsSharedObjectCreatorAlive({header.creator_pid, header.creator_start_ticks})) return;
    // Visited names come without the leading slash that shm_unlink expects. Only the name goes
    // away; processes that still map the object keep their memory.
    if (::shm_unlink(("/" + name).c_str()) == 0) removed.push_back(name);
  }, stopped);
  return removed;
}

}  // namespace quarnelo::platform
