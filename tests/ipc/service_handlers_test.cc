// Virtual camera, safe indicator and remote-control handlers over recording fakes: missing
// controllers, refusal codes, the remote-control port range, and the state records passed back.

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
using namespace quarnelo::testing;

// Tests the dispatcher's virtual camera, safe indicator and remote control handlers against fake
// controllers. The fixture plugs three fakes into one dispatcher; a test sets the state, settings
// or errors a fake will answer with, calls a handler with a protobuf request, then checks the
// reply and often the list of calls the fake recorded. GoogleTest builds a new fixture for each
// TEST_F, so recorded calls and injected errors do not leak between tests, though they do pile up
// within one. The dispatcher is given the addresses of the fakes, so they must stay alive while
// handlers run.
class ServiceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.SetVirtualCameraController(&camera_);
    dispatcher_.SetSafeIndicatorController(&indicator_);
    dispatcher_.SetRemoteControlController(&remote_);
    camera_.state = VirtualCameraState{true, true, false, "", 1920, 1080, 30, "Zorvi Quarnelo"};
    indicator_.state = SafeIndicatorState{true, false, true, false, false, true, ""};
  }
  // Sends one set request through the dispatcher. Remote hosts are always refused here, so a test
  // varies only the port, the enabled flag and password regeneration; a plain SetRemote(4455) asks
  // for an enabled server that keeps its password.
  DispatchResult SetRemote(std::uint32_t port, bool enabled = true, bool regenerate = false) {
    pb::SetRemoteControlRequest request;
    request.set_enabled(enabled);
    request.set_port(port);
    request.set_allow_remote_hosts(false);
    request.set_regenerate_password(regenerate);
    return dispatcher_.HandleSetRemoteControl(RequestEnvelope(), request);
  }
  ControlDispatcher dispatcher_ = MakeDispatcher();
  FakeVirtualCameraController camera_;
  FakeSafeIndicatorController indicator_;
  FakeRemoteControlController remote_;
};

// Uses TEST rather than TEST_F, so no controller is ever attached. Each handler must answer
// INVALID_ARGUMENT with its subsystem's message instead of reaching for a controller. The last
// case fixes the order of checks: the missing controller is reported before the port range is
// looked at.
TEST(ServiceHandlersWithoutControllers, EveryHandlerNamesTheMissingService) {
  constexpr const char* kCamera = "This engine has no virtual camera subsystem";
  constexpr const char* kIndicator = "This engine has no safe indicator subsystem";
  constexpr const char* kRemote = "This engine has no control channel";
  const std::vector<std::tuple<const char*, Invoke, const char*>> cases = {
      {"get_virtual_camera", Call(&ControlDispatcher::HandleGetVirtualCamera), kCamera},
      {"start_virtual_camera", Call(&ControlDispatcher::HandleStartVirtualCamera), kCamera},
      {"stop_virtual_camera", Call(&ControlDispatcher::HandleStopVirtualCamera), kCamera},
      {"get_safe_indicator", Call(&ControlDispatcher::HandleGetSafeIndicator), kIndicator},
      {"set_safe_indicator", Call(&ControlDispatcher::HandleSetSafeIndicator), kIndicator},
      {"get_remote_control", Call(&ControlDispatcher::HandleGetRemoteControl), kRemote},
      {"set_remote_control with a bad port: the missing controller comes first",
       Call(&ControlDispatcher::HandleSetRemoteControl), kRemote},
  };
  ControlDispatcher dispatcher = MakeDispatcher();
  // Capturing starts before the first handler call, so a log record from any case would be counted
  // at the end.
  LogCapture log;
  for (const auto& [name, invoke, message] : cases) {
    SCOPED_TRACE(name);
    ExpectErrorReply(invoke(dispatcher), pb::ERROR_CODE_INVALID_ARGUMENT, message);
  }
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

// --- Virtual camera ---

TEST_F(ServiceHandlers, VirtualCameraRepliesCarryTheState) {
  const DispatchResult get =
      dispatcher_.HandleGetVirtualCamera(RequestEnvelope(), pb::GetVirtualCameraRequest());
  ExpectSuccessReply(get, pb::Response::kGetVirtualCamera);
  EXPECT_FALSE(get.reply.response().get_virtual_camera().state().running());
  EXPECT_EQ(get.reply.response().get_virtual_camera().state().display_name(), "Zorvi Quarnelo");

  const DispatchResult start =
      dispatcher_.HandleStartVirtualCamera(RequestEnvelope(), pb::StartVirtualCameraRequest());
  ExpectSuccessReply(start, pb::Response::kStartVirtualCamera);
  EXPECT_TRUE(start.reply.response().start_virtual_camera().state().running());

  // Starting a camera that is already running is a success, not an error, and it still reaches the
  // controller: the call list below holds StartVirtualCamera() twice.
  const DispatchResult again =
      dispatcher_.HandleStartVirtualCamera(RequestEnvelope(), pb::StartVirtualCameraRequest());
  ExpectSuccessReply(again, pb::Response::kStartVirtualCamera);
  EXPECT_TRUE(again.reply.response().start_virtual_camera().state().running());

  // Plants an old error so that the empty last_error expected after the stop proves it was
  // cleared; without this line the field would be empty from SetUp anyway.
  camera_.state.last_error = "The program canvas is not running";
  const DispatchResult stop =
      dispatcher_.HandleStopVirtualCamera(RequestEnvelope(), pb::StopVirtualCameraRequest());
  ExpectSuccessReply(stop, pb::Response::kStopVirtualCamera);
  EXPECT_FALSE(stop.reply.response().stop_virtual_camera().state().running());
  EXPECT_EQ(stop.reply.response().stop_virtual_camera().state().last_error(), "");
  EXPECT_EQ(camera_.calls, (Calls{"GetVirtualCamera()", "StartVirtualCamera()",
                                  "StartVirtualCamera()", "StopVirtualCamera()"}));
}

TEST_F(ServiceHandlers, VirtualCameraRefusalsAreInvalidArgumentWithTheMessage) {
  const std::vector<Error> cases = {
      Error("virtual_camera.not_registered",
            "The virtual camera component is not installed; reinstall Zorvi Quarnelo"),
      Error("virtual_camera.no_canvas", "The program canvas is not running"),
  };
  for (const Error& error : cases) {
    SCOPED_TRACE(error.code);
    // Assigning replaces the whole set of injected errors, so each pass sees only its own. The two
    // error codes differ, yet both must become INVALID_ARGUMENT, and only the message tells the
    // client which refusal it was.
    camera_.errors = {{"StartVirtualCamera", error}};
    ExpectErrorReply(
        dispatcher_.HandleStartVirtualCamera(RequestEnvelope(), pb::StartVirtualCameraRequest()),
        pb::ERROR_CODE_INVALID_ARGUMENT, error.message);
  }
}

// --- Safe indicator ---

TEST_F(ServiceHandlers, SafeIndicatorRepliesCarryTheState) {
  const DispatchResult get =
      dispatcher_.HandleGetSafeIndicator(RequestEnvelope(), pb::GetSafeIndicatorRequest());
  ExpectSuccessReply(get, pb::Response::kGetSafeIndicator);
  EXPECT_FALSE(get.reply.response().get_safe_indicator().state().enabled());
  EXPECT_TRUE(get.reply.response().get_safe_indicator().state().streaming());

  pb::SetSafeIndicatorRequest on;
  on.set_enabled(true);
  const DispatchResult set = dispatcher_.HandleSetSafeIndicator(RequestEnvelope(), on);
  ExpectSuccessReply(set, pb::Response::kSetSafeIndicator);
  EXPECT_TRUE(set.reply.response().set_safe_indicator().state().enabled());
  EXPECT_TRUE(set.reply.response().set_safe_indicator().state().affinity_protected());
  EXPECT_EQ(indicator_.calls, (Calls{"GetSafeIndicator()", "SetSafeIndicator(true)"}));
}

// A storage failure is not the caller's mistake, so db.write maps to INTERNAL, unlike the
// virtual_camera errors above. The indicator must also stay off, as SetUp left it, when the write
// fails.
TEST_F(ServiceHandlers, SafeIndicatorThatCannotBeStoredIsInternal) {
  indicator_.errors = {{"SetSafeIndicator", Error("db.write", "The database is read-only")}};
  pb::SetSafeIndicatorRequest on;
  on.set_enabled(true);
  ExpectErrorReply(dispatcher_.HandleSetSafeIndicator(RequestEnvelope(), on),
                   pb::ERROR_CODE_INTERNAL, "The database is read-only");
  EXPECT_FALSE(indicator_.state.enabled);
}

// --- Remote control ---

TEST_F(ServiceHandlers, RemoteControlPortMustLieBetween1024And65535) {
  struct Case {
    std::uint32_t port;
    bool accepted;
  };
  // Both edges are tested from each side: 1023 and 1024, 65535 and 65536. The large values guard
  // against cutting the port to 16 bits before the check: 70000 would turn into 4464 and
  // 4294967295 into 65535, and both would then pass.
  const std::vector<Case> cases = {{0, false},    {80, false},   {1023, false}, {1024, true},
                                   {4455, true},  {65535, true}, {65536, false},
                                   {70000, false}, {4294967295U, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // All cases share one fake, so its record is emptied each time. Otherwise the refused 65536
    // would still see the call made for 65535 and fail the emptiness check.
    remote_.calls.clear();
    const DispatchResult result = SetRemote(c.port);
    if (c.accepted) {
      ExpectSuccessReply(result, pb::Response::kSetRemoteControl);
      EXPECT_EQ(result.reply.response().set_remote_control().settings().port(), c.port);
      EXPECT_EQ(remote_.calls,
                Calls{"SetRemoteControl(true, " + std::to_string(c.port) + ", false, false)"});
    } else {
      ExpectErrorReply(result, pb::ERROR_CODE_INVALID_ARGUMENT,
                       "Choose a port between 1024 and 65535");
      EXPECT_TRUE(remote_.calls.empty()) << "the controller is not called";
    }
  }
}

TEST_F(ServiceHandlers, RemoteControlSetAlwaysRevealsThePasswordAndReportsFailuresInside) {
  remote_.settings.last_error = "";
  const DispatchResult first = SetRemote(4455, false, false);
  ExpectSuccessReply(first, pb::Response::kSetRemoteControl);
  EXPECT_EQ(first.reply.response().set_remote_control().settings().password(),
            "c2DtjyQ7MPLvo9N8")
      << "a password is made even for a disabled server that has none";

  // The request itself succeeds even though the server could not listen. The failure travels in
  // last_error inside the returned settings, so a client has to read that field as well as the
  // reply kind.
  remote_.settings.last_error = "Address already in use";
  const DispatchResult second = SetRemote(4455);
  ExpectSuccessReply(second, pb::Response::kSetRemoteControl);
  EXPECT_EQ(second.reply.response().set_remote_control().settings().last_error(),
            "Address already in use");
}

// Without the reveal flag the password comes back as an empty string in a successful reply, while
// the other settings are still filled in. The port and the disabled flag are the fake's initial
// values, since only the password is set here.
TEST_F(ServiceHandlers, RemoteControlGetPassesTheRevealFlag) {
  remote_.settings.password = "c2DtjyQ7MPLvo9N8";
  for (bool reveal : {false, true}) {
    SCOPED_TRACE(reveal);
    pb::GetRemoteControlRequest request;
    request.set_reveal_password(reveal);
    const DispatchResult result = dispatcher_.HandleGetRemoteControl(RequestEnvelope(), request);
    ExpectSuccessReply(result, pb::Response::kGetRemoteControl);
    const pb::RemoteControlSettings& out = result.reply.response().get_remote_control().settings();
    EXPECT_EQ(out.password(), reveal ? "c2DtjyQ7MPLvo9N8" : "");
    EXPECT_EQ(out.port(), 4455U);
    EXPECT_FALSE(out.enabled());
  }
  // The calls are not cleared between passes, so both appear in order and show that the flag
  // reached the controller unchanged.
  EXPECT_EQ(remote_.calls, (Calls{"GetRemoteControl(false)", "GetRemoteControl(true)"}));
}

// Runs handlers only for their log output, so the replies are dropped. Port 80 is refused and 5000
// accepted, which covers both outcomes of the range check.
TEST_F(ServiceHandlers, NoServiceHandlerLogs) {
  LogCapture log;
  (void)dispatcher_.HandleGetVirtualCamera(RequestEnvelope(), pb::GetVirtualCameraRequest());
  (void)dispatcher_.HandleStartVirtualCamera(RequestEnvelope(), pb::StartVirtualCameraRequest());
  (void)dispatcher_.HandleGetSafeIndicator(RequestEnvelope(), pb::GetSafeIndicatorRequest());
  (void)SetRemote(80);
  (void)SetRemote(5000);
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

}  // namespace
}  // namespace quarnelo::ipc
