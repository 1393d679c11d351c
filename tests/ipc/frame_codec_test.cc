/*
 * Checks the length-prefixed framing of envelopes in both directions. EncodeFrame puts a four-byte
 * little-endian payload length before the serialised envelope; DecodeFrame reads one frame from a
 * given span, while FrameDecoder buffers appended bytes and hands out one frame per Next call. The
 * small builders supply envelopes and encoded bytes, which the decoder tests join, cut or corrupt
 * before feeding them back. A caller of Next goes on until the status is no longer kOk, since one
 * Append can complete several frames.
 */
#include "ipc/frame_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;
using Bytes = std::vector<std::uint8_t>;

pb::Envelope EnvelopeWithId(std::string id) {
  pb::Envelope envelope;
  envelope.set_message_id(std::move(id));
  envelope.set_timestamp_unix_ms(1'700'000'000'000);
  return envelope;
}

// An envelope whose serialised size is exactly `size` bytes.
pb::Envelope EnvelopeOfSize(std::size_t size) {
  pb::Envelope envelope;
  // The first guess makes the id itself `size` bytes long, which overshoots by the field's tag and
  // length prefix; each pass then removes the measured excess. With a one-byte tag, size 515 first
  // gives 1 + 2 + 515 = 518, so the id shrinks by 3 to 512 and the next pass measures 515. The
  // loop ends only on an exact match.
  std::size_t length = size;
  do {
    envelope.set_message_id(std::string(length, 'x'));
    const std::size_t actual = envelope.ByteSizeLong();
    if (actual == size) break;
    length -= actual - size;
  } while (true);
  return envelope;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed encode is
// recorded as a test failure and yields an empty frame.
Bytes Encode(const pb::Envelope& envelope) {
  auto frame = EncodeFrame(envelope);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().code);
  return frame.ok() ? frame.value() : Bytes{};
}

TEST(FrameCodecTest, StatusNamesAndErrorClasses) {
  struct Case {
    std::int32_t value;
    std::string_view name;
    bool is_error;
  };
  // need_more_data has a name of its own but is not an error, as the caller just waits for more
  // bytes. The value 7 lies outside the named range 0 to 4 and has to count as an error, so that
  // an unexpected status is not taken for progress.
  const Case cases[] = {{0, "ok", false},         {1, "need_more_data", false},
                        {2, "zero_length", true}, {3, "too_large", true},
                        {4, "malformed", true},   {7, "unknown", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto status = static_cast<FrameDecodeStatus>(c.value);
    EXPECT_EQ(FrameDecodeStatusName(status), c.name);
    EXPECT_EQ(IsFrameDecodeError(status), c.is_error);
  }
}

TEST(FrameCodecTest, EncodeEnforcesPayloadLimits) {
  struct Case {
    std::string_view name;
    pb::Envelope envelope;
    std::string error_code;  // empty: encodes
  };
  // The three sized rows sit on either side of the limit, so an off-by-one in the comparison fails
  // at least one of them. An envelope with no fields set serialises to zero bytes and is refused,
  // which matches the decoder's refusal of a zero length.
  const Case cases[] = {
      {"empty envelope", pb::Envelope(), "frame.empty_payload"},
      {"one byte under the limit", EnvelopeOfSize(kMaxFramePayloadBytes - 1), ""},
      {"exactly the limit", EnvelopeOfSize(kMaxFramePayloadBytes), ""},
      {"one byte over the limit", EnvelopeOfSize(kMaxFramePayloadBytes + 1), "frame.too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto frame = EncodeFrame(c.envelope);
    if (!c.error_code.empty()) {
      ASSERT_TRUE(frame.failed());
      EXPECT_EQ(frame.error().code, c.error_code);
      EXPECT_EQ(frame.error().win32, 0u);
      continue;
    }
    ASSERT_TRUE(frame.ok());
    const std::size_t payload = c.envelope.ByteSizeLong();
    ASSERT_EQ(frame->size(), payload + kFrameHeaderBytes);
    // Rebuilds the length by hand, independently of the decoder. The top byte is widened to 32
    // bits unsigned before the shift by 24, since a plain byte promotes to int and could reach its
    // sign bit.
    const std::uint32_t header = frame.value()[0] | (frame.value()[1] << 8) |
                                 (frame.value()[2] << 16) | (std::uint32_t{frame.value()[3]} << 24);
    EXPECT_EQ(header, payload);
  }
}

TEST(FrameCodecTest, HeaderIsLittleEndianAndPayloadIsTheEnvelope) {
  // 0x0203 is 515, whose two low bytes differ, so a swapped byte order would show up in frame[0]
  // and frame[1].
  const pb::Envelope envelope = EnvelopeOfSize(0x0203);
  const Bytes frame = Encode(envelope);
  ASSERT_EQ(frame.size(), 0x0203u + 4);
  EXPECT_EQ(frame[0], 0x03);
  EXPECT_EQ(frame[1], 0x02);
  EXPECT_EQ(frame[2], 0x00);
  EXPECT_EQ(frame[3], 0x00);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), envelope.SerializeAsString());
}

TEST(FrameCodecTest, DecodeRecognisesHeaders) {
  struct Case {
    std::string_view name;
    Bytes input;
    FrameDecodeStatus status;
    std::uint64_t consumed;
    std::uint32_t declared_length;
  };
  // The limit rows read as 0x10 << 16 = 1,048,576, still accepted and waiting for its payload, and
  // one more, refused from the header alone. With fewer than four bytes the declared length stays
  // 0. The malformed row has eight bytes but consumes 4 + 3 = 7, leaving the last byte for the
  // next frame.
  const Case cases[] = {
      {"nothing", {}, FrameDecodeStatus::kNeedMoreData, 0, 0},
      {"one byte", {0x05}, FrameDecodeStatus::kNeedMoreData, 0, 0},
      {"three bytes", {0x05, 0, 0}, FrameDecodeStatus::kNeedMoreData, 0, 0},
      {"largest payload declared", {0x00, 0x00, 0x10, 0x00}, FrameDecodeStatus::kNeedMoreData, 0,
       1'048'576},
      {"one byte too large", {0x01, 0x00, 0x10, 0x00}, FrameDecodeStatus::kTooLarge, 0, 1'048'577},
      {"huge", {0xff, 0xff, 0xff, 0xff}, FrameDecodeStatus::kTooLarge, 0, 0xffffffffu},
      {"zero length", {0, 0, 0, 0, 0x0a}, FrameDecodeStatus::kZeroLength, 0, 0},
      {"payload incomplete", {0x03, 0, 0, 0, 0x0a, 0x01}, FrameDecodeStatus::kNeedMoreData, 0, 3},
      {"not an envelope", {0x03, 0, 0, 0, 0xff, 0xff, 0xff, 0x00}, FrameDecodeStatus::kMalformed, 7,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    pb::Envelope out = EnvelopeWithId("untouched");
    const FrameDecodeResult result = DecodeFrame(c.input, out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.consumed, c.consumed);
    EXPECT_EQ(result.declared_length, c.declared_length);
    // After a malformed payload the contents of `out` are left open; for the other statuses in the
    // table the caller's envelope must not change.
    if (result.status != FrameDecodeStatus::kMalformed) {
      EXPECT_EQ(out.message_id(), "untouched");
    }
  }
}

TEST(FrameCodecTest, FramesCutAnywhereDecodeTheSame) {
  pb::Envelope first = EnvelopeWithId("first");
  first.mutable_request()->mutable_ping()->set_nonce(42);
  pb::Envelope second = EnvelopeWithId("second");
  second.set_correlation_id("first");
  second.mutable_response()->mutable_error()->set_message("déjà vu");
  Bytes stream = Encode(first);
  const Bytes tail = Encode(second);
  stream.insert(stream.end(), tail.begin(), tail.end());

  // Both ends are included: a cut at 0 or at the full size makes one of the two appends empty,
  // which must change nothing. The cuts in between fall inside headers, inside payloads and on the
  // frame boundary.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    FrameDecoder decoder;
    std::vector<std::string> decoded;
    auto drain = [&] {
      pb::Envelope out;
      for (;;) {
        const FrameDecodeResult result = decoder.Next(out);
        if (result.status != FrameDecodeStatus::kOk) {
          EXPECT_EQ(result.status, FrameDecodeStatus::kNeedMoreData);
          return;
        }
        decoded.push_back(out.SerializeAsString());
      }
    };
    decoder.Append(std::span(stream).first(cut));
    drain();
    decoder.Append(std::span(stream).subspan(cut));
    drain();
    // The list spans both drains, so a frame lost at the cut or delivered twice changes the count.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], first.SerializeAsString());
    EXPECT_EQ(decoded[1], second.SerializeAsString());
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameCodecTest, ByteByByteDeliveryDecodesOnce) {
  const Bytes frame = Encode(EnvelopeWithId("drip"));
  FrameDecoder decoder;
  pb::Envelope out;
  int frames = 0;
  for (std::uint8_t byte : frame) {
    decoder.Append(std::span(&byte, 1));
    if (decoder.Next(out).status == FrameDecodeStatus::kOk) ++frames;
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(out.message_id(), "drip");
}

TEST(FrameCodecTest, NextLeavesExactlyTheFollowingBytes) {
  Bytes stream = Encode(EnvelopeWithId("one"));
  const Bytes second = Encode(EnvelopeWithId("two"));
  // Five bytes are the whole header of the second frame plus one payload byte: the length is
  // known, yet the decoder still has to wait and keep them buffered.
  stream.insert(stream.end(), second.begin(), second.begin() + 5);
  FrameDecoder decoder;
  decoder.Append(stream);
  pb::Envelope out;
  EXPECT_EQ(decoder.Next(out).status, FrameDecodeStatus::kOk);
  EXPECT_EQ(out.message_id(), "one");
  EXPECT_EQ(decoder.buffered(), 5u);
  EXPECT_EQ(decoder.Next(out).status, FrameDecodeStatus::kNeedMoreData);
}

TEST(FrameCodecTest, MalformedFrameIsConsumedSoTheNextStartsCleanly) {
  // The length is valid, but 0xff 0xff is a protobuf tag that never ends, so parsing fails. The 4
  // + 2 = 6 bytes can still be skipped, because the header says where the next frame starts.
  Bytes stream = {0x02, 0, 0, 0, 0xff, 0xff};
  const Bytes good = Encode(EnvelopeWithId("after"));
  stream.insert(stream.end(), good.begin(), good.end());
  FrameDecoder decoder;
  decoder.Append(stream);
  pb::Envelope out;
  const FrameDecodeResult bad = decoder.Next(out);
  EXPECT_EQ(bad.status, FrameDecodeStatus::kMalformed);
  EXPECT_EQ(bad.consumed, 6u);
  EXPECT_EQ(decoder.Next(out).status, FrameDecodeStatus::kOk);
  EXPECT_EQ(out.message_id(), "after");
}

TEST(FrameCodecTest, ZeroLengthAndTooLargeConsumeNothing) {
  // The lengths are 0 and 1,048,577. Unlike a malformed payload, a bad length gives no usable
  // position for the next frame, so the header stays buffered and each further Next reports the
  // same error.
  for (Bytes header : {Bytes{0, 0, 0, 0}, Bytes{0x01, 0x00, 0x10, 0x00}}) {
    SCOPED_TRACE(static_cast<int>(header[0]));
    FrameDecoder decoder;
    decoder.Append(header);
    pb::Envelope out;
    const FrameDecodeStatus first = decoder.Next(out).status;
    EXPECT_TRUE(IsFrameDecodeError(first));
    EXPECT_EQ(decoder.Next(out).status, first);  // no resynchronisation
    EXPECT_EQ(decoder.buffered(), 4u);
  }
}

TEST(FrameCodecTest, DecodedEnvelopeKeepsNothingFromThePreviousOne) {
  pb::Envelope with_correlation = EnvelopeWithId("a");
  with_correlation.set_correlation_id("earlier");
  Bytes stream = Encode(with_correlation);
  const Bytes plain = Encode(EnvelopeWithId("b"));
  stream.insert(stream.end(), plain.begin(), plain.end());
  FrameDecoder decoder;
  decoder.Append(stream);
  // One envelope receives both frames on purpose. The second frame carries no correlation_id, so
  // decoding that merged into `out` instead of replacing it would leave "earlier" behind.
  pb::Envelope out;
  ASSERT_EQ(decoder.Next(out).status, FrameDecodeStatus::kOk);
  EXPECT_EQ(out.correlation_id(), "earlier");
  ASSERT_EQ(decoder.Next(out).status, FrameDecodeStatus::kOk);
  EXPECT_EQ(out.message_id(), "b");
  EXPECT_EQ(out.correlation_id(), "");
}

}  // namespace
}  // namespace quarnelo::ipc
