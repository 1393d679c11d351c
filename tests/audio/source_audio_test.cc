#include "audio/source_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_source.h"

namespace quarnelo::audio {
namespace {

// Frames numbered from `first`: left = n, right = -n, so order and channels are both visible.
std::vector<float> Numbered(std::size_t first, std::size_t frames) {
  std::vector<float> out;
  out.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<float>(first + i));
    out.push_back(-static_cast<float>(first + i));
  }
  return out;
}

// A registry id no other test uses.
std::string FreshId(const char* name) {
  static std::atomic<int> counter{0};
  return std::string("test-") + name + "-" + std::to_string(counter.fetch_add(1));
}

struct Step {
  std::size_t write_first;  // frames numbered from here...
  std::size_t write_frames;  // ...this many (0: no write)
  bool clear;
  std::size_t read_frames;
  std::size_t expect_read;
  std::size_t expect_first;  // number of the first frame read
};

TEST(SourceAudioBufferTest, RingKeepsTheNewestFramesInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"13,000 frames keep the last 12,000", {{0, 13000, false, 12000, 12000, 1000}}},
      {"an overflowing append drops the oldest",
       {{0, 11950, false, 0, 0, 0}, {11950, 100, false, 12000, 12000, 50}}},
      {"a short read zero-fills; the next reads nothing",
       {{0, 100, false, 480, 100, 0}, {0, 0, false, 480, 0, 0}}},
      {"a clear drops what was written", {{0, 500, true, 480, 0, 0}}},
      {"wrapping writes and reads",
       {{0, 11000, false, 10000, 10000, 0}, {11000, 3000, false, 4000, 4000, 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = SourceAudioRegistry::Instance().GetOrCreate(FreshId("ring"));
    for (const Step& step : c.steps) {
      if (step.write_frames > 0) {
        const auto frames = Numbered(step.write_first, step.write_frames);
        buffer->Write(frames.data(), step.write_frames);
      }
      if (step.clear) buffer->Clear();
      if (step.read_frames == 0) continue;
      std::vector<float> out(2 * step.read_frames, 99.0f);
      ASSERT_EQ(buffer->Read(out.data(), step.read_frames), step.expect_read);
      std::vector<float> expected = Numbered(step.expect_first, step.expect_read);
      expected.resize(2 * step.read_frames, 0.0f);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(SourceAudioBufferTest, NullOrEmptyRequestsDoNothing) {
  auto buffer = SourceAudioRegistry::Instance().GetOrCreate(FreshId("null"));
  buffer->Write(nullptr, 10);
  const auto frames = Numbered(1, 4);
  buffer->Write(frames.data(), 0);
  float out[2] = {5.0f, 5.0f};
  EXPECT_EQ(buffer->Read(out, 1), 0u);
  buffer->Write(frames.data(), 4);
  EXPECT_EQ(buffer->Read(nullptr, 4), 0u);
  EXPECT_EQ(buffer->Read(out, 0), 0u);
  EXPECT_EQ(buffer->Read(out, 1), 1u);  // nothing was consumed by the refused reads
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(buffer->FramesWritten(), 4u);
}

TEST(SourceAudioRegistryTest, PublishFindListAndRemove) {
  SourceAudioRegistry& registry = SourceAudioRegistry::Instance();
  const std::string id = FreshId("publish");
  EXPECT_EQ(registry.Find(id), nullptr);
  auto first = registry.GetOrCreate(id);
  auto second = registry.GetOrCreate(id);
  EXPECT_NE(first, second);
  EXPECT_EQ(registry.Find(id), second);

  registry.GetOrCreate("Zeta-upper");
  registry.GetOrCreate("alpha-lower");
  const auto ids = registry.ListIds();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const auto upper = std::find(ids.begin(), ids.end(), "Zeta-upper");
  const auto lower = std::find(ids.begin(), ids.end(), "alpha-lower");
  ASSERT_NE(upper, ids.end());
  ASSERT_NE(lower, ids.end());
  EXPECT_LT(upper, lower);  // byte order: capitals first

  registry.Remove(id);
  registry.Remove(id);  // a missing id is no error
  EXPECT_EQ(registry.Find(id), nullptr);
  const auto frames = Numbered(0, 10);
  second->Write(frames.data(), 10);  // a holder still writes into the removed buffer
  EXPECT_EQ(second->FramesWritten(), 10u);
  registry.Remove("Zeta-upper");
  registry.Remove("alpha-lower");
}

TEST(SourceAudioBufferTest, WriterAndReaderThreadsLoseNothingInOrder) {
  auto buffer = SourceAudioRegistry::Instance().GetOrCreate(FreshId("threads"));
  constexpr std::size_t kTotal = 200'000;
  std::atomic<std::size_t> consumed{0};
  std::thread writer([&] {
    for (std::size_t at = 0; at < kTotal; at += 100) {
      // Keep within the ring, so that no frame is overwritten before it is read.
      while (at - consumed.load() > SourceAudioBuffer::kCapacityFrames - 100) {
        std::this_thread::yield();
      }
      const auto frames = Numbered(at, 100);
      buffer->Write(frames.data(), 100);
    }
  });
  std::size_t next = 0;
  std::vector<float> out(2 * 480);
  while (next < kTotal) {
    const std::size_t n = buffer->Read(out.data(), 480);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[2 * i], static_cast<float>(next + i));
    next += n;
    consumed.store(next);
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(buffer->FramesWritten(), kTotal);
}

TEST(SceneSourceCaptureTest, FollowsTheRegistry) {
  SourceAudioRegistry& registry = SourceAudioRegistry::Instance();
  const std::string id = FreshId("scene");
  auto created = CreateAudioCaptureSource("source:" + id);
  ASSERT_TRUE(created.ok());
  AudioCaptureSource& capture = *created.value();
  ASSERT_TRUE(capture.Start().ok());
  std::vector<float> out(2 * 480, 7.0f);

  // Nothing published yet: silence, healthy, nothing counted.
  EXPECT_EQ(capture.Read(out.data(), 480), 0u);
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
  EXPECT_TRUE(capture.IsHealthy());
  EXPECT_EQ(capture.FrameCount(), 0u);
  EXPECT_EQ(capture.NativeFormat().channels, 2u);
  EXPECT_EQ(capture.NativeFormat().sample_rate, 48000u);
  EXPECT_EQ(capture.LastError(), "");

  // Published after the start: picked up at the next read.
  auto first = registry.GetOrCreate(id);
  auto frames = Numbered(1, 300);
  first->Write(frames.data(), 300);
  EXPECT_EQ(capture.Read(out.data(), 480), 300u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(capture.FrameCount(), 300u);

  // Published anew under the same id: the track moves to the new buffer.
  auto second = registry.GetOrCreate(id);
  frames = Numbered(1000, 10);
  second->Write(frames.data(), 10);
  first->Write(frames.data(), 10);
  EXPECT_EQ(capture.Read(out.data(), 480), 10u);
  EXPECT_EQ(out[0], 1000.0f);
  EXPECT_EQ(capture.FrameCount(), 310u);

  // Removed: silence although the old holder still writes.
  registry.Remove(id);
  second->Write(frames.data(), 10);
  EXPECT_EQ(capture.Read(out.data(), 480), 0u);
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
  capture.Stop();
}

TEST(CaptureFactoryTest, IdentifiersPickTheSource) {
  struct Case {
    const char* device_id;
    const char* start_code;  // "" for a successful start; nullptr when creation fails
  };
  const Case cases[] = {
      {"source:item-1", ""},
      {"source:a:b", ""},
      {"microphone:{0.0.1}", "audio.no_enumerator"},
      {"system-output:{0.0.0}", "audio.no_enumerator"},
      {"source:", nullptr},
      {"Source:x", nullptr},
      {"speaker:x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    auto created = CreateAudioCaptureSource(c.device_id);
    if (c.start_code == nullptr) {
      ASSERT_TRUE(created.failed());
      EXPECT_EQ(created.error().code, "audio.bad_device_id");
      EXPECT_EQ(created.error().message, "The audio device identifier is not valid");
      EXPECT_EQ(created.error().win32, 0u);
      continue;
    }
    ASSERT_TRUE(created.ok());
    const Status started = created.value()->Start();
    if (*c.start_code == '\0') {
      EXPECT_TRUE(started.ok());
    } else {
      ASSERT_TRUE(started.failed());
      EXPECT_EQ(started.error().code, c.start_code);
    }
  }
}

TEST(CaptureFactoryTest, DeviceFactoryGetsKindAndEndpoint) {
  std::vector<std::pair<DeviceKind, std::string>> calls;
  const DeviceCaptureFactory factory = [&](DeviceKind kind, const std::string& endpoint) {
    calls.emplace_back(kind, endpoint);
    return std::make_unique<SceneSourceCapture>("unused");
  };
  ASSERT_TRUE(CreateAudioCaptureSource("microphone:{a}:b", factory).ok());
  ASSERT_TRUE(CreateAudioCaptureSource("system-output:x", factory).ok());
  ASSERT_TRUE(CreateAudioCaptureSource("source:y", factory).ok());
  const std::vector<std::pair<DeviceKind, std::string>> expected = {
      {DeviceKind::kMicrophone, "{a}:b"}, {DeviceKind::kSystemOutput, "x"}};
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace quarnelo::audio
