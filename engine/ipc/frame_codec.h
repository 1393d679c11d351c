// Framing of the control channel. The channel is a byte stream; every message that crosses it,
// in either direction, is one frame: a 4-byte little-endian payload length (1 to 1,048,576),
// then one serialised Envelope. No magic, version, checksum or trailer; frames follow each other
// without a gap.
//
// Thread-safety: EncodeFrame, DecodeFrame, FrameDecodeStatusName and IsFrameDecodeError hold no
// state and may run on any thread at once. A FrameDecoder belongs to one reader thread and has
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::ipc {

inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::uint32_t kMaxFramePayloadBytes = 1'048'576;
// The largest payload a connection may send before its handshake: room for any ClientHello, and
// little enough that an unauthenticated client cannot make the engine parse a megabyte.
inline constexpr std::uint32_t kMaxPreHandshakePayloadBytes = 65'536;

enum class FrameDecodeStatus : std::int32_t {
  kOk = 0,            // a whole frame was present and parsed
  kNeedMoreData = 1,  // fewer than 4 bytes, or the payload is not complete yet
  kZeroLength = 2,    // the header declares an empty payload
  kTooLarge = 3,      // the header declares more than kMaxFramePayloadBytes
  kMalformed = 4,     // a whole frame was present but is not an Envelope
};

struct FrameDecodeResult {
  FrameDecodeStatus status = FrameDecodeStatus::kNeedMoreData;
  // Bytes at the front of the input that belong to the frame examined (non-zero only for ok and
  // malformed).
  std::uint64_t consumed = 0;
  // The payload length read from the header; 0 when fewer than 4 bytes were available.
  std::uint32_t declared_length = 0;
};

// "ok", "need_more_data", "zero_length", "too_large", "malformed"; "unknown" for other values.
[[nodiscard]] std::string_view FrameDecodeStatusName(FrameDecodeStatus status);

// True for every status but ok and need_more_data.
[[nodiscard]] bool IsFrameDecodeError(FrameDecodeStatus status);

// The complete frame (header included), sized exactly, serialised in place behind the header.
// Failure ("frame.empty_payload", "frame.too_large", "frame.serialize"; win32 0): nothing is
// returned. The envelope is never modified.
[[nodiscard]] Result<std::vector<std::uint8_t>> EncodeFrame(const control::v1::Envelope& envelope);

// Examines only the front of `input`, which it never modifies. `out` is cleared and written only
// when a whole frame is present; after malformed it holds a partial parse the caller must not use.
// A header declaring more than `max_payload` (at most kMaxFramePayloadBytes) gives too_large.
[[nodiscard]] FrameDecodeResult DecodeFrame(std::span<const std::uint8_t> input,
                                            control::v1::Envelope& out,
                                            std::uint32_t max_payload = kMaxFramePayloadBytes);

// The bytes received on one connection that have not been decoded yet. Call Append after every
// read, then Next until it returns need_more_data or an error (one read may carry several
// frames). The decoder never skips or resynchronises: after zero_length or too_large nothing is
// consumed, so the owner closes the connection.
class FrameDecoder {
 public:
  void Append(std::span<const std::uint8_t> bytes);
  // DecodeFrame over the bytes not consumed yet, then steps past the frame it consumed.
  [[nodiscard]] FrameDecodeResult Next(control::v1::Envelope& out,
                                       std::uint32_t max_payload = kMaxFramePayloadBytes);
  // Bytes received and not consumed by a decoded frame yet.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // bytes at the front of buffer_ already consumed
};

}  // namespace quarnelo::ipc
