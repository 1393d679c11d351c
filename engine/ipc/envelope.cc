/*
 * Every outgoing envelope starts from one common builder that stamps an identifier and the time;
 * the request, response, error and event builders add only their own payload on top. Identifiers
 * come from a generator owned by the calling thread, and a process-wide counter takes over on a
 * thread whose seeding failed. The remaining functions compute from their arguments alone: they
 * negotiate the protocol version and translate the engine's numbers and state into the schema's,
 * turning an out-of-range number into a neutral value instead of failing.
 */
#include "ipc/envelope.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <random>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"

namespace quarnelo::ipc {
namespace {

std::atomic<std::uint64_t> g_message_id_counter{0};

// A generator seeded with 256 bits from the system's random source; none when it fails.
std::optional<std::mt19937_64> SeededGenerator() {
  // The 32 bytes must match the eight 32-bit words below, because the copy takes its length from
  // the array and not from the seed.
  Result<Bytes> seed = RandomBytes(32);
  if (seed.failed()) return std::nullopt;
  std::array<std::uint32_t, 8> words;
  std::memcpy(words.data(), seed->data(), sizeof words);
  std::seed_seq sequence(words.begin(), words.end());
  return std::mt19937_64(sequence);
}

}  // namespace

namespace internal {

std::string FallbackMessageId(std::uint64_t counter_value) {
  return "msg-" + std::to_string(counter_value);
}

std::string NextFallbackMessageId() {
  // Relaxed order is enough: the atomic increment alone makes the values distinct, and no other
  // data is published through the counter.
  return FallbackMessageId(g_message_id_counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace internal

std::string MakeMessageId() {
  // Every reply and event takes an id, so each thread seeds a generator from the system's random
  // source once instead of asking it for every id (a system call each). Ids must be distinct, not
  // secret; the engine never forks without executing another program, so no two processes share
  // a generator's state.
  thread_local std::optional<std::mt19937_64> generator = SeededGenerator();
  // The initialiser above runs once per thread, so a failed seeding is not retried: that thread
  // takes counter identifiers for the rest of its life, while other threads may still produce
  // UUIDs.
  if (!generator) return internal::NextFallbackMessageId();
  std::array<std::uint8_t, 16> bytes;
  // Two 64-bit draws fill bytes 0 to 7 and 8 to 15.
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t word = (*generator)();
    std::memcpy(bytes.data() + 8 * half, &word, sizeof word);
  }
  return UuidV4Text(bytes);
}

control::v1::Envelope MakeEnvelope() {
  control::v1::Envelope envelope;
  envelope.set_message_id(MakeMessageId());
  envelope.set_timestamp_unix_ms(UnixMilliseconds());
  return envelope;
}

control::v1::Envelope MakeRequestEnvelope() {
  control::v1::Envelope envelope = MakeEnvelope();
  // Calling the accessor is what makes the payload present, even though nothing is written into
  // it.
  envelope.mutable_request();
  return envelope;
}

control::v1::Envelope MakeResponseEnvelope(std::string_view correlation_id) {
  control::v1::Envelope envelope = MakeEnvelope();
  envelope.set_correlation_id(std::string(correlation_id));
  // OK is number 0, which proto3 may leave off the wire, but touching the error message makes it
  // present, so a receiver can still tell that the error was set.
  envelope.mutable_response()->mutable_error()->set_code(control::v1::ERROR_CODE_OK);
  return envelope;
}

control::v1::Envelope MakeErrorResponseEnvelope(std::string_view correlation_id,
                                                control::v1::ErrorCode code,
                                                std::string_view message) {
  control::v1::Envelope envelope = MakeEnvelope();
  envelope.set_correlation_id(std::string(correlation_id));
  control::v1::Error* error = envelope.mutable_response()->mutable_error();
  error->set_code(code);
  // Messages may carry text from the system or a controller; a proto3 peer refuses a frame with
  // an ill-formed string, so it is made valid here.
  error->set_message(MakeValidUtf8(message));
  return envelope;
}

control::v1::Envelope MakeEventEnvelope() {
  control::v1::Envelope envelope = MakeEnvelope();
  envelope.mutable_event();
  return envelope;
}

NegotiationResult NegotiateProtocolVersion(std::uint32_t engine_major, std::uint32_t engine_minor,
                                           std::uint32_t client_major,
                                           std::uint32_t client_min_minor,
                                           std::uint32_t client_max_minor) {
  NegotiationResult result;
  if (client_major != engine_major) {
    result.error_code = control::v1::ERROR_CODE_INCOMPATIBLE_PROTOCOL;
    result.message = "Incompatible protocol major version";
    return result;
  }
  // Without this check a range of 10 to 5 would give candidate 5, fall below 10 in the next test,
  // and wrongly blame the engine's age.
  if (client_min_minor > client_max_minor) {
    result.error_code = control::v1::ERROR_CODE_INVALID_ARGUMENT;
    result.message = "The advertised protocol minor range is inverted";
    return result;
  }
  // The candidate cannot exceed either upper bound, so only the client's minimum is left to check.
  // With engine minor 19, a client range of 5 to 30 gives 19 and 5 to 12 gives 12, while 21 to 30
  // gives 19 and is refused.
  const std::uint32_t candidate = std::min(engine_minor, client_max_minor);
  if (candidate < client_min_minor) {
    result.error_code = control::v1::ERROR_CODE_INCOMPATIBLE_PROTOCOL;
    result.message = "This engine is older than the client's minimum protocol version";
    return result;
  }
  result.accepted = true;
  result.major = engine_major;
  result.minor = candidate;
  return result;
}

std::string_view ErrorCodeName(std::int32_t code) {
  static constexpr std::string_view kNames[] = {
      "OK",        "INVALID_ARGUMENT", "UNAUTHENTICATED",   "INCOMPATIBLE_PROTOCOL",
      "WORKSPACE_MISMATCH", "INSTANCE_MISMATCH", "ALREADY_RUNNING", "NOT_FOUND",
      "MALFORMED_FRAME",    "MESSAGE_TOO_LARGE", "SHUTTING_DOWN",   "INTERNAL"};
  // A name's position in the table is its code, so the order must follow the schema. The twelve
  // names cover 0 to 11; 12 and -1 both give UNKNOWN.
  if (code < 0 || static_cast<std::size_t>(code) >= std::size(kNames)) return "UNKNOWN";
  return kNames[code];
}

void FillEngineState(control::v1::EngineState* state, const EngineStateSnapshot& snapshot) {
  if (state == nullptr) return;
  state->set_engine_version(snapshot.engine_version);
  state->mutable_protocol()->set_major(snapshot.protocol_major);
  state->mutable_protocol()->set_minor(snapshot.protocol_minor);
  state->set_pid(snapshot.pid);
  state->set_engine_instance_id(snapshot.engine_instance_id);
  state->set_workspace_id(snapshot.workspace_id);
  state->set_process_start_unix_ms(snapshot.process_start_unix_ms);
  state->set_uptime_ms(snapshot.uptime_ms);
  state->set_lifecycle(ToProtoLifecycleState(snapshot.state));
  // The snapshot's revision travels as state_sequence, here and in the heartbeat, so a receiver
  // can compare the two.
  state->set_state_sequence(snapshot.revision);
  state->set_last_error(MakeValidUtf8(snapshot.last_error));
}

control::v1::LifecycleState ToProtoLifecycleState(std::uint32_t state) {
  // The cast relies on the engine and the schema numbering these four states alike; 5 becomes
  // unspecified.
  if (state >= 1 && state <= 4) return static_cast<control::v1::LifecycleState>(state);
  return control::v1::LIFECYCLE_STATE_UNSPECIFIED;
}

std::int32_t FromProtoShutdownReason(std::int32_t reason) {
  return reason >= 1 && reason <= 3 ? reason : 0;
}

control::v1::ShutdownReason ToProtoShutdownReason(std::int32_t reason) {
  // Filtering first means the cast only ever sees 0 to 3.
  return static_cast<control::v1::ShutdownReason>(FromProtoShutdownReason(reason));
}

}  // namespace quarnelo::ipc
