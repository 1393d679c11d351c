/*
 * Turns log records, a picture's size and errors into JSON texts and reads them back. Each message
 * is an object with one member, "log", "picture" or "error", and ParseDecoderMessage picks the
 * parser by that member's name. The encoders mostly cut what is too long, while the parsers refuse
 * whatever breaks a limit and change nothing. Nothing is kept between calls.
 */
#include "capture/image_decoder_messages.h"

#include <algorithm>
#include <cerrno>

#include "capture/image_decoder.h"

namespace quarnelo::capture {
namespace {

using Json = nlohmann::ordered_json;

// The codes the decoder returns (image_decoder.h): nothing else may name an image's failure.
constexpr std::string_view kDecoderCodes[] = {
    "capture.image_open",    "capture.image_too_large", "capture.image_frame",
    "capture.image_size",    "capture.image_convert",   "capture.image_pixels",
};
// A text that still makes a message too long is cut to this, its fields left out.
constexpr std::size_t kFallbackTextBytes = 512;

// Every refusal by the parsers ends here, so no part of the refused bytes reaches the caller.
Error Unreadable() {
  return Error("capture.decoder_message", "The image decoder sent a message that could not be read", EPROTO);
}

// Counts bytes, so the cut can fall inside a UTF-8 character; a shorter text is kept whole.
std::string Cut(std::string_view text, std::size_t bytes) { return std::string(text.substr(0, bytes)); }

// The replace handler puts U+FFFD where a text is not valid UTF-8, such as a character split by
// Cut; the default handler would throw.
std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool IsName(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kDecoderNameMaxBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
         });
}

// The length is that of the unescaped text: a newline written as \n counts as one byte.
bool IsText(const Json& value, std::size_t bytes) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= bytes;
}

// A flat object of at most kDecoderFieldsMax members: texts, numbers and truth values.
bool IsFlatFields(const Json& fields) {
  if (!fields.is_object() || fields.size() > kDecoderFieldsMax) return false;
  return std::all_of(fields.items().begin(), fields.items().end(), [](const auto& member) {
    const Json& value = member.value();
    return member.key().size() <= kDecoderNameMaxBytes &&
           (IsText(value, kDecoderTextMaxBytes) || value.is_number() || value.is_boolean());
  });
}

// A member that holds an unsigned number no greater than `most`.
bool IsCount(const Json& object, const char* key, std::uint64_t most) {
  // A missing key, a negative number or one with a fraction fails here. The comparison is made in
  // 64 bits, so 4294967296 is refused before a narrower read could wrap it to 0.
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() <= most;
}

Result<DecoderMessage> ParseLog(const Json& body) {
  // Five members and five names checked make the set exact. The object test must come first, since
  // value() throws on other types; for a missing key it gives null, which fails each check.
  if (!body.is_object() || body.size() != 5 || !IsCount(body, "level", 4) || !IsName(body.value("component", Json())) ||
      !IsName(body.value("event", Json())) || !IsText(body.value("message", Json()), kDecoderTextMaxBytes) ||
      !IsFlatFields(body.value("fields", Json()))) {
    return Unreadable();
  }
  DecoderMessage parsed;
  parsed.kind = DecoderMessage::Kind::kLog;
  parsed.record.level = static_cast<LogLevel>(body["level"].get<int>());
  parsed.record.component = body["component"].get<std::string>();
  parsed.record.event = body["event"].get<std::string>();
  parsed.record.message = body["message"].get<std::string>();
  parsed.record.fields = body["fields"];
  return parsed;
}

Result<DecoderMessage> ParsePicture(const Json& body) {
  // IsCount must pass before body[...] is read, because indexing a const object by a missing key
  // is undefined. Sides of 1 to kImageMaxSide pass.
  if (!body.is_object() || body.size() != 2 || !IsCount(body, "width", kImageMaxSide) ||
      !IsCount(body, "height", kImageMaxSide) || body["width"].get<std::uint64_t>() == 0 ||
      body["height"].get<std::uint64_t>() == 0) {
    return Unreadable();
  }
  DecoderMessage parsed;
  parsed.kind = DecoderMessage::Kind::kPicture;
  parsed.width = body["width"].get<std::uint32_t>();
  parsed.height = body["height"].get<std::uint32_t>();
  return parsed;
}

Result<DecoderMessage> ParseError(const Json& body) {
  // All 32 bits are allowed because negative error numbers travel as unsigned: -5 arrives as
  // 4294967291.
  if (!body.is_object() || body.size() != 3 || !IsCount(body, "win32", 0xFFFFFFFFu) ||
      !IsText(body.value("message", Json()), kDecoderTextMaxBytes) || !body.value("code", Json()).is_string()) {
    return Unreadable();
  }
  const auto& code = body["code"].get_ref<const std::string&>();
  if (std::find(std::begin(kDecoderCodes), std::end(kDecoderCodes), code) == std::end(kDecoderCodes)) {
    return Unreadable();
  }
  DecoderMessage parsed;
  parsed.kind = DecoderMessage::Kind::kError;
  parsed.error = Error(code, body["message"].get<std::string>(), body["win32"].get<std::uint32_t>());
  return parsed;
}

}  // namespace

std::string EncodeDecoderLog(LogLevel level, std::string_view component, std::string_view event,
                             std::string_view message, const nlohmann::ordered_json& fields) {
  Json kept = Json::object();
  if (fields.is_object()) {
    for (const auto& member : fields.items()) {
      // Counts the members kept, so skipped nulls, arrays and objects take no room. Keys that are
      // equal once cut share one member, and the later value wins.
      if (kept.size() == kDecoderFieldsMax) break;
      const Json& value = member.value();
      if (value.is_string()) {
        kept[Cut(member.key(), kDecoderNameMaxBytes)] = Cut(value.get_ref<const std::string&>(), kDecoderTextMaxBytes);
      } else if (value.is_number() || value.is_boolean()) {
        kept[Cut(member.key(), kDecoderNameMaxBytes)] = value;
      }
    }
  }
  // A level outside the range goes to the nearest end, 7 to 4, because ParseLog refuses anything
  // above 4.
  const auto level_number = static_cast<std::uint64_t>(std::clamp(static_cast<int>(level), 0, 4));
  Json record = {{"level", level_number},
                 {"component", Cut(component, kDecoderNameMaxBytes)},
                 {"event", Cut(event, kDecoderNameMaxBytes)},
                 {"message", Cut(message, kDecoderTextMaxBytes)},
                 {"fields", kept}};
  // Measured after escaping, which the cuts above do not account for.
  std::string bytes = Dump(Json{{"log", record}});
  if (bytes.size() <= kDecoderMessageMaxBytes) return bytes;
  // Escaped control characters can make a text six times its length.
  record["message"] = Cut(message, kFallbackTextBytes);
  // Emptied and not removed, since ParseLog needs all five members.
  record["fields"] = Json::object();
  return Dump(Json{{"log", record}});
}

std::string EncodeDecoderPicture(std::uint32_t width, std::uint32_t height) {
  // The sides are not checked here; ParsePicture refuses 0 and anything above kImageMaxSide.
  return Dump(Json{{"picture", {{"width", width}, {"height", height}}}});
}

std::string EncodeDecoderError(const Error& error) {
  // The code is sent unchecked: ParseError accepts only those in kDecoderCodes.
  return Dump(Json{{"error",
                    {{"code", Cut(error.code, kDecoderNameMaxBytes)},
                     {"message", Cut(error.message, kDecoderTextMaxBytes)},
                     {"win32", error.win32}}}});
}

Result<DecoderMessage> ParseDecoderMessage(std::string_view bytes) {
  // Tested before parsing, so an overlong message costs no parsing work.
  if (bytes.size() > kDecoderMessageMaxBytes) return Unreadable();
  // Malformed JSON gives a discarded value and no exception; it is not an object, so the next test
  // refuses it.
  const Json message = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object() || message.size() != 1) return Unreadable();
  const auto member = message.items().begin();
  const std::string& kind = member.key();
  const Json& body = member.value();
  if (kind == "log") return ParseLog(body);
  if (kind == "picture") return ParsePicture(body);
  if (kind == "error") return ParseError(body);
  return Unreadable();
}

}  // namespace quarnelo::capture
