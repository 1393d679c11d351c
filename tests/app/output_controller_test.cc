/*
 * Tests how outputs cross between the engine's numbering and the control channel's, first through
 * the two conversion functions alone and then through a controller in use. ToControlOutputInfo
 * turns a snapshot into what a client sees, and ToEngineEncoderSettings takes a client's settings
 * the other way. The last test puts a controller over an output manager with fake encoders and a
 * mixer, so a start request passes through both conversions and the encoder configuration it
 * causes can be read back.
 */
#include "app/output_controller.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mixer.h"
#include "output/output_manager.h"
#include "support/fake_output_encoders.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

TEST(OutputConversionTest, KindsAndStatesShiftIntoTheControlNumbering) {
  struct Case {
    std::uint32_t kind, state;
    std::uint32_t want_kind, want_state;
  };
  // Known values move up by one, so kind 2 with state 5 becomes 3 and 6. The last case is out of
  // range on both sides, and the fallbacks differ: kind 7 reads as 1, state 6 as 0.
  const Case cases[] = {{0, 0, 1, 1}, {1, 1, 2, 2}, {2, 2, 3, 3}, {0, 3, 1, 4},
                        {0, 4, 1, 5}, {2, 5, 3, 6}, {7, 6, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.state));
    output::OutputSnapshot snapshot;
    snapshot.kind = static_cast<output::OutputKind>(c.kind);
    snapshot.state = static_cast<output::OutputState>(c.state);
    const ipc::OutputInfo info = ToControlOutputInfo(snapshot);
    EXPECT_EQ(info.kind, c.want_kind);
    EXPECT_EQ(info.state, c.want_state);
  }
}

TEST(OutputConversionTest, SnapshotFieldsAreCopiedWithCodecAndRateControlNormalised) {
  output::OutputSnapshot snapshot;
  snapshot.output_id = "id";
  snapshot.display_name = "Recording";
  snapshot.last_error = "lost";
  // Filled by position: codec 7 and rate control 0 (the fourth value) are the two that must not
  // come through as they are.
  snapshot.settings = {7, "{ENC}", 3000, 0, 4, 96, 1280, 720, 30};
  // Each counter gets its own value, so two fields swapped in the conversion would fail the test.
  snapshot.duration_ms = 1;
  snapshot.bytes_written = 2;
  snapshot.frames_encoded = 3;
  snapshot.frames_dropped = 4;
  snapshot.video_bitrate_kbps = 5;
  snapshot.audio_bitrate_kbps = 6;
  snapshot.encoder_queue = 7;
  snapshot.reconnects = 8;
  snapshot.destination = "/w/recordings/a.mp4";
  const ipc::OutputInfo info = ToControlOutputInfo(snapshot);
  EXPECT_EQ(info.output_id, "id");
  EXPECT_EQ(info.display_name, "Recording");
  EXPECT_EQ(info.last_error, "lost");
  EXPECT_EQ(info.settings.codec, 1U);         // unknown codecs read as H.264
  EXPECT_EQ(info.settings.rate_control, 1U);  // unspecified reads as constant
  EXPECT_EQ(info.settings.encoder_id, "{ENC}");
  EXPECT_EQ(info.settings.bitrate_kbps, 3000U);
  EXPECT_EQ(info.settings.keyframe_interval_seconds, 4U);
  EXPECT_EQ(info.settings.audio_bitrate_kbps, 96U);
  EXPECT_EQ(info.settings.output_width, 1280U);
  EXPECT_EQ(info.settings.output_height, 720U);
  EXPECT_EQ(info.settings.frames_per_second, 30U);
  EXPECT_EQ(info.stats.duration_ms, 1U);
  EXPECT_EQ(info.stats.bytes_written, 2U);
  EXPECT_EQ(info.stats.frames_encoded, 3U);
  EXPECT_EQ(info.stats.frames_dropped, 4U);
  EXPECT_EQ(info.stats.video_bitrate_kbps, 5U);
  EXPECT_EQ(info.stats.audio_bitrate_kbps, 6U);
  EXPECT_EQ(info.stats.encoder_queue, 7U);
  EXPECT_EQ(info.stats.reconnects, 8U);
  EXPECT_EQ(info.destination, "/w/recordings/a.mp4");
}

TEST(OutputConversionTest, RequestSettingsKeepZerosForTheManagersDefaults) {
  struct Case {
    std::uint32_t codec, rate_control;
    std::uint32_t want_codec, want_rate_control;
  };
  // Codec and rate control treat zero differently: codec 0 becomes 1, while rate control 0 stays 0
  // so that the manager can still tell it was not chosen. An unknown 3 falls back the same way, to
  // 1 and 0.
  const Case cases[] = {{0, 0, 1, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.rate_control));
    ipc::EncoderSettings request;
    request.codec = c.codec;
    request.rate_control = c.rate_control;
    request.encoder_id = "{X}";
    request.output_width = 640;
    const output::EncoderSettings engine = ToEngineEncoderSettings(request);
    EXPECT_EQ(engine.codec, c.want_codec);
    EXPECT_EQ(engine.rate_control, c.want_rate_control);
    EXPECT_EQ(engine.encoder_id, "{X}");
    EXPECT_EQ(engine.bitrate_kbps, 0U);
    EXPECT_EQ(engine.keyframe_interval_seconds, 0U);
    EXPECT_EQ(engine.audio_bitrate_kbps, 0U);
    EXPECT_EQ(engine.output_width, 640U);
    EXPECT_EQ(engine.output_height, 0U);
    EXPECT_EQ(engine.frames_per_second, 0U);
  }
}

TEST(EngineOutputControllerTest, RecordingsCarryTheMixersSeparateTracks) {
  // The process id keeps test programs running at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("quarnelo-outctl-" + std::to_string(::getpid()));
  fs::remove_all(root);
  testing::FakeOutputEncoders encoders;
  output::OutputManagerOptions options;
  options.recordings_dir = (root / "recordings").string();
  options.backends = encoders.Backends();
  auto manager = output::OutputManager::Create(std::move(options));
  ASSERT_TRUE(manager.ok());
  auto device = platform::RenderDevice::Create({.band_count = 1});
  ASSERT_TRUE(device.ok());

  audio::AudioMixer mixer;
  auto mic = mixer.AddTrack(audio::DeviceKind::kMicrophone, "microphone:desk", "Desk");
  auto music = mixer.AddTrack(audio::DeviceKind::kSource, "source:music", "Music");
  ASSERT_TRUE(mic.ok() && music.ok());
  // Only one of the two tracks is selected, so the count checked below follows the selection and
  // not the number of tracks in the mixer.
  ASSERT_TRUE(mixer.SetRecordingTracks({music->track_id}).ok());
  EngineOutputController controller(manager->get(), &mixer);

  // Without a canvas the manager's error comes back unchanged.
  auto refused = controller.StartRecording("clip", {});
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "output.no_video");

  manager.value()->SetCanvas(64, 36, 30, device->get());
  auto started = controller.StartRecording("clip", {});
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_EQ(started->kind, 1U);
  EXPECT_EQ(started->state, 2U);
  // The empty request carried rate control 0; a zero left in place would be reported as 1, so 2
  // shows that a default was filled in.
  EXPECT_EQ(started->settings.rate_control, 2U);
  // One configuration after two starts: the refused one never reached an encoder.
  ASSERT_EQ(encoders.configs.size(), 1U);
  EXPECT_EQ(encoders.configs[0].extra_audio_tracks, 1U);

  const auto listed = controller.GetOutputs();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].output_id, started->output_id);
  EXPECT_TRUE(controller.StopOutput(started->output_id));
  // A stopped output is forgotten, so stopping the same id again reports false.
  EXPECT_FALSE(controller.StopOutput(started->output_id));
  EXPECT_TRUE(controller.GetOutputs().empty());
  // The manager was given the device's raw pointer, and the device, declared later, would be
  // destroyed first at the end of the scope. The controller must not be used after this.
  manager.value().reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarnelo
