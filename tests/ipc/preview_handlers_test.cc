// Preview handlers over a recording fake of the preview controller: numbers passed as sent, the
// hidden start failure, the background read back, and the records logged.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
using namespace quarnelo::testing;

// Attaches one fake controller to one dispatcher. GoogleTest builds a new fixture for each test,
// so recorded calls and planted errors don't leak between tests, but they do carry over between
// the cases looped inside one test.
class PreviewHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.SetPreviewController(&preview_);
    // These values differ from the sizes the tests send, so a reply holding them must come from
    // the controller's session and not from an echo of the request. The last two, 0 and 1, come
    // back as the producer and consumer mutex keys.
    preview_.session = PreviewSessionInfo{"p-1", "ZorviQuarnelo.preview.p-1",
                                          "ZorviQuarnelo.studio.p-1", 1920, 1080, 60, 0, 1};
  }
  DispatchResult Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    pb::StartPreviewRequest request;
    request.set_width(width);
    request.set_height(height);
    request.set_frames_per_second(fps);
    return dispatcher_.HandleStartPreview(RequestEnvelope(), request);
  }
  ControlDispatcher dispatcher_ = MakeDispatcher();
  FakePreviewController preview_;
};

// Uses plain TEST with its own dispatcher, because the fixture's SetUp would attach a controller
// and the missing-subsystem path would not be reached.
TEST(PreviewHandlersWithoutController, EveryHandlerNamesTheMissingSubsystem) {
  ControlDispatcher dispatcher = MakeDispatcher();
  LogCapture log;
  const std::vector<std::pair<const char*, Invoke>> cases = {
      {"start_preview", Call(&ControlDispatcher::HandleStartPreview)},
      {"stop_preview", Call(&ControlDispatcher::HandleStopPreview)},
      {"set_canvas_background", Call(&ControlDispatcher::HandleSetCanvasBackground)},
  };
  for (const auto& [name, invoke] : cases) {
    SCOPED_TRACE(name);
    ExpectErrorReply(invoke(dispatcher), pb::ERROR_CODE_INVALID_ARGUMENT,
                     "This engine has no preview subsystem");
  }
  // The capture spans all three handlers, so this one check proves that none of them logged a
  // dispatcher record while refusing.
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

TEST_F(PreviewHandlers, StartPassesTheNumbersAsSentAndAnswersTheSession) {
  struct Case {
    const char* name;
    std::uint32_t width, height, fps;
    std::string expected_call;
  };
  const std::vector<Case> cases = {
      {"zeros ask for the renderer's defaults", 0, 0, 0, "StartPreview(0, 0, 0)"},
      {"explicit size", 1280, 720, 30, "StartPreview(1280, 720, 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The fake outlives each case; without this the second comparison would also see the first
    // case's StartPreview call.
    preview_.calls.clear();
    const DispatchResult result = Start(c.width, c.height, c.fps);
    ExpectSuccessReply(result, pb::Response::kStartPreview);
    EXPECT_EQ(preview_.calls, Calls{c.expected_call});
    const pb::StartPreviewResponse& out = result.reply.response().start_preview();
    EXPECT_EQ(out.preview_session_id(), "p-1");
    EXPECT_EQ(out.shared_texture_name(), "ZorviQuarnelo.preview.p-1");
    EXPECT_EQ(out.studio_shared_texture_name(), "ZorviQuarnelo.studio.p-1");
    // The request never asks for 1920: the cases send 0 and 1280, yet both must answer the size
    // the session really has.
    EXPECT_EQ(out.width(), 1920U);
    EXPECT_EQ(out.height(), 1080U);
    EXPECT_EQ(out.frames_per_second(), 60U);
    EXPECT_EQ(out.pixel_format(), pb::PREVIEW_PIXEL_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(out.producer_mutex_key(), 0U);
    EXPECT_EQ(out.consumer_mutex_key(), 1U);
    const auto records = log.Events("start_preview_accepted");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["message"], "A preview session started");
    // An ordered_json object compares its keys in sequence, so reordering the logged fields fails
    // here just as a changed value does.
    EXPECT_EQ(records[0]["fields"],
              nlohmann::ordered_json(
                  {{"session_id", "p-1"}, {"width", 1920}, {"height", 1080}, {"fps", 60}}));
  }
}

// The client gets the same fixed text whatever went wrong, while the log record carries only the
// specific error code. The controller's own message reaches neither of them.
TEST_F(PreviewHandlers, StartFailureIsInternalWithAFixedTextAndLogsTheCode) {
  const std::vector<std::pair<const char*, Error>> cases = {
      {"size out of range",
       Error("render.invalid_config", "The requested preview size is not supported")},
      {"device", Error("render.device", "No rendering device", 19)},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    // Assigning the whole map replaces the previous case's error. This planted error decides the
    // outcome, as both cases send the same three numbers.
    preview_.errors = {{"StartPreview", error}};
    ExpectErrorReply(Start(15, 4097, 241), pb::ERROR_CODE_INTERNAL,
                     "The preview session could not be started");
    const auto records = log.Events("start_preview_failed");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["message"], "A preview session could not start");
    EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"error_code", error.code}}));
  }
}

// A stop that matches nothing is still a success reply, with stopped set to false. An empty
// identifier is handed to the controller unchanged instead of being rejected.
TEST_F(PreviewHandlers, StopPassesTheIdentifierAndLogsTheResult) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"p-1", true}, {"p-old", false}};
  for (const auto& [id, stopped] : cases) {
    SCOPED_TRACE(id);
    LogCapture log;
    preview_.calls.clear();
    preview_.stop_result = stopped;
    pb::StopPreviewRequest request;
    request.set_preview_session_id(id);
    const DispatchResult result = dispatcher_.HandleStopPreview(RequestEnvelope(), request);
    ExpectSuccessReply(result, pb::Response::kStopPreview);
    EXPECT_EQ(result.reply.response().stop_preview().stopped(), stopped);
    EXPECT_EQ(preview_.calls, Calls{"StopPreview(\"" + id + "\")"});
    const auto records = log.Events("stop_preview");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["message"], "A preview stop request was served");
    EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"stopped", stopped}}));
  }
}

// The setter receives the number as sent, top byte included, and the reply carries only the low 24
// bits: 0x12345678 is recorded as SetCanvasBackground(305419896) and answered as 0x345678.
TEST_F(PreviewHandlers, BackgroundAnswersTheColourInForce) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0x12345678U, 0x345678U}, {0x00FF8800U, 0xFF8800U}, {0U, 0U}, {0xFFFFFFFFU, 0xFFFFFFU}};
  for (const auto& [sent, answered] : cases) {
    SCOPED_TRACE(sent);
    preview_.calls.clear();
    pb::SetCanvasBackgroundRequest request;
    request.set_rgb(sent);
    const DispatchResult result = dispatcher_.HandleSetCanvasBackground(RequestEnvelope(), request);
    ExpectSuccessReply(result, pb::Response::kSetCanvasBackground);
    EXPECT_EQ(result.reply.response().set_canvas_background().rgb(), answered);
    // The read must follow the write, or the reply would show the earlier colour. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(preview_.calls, (Calls{"SetCanvasBackground(" + std::to_string(sent) + ")",
                                     "GetCanvasBackground()"}));
  }
}

}  // namespace
}  // namespace quarnelo::ipc
