/*
 * Feeds in-memory request envelopes to a ControlDispatcher and checks three results: the reply
 * envelope, the flags in DispatchResult, and the SessionState that Handle changes through a
 * reference. A hello has to be accepted before a ping is answered, so many tests take their
 * session from Handshaken() and then send the request under test. The fixture shares one signal,
 * one lifecycle and one dispatcher between its helpers. An accepted shutdown request leaves the
 * signal alone and is passed on through the result, so tests that need the shutting-down state
 * raise the signal themselves. Table-driven tests also cover the log records and the static
 * builders of error replies.
 */
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>

#include "core/lifecycle.h"
#include "core/crypto.h"
#include "core/shutdown_signal.h"
#include "ipc/envelope.h"
#include "ipc/handler_test_support.h"
#include "support/test_client.h"

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;

// The dispatcher under test is built with this workspace and Hello() presents it, so the two agree
// by default. Mismatch cases use another string of 32 characters, which means that the content and
// not the length causes the refusal.
constexpr std::string_view kWorkspace = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kInstance = "11111111-2222-4333-8444-555555555555";

// Byte i is i * 7 + 1, giving 1, 8, 15 and so on up to 218 for i = 31. No value exceeds 255, so
// the cast loses nothing and all 32 bytes differ. The result is the same on each call, which lets
// the dispatcher's token and the one in Hello() match without shared state.
std::vector<std::uint8_t> Token() {
  std::vector<std::uint8_t> token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return token;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : signal_(ShutdownSignal::Create().value()),
        lifecycle_("0.1.0", 1, 19, std::string(kInstance), std::string(kWorkspace),
                   CurrentProcessIdentity().value()),
        dispatcher_(&lifecycle_, signal_.get(), Token(), std::string(kWorkspace), 1, 19) {}

  // Sets the id and the payload only. The dispatcher returns the id as the reply's correlation_id,
  // so a test that checks the correlation passes an id of its own.
  static pb::Envelope Request(const pb::Request& request, std::string id = "req-1") {
    pb::Envelope envelope;
    envelope.set_message_id(std::move(id));
    *envelope.mutable_request() = request;
    return envelope;
  }

  // These options are accepted as they stand. Refusal tests start from them and spoil single
  // fields, which ties the error they get to the field they changed.
  static test::HelloOptions Hello() {
    test::HelloOptions hello;
    hello.workspace_id = std::string(kWorkspace);
    hello.session_token = Token();
    return hello;
  }

  // Runs a real hello through the dispatcher, so the session holds what a connected client would
  // have. A max_minor below 19 lowers the negotiated minor: 18 gives 18. The check is EXPECT
  // because the ASSERT macros need a function that returns void; a refused hello is therefore
  // reported while the test carries on with the returned session.
  SessionState Handshaken(std::uint32_t max_minor = 19) {
    SessionState session;
    test::HelloOptions hello = Hello();
    hello.max_protocol_minor = max_minor;
    const DispatchResult result = dispatcher_.Handle(Request(test::HelloRequest(hello)), session);
    EXPECT_TRUE(result.reply.response().server_hello().accepted());
    return session;
  }

  // Declaration order matters here: the dispatcher is constructed with pointers to the signal and
  // the lifecycle, so both must be built before it and destroyed after it.
  std::unique_ptr<ShutdownSignal> signal_;
  EngineLifecycle lifecycle_;
  ControlDispatcher dispatcher_;
};

// Checks the parts common to error replies, including that no error asks for a shutdown. A failed
// ASSERT leaves only this helper, so the calling test continues. Without that ASSERT, protobuf
// would hand out a default response and the later lines would compare default values.
void ExpectError(const DispatchResult& result, std::string_view id, pb::ErrorCode code,
                 std::string_view message, bool close_after) {
  EXPECT_EQ(result.reply.correlation_id(), id);
  ASSERT_TRUE(result.reply.has_response());
  EXPECT_EQ(result.reply.response().error().code(), code);
  EXPECT_EQ(result.reply.response().error().message(), message);
  EXPECT_EQ(result.close_after, close_after);
  EXPECT_FALSE(result.notify_shutdown);
}

// Pins which refusal wins when several apply: payload type, then handshake, then shutdown, then
// the needed minor version or a missing kind. For example, an envelope without payload on a
// session without handshake gets INVALID_ARGUMENT, not UNAUTHENTICATED. Refusals of the first two
// gates close the connection; the later ones keep it open.
TEST_F(DispatcherTest, GatesInOrder) {
  pb::Request ping = test::PingRequest(1);
  pb::Request get_safe_indicator;
  // Calling the mutable accessor is enough to select this request kind, even though no field
  // inside it is written.
  get_safe_indicator.mutable_get_safe_indicator();
  pb::Request no_kind;
  struct Case {
    std::string_view name;
    pb::Envelope envelope;
    bool handshaken;
    std::uint32_t minor;
    bool shutting_down;
    pb::ErrorCode code;
    std::string_view message;
    bool close_after;
  };
  pb::Envelope response_payload;
  response_payload.set_message_id("r");
  response_payload.mutable_response();
  pb::Envelope event_payload;
  event_payload.set_message_id("e");
  event_payload.mutable_event();
  pb::Envelope no_payload;
  no_payload.set_message_id("n");
  const Case cases[] = {
      {"response payload", response_payload, true, 19, false, pb::ERROR_CODE_INVALID_ARGUMENT,
       "Only requests are accepted on this channel", true},
      {"event payload", event_payload, true, 19, false, pb::ERROR_CODE_INVALID_ARGUMENT,
       "Only requests are accepted on this channel", true},
      {"no payload", no_payload, false, 0, false, pb::ERROR_CODE_INVALID_ARGUMENT,
       "Only requests are accepted on this channel", true},
      {"before the handshake", Request(ping), false, 0, false, pb::ERROR_CODE_UNAUTHENTICATED,
       "The connection must complete a handshake first", true},
      {"not handshaken beats shutting down", Request(ping), false, 0, true,
       pb::ERROR_CODE_UNAUTHENTICATED, "The connection must complete a handshake first", true},
      {"shutting down", Request(ping), true, 19, true, pb::ERROR_CODE_SHUTTING_DOWN,
       "The engine is shutting down", false},
      {"safe indicator below 1.19", Request(get_safe_indicator), true, 18, false,
       pb::ERROR_CODE_INVALID_ARGUMENT, "Safe indicator requires protocol 1.19", false},
      {"no kind", Request(no_kind), true, 19, false, pb::ERROR_CODE_INVALID_ARGUMENT,
       "Unsupported request for this protocol version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each case needs a signal of its own, since one raised for a shutting-down case would still
    // be raised for the cases after it. The dispatcher takes the signal at construction and so has
    // to be rebuilt as well.
    auto signal = ShutdownSignal::Create().value();
    if (c.shutting_down) signal->Request(kShutdownReasonUserRequest);
    ControlDispatcher dispatcher(&lifecycle_, signal.get(), Token(), std::string(kWorkspace), 1, 19);
    // The session is filled in by hand instead of through a hello, so a case can choose the
    // handshake flag and the minor directly.
    SessionState session;
    session.handshaken = c.handshaken;
    session.negotiated_minor = c.minor;
    ExpectError(dispatcher.Handle(c.envelope, session), c.envelope.message_id(), c.code, c.message,
                c.close_after);
  }
}

// An id of exactly kMaxMessageIdBytes is echoed whole; a longer one is refused with a shortened
// copy as correlation id, and the connection stays open. The straddling id has limit - 1 letters
// plus three bytes, so limit + 2 in total. A plain cut at the limit would keep the first byte of
// the character and leave invalid UTF-8 in a protobuf string, so the expected copy ends one byte
// earlier.
TEST_F(DispatcherTest, MessageIdsTooLongToEchoAreRefusedWithTheIdCut) {
  const std::string at_limit(kMaxMessageIdBytes, 'a');
  // A three-byte character straddling the limit is dropped whole.
  const std::string straddling = std::string(kMaxMessageIdBytes - 1, 'b') + "\xE2\x82\xAC";
  struct Case {
    std::string_view name;
    std::string id;
    bool refused;
    std::string correlation_id;
  };
  const Case cases[] = {
      {"at the limit", at_limit, false, at_limit},
      {"one byte over", at_limit + "a", true, at_limit},
      {"character across the limit", straddling, true, straddling.substr(0, kMaxMessageIdBytes - 1)},
      {"before the handshake too", std::string(kMaxMessageIdBytes + 1, 'c'), true,
       std::string(kMaxMessageIdBytes, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Ids starting with 'c' mark the case that runs without a handshake. It still expects the
    // length error with the connection kept open, which shows that the length is checked ahead of
    // the handshake gate.
    SessionState session = c.id[0] == 'c' ? SessionState{} : Handshaken();
    const DispatchResult result = dispatcher_.Handle(Request(test::PingRequest(3), c.id), session);
    if (c.refused) {
      ExpectError(result, c.correlation_id, pb::ERROR_CODE_INVALID_ARGUMENT,
                  "The message identifier is too long", false);
    } else {
      EXPECT_EQ(result.reply.correlation_id(), c.correlation_id);
      EXPECT_EQ(result.reply.response().ping().nonce(), 3u);
    }
  }
}

// Counterpart of the minor 18 case in GatesInOrder: 19 is the lowest minor that gets past the
// version gate.
TEST_F(DispatcherTest, SafeIndicatorAtMinor19ReachesItsHandler) {
  SessionState session = Handshaken(19);
  pb::Request request;
  request.mutable_get_safe_indicator();
  const DispatchResult result = dispatcher_.Handle(Request(request), session);
  // Only the gate's own message is ruled out. What the handler answers is left open, since the
  // fixture attaches no controller.
  EXPECT_NE(result.reply.response().error().message(), "Safe indicator requires protocol 1.19");
  EXPECT_FALSE(result.close_after);
}

// Refusals report a negotiated version too, so negotiated_minor is checked in each case. It is the
// smaller of 19 and the client's maximum once the versions fit, even if a later check fails: the
// other workspace with range 5 to 12 reports 12. When negotiation itself fails, it is the engine's
// 19.
TEST_F(DispatcherTest, HandshakeTable) {
  struct Case {
    std::string_view name;
    std::uint32_t major, min_minor, max_minor;
    std::string workspace;
    std::vector<std::uint8_t> token;
    pb::ErrorCode code;
    std::string_view message;
    std::uint32_t negotiated_minor;
  };
  std::vector<std::uint8_t> short_token = Token();
  // Drops the final byte and leaves a correct prefix of 31 bytes, which a comparison over only the
  // presented length would accept.
  short_token.pop_back();
  std::vector<std::uint8_t> last_byte_differs = Token();
  // Turns the last byte from 218 into 219. A comparison that stopped one byte early would miss it.
  last_byte_differs.back() ^= 0x01;
  const std::string ws(kWorkspace);
  const Case cases[] = {
      {"accepted", 1, 0, 30, ws, Token(), pb::ERROR_CODE_OK, "", 19},
      {"accepted at the client's maximum", 1, 5, 12, ws, Token(), pb::ERROR_CODE_OK, "", 12},
      {"client too new", 1, 20, 25, ws, Token(), pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL,
       "This engine is older than the client's minimum protocol version", 19},
      {"other major", 2, 0, 19, ws, Token(), pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL,
       "Incompatible protocol major version", 19},
      {"inverted range", 1, 12, 5, ws, Token(), pb::ERROR_CODE_INVALID_ARGUMENT,
       "The advertised protocol minor range is inverted", 19},
      {"other workspace", 1, 5, 12, "ffffffffffffffffffffffffffffffff", Token(),
       pb::ERROR_CODE_WORKSPACE_MISMATCH, "This engine serves a different workspace", 12},
      {"token of 31 bytes", 1, 0, 19, ws, short_token, pb::ERROR_CODE_UNAUTHENTICATED,
       "The session token was not accepted", 19},
      {"token differing in the last byte", 1, 0, 19, ws, last_byte_differs,
       pb::ERROR_CODE_UNAUTHENTICATED, "The session token was not accepted", 19},
      {"empty token", 1, 0, 19, ws, {}, pb::ERROR_CODE_UNAUTHENTICATED,
       "The session token was not accepted", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::HelloOptions hello = Hello();
    hello.protocol_major = c.major;
    hello.min_protocol_minor = c.min_minor;
    hello.max_protocol_minor = c.max_minor;
    hello.workspace_id = c.workspace;
    hello.session_token = c.token;
    // A new session per case, so that a handshaken flag left by an accepted hello can't hide a
    // refusal that fails to clear it.
    SessionState session;
    const DispatchResult result = dispatcher_.Handle(Request(test::HelloRequest(hello), "h-1"), session);
    const pb::Response& response = result.reply.response();
    const pb::ServerHello& server_hello = response.server_hello();
    EXPECT_EQ(result.reply.correlation_id(), "h-1");
    EXPECT_EQ(response.error().code(), c.code);
    EXPECT_EQ(response.error().message(), c.message);
    // The reply names the engine's major even to a client that asked for major 2.
    EXPECT_EQ(server_hello.negotiated().major(), 1u);
    EXPECT_EQ(server_hello.negotiated().minor(), c.negotiated_minor);
    EXPECT_EQ(server_hello.engine_version(), "0.1.0");
    EXPECT_EQ(server_hello.engine_instance_id(), kInstance);
    EXPECT_EQ(server_hello.workspace_id(), kWorkspace);
    EXPECT_EQ(server_hello.pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(result.notify_shutdown);
    const bool accepted = c.code == pb::ERROR_CODE_OK;
    EXPECT_EQ(server_hello.accepted(), accepted);
    // A refusal carries its error twice, in the response and inside the server hello. On success
    // the response has code OK while the nested error is absent.
    EXPECT_EQ(server_hello.has_error(), !accepted);
    EXPECT_EQ(result.close_after, !accepted);
    EXPECT_EQ(session.handshaken, accepted);
    if (accepted) {
      EXPECT_EQ(session.negotiated_minor, c.negotiated_minor);
      EXPECT_EQ(session.client_instance_id, "test-client");
      EXPECT_EQ(session.client_app_version, "test-shell 1.0");
    } else {
      EXPECT_EQ(server_hello.error().code(), c.code);
      EXPECT_EQ(server_hello.error().message(), c.message);
    }
  }
}

// A later hello replaces the result of an earlier one, in both directions: the first part raises
// the minor from 18 to 19, the second takes the handshake away again.
TEST_F(DispatcherTest, HandshakeIsServedAgainAndARefusalEndsTheSession) {
  SessionState session = Handshaken(18);
  EXPECT_EQ(session.negotiated_minor, 18u);
  DispatchResult again = dispatcher_.Handle(Request(test::HelloRequest(Hello())), session);
  EXPECT_TRUE(again.reply.response().server_hello().accepted());
  EXPECT_EQ(session.negotiated_minor, 19u);

  signal_->Request(kShutdownReasonUnspecified);  // a hello passes the shutdown gate
  test::HelloOptions wrong = Hello();
  wrong.session_token = {1, 2, 3};
  DispatchResult refused = dispatcher_.Handle(Request(test::HelloRequest(wrong)), session);
  // SHUTTING_DOWN here would mean that the hello was stopped at the gate and its token never
  // looked at.
  EXPECT_EQ(refused.reply.response().error().code(), pb::ERROR_CODE_UNAUTHENTICATED);
  EXPECT_TRUE(refused.close_after);
  EXPECT_FALSE(session.handshaken);
}

TEST_F(DispatcherTest, PingEchoesTheNonce) {
  SessionState session = Handshaken();
  // Zero is also the value of an unset protobuf field, and the largest 64-bit value would be
  // changed by a detour through a narrower type.
  for (std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(nonce);
    const DispatchResult result = dispatcher_.Handle(Request(test::PingRequest(nonce), "p"), session);
    EXPECT_EQ(result.reply.correlation_id(), "p");
    EXPECT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK);
    EXPECT_EQ(result.reply.response().ping().nonce(), nonce);
    // The bound lies in September 2020 when read as milliseconds. A time given in seconds would be
    // about a thousand times too small and fail.
    EXPECT_GT(result.reply.response().ping().engine_timestamp_unix_ms(), 1'600'000'000'000);
    EXPECT_FALSE(result.close_after);
  }
}

TEST_F(DispatcherTest, VersionAndStateDescribeTheEngine) {
  SessionState session = Handshaken();
  pb::Request version_request;
  version_request.mutable_get_version();
  // Copied on purpose: the DispatchResult is a temporary that dies at the end of this statement,
  // and a reference into its reply would dangle. The state below is copied for the same reason.
  const pb::GetVersionResponse version =
      dispatcher_.Handle(Request(version_request), session).reply.response().get_version();
  EXPECT_EQ(version.engine_version(), "0.1.0");
  // These are CMake's four standard build types; a build under another configuration name fails
  // here.
  const std::set<std::string> configurations = {"Debug", "Release", "RelWithDebInfo", "MinSizeRel"};
  EXPECT_TRUE(configurations.contains(version.build_configuration()))
      << version.build_configuration();
  EXPECT_EQ(version.git_commit(), "");
  EXPECT_EQ(version.target_architecture(), "x86_64-pc-linux-gnu");
  EXPECT_EQ(version.protocol().major(), 1u);
  EXPECT_EQ(version.protocol().minor(), 19u);

  pb::Request state_request;
  state_request.mutable_get_state();
  const pb::EngineState state =
      dispatcher_.Handle(Request(state_request), session).reply.response().get_state().state();
  // Nothing in this fixture calls SetState, so the lifecycle still has its initial state and
  // sequence number 1.
  EXPECT_EQ(state.lifecycle(), pb::LIFECYCLE_STATE_STARTING);
  EXPECT_EQ(state.state_sequence(), 1u);
  EXPECT_EQ(state.engine_instance_id(), kInstance);
  EXPECT_EQ(state.workspace_id(), kWorkspace);
  EXPECT_EQ(state.protocol().minor(), 19u);
}

// The instance id decides whether a shutdown is accepted; the reason does not. An unknown reason
// such as 9 is still accepted and is reported as unspecified.
TEST_F(DispatcherTest, ShutdownTable) {
  struct Case {
    std::string_view name;
    std::string expected_instance;
    // Kept as a plain integer so the table can hold 9, which has no enumerator. The cast to the
    // protobuf enum happens when the request is built.
    std::int32_t reason;
    bool accepted;
    std::int32_t engine_reason;
  };
  const Case cases[] = {
      {"other instance", "someone-else", 1, false, 0},
      {"empty instance", "", 1, false, 0},
      {"user request", std::string(kInstance), 1, true, kShutdownReasonUserRequest},
      {"qa automation", std::string(kInstance), 3, true, kShutdownReasonQaAutomation},
      {"unknown reason", std::string(kInstance), 9, true, kShutdownReasonUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SessionState session = Handshaken();
    const DispatchResult result = dispatcher_.Handle(
        Request(test::ShutdownRequestFor(c.expected_instance,
                                         static_cast<pb::ShutdownReason>(c.reason)),
                "s"),
        session);
    EXPECT_EQ(result.reply.correlation_id(), "s");
    EXPECT_FALSE(result.close_after);
    EXPECT_FALSE(signal_->IsRequested());  // the writer raises it after sending the reply
    if (!c.accepted) {
      ExpectError(result, "s", pb::ERROR_CODE_INSTANCE_MISMATCH,
                  "The shutdown request names a different engine instance", false);
      // Refused cases stop here, so their engine_reason of 0 is never compared.
      continue;
    }
    EXPECT_TRUE(result.reply.response().shutdown().accepted());
    // With the signal still down, this flag and shutdown_reason are how the caller learns that it
    // has to start the shutdown, and why.
    EXPECT_TRUE(result.notify_shutdown);
    EXPECT_EQ(result.shutdown_reason, c.engine_reason);
  }
}

// A shutdown request passes the gate that turns a ping away with SHUTTING_DOWN, and it sets
// notify_shutdown again although the signal is already raised.
TEST_F(DispatcherTest, ShutdownIsStillAcceptedWhileShuttingDown) {
  SessionState session = Handshaken();
  signal_->Request(kShutdownReasonUserRequest);
  const DispatchResult result = dispatcher_.Handle(
      Request(test::ShutdownRequestFor(kInstance, pb::SHUTDOWN_REASON_QA_AUTOMATION)), session);
  EXPECT_TRUE(result.reply.response().shutdown().accepted());
  EXPECT_TRUE(result.notify_shutdown);
}

// Each request here must write exactly one log record, compared by component, event, level,
// message and fields.
TEST_F(DispatcherTest, HandshakeAndShutdownRecords) {
  struct Case {
    std::string_view name;
    pb::Request request;
    bool handshaken;  // the session completed a handshake before `request`
    std::string_view event;
    std::string_view level;
    std::string_view message;
    nlohmann::ordered_json fields;  // null: the record has none
  };
  test::HelloOptions old_major = Hello();
  // Only the major is wrong. The range 3 to 7 lies below the engine's 19, and its two ends differ,
  // so swapped values would show up in the logged fields.
  old_major.protocol_major = 2;
  old_major.min_protocol_minor = 3;
  old_major.max_protocol_minor = 7;
  test::HelloOptions other_workspace = Hello();
  other_workspace.workspace_id = "ffffffffffffffffffffffffffffffff";
  test::HelloOptions wrong_token = Hello();
  wrong_token.session_token.back() ^= 0x01;
  const Case cases[] = {
      {"incompatible", test::HelloRequest(old_major), false, "handshake_incompatible", "warn",
       "Rejected a client with an incompatible protocol",
       {{"client_major", 2},
        {"client_min_minor", 3},
        {"client_max_minor", 7},
        {"engine_major", 1},
        {"engine_minor", 19}}},
      {"other workspace", test::HelloRequest(other_workspace), false,
       "handshake_workspace_mismatch", "warn",
       "Rejected a client that asked for a different workspace", nullptr},
      {"wrong token", test::HelloRequest(wrong_token), false, "handshake_unauthenticated", "warn",
       "Rejected a client with an invalid token", nullptr},
      {"accepted", test::HelloRequest(Hello()), false, "handshake_accepted", "info",
       "A client completed the handshake",
       {{"client_app_version", "test-shell 1.0"},
        {"client_instance_id", "test-client"},
        {"negotiated_minor", 19}}},
      {"shutdown accepted", test::ShutdownRequestFor(kInstance, pb::SHUTDOWN_REASON_DEVELOPMENT_TOOL),
       true, "shutdown_accepted", "info", "Accepted an authenticated shutdown request",
       {{"reason", "DEVELOPMENT_TOOL"}}},
      {"shutdown for another instance",
       test::ShutdownRequestFor("someone-else", pb::SHUTDOWN_REASON_USER_REQUEST), true,
       "shutdown_instance_mismatch", "warn",
       "Refused a shutdown request aimed at a different engine instance", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SessionState session = c.handshaken ? Handshaken() : SessionState{};
    // The capture has to start after Handshaken(), because an accepted hello writes a record of
    // its own and the shutdown cases would then count two.
    testing::LogCapture log;
    (void)dispatcher_.Handle(Request(c.request), session);
    const auto records = log.Records();
    // Must be an ASSERT, since the next line reads the first record.
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::ordered_json& record = records[0];
    EXPECT_EQ(record["component"], "ipc.dispatcher");
    EXPECT_EQ(record["event"], c.event);
    EXPECT_EQ(record["level"], c.level);
    EXPECT_EQ(record["message"], c.message);
    // A null entry demands that the key is missing altogether; a record with empty fields would
    // fail.
    if (c.fields.is_null()) {
      EXPECT_FALSE(record.contains("fields")) << record.dump();
    } else {
      // Objects of ordered_json keep insertion order and compare by it, so the table also fixes
      // the order in which the fields are logged.
      EXPECT_EQ(record["fields"], c.fields);
    }
    // Neither the engine's token nor the one presented ever reaches a record.
    for (const auto& token : {Token(), wrong_token.session_token}) {
      EXPECT_EQ(record.dump().find(HexEncode(token)), std::string::npos);
    }
  }
}

// Replies for frames that never became a request: there is no message id to answer, so the
// correlation id stays empty. Status 9 has no enumerator and must get the same reply as
// kMalformed, not an empty one.
TEST_F(DispatcherTest, FrameErrorReplies) {
  struct Case {
    FrameDecodeStatus status;
    pb::ErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {FrameDecodeStatus::kTooLarge, pb::ERROR_CODE_MESSAGE_TOO_LARGE,
       "The frame exceeds the maximum accepted size"},
      {FrameDecodeStatus::kZeroLength, pb::ERROR_CODE_MALFORMED_FRAME,
       "A frame declared a zero-length payload"},
      {FrameDecodeStatus::kMalformed, pb::ERROR_CODE_MALFORMED_FRAME, "The frame could not be decoded"},
      {static_cast<FrameDecodeStatus>(9), pb::ERROR_CODE_MALFORMED_FRAME,
       "The frame could not be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FrameDecodeStatusName(c.status)));
    const pb::Envelope reply = ControlDispatcher::MakeFrameErrorResponse(c.status);
    EXPECT_EQ(reply.correlation_id(), "");
    EXPECT_EQ(reply.response().error().code(), c.code);
    EXPECT_EQ(reply.response().error().message(), c.message);
    EXPECT_EQ(reply.response().kind_case(), pb::Response::KIND_NOT_SET);
  }
}

// The builder passes its arguments through unchanged, including close_after as the last one, and
// adds neither a response kind nor a shutdown reason.
TEST_F(DispatcherTest, MakeErrorResponseCarriesOnlyTheError) {
  const DispatchResult result =
      ControlDispatcher::MakeErrorResponse("abc", pb::ERROR_CODE_NOT_FOUND, "Gone", true);
  ExpectError(result, "abc", pb::ERROR_CODE_NOT_FOUND, "Gone", true);
  EXPECT_EQ(result.shutdown_reason, 0);
  EXPECT_EQ(result.reply.response().kind_case(), pb::Response::KIND_NOT_SET);
}

}  // namespace
}  // namespace quarnelo::ipc
