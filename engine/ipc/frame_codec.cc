/*
 * Turns one Envelope into a length-prefixed frame and back. EncodeFrame measures the message,
 * writes the header, then serialises right behind it. DecodeFrame looks at the front of a byte
 * span and reports how many bytes it used. FrameDecoder keeps the received bytes and an offset
 * into them, so a frame split over several reads is examined again from its header after each
 * Append until it is whole.
 */
#include "ipc/frame_codec.h"

#include <algorithm>
#include <cstring>

namespace quarnelo::ipc {

std::string_view FrameDecodeStatusName(FrameDecodeStatus status) {
  switch (status) {
    case FrameDecodeStatus::kOk: return "ok";
    case FrameDecodeStatus::kNeedMoreData: return "need_more_data";
    case FrameDecodeStatus::kZeroLength: return "zero_length";
    case FrameDecodeStatus::kTooLarge: return "too_large";
    case FrameDecodeStatus::kMalformed: return "malformed";
  }
  return "unknown";
}

bool IsFrameDecodeError(FrameDecodeStatus status) {
  return status != FrameDecodeStatus::kOk && status != FrameDecodeStatus::kNeedMoreData;
}

Result<std::vector<std::uint8_t>> EncodeFrame(const control::v1::Envelope& envelope) {
  const std::size_t size = envelope.ByteSizeLong();
  if (size == 0) return Error("frame.empty_payload", "Refusing to encode an empty envelope");
  if (size > kMaxFramePayloadBytes) {
    return Error("frame.too_large", "The envelope exceeds the maximum frame size");
  }
  std::vector<std::uint8_t> frame(size + kFrameHeaderBytes);
  const auto length = static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    // Lowest byte first whatever the host's byte order: a payload of 300 bytes (0x12C) gives the
    // header 2C 01 00 00.
    frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  // ByteSizeLong cached the sizes, so serialising does not measure again.
  std::uint8_t* const payload = frame.data() + kFrameHeaderBytes;
  if (envelope.SerializeWithCachedSizesToArray(payload) != payload + size) {
    return Error("frame.serialize", "Could not serialise the envelope");
  }
  return frame;
}

FrameDecodeResult DecodeFrame(std::span<const std::uint8_t> input, control::v1::Envelope& out,
                              std::uint32_t max_payload) {
  FrameDecodeResult result;
  // The default result already says need_more_data with nothing consumed, so the caller keeps its
  // bytes and tries again.
  if (input.size() < kFrameHeaderBytes) return result;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    length |= static_cast<std::uint32_t>(input[i]) << (8 * i);
  }
  result.declared_length = length;
  if (length == 0) {
    result.status = FrameDecodeStatus::kZeroLength;
    return result;
  }
  // Tested before the payload has arrived, so an oversized frame is refused on its header alone
  // instead of being buffered. The cap also keeps the cast to int below in range.
  if (length > std::min(max_payload, kMaxFramePayloadBytes)) {
    result.status = FrameDecodeStatus::kTooLarge;
    return result;
  }
  if (input.size() - kFrameHeaderBytes < length) return result;
  out.Clear();
  const bool parsed = out.ParseFromArray(input.data() + kFrameHeaderBytes, static_cast<int>(length));
  // Set for a malformed frame too, since its end is known from the header.
  result.consumed = static_cast<std::uint64_t>(length) + kFrameHeaderBytes;
  result.status = parsed ? FrameDecodeStatus::kOk : FrameDecodeStatus::kMalformed;
  return result;
}

void FrameDecoder::Append(std::span<const std::uint8_t> bytes) {
  // Decoded bytes are dropped lazily: erasing each frame from the front would move the rest of a
  // pipelined burst once per frame. They are let go here, before the buffer grows.
  if (start_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameDecodeResult FrameDecoder::Next(control::v1::Envelope& out, std::uint32_t max_payload) {
  const FrameDecodeResult result =
      DecodeFrame(std::span<const std::uint8_t>(buffer_).subspan(start_), out, max_payload);
  // Adds 0 unless a whole frame was present. With two 14-byte frames buffered, start_ goes 0, 14,
  // 28, and at 28 the buffer is emptied.
  start_ += static_cast<std::size_t>(result.consumed);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return result;
}

}  // namespace quarnelo::ipc
