/*
 * Checks the WebSocket codec on byte strings held in memory, with no sockets involved. Client
 * frames built by ClientFrame go through decoding, which ends in an error, a request for more
 * bytes or a frame with its consumed count. Encoding is compared with hand-written header bytes.
 * The handshake tests go from the accept value and header lookup up to the complete 101 and 426
 * replies. The tests share no state, so they can run in any order.
 */
#include "remote/websocket_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/remote_test_support.h"

namespace quarnelo::remote {
namespace {

using testing::ClientFrame;

// Takes the length from the string, so frames may contain zero bytes. The result has three
// outcomes: failed, ok without a value (the frame is still incomplete), and ok with a frame.
auto Decode(const std::string& bytes, std::size_t max = kMaxMessageBytes) {
  return DecodeWebSocketFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              max);
}

TEST(WebSocketCodecTest, DecodeTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: no error
    bool frame;         // a frame is returned (else more bytes are needed)
    // The remaining fields are compared only when a frame is returned, so error and incomplete
    // rows leave them at their defaults.
    std::uint8_t opcode = 0;
    bool fin = false;
    std::size_t payload_size = 0;
  };
  const std::string at_limit(kMaxMessageBytes, 'a');
  // The first byte combines FIN (0x80), three reserved bits (0x40, 0x20, 0x10) and the opcode:
  // 0x83 is FIN with opcode 3, 0xC1 is 0x81 plus 0x40. Payloads of 126 and 65536 bytes are the
  // smallest that need the 16-bit and 64-bit length forms. Oversized rows keep ten bytes, two plus
  // the eight of the length, so the refusal must come before any key or payload. Adding even one
  // to 2^64-1 wraps to 0 in 64 bits, so a limit check must not add to the length first.
  const Case cases[] = {
      {"empty", "", "", false},
      {"one byte", std::string(1, '\x81'), "", false},
      {"short text", ClientFrame(0x81, "hello"), "", true, 1, true, 5},
      {"empty payload", ClientFrame(0x81, ""), "", true, 1, true, 0},
      {"16-bit length", ClientFrame(0x81, std::string(126, 'x')), "", true, 1, true, 126},
      {"64-bit length", ClientFrame(0x81, std::string(65536, 'x')), "", true, 1, true, 65536},
      {"exactly the limit", ClientFrame(0x81, at_limit), "", true, 1, true, kMaxMessageBytes},
      {"continuation without FIN", ClientFrame(0x00, "ab"), "", true, 0, false, 2},
      {"unknown opcode kept", ClientFrame(0x83, "z"), "", true, 3, true, 1},
      {"long ping kept", ClientFrame(0x89, std::string(200, 'p')), "", true, 9, true, 200},
      {"reserved bit 1", ClientFrame(0xC1, "x"), "remote.reserved_bits", false},
      {"reserved bit 3", ClientFrame(0x91, "x"), "remote.reserved_bits", false},
      {"unmasked", ClientFrame(0x81, "x", false), "remote.unmasked", false},
      {"announced one over the limit, no payload yet",
       ClientFrame(0x81, "", true, kMaxMessageBytes + 1).substr(0, 10), "remote.frame_too_large",
       false},
      {"announced 2^64-1", ClientFrame(0x81, "", true, ~std::uint64_t{0}).substr(0, 10),
       "remote.frame_too_large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.bytes);
    if (!c.error.empty()) {
      ASSERT_TRUE(decoded.failed());
      EXPECT_EQ(decoded.error().code, c.error);
      EXPECT_EQ(decoded.error().win32, 0u);
      continue;
    }
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded.value().has_value(), c.frame);
    // An incomplete frame has no value, and the checks below dereference it.
    if (!c.frame) continue;
    EXPECT_EQ(decoded.value()->opcode, c.opcode);
    EXPECT_EQ(decoded.value()->fin, c.fin);
    EXPECT_EQ(decoded.value()->payload.size(), c.payload_size);
    // Covers the header, the masking key and the payload: "hello" takes 2 + 4 + 5 = 11 bytes.
    EXPECT_EQ(decoded.value()->consumed, c.bytes.size());
  }
}

// The length a header announces is known as soon as its length bytes are, before the masking key
// and the payload, whatever else is wrong with the frame.
TEST(WebSocketCodecTest, AnnouncedLengthNeedsOnlyTheLengthBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> length;
  };
  // 65537 does not fit in 16 bits, so this header is two bytes plus an eight-byte length, cut just
  // before the masking key.
  const std::string long_header = ClientFrame(0x81, "", true, 65537).substr(0, 10);
  const Case cases[] = {
      {"one byte", std::string(1, '\x81'), std::nullopt},
      {"7-bit length, no key yet", ClientFrame(0x81, "hello").substr(0, 2), 5},
      {"16-bit length cut", ClientFrame(0x81, std::string(300, 'x')).substr(0, 3), std::nullopt},
      {"16-bit length", ClientFrame(0x81, std::string(300, 'x')).substr(0, 4), 300},
      {"64-bit length cut", long_header.substr(0, 9), std::nullopt},
      {"64-bit length", long_header, 65537},
      {"unmasked", ClientFrame(0x81, "hi", false), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals keeps "not known yet" apart from an announced length of 0.
    EXPECT_EQ(AnnouncedPayloadLength(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                     c.bytes.size()),
              c.length);
  }
}

// The exact wording matters beyond the codec: the server logs these messages as the error of its
// protocol_error event.
TEST(WebSocketCodecTest, ErrorMessages) {
  EXPECT_EQ(Decode(ClientFrame(0xC1, "x")).error().message,
            "The client used an extension that was not agreed");
  EXPECT_EQ(Decode(ClientFrame(0x81, "x", false)).error().message, "A client frame must be masked");
  EXPECT_EQ(Decode(ClientFrame(0x81, "", true, kMaxMessageBytes + 1)).error().message,
            "That message is larger than this server accepts");
}

// Every prefix of a frame asks for more bytes; the whole frame (with a second one behind it)
// decodes the same whatever the payload length form.
TEST(WebSocketCodecTest, FrameCutAtEverySplitPointDecodesTheSame) {
  // One size for each length form: 5 fits in 7 bits, 300 needs 16 and 70000 needs 64.
  for (std::size_t size : {std::size_t{5}, std::size_t{300}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Neighbouring bytes differ, so a shifted payload or a misapplied mask fails the comparison,
    // which a constant fill could hide.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = ClientFrame(0x81, payload);
    const std::string stream = frame + ClientFrame(0x89, "next");
    // Each cut copies and decodes a prefix. For the 70014-byte frame, steps of 997 make that 71
    // prefixes instead of 70014.
    const std::size_t step = size > 1000 ? 997 : 1;
    for (std::size_t cut = 0; cut < frame.size(); cut += step) {
      auto partial = Decode(stream.substr(0, cut));
      ASSERT_TRUE(partial.ok()) << cut;
      ASSERT_FALSE(partial.value().has_value()) << cut;
    }
    auto whole = Decode(stream);
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(whole.value().has_value());
    EXPECT_EQ(whole.value()->payload, payload);
    // Must stop at the first frame's end although more bytes follow; a larger count would swallow
    // the start of the ping.
    EXPECT_EQ(whole.value()->consumed, frame.size());
    auto next = Decode(stream.substr(frame.size()));
    ASSERT_TRUE(next.ok() && next.value().has_value());
    EXPECT_EQ(next.value()->payload, "next");
  }
}

TEST(WebSocketCodecTest, EncodeUsesTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // Headers containing zero bytes need an explicit length, or the string would end at the first
  // one. Sizes sit on both sides of each switch: 125 is the last 7-bit length, 65535 the last
  // 16-bit one. Longer lengths are big-endian, so 126 becomes 00 7E.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'q');
    const auto frame = EncodeWebSocketFrame(1, payload);
    const std::string bytes(frame.begin(), frame.end());
    EXPECT_EQ(bytes.substr(0, c.header.size()), c.header);
    // The payload follows the header directly and unchanged: frames from the server carry no
    // masking key.
    EXPECT_EQ(bytes.substr(c.header.size()), payload);
  }
  // 0x18 has a bit above the opcode's four. Masking gives 0x08, and FIN makes it 0x88; without the
  // mask the byte would be 0x98, with a reserved bit set.
  const auto close = EncodeWebSocketFrame(0x18, "");
  EXPECT_EQ(close[0], 0x88) << "FIN set, opcode's low four bits, reserved bits clear";
}

// Key and answer are the worked example of RFC 6455, so the expected value does not depend on this
// implementation.
TEST(WebSocketCodecTest, AcceptValueOfTheSampleKey) {
  auto accept = ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ(accept.value(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodecTest, FindHeaderValueTable) {
  // The request line contains "Upgrade:" to show that it is not searched as a header. "Spaced :"
  // has a blank before its colon and so does not match, and the last line lacks the line end it
  // needs to count.
  const std::string request =
      "GET /Upgrade: no HTTP/1.1\r\nHost: h\r\nUPGRADE: \t WebSocket \t\r\nX-Empty:   \r\n"
      "Dup: first\r\nDup: second\r\nSpaced : v\r\nLast: unterminated";
  struct Case {
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"upgrade", "WebSocket"}, {"Host", "h"},       {"x-empty", ""}, {"dup", "first"},
      {"spaced", ""},           {"last", ""},        {"missing", ""}, {"GET /Upgrade", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A header that is absent and one that is empty both give an empty string, so callers cannot
    // tell them apart.
    EXPECT_EQ(FindHeaderValue(request, c.name), c.value);
  }
}

TEST(WebSocketCodecTest, UpgradeAnswers) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // Has no closing blank line: each row appends its own headers and then the empty line that ends
  // the head.
  const std::string base = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool upgrade;
    std::string protocol_line;  // expected subprotocol line in a 101, empty for none
  };
  // Each refused row after the plain GET spoils one requirement: version, key or upgrade token.
  // Subprotocols never decide the upgrade; an offer without obswebsocket.json still gets a 101,
  // just without a protocol line. The offer on a second line must be found too, although
  // FindHeaderValue returns only the first of duplicate headers.
  const Case cases[] = {
      {"plain GET", base + "\r\n", false, ""},
      {"version 8", base + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n\r\n",
       false, ""},
      {"no key", base + "Upgrade: websocket\r\n" + v13 + "\r\n", false, ""},
      {"other upgrade", base + "Upgrade: h2c\r\n" + key + v13 + "\r\n", false, ""},
      {"mixed case and blanks", base + "Upgrade:  WebSocket \r\n" + key + v13 + "\r\n", true, ""},
      {"subprotocol offered among others",
       base + "Upgrade: websocket\r\n" + key + v13 +
           "Sec-WebSocket-Protocol: chat, obswebsocket.json\r\n\r\n",
       true, "Sec-WebSocket-Protocol: obswebsocket.json\r\n"},
      {"subprotocol offered on a second line",
       base + "Upgrade: websocket\r\n" + key + v13 + "Sec-WebSocket-Protocol: chat\r\n" +
           "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n",
       true, "Sec-WebSocket-Protocol: obswebsocket.json\r\n"},
      {"other subprotocol only",
       base + "Upgrade: websocket\r\n" + key + v13 + "Sec-WebSocket-Protocol: obswebsocket.msgpack\r\n\r\n",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeReply answer = AnswerUpgradeRequest(c.request);
    EXPECT_EQ(answer.upgrade, c.upgrade);
    if (!c.upgrade) {
      EXPECT_EQ(answer.reply, UpgradeRequiredReply());
      continue;
    }
    // protocol_line brings its own line end, so an empty one leaves no stray blank line before the
    // one that ends the head.
    EXPECT_EQ(answer.reply, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\n" +
                                accept + c.protocol_line + "\r\n");
  }
}

TEST(WebSocketCodecTest, UpgradeRequiredReplyByteForByte) {
  // Content-Length counts the 74 characters of the last line, which has no line end; a change to
  // that text must change the number too.
  EXPECT_EQ(UpgradeRequiredReply(),
            "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain\r\nContent-Length: 74\r\n"
            "Connection: close\r\n\r\n"
            "This is the Zorvi Quarnelo control channel. It speaks WebSocket, not HTTP.");
}

}  // namespace
}  // namespace quarnelo::remote
