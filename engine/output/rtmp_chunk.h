// The RTMP chunk stream: messages split into chunks behind a basic header (format and chunk
// stream id) and a message header of 11, 7, 3 or 0 bytes. `ChunkReader` reassembles incoming
// messages per chunk stream and follows the peer's Set Chunk Size; `WriteChunks` serialises an
// outgoing message, always with a full (fmt 0) first header.
//
// The reader bounds what a hostile peer can make it hold: at most kMaxChunkStreams chunk stream
// ids and messages of at most kMaxIncomingMessage bytes; a fmt 0 or 1 header in the middle of a
// message is refused. An extended timestamp follows a fmt 3 header exactly when the last fmt
// 0/1/2 header of that chunk stream carried one, which is what common servers send and expect.
//
// Thread-safety: a ChunkReader is used by one thread at a time; `WriteChunks` is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarnelo::output::rtmp {

inline constexpr std::uint32_t kDefaultChunkSize = 128;
// Bounds of the reader against a hostile peer.
inline constexpr std::size_t kMaxChunkStreams = 64;
inline constexpr std::uint32_t kMaxIncomingMessage = 1024 * 1024;
// The message length field has 3 bytes: payloads of this size or more cannot be written.
inline constexpr std::size_t kMaxOutgoingMessage = 0xFFFFFF;

// Message type ids the client sends or acts on.
inline constexpr std::uint8_t kTypeSetChunkSize = 1;
inline constexpr std::uint8_t kTypeAbort = 2;
inline constexpr std::uint8_t kTypeAcknowledgement = 3;
inline constexpr std::uint8_t kTypeUserControl = 4;
inline constexpr std::uint8_t kTypeWindowAckSize = 5;
inline constexpr std::uint8_t kTypeSetPeerBandwidth = 6;
inline constexpr std::uint8_t kTypeAudio = 8;
inline constexpr std::uint8_t kTypeVideo = 9;
inline constexpr std::uint8_t kTypeDataAmf0 = 18;
inline constexpr std::uint8_t kTypeCommandAmf0 = 20;

struct RtmpMessage {
  std::uint8_t type_id = 0;
  std::uint32_t chunk_stream_id = 0;
  std::uint32_t message_stream_id = 0;
  std::uint32_t timestamp = 0;  // milliseconds
  std::vector<std::uint8_t> payload;
};

struct ChunkStreamState {
  std::uint8_t type_id = 0;
  std::uint32_t message_stream_id = 0;
  std::uint32_t message_length = 0;
  std::uint32_t timestamp = 0;        // absolute time of the current message
  std::uint32_t timestamp_delta = 0;
  bool extended_timestamp = false;    // the last fmt 0/1/2 header carried an extended timestamp
  std::vector<std::uint8_t> partial;  // payload gathered so far for the current message
};

class ChunkReader {
 public:
  ChunkReader() = default;

  // Appends `data`, parses every complete chunk and appends each completed message to `out` in
  // completion order (Set Chunk Size messages too, after applying them). A chunk's state change
  // takes effect only once the whole chunk is buffered, so chunks split across reads are applied
  // once. True on success, including when part of a chunk waits for more bytes. False when the
  // peer broke the protocol: a Set Chunk Size of 0, a fmt 0 or 1 header in the middle of a
  // message, a chunk stream id beyond the first kMaxChunkStreams, or a message longer than
  // kMaxIncomingMessage; the reader is then unusable and the connection must be dropped.
  [[nodiscard]] bool Feed(std::span<const std::uint8_t> data, std::vector<RtmpMessage>& out);

  // The state of `chunk_stream_id`, appended zeroed when new; null when the id is new and
  // kMaxChunkStreams ids are known already.
  ChunkStreamState* StreamFor(std::uint32_t chunk_stream_id);

  [[nodiscard]] std::uint32_t input_chunk_size() const { return input_chunk_size_; }

 private:
  enum class Step { kDone, kNeedMore, kFailed };
  Step ParseOneChunk(std::vector<RtmpMessage>& out);

  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already parsed
  std::vector<std::pair<std::uint32_t, ChunkStreamState>> streams_;  // in first-seen order
  std::uint32_t input_chunk_size_ = kDefaultChunkSize;
};

// The message as chunks of at most `chunk_size` payload bytes: a fmt 0 header (with a 4-byte
// extended timestamp when the time is 0xFFFFFF or more), then fmt 3 continuation headers, each
// followed by the extended timestamp again when there is one. Uses the 1-byte basic header, so
// the chunk stream id must be 2..63.
// REQUIRES: payload.size() <= kMaxOutgoingMessage, chunk_size > 0.
[[nodiscard]] std::vector<std::uint8_t> WriteChunks(const RtmpMessage& message,
                                                    std::uint32_t chunk_size);

}  // namespace quarnelo::output::rtmp
