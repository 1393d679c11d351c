/*
 * Checks RTMP chunking in both directions: WriteChunks cuts one message into chunks, and
 * ChunkReader::Feed rebuilds messages from bytes that may be split anywhere. Hand-written hex pins
 * the layout for each side on its own, and a round trip then checks them against each other. The
 * reader carries state from one Feed to the next, such as the last header of a chunk stream, a
 * half-received payload and the input chunk size, so each input gets a fresh reader. Completed
 * messages are appended to a vector the caller owns.
 */
#include "output/rtmp_chunk.h"

#include <gtest/gtest.h>

#include "byte_text.h"

namespace quarnelo::output::rtmp {
namespace {

using testing::B;
using testing::Bytes;
using testing::Concat;
using testing::ToHex;

// Bytes count up from `first` and wrap after 255, so a dropped or shifted byte shows and
// neighbouring 128-byte chunks differ. Chunks two apart start with the same values.
Bytes Filled(std::size_t size, std::uint8_t first = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Chunk stream id, message stream id and timestamp are three neighbouring integers of one type, so
// the compiler won't catch a swap.
RtmpMessage Message(std::uint8_t type, std::uint32_t csid, std::uint32_t msid, std::uint32_t ts,
                    Bytes payload) {
  return RtmpMessage{type, csid, msid, ts, std::move(payload)};
}

// Feeds `bytes` in pieces of `step` and returns what came out; fails the test when Feed refuses.
std::vector<RtmpMessage> FeedInSteps(ChunkReader& reader, const Bytes& bytes, std::size_t step) {
  std::vector<RtmpMessage> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const std::size_t n = std::min(step, bytes.size() - i);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. Feeding goes on after a refusal, but the test is already marked failed.
    EXPECT_TRUE(reader.Feed({bytes.data() + i, n}, out)) << "at byte " << i;
  }
  return out;
}

void ExpectMessage(const RtmpMessage& got, const RtmpMessage& want) {
  EXPECT_EQ(got.type_id, want.type_id);
  EXPECT_EQ(got.chunk_stream_id, want.chunk_stream_id);
  EXPECT_EQ(got.message_stream_id, want.message_stream_id);
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.payload, want.payload);
}

TEST(RtmpChunkTest, WriteChunksLayout) {
  const Bytes payload = Filled(300);
  const Bytes chunks = WriteChunks(Message(20, 3, 0x01020304, 0x0A0B0C, payload), 128);
  // The header reads: 03 is format 0 on chunk stream 3, then the time, the length 00 01 2C = 300,
  // type 14 = 20, and the message stream id with its low byte first. The 300 bytes split into 128
  // + 128 + 44, and each later piece is led by C3, format 3 on stream 3.
  const Bytes expected = Concat({B("03 0A 0B 0C 00 01 2C 14 04 03 02 01"),
                                 Bytes(payload.begin(), payload.begin() + 128), B("C3"),
                                 Bytes(payload.begin() + 128, payload.begin() + 256), B("C3"),
                                 Bytes(payload.begin() + 256, payload.end())});
  EXPECT_EQ(ToHex(chunks), ToHex(expected));
}

TEST(RtmpChunkTest, WriteChunksExtendedTimestampAndEmptyPayloads) {
  struct Case {
    std::string_view name;
    RtmpMessage message;
    std::uint32_t chunk_size;
    std::string hex;
  };
  // From 0xFFFFFF upwards the three-byte time field holds FF FF FF and the real time follows the
  // header in four bytes, high byte first. In the first case chunk size 2 gives AA BB, then C6
  // (format 3, stream 6), the four time bytes again, and CC. A payload that fills its chunk
  // exactly gets no empty continuation.
  const Case cases[] = {
      {"extended timestamp repeated after every continuation byte",
       Message(9, 6, 1, 16'777'216, B("AA BB CC")), 2,
       "06 FF FF FF 00 00 03 09 01 00 00 00 01 00 00 00 AA BB C6 01 00 00 00 CC"},
      {"0xFFFFFF itself is extended", Message(8, 4, 1, 0xFFFFFF, B("AA")), 128,
       "04 FF FF FF 00 00 01 08 01 00 00 00 00 FF FF FF AA"},
      {"one below stays in the header", Message(8, 4, 1, 0xFFFFFE, B("AA")), 128,
       "04 FF FF FE 00 00 01 08 01 00 00 00 AA"},
      {"empty payload", Message(20, 3, 0, 0, {}), 128, "03 00 00 00 00 00 00 14 00 00 00 00"},
      {"empty payload, extended", Message(20, 3, 0, 0x01000000, {}), 128,
       "03 FF FF FF 00 00 00 14 00 00 00 00 01 00 00 00"},
      {"payload exactly one chunk", Message(18, 3, 1, 0, B("01 02")), 2,
       "03 00 00 00 00 00 02 12 01 00 00 00 01 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ToHex(WriteChunks(c.message, c.chunk_size)), c.hex);
  }
}

TEST(RtmpChunkTest, WrittenMessagesReadBackWhateverTheReadSizes) {
  // The reader's chunk size must match the writer's; 128 is both defaults.
  const RtmpMessage messages[] = {
      Message(20, 3, 0, 0, Filled(300)),
      Message(9, 6, 1, 16'777'216, Filled(300, 7)),   // extended, continuation chunks too
      Message(8, 4, 1, 0xFFFFFF, Filled(129, 3)),
      Message(18, 3, 1, 5, {}),
      Message(9, 63, 0xFFFFFFFF, 0xFFFFFFFF, Filled(1000)),
  };
  // Id 63 is the largest that fits a one-byte basic header. Chunk stream 3 is used twice, so what
  // the 300-byte message left behind must not leak into the later empty one.
  Bytes stream;
  for (const RtmpMessage& m : messages) {
    const Bytes chunks = WriteChunks(m, 128);
    stream.insert(stream.end(), chunks.begin(), chunks.end());
  }
  // Step 1 splits every header field, 5 and 127 cut at shifting places, and the full size makes
  // one Feed return all messages at once.
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{127}, stream.size()}) {
    SCOPED_TRACE(step);
    ChunkReader reader;
    const std::vector<RtmpMessage> out = FeedInSteps(reader, stream, step);
    ASSERT_EQ(out.size(), std::size(messages));
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectMessage(out[i], messages[i]);
    }
  }
}

TEST(RtmpChunkTest, OneByteAtATimeEmitsOnceAfterTheLastByte) {
  const RtmpMessage message = Message(20, 3, 0, 1234, Filled(300));
  const Bytes chunks = WriteChunks(message, 128);
  ChunkReader reader;
  std::vector<RtmpMessage> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_TRUE(reader.Feed({&chunks[i], 1}, out));
    // The stream is 12 header bytes, 300 of payload and 2 continuation bytes, so `out` must stay
    // empty for 313 bytes and gain its message on the 314th.
    ASSERT_EQ(out.size(), i + 1 == chunks.size() ? 1u : 0u) << "after byte " << i;
  }
  ExpectMessage(out[0], message);
}

TEST(RtmpChunkTest, SetChunkSizeAppliesToTheNextChunk) {
  struct Case {
    std::string_view name;
    Bytes size_payload;
    bool ok;
    // Used to write the second message and expected as the reader's size afterwards.
    std::uint32_t new_size;
  };
  const Case cases[] = {
      {"4096", B("00 00 10 00"), true, 4096},
      {"top bit ignored", B("80 00 10 00"), true, 4096},
      {"zero refused", B("00 00 00 00"), false, 128},
      {"short payload ignored", B("00 10 00"), true, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const RtmpMessage big = Message(9, 6, 1, 40, Filled(3000));
    // The control message itself is still cut at 128, the size a new reader starts with. At 4096
    // the 3000 bytes travel as one chunk, so a reader still at 128 would take a payload byte for a
    // chunk header.
    const Bytes input = Concat({WriteChunks(Message(1, 2, 0, 0, c.size_payload), 128),
                                WriteChunks(big, c.new_size)});
    ChunkReader reader;
    std::vector<RtmpMessage> out;
    ASSERT_EQ(reader.Feed(input, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(reader.input_chunk_size(), c.new_size);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type_id, 1);  // the control message itself is passed on
    ExpectMessage(out[1], big);
  }
}

TEST(RtmpChunkTest, HandWrittenHeaders) {
  // Set Chunk Size 1, so that two-byte messages travel in continuation chunks.
  const Bytes kChunkSizeOne = B("02 00 00 00 00 00 04 01 00 00 00 00 00 00 00 01");
  struct Case {
    std::string_view name;
    Bytes input;
    // In the first case 0x64 is 100, the delta 0x0A gives 110, and the bare C4 adds 10 again for
    // 120. In the last, 1 + 0x10 = 17: the continuation repeats the extended delta but must not
    // add it a second time.
    std::vector<std::uint32_t> timestamps;  // of the messages emitted, in order
    std::vector<std::uint32_t> chunk_streams;
    std::vector<std::uint8_t> types;
  };
  // The top two bits of a basic header are the format and the low six the chunk stream id: 44, 84
  // and C4 are formats 1, 2 and 3 on stream 4. Low bits 0 mean one more byte and id 64 + byte; low
  // bits 1 mean two more, low byte first, so 01 00 01 is 64 + 0 + 256 = 320.
  const Case cases[] = {
      {"fmt 1 adds its delta; a fmt 3 that starts the next message adds it again",
       B("04 00 00 64 00 00 01 08 01 00 00 00 AA"
         "44 00 00 0A 00 00 01 08 BB"
         "C4 CC"),
       {100, 110, 120}, {4, 4, 4}, {8, 8, 8}},
      {"fmt 2 keeps length and type, sets the delta",
       B("04 00 00 64 00 00 01 08 01 00 00 00 AA 84 00 00 05 BB C4 CC"),
       {100, 105, 110}, {4, 4, 4}, {8, 8, 8}},
      {"fmt 0 resets the delta: a later fmt 3 message repeats the time",
       B("04 00 00 64 00 00 01 08 01 00 00 00 AA C4 BB"), {100, 100}, {4, 4}, {8, 8}},
      {"fmt 2 on an unseen chunk stream is an empty message of type 0", B("85 00 00 07"), {7},
       {5}, {0}},
      {"fmt 3 on an unseen chunk stream likewise", B("C5 C5"), {0, 0}, {5, 5}, {0, 0}},
      {"zero-length message needs no data chunk", B("03 00 00 02 00 00 00 14 00 00 00 00"), {2},
       {3}, {20}},
      {"two-byte basic header: id 64", B("00 00 00 00 01 00 00 01 12 00 00 00 00 AA"), {1}, {64},
       {18}},
      {"three-byte basic header: id 320", B("01 00 01 00 00 01 00 00 01 12 00 00 00 00 AA"), {1},
       {320}, {18}},
      {"extended timestamp after fmt 3 when the stream's last header had one",
       Concat({kChunkSizeOne, B("04 FF FF FF 00 00 02 08 01 00 00 00 01 00 00 00 AA"
                                "C4 01 00 00 00 BB")}),
       {0, 0x01000000}, {2, 4}, {1, 8}},
      {"no extended timestamp after fmt 3 when the last header had none",
       Concat({kChunkSizeOne, B("04 00 00 09 00 00 02 08 01 00 00 00 AA C4 BB")}),
       {0, 9}, {2, 4}, {1, 8}},
      {"fmt 1 with an extended delta, fmt 3 continuations carry it",
       Concat({kChunkSizeOne, B("04 00 00 01 00 00 01 08 01 00 00 00 AA"
                                "44 FF FF FF 00 00 02 08 00 00 00 10 BB"
                                "C4 00 00 00 10 CC")}),
       {0, 1, 17}, {2, 4, 4}, {1, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (const std::size_t step : {std::size_t{1}, c.input.size()}) {
      SCOPED_TRACE(step);
      ChunkReader reader;
      const std::vector<RtmpMessage> out = FeedInSteps(reader, c.input, step);
      std::vector<std::uint32_t> timestamps;
      std::vector<std::uint32_t> chunk_streams;
      std::vector<std::uint8_t> types;
      for (const RtmpMessage& m : out) {
        timestamps.push_back(m.timestamp);
        chunk_streams.push_back(m.chunk_stream_id);
        types.push_back(m.type_id);
      }
      // Comparing whole vectors checks the number of messages as well as their values.
      EXPECT_EQ(timestamps, c.timestamps);
      EXPECT_EQ(chunk_streams, c.chunk_streams);
      EXPECT_EQ(types, c.types);
    }
  }
}

TEST(RtmpChunkTest, HostilePeersAreRefused) {
  // Zero-length messages complete at once, so the count of emitted messages shows where the reader
  // stopped: 64 streams accepted, the next one refused.
  Bytes sixty_five_streams;
  for (std::uint8_t id = 0; id < 65; ++id) {
    // Two-byte form, ids 64..128, each a zero-length message.
    const Bytes chunk = Concat({B("00"), Bytes{id}, B("00 00 00 00 00 00 12 00 00 00 00")});
    sixty_five_streams.insert(sixty_five_streams.end(), chunk.begin(), chunk.end());
  }
  struct Case {
    std::string_view name;
    Bytes input;
    // Messages completed earlier in the same Feed call stay in `out` even though that call returns
    // false.
    std::size_t messages_before_refusal;
  };
  // Built here: the mid-message cases need the first chunk's data.
  const Bytes first_chunk = Concat({B("04 00 00 00 00 00 C8 08 01 00 00 00"), Filled(128)});
  // The last length, 10 00 01, is one byte over 1 MiB and is refused from the header alone, with
  // no payload sent.
  const Case table[] = {
      {"fmt 1 in the middle of a message", Concat({first_chunk, B("44 00 00 00 00 00 05 08 AA")}), 0},
      {"fmt 0 in the middle of a message",
       Concat({first_chunk, B("04 00 00 00 00 00 05 08 01 00 00 00 AA")}), 0},
      {"a 65th chunk stream id", sixty_five_streams, 64},
      {"a message over 1 MiB", B("04 00 00 00 10 00 01 09 01 00 00 00"), 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.name));
    ChunkReader reader;
    std::vector<RtmpMessage> out;
    EXPECT_FALSE(reader.Feed(c.input, out));
    EXPECT_EQ(out.size(), c.messages_before_refusal);
  }
  // Exactly 1 MiB is still accepted (and waits for its data).
  ChunkReader reader;
  // The accepted header below completes no message, so `out` is still empty when `mid` appends to
  // it and the later count of 1 is its own.
  std::vector<RtmpMessage> out;
  EXPECT_TRUE(reader.Feed(B("04 00 00 00 10 00 00 09 01 00 00 00"), out));
  // A fmt 3 continuation and a fmt 2 in the middle of a message are fine.
  ChunkReader mid;
  // 128 + 72 completes the 200 bytes. The delta of 5 in the format 2 header must not move the time
  // of the message already under way, which stays 0.
  EXPECT_TRUE(mid.Feed(Concat({first_chunk, B("84 00 00 05"), Filled(72)}), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 200u);
  EXPECT_EQ(out[0].timestamp, 0u);
}

}  // namespace
}  // namespace quarnelo::output::rtmp
