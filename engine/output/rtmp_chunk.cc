/*
 * Turns a received byte stream into RTMP messages and an outgoing message into chunks. `Feed`
 * appends input to a buffer and calls `ParseOneChunk` until the bytes run out, a chunk is
 * incomplete or the stream is invalid. Headers may omit fields, so each chunk stream keeps its
 * last values and the payload gathered so far, and one reader must see a connection's bytes in
 * order. `WriteChunks` keeps no state: it writes one full header, then minimal ones for the rest.
 */
#include "output/rtmp_chunk.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarnelo::output::rtmp {
namespace {

constexpr std::uint32_t kExtendedMarker = 0xFFFFFF;

// The message stream id travels least significant byte first and is copied as it lies.
static_assert(std::endian::native == std::endian::little);

std::uint32_t ReadBigEndian24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint8_t* WriteBigEndian24(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 16);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value);
  return p + 3;
}

std::uint8_t* WriteBigEndian32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  return WriteBigEndian24(p + 1, value);
}

// Indexed by the two-bit header format, so 0 to 3. Each higher format leaves out more fields,
// which are then taken from the chunk stream's state.
constexpr std::size_t MessageHeaderSize(int fmt) {
  constexpr std::size_t kSizes[] = {11, 7, 3, 0};
  return kSizes[fmt];
}

}  // namespace

// Finds or creates the state for an id. Returns null when a new id would exceed the limit, which
// bounds what a peer can make the reader hold.
ChunkStreamState* ChunkReader::StreamFor(std::uint32_t chunk_stream_id) {
  for (auto& [id, state] : streams_) {
    if (id == chunk_stream_id) return &state;
  }
  if (streams_.size() >= kMaxChunkStreams) return nullptr;
  streams_.emplace_back(chunk_stream_id, ChunkStreamState{});
  return &streams_.back().second;
}

bool ChunkReader::Feed(std::span<const std::uint8_t> data, std::vector<RtmpMessage>& out) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  Step step = Step::kDone;
  while (consumed_ < buffer_.size()) {
    step = ParseOneChunk(out);
    if (step != Step::kDone) break;
  }
  // Drop what was parsed once per call rather than once per chunk.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  // An incomplete chunk is not a failure; its bytes stay in the buffer and are parsed again from
  // their start on the next call.
  return step != Step::kFailed;
}

ChunkReader::Step ChunkReader::ParseOneChunk(std::vector<RtmpMessage>& out) {
  const std::uint8_t* const p = buffer_.data() + consumed_;
  const std::size_t available = buffer_.size() - consumed_;

  const int fmt = p[0] >> 6;
  std::uint32_t id = p[0] & 0x3F;
  std::size_t pos = 1;
  // Ids 0 and 1 select longer forms. In the three-byte form, bytes 10 and 1 give 10 + 256 + 64 =
  // 330.
  if (id == 0) {
    if (available < 2) return Step::kNeedMore;
    id = std::uint32_t{p[1]} + 64;
    pos = 2;
  } else if (id == 1) {
    if (available < 3) return Step::kNeedMore;
    id = std::uint32_t{p[1]} + 256 * std::uint32_t{p[2]} + 64;
    pos = 3;
  }
  const std::size_t header_size = MessageHeaderSize(fmt);
  if (available - pos < header_size) return Step::kNeedMore;

  ChunkStreamState* const stream = StreamFor(id);
  if (stream == nullptr) return Step::kFailed;
  // A new header in the middle of a message would leave the gathered part and the new length
  // disagreeing.
  if (fmt <= 1 && !stream->partial.empty()) return Step::kFailed;

  // Read everything into locals first: nothing changes until the whole chunk is buffered.
  std::uint32_t field = 0;
  std::uint32_t length = stream->message_length;
  std::uint8_t type_id = stream->type_id;
  std::uint32_t message_stream_id = stream->message_stream_id;
  if (fmt <= 2) field = ReadBigEndian24(p + pos);
  if (fmt <= 1) {
    length = ReadBigEndian24(p + pos + 3);
    type_id = p[pos + 6];
  }
  if (fmt == 0) {
    std::memcpy(&message_stream_id, p + pos + 7, 4);  // little-endian on the wire and here
  }
  pos += header_size;
  // A format 3 chunk has no timestamp field to hold the marker, so it follows the stream's last
  // header. Its four extra bytes are skipped, or they would be taken for payload.
  const bool extended = fmt <= 2 ? field == kExtendedMarker : stream->extended_timestamp;
  if (extended) {
    if (available - pos < 4) return Step::kNeedMore;
    if (fmt <= 2) field = ReadBigEndian32(p + pos);
    pos += 4;
  }
  if (length > kMaxIncomingMessage) return Step::kFailed;

  const std::size_t gathered = stream->partial.size();
  // A 300-byte message at chunk size 128 arrives as 128, 128 and 44. A zero-length message has an
  // empty piece and completes at once.
  const std::size_t piece = std::min<std::size_t>(input_chunk_size_, length - gathered);
  if (available - pos < piece) return Step::kNeedMore;

  // The whole chunk is here: apply it.
  stream->message_length = length;
  stream->type_id = type_id;
  stream->message_stream_id = message_stream_id;
  if (fmt <= 2) stream->extended_timestamp = extended;
  const bool starts_message = gathered == 0;
  if (starts_message) stream->partial.reserve(length);
  if (fmt == 0) {
    stream->timestamp = field;
    stream->timestamp_delta = 0;
  } else if (fmt <= 2) {
    stream->timestamp_delta = field;
    // The clock moves once per message, not per chunk, so continuation chunks leave it alone.
    if (starts_message) stream->timestamp += field;
  } else if (starts_message) {
    stream->timestamp += stream->timestamp_delta;
  }
  stream->partial.insert(stream->partial.end(), p + pos, p + pos + piece);
  consumed_ += pos + piece;
  if (stream->partial.size() < length) return Step::kDone;

  RtmpMessage message{stream->type_id, id, stream->message_stream_id, stream->timestamp,
                      std::move(stream->partial)};
  stream->partial.clear();
  // Takes effect from the next chunk, even within the same `Feed`, and the message is still passed
  // on. Size 0 is refused because chunks would then carry no payload and no message could finish.
  if (message.type_id == kTypeSetChunkSize && message.payload.size() >= 4) {
    const std::uint32_t size = ReadBigEndian32(message.payload.data()) & 0x7FFFFFFF;
    if (size == 0) return Step::kFailed;
    input_chunk_size_ = size;
  }
  out.push_back(std::move(message));
  return Step::kDone;
}

// REQUIRES: `chunk_size` above 0, and a chunk stream id from 2 to 63, the range the one-byte
// header can carry.
std::vector<std::uint8_t> WriteChunks(const RtmpMessage& message, std::uint32_t chunk_size) {
  const std::size_t size = message.payload.size();
  // 0xFFFFFF itself counts as extended, because that value in the 24-bit field is the marker.
  const bool extended = message.timestamp >= kExtendedMarker;
  // An empty payload still needs one chunk for its header. For 300 bytes at chunk size 128 there
  // are 3 pieces and 12 + 300 + 2 = 314 bytes in total. The total must match the writes below
  // exactly, as they are not bounds-checked.
  const std::size_t pieces = size == 0 ? 1 : (size + chunk_size - 1) / chunk_size;
  const std::size_t continuation_header = extended ? 5 : 1;
  const std::size_t total = 12 + (extended ? 4 : 0) + size + (pieces - 1) * continuation_header;

  // Written through a pointer into a presized vector: the copies dominate, not push_back checks.
  std::vector<std::uint8_t> out(total);
  std::uint8_t* w = out.data();
  const auto csid = static_cast<std::uint8_t>(message.chunk_stream_id & 0x3F);
  *w++ = csid;
  w = WriteBigEndian24(w, extended ? kExtendedMarker : message.timestamp);
  w = WriteBigEndian24(w, static_cast<std::uint32_t>(size));
  *w++ = message.type_id;
  std::memcpy(w, &message.message_stream_id, 4);
  w += 4;
  if (extended) w = WriteBigEndian32(w, message.timestamp);
  const std::uint8_t* source = message.payload.data();
  for (std::size_t left = size; left > 0;) {
    // True for each chunk after the first, whose full header is already written. The extended
    // timestamp is repeated here, as `ParseOneChunk` expects on the reading side.
    if (left != size) {
      *w++ = static_cast<std::uint8_t>(0xC0 | csid);
      if (extended) w = WriteBigEndian32(w, message.timestamp);
    }
    const std::size_t piece = std::min<std::size_t>(chunk_size, left);
    std::memcpy(w, source, piece);
    w += piece;
    source += piece;
    left -= piece;
  }
  return out;
}

}  // namespace quarnelo::output::rtmp
