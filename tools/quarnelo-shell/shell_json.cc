/*
 * Converts requests and envelopes between the control schema and JSON through protobuf's own
 * mapping, and tells whether a reply reports a failure. EnvelopeJson and IsErrorReply look for an
 * error in the same two places, the response itself and the ServerHello inside it, and a change to
 * one usually needs the other.
 */
#include "quarnelo-shell/shell_json.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

namespace quarnelo::shell {
namespace {

namespace control = quarnelo::control::v1;

bool IsOk(const control::Error& error) { return error.code() == control::ERROR_CODE_OK; }

}  // namespace

Result<control::Request> ParseRequestJson(std::string_view json) {
  control::Request request;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &request, options);
  if (!status.ok()) {
    return Error("shell.request_json",
                 "The request is not valid JSON of a Request: " + status.ToString());
  }
  return request;
}

std::string EnvelopeJson(const control::Envelope& envelope) {
  // Clearing errors changes the message, so it is done on a copy and the caller's envelope stays
  // whole.
  control::Envelope shown = envelope;
  if (shown.has_response()) {
    control::Response& response = *shown.mutable_response();
    // An OK error that carries a message is kept, so its text is not lost.
    if (response.has_error() && IsOk(response.error()) && response.error().message().empty()) {
      response.clear_error();
    }
    if (response.has_server_hello()) {
      control::ServerHello& hello = *response.mutable_server_hello();
      if (hello.has_error() && IsOk(hello.error()) && hello.error().message().empty()) {
        hello.clear_error();
      }
    }
  }
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  // This would also print an error set to OK with its code and empty message, which is why such
  // errors are cleared first.
  options.always_print_primitive_fields = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(shown, &json, options).ok()) {
    // Only invalid UTF-8 in a string field gets here; the text form still shows the envelope.
    json = nlohmann::json{{"unprintable", shown.ShortDebugString()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return json;
}

bool IsErrorReply(const control::Envelope& envelope) {
  if (!envelope.has_response()) return false;
  const control::Response& response = envelope.response();
  if (response.has_error() && !IsOk(response.error())) return true;
  // A ServerHello has an error field of its own, so a handshake can be refused while the
  // response's error is unset or OK.
  return response.has_server_hello() && response.server_hello().has_error() &&
         !IsOk(response.server_hello().error());
}

}  // namespace quarnelo::shell
