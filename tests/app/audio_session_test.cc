// Audio over the control channel: a real engine and a private PulseAudio daemon, sines played
// into its devices, levels and mixer events read back as the desktop shell sees them.
#include <pulse/def.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/runtime_descriptor.h"
#include "core/database.h"
#include "platform/pulse_audio.h"
#include "engine_fixture.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/test_client.h"

namespace quarnelo::test {
namespace {

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

PulseServer* Server() { return PulseServerEnvironment::server(); }

// Peak and RMS of each track (the master under "") over a run of AudioLevels events.
using Levels = std::map<std::string, std::pair<double, double>>;

class AudioSessionTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_NE(Server(), nullptr);
    ASSERT_TRUE(Server()->Pactl({"set-default-sink", "phones"}).ok);
  }
  void TearDown() override {
    if (engine_) {
      (void)engine_->Signal(SIGINT);
      (void)engine_->Wait(20s);
    }
    EngineFixture::TearDown();
  }

  void StartEngine(std::vector<std::string> extra = {}) {
    engine_.emplace(LaunchOnWorkspace(std::move(extra)));
    ASSERT_TRUE(WaitForDescriptor(*engine_));
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    ASSERT_TRUE(descriptor.ok());
    Result<TestClient> client = TestClient::Connect(descriptor->pipe_name);
    ASSERT_TRUE(client.ok());
    HelloOptions hello;
    hello.workspace_id = workspace_id_;
    hello.session_token = token_;
    ASSERT_TRUE(client->Handshake(hello).ok());
    client_.emplace(std::move(client).value());
  }

  // Ends the engine with a signal and waits for it.
  int StopEngine() {
    EXPECT_TRUE(engine_->Signal(SIGINT));
    const int code = engine_->Wait(20s).value_or(-1);
    engine_.reset();
    client_.reset();
    return code;
  }

  control::Response Call(const control::Request& request) {
    Result<control::Response> reply = client_->Call(request, 10s);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : control::Response();
  }

  std::string AddTrack(control::AudioDeviceKind kind, const std::string& device_id) {
    control::Request request;
    request.mutable_add_audio_track()->set_kind(kind);
    request.mutable_add_audio_track()->set_device_id(device_id);
    const control::Response reply = Call(request);
    EXPECT_TRUE(reply.has_add_audio_track()) << reply.error().message();
    return reply.add_audio_track().track().track_id();
  }

  control::Response SetTrack(const std::string& id, std::function<void(control::SetAudioTrackRequest*)> fill) {
    control::Request request;
    request.mutable_set_audio_track()->set_track_id(id);
    fill(request.mutable_set_audio_track());
    return Call(request);
  }

  control::AudioMixerState Mixer() {
    control::Request request;
    request.mutable_get_audio_mixer();
    return Call(request).get_audio_mixer().mixer();
  }

  const control::AudioTrack* Track(const control::AudioMixerState& mixer, const std::string& id) {
    for (const control::AudioTrack& track : mixer.tracks()) {
      if (track.track_id() == id) return &track;
    }
    return nullptr;
  }

  // Drops the events seen so far, skips `settle` AudioLevels events, then takes the median peak and
  // RMS of each track (and of the master, under "") over the next `count`. The median, since a
  // device that delivers in bursts may leave one 50 ms window silent now and then.
  Levels MeasureLevels(int settle = 10, int count = 11) {
    client_->inbox().clear();
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> seen;
    for (int i = 0; i < settle + count; ++i) {
      Result<control::Envelope> event = client_->AwaitEvent(control::Event::kAudioLevels, 3s);
      if (!event.ok()) {
        ADD_FAILURE() << "no AudioLevels";
        return {};
      }
      if (i < settle) continue;
      const control::AudioLevels& levels = event->event().audio_levels();
      for (const control::AudioTrackLevel& track : levels.tracks()) {
        seen[track.track_id()].first.push_back(track.peak_db());
        seen[track.track_id()].second.push_back(track.rms_db());
      }
      seen[""].first.push_back(levels.master_peak_db());
      seen[""].second.push_back(levels.master_rms_db());
    }
    auto median = [](std::vector<double> values) {
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      return values[values.size() / 2];
    };
    Levels result;
    for (auto& [id, values] : seen) result[id] = {median(values.first), median(values.second)};
    return result;
  }

  // MeasureLevels until the own meters of `tracks` all heard sound (at most five times): a player
  // starved by a loaded machine leaves its sink silent for a while, and the meters would then
  // judge the player. A meter that never hears its track still fails the expectations that follow.
  Levels MeasureWhileSounding(const std::vector<std::string>& tracks, int settle = 10, int count = 11) {
    Levels levels;
    for (int attempt = 0; attempt < 5; ++attempt) {
      levels = MeasureLevels(settle, count);
      if (std::all_of(tracks.begin(), tracks.end(),
                      [&](const std::string& id) { return levels.count(id) != 0 && levels[id].first > -120.0; })) {
        break;
      }
    }
    return levels;
  }

  // The last half second the default sink's monitor played in a recording of `seconds`, recorded
  // again while it was silent: a starved player or a stream still starting on a loaded machine
  // leaves it so for a while. Empty when a recording came out short.
  std::vector<float> HearMonitor(double seconds) {
    std::vector<float> heard;
    for (int attempt = 0; attempt < 5; ++attempt) {
      heard = RecordSource(*Server(), "phones.monitor", seconds);
      if (heard.size() <= 48'000u) return {};
      heard.erase(heard.begin(), heard.end() - 48'000);
      if (Measure(heard).peak_db > -120.0) break;
    }
    return heard;
  }

  // Waits until every track of the mixer has captured frames or failed (an idle null sink wakes
  // late).
  void WaitForCapture() {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      const control::AudioMixerState mixer = Mixer();
      bool all = mixer.tracks_size() > 0;
      for (const control::AudioTrack& track : mixer.tracks()) {
        all = all && (track.frames_captured() > 0 || !track.last_error().empty());
      }
      if (all) return;
      std::this_thread::sleep_for(100ms);
    }
    std::string states;
    const control::AudioMixerState mixer = Mixer();
    for (const control::AudioTrack& track : mixer.tracks()) {
      states += track.device_id() + " capturing=" + std::to_string(track.capturing()) + " frames=" +
                std::to_string(track.frames_captured()) + " error=" + track.last_error() + "; ";
    }
    ADD_FAILURE() << "the tracks never captured: " << states;
  }

  // Number of the sound server's clients that belong to the engine process.
  int EngineClients() {
    const PulseServer::Output clients = Server()->Pactl({"list", "clients"});
    const std::string needle = "application.process.id = \"" + std::to_string(engine_pid_) + "\"";
    int count = 0;
    for (std::size_t at = clients.text.find(needle); at != std::string::npos;
         at = clients.text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  std::optional<shell::EngineProcess> engine_;
  std::optional<TestClient> client_;
  pid_t engine_pid_ = 0;
};

TEST_F(AudioSessionTest, DeviceListComesFromTheSoundServer) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  control::Request request;
  request.mutable_enumerate_audio_devices()->set_kind_filter(control::AUDIO_DEVICE_KIND_UNSPECIFIED);
  const control::Response all = Call(request);
  std::vector<std::string> ids;
  for (const auto& device : all.enumerate_audio_devices().devices()) ids.push_back(device.device_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"system-output:phones", "system-output:speakers",
                                           "system-output:mic_feed", "microphone:mic"}));
  ASSERT_EQ(all.enumerate_audio_devices().devices_size(), 4);
  const auto& speakers = all.enumerate_audio_devices().devices(1);
  EXPECT_EQ(speakers.kind(), control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT);
  EXPECT_EQ(speakers.display_name(), "Studio Speakers");
  EXPECT_EQ(speakers.detail(), "Test Adapter");
  EXPECT_EQ(speakers.channels(), 2u);
  EXPECT_EQ(speakers.sample_rate(), 48000u);
  EXPECT_TRUE(all.enumerate_audio_devices().devices(0).is_default());
  EXPECT_EQ(all.enumerate_audio_devices().devices(3).kind(), control::AUDIO_DEVICE_KIND_MICROPHONE);

  request.mutable_enumerate_audio_devices()->set_kind_filter(control::AUDIO_DEVICE_KIND_SCENE_SOURCE);
  EXPECT_EQ(Call(request).enumerate_audio_devices().devices_size(), 0);

  // An index or a default alias would name a device that another id names too.
  for (const char* id : {"microphone:0", "system-output:@DEFAULT_SINK@"}) {
    SCOPED_TRACE(id);
    control::Request add;
    add.mutable_add_audio_track()->set_kind(std::string_view(id).starts_with("microphone")
                                                ? control::AUDIO_DEVICE_KIND_MICROPHONE
                                                : control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT);
    add.mutable_add_audio_track()->set_device_id(id);
    Result<control::Response> refused = client_->Call(add, 10s);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->error().code(), control::ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(refused->error().message(), "The audio device identifier is not valid");
  }
  StopEngine();

  // Without a server the list fails and the engine runs on. The address comes back however the
  // start ends: the tests that follow launch their engines with it.
  struct ServerAddress {
    std::string address = Server()->address();
    ~ServerAddress() { ::setenv("PULSE_SERVER", address.c_str(), 1); }
  } restore;
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quarnelo/native", 1);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ::setenv("PULSE_SERVER", restore.address.c_str(), 1);
  request.mutable_enumerate_audio_devices()->set_kind_filter(control::AUDIO_DEVICE_KIND_UNSPECIFIED);
  Result<control::Response> failed = client_->Call(request, 10s);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->error().message(), "The audio devices could not be listed");
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!HasRecord("track_start_failed") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::optional<Json> refused = FindRecord("track_start_failed");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["fields"]["error_code"], "audio.no_enumerator");
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(AudioSessionTest, TracksAreMeteredMixedAndMonitored) {
  SinePlayer speakers(*Server(), "speakers", 0.5f);
  SinePlayer microphone(*Server(), "mic_feed", 0.25f);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const std::string out = AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  WaitForCapture();

  Levels levels = MeasureWhileSounding({out, mic});
  EXPECT_NEAR(levels[out].first, -6.02, 0.5);
  EXPECT_NEAR(levels[out].second, -9.03, 0.5);
  EXPECT_NEAR(levels[mic].first, -12.04, 0.5);
  EXPECT_NEAR(levels[mic].second, -15.05, 0.5);
  const control::AudioMixerState before = Mixer();
  const control::AudioTrack* track = Track(before, out);
  ASSERT_NE(track, nullptr);
  EXPECT_TRUE(track->capturing());
  EXPECT_EQ(track->device_channels(), 2u);
  EXPECT_EQ(track->device_sample_rate(), 48000u);
  // Capture goes on: the count moves (however slowly a loaded machine lets it).
  const std::uint64_t captured = track->frames_captured();
  EXPECT_TRUE(Eventually([&] { return Track(Mixer(), out)->frames_captured() > captured; }, 10s));

  // One track alone from here: gain lowers the master, not the track's own meter.
  ASSERT_TRUE(Call([&] {
    control::Request r;
    r.mutable_remove_audio_track()->set_track_id(mic);
    return r;
  }()).remove_audio_track().removed());
  SetTrack(out, [](auto* r) { r->set_gain_db(-6.0F); });
  levels = MeasureWhileSounding({out});
  EXPECT_NEAR(levels[out].first, -6.02, 0.5);
  EXPECT_NEAR(levels[""].first, -12.04, 0.5);
  SetTrack(out, [](auto* r) { r->set_muted(true); });
  levels = MeasureWhileSounding({out});
  EXPECT_NEAR(levels[out].first, -6.02, 0.5);
  EXPECT_EQ(levels[""].first, -120.0);
  SetTrack(out, [](auto* r) {
    r->set_muted(false);
    r->set_gain_db(0.0F);
  });
  control::Request filters;
  filters.mutable_set_audio_track_filters()->set_track_id(out);
  auto* gain = filters.mutable_set_audio_track_filters()->add_filters();
  gain->set_kind(control::AUDIO_FILTER_KIND_GAIN);
  gain->set_params("db=-12");
  gain->set_enabled(true);
  EXPECT_TRUE(Call(filters).has_set_audio_track_filters());
  levels = MeasureWhileSounding({out});
  EXPECT_NEAR(levels[out].first, -18.06, 0.5);
  filters.mutable_set_audio_track_filters()->clear_filters();
  EXPECT_TRUE(Call(filters).has_set_audio_track_filters());

  // Monitor only: the post-fader sine plays on the default sink and leaves the master.
  SetTrack(out, [](auto* r) {
    r->set_gain_db(-6.0F);
    r->set_monitoring(control::MONITORING_MODE_MONITOR_ONLY);
  });
  levels = MeasureWhileSounding({out});
  EXPECT_EQ(levels[""].first, -120.0);
  // The monitor's stream opens off the mix thread, which a loaded machine can make slow.
  EXPECT_TRUE(Eventually(
      [&] { return Server()->Pactl({"list", "sink-inputs"}).text.find("Quarnelo monitor") != std::string::npos; },
      20s));
  std::vector<float> heard = HearMonitor(1.5);
  ASSERT_EQ(heard.size(), 48'000u);
  EXPECT_NEAR(Measure(heard).peak_db, -12.04, 0.5);
  SetTrack(out, [](auto* r) { r->set_monitoring(control::MONITORING_MODE_MONITOR_AND_OUTPUT); });
  levels = MeasureWhileSounding({out});
  EXPECT_NEAR(levels[""].first, -12.04, 0.5);
  heard = HearMonitor(1.0);
  ASSERT_EQ(heard.size(), 48'000u);
  EXPECT_NEAR(Measure(heard).peak_db, -12.04, 0.5);
  EXPECT_NE(Server()->Pactl({"list", "sink-inputs"}).text.find("Quarnelo monitor"), std::string::npos);
  SetTrack(out, [](auto* r) { r->set_monitoring(control::MONITORING_MODE_OFF); });
  (void)MeasureLevels(5, 1);
  EXPECT_EQ(Server()->Pactl({"list", "sink-inputs"}).text.find("Quarnelo monitor"), std::string::npos)
      << "the playback stream leaves the server";
}

TEST_F(AudioSessionTest, AVanishedDeviceFailsItsTrackAloneAndTheEngineOutlivesTheServer) {
  const PulseServer::Output loaded = Server()->Pactl(
      {"load-module", "module-remap-source", "source_name=spare", "master=mic_feed.monitor"});
  ASSERT_TRUE(loaded.ok);
  SinePlayer speakers(*Server(), "speakers", 0.5f);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  engine_pid_ = engine_->pid();
  const std::string out = AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  const std::string spare = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:spare");
  const std::string unknown = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:nope");
  WaitForCapture();
  EXPECT_GE(EngineClients(), 2) << "one connection per capturing track";

  client_->inbox().clear();
  ASSERT_TRUE(Server()->Pactl({"unload-module", loaded.text.substr(0, loaded.text.find('\n'))}).ok);
  ASSERT_TRUE(client_->AwaitEvent(control::Event::kAudioMixerChanged, 5s).ok());
  const control::AudioMixerState mixer = Mixer();
  ASSERT_NE(Track(mixer, spare), nullptr);
  EXPECT_FALSE(Track(mixer, spare)->capturing());
  EXPECT_EQ(Track(mixer, spare)->last_error(), "The audio device stopped delivering");
  EXPECT_EQ(Track(mixer, unknown)->last_error(), "That audio device is no longer available");
  EXPECT_TRUE(Track(mixer, out)->capturing());
  Levels levels = MeasureWhileSounding({out}, 5, 10);
  EXPECT_NEAR(levels[out].first, -6.02, 0.5) << "the other track plays on";
  int failures = 0;
  for (const Json& record : LogRecords()) failures += record.value("event", "") == "capture_failed";
  EXPECT_EQ(failures, 1);
  bool gone_logged = false;
  for (const Json& record : LogRecords()) {
    gone_logged |= record.value("event", "") == "track_start_failed" &&
                   record["fields"].value("error_code", "") == "audio.device_gone";
  }
  EXPECT_TRUE(gone_logged);

  // Monitoring with no playback device left: one "monitor_unavailable", however many blocks.
  const PulseServer::Output modules = Server()->Pactl({"list", "short", "modules"});
  std::vector<std::string> unload;
  std::istringstream lines(modules.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-null-sink") != std::string::npos ||
        line.find("module-remap-source") != std::string::npos) {
      unload.insert(unload.begin(), line.substr(0, line.find('\t')));
    }
  }
  for (const std::string& index : unload) ASSERT_TRUE(Server()->Pactl({"unload-module", index}).ok);
  SetTrack(out, [](auto* r) { r->set_monitoring(control::MONITORING_MODE_MONITOR_ONLY); });
  // The monitor opens off the mix thread: its failure is logged once that open has ended.
  const auto logged_by = std::chrono::steady_clock::now() + 10s;
  while (!HasRecord("monitor_unavailable") && std::chrono::steady_clock::now() < logged_by) {
    std::this_thread::sleep_for(50ms);
  }
  (void)MeasureLevels(10, 1);
  std::vector<std::string> codes;  // the messages of "audio.no_render_device"
  for (const Json& record : LogRecords()) {
    if (record.value("event", "") == "monitor_unavailable") {
      codes.push_back(record["fields"].value("error", ""));
    }
  }
  EXPECT_EQ(codes, std::vector<std::string>{"This machine has no playback device to monitor through"})
      << "the server " << (Server()->Pactl({"info"}).ok ? "answers" : "does not answer");

  Server()->Kill();
  Result<control::Response> ping = client_->Call(PingRequest(5), 5s);
  ASSERT_TRUE(ping.ok()) << "the engine runs on without its sound server";
  EXPECT_EQ(StopEngine(), 0);

  // Bring a fresh server up for the tests that follow.
  kEnvironment->TearDown();
  kEnvironment->SetUp();
}

TEST_F(AudioSessionTest, MixerIsRestoredAtTheNextStart) {
  // Managed launches: no mix thread, so every AudioMixerChanged comes from a request.
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  const std::string out = AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  // The catalog's names come after the replies, each with its own AudioMixerChanged.
  EXPECT_TRUE(Eventually([&] {
    const control::AudioMixerState mixer = Mixer();
    const control::AudioTrack* a = Track(mixer, out);
    const control::AudioTrack* b = Track(mixer, mic);
    return a != nullptr && b != nullptr && a->display_name() == "Studio Speakers" &&
           b->display_name() == "Studio Mic";
  }));
  SetTrack(out, [](auto* r) {
    r->set_gain_db(-6.5F);
    r->set_muted(true);
    r->set_monitoring(control::MONITORING_MODE_MONITOR_AND_OUTPUT);
  });
  control::Request filters;
  filters.mutable_set_audio_track_filters()->set_track_id(mic);
  auto* gate = filters.mutable_set_audio_track_filters()->add_filters();
  gate->set_kind(control::AUDIO_FILTER_KIND_NOISE_GATE);
  gate->set_enabled(false);
  EXPECT_TRUE(Call(filters).has_set_audio_track_filters());
  control::Request recording;
  recording.mutable_set_recording_tracks()->add_track_ids(mic);
  EXPECT_TRUE(Call(recording).has_set_recording_tracks());
  // The same selection again publishes nothing.
  client_->inbox().clear();
  EXPECT_TRUE(Call(recording).has_set_recording_tracks());
  for (const control::Envelope& envelope : client_->inbox()) {
    EXPECT_FALSE(envelope.has_event() && envelope.event().has_audio_mixer_changed());
  }
  EXPECT_EQ(StopEngine(), 0);

  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  const std::optional<Json> restored = FindRecord("mixer_restored");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ((*restored)["fields"]["tracks"], 2);
  const control::AudioMixerState mixer = Mixer();
  ASSERT_EQ(mixer.tracks_size(), 2);
  const control::AudioTrack& a = mixer.tracks(0);
  const control::AudioTrack& b = mixer.tracks(1);
  EXPECT_NE(a.track_id(), out);
  EXPECT_NE(b.track_id(), mic);
  EXPECT_EQ(a.device_id(), "system-output:speakers");
  EXPECT_EQ(a.display_name(), "Studio Speakers");
  EXPECT_FLOAT_EQ(a.gain_db(), -6.5F);
  EXPECT_TRUE(a.muted());
  EXPECT_EQ(a.monitoring(), control::MONITORING_MODE_MONITOR_AND_OUTPUT);
  ASSERT_EQ(b.filters_size(), 1);
  EXPECT_EQ(b.filters(0).kind(), control::AUDIO_FILTER_KIND_NOISE_GATE);
  EXPECT_FALSE(b.filters(0).enabled());
  ASSERT_EQ(mixer.recording_track_ids_size(), 1);
  EXPECT_EQ(mixer.recording_track_ids(0), b.track_id());
}

// Device identifiers are bounded, so the mixer always fits a reply: long ones are refused (nothing
// is added, so nothing is stored either), and a mixer stored before the bound loads without them.
TEST_F(AudioSessionTest, OverLongDeviceIdsAreRefusedAndAStoredMixerWithThemLoadsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  const auto long_id = [](char fill) { return "microphone:" + std::string(120'000, fill); };
  for (char fill = 'a'; fill < 'a' + 10; ++fill) {
    SCOPED_TRACE(fill);
    control::Request add;
    add.mutable_add_audio_track()->set_kind(control::AUDIO_DEVICE_KIND_MICROPHONE);
    add.mutable_add_audio_track()->set_device_id(long_id(fill));
    const control::Response refused = Call(add);
    EXPECT_EQ(refused.error().code(), control::ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().message(),
              "An audio device identifier can be at most 1024 bytes long");
  }
  const auto mixer_answers = [&](std::size_t tracks) {
    control::Request request;
    request.mutable_get_audio_mixer();
    const control::Response reply = Call(request);
    EXPECT_EQ(reply.error().code(), control::ERROR_CODE_OK) << reply.error().message();
    EXPECT_EQ(reply.get_audio_mixer().mixer().tracks_size(), static_cast<int>(tracks));
  };
  mixer_answers(1);
  EXPECT_EQ(StopEngine(), 0);
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  mixer_answers(1);
  EXPECT_EQ(StopEngine(), 0);

  // Five such tracks as an earlier engine stored them, named after their identifiers: far more
  // than one frame can carry.
  Json tracks = Json::array({Json{{"device_id", "microphone:mic"}, {"kind", 2}}});
  for (char fill = 'a'; fill < 'a' + 5; ++fill) {
    tracks.push_back(Json{{"device_id", long_id(fill)}, {"display_name", long_id(fill)}, {"kind", 2}});
  }
  tracks.push_back(Json{{"device_id", "system-output:speakers"}, {"kind", 1}});
  {
    EngineDatabase database;
    ASSERT_TRUE(database.Open(workspace_ / "managed.db").ok());  // a managed engine's database
    const Status stored = database.SetMetadata("audio_mixer", Json{{"tracks", tracks}}.dump());
    ASSERT_TRUE(stored.ok()) << stored.error().code << " " << stored.error().message;
  }
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  mixer_answers(2);
  std::size_t dropped = 0;
  for (const Json& record : LogRecords()) {
    if (record.value("event", "") != "mixer_restore_track_failed") continue;
    ++dropped;
    EXPECT_EQ(record["fields"]["device_id"].get<std::string>().size(), 256u);
  }
  EXPECT_EQ(dropped, 5u);
}

// The name of a new device track comes from the catalog, which waits up to 2 s for a hung server;
// the reply does not wait for it, and the mixer's event carries the name once the server answers.
TEST_F(AudioSessionTest, AddingATrackDoesNotWaitForAHungServer) {
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  ASSERT_EQ(::kill(Server()->pid(), SIGSTOP), 0);
  bool stopped = true;
  const auto resume = [&] {
    if (stopped) {
      EXPECT_EQ(::kill(Server()->pid(), SIGCONT), 0);
    }
    stopped = false;
  };
  control::Request add;
  add.mutable_add_audio_track()->set_kind(control::AUDIO_DEVICE_KIND_MICROPHONE);
  add.mutable_add_audio_track()->set_device_id("microphone:mic");
  const auto sent = std::chrono::steady_clock::now();
  Result<control::Response> reply = client_->Call(add, 10s);
  const auto waited = std::chrono::steady_clock::now() - sent;
  resume();  // within the catalog's 2 s, so the lookup still gets its answer
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->has_add_audio_track()) << reply->error().message();
  // The catalog waits for the stopped server until its deadline, so a reply that waited for it
  // cannot come sooner however idle the machine; any sooner reply did not wait. A shorter bound
  // would judge the load instead (an ASan engine on a loaded machine answers in a few 100 ms).
  EXPECT_LT(waited, std::chrono::milliseconds(platform::kPulseDeadlineMs));
  const control::AudioTrack& track = reply->add_audio_track().track();
  EXPECT_EQ(track.display_name(), "microphone:mic");

  bool named = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!named && std::chrono::steady_clock::now() < deadline) {
    Result<control::Envelope> event = client_->AwaitEvent(control::Event::kAudioMixerChanged, 1s);
    if (!event.ok()) continue;
    const control::AudioTrack* changed = Track(event->event().audio_mixer_changed().mixer(),
                                               track.track_id());
    named = changed != nullptr && changed->display_name() == "Studio Mic";
  }
  EXPECT_TRUE(named) << "no AudioMixerChanged carried the catalog's name";
}

// A track added while the server is stopped past the catalog's deadline keeps its identifier when
// its lookup gives up; the next listing that succeeds after the server resumes (here the device
// picker's) names it, the mixer's event carries the name, and the store keeps it.
TEST_F(AudioSessionTest, ATrackAddedWhileTheServerHungIsNamedByTheNextListing) {
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  ASSERT_EQ(::kill(Server()->pid(), SIGSTOP), 0);
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::kPulseDeadlineMs) + 1s);
  ASSERT_EQ(::kill(Server()->pid(), SIGCONT), 0);

  client_->inbox().clear();
  control::Request list;
  list.mutable_enumerate_audio_devices()->set_kind_filter(control::AUDIO_DEVICE_KIND_UNSPECIFIED);
  ASSERT_TRUE(Call(list).has_enumerate_audio_devices());
  bool named = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!named && std::chrono::steady_clock::now() < deadline) {
    Result<control::Envelope> event = client_->AwaitEvent(control::Event::kAudioMixerChanged, 1s);
    if (!event.ok()) continue;
    const control::AudioTrack* changed = Track(event->event().audio_mixer_changed().mixer(), mic);
    named = changed != nullptr && changed->display_name() == "Studio Mic";
  }
  EXPECT_TRUE(named) << "no AudioMixerChanged carried the catalog's name";
  EXPECT_EQ(StopEngine(), 0);

  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  const control::AudioMixerState mixer = Mixer();
  ASSERT_EQ(mixer.tracks_size(), 1);
  EXPECT_EQ(mixer.tracks(0).display_name(), "Studio Mic");
}

// Seconds since midnight of a record's UTC time stamp ("...THH:MM:SS.mmmZ").
double SecondsOfDay(const Json& record) {
  const std::string stamp = record.value("timestamp_utc", "");
  const std::size_t t = stamp.find('T');
  if (t == std::string::npos || stamp.size() < t + 13) return 0.0;
  return std::stod(stamp.substr(t + 1, 2)) * 3600 + std::stod(stamp.substr(t + 4, 2)) * 60 +
         std::stod(stamp.substr(t + 7, 6));
}

// Shutdown does not wait for the name lookups of a stopped server: the listing in flight gives up
// and the queued lookups are dropped (a lookup whose listing has answered would still rename before
// the mixer's last store). The tracks are stored under their identifiers, which the next listing
// replaces.
TEST_F(AudioSessionTest, LookupsOfAHungServerDoNotHoldTheShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  ASSERT_EQ(::kill(Server()->pid(), SIGSTOP), 0);
  const std::string mic = AddTrack(control::AUDIO_DEVICE_KIND_MICROPHONE, "microphone:mic");
  AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:phones");
  EXPECT_TRUE(engine_->Signal(SIGINT));
  const std::optional<int> code = engine_->Wait(20s);
  EXPECT_EQ(::kill(Server()->pid(), SIGCONT), 0);
  EXPECT_EQ(code, std::optional<int>(0));
  engine_.reset();
  client_.reset();
  const std::optional<Json> begin = FindRecord("shutdown_begin");
  const std::optional<Json> complete = FindRecord("shutdown_complete");
  ASSERT_TRUE(begin.has_value() && complete.has_value());
  // A lookup waits for the stopped server until the catalog's deadline, so a shutdown that waited
  // for one cannot end sooner however idle the machine (three such lookups took two deadlines).
  EXPECT_LT(SecondsOfDay(*complete) - SecondsOfDay(*begin), platform::kPulseDeadlineMs / 1000.0);

  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  control::AudioMixerState mixer = Mixer();
  ASSERT_EQ(mixer.tracks_size(), 3);
  EXPECT_EQ(mixer.tracks(0).display_name(), "microphone:mic");
  control::Request list;
  list.mutable_enumerate_audio_devices()->set_kind_filter(control::AUDIO_DEVICE_KIND_UNSPECIFIED);
  ASSERT_TRUE(Call(list).has_enumerate_audio_devices());
  mixer = Mixer();
  std::vector<std::string> names;
  for (const control::AudioTrack& track : mixer.tracks()) names.push_back(track.display_name());
  EXPECT_EQ(names, (std::vector<std::string>{"Studio Mic", "Studio Speakers", "Studio Phones"}));
}

TEST_F(AudioSessionTest, ManagedLaunchDefersCaptureAndShutdownLeavesTheServer) {
  SinePlayer speakers(*Server(), "speakers", 0.5f);
  ASSERT_NO_FATAL_FAILURE(StartEngine({"--managed-kiv"}));
  engine_pid_ = engine_->pid();
  EXPECT_TRUE(HasRecord("audio_start_deferred"));
  AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  EXPECT_FALSE(client_->AwaitEvent(control::Event::kAudioLevels, 1s).ok())
      << "no mix thread before the first preview";
  EXPECT_EQ(EngineClients(), 0);
  control::Request preview;
  preview.mutable_start_preview()->set_width(64);
  preview.mutable_start_preview()->set_height(36);
  preview.mutable_start_preview()->set_frames_per_second(10);
  EXPECT_TRUE(Call(preview).has_start_preview());
  WaitForCapture();  // the first preview started the deferred capture
  EXPECT_TRUE(client_->AwaitEvent(control::Event::kAudioLevels, 5s).ok());
  EXPECT_TRUE(Call(preview).has_start_preview());  // a second start leaves the running engine be
  EXPECT_FALSE(HasRecord("audio_start_failed"));
  EXPECT_EQ(StopEngine(), 0);
  EXPECT_EQ(EngineClients(), 0);

  ASSERT_NO_FATAL_FAILURE(StartEngine());
  engine_pid_ = engine_->pid();
  AddTrack(control::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT, "system-output:speakers");
  WaitForCapture();
  EXPECT_GE(EngineClients(), 1);
  EXPECT_EQ(StopEngine(), 0);
  EXPECT_EQ(EngineClients(), 0) << "no engine client is left on the server";
}

}  // namespace
}  // namespace quarnelo::test
