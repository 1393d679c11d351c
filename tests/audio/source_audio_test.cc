#include "audio/source_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_source.h"
#include "audio/catch_up_tone.h"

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

// A timed buffer against the mix's reads, on a clock the test moves. Time runs in frames from the
// writer's start: frame f of the sound is due at f (plus `hole` from frame `hole_from` on, a gap
// in the file's sound), and the writer hands over 960-frame pieces `ahead` frames before they are
// due, as a media source writes the sound it decodes before the next picture, unless it is stalled;
// a stalled writer hands over what it owes when it resumes. The reader reads 480 frames every
// 480, beginning at `first_read` (a track the mixer adds once the source runs), and sleeps through
// `skip` frames of time at read `skip_at` (a mix that fell behind and skipped ahead), and wakes
// up late for read `woke_at`, reading it and the next `woke_late` - 1 back to back then. Until
// read `behind_until` the writer hands its pieces over `behind` frames after they are due (it
// cannot keep up), and at least `min_full_behind` of those reads must still play sound.
//
// The lag of a full read is how far its last frame is behind the frame due then, less the aim,
// kLatencyFrames: 0 is in step. From `judged_from` on every read must be full (but for the
// silence of a hole), within `max_lag` of it, and each frame must follow the one before it (a
// step of 1, or up to 1 + 1/kTrimEvery while trimming): no cut after the catch-up.
TEST(SourceAudioBufferTest, TimedReadsKeepTheSoundWithTheClock) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kPiece = 960;
  constexpr std::int64_t kStartNs = 5'000'000'000;
  constexpr long long kLatency = SourceAudioBuffer::kLatencyFrames;
  constexpr float kFastest = 1.0f + 1.0f / SourceAudioBuffer::kTrimEvery;
  struct Case {
    const char* name;
    std::size_t first_read;
    std::size_t ahead;
    std::size_t stall_at, stall_reads;  // in reads; 0 reads: no stall
    std::size_t skip_at, skip;          // in reads, in frames
    std::size_t hole_from, hole;        // in frames
    std::size_t judged_from;            // read
    long long max_lag;
    std::size_t woke_at = 0, woke_late = 0;  // in reads
    std::size_t behind = 0, behind_until = 0, min_full_behind = 0;
  };
  constexpr std::size_t kNever = ~std::size_t{0};
  constexpr std::size_t kDead = SourceAudioBuffer::kTrimDeadFrames;
  const Case cases[] = {
      {"in step from the first read", 0, 1600, 0, 0, kNever, 0, kNever, 0, 3, 0},
      {"a track added 83 ms after the writer began starts in step", 3984, 1600, 0, 0, kNever, 0,
       kNever, 0, 1, 0},
      {"a writer late by less than the slack costs nothing", 0, 1600, 100, 3, kNever, 0, kNever, 0,
       3, 0},
      {"an underrun's late sound goes as it arrives", 0, 1600, 100, 12, kNever, 0, kNever, 0,
       100 + 12 + 1, 0},
      {"a cut by a mix that woke late is no longer than the silence owed", 0, 1600, 100, 12, kNever,
       0, kNever, 0, 100 + 12 + 1, 0, 100 + 12, 3},
      {"a writer behind the clock is played late, then cut once it caught up", 0, 1600, 0, 0,
       kNever, 0, kNever, 0, 302, 0, 0, 0, 4800, 300, 280},
      {"a writer that began further behind than the ring holds is in step once it caught up", 0,
       1600, 0, 0, kNever, 0, kNever, 0, 102, 0, 0, 0, 28800, 100, 38},
      {"reads that fell behind the clock trim at most one frame in 96", 0, 1600, 0, 0, 100, 2400,
       kNever, 0, 100 + (2400 - kDead) * SourceAudioBuffer::kTrimEvery / kBlock + 20, kDead},
      {"sound due after a read is held, and the hole is not owed", 0, 1600, 0, 0, kNever, 0,
       50 * kPiece, 4800, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = SourceAudioRegistry::Instance().GetOrCreate(FreshId("timed"));
    std::int64_t now_ns = kStartNs;
    buffer->SetClock([&now_ns] { return now_ns; });
    auto due_of = [&](std::size_t frame) {
      return static_cast<long long>(frame) + (frame >= c.hole_from ? static_cast<long long>(c.hole) : 0);
    };
    auto at = [](long long frames) { return kStartNs + frames * 1'000'000'000 / 48'000; };
    std::size_t next_piece = 0;
    std::size_t full_reads = 0;
    std::size_t full_behind = 0;
    bool broke = false;  // a failure ended the case's reads
    float previous = -1.0f;  // the last frame of the last full read; -1: none
    std::vector<float> block(2 * kBlock);
    std::size_t time = c.first_read;
    for (std::size_t k = 0; k < 1200; ++k, time += kBlock) {
      if (k == c.skip_at) time += c.skip;
      const bool woke_late = k >= c.woke_at && k < c.woke_at + c.woke_late;
      now_ns = at(static_cast<long long>(woke_late ? time + (c.woke_at + c.woke_late - 1 - k) * kBlock : time));
      const bool stalled = k >= c.stall_at && k < c.stall_at + c.stall_reads;
      const std::size_t writer_time = woke_late ? (c.woke_at + c.woke_late - 1 - k) * kBlock + time : time;
      const long long reach = k < c.behind_until ? static_cast<long long>(writer_time) - static_cast<long long>(c.behind)
                                                 : static_cast<long long>(writer_time + c.ahead);
      while (!stalled && due_of(next_piece * kPiece) <= reach) {
        const std::vector<float> piece = Numbered(next_piece * kPiece, kPiece);
        buffer->Write(piece.data(), kPiece, at(due_of(next_piece * kPiece)));
        ++next_piece;
      }
      const std::size_t got = buffer->Read(block.data(), kBlock);
      if (got < kBlock && k >= c.judged_from && c.hole == 0) {
        ADD_FAILURE() << "read " << k << " gets " << got << " frames";
        broke = true;
        break;
      }
      if (got < kBlock) {
        previous = -1.0f;
        continue;
      }
      ++full_reads;
      if (k < c.behind_until) ++full_behind;
      const float last = block[2 * kBlock - 2];
      const long long lag = static_cast<long long>(time + kBlock - 1) - kLatency -
                            due_of(static_cast<std::size_t>(last));
      if (k < c.judged_from) {
        previous = last;
        continue;
      }
      if (std::llabs(lag) > c.max_lag) {
        ADD_FAILURE() << "read " << k << " lags " << lag << " frames";
        broke = true;
        break;
      }
      bool continuous = true;
      for (std::size_t i = 0; i < kBlock && continuous; ++i) {
        const float before = i == 0 ? previous : block[2 * i - 2];
        const float step = block[2 * i] - before;
        continuous = before < 0.0f || (step > 0.5f && step < kFastest + 0.26f);
        if (!continuous) ADD_FAILURE() << "read " << k << " frame " << i << " steps " << step;
      }
      if (!continuous) {
        broke = true;
        break;
      }
      previous = last;
    }
    if (!broke) {
      EXPECT_GT(full_reads, 1000u);
      EXPECT_GE(full_behind, c.min_full_behind) << "of " << c.behind_until << " reads behind";
    }
  }
}

// Trimming late sound plays it about 1% fast, resampled band-limited: a tone anywhere up to
// 19 kHz keeps its spurs far below it. A second buffer on the same schedule, fed frame numbers,
// shows every judged read trimmed (its decisions depend on counts and the clock only).
TEST(SourceAudioBufferTest, TrimmingKeepsATonesSpectrumClean) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kWindow = 65'536;
  constexpr std::int64_t kStartNs = 1'000'000'000;
  for (const std::size_t hertz : {997, 9'001, 19'001}) {
    SCOPED_TRACE(hertz);
    auto tone = SourceAudioRegistry::Instance().GetOrCreate(FreshId("tone"));
    auto probe = SourceAudioRegistry::Instance().GetOrCreate(FreshId("probe"));
    std::int64_t now_ns = kStartNs;
    tone->SetClock([&now_ns] { return now_ns; });
    probe->SetClock([&now_ns] { return now_ns; });
    std::size_t written = 0;
    std::size_t time = SourceAudioBuffer::kLatencyFrames;  // the first frame is due then
    std::vector<float> mono;
    std::vector<float> block(2 * kBlock);
    std::vector<float> numbers(2 * kBlock);
    float previous = -1.0f;
    std::size_t trimming = 0;
    for (std::size_t k = 0; mono.size() < kWindow && k < 2'000; ++k, time += kBlock) {
      if (k == 20) time += 4'800;  // the mix skipped 100 ms: every frame held is that much late
      now_ns = kStartNs + static_cast<std::int64_t>(time) * 1'000'000'000 / 48'000;
      for (; written < time + 1'600; written += kBlock) {
        std::vector<float> sine(2 * kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
          sine[2 * i] = sine[2 * i + 1] = static_cast<float>(
              test::catch_up_internal::Sine(hertz, 0.5, static_cast<double>(written + i)));
        }
        const std::int64_t due = kStartNs + static_cast<std::int64_t>(written) * 1'000'000'000 / 48'000;
        tone->Write(sine.data(), kBlock, due);
        probe->Write(Numbered(written, kBlock).data(), kBlock, due);
      }
      ASSERT_EQ(tone->Read(block.data(), kBlock), kBlock);
      ASSERT_EQ(probe->Read(numbers.data(), kBlock), kBlock);
      const float consumed = previous < 0.0f ? 0.0f : numbers[0] - previous;
      previous = numbers[0];
      if (k < 35) continue;
      ASSERT_GT(consumed, static_cast<float>(kBlock)) << "read " << k << " did not trim";
      ++trimming;
      for (std::size_t i = 0; i < kBlock && mono.size() < kWindow; ++i) mono.push_back(block[2 * i]);
    }
    ASSERT_EQ(mono.size(), kWindow);
    EXPECT_LT(test::catch_up_internal::LargestSpurDbc(mono), -100.0);
  }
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
