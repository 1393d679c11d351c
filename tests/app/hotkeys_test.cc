// The three remote hotkeys over a recording fake of the output interface: which output a stop
// picks, what each answers, and that nothing is called when nothing fits.
#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_controllers.h"

namespace quarnelo {
namespace {

using testing::FakeOutputController;

// Sets just the three fields the stop cases vary and leaves the rest of OutputInfo at its
// defaults, so Output("r2", 1, 2) reads as an active recording called r2.
ipc::OutputInfo Output(std::string id, std::uint32_t kind, std::uint32_t state) {
  ipc::OutputInfo info;
  info.output_id = std::move(id);
  info.kind = kind;
  info.state = state;
  return info;
}

// Kinds: 1 recording, 2 RTMP, 3 replay buffer. States: 2 active, 5 stopped, 6 failed.
TEST(HotkeysTest, StopsPickTheFirstLiveOutputOfTheirKind) {
  using Hotkey = std::function<bool(ipc::OutputController*)>;
  const Hotkey stop_recording = StopRecordingHotkey;
  const Hotkey stop_streaming = StopStreamingHotkey;
  struct Case {
    std::string name;
    Hotkey hotkey;
    std::vector<ipc::OutputInfo> outputs;
    // What the fake is set to answer to a stop. It is true in the cases where no stop is expected,
    // so the false expected there has to come from the hotkey and not from the fake.
    bool stop_result;
    // The exact calls in order: a lone GetOutputs() means the list was read and no stop was sent.
    std::vector<std::string> calls;
    bool answer;
  };
  // List order matters. A live output wins even behind a failed one: with r1 failed, s1 a stream
  // and r2 in state 1, r2 is stopped. Without a live one, the first failed output of the kind is
  // stopped: r1 stopped, r2 and r3 failed gives r2. Outputs in state 5 and outputs of another kind
  // are passed over.
  const Case cases[] = {
      {"first recording stopped, second live", stop_recording,
       {Output("r1", 1, 5), Output("r2", 1, 2)}, true,
       {"GetOutputs()", "StopOutput(\"r2\")"}, true},
      {"failed recording listed before a live one", stop_recording,
       {Output("r1", 1, 6), Output("s1", 2, 2), Output("r2", 1, 1)}, true,
       {"GetOutputs()", "StopOutput(\"r2\")"}, true},
      {"only a failed recording", stop_recording,
       {Output("r1", 1, 5), Output("r2", 1, 6), Output("r3", 1, 6)}, true,
       {"GetOutputs()", "StopOutput(\"r2\")"}, true},
      {"the stop's answer is the hotkey's", stop_recording, {Output("r1", 1, 2)}, false,
       {"GetOutputs()", "StopOutput(\"r1\")"}, false},
      {"no recording at all", stop_recording, {Output("s1", 2, 2), Output("b1", 3, 2)}, true,
       {"GetOutputs()"}, false},
      {"every recording stopped", stop_recording, {Output("r1", 1, 5)}, true, {"GetOutputs()"},
       false},
      {"no stream", stop_streaming, {Output("r1", 1, 2)}, true, {"GetOutputs()"}, false},
      {"stream behind a failed one", stop_streaming,
       {Output("s1", 2, 6), Output("r1", 1, 2), Output("s2", 2, 3)}, true,
       {"GetOutputs()", "StopOutput(\"s2\")"}, true},
      {"nothing listed", stop_streaming, {}, true, {"GetOutputs()"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the recorded calls of one case cannot leak into the next.
    FakeOutputController outputs;
    outputs.outputs = c.outputs;
    outputs.stop_result = c.stop_result;
    EXPECT_EQ(c.hotkey(&outputs), c.answer);
    EXPECT_EQ(outputs.calls, c.calls);
  }
}

TEST(HotkeysTest, StartRecordingAsksForTheDefaults) {
  FakeOutputController outputs;
  outputs.last_settings.bitrate_kbps = 99;  // proves the hotkey's settings replaced it
  EXPECT_TRUE(StartRecordingHotkey(&outputs));
  EXPECT_EQ(outputs.calls, std::vector<std::string>{"StartRecording(\"\")"});
  const ipc::EncoderSettings& s = outputs.last_settings;
  EXPECT_EQ(s.encoder_id, "");
  // Zero in every number, like the empty encoder id, means the hotkey asks for nothing specific.
  const std::uint32_t numbers[] = {s.codec, s.bitrate_kbps, s.rate_control,
                                   s.keyframe_interval_seconds, s.audio_bitrate_kbps,
                                   s.output_width, s.output_height, s.frames_per_second};
  for (std::uint32_t number : numbers) EXPECT_EQ(number, 0u);

  // A refused start (no canvas yet, for example) answers false.
  outputs.errors["StartRecording"] = Error("output.no_canvas", "No canvas");
  EXPECT_FALSE(StartRecordingHotkey(&outputs));
}

TEST(HotkeysTest, WithoutAnOutputSideEveryHotkeyAnswersFalse) {
  // A null controller must be caught before any call is made through it.
  EXPECT_FALSE(StartRecordingHotkey(nullptr));
  EXPECT_FALSE(StopRecordingHotkey(nullptr));
  EXPECT_FALSE(StopStreamingHotkey(nullptr));
}

}  // namespace
}  // namespace quarnelo
