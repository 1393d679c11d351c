#include "platform/render_device.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

std::unique_ptr<Texture> MakeTexture(TextureFormat format, std::uint32_t width, std::uint32_t height,
                                     std::uint8_t seed = 0) {
  auto texture = Texture::Create(format, width, height, "test.texture", "No texture");
  EXPECT_TRUE(texture.ok());
  auto owned = std::move(texture).value();
  for (std::size_t i = 0; i < owned->size_bytes(); ++i) owned->data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return owned;
}

TEST(TextureTest, CreateSizesAndRefusals) {
  struct Case {
    const char* name;
    TextureFormat format;
    std::uint32_t width, height;
    std::uint32_t expected_errno;  // 0: created
    std::uint32_t expected_stride;
  };
  const Case cases[] = {
      {"bgra", TextureFormat::kBgra8, 64, 36, 0, 256},
      {"luma plane", TextureFormat::kR8, 63, 5, 0, 63},
      {"chroma plane", TextureFormat::kR8G8, 31, 3, 0, 62},
      {"uyvy pairs", TextureFormat::kRgba8, 960, 1, 0, 3840},
      {"1080p, on huge pages", TextureFormat::kBgra8, 1920, 1080, 0, 7680},
      {"one byte over 2 MiB", TextureFormat::kR8, (1u << 21) + 1, 1, 0, (1u << 21) + 1},
      {"zero width", TextureFormat::kBgra8, 0, 10, EINVAL, 0},
      {"zero height", TextureFormat::kBgra8, 10, 0, EINVAL, 0},
      {"unknown format", static_cast<TextureFormat>(5), 10, 10, EINVAL, 0},
      {"stride beyond 32 bits", TextureFormat::kBgra8, 0xFFFFFFFFu, 1, ENOMEM, 0},
      {"far beyond memory", TextureFormat::kBgra8, 0x3FFFFFFFu, 0xFFFFFFFFu, ENOMEM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto texture = Texture::Create(c.format, c.width, c.height, "render.internal_texture", "No canvas");
    if (c.expected_errno != 0) {
      ASSERT_TRUE(texture.failed());
      EXPECT_EQ(texture.error().code, "render.internal_texture");
      EXPECT_EQ(texture.error().message, "No canvas");
      EXPECT_EQ(texture.error().win32, c.expected_errno);
      continue;
    }
    ASSERT_TRUE(texture.ok());
    const Texture& t = **texture;
    EXPECT_EQ(t.stride(), c.expected_stride);
    EXPECT_EQ(t.view()->stride(), c.expected_stride);
    EXPECT_EQ(t.view()->format(), c.format);
    EXPECT_EQ(&t.view()->texture(), &t);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 64, 0u);
    for (std::size_t i = 0; i < t.size_bytes(); ++i) ASSERT_EQ(t.data()[i], 0) << i;
  }
}

// Bytes the process has mapped (VmSize in kB).
std::uint64_t MappedKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

// Large textures are mapped with room to start on a 2 MiB boundary: the room is given back at once
// and the rest when the texture goes.
TEST(TextureTest, LargeTexturesGiveBackTheirWholeMapping) {
  // Once first, so the allocator's own mappings for these objects are in place before counting.
  ASSERT_TRUE(Texture::Create(TextureFormat::kBgra8, 3840, 2160, "render.internal_texture", "No canvas").ok());
  const std::uint64_t before = MappedKilobytes();
  for (int round = 0; round < 3; ++round) {
    auto texture = Texture::Create(TextureFormat::kBgra8, 3840, 2160, "render.internal_texture", "No canvas");
    ASSERT_TRUE(texture.ok());
    EXPECT_EQ(MappedKilobytes() - before, ((*texture)->size_bytes() + 4095) / 4096 * 4);
    (*texture)->data()[(*texture)->size_bytes() - 1] = 1;
  }
  EXPECT_EQ(MappedKilobytes(), before);
}

// A buffer about to be freed gives back only the whole pages inside it, so bytes it shares a page
// with (an allocator's header, a neighbour) stay as they are; what is given back reads as zeros.
TEST(TextureTest, ReleasePagesInPiecesGivesBackOnlyWholePagesInside) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kMapped = 9 << 20;  // more than two pieces, and a shorter last one
  struct Case {
    std::size_t offset;
    std::size_t length;
    bool released;  // whether the whole pages inside are given back
  } cases[] = {
      {100, kMapped - 200, true},   // unaligned at both ends: the first and last page stay
      {0, kMapped, true},           // exactly the mapping
      {kPage, (4 << 20) - kPage, false},  // within one piece: left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    void* mapping = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    std::memset(bytes, 0xab, kMapped);
    ReleasePagesInPieces(bytes + c.offset, c.length);
    const std::size_t first_whole = (c.offset + kPage - 1) / kPage * kPage;
    const std::size_t end_whole = (c.offset + c.length) / kPage * kPage;
    std::vector<unsigned char> resident(kMapped / kPage);
    ASSERT_EQ(::mincore(mapping, kMapped, resident.data()), 0);
    for (std::size_t page = 0; page < kMapped / kPage; ++page) {
      const std::size_t at = page * kPage;
      const bool inside = c.released && at >= first_whole && at + kPage <= end_whole;
      ASSERT_EQ((resident[page] & 1) == 0, inside) << "page " << page;
      ASSERT_EQ(bytes[at + kPage - 1], inside ? 0 : 0xab) << "page " << page;
    }
    ::munmap(mapping, kMapped);
  }
}

// A drawing maps the rows it is about to write ahead of it: every page the range touches is
// mapped, none outside it, contents unchanged; a raised stop maps nothing.
TEST(TextureTest, PopulatePagesInPiecesMapsThePagesTouchedUnlessStopped) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kMapped = 11 << 20;  // more than two pieces
  struct Case {
    std::size_t offset;
    std::size_t length;
    bool stopped;
  } cases[] = {
      {kPage + 100, (9 << 20) + 5, false},  // unaligned at both ends: their pages are mapped too
      {0, kMapped, false},                  // exactly the mapping
      {kPage, 2 * kPage, true},             // stopped before the first piece
      {kPage, 0, false},                    // nothing asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset + c.length);
    void* mapping = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    bytes[0] = 0xab;  // written before: must stay
    const std::atomic<bool> stop{c.stopped};
    EXPECT_EQ(PopulatePagesInPieces(bytes + c.offset, c.length, &stop), !c.stopped);
    const std::size_t first = c.offset / kPage;
    const std::size_t end = c.length == 0 ? first : (c.offset + c.length + kPage - 1) / kPage;
    std::vector<unsigned char> resident(kMapped / kPage);
    ASSERT_EQ(::mincore(mapping, kMapped, resident.data()), 0);
    for (std::size_t page = 0; page < kMapped / kPage; ++page) {
      const bool mapped = page == 0 || (!c.stopped && page >= first && page < end);
      ASSERT_EQ((resident[page] & 1) != 0, mapped) << "page " << page;
    }
    EXPECT_EQ(bytes[0], 0xab);
    EXPECT_EQ(bytes[kMapped - 1], 0);
    ::munmap(mapping, kMapped);
  }
}

class RenderContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = RenderDevice::Create({.band_count = 2, .debug = true});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }
  std::unique_ptr<RenderDevice> device_;
};

TEST_F(RenderContextTest, CopyResourceCopiesOnlyBetweenEqualTextures) {
  struct Case {
    const char* name;
    TextureFormat format;
    std::uint32_t width, height;
    bool copies;
  };
  const Case cases[] = {
      {"same format and size", TextureFormat::kBgra8, 7, 5, true},
      {"other format", TextureFormat::kRgba8, 7, 5, false},
      {"other width", TextureFormat::kBgra8, 6, 5, false},
      {"other height", TextureFormat::kBgra8, 7, 4, false},
  };
  auto source = MakeTexture(TextureFormat::kBgra8, 7, 5, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = MakeTexture(c.format, c.width, c.height, 100);
    std::vector<std::uint8_t> before(target->data(), target->data() + target->size_bytes());
    testing::internal::CaptureStderr();
    EXPECT_EQ(device_->context().CopyResource(*target, *source), c.copies);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.copies) {
      EXPECT_EQ(std::memcmp(target->data(), source->data(), source->size_bytes()), 0);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(std::memcmp(target->data(), before.data(), before.size()), 0);
      EXPECT_EQ(printed.rfind("[d3d] ", 0), 0u) << printed;
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(device_->context().CopyResource(*source, *source));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RenderContextTest, UpdateSubresourceHonoursThePitch) {
  auto target = MakeTexture(TextureFormat::kR8G8, 3, 4);  // rows of 6 bytes
  std::vector<std::uint8_t> source(4 * 10);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(device_->context().UpdateSubresource(*target, source.data(), 10));
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) EXPECT_EQ(target->row(y)[x], y * 10 + x) << y << "," << x;
  }

  testing::internal::CaptureStderr();
  EXPECT_FALSE(device_->context().UpdateSubresource(*target, source.data(), 5));
  EXPECT_FALSE(device_->context().UpdateSubresource(*target, nullptr, 6));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(target->row(3)[5], 35);

  const RenderContext::Mapped mapped = device_->context().Map(*target);
  EXPECT_EQ(mapped.data, target->data());
  EXPECT_EQ(mapped.row_pitch, 6u);
  EXPECT_EQ(mapped.depth_pitch, 24u);
  device_->context().Unmap(*target);
}

TEST(RenderDeviceTest, MisuseIsSilentWithoutTheDebugFlag) {
  auto device = RenderDevice::Create({.band_count = 1});
  ASSERT_TRUE(device.ok());
  auto a = MakeTexture(TextureFormat::kBgra8, 2, 2);
  auto b = MakeTexture(TextureFormat::kBgra8, 3, 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE((*device)->context().CopyResource(*a, *b));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ((*device)->driver(), "warp");
}

// Every row is visited exactly once, in contiguous bands that depend only on rows and bands.
TEST(RenderDeviceTest, ParallelRowsCoversEveryRowOnceInContiguousChunks) {
  using Grain = RenderDevice::Grain;
  struct Case {
    unsigned bands;
    std::uint32_t rows;
    Grain grain;
    std::uint32_t chunks;  // one band: the whole job at once
  };
  const Case cases[] = {{1, 10, Grain::kBands, 1}, {4, 1080, Grain::kBands, 8}, {8, 3, Grain::kBands, 3},
                        {3, 7, Grain::kBands, 6},  {8, 0, Grain::kBands, 0},     {1, 10, Grain::kFine, 1},
                        {4, 1080, Grain::kFine, 32}, {3, 20, Grain::kFine, 20}, {8, 1080, Grain::kFine, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bands) + " bands, " + std::to_string(c.rows) + " rows, grain " +
                 std::to_string(static_cast<int>(c.grain)));
    auto device = RenderDevice::Create({.band_count = c.bands});
    ASSERT_TRUE(device.ok());
    EXPECT_EQ((*device)->band_count(), c.bands);
    std::vector<std::atomic<int>> visits(c.rows);
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto job = [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t y = begin; y < end; ++y) visits[y].fetch_add(1);
      std::lock_guard lock(mutex);
      seen.emplace_back(begin, end);
    };
    for (int round = 0; round < 3; ++round) (*device)->ParallelRows(c.rows, job, c.grain);
    for (std::uint32_t y = 0; y < c.rows; ++y) EXPECT_EQ(visits[y].load(), 3) << y;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t i = 0; i < c.chunks; ++i) {
        expected.emplace_back(static_cast<std::uint32_t>(std::uint64_t{c.rows} * i / c.chunks),
                              static_cast<std::uint32_t>(std::uint64_t{c.rows} * (i + 1) / c.chunks));
      }
    }
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
}

// A thread held up in one chunk (a worker or the caller) does not hold up the job: the others take
// the remaining chunks.
TEST(RenderDeviceTest, FreeWorkersTakeTheChunksOfABusyOne) {
  auto device = RenderDevice::Create({.band_count = 2});
  ASSERT_TRUE(device.ok());
  std::atomic<bool> released{false};
  std::atomic<int> others{0};
  std::mutex mutex;
  std::set<std::string> names;
  auto job = [&](std::uint32_t begin, std::uint32_t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex);
      names.insert(name);
    }
    if (begin == 0) {  // the first chunk waits until the three others are done
      while (!released.load()) std::this_thread::yield();
      return;
    }
    if (others.fetch_add(1) + 1 == 3) released.store(true);
  };
  (*device)->ParallelRows(4, job);  // four chunks of one row
  EXPECT_EQ(others.load(), 3);
  char caller[16] = {};
  pthread_getname_np(pthread_self(), caller, sizeof caller);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "render-band-0" || name == "render-band-1" || name == caller) << name;
  }
  EXPECT_GE(names.size(), 2u);  // the held-up chunk's thread did not run the job alone
}

// A thread that starts a job works on it: with every worker held up in another job, the job still
// ends, all of it run by its caller.
TEST(RenderDeviceTest, TheCallerRunsItsJobWhileEveryWorkerIsBusy) {
  auto device = RenderDevice::Create({.band_count = 2});
  ASSERT_TRUE(device.ok());
  std::atomic<int> holding{0};
  std::atomic<bool> released{false};
  auto hold = [&](std::uint32_t, std::uint32_t) {  // three chunks: both workers and their caller
    holding.fetch_add(1);
    while (!released.load()) std::this_thread::yield();
  };
  std::thread busy([&] { (*device)->ParallelRows(3, hold); });
  while (holding.load() < 3) std::this_thread::yield();
  std::atomic<std::uint32_t> rows{0};
  std::set<std::thread::id> ran_on;
  std::mutex mutex;
  auto job = [&](std::uint32_t begin, std::uint32_t end) {
    rows.fetch_add(end - begin);
    std::lock_guard lock(mutex);
    ran_on.insert(std::this_thread::get_id());
  };
  (*device)->ParallelRows(10, job);
  EXPECT_EQ(rows.load(), 10u);
  EXPECT_EQ(ran_on, (std::set<std::thread::id>{std::this_thread::get_id()}));
  released.store(true);
  busy.join();
}

// A chunk may start a job of its own, and several threads may start jobs at once: every row of
// every job is visited once, whatever the nesting, and each call returns after its own rows.
TEST(RenderDeviceTest, JobsStartedWithinChunksAndFromSeveralThreadsCoverTheirRows) {
  for (unsigned bands : {2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(bands) + " bands");
    auto device = RenderDevice::Create({.band_count = bands});
    ASSERT_TRUE(device.ok());
    constexpr std::uint32_t kOuter = 5, kInner = 37;
    std::vector<std::atomic<int>> visits(kOuter * kInner);
    auto outer = [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t picture = begin; picture < end; ++picture) {
        std::atomic<int> inner_rows{0};
        auto inner = [&](std::uint32_t row_begin, std::uint32_t row_end) {
          for (std::uint32_t y = row_begin; y < row_end; ++y) visits[picture * kInner + y].fetch_add(1);
          inner_rows.fetch_add(static_cast<int>(row_end - row_begin));
        };
        (*device)->ParallelRows(kInner, inner);
        EXPECT_EQ(inner_rows.load(), static_cast<int>(kInner));  // its own rows are done on return
      }
    };
    std::thread other([&] { (*device)->ParallelRows(kOuter, outer); });
    (*device)->ParallelRows(kOuter, outer);
    other.join();
    for (std::size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i].load(), 2) << i;
  }
}

// The work given to run meanwhile runs once, on the calling thread, whatever the bands and rows,
// and the call still returns only after every row.
TEST(RenderDeviceTest, MeanwhileRunsOnceOnTheCallingThread) {
  for (unsigned bands : {1u, 4u}) {
    for (std::uint32_t rows : {0u, 1u, 100u}) {
      SCOPED_TRACE(std::to_string(bands) + " bands, " + std::to_string(rows) + " rows");
      auto device = RenderDevice::Create({.band_count = bands});
      ASSERT_TRUE(device.ok());
      std::atomic<std::uint32_t> done{0};
      auto job = [&](std::uint32_t begin, std::uint32_t end) { done.fetch_add(end - begin); };
      int runs = 0;
      std::thread::id ran_on;
      auto meanwhile = [&] {
        ++runs;
        ran_on = std::this_thread::get_id();
      };
      (*device)->ParallelRows(rows, job, meanwhile);
      EXPECT_EQ(done.load(), rows);
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
  }
}

// Abandoned work: under an AbandonableWork whose flag has risen, jobs run no chunk, also on a
// device of one band and in jobs that chunks start; outside one, a risen flag changes nothing.
TEST(RenderDeviceTest, AbandonedWorkRunsNoChunkNotYetBegun) {
  for (unsigned bands : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(bands) + " bands");
    auto device = RenderDevice::Create({.band_count = bands});
    ASSERT_TRUE(device.ok());
    std::atomic<std::uint32_t> rows{0};
    auto count = [&](std::uint32_t begin, std::uint32_t end) { rows.fetch_add(end - begin); };
    std::atomic<bool> given_up{true};
    (*device)->ParallelRows(40, count);
    EXPECT_EQ(rows.exchange(0), 40u);  // not abandonable work
    {
      RenderDevice::AbandonableWork abandonable(&given_up);
      EXPECT_TRUE(RenderDevice::WorkAbandoned());
      (*device)->ParallelRows(40, count);
      EXPECT_EQ(rows.exchange(0), 0u);
    }
    EXPECT_FALSE(RenderDevice::WorkAbandoned());

    // The flag rises within the first chunk: the job that chunk starts next runs nothing, and
    // the chunk's thread knows its work is abandoned, whichever thread it is.
    given_up = false;
    std::atomic<std::uint32_t> nested_rows{100};
    std::atomic<bool> abandoned_seen{false};
    auto nested = [&](std::uint32_t begin, std::uint32_t end) { nested_rows.fetch_add(end - begin); };
    auto outer = [&](std::uint32_t begin, std::uint32_t) {
      if (begin != 0) return;
      EXPECT_FALSE(RenderDevice::WorkAbandoned());
      given_up = true;
      abandoned_seen = RenderDevice::WorkAbandoned();
      nested_rows = 0;
      (*device)->ParallelRows(40, nested);
    };
    RenderDevice::AbandonableWork abandonable(&given_up);
    (*device)->ParallelRows(6, outer);
    EXPECT_TRUE(abandoned_seen.load());
    EXPECT_EQ(nested_rows.load(), 0u);
  }
}

}  // namespace
}  // namespace quarnelo::platform
