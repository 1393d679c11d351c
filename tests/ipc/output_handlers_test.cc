// Output handlers over a recording fake of the output controller: settings conversion (with and
// without a settings message), refusal codes, the stream key's registration as a secret, the
// replies and the records logged.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crash_reporter.h"
#include "core/logger.h"
#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
using namespace quarnelo::testing;

// True when the process-wide redactor replaces `text`, i.e. it holds it as a secret.
bool IsRegisteredSecret(const std::string& text) {
  // Probes by comparing the text before and after redaction. The redactor outlives a single test,
  // so a key registered once stays registered; tests that need an unregistered key must each use
  // their own.
  return Logger::Instance().redactor().RedactText(text) != text;
}

// Builds the output that the fake reports. Kind 2 is the stream, with its own name, 6000 kbps and
// rate control 1; other kinds share the recording's values. The id follows from the kind, so kind
// 3 gives "o-3", and the expected log fields rely on that.
OutputInfo Started(std::uint32_t kind, std::uint32_t state, std::string destination) {
  OutputInfo info;
  info.output_id = "o-" + std::to_string(kind);
  info.kind = kind;
  info.display_name = kind == 2 ? "Live stream" : "Recording";
  info.state = state;
  // Positional, in the order codec, encoder id, video bitrate, rate control, keyframe interval,
  // audio bitrate, width, height, frame rate. A changed field order in EncoderSettings would shift
  // these values.
  info.settings = EncoderSettings{1, "", kind == 2 ? 6000U : 12000U, kind == 2 ? 1U : 2U, 2,
                                  160, 1920, 1080, 60};
  info.destination = std::move(destination);
  return info;
}

// Joins a dispatcher to a recording fake. GoogleTest builds a new fixture for each test, so
// recorded calls and planted errors do not carry over between tests, but they do between the rows
// of one table.
class OutputHandlers : public ::testing::Test {
 protected:
  // The fake is passed by address, so what a test sets on output_ later is what the handlers see.
  void SetUp() override { dispatcher_.SetOutputController(&output_); }
  ControlDispatcher dispatcher_ = MakeDispatcher();
  FakeOutputController output_;
};

// Uses a plain dispatcher instead of the fixture, because the fixture would attach a controller.
TEST(OutputHandlersWithoutController, EveryHandlerNamesTheMissingSubsystemAndKeepsNoKey) {
  const std::string key = "live_absent_controller_key";
  const std::vector<std::pair<const char*, Invoke>> cases = {
      {"enumerate_encoders", Call(&ControlDispatcher::HandleEnumerateEncoders)},
      {"start_recording", Call(&ControlDispatcher::HandleStartRecording)},
      {"start_stream", Call<pb::StartStreamRequest>(
                           &ControlDispatcher::HandleStartStream,
                           [&](pb::StartStreamRequest& r) { r.set_stream_key(key); })},
      {"stop_output", Call(&ControlDispatcher::HandleStopOutput)},
      {"get_outputs", Call(&ControlDispatcher::HandleGetOutputs)},
      {"start_replay_buffer", Call(&ControlDispatcher::HandleStartReplayBuffer)},
      {"save_replay", Call(&ControlDispatcher::HandleSaveReplay)},
      {"measure_upload", Call<pb::MeasureUploadRequest>(
                             &ControlDispatcher::HandleMeasureUpload,
                             [&](pb::MeasureUploadRequest& r) { r.set_stream_key(key); })},
  };
  ControlDispatcher dispatcher = MakeDispatcher();
  LogCapture log;
  for (const auto& [name, invoke] : cases) {
    SCOPED_TRACE(name);
    ExpectErrorReply(invoke(dispatcher), pb::ERROR_CODE_INVALID_ARGUMENT,
                     "This engine has no output subsystem");
  }
  // Both requests that carry a key are refused before the key is registered, so a call that can do
  // nothing leaves no entry in the process-wide redactor.
  EXPECT_FALSE(IsRegisteredSecret(key));
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

// Each row names the fake's slot that fails, the message it fails with and the one call that must
// have been recorded.
TEST_F(OutputHandlers, RefusalsMapToTheirCodesAndAreNotLogged) {
  struct Case {
    const char* name;
    const char* slot;
    const char* message;
    Invoke invoke;
    pb::ErrorCode expected;
    Calls expected_calls;
  };
  const std::vector<Case> cases = {
      {"encoder catalog", "EnumerateEncoders", "The encoding subsystem could not be started",
       Call(&ControlDispatcher::HandleEnumerateEncoders), pb::ERROR_CODE_INTERNAL,
       {"EnumerateEncoders()"}},
      {"recording", "StartRecording", "Recordings are written only inside the recordings folder",
       Call<pb::StartRecordingRequest>(&ControlDispatcher::HandleStartRecording,
                                       [](pb::StartRecordingRequest& r) {
                                         r.set_file_name("../x.mp4");
                                       }),
       pb::ERROR_CODE_INVALID_ARGUMENT, {"StartRecording(\"../x.mp4\")"}},
      {"stream", "StartStream", "Only rtmp:// URLs are supported",
       Call<pb::StartStreamRequest>(&ControlDispatcher::HandleStartStream,
                                    [](pb::StartStreamRequest& r) {
                                      r.set_server_url("http://x");
                                      r.set_stream_key("k");
                                    }),
       pb::ERROR_CODE_INVALID_ARGUMENT, {"StartStream(\"http://x\", \"k\")"}},
      {"replay buffer", "StartReplayBuffer", "The replay buffer is already running",
       Call(&ControlDispatcher::HandleStartReplayBuffer), pb::ERROR_CODE_INVALID_ARGUMENT,
       {"StartReplayBuffer(0)"}},
      {"save replay", "SaveReplay", "The replay buffer is not running",
       Call(&ControlDispatcher::HandleSaveReplay), pb::ERROR_CODE_INVALID_ARGUMENT,
       {"SaveReplay(\"\")"}},
      {"measure upload", "MeasureUpload", "An upload measurement cannot run during a live stream",
       Call(&ControlDispatcher::HandleMeasureUpload), pb::ERROR_CODE_INVALID_ARGUMENT,
       {"MeasureUpload(\"\", \"\")"}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all rows, so without this the calls of earlier rows would still be in
    // the list and the comparison would fail.
    output_.calls.clear();
    // The error code is the same in each row, yet the encoder catalogue answers INTERNAL and the
    // others INVALID_ARGUMENT. The reply code therefore depends on the handler, while the message
    // is passed on word for word.
    output_.errors = {{c.slot, Error("output.any", c.message)}};
    ExpectErrorReply(c.invoke(dispatcher_), c.expected, c.message);
    EXPECT_EQ(output_.calls, c.expected_calls);
  }
  // The capture spans the whole loop, so a record from any single refusal is enough to fail here.
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

TEST_F(OutputHandlers, EncoderCatalogListsEncodersThenAsksForAudio) {
  struct Case {
    const char* name;
    std::vector<VideoEncoderDescriptor> encoders;
    bool audio;
  };
  // The first row has two encoders with codec 1, so they can be told apart only by id, name and
  // flags, and a list that was merged by codec or reordered would fail. Neither a missing audio
  // encoder nor an empty list turns the reply into an error.
  const std::vector<Case> cases = {
      {"hardware and software encoders, no AAC",
       {VideoEncoderDescriptor{1, "{A}", "Hardware H.264 encoder", true, true},
        VideoEncoderDescriptor{2, "{B}", "HEVC", true, false},
        VideoEncoderDescriptor{1, "{C}", "Software H.264 encoder", false, false}},
       false},
      {"no video encoder is still a success", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_.calls.clear();
    output_.encoders = c.encoders;
    output_.audio_encoder_available = c.audio;
    const DispatchResult result = Call(&ControlDispatcher::HandleEnumerateEncoders)(dispatcher_);
    ExpectSuccessReply(result, pb::Response::kEnumerateEncoders);
    EXPECT_EQ(output_.calls, (Calls{"EnumerateEncoders()", "IsAudioEncoderAvailable()"}));
    const pb::EnumerateEncodersResponse& out = result.reply.response().enumerate_encoders();
    // Has to stop the test on a mismatch, because the loop below uses the reply's index on
    // c.encoders.
    ASSERT_EQ(out.encoders_size(), static_cast<int>(c.encoders.size()));
    for (int i = 0; i < out.encoders_size(); ++i) {
      EXPECT_EQ(out.encoders(i).codec(), static_cast<int>(c.encoders[i].codec));
      EXPECT_EQ(out.encoders(i).encoder_id(), c.encoders[i].encoder_id);
      EXPECT_EQ(out.encoders(i).display_name(), c.encoders[i].display_name);
      EXPECT_EQ(out.encoders(i).hardware(), c.encoders[i].hardware);
      EXPECT_EQ(out.encoders(i).accepts_gpu_frames(), c.encoders[i].accepts_gpu_frames);
    }
    EXPECT_EQ(out.audio_encoder_available(), c.audio);
  }
}

// Covers the conversion from the protobuf settings to the controller's struct, checked at the
// point where the controller receives them.
TEST_F(OutputHandlers, StartsConvertTheSettingsOrPassZerosWithoutThem) {
  pb::EncoderSettings sent;
  // This value and the variable bitrate below both have to arrive as 2, as the expected row for
  // the recording shows.
  sent.set_codec(pb::VIDEO_CODEC_HEVC);
  sent.set_encoder_id("{E}");
  sent.set_bitrate_kbps(4500);
  sent.set_rate_control(pb::RATE_CONTROL_VARIABLE_BITRATE);
  sent.set_keyframe_interval_seconds(1);
  sent.set_audio_bitrate_kbps(128);
  sent.set_output_width(1280);
  sent.set_output_height(720);
  sent.set_frames_per_second(30);
  struct Case {
    const char* name;
    Invoke invoke;
    EncoderSettings expected;
  };
  // The first three rows send no settings message and expect a default EncoderSettings. Each start
  // handler appears there once, so none of them can skip the conversion unnoticed.
  const std::vector<Case> cases = {
      {"recording without settings", Call(&ControlDispatcher::HandleStartRecording), {}},
      {"stream without settings", Call(&ControlDispatcher::HandleStartStream), {}},
      {"replay buffer without settings", Call(&ControlDispatcher::HandleStartReplayBuffer), {}},
      {"recording with settings",
       Call<pb::StartRecordingRequest>(
           &ControlDispatcher::HandleStartRecording,
           [&](pb::StartRecordingRequest& r) { *r.mutable_settings() = sent; }),
       EncoderSettings{2, "{E}", 4500, 2, 1, 128, 1280, 720, 30}},
      {"stream with unknown codec and rate control",
       Call<pb::StartStreamRequest>(&ControlDispatcher::HandleStartStream,
                                    [&](pb::StartStreamRequest& r) {
                                      *r.mutable_settings() = sent;
                                      // 9 stands for a value that the handler does not know. It
                                      // must reach the controller as 0, while the other settings
                                      // in the same message pass unchanged.
                                      r.mutable_settings()->set_codec(
                                          static_cast<pb::VideoCodec>(9));
                                      r.mutable_settings()->set_rate_control(
                                          static_cast<pb::RateControl>(9));
                                    }),
       EncoderSettings{0, "{E}", 4500, 0, 1, 128, 1280, 720, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the record with values that no row expects. If a handler passed no settings on, the 7s
    // would remain and the comparison would fail instead of matching leftovers from the row
    // before.
    output_.last_settings = EncoderSettings{7, "stale", 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(c.invoke(dispatcher_).reply.response().error().code(), pb::ERROR_CODE_OK);
    const EncoderSettings& got = output_.last_settings;
    EXPECT_EQ(got.codec, c.expected.codec);
    EXPECT_EQ(got.encoder_id, c.expected.encoder_id);
    EXPECT_EQ(got.bitrate_kbps, c.expected.bitrate_kbps);
    EXPECT_EQ(got.rate_control, c.expected.rate_control);
    EXPECT_EQ(got.keyframe_interval_seconds, c.expected.keyframe_interval_seconds);
    EXPECT_EQ(got.audio_bitrate_kbps, c.expected.audio_bitrate_kbps);
    EXPECT_EQ(got.output_width, c.expected.output_width);
    EXPECT_EQ(got.output_height, c.expected.output_height);
    EXPECT_EQ(got.frames_per_second, c.expected.frames_per_second);
  }
}

// Follows a successful start all the way: the fake returns `started`, the handler converts it into
// the reply, and one info record is written.
TEST_F(OutputHandlers, StartsAnswerTheOutputAndLogIt) {
  struct Case {
    const char* name;
    OutputInfo started;
    Invoke invoke;
    // Selects the output from the response kind that belongs to the row. The lambdas in the table
    // spell out a reference return; without it they would return a copy, and the reference handed
    // on by std::function would dangle.
    std::function<const pb::OutputInfo&(const pb::Response&)> pick;
    const char* event;
    const char* message;
    nlohmann::ordered_json fields;
  };
  // The fields are compared as a whole, so an additional one fails too: the recording's file path
  // and the stream key must not appear there. Only the stream logs a destination.
  const std::vector<Case> cases = {
      {"recording", Started(1, 2, "/home/u/Videos/recording-1.mp4"),
       Call<pb::StartRecordingRequest>(&ControlDispatcher::HandleStartRecording),
       [](const pb::Response& r) -> const auto& { return r.start_recording().output(); },
       "start_recording", "A recording was started", {{"output_id", "o-1"}}},
      // The reply keeps the URL as given; the log drops its user-info and query.
      {"stream", Started(2, 1, "rtmp://u:pw@ingest.example/live?token=t0k"),
       Call<pb::StartStreamRequest>(&ControlDispatcher::HandleStartStream,
                                    [](pb::StartStreamRequest& r) {
                                      // The reply's destination comes from the `started` value
                                      // above, not from this request; both hold the same text so
                                      // that the row resembles a real start.
                                      r.set_server_url("rtmp://u:pw@ingest.example/live?token=t0k");
                                      r.set_stream_key("sk_live_0123456789");
                                    }),
       [](const pb::Response& r) -> const auto& { return r.start_stream().output(); },
       "start_stream", "A live stream was started",
       {{"output_id", "o-2"}, {"destination", "rtmp://ingest.example/live"}}},
      {"replay buffer", Started(3, 2, ""),
       Call<pb::StartReplayBufferRequest>(
           &ControlDispatcher::HandleStartReplayBuffer,
           [](pb::StartReplayBufferRequest& r) { r.set_seconds(0); }),
       [](const pb::Response& r) -> const auto& { return r.start_replay_buffer().output(); },
       "start_replay_buffer", "The replay buffer was started", {{"output_id", "o-3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that the count of one record below refers to this start
    // alone.
    LogCapture log;
    output_.started = c.started;
    const DispatchResult result = c.invoke(dispatcher_);
    ASSERT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK);
    const pb::OutputInfo& out = c.pick(result.reply.response());
    EXPECT_EQ(out.output_id(), c.started.output_id);
    EXPECT_EQ(static_cast<std::uint32_t>(out.kind()), c.started.kind);
    EXPECT_EQ(static_cast<std::uint32_t>(out.state()), c.started.state);
    EXPECT_EQ(out.destination(), c.started.destination);
    EXPECT_EQ(out.settings().bitrate_kbps(), c.started.settings.bitrate_kbps);
    // Started leaves the statistics at their defaults; the message must be present in the reply
    // even so.
    EXPECT_TRUE(out.has_stats());
    const auto records = log.Events(c.event);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["message"], c.message);
    EXPECT_EQ(records[0]["fields"], c.fields);
  }
}

// Covers both requests that carry a key, each once with success and once with a refusal, because
// the key needs protection as soon as it has been received, whatever the outcome.
TEST_F(OutputHandlers, StreamKeyIsRegisteredBeforeTheCallAndNeverEchoed) {
  struct Case {
    const char* name;
    std::string key;
    bool fail;
    bool measure;
  };
  // Each row has its own key. The redactor keeps earlier ones, so a repeated key would already be
  // registered and fail the assertion at the start of the loop.
  const std::vector<Case> cases = {
      {"stream that starts", "sk_live_started_0001", false, false},
      {"stream refused behind the interface", "sk_live_refused_0002", true, false},
      {"upload measurement", "sk_live_measured_0003", false, true},
      {"refused upload measurement", "sk_live_measured_0004", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_FALSE(IsRegisteredSecret(c.key));
    output_.errors.clear();
    if (c.fail) output_.errors = {{c.measure ? "MeasureUpload" : "StartStream",
                                   Error("output.url", "Only rtmp:// URLs are supported")}};
    bool registered_at_call = false;
    output_.started = Started(2, 1, "rtmp://ingest.example/live");
    // Runs inside the fake's call, which is the moment that matters: a controller may log or fail
    // with the key in its text, so registering it afterwards would be too late. The hook refers to
    // locals of this pass, so each pass installs a new one before it invokes the handler.
    output_.on_call = [&](std::string_view) { registered_at_call = IsRegisteredSecret(c.key); };
    const auto invoke = [&] {
      if (c.measure) {
        pb::MeasureUploadRequest r;
        r.set_server_url("rtmp://ingest.example/live");
        r.set_stream_key(c.key);
        return dispatcher_.HandleMeasureUpload(RequestEnvelope(), r);
      }
      pb::StartStreamRequest r;
      r.set_server_url("rtmp://ingest.example/live");
      r.set_stream_key(c.key);
      return dispatcher_.HandleStartStream(RequestEnvelope(), r);
    };
    output_.calls.clear();
    const DispatchResult result = invoke();
    // The flag starts as false, so this also fails when the handler never reaches the controller.
    EXPECT_TRUE(registered_at_call) << "the key reached the controller before it was a secret";
    // Searches the serialised bytes instead of single fields, so the key is found wherever in the
    // reply it might sit, error message included.
    std::string wire;
    ASSERT_TRUE(result.reply.SerializeToString(&wire));
    EXPECT_EQ(wire.find(c.key), std::string::npos) << "the key is echoed in the reply";
    // Writes the key on purpose. The record has to come out masked, which shows that the
    // registration lasts beyond the call, after a refusal too.
    LogInfo("test", "quote", "The key was " + c.key);
    for (const auto& record : log.Records()) {
      EXPECT_EQ(record.dump().find(c.key), std::string::npos) << record.dump();
    }
  }
}

// A crash dump holds process memory: the key must be scrubbed from it like any other secret. In a
// fresh process, since installing the reporter changes signal handling.
TEST_F(OutputHandlers, StreamKeyIsScrubbedFromCrashDumps) {
  // In this style the child process starts the test binary again and runs this test up to the
  // death statement, instead of continuing from a bare fork. The fixture and the local variables
  // are therefore built again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string key = "sk_live_crash_0123456789";
  // The process id keeps test runs at the same time apart. As the child evaluates this line again,
  // its folder differs from the parent's.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("quarnelo-key-dump-" + std::to_string(::getpid()));
  // The child reports through its exit status: 2 when the reporter could not be installed, 1 when
  // scrubbing failed or the key is still in the file, 0 when it is gone. _Exit runs no
  // destructors, so the child has to delete its folder before that call.
  EXPECT_EXIT(
      {
        if (CrashReporter::Instance().Install(folder, "engine").failed()) std::_Exit(2);
        pb::StartStreamRequest r;
        r.set_server_url("rtmp://ingest.example/live");
        r.set_stream_key(key);
        (void)dispatcher_.HandleStartStream(RequestEnvelope(), r);
        const std::filesystem::path dump = folder / "memory.dmp";
        std::ofstream(dump, std::ios::binary) << "before " << key << " after";
        const bool scrubbed = CrashReporter::Instance().ScrubDump(dump);
        std::ifstream in(dump, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The child's folder is named after its own pid: the parent cannot remove it.
        std::filesystem::remove_all(folder);
        std::_Exit(scrubbed && bytes.find(key) == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Does no harm when the folder does not exist: remove_all then removes nothing and reports no
  // error.
  std::filesystem::remove_all(folder);
}

// Asking to stop an output that is not running is an ordinary answer: with `false` from the
// controller the reply is still a success and carries that result in its `stopped` field.
TEST_F(OutputHandlers, StopOutputAnswersTheResultWithoutError) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped);
    output_.stop_result = stopped;
    output_.calls.clear();
    // Call only builds the Invoke; the trailing parentheses run it against the fixture's
    // dispatcher. The id is passed on unchanged, as the recorded call shows.
    const DispatchResult result = Call<pb::StopOutputRequest>(
        &ControlDispatcher::HandleStopOutput,
        [](pb::StopOutputRequest& r) { r.set_output_id("o-x"); })(dispatcher_);
    ExpectSuccessReply(result, pb::Response::kStopOutput);
    EXPECT_EQ(result.reply.response().stop_output().stopped(), stopped);
    EXPECT_EQ(output_.calls, Calls{"StopOutput(\"o-x\")"});
  }
}

TEST_F(OutputHandlers, GetOutputsKeepsTheControllersOrder) {
  // With nothing running the reply must still select the get_outputs kind, so that a client can
  // tell an empty list from a missing answer.
  const DispatchResult empty = Call(&ControlDispatcher::HandleGetOutputs)(dispatcher_);
  ExpectSuccessReply(empty, pb::Response::kGetOutputs);
  EXPECT_EQ(empty.reply.response().get_outputs().outputs_size(), 0);

  // The kinds are in the order 3, 1, 2, so a handler that sorted by kind or id would fail. The
  // states 5 and 6 must come out as STOPPED and FAILED.
  output_.outputs = {Started(3, 2, ""), Started(1, 5, "/r.mp4"), Started(2, 6, "rtmp://x")};
  const DispatchResult result = Call(&ControlDispatcher::HandleGetOutputs)(dispatcher_);
  const auto& outputs = result.reply.response().get_outputs().outputs();
  ASSERT_EQ(outputs.size(), 3);
  EXPECT_EQ(outputs[0].output_id(), "o-3");
  EXPECT_EQ(outputs[1].state(), pb::OUTPUT_STATE_STOPPED);
  EXPECT_EQ(outputs[2].state(), pb::OUTPUT_STATE_FAILED);
}

TEST_F(OutputHandlers, SaveReplayAnswersAndLogsTheFileName) {
  LogCapture log;
  const DispatchResult result = Call(&ControlDispatcher::HandleSaveReplay)(dispatcher_);
  ExpectSuccessReply(result, pb::Response::kSaveReplay);
  // The request names no file, which the recorded call shows as an empty string. The name in the
  // reply is therefore the fake's preset result, not an echo of the request.
  EXPECT_EQ(result.reply.response().save_replay().file_name(), "replay-20260101-120000.mp4");
  EXPECT_EQ(output_.calls, Calls{"SaveReplay(\"\")"});
  const auto records = log.Events("save_replay");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["message"], "A replay was saved");
  EXPECT_EQ(records[0]["fields"],
            nlohmann::ordered_json({{"file", "replay-20260101-120000.mp4"}}));
}

TEST_F(OutputHandlers, SavedFileNameIsMadeValidUtf8) {
  // The byte 0xFF cannot occur in UTF-8, but a protobuf string field must hold valid UTF-8. The
  // dot after it also ends the hex escape, which would otherwise swallow following hex digits.
  output_.saved_file = "replay-\xFF.mp4";
  const DispatchResult result = Call(&ControlDispatcher::HandleSaveReplay)(dispatcher_);
  ExpectSuccessReply(result, pb::Response::kSaveReplay);
  // The one bad byte becomes U+FFFD, encoded as the three bytes EF BF BD; the text around it is
  // kept.
  EXPECT_EQ(result.reply.response().save_replay().file_name(), "replay-\xEF\xBF\xBD.mp4");
}

TEST_F(OutputHandlers, MeasureUploadAnswersTheMeasurementAndLogsRateAndDuration) {
  LogCapture log;
  // The figures are passed on, not recomputed: 7,380,000 bytes in 5004 ms would give about 11,799
  // kbps, while the reply must say 11800.
  output_.measurement = UploadMeasurement{11800, 5004, 7380000};
  const DispatchResult result = Call(&ControlDispatcher::HandleMeasureUpload)(dispatcher_);
  ExpectSuccessReply(result, pb::Response::kMeasureUpload);
  const pb::MeasureUploadResponse& out = result.reply.response().measure_upload();
  EXPECT_EQ(out.upload_kbps(), 11800U);
  EXPECT_EQ(out.duration_ms(), 5004U);
  EXPECT_EQ(out.bytes_sent(), 7380000U);
  const auto records = log.Events("measure_upload");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["message"], "An ingest upload measurement completed");
  // The comparison is exact, so the number of bytes sent belongs to the reply but not to the log
  // record.
  EXPECT_EQ(records[0]["fields"],
            nlohmann::ordered_json({{"upload_kbps", 11800}, {"duration_ms", 5004}}));
}

}  // namespace
}  // namespace quarnelo::ipc
