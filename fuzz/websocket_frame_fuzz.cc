// Client WebSocket frames over a byte stream, decoded the way a connection loop does. The first
// byte chooses the payload limit; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "remote/websocket_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::remote;
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 1) != 0 ? kMaxMessageBytes : data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;
  std::size_t at = 0;
  while (at < length) {
    auto decoded = DecodeWebSocketFrame(stream + at, length - at, limit);
    if (decoded.failed() || !decoded.value()) break;
    const WebSocketFrame& frame = *decoded.value();
    // A frame is its header, a 4-byte key and its payload, all inside the input.
    if (frame.consumed > length - at || frame.payload.size() > limit ||
        frame.consumed < frame.payload.size() + 6 || frame.opcode > 15) {
      quarnelo::fuzz::Fail();
    }
    // The length read from the header alone is the payload's.
    if (AnnouncedPayloadLength(stream + at, length - at) != frame.payload.size()) {
      quarnelo::fuzz::Fail();
    }
    // Any prefix of a whole frame asks for more bytes.
    auto prefix = DecodeWebSocketFrame(stream + at, frame.consumed - 1, limit);
    if (prefix.failed() || prefix.value()) quarnelo::fuzz::Fail();
    at += frame.consumed;
  }
  return 0;
}
