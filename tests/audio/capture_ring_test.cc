// The ring a device capture fills: reads shorter than asked, writes across the end of the storage,
// and overflow that keeps the newest second.
#include "audio/capture_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace quarnelo::audio::internal {
namespace {

constexpr std::size_t kCapacity = CaptureRing::kCapacityFrames;

// Frame f carries (f, -f), so every frame read back names the frame that was pushed.
std::vector<float> Frames(std::size_t first, std::size_t count) {
  std::vector<float> samples(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[2 * i] = static_cast<float>(first + i);
    samples[2 * i + 1] = -static_cast<float>(first + i);
  }
  return samples;
}

TEST(CaptureRingTest, ReadsBackWhatSurvivesOldestFirst) {
  struct Push {
    std::size_t first;  // number of the first frame; kSilence for a hole
    std::size_t count;
  };
  constexpr std::size_t kSilence = ~std::size_t{0};
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::size_t drained_before_last;  // frames read (and discarded) before the last push
    std::size_t asked;
    std::vector<float> expected;  // zero-filled to `asked`
  };
  auto frames = [](std::size_t first, std::size_t count) { return Frames(first, count); };
  auto then = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"short read is zero-filled", {{0, 100}}, 0, 480, frames(0, 100)},
      {"nothing pushed reads silence", {}, 0, 480, {}},
      {"a hole reads as zeros", {{0, 10}, {kSilence, 5}, {10, 5}}, 0, 20,
       then(then(frames(0, 10), std::vector<float>(10, 0.0f)), frames(10, 5))},
      {"write across the end of the storage", {{0, kCapacity - 100}, {kCapacity - 100, 480}},
       kCapacity - 200, 580, frames(kCapacity - 200, 580)},
      {"overflow keeps the newest second in order", {{0, kCapacity}, {kCapacity, 1000}}, 0,
       kCapacity, frames(1000, kCapacity)},
      {"a push longer than the ring keeps its newest second", {{0, 10}, {10, kCapacity + 500}}, 0,
       kCapacity + 20, frames(510, kCapacity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& push = c.pushes[i];
      if (i + 1 == c.pushes.size() && c.drained_before_last > 0) {
        std::vector<float> discard(2 * c.drained_before_last);
        ASSERT_EQ(ring.Read(discard.data(), c.drained_before_last), c.drained_before_last);
      }
      if (push.first == kSilence) {
        ring.Push(nullptr, push.count);
      } else {
        const std::vector<float> samples = Frames(push.first, push.count);
        ring.Push(samples.data(), push.count);
      }
    }
    std::vector<float> read(2 * c.asked, 7.0f);
    EXPECT_EQ(ring.Read(read.data(), c.asked), c.expected.size() / 2);
    std::vector<float> expected = c.expected;
    expected.resize(2 * c.asked, 0.0f);
    EXPECT_EQ(read, expected);
    std::vector<float> after(2, 7.0f);
    EXPECT_EQ(ring.Read(after.data(), 1), 0u) << "everything was taken";
    EXPECT_EQ(after, std::vector<float>(2, 0.0f));
  }
}

TEST(CaptureRingTest, UnalignedBytesAndEmptyRequests) {
  CaptureRing ring;
  const std::vector<float> samples = Frames(1, 3);
  std::vector<unsigned char> bytes(1 + samples.size() * sizeof(float));
  std::memcpy(bytes.data() + 1, samples.data(), samples.size() * sizeof(float));
  ring.Push(bytes.data() + 1, 3);
  float untouched = 5.0f;
  EXPECT_EQ(ring.Read(nullptr, 3), 0u);
  EXPECT_EQ(ring.Read(&untouched, 0), 0u);
  EXPECT_EQ(untouched, 5.0f);
  std::vector<float> read(6);
  EXPECT_EQ(ring.Read(read.data(), 3), 3u);
  EXPECT_EQ(read, samples);
}

}  // namespace
}  // namespace quarnelo::audio::internal
