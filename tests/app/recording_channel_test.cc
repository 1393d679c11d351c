// Recordings over the control channel of a real engine: a test-pattern scene with a preview and a
// tone in the mix is recorded and the files are checked with ffprobe and ffmpeg; the refusals a client can meet; a shutdown in
// the middle of a recording.
#include <unistd.h>

#include <thread>

#include "output_channel_fixture.h"
#include "support/other_user.h"

namespace quarnelo::test {
namespace {

using RecordingChannelTest = OutputChannelTest;

TEST_F(RecordingChannelTest, RecordsTheProgramIntoPlayableFiles) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default"));
  StartPreview(client, 1280, 720, 30);
  const std::string track = PlayTone(client);

  // One with every number left to the engine, one as a user would set it and with the tone's
  // track recorded on its own too.
  control::EncoderSettings chosen;
  chosen.set_output_width(1280);
  chosen.set_output_height(720);
  chosen.set_frames_per_second(30);
  chosen.set_bitrate_kbps(3000);
  chosen.set_rate_control(control::RATE_CONTROL_CONSTANT_BITRATE);
  chosen.set_keyframe_interval_seconds(1);
  // Taken before each start's request: on a loaded machine its answer may be read long after the
  // recording began.
  const auto defaults_started = std::chrono::steady_clock::now();
  const control::OutputInfo defaults = Ok(client, Record("")).start_recording().output();
  control::Request separately;
  separately.mutable_set_recording_tracks()->add_track_ids(track);
  Ok(client, separately);
  const auto set_started = std::chrono::steady_clock::now();
  const control::OutputInfo set = Ok(client, Record("chosen", chosen)).start_recording().output();
  EXPECT_EQ(defaults.kind(), control::OUTPUT_KIND_RECORDING);
  EXPECT_EQ(defaults.state(), control::OUTPUT_STATE_ACTIVE);
  EXPECT_EQ(fs::path(defaults.destination()).parent_path(), Recordings());
  EXPECT_EQ(fs::path(defaults.destination()).extension(), ".mp4");
  EXPECT_EQ(defaults.settings().output_width(), 1280u);
  EXPECT_EQ(defaults.settings().frames_per_second(), 30u);
  EXPECT_EQ(defaults.settings().rate_control(), control::RATE_CONTROL_VARIABLE_BITRATE);
  EXPECT_EQ(defaults.settings().bitrate_kbps(), 12000u);
  EXPECT_EQ(set.settings().rate_control(), control::RATE_CONTROL_CONSTANT_BITRATE);
  EXPECT_EQ(set.settings().bitrate_kbps(), 3000u);
  EXPECT_EQ(set.destination(), (Recordings() / "chosen.mp4").string());

  ASSERT_TRUE(client.AwaitEvent(control::Event::kOutputsChanged).ok());
  Result<control::Envelope> stats = client.AwaitEvent(control::Event::kOutputStats, 10s);
  ASSERT_TRUE(stats.ok());
  EXPECT_FALSE(stats->event().output_stats().output_id().empty());
  const control::Request list = ListOutputs();
  EXPECT_EQ(Ok(client, list).get_outputs().outputs_size(), 2);

  RunUntil(client, set_started + 3s);
  struct Recorded {
    control::OutputInfo output;
    double wall_seconds;  // from the start's request to the stop's answer
    std::int64_t keyint;
    std::size_t sound_streams;  // the program's and one per separately recorded track
  };
  std::vector<Recorded> recorded;
  for (const auto& [output, started, keyint, sound_streams] :
       {std::tuple{defaults, defaults_started, 60, std::size_t{1}},
        {set, set_started, 30, std::size_t{2}}}) {
    EXPECT_TRUE(StopOutput(client, output.output_id()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    recorded.push_back({output, seconds, keyint, sound_streams});
  }
  EXPECT_EQ(Ok(client, list).get_outputs().outputs_size(), 0);
  EXPECT_FALSE(Ok(client, Stop(set.output_id())).stop_output().stopped());  // already gone

  for (const Recorded& r : recorded) {
    const std::string& destination = r.output.destination();
    SCOPED_TRACE(destination);
    auto video = Probe(destination,
                       "stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,color_space,"
                       "color_range,has_b_frames",
                       "v");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "Main");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["width"], "1280");
    EXPECT_EQ(video["height"], "720");
    EXPECT_EQ(video["r_frame_rate"], "30/1");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_range"], "tv");
    EXPECT_EQ(video["has_b_frames"], "0");

    // The first picture near the start: the file's timeline is the output's own, and a picture
    // takes the slot of the moment it was composed, which on a loaded machine can be a few
    // periods after the start (never seconds, as a timeline taken from elsewhere would be). An
    // IDR every keyint pictures, none between (a loaded machine composes fewer pictures than
    // the rate, so they are counted, not timed).
    const Packets packets = ProbePackets(destination, "v");
    ASSERT_FALSE(packets.times.empty());
    EXPECT_LT(packets.times.front(), 0.5);
    EXPECT_EQ(packets.keyframes, KeyframesEvery(packets, static_cast<std::size_t>(r.keyint)));
    const double duration = std::stod(Probe(destination, "format=duration")["duration"]);
    EXPECT_GT(duration, 0.0);
    EXPECT_LT(duration, r.wall_seconds + 0.3);

    // The program mix from the start, and the separately recorded track after it.
    EXPECT_EQ(SoundStreams(destination), r.sound_streams);
    for (std::size_t i = 0; i < r.sound_streams; ++i) ExpectTone(destination, static_cast<int>(i));
    const Packets sound = ProbePackets(destination, "a:0");
    ASSERT_FALSE(sound.times.empty());
    EXPECT_LT(sound.times.front(), 0.05);
  }
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(RecordingChannelTest, RefusalsLeaveEarlierFilesIntact) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request encoders;
  encoders.mutable_enumerate_encoders();
  const control::EnumerateEncodersResponse listed = Ok(client, encoders).enumerate_encoders();
  bool x264 = false;
  for (const auto& encoder : listed.encoders()) x264 |= encoder.display_name().find("x264") != std::string::npos;
  EXPECT_TRUE(x264);
  EXPECT_TRUE(listed.audio_encoder_available());

  EXPECT_EQ(Refused(client, Record("early")).message(),
            "No preview session is running to record from");
  StartPreview(client, 320, 180, 30);
  struct Case {
    std::string name, message;
  };
  const std::vector<Case> refused = {
      {"/clip.mp4", "Recordings are written only inside the recordings folder"},
      {"../clip.mp4", "Recordings are written only inside the recordings folder"},
      {"C:clip.mp4", "Recordings are written only inside the recordings folder"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refused(client, Record(c.name)).message(), c.message);
  }
  const control::OutputInfo first = Ok(client, Record("take")).start_recording().output();
  // The name is taken while the first recording runs: the second start may not destroy it.
  EXPECT_EQ(Refused(client, Record("take")).message(), "The recording file could not be created");
  RunUntil(client, std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(StopOutput(client, first.output_id()));
  EXPECT_EQ(Refused(client, Record("take.mp4")).message(), "The recording file could not be created");
  EXPECT_EQ(Probe(first.destination(), "stream=codec_name", "v")["codec_name"], "h264");
  EXPECT_EQ(StopEngine(), 0);
}

// A recordings folder replaced by a link is never written through: a root engine must not write
// into a folder of another user's choosing (their link, their folder), nor follow a link at all.
TEST_F(RecordingChannelTest, RecordingsAreNeverWrittenThroughALink) {
  const std::string why_not = WhyNotRootForOtherUsers();
  const OtherAccount other = OtherUser().value_or(OtherAccount{});
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  StartPreview(client, 320, 180, 30);
  struct Case {
    const char* name;
    bool theirs;  // the link and the folder it leads to belong to another user
    std::string why;
  };
  const Case cases[] = {
      {"another user's link to their folder", true,
       "the link " + Recordings().string() + " belongs to " + other.name},
      {"a link of our own", false, Recordings().string() + " is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs && !why_not.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << why_not << "\n";
      continue;
    }
    const fs::path target = dir_ / (c.theirs ? "theirs" : "ours");
    fs::create_directories(target);
    std::error_code ignored;
    fs::remove_all(Recordings(), ignored);
    fs::create_directory_symlink(target, Recordings());
    if (c.theirs) {
      ASSERT_EQ(::chown(target.c_str(), other.uid, other.gid), 0);
      ASSERT_EQ(::lchown(Recordings().c_str(), other.uid, other.gid), 0);
    }
    const control::Error refused = Refused(client, Record("demo"));
    EXPECT_EQ(refused.message().rfind("The recording file could not be created: ", 0), 0u)
        << refused.message();
    EXPECT_NE(refused.message().find(c.why), std::string::npos) << refused.message();
    EXPECT_TRUE(fs::is_empty(target));
  }
  EXPECT_EQ(StopEngine(), 0);
}

// A recording whose file may not grow past the engine's file-size limit ends as failed with its
// error instead of taking the engine down; a stop of the failed output removes it.
TEST_F(RecordingChannelTest, AFileThatCannotGrowLeavesTheRecordingFailed) {
  // Far above what the database, the log and the preview's shared texture reach here (the limit
  // holds for shared memory too).
  constexpr std::uintmax_t kLimit = 512 << 10;
  max_file_size_ = kLimit;
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  // Noise over the whole canvas: keyframes that do not compress pass the limit within seconds.
  std::string rgba;
  std::uint32_t noise = 1;
  for (int i = 0; i < 320 * 180 * 4; ++i) {
    noise = noise * 1664525u + 1013904223u;
    rgba.push_back(i % 4 == 3 ? '\xff' : static_cast<char>(noise >> 24));
  }
  const fs::path png = dir_ / "noise.png";
  ASSERT_TRUE(EncodePng(png, rgba, 320, 180));
  control::Request add = AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + png.string());
  add.mutable_add_scene_item()->mutable_transform()->set_width(320);
  add.mutable_add_scene_item()->mutable_transform()->set_height(180);
  Ok(client, add);
  StartPreview(client, 320, 180, 30);
  control::EncoderSettings settings;
  settings.set_keyframe_interval_seconds(1);  // a still picture costs little between keyframes
  const control::OutputInfo output = Ok(client, Record("limited", settings)).start_recording().output();

  auto listed = [&] {
    const control::GetOutputsResponse outputs = Ok(client, ListOutputs()).get_outputs();
    return outputs.outputs_size() == 1 ? outputs.outputs(0) : control::OutputInfo();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::error_code ignored;
  while (fs::file_size(output.destination(), ignored) < kLimit &&
         listed().state() == control::OUTPUT_STATE_ACTIVE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(fs::file_size(output.destination(), ignored), kLimit / 2) << "the limit was never approached";
  // Whether the failure came with a picture or with the stop's last write, it is now listed.
  (void)StopOutput(client, output.output_id());
  const control::OutputInfo failed = listed();
  EXPECT_EQ(failed.output_id(), output.output_id());
  EXPECT_EQ(failed.state(), control::OUTPUT_STATE_FAILED);
  EXPECT_FALSE(failed.last_error().empty());
  EXPECT_TRUE(Ok(client, Stop(output.output_id())).stop_output().stopped());
  EXPECT_EQ(Ok(client, ListOutputs()).get_outputs().outputs_size(), 0);
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(RecordingChannelTest, ShutdownFinishesARunningRecording) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  StartPreview(client, 320, 180, 30);
  const control::OutputInfo output = Ok(client, Record("interrupted")).start_recording().output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(StopEngine(), 0);
  EXPECT_EQ(Probe(output.destination(), "stream=codec_name", "v")["codec_name"], "h264");
  const double duration = std::stod(Probe(output.destination(), "format=duration")["duration"]);
  EXPECT_GT(duration, 1.0);
}

}  // namespace
}  // namespace quarnelo::test
