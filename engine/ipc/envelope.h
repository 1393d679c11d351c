// Builders of the envelopes the engine sends (responses, error responses, events), message
// identifiers, protocol-version negotiation, and the small maps between the engine's numbers and
// the schema's (error code names, lifecycle state, shutdown reason).
//
// Every envelope built here carries a fresh message_id and the wall-clock time of building, so it
// is never empty. The engine never sets Envelope.protocol.
//
// Thread-safety: every function may run on any thread at once; the only shared state is the
// fallback message-identifier counter, which is atomic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/lifecycle.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::ipc {

// The protocol version this engine speaks.
inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 19;

struct NegotiationResult {
  bool accepted = false;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  control::v1::ErrorCode error_code = control::v1::ERROR_CODE_OK;  // when not accepted
  std::string message;                                            // when not accepted
};

// A new version-4 UUID text; when the random generator fails, "msg-" followed by the next value
// of a process-wide counter (0, 1, 2, ...). Never fails.
[[nodiscard]] std::string MakeMessageId();

// message_id and timestamp_unix_ms set, no payload.
[[nodiscard]] control::v1::Envelope MakeEnvelope();
// With an empty Request payload.
[[nodiscard]] control::v1::Envelope MakeRequestEnvelope();
// correlation_id set and a Response whose error is present with code OK; the handler then sets
// exactly one kind.
[[nodiscard]] control::v1::Envelope MakeResponseEnvelope(std::string_view correlation_id);
// correlation_id set and a Response carrying only error = {code, message}.
[[nodiscard]] control::v1::Envelope MakeErrorResponseEnvelope(std::string_view correlation_id,
                                                              control::v1::ErrorCode code,
                                                              std::string_view message);
// With an empty Event payload; an event builder fills it.
[[nodiscard]] control::v1::Envelope MakeEventEnvelope();

// The highest minor both sides know. Checks in order: major differs (INCOMPATIBLE_PROTOCOL),
// inverted client range (INVALID_ARGUMENT), engine older than the client's minimum
// (INCOMPATIBLE_PROTOCOL).
[[nodiscard]] NegotiationResult NegotiateProtocolVersion(std::uint32_t engine_major,
                                                         std::uint32_t engine_minor,
                                                         std::uint32_t client_major,
                                                         std::uint32_t client_min_minor,
                                                         std::uint32_t client_max_minor);

// The schema's value name without "ERROR_CODE_" ("OK", "INVALID_ARGUMENT", ...); "UNKNOWN" for
// any other number.
[[nodiscard]] std::string_view ErrorCodeName(std::int32_t code);

// Writes every field of `state` from `snapshot`, zeros and empty texts included. Null: nothing.
void FillEngineState(control::v1::EngineState* state, const EngineStateSnapshot& snapshot);

// 1 to 4 unchanged, any other value 0.
[[nodiscard]] control::v1::LifecycleState ToProtoLifecycleState(std::uint32_t state);
// 1 to 3 unchanged, any other value 0 (the engine's shutdown reasons use the schema's numbers).
[[nodiscard]] std::int32_t FromProtoShutdownReason(std::int32_t reason);
[[nodiscard]] control::v1::ShutdownReason ToProtoShutdownReason(std::int32_t reason);

namespace internal {
// Test seam: the fallback identifier for a given counter value.
[[nodiscard]] std::string FallbackMessageId(std::uint64_t counter_value);
// Test seam: MakeMessageId with the UUID step already failed.
[[nodiscard]] std::string NextFallbackMessageId();
}  // namespace internal

}  // namespace quarnelo::ipc
