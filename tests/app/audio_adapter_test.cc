// The audio control adapter over a real mixer (with a scripted device catalog), and the
// soundtracks of sound-carrying sources over a real switcher and the process-wide registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_steps.h"
#include "app/engine_audio_controller.h"
#include "audio/source_audio.h"
#include "platform/pulse_audio.h"
#include "render/scene.h"
#include "render/scene_switcher.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace quarnelo {
namespace {

using audio::AudioDeviceInfo;
using audio::DeviceKind;

std::vector<AudioDeviceInfo> Catalog() {
  return {
      {DeviceKind::kSystemOutput, "system-output:phones", "Studio Phones", true, 2, 48000, true, ""},
      {DeviceKind::kMicrophone, "microphone:mic", "Studio Mic", true, 1, 44100, true, "Adapter"},
  };
}

class AudioAdapterTest : public ::testing::Test {
 protected:
  AudioAdapterTest()
      : controller_(&mixer_, [this] { Changed(); },
                    [this](DeviceKind filter, platform::PulseListingCancel* cancel)
                        -> Result<std::vector<AudioDeviceInfo>> {
                      {
                        std::unique_lock lock(catalog_mutex_);
                        filters_.push_back(filter);
                        // A hung sound server: the catalog answers once released, or fails
                        // at its deadline or when cancelled, as the real one does.
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(2);
                        while (catalog_hangs_) {
                          if ((cancel != nullptr && cancel->cancelled()) ||
                              std::chrono::steady_clock::now() >= deadline) {
                            return Error("audio.no_enumerator", "No server", 111);
                          }
                          catalog_released_.wait_for(lock, std::chrono::milliseconds(5));
                        }
                        if (catalog_fails_) return Error("audio.no_enumerator", "No server", 111);
                      }
                      std::vector<AudioDeviceInfo> list = Catalog();
                      if (filter != DeviceKind::kNone) {
                        std::erase_if(list, [filter](const auto& d) { return d.kind != filter; });
                      }
                      return list;
                    }) {}

  // Adds the catalog's microphone under the name the catalog gave before: no lookup follows.
  std::string AddMic() {
    EXPECT_FALSE(controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kNone).failed());
    Result<ipc::AudioTrack> added = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone,
                                                              "microphone:mic");
    EXPECT_FALSE(added.failed());
    return added.failed() ? "" : added->track_id;
  }

  // The mixer-changed callback; while `hold_changes_` is set it waits (after counting) until
  // released, as a store in progress would.
  void Changed() {
    std::unique_lock lock(change_mutex_);
    ++changes_;
    change_released_.wait(lock, [this] { return !hold_changes_; });
  }
  void HoldChanges(bool hold) {
    {
      std::lock_guard lock(change_mutex_);
      hold_changes_ = hold;
    }
    change_released_.notify_all();
  }

  std::string NameOf(const std::string& track_id) {
    for (const audio::MixerTrack& track : mixer_.Snapshot().tracks) {
      if (track.track_id == track_id) return track.display_name;
    }
    return "<no track>";
  }

  void SetCatalog(bool fails, bool hangs) {
    {
      std::lock_guard lock(catalog_mutex_);
      catalog_fails_ = fails;
      catalog_hangs_ = hangs;
    }
    catalog_released_.notify_all();
  }

  std::size_t CatalogCalls() {
    std::lock_guard lock(catalog_mutex_);
    return filters_.size();
  }

  // The mixer's name of the track once `changes_` reached `changes`.
  std::string NameAfter(const std::string& track_id, int changes) {
    EXPECT_TRUE(test::Eventually([&] { return changes_ >= changes; }));
    return NameOf(track_id);
  }

  audio::AudioMixer mixer_;
  std::atomic<int> changes_ = 0;
  std::mutex change_mutex_;
  std::condition_variable change_released_;
  bool hold_changes_ = false;  // guarded by change_mutex_
  std::mutex catalog_mutex_;
  std::condition_variable catalog_released_;
  bool catalog_fails_ = false;  // guarded by catalog_mutex_
  bool catalog_hangs_ = false;  // guarded by catalog_mutex_
  std::vector<DeviceKind> filters_;  // guarded by catalog_mutex_
  EngineAudioController controller_;  // last: its lookup thread ends before the rest goes
};

TEST_F(AudioAdapterTest, EnumerationPassesKnownKindsAndConvertsEveryField) {
  struct Case {
    ipc::AudioDeviceKind filter;
    DeviceKind passed;
    std::size_t count;
  };
  const Case cases[] = {
      {ipc::AudioDeviceKind::kNone, DeviceKind::kNone, 2},
      {ipc::AudioDeviceKind::kMicrophone, DeviceKind::kMicrophone, 1},
      {static_cast<ipc::AudioDeviceKind>(7), DeviceKind::kNone, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    {
      std::lock_guard lock(catalog_mutex_);
      filters_.clear();
    }
    auto listed = controller_.EnumerateAudioDevices(c.filter);
    ASSERT_FALSE(listed.failed());
    EXPECT_EQ(filters_, std::vector<DeviceKind>{c.passed});
    EXPECT_EQ(listed->size(), c.count);
  }
  auto listed = controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kMicrophone);
  const ipc::AudioDeviceDescriptor& mic = listed->front();
  EXPECT_EQ(mic.kind, ipc::AudioDeviceKind::kMicrophone);
  EXPECT_EQ(mic.device_id, "microphone:mic");
  EXPECT_EQ(mic.display_name, "Studio Mic");
  EXPECT_TRUE(mic.is_default);
  EXPECT_EQ(mic.channels, 1u);
  EXPECT_EQ(mic.sample_rate, 44100u);
  EXPECT_TRUE(mic.available);
  EXPECT_EQ(mic.detail, "Adapter");

  SetCatalog(/*fails=*/true, /*hangs=*/false);
  auto failed = controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kNone);
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().code, "audio.no_enumerator");
  EXPECT_EQ(failed.error().win32, 111u);
  EXPECT_EQ(changes_, 0);
}

TEST_F(AudioAdapterTest, AddedTrackIsNamedFromTheCatalogElseByItsIdentifier) {
  struct Case {
    ipc::AudioDeviceKind kind;
    std::string device_id;
    bool catalog_fails;
    std::string replied;  // the name in the reply
    std::string later;    // the mixer's name once the lookup is over
  };
  // The failed lookup is of an output: the later listings are of inputs, which would name it.
  const Case cases[] = {
      {ipc::AudioDeviceKind::kSystemOutput, "system-output:phones", true, "system-output:phones",
       "system-output:phones"},
      {ipc::AudioDeviceKind::kMicrophone, "microphone:mic", false, "microphone:mic", "Studio Mic"},
      {ipc::AudioDeviceKind::kMicrophone, "microphone:unknown", false, "microphone:unknown",
       "microphone:unknown"},
      {ipc::AudioDeviceKind::kSceneSource, "source:item-1", false, "source:item-1",
       "source:item-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    SetCatalog(c.catalog_fails, /*hangs=*/false);
    const int before = changes_;
    const std::size_t calls = CatalogCalls();
    auto added = controller_.AddAudioTrack(c.kind, c.device_id);
    ASSERT_FALSE(added.failed()) << added.error().code;
    EXPECT_EQ(added->display_name, c.replied);
    EXPECT_EQ(added->kind, c.kind);
    // Every device track without a known name is looked up; a source track never is.
    if (c.kind != ipc::AudioDeviceKind::kSceneSource) {
      EXPECT_TRUE(test::Eventually([&] { return CatalogCalls() > calls; }));
    } else {
      EXPECT_EQ(CatalogCalls(), calls);
    }
    const bool renamed = c.later != c.replied;
    EXPECT_EQ(NameAfter(added->track_id, before + (renamed ? 2 : 1)), c.later);
    EXPECT_EQ(changes_, before + (renamed ? 2 : 1));
  }
  // The catalog's listing is remembered: the microphone is named at once, and not asked for again.
  ASSERT_TRUE(controller_.RemoveAudioTrack(mixer_.Snapshot().tracks[1].track_id));
  const std::size_t calls = CatalogCalls();
  auto again = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_FALSE(again.failed());
  EXPECT_EQ(again->display_name, "Studio Mic");
  EXPECT_EQ(CatalogCalls(), calls);

  // Refusals of the mixer come back unchanged and announce nothing.
  const int before = changes_;
  auto duplicate = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_TRUE(duplicate.failed());
  EXPECT_EQ(duplicate.error().code, "mixer.duplicate_device");
  auto no_kind = controller_.AddAudioTrack(static_cast<ipc::AudioDeviceKind>(9), "microphone:x");
  ASSERT_TRUE(no_kind.failed());
  EXPECT_EQ(no_kind.error().code, "mixer.unsupported_kind");
  EXPECT_EQ(changes_, before);
}

TEST_F(AudioAdapterTest, AHungCatalogDelaysOnlyTheName) {
  SetCatalog(/*fails=*/false, /*hangs=*/true);
  auto added = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_FALSE(added.failed()) << added.error().code;
  EXPECT_EQ(added->display_name, "microphone:mic");
  EXPECT_EQ(changes_, 1);
  SetCatalog(/*fails=*/false, /*hangs=*/false);
  EXPECT_EQ(NameAfter(added->track_id, 2), "Studio Mic");
}

// A device track still named by its identifier (its lookup failed, or it was stored so) takes the
// name of the next listing that succeeds; other names stay, and one announcement covers them all.
TEST_F(AudioAdapterTest, TheNextListingNamesTracksStillNamedByTheirIdentifiers) {
  struct Case {
    DeviceKind kind;
    std::string device_id;
    std::string name;   // before the listing
    std::string named;  // after it
  };
  const Case cases[] = {
      {DeviceKind::kMicrophone, "microphone:mic", "microphone:mic", "Studio Mic"},
      {DeviceKind::kSystemOutput, "system-output:phones", "My Phones", "My Phones"},
      {DeviceKind::kMicrophone, "microphone:gone", "microphone:gone", "microphone:gone"},
      {DeviceKind::kSource, "source:item-1", "source:item-1", "source:item-1"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Result<audio::MixerTrack> added = mixer_.AddTrack(c.kind, c.device_id, c.name);
    ASSERT_FALSE(added.failed()) << c.device_id;
    ids.push_back(added->track_id);
  }
  SetCatalog(/*fails=*/true, /*hangs=*/false);
  EXPECT_TRUE(controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kNone).failed());
  EXPECT_EQ(NameOf(ids[0]), "microphone:mic") << "a failed listing names nothing";
  SetCatalog(/*fails=*/false, /*hangs=*/false);
  EXPECT_FALSE(controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kNone).failed());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].device_id);
    EXPECT_EQ(NameOf(ids[i]), cases[i].named);
  }
  EXPECT_EQ(changes_, 1);
  EXPECT_FALSE(controller_.EnumerateAudioDevices(ipc::AudioDeviceKind::kNone).failed());
  EXPECT_EQ(changes_, 1) << "nothing left to name";
}

// A lookup that failed (a server stopped past the catalog's deadline) leaves the identifier; the
// next lookup's listing names that track too.
TEST_F(AudioAdapterTest, ATrackWhoseLookupFailedIsNamedByALaterLookup) {
  SetCatalog(/*fails=*/true, /*hangs=*/false);
  auto mic = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_FALSE(mic.failed());
  ASSERT_TRUE(test::Eventually([&] { return CatalogCalls() == 1; }));
  SetCatalog(/*fails=*/false, /*hangs=*/false);
  EXPECT_EQ(NameOf(mic->track_id), "microphone:mic");
  auto other = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:other");
  ASSERT_FALSE(other.failed());
  EXPECT_EQ(NameAfter(mic->track_id, 3), "Studio Mic");
  EXPECT_EQ(NameOf(other->track_id), "microphone:other");
  EXPECT_EQ(changes_, 3);
}

// Shutdown stops the lookups before the mixer's last store. A lookup that has its names renames
// before the stop returns, so the store keeps them; a listing still waiting for a hung server
// gives up at once, and queued lookups are dropped, so neither holds the shutdown.
TEST_F(AudioAdapterTest, StoppingTheLookupsWaitsOnlyForNamesInHand) {
  SetCatalog(/*fails=*/false, /*hangs=*/true);
  auto mic = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_FALSE(mic.failed()) << mic.error().code;
  ASSERT_TRUE(test::Eventually([&] { return CatalogCalls() == 1; }));  // the lookup waits
  auto phones =
      controller_.AddAudioTrack(ipc::AudioDeviceKind::kSystemOutput, "system-output:phones");
  ASSERT_FALSE(phones.failed());  // queued behind it
  // The server answers; the rename's announcement is held, as a slow store would hold it.
  HoldChanges(true);
  SetCatalog(/*fails=*/false, /*hangs=*/false);
  ASSERT_TRUE(test::Eventually([&] { return changes_ == 3; }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    controller_.StopNameLookups();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "the stop did not wait for the names in hand";
  HoldChanges(false);
  stop.join();
  EXPECT_EQ(NameOf(mic->track_id), "Studio Mic");
  EXPECT_EQ(NameOf(phones->track_id), "system-output:phones") << "the queued lookup was dropped";
  EXPECT_EQ(CatalogCalls(), 1u);

  auto later = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:late");
  ASSERT_FALSE(later.failed()) << later.error().code;
  controller_.StopNameLookups();  // idempotent; and no lookup thread was started again
  EXPECT_EQ(CatalogCalls(), 1u);
}

TEST_F(AudioAdapterTest, StoppingTheLookupsEndsAListingWaitingForAHungServer) {
  SetCatalog(/*fails=*/false, /*hangs=*/true);
  auto mic = controller_.AddAudioTrack(ipc::AudioDeviceKind::kMicrophone, "microphone:mic");
  ASSERT_FALSE(mic.failed()) << mic.error().code;
  ASSERT_TRUE(test::Eventually([&] { return CatalogCalls() == 1; }));
  auto phones =
      controller_.AddAudioTrack(ipc::AudioDeviceKind::kSystemOutput, "system-output:phones");
  ASSERT_FALSE(phones.failed());
  const auto began = std::chrono::steady_clock::now();
  controller_.StopNameLookups();
  // The hung catalog gives up at its 2 s deadline unless cancelled; a stop that waited for it
  // cannot return sooner however idle the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(CatalogCalls(), 1u);
  EXPECT_EQ(NameOf(mic->track_id), "microphone:mic");
  EXPECT_EQ(changes_, 2);
}

TEST_F(AudioAdapterTest, EditsAnnounceEverySuccessAndNoFailure) {
  const std::string id = AddMic();
  changes_ = 0;

  ipc::AudioTrackUpdate update;
  update.has_gain = 1;
  update.gain_db = 40.0F;
  update.has_monitoring = 1;
  update.monitoring = static_cast<ipc::MonitoringMode>(5);
  ASSERT_FALSE(controller_.SetAudioTrack(id, update).failed());
  ipc::AudioTrack track = controller_.GetAudioMixer().tracks.front();
  EXPECT_EQ(track.gain_db, 24.0F);
  EXPECT_EQ(track.monitoring, ipc::MonitoringMode::kOff);
  update = {};
  update.has_monitoring = 1;
  update.monitoring = ipc::MonitoringMode::kMonitorAndOutput;
  ASSERT_FALSE(controller_.SetAudioTrack(id, update).failed());
  EXPECT_EQ(controller_.GetAudioMixer().tracks.front().monitoring,
            ipc::MonitoringMode::kMonitorAndOutput);
  ASSERT_FALSE(controller_.SetAudioTrack(id, {}).failed()) << "nothing flagged still succeeds";
  EXPECT_EQ(changes_, 3);

  Status unknown = controller_.SetAudioTrack("no-such-track", update);
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "mixer.unknown_track");
  EXPECT_EQ(changes_, 3);

  ASSERT_FALSE(controller_
                   .SetAudioTrackFilters(id, {{"", 7, "db=-12", true}, {"", 1, "", false}})
                   .failed());
  track = controller_.GetAudioMixer().tracks.front();
  ASSERT_EQ(track.filters.size(), 2u);
  EXPECT_EQ(track.filters[0].kind, 7);
  EXPECT_EQ(track.filters[0].params, "db=-12");
  EXPECT_FALSE(track.filters[0].filter_id.empty());
  EXPECT_FALSE(track.filters[1].enabled);
  EXPECT_EQ(changes_, 4);
  EXPECT_TRUE(controller_.SetAudioTrackFilters(id, {{"", 99, "", true}}).failed());
  EXPECT_EQ(changes_, 4);

  // A selection already in force publishes nothing.
  ASSERT_FALSE(controller_.SetRecordingTracks({id}).failed());
  EXPECT_EQ(changes_, 5);
  ASSERT_FALSE(controller_.SetRecordingTracks({id, id}).failed());
  EXPECT_EQ(changes_, 5);
  EXPECT_EQ(controller_.GetAudioMixer().recording_track_ids, std::vector<std::string>{id});
  EXPECT_TRUE(controller_.SetRecordingTracks({"no-such-track"}).failed());
  EXPECT_EQ(changes_, 5);

  EXPECT_FALSE(controller_.RemoveAudioTrack("no-such-track"));
  EXPECT_EQ(changes_, 5);
  EXPECT_TRUE(controller_.RemoveAudioTrack(id));
  EXPECT_EQ(changes_, 6);
  const ipc::AudioMixerState state = controller_.GetAudioMixer();
  EXPECT_TRUE(state.tracks.empty());
  EXPECT_EQ(state.sample_rate, 48000u);
  EXPECT_EQ(state.channels, 2u);
}

class SourceSoundtracksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& id : audio::SourceAudioRegistry::Instance().ListIds()) {
      audio::SourceAudioRegistry::Instance().Remove(id);
    }
  }

  std::string AddItem(const std::string& name) {
    auto item = switcher_.EditScene()->AddItem(9, "media:p=%2Ftmp%2Fclip.mp4", name, {});
    EXPECT_FALSE(item.failed());
    return item.failed() ? "" : item->config.item_id;
  }

  // (device id, name) of every track, table order.
  std::vector<std::pair<std::string, std::string>> Tracks() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const audio::MixerTrack& track : mixer_.Snapshot().tracks) {
      out.emplace_back(track.device_id, track.display_name);
    }
    return out;
  }

  render::SceneSwitcher switcher_{1920, 1080, "Cena Principal"};
  audio::AudioMixer mixer_;
};

TEST_F(SourceSoundtracksTest, FollowsTheRegistryAndNamesTracksAfterTheirItems) {
  auto& registry = audio::SourceAudioRegistry::Instance();
  const std::string ndi = AddItem("Camera Feed");
  const std::string unnamed = AddItem("");
  ASSERT_FALSE(mixer_.AddTrack(DeviceKind::kMicrophone, "microphone:mic", "Mic").failed());
  ASSERT_FALSE(mixer_.AddTrack(DeviceKind::kSource, "source:stale", "Old").failed());

  registry.GetOrCreate(ndi);
  registry.GetOrCreate(unnamed);
  registry.GetOrCreate(kStingerSourceId);
  registry.GetOrCreate("orphan");
  SyncSourceSoundtracks(switcher_, mixer_);
  // (item id, name) of every registered source, in the registry's ascending byte order: the order
  // in which the walk appends their tracks after the tracks already there.
  std::vector<std::pair<std::string, std::string>> sources = {
      {ndi, "Camera Feed"},
      {unnamed, ""},
      {"orphan", "Fonte"},
      {std::string(kStingerSourceId), "Stinger"}};
  std::sort(sources.begin(), sources.end());
  std::vector<std::pair<std::string, std::string>> expected = {{"microphone:mic", "Mic"}};
  for (const auto& [id, name] : sources) expected.emplace_back("source:" + id, name);
  EXPECT_EQ(Tracks(), expected) << "the stale source track goes, the microphone stays";

  // A second run changes nothing; a removed buffer loses its track at the next run.
  const std::uint64_t generation = mixer_.Generation();
  SyncSourceSoundtracks(switcher_, mixer_);
  EXPECT_EQ(mixer_.Generation(), generation);
  registry.Remove(ndi);
  SyncSourceSoundtracks(switcher_, mixer_);
  for (const auto& track : Tracks()) EXPECT_NE(track.first, "source:" + ndi);
  EXPECT_EQ(Tracks().size(), 4u);

  // With nothing registered every source track goes and nothing is added.
  for (const std::string& id : registry.ListIds()) registry.Remove(id);
  SyncSourceSoundtracks(switcher_, mixer_);
  EXPECT_EQ(Tracks(), (std::vector<std::pair<std::string, std::string>>{{"microphone:mic", "Mic"}}));
}

TEST_F(SourceSoundtracksTest, AFullMixerLogsAndGoesOn) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_FALSE(mixer_.AddTrack(DeviceKind::kMicrophone, "microphone:m" + std::to_string(i), "M")
                     .failed());
  }
  audio::SourceAudioRegistry::Instance().GetOrCreate("a");
  audio::SourceAudioRegistry::Instance().GetOrCreate("b");
  testing::CapturedLog log;
  SyncSourceSoundtracks(switcher_, mixer_);
  EXPECT_EQ(mixer_.Snapshot().tracks.size(), 16u);
  const auto failures = log.Events("source_track_failed", "app.engine");
  ASSERT_EQ(failures.size(), 2u) << "both ids are tried";
  EXPECT_EQ(failures[0]["fields"]["item_id"], "a");
  EXPECT_EQ(failures[1]["fields"]["item_id"], "b");
  EXPECT_FALSE(failures[0]["fields"]["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace quarnelo
