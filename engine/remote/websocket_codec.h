// The byte-level pieces of the control channel's WebSocket transport: client frames decoded and
// unmasked, server frames encoded, and the HTTP upgrade request read and answered.
//
// Only the base framing is checked: reserved bits clear, MASK set and the length within the
// caller's limit. Every opcode is returned as it came, control frames are not limited to 125 bytes
// or required to carry FIN, and text is not checked as UTF-8; the connection loop decides what
// each opcode means.
//
// Thread-safety: pure functions over their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::remote {

// The largest message a client may send, whole or fragmented.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;

// The one subprotocol this server answers when a client offers it.
inline constexpr std::string_view kSubprotocol = "obswebsocket.json";

// One decoded client frame.
struct WebSocketFrame {
  std::uint8_t opcode = 0;  // low four bits of the first byte
  bool fin = false;
  std::string payload;      // unmasked
  std::size_t consumed = 0; // header + masking key + payload bytes taken from the input
};

// Decodes the frame at the front of `data`. Success with a frame: `consumed` bytes belong to it.
// Success without one: more bytes are needed (decided before the payload is buffered, so an
// oversized announcement fails at once). Failure (win32 0): "remote.reserved_bits",
// "remote.unmasked", "remote.frame_too_large" (length above `max_payload`).
[[nodiscard]] Result<std::optional<WebSocketFrame>> DecodeWebSocketFrame(const std::uint8_t* data,
                                                                        std::size_t size,
                                                                        std::size_t max_payload);

// The payload length announced by the frame at the front of `data`, as soon as its length bytes
// are present (nullopt before): lets a caller refuse a frame before its payload arrives. Nothing
// else about the frame is checked.
[[nodiscard]] std::optional<std::uint64_t> AnnouncedPayloadLength(const std::uint8_t* data,
                                                                  std::size_t size);

// One unmasked server frame with FIN set: `opcode` & 0x0F, the shortest length form, `payload`.
[[nodiscard]] std::vector<std::uint8_t> EncodeWebSocketFrame(std::uint8_t opcode,
                                                             const std::string& payload);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), 28 characters. The key is used as
// given. Failure: the digest's error.
[[nodiscard]] Result<std::string> ComputeWebSocketAccept(const std::string& key);

// The value of header `name` (ASCII case-insensitive) in a request head: the first occurrence of
// "\r\n<name>:", its value up to the next "\r\n" with spaces and tabs trimmed, letter case kept.
// The empty text when the header is missing or has no line end after it.
[[nodiscard]] std::string FindHeaderValue(const std::string& request, const std::string& name);

// Every value of header `name`, in order, read as FindHeaderValue reads the first: a header may
// occur on several lines.
[[nodiscard]] std::vector<std::string> FindHeaderValues(const std::string& request,
                                                        const std::string& name);

// What the server answers to a complete request head.
struct UpgradeReply {
  bool upgrade = false;  // true: `reply` is the 101 and the connection continues
  std::string reply;     // the bytes to send in one call; empty: close without a reply
};

// Checks the head (Upgrade "websocket" ignoring case, a key, version "13"; nothing else) and builds
// the 101 reply, naming the subprotocol when the client offered it on any Sec-WebSocket-Protocol
// line, or the 426 reply with its text body. A failed accept digest gives an empty reply.
[[nodiscard]] UpgradeReply AnswerUpgradeRequest(const std::string& request);

// The 426 reply, byte for byte.
[[nodiscard]] std::string UpgradeRequiredReply();

}  // namespace quarnelo::remote
