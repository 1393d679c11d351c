// Requests written as JSON and envelopes printed as JSON, in protobuf's JSON mapping of the
// control schema ("getVersion", "ping": {"nonce": "5"}; the schema's own field names such as
// "get_version" are accepted too), so every request kind of the schema can be sent from a terminal
// and every reply or event read back, with no code per kind.
//
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::shell {

// The Request that `json` describes (one JSON object, the fields of Request: its kind and that
// kind's fields). Failure: "shell.request_json" with the parser's explanation; unknown fields
// and values of the wrong type are refused rather than dropped.
[[nodiscard]] Result<control::v1::Request> ParseRequestJson(std::string_view json);

// `envelope` as one line of JSON (no line break inside; fields left at their default value are
// printed too, so a reply's `false` or 0 stays visible). A reply's error that says OK with no
// message is left out: the reply succeeded, and an "error" key would read as a failure.
[[nodiscard]] std::string EnvelopeJson(const control::v1::Envelope& envelope);

// True when `envelope` is a reply (a response, or the ServerHello of the handshake) whose error
// code is not OK.
[[nodiscard]] bool IsErrorReply(const control::v1::Envelope& envelope);

}  // namespace quarnelo::shell
