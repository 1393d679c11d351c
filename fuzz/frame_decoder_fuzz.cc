// The frame decoder over a byte stream that arrives in pieces. The first byte chooses the piece
// size and the payload limit (before or after a handshake); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "ipc/frame_codec.h"
#include "ipc/protobuf_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::ipc;
  // The library's complaints about invalid text go to the (closed) logger, as in the engine.
  RouteProtobufLogs();
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x3F) + 1;
  const std::uint32_t limit = (data[0] & 0x40) != 0 ? kMaxPreHandshakePayloadBytes : kMaxFramePayloadBytes;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  FrameDecoder decoder;
  quarnelo::control::v1::Envelope envelope;
  std::size_t decoded_bytes = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.Append(stream.subspan(at, std::min(piece, stream.size() - at)));
    for (;;) {
      const FrameDecodeResult result = decoder.Next(envelope, limit);
      if (result.status == FrameDecodeStatus::kNeedMoreData) break;
      if (IsFrameDecodeError(result.status)) return 0;  // the session ends here
      decoded_bytes += result.consumed;
      // Whatever decoded must encode again.
      if (envelope.ByteSizeLong() > 0 && EncodeFrame(envelope).failed()) quarnelo::fuzz::Fail();
    }
  }
  if (decoded_bytes + decoder.buffered() != stream.size()) quarnelo::fuzz::Fail();
  return 0;
}
