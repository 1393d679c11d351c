/*
 * Turns raw bytes into frames and a request head into a handshake answer, keeping no state between
 * calls. Decoding and the early length check share one length reader, so they agree on what a
 * frame announces. The caller owns the buffer: it passes what has arrived, drops `consumed` bytes
 * after each frame and calls again with the rest. The upgrade answer rests on header lookups over
 * the whole head, so the head must be complete first.
 */
#include "remote/websocket_codec.h"

#include <algorithm>
#include <cstring>

#include "core/crypto.h"
#include "core/text.h"

namespace quarnelo::remote {
namespace {

// Fixed by RFC 6455: the client appends the same text to its key and compares digests, so any
// change here makes handshakes fail.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kUpgradeRequiredBody =
    "This is the Zorvi Quarnelo control channel. It speaks WebSocket, not HTTP.";

// The result points into the caller's bytes and must not outlive them.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated token list holds `token` exactly (blanks around tokens ignored).
bool ListHoldsToken(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma `substr` takes the whole rest, so the last token is tested before the loop
    // ends.
    if (TrimBlanks(list.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// XORs `size` bytes with the repeating 4-byte key, eight bytes at a time: a byte loop is several
// times slower than the copy it follows.
void Unmask(char* bytes, std::size_t size, const std::uint8_t* key) {
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = key[i & 3];
  std::uint64_t word_key = 0;
  // Key and data are both loaded with memcpy, so the XOR pairs the same bytes on either byte
  // order, and `bytes` needs no alignment.
  std::memcpy(&word_key, key8, sizeof word_key);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, sizeof word);
    word ^= word_key;
    std::memcpy(bytes + i, &word, sizeof word);
  }
  // `i` is a multiple of 8 here, so the key continues in step: of 13 bytes, 0 to 7 went as one
  // word and byte 8 starts again at key[0].
  for (; i < size; ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i & 3]);
}

// `count` must not exceed 8, or the first bytes are shifted out.
std::uint64_t ReadBigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

struct LengthField {
  std::uint64_t length = 0;  // of the payload
  std::size_t header = 0;    // bytes before the masking key
};

// The frame's length field, once its bytes are present.
std::optional<LengthField> ReadLengthField(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  // Drops the MASK bit. A second byte of 0xFE gives code 126; if 0x01 0x00 follow, the length is
  // 256 and the masking key starts at byte 4.
  const std::uint8_t length_code = data[1] & 0x7F;
  if (length_code == 126) {
    if (size < 4) return std::nullopt;
    return LengthField{ReadBigEndian(data + 2, 2), 4};
  }
  if (length_code == 127) {
    if (size < 10) return std::nullopt;
    return LengthField{ReadBigEndian(data + 2, 8), 10};
  }
  return LengthField{length_code, 2};
}

}  // namespace

Result<std::optional<WebSocketFrame>> DecodeWebSocketFrame(const std::uint8_t* data,
                                                          std::size_t size,
                                                          std::size_t max_payload) {
  if (size < 2) return std::optional<WebSocketFrame>();
  if ((data[0] & 0x70) != 0) {
    return Error("remote.reserved_bits", "The client used an extension that was not agreed");
  }
  if ((data[1] & 0x80) == 0) return Error("remote.unmasked", "A client frame must be masked");
  const std::optional<LengthField> field = ReadLengthField(data, size);
  // Past this check `size` is at least `header`, which keeps the subtraction `size - header` below
  // from wrapping.
  if (!field) return std::optional<WebSocketFrame>();
  const auto [length, header] = *field;
  // Compared in 64 bits, before the casts to size_t below; within the limit they lose nothing.
  if (length > max_payload) {
    return Error("remote.frame_too_large", "That message is larger than this server accepts");
  }
  // length <= max_payload, so the sum cannot overflow for any sane limit.
  if (size - header < 4 || size - header - 4 < length) return std::optional<WebSocketFrame>();
  WebSocketFrame frame;
  frame.opcode = data[0] & 0x0F;
  frame.fin = (data[0] & 0x80) != 0;
  const std::uint8_t* key = data + header;
  const std::uint8_t* payload = key + 4;
  // The input is const, so the payload is copied first and unmasked in the copy.
  frame.payload.assign(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(length));
  Unmask(frame.payload.data(), frame.payload.size(), key);
  // A 5-byte payload takes 2 + 4 + 5 = 11 bytes.
  frame.consumed = header + 4 + static_cast<std::size_t>(length);
  return std::optional<WebSocketFrame>(std::move(frame));
}

std::optional<std::uint64_t> AnnouncedPayloadLength(const std::uint8_t* data, std::size_t size) {
  const std::optional<LengthField> field = ReadLengthField(data, size);
  return field ? std::optional<std::uint64_t>(field->length) : std::nullopt;
}

std::vector<std::uint8_t> EncodeWebSocketFrame(std::uint8_t opcode, const std::string& payload) {
  std::vector<std::uint8_t> frame;
  // 10 is the longest header written here: two bytes plus an 8-byte length, with no masking key.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    // A length of 300 (0x012C) is written as 126, 0x01, 0x2C.
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<std::string> ComputeWebSocketAccept(const std::string& key) {
  QUARNELO_ASSIGN_OR_RETURN(const Sha1Digest digest, Sha1OfText(key + std::string(kAcceptGuid)));
  return Base64Encode(digest);
}

std::vector<std::string> FindHeaderValues(const std::string& request, const std::string& name) {
  // The leading line end ties the match to the start of a line, and the colon keeps a longer name
  // with the same beginning from matching.
  const std::string needle = "\r\n" + ToLowerAscii(name) + ":";
  // Offsets found in this copy are used on `request`, so lowering must keep the length unchanged.
  const std::string lower = ToLowerAscii(request);
  std::vector<std::string> values;
  for (std::size_t found = lower.find(needle); found != std::string::npos;
       found = lower.find(needle, found + 2)) {
    const std::size_t start = found + needle.size();
    const std::size_t end = request.find("\r\n", start);
    // With no line end left, no later match is possible either, so the search stops.
    if (end == std::string::npos) break;
    values.emplace_back(TrimBlanks(std::string_view(request).substr(start, end - start)));
  }
  return values;
}

std::string FindHeaderValue(const std::string& request, const std::string& name) {
  std::vector<std::string> values = FindHeaderValues(request, name);
  // A missing header and an empty value look the same to the caller.
  return values.empty() ? std::string() : std::move(values.front());
}

std::string UpgradeRequiredReply() {
  return "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(kUpgradeRequiredBody.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(kUpgradeRequiredBody);
}

UpgradeReply AnswerUpgradeRequest(const std::string& request) {
  const std::string key = FindHeaderValue(request, "Sec-WebSocket-Key");
  // Only the first line of each header counts, and Upgrade must be the single word: "websocket,
  // other" gets the 426.
  if (ToLowerAscii(FindHeaderValue(request, "Upgrade")) != "websocket" || key.empty() ||
      FindHeaderValue(request, "Sec-WebSocket-Version") != "13") {
    return {false, UpgradeRequiredReply()};
  }
  auto accept = ComputeWebSocketAccept(key);
  if (accept.failed()) return {false, {}};
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept.value() + "\r\n";
  // Standard clients that offer a subprotocol fail a handshake that names none. The offer may
  // be spread over several header lines (RFC 6455 section 4.1).
  const std::vector<std::string> offers = FindHeaderValues(request, "Sec-WebSocket-Protocol");
  // The name is added once, however many lines offer it.
  if (std::any_of(offers.begin(), offers.end(),
                  [](const std::string& offer) { return ListHoldsToken(offer, kSubprotocol); })) {
    reply += "Sec-WebSocket-Protocol: " + std::string(kSubprotocol) + "\r\n";
  }
  // The blank line ends the head, so it must follow the optional subprotocol line.
  reply += "\r\n";
  return {true, std::move(reply)};
}

}  // namespace quarnelo::remote
