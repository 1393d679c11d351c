// The mix thread allocates nothing from block to block while the mixer's configuration stands
// still. The program replaces operator new to count each thread's allocations; it is a test
// program of its own so that no other test pays for the counting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "engine_fakes.h"
#include "support/audio_full_chain.h"

namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC 12 pairs the free below with the standard operator new it inlines into map insertions, not
// with the replacement above that uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quarnelo::audio {
namespace {

using testing::FakeClock;
using testing::FakeDevices;

TEST(MixAllocationTest, SteadyBlocksAllocateNothing) {
  constexpr int kBlocks = 40;
  constexpr int kFirstCounted = 10;  // the first blocks build the tracks and their chains
  AudioMixer mixer;
  FakeDevices devices;
  devices.endpoints["refused"].start_error = "audio.device_busy";  // a track that keeps its error
  std::vector<AudioFilterSpec> chain = FullChain();  // every kind of processor
  chain[6].enabled = false;                          // and one left out
  for (int i = 0; i < static_cast<int>(kMaxMixerTracks); ++i) {
    const std::string endpoint = i == 0 ? "refused" : "mic" + std::to_string(i);
    auto added = mixer.AddTrack(DeviceKind::kMicrophone, "microphone:" + endpoint, endpoint);
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(mixer.SetTrackFilters(added->track_id, chain).ok());
    // Monitoring with no playback device behind it, and a muted track.
    const MixerTrackUpdate update{true,  -6.0f, true, i == 3,
                                  true, i == 2 ? MonitoringMode::kMonitorAndOutput
                                               : MonitoringMode::kOff};
    ASSERT_TRUE(mixer.UpdateTrack(added->track_id, update).ok());
  }

  auto clock = std::make_shared<FakeClock>(kBlocks);
  AudioEngineHooks hooks;
  hooks.device_captures = devices.Factory();
  hooks.clock = clock;
  int levels = 0;
  AudioEngine engine(mixer, [&levels](const LevelsSample&) { ++levels; }, hooks);
  int block = 0;
  std::uint64_t at_first_counted = 0, at_last = 0;
  std::size_t tracks_seen = 0;
  engine.SetMixSink([&](const AudioMixBlock& mixed) {
    ++block;
    tracks_seen = mixed.track_count;
    if (block == kFirstCounted) at_first_counted = t_allocations;  // the mix thread's count
    if (block == kBlocks) at_last = t_allocations;
  });
  ASSERT_TRUE(engine.Start().ok());
  clock->AwaitBudget();
  engine.Stop();

  ASSERT_EQ(block, kBlocks);
  EXPECT_EQ(tracks_seen, kMaxMixerTracks);
  EXPECT_EQ(levels, kBlocks / 5);
  EXPECT_EQ(at_last - at_first_counted, 0u) << "allocations in the last "
                                            << kBlocks - kFirstCounted << " blocks";
}

}  // namespace
}  // namespace quarnelo::audio
