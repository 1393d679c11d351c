// The RTMP chunk reader over a byte stream from a server. The first byte chooses the size of the
// pieces the stream arrives in; read in pieces or whole, the stream must give the same messages
// and the same verdict, within the reader's bounds, and every message must survive a write and a
// read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "output/rtmp_chunk.h"

namespace {

using quarnelo::output::rtmp::ChunkReader;
using quarnelo::output::rtmp::RtmpMessage;

bool Same(const RtmpMessage& a, const RtmpMessage& b) {
  return a.type_id == b.type_id && a.chunk_stream_id == b.chunk_stream_id &&
         a.message_stream_id == b.message_stream_id && a.timestamp == b.timestamp &&
         a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::output::rtmp;
  if (size == 0) return 0;
  const std::size_t piece = data[0] + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  ChunkReader whole_reader;
  std::vector<RtmpMessage> whole;
  const bool whole_ok = whole_reader.Feed(stream, whole);

  ChunkReader piece_reader;
  std::vector<RtmpMessage> pieces;
  bool pieces_ok = true;
  for (std::size_t at = 0; at < stream.size() && pieces_ok; at += piece) {
    pieces_ok = piece_reader.Feed(stream.subspan(at, std::min(piece, stream.size() - at)), pieces);
  }
  if (whole_ok != pieces_ok || whole.size() != pieces.size()) quarnelo::fuzz::Fail();

  std::set<std::uint32_t> chunk_streams;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const RtmpMessage& m = whole[i];
    if (!Same(m, pieces[i])) quarnelo::fuzz::Fail();
    if (m.payload.size() > kMaxIncomingMessage) quarnelo::fuzz::Fail();
    chunk_streams.insert(m.chunk_stream_id);
    if (m.type_id == kTypeSetChunkSize || m.chunk_stream_id < 2 || m.chunk_stream_id > 63) continue;
    ChunkReader reader;
    std::vector<RtmpMessage> back;
    if (!reader.Feed(WriteChunks(m, kDefaultChunkSize), back) || back.size() != 1 || !Same(back[0], m)) {
      quarnelo::fuzz::Fail();
    }
  }
  if (chunk_streams.size() > kMaxChunkStreams) quarnelo::fuzz::Fail();
  return 0;
}
