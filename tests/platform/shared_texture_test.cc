#include "platform/shared_texture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo_watch.h"
#include "support/other_user.h"

namespace quarnelo::platform {
namespace {

std::string UniqueName(std::string_view what) {
  static int counter = 0;
  return "ZorviQuarnelo.test." + std::string(what) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

// Runs `body` in a child process; its return value is the child's exit status.
pid_t Spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits up to 10 s for one byte on `fd`, so a child that failed early fails the test instead of
// hanging it.
void AwaitSignal(int fd) {
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10'000), 1) << "the other process never signalled";
  char byte = 0;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Notify() const { [[maybe_unused]] auto n = ::write(fds_[1], "x", 1); }
  void Await() const { AwaitSignal(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// Owns a created shared texture and removes its name at the end of the test.
struct Created {
  explicit Created(std::uint32_t width = 4, std::uint32_t height = 2) : name(UniqueName("tex")) {
    auto created = SharedTexture::Create("Local\\" + name, width, height);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().code);
    if (created.ok()) texture = std::move(created).value();
  }
  ~Created() { ::shm_unlink(("/" + name).c_str()); }
  std::string name;
  SharedTexture texture;
};

TEST(SharedMemoryObjectNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Local\\ZorviQuarnelo.preview.1", "/ZorviQuarnelo.preview.1"},
      {"Global\\ZorviQuarnelo.studio.2", "/ZorviQuarnelo.studio.2"},
      {"ZorviQuarnelo.camera", "/ZorviQuarnelo.camera"},
      {"local\\X", "/local\\X"},
      {"Local\\Global\\X", "/Global\\X"},
  };
  for (const Case& c : cases) EXPECT_EQ(SharedMemoryObjectName(c.in), c.out) << c.in;
}

TEST(SharedTextureTest, FreshObjectIsReleasedWithKeyZeroAndPrivate) {
  Created created(5, 3);
  SharedTexture& writer = created.texture;
  EXPECT_EQ(writer.object_name(), "/" + created.name);
  EXPECT_EQ(writer.FrameCounter(), 0u);
  EXPECT_EQ(writer.stride(), 20u);

  const int fd = ::shm_open(writer.object_name().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 4096 + 20 * 3);

  auto again = SharedTexture::Create("Local\\" + created.name, 5, 3);
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "shm.open");
  EXPECT_EQ(again.error().win32, static_cast<std::uint32_t>(EEXIST));

  auto acquired = writer.Acquire(0, 0);
  ASSERT_TRUE(acquired.ok());
  EXPECT_EQ(*acquired, KeyedMutexAcquire::kAcquired);
  auto twice = writer.Acquire(0, 0);
  ASSERT_TRUE(twice.failed());
  EXPECT_EQ(twice.error().win32, static_cast<std::uint32_t>(EDEADLK));
  ASSERT_TRUE(writer.Release(0).ok());
  const Status unheld = writer.Release(1);
  ASSERT_TRUE(unheld.failed());
  EXPECT_EQ(unheld.error().code, "shm.keyed_mutex");
  EXPECT_EQ(unheld.error().win32, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(writer.FrameCounter(), 0u);
}

TEST(SharedTextureTest, CreateRefusesSizesThatDoNotFit) {
  for (auto [width, height] : {std::pair{0u, 1u}, {1u, 0u}, {0x40000000u, 1u}, {0x3FFFFFFFu, 0xFFFFFFFFu}}) {
    auto created = SharedTexture::Create(UniqueName("size"), width, height);
    ASSERT_TRUE(created.failed()) << width << "x" << height;
    EXPECT_EQ(created.error().code, "shm.size");
    EXPECT_EQ(created.error().win32, static_cast<std::uint32_t>(EINVAL));
  }
}

// The writer publishes frame after frame to a reader in another process: the writer skips while
// its last frame is unread, and the reader's 100 ms wait ends without a frame.
TEST(SharedTextureTest, KeyedMutexHandsFramesToAnotherProcess) {
  Created created;
  SharedTexture& writer = created.texture;
  Pipe to_child, to_parent;
  const std::string name = "Local\\" + created.name;
  const pid_t child = Spawn([&]() -> int {
    auto reader = SharedTexture::Open(name);
    if (reader.failed()) return 10;
    const auto start = std::chrono::steady_clock::now();
    auto early = reader->Acquire(1, 100);  // nothing published yet
    if (early.failed() || *early != KeyedMutexAcquire::kTimeout) return 11;
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) return 12;
    to_parent.Notify();
    for (std::uint8_t frame = 1; frame <= 3; ++frame) {
      auto got = reader->Acquire(1, kKeyedMutexInfinite);
      if (got.failed() || *got != KeyedMutexAcquire::kAcquired) return 13;
      if (reader->pixels()[0] != frame || reader->FrameCounter() != frame) return 14;
      to_parent.Notify();
      to_child.Await();  // the parent tries to write while this frame is held
      if (reader->Release(0).failed()) return 15;
    }
    return 0;
  });
  to_parent.Await();
  for (std::uint8_t frame = 1; frame <= 3; ++frame) {
    auto got = writer.Acquire(0, 1000);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, KeyedMutexAcquire::kAcquired) << int(frame);
    std::fill(writer.pixels(), writer.pixels() + 4 * 4 * 2, frame);
    ASSERT_TRUE(writer.Release(1).ok());
    to_parent.Await();
    auto skipped = writer.Acquire(0, 0);  // the reader holds the frame
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(*skipped, KeyedMutexAcquire::kTimeout);
    to_child.Notify();
  }
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_EQ(writer.FrameCounter(), 3u);
  auto after = writer.Acquire(0, 1000);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, KeyedMutexAcquire::kAcquired);
}

// A reader killed while holding the frame leaves the mutex abandoned: the writer gets it, hands
// it back with key 0 and frames flow to the next reader.
TEST(SharedTextureTest, HolderKilledLeavesItAbandonedThenFramesFlow) {
  Created created;
  SharedTexture& writer = created.texture;
  const std::string name = "Local\\" + created.name;
  ASSERT_EQ(*writer.Acquire(0, 0), KeyedMutexAcquire::kAcquired);
  ASSERT_TRUE(writer.Release(1).ok());

  Pipe to_parent;
  const pid_t holder = Spawn([&]() -> int {
    auto reader = SharedTexture::Open(name);
    if (reader.failed()) return 10;
    auto got = reader->Acquire(1, 1000);
    if (got.failed() || *got != KeyedMutexAcquire::kAcquired) return 11;
    to_parent.Notify();
    ::pause();
    return 0;
  });
  to_parent.Await();
  ::kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);

  auto abandoned = writer.Acquire(0, 1000);
  ASSERT_TRUE(abandoned.ok());
  EXPECT_EQ(*abandoned, KeyedMutexAcquire::kAbandoned);
  ASSERT_TRUE(writer.Release(0).ok());

  ASSERT_EQ(*writer.Acquire(0, 0), KeyedMutexAcquire::kAcquired);
  writer.pixels()[0] = 42;
  ASSERT_TRUE(writer.Release(1).ok());
  const pid_t next = Spawn([&]() -> int {
    auto reader = SharedTexture::Open(name);
    if (reader.failed()) return 10;
    auto got = reader->Acquire(1, 1000);
    if (got.failed() || *got != KeyedMutexAcquire::kAcquired) return 11;
    return reader->pixels()[0] == 42 && reader->Release(0).ok() ? 0 : 12;
  });
  EXPECT_EQ(WaitExit(next), 0);
}

// A process killed while it waits for a key holds nothing: nobody sees an abandoned mutex.
TEST(SharedTextureTest, KilledWaiterWedgesNobody) {
  Created created;
  SharedTexture& writer = created.texture;
  const std::string name = "Local\\" + created.name;
  ASSERT_EQ(*writer.Acquire(0, 0), KeyedMutexAcquire::kAcquired);  // held while the child waits
  Pipe to_parent;
  const pid_t waiter = Spawn([&]() -> int {
    auto reader = SharedTexture::Open(name);
    if (reader.failed()) return 10;
    to_parent.Notify();
    (void)reader->Acquire(1, kKeyedMutexInfinite);
    return 11;
  });
  to_parent.Await();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
  ::kill(waiter, SIGKILL);
  EXPECT_EQ(WaitExit(waiter), 128 + SIGKILL);
  ASSERT_TRUE(writer.Release(0).ok());
  auto got = writer.Acquire(0, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, KeyedMutexAcquire::kAcquired);
  ASSERT_TRUE(writer.Release(1).ok());
  EXPECT_EQ(writer.FrameCounter(), 1u);
}

TEST(SharedTextureTest, UnlinkedNameIsGoneButMappingsStayReadable) {
  Created created;
  SharedTexture& writer = created.texture;
  const std::string name = "Local\\" + created.name;
  auto reader = SharedTexture::Open(name);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(*writer.Acquire(0, 0), KeyedMutexAcquire::kAcquired);
  writer.pixels()[5] = 77;
  ASSERT_TRUE(writer.Release(1).ok());
  ASSERT_TRUE(writer.Unlink().ok());

  auto missing = SharedTexture::Open(name);
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().code, "shm.open");
  EXPECT_EQ(missing.error().win32, static_cast<std::uint32_t>(ENOENT));
  const Status twice = writer.Unlink();
  ASSERT_TRUE(twice.failed());
  EXPECT_EQ(twice.error().win32, static_cast<std::uint32_t>(ENOENT));

  std::thread other([&] {  // a holder is a thread: the reader acquires on its own
    auto got = reader->Acquire(1, 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, KeyedMutexAcquire::kAcquired);
    EXPECT_EQ(reader->pixels()[5], 77);
    EXPECT_TRUE(reader->Release(0).ok());
  });
  other.join();
}

// The reader looks at the size and the header before mapping: one wrong field is enough.
TEST(SharedTextureTest, ReaderRefusesObjectsItDidNotWrite) {
  struct Case {
    const char* name;
    std::size_t offset;  // 0 with `bytes` empty: the file size changes instead
    std::vector<std::uint8_t> bytes;
    off_t new_size;  // -1: unchanged
    const char* code;
  };
  const Case cases[] = {
      {"magic", 7, {'2'}, -1, "shm.header"},
      {"version", 8, {2}, -1, "shm.header"},
      {"header size", 13, {0x20}, -1, "shm.header"},
      {"format", 16, {28}, -1, "shm.header"},
      {"zero width", 20, {0}, -1, "shm.header"},
      {"stride", 28, {15}, -1, "shm.header"},
      {"total size", 32, {0xFF}, -1, "shm.header"},
      {"height beyond the object", 24, {3}, -1, "shm.header"},
      {"object larger than said", 0, {}, 4096 + 16 * 2 + 1, "shm.header"},
      {"object smaller than a header", 0, {}, 100, "shm.size"},
      {"empty object", 0, {}, 0, "shm.size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Created created;
    const int fd = ::shm_open(("/" + created.name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    if (!c.bytes.empty()) {
      ASSERT_EQ(::pwrite(fd, c.bytes.data(), c.bytes.size(), static_cast<off_t>(c.offset)),
                static_cast<ssize_t>(c.bytes.size()));
    } else {
      ASSERT_EQ(::ftruncate(fd, c.new_size), 0);
    }
    ::close(fd);
    auto opened = SharedTexture::Open("Local\\" + created.name);
    ASSERT_TRUE(opened.failed());
    EXPECT_EQ(opened.error().code, c.code);
  }
  Created intact;
  EXPECT_TRUE(SharedTexture::Open("Local\\" + intact.name).ok());
}

// Names are machine-wide: an object that another user made under the name, or that others may
// open, is never used.
TEST(SharedTextureTest, ReaderRefusesObjectsOfOtherUsersOrOpenToThem) {
  struct Case {
    const char* name;
    mode_t mode;
    bool theirs;  // given to another user
  };
  const Case cases[] = {
      {"readable by the group", 0640, false},
      {"writable by others", 0606, false},
      {"executable", 0700, false},
      {"another user's", 0600, true},
  };
  const std::string why_not = test::WhyNotRootForOtherUsers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs && !why_not.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << why_not << "\n";
      continue;
    }
    Created created;
    const int fd = ::shm_open(("/" + created.name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    if (c.theirs) {
      const test::OtherAccount other = test::OtherUser().value();
      ASSERT_EQ(::fchown(fd, other.uid, other.gid), 0);
    }
    ::close(fd);
    auto opened = SharedTexture::Open("Local\\" + created.name);
    ASSERT_TRUE(opened.failed());
    EXPECT_EQ(opened.error().code, "shm.owner");
    EXPECT_EQ(opened.error().win32, static_cast<std::uint32_t>(EPERM));
  }
}

// The sizes an opened texture uses are those of the header that passed the check. A writer that
// rewrites the header meanwhile (here: the width, back and forth between the true value and one
// twice as large, which the check refuses) never gets a larger picture past it, which would put
// the pixels beyond the mapping.
TEST(SharedTextureTest, SizesComeFromTheCheckedHeaderOnly) {
  Created created(16, 2);
  const int fd = ::shm_open(("/" + created.name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    for (std::uint32_t width = 32; !done.load(); width ^= 32 ^ 16) {
      if (::pwrite(fd, &width, sizeof width, 20) != static_cast<ssize_t>(sizeof width)) break;
    }
  });
  int opened_count = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto opened = SharedTexture::Open("Local\\" + created.name);
    if (opened.failed()) {
      ASSERT_EQ(opened.error().code, "shm.header");
      continue;
    }
    ++opened_count;
    ASSERT_EQ(opened->width(), 16u) << "after " << i << " opens";
    ASSERT_EQ(opened->height(), 2u);
  }
  done.store(true);
  rewriter.join();
  ::close(fd);
  EXPECT_GT(opened_count, 0);
}

TEST(SharedMemoryTest, AnonymousObjectsAreSealedAndCheckedBeforeMapping) {
  auto made = SharedMemory::CreateAnonymous("quarnelo-test", 8192);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->object_name().empty());
  EXPECT_EQ(::ftruncate(made->fd(), 100), -1);
  EXPECT_EQ(errno, EPERM);
  made->data()[0] = std::byte{9};

  auto accept_nine = [](std::span<const std::byte> header, std::uint64_t size) {
    return size == 8192 && header[0] == std::byte{9};
  };
  auto reopened = SharedMemory::OpenSealed(UniqueFd(::dup(made->fd())), 16, accept_nine);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->data()[0], std::byte{9});

  auto refused = SharedMemory::OpenSealed(UniqueFd(::dup(made->fd())), 16,
                                          [](std::span<const std::byte>, std::uint64_t) { return false; });
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "shm.header");
  EXPECT_EQ(refused.error().win32, static_cast<std::uint32_t>(EPROTO));

  UniqueFd unsealed(::memfd_create("quarnelo-test", MFD_CLOEXEC));
  ASSERT_EQ(::ftruncate(unsealed.get(), 8192), 0);
  auto open_unsealed = SharedMemory::OpenSealed(std::move(unsealed), 16, accept_nine);
  ASSERT_TRUE(open_unsealed.failed());
  EXPECT_EQ(open_unsealed.error().code, "shm.seal");
  EXPECT_EQ(open_unsealed.error().win32, static_cast<std::uint32_t>(EPERM));
}

// Stale objects of a dead creator go; a live creator's, a reused pid's and unreadable ones follow
// their own rules.
TEST(SharedTextureTest, SweepRemovesOnlyObjectsOfDeadCreators) {
  const std::string prefix = UniqueName("sweep") + ".";
  const std::string dead = prefix + "dead";
  const std::string live = prefix + "live";
  const std::string reused = prefix + "reused";
  const std::string foreign = prefix + "foreign";
  const pid_t child = Spawn([&]() -> int {
    auto made = SharedTexture::Create("Local\\" + dead, 2, 2);
    return made.ok() ? 0 : 1;
  });
  ASSERT_EQ(WaitExit(child), 0);
  auto own = SharedTexture::Create("Local\\" + live, 2, 2);
  ASSERT_TRUE(own.ok());
  auto other = SharedTexture::Create("Local\\" + reused, 2, 2);
  ASSERT_TRUE(other.ok());
  {  // this pid, another start time: the creator is gone and its pid reused
    const int fd = ::shm_open(("/" + reused).c_str(), O_RDWR, 0);
    const std::uint64_t ticks = own->creator().start_ticks + 1;
    ASSERT_EQ(::pwrite(fd, &ticks, sizeof ticks, 48), 8);
    ::close(fd);
  }
  {  // not a shared texture at all
    const int fd = ::shm_open(("/" + foreign).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    ::close(fd);
  }
  EXPECT_EQ(own->creator().pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(IsSharedObjectCreatorAlive(own->creator()));

  const std::string_view prefixes[] = {prefix};
  std::vector<std::string> removed = SweepAbandonedSharedTextures(prefixes);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dead, reused}));
  EXPECT_TRUE(SharedTexture::Open("Local\\" + live).ok());
  EXPECT_EQ(ListSharedMemoryObjects(prefix).size(), 2u);
  ::shm_unlink(("/" + live).c_str());
  ::shm_unlink(("/" + foreign).c_str());
}

// The folder is everybody's: what other users put under a swept prefix, and this user's FIFOs and
// links there, are passed over without being opened. A FIFO opened for reading would hold the
// sweep until somebody wrote to it; the watch releases such an open and reports it. Only root can
// give objects to another user; other runners check this user's own files alone.
TEST(SharedTextureTest, SweepOpensNothingButThisUsersFiles) {
  const std::string why_not = test::WhyNotRootForOtherUsers();
  const std::optional<test::OtherAccount> other =
      why_not.empty() ? test::OtherUser() : std::nullopt;
  if (!other) std::cout << "another user's objects skipped: " << why_not << "\n";
  const std::string prefix = UniqueName("sweep") + ".";
  const std::string dead = prefix + "dead";
  const std::string theirs = prefix + "theirs";
  const std::string target = UniqueName("link-target");  // abandoned too, but outside the prefix
  std::vector<std::string> abandoned = {dead, target};
  if (other) abandoned.push_back(theirs);
  const pid_t child = Spawn([&]() -> int {
    for (const std::string& name : abandoned) {
      if (SharedTexture::Create("Local\\" + name, 2, 2).failed()) return 1;
    }
    return 0;
  });
  ASSERT_EQ(WaitExit(child), 0);
  const std::string own_fifo = prefix + "fifo";
  const std::string their_fifo = prefix + "their-fifo";
  const std::string link = prefix + "link";
  ASSERT_EQ(::mkfifo(("/dev/shm/" + own_fifo).c_str(), 0600), 0);
  if (other) {
    ASSERT_EQ(::chown(("/dev/shm/" + theirs).c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(::mkfifo(("/dev/shm/" + their_fifo).c_str(), 0666), 0);
    ASSERT_EQ(::chmod(("/dev/shm/" + their_fifo).c_str(), 0666), 0);
    ASSERT_EQ(::chown(("/dev/shm/" + their_fifo).c_str(), other->uid, other->gid), 0);
  }
  ASSERT_EQ(::symlink(("/dev/shm/" + target).c_str(), ("/dev/shm/" + link).c_str()), 0);
  const std::string all[] = {dead, theirs, target, own_fifo, their_fifo, link};
  struct Unlink {
    const std::string (&names)[6];
    ~Unlink() {
      for (const std::string& name : names) ::unlink(("/dev/shm/" + name).c_str());
    }
  } unlink{all};

  std::vector<std::string> removed;
  {
    test::FifoWatch watch({"/dev/shm/" + own_fifo, "/dev/shm/" + their_fifo});
    const std::string_view prefixes[] = {prefix};
    removed = SweepAbandonedSharedTextures(prefixes);
    EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << "the sweep opened these FIFOs";
  }
  EXPECT_EQ(removed, std::vector<std::string>{dead});
  std::vector<std::string> kept = {target, own_fifo, link};
  if (other) kept.insert(kept.end(), {theirs, their_fifo});
  for (const std::string& name : kept) {
    struct stat info {};
    EXPECT_EQ(::lstat(("/dev/shm/" + name).c_str(), &info), 0) << name << " was removed";
  }
}

}  // namespace
}  // namespace quarnelo::platform
