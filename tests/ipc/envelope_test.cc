/*
 * Checks the free functions that build and translate control messages: version negotiation, names
 * and number mappings for enums, envelope builders, message identifiers and the copy of an engine
 * snapshot into its protobuf form. The functions are called directly, without a dispatcher or
 * session. Most tests stand alone, while the fallback identifiers come from a counter shared by
 * the whole process, so their expected values depend on what ran before.
 */
#include "ipc/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;

// The engine speaks 1.19 in each case. An accepted client gets the smaller of 19 and its own
// maximum: 0 to 30 gives 19, and 5 to 12 gives 12. The major is checked first, so major 3 with the
// inverted range 9 to 1 is reported as a wrong major.
TEST(EnvelopeTest, NegotiationTable) {
  struct Case {
    std::string_view name;
    std::uint32_t major, min_minor, max_minor;
    bool accepted;
    std::uint32_t minor;
    pb::ErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {"wide range gets the engine's minor", 1, 0, 30, true, 19, pb::ERROR_CODE_OK, ""},
      {"range below the engine gets its maximum", 1, 5, 12, true, 12, pb::ERROR_CODE_OK, ""},
      {"exact match", 1, 19, 19, true, 19, pb::ERROR_CODE_OK, ""},
      {"no lower bound", 1, 0, 0, true, 0, pb::ERROR_CODE_OK, ""},
      {"client newer than the engine", 1, 20, 25, false, 0, pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL,
       "This engine is older than the client's minimum protocol version"},
      {"inverted range", 1, 12, 5, false, 0, pb::ERROR_CODE_INVALID_ARGUMENT,
       "The advertised protocol minor range is inverted"},
      {"major 2 even with a fitting range", 2, 0, 19, false, 0,
       pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL, "Incompatible protocol major version"},
      {"major 0", 0, 0, 0, false, 0, pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL,
       "Incompatible protocol major version"},
      {"wrong major reported before an inverted range", 3, 9, 1, false, 0,
       pb::ERROR_CODE_INCOMPATIBLE_PROTOCOL, "Incompatible protocol major version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const NegotiationResult result = NegotiateProtocolVersion(1, 19, c.major, c.min_minor, c.max_minor);
    EXPECT_EQ(result.accepted, c.accepted);
    // Accepted cases compare only the version and refused ones only the error; the remaining
    // columns of a row are filler.
    if (c.accepted) {
      EXPECT_EQ(result.major, 1u);
      EXPECT_EQ(result.minor, c.minor);
    } else {
      EXPECT_EQ(result.error_code, c.code);
      EXPECT_EQ(result.message, c.message);
    }
  }
}

// The codes are written as numbers, so the test also ties each name to its value on the wire. 12
// is the first value past the known ones, and -1 covers the signed side.
TEST(EnvelopeTest, ErrorCodeNames) {
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {0, "OK"},
      {1, "INVALID_ARGUMENT"},
      {2, "UNAUTHENTICATED"},
      {3, "INCOMPATIBLE_PROTOCOL"},
      {4, "WORKSPACE_MISMATCH"},
      {5, "INSTANCE_MISMATCH"},
      {6, "ALREADY_RUNNING"},
      {7, "NOT_FOUND"},
      {8, "MALFORMED_FRAME"},
      {9, "MESSAGE_TOO_LARGE"},
      {10, "SHUTTING_DOWN"},
      {11, "INTERNAL"},
      {12, "UNKNOWN"},
      {1000, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrorCodeName(code), name);
  }
}

// Known numbers map to themselves and others to 0. Lifecycle states run from 1 to 4 but shutdown
// reasons only to 3, which is why 4 gives 4 in one column and 0 in the other.
TEST(EnvelopeTest, NumberMaps) {
  struct Case {
    std::int64_t value;
    std::int32_t lifecycle;
    std::int32_t reason;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3},
                        {4, 4, 0}, {5, 0, 0}, {7, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // For -1 the cast yields 4294967295, so the unsigned parameter is tested at its upper end.
    EXPECT_EQ(ToProtoLifecycleState(static_cast<std::uint32_t>(c.value)), c.lifecycle);
    EXPECT_EQ(FromProtoShutdownReason(static_cast<std::int32_t>(c.value)), c.reason);
    EXPECT_EQ(ToProtoShutdownReason(static_cast<std::int32_t>(c.value)), c.reason);
  }
}

TEST(EnvelopeTest, BuildersSetIdentityTimeAndPayload) {
  const pb::Envelope response = MakeResponseEnvelope("req-7");
  EXPECT_EQ(response.correlation_id(), "req-7");
  ASSERT_TRUE(response.has_response());
  // The error message is present even on success, with code OK; a reader can look at the code
  // without testing for presence first.
  ASSERT_TRUE(response.response().has_error());
  EXPECT_EQ(response.response().error().code(), pb::ERROR_CODE_OK);
  EXPECT_EQ(response.response().kind_case(), pb::Response::KIND_NOT_SET);

  const pb::Envelope error =
      MakeErrorResponseEnvelope("", pb::ERROR_CODE_NOT_FOUND, "No such thing");
  EXPECT_EQ(error.correlation_id(), "");
  EXPECT_EQ(error.response().error().code(), pb::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(error.response().error().message(), "No such thing");
  EXPECT_EQ(error.response().kind_case(), pb::Response::KIND_NOT_SET);

  EXPECT_TRUE(MakeRequestEnvelope().has_request());
  EXPECT_TRUE(MakeEventEnvelope().has_event());
  for (const pb::Envelope& envelope : {response, error, MakeEnvelope()}) {
    // 36 characters is the length of a UUID in text form. A fallback identifier such as "msg-0"
    // would fail here.
    EXPECT_EQ(envelope.message_id().size(), 36u);
    EXPECT_GT(envelope.timestamp_unix_ms(), 1'600'000'000'000);
    EXPECT_FALSE(envelope.has_protocol());
  }
}

// The byte 0xFF never occurs in UTF-8 and protobuf strings must be valid UTF-8, so the builder
// replaces it with U+FFFD, the bytes EF BF BD. In the literals, the space after each escape also
// ends it; otherwise the b of "byte" would be read as a further hex digit.
TEST(EnvelopeTest, ErrorMessagesLeaveAsValidUtf8) {
  const pb::Envelope error =
      MakeErrorResponseEnvelope("x", pb::ERROR_CODE_INTERNAL, std::string("bad \xff byte"));
  EXPECT_EQ(error.response().error().message(), "bad \xEF\xBF\xBD byte");
}

TEST(EnvelopeTest, MessageIdsAreDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(MakeMessageId());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(EnvelopeTest, MessageIdsOfDifferentThreadsAreDistinct) {
  // Each thread draws from a generator of its own: they must not share a seed.
  constexpr int kThreads = 4;
  constexpr int kIds = 500;
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kIds; ++i) drawn[t].push_back(MakeMessageId());
    });
  }
  // The lists may be read only after the joins. The set then has to hold 4 * 500 = 2000
  // identifiers; any repeat makes it smaller.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> ids;
  for (const auto& list : drawn) ids.insert(list.begin(), list.end());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kIds));
}

// FallbackMessageId only formats the number it is given, while NextFallbackMessageId advances the
// process-wide counter. The second half therefore requires that nothing earlier in the process has
// drawn a fallback identifier.
TEST(EnvelopeTest, FallbackIdentifiersCountFromZero) {
  EXPECT_EQ(internal::FallbackMessageId(0), "msg-0");
  EXPECT_EQ(internal::FallbackMessageId(12345), "msg-12345");
  // The process counter starts at 0 and grows by one per identifier.
  EXPECT_EQ(internal::NextFallbackMessageId(), "msg-0");
  EXPECT_EQ(internal::NextFallbackMessageId(), "msg-1");
  EXPECT_EQ(internal::NextFallbackMessageId(), "msg-2");
}

// The fields get values that differ from one another, so two swapped assignments would be noticed.
// The snapshot's revision is sent as state_sequence, and state 7 becomes UNSPECIFIED.
TEST(EnvelopeTest, FillEngineStateWritesEveryField) {
  EngineStateSnapshot snapshot;
  snapshot.engine_version = "0.1.0";
  snapshot.protocol_major = 1;
  snapshot.protocol_minor = 19;
  snapshot.pid = 4321;
  snapshot.engine_instance_id = "inst";
  snapshot.workspace_id = "ws";
  snapshot.process_start_unix_ms = 1'700'000'000'123;
  snapshot.uptime_ms = 99;
  snapshot.state = 7;  // outside 1 to 4
  snapshot.revision = 3;
  snapshot.last_error = "boom";
  pb::EngineState state;
  FillEngineState(&state, snapshot);
  EXPECT_EQ(state.engine_version(), "0.1.0");
  EXPECT_EQ(state.protocol().major(), 1u);
  EXPECT_EQ(state.protocol().minor(), 19u);
  EXPECT_EQ(state.pid(), 4321u);
  EXPECT_EQ(state.engine_instance_id(), "inst");
  EXPECT_EQ(state.workspace_id(), "ws");
  EXPECT_EQ(state.process_start_unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(state.uptime_ms(), 99u);
  EXPECT_EQ(state.lifecycle(), pb::LIFECYCLE_STATE_UNSPECIFIED);
  EXPECT_EQ(state.state_sequence(), 3u);
  EXPECT_EQ(state.last_error(), "boom");
  FillEngineState(nullptr, snapshot);  // does nothing
}

}  // namespace
}  // namespace quarnelo::ipc
