/*
 * Checks the path from an encoder's H.264 output to FLV message bodies, comparing bytes as hex
 * text. The H.264 half starts with finding start codes, then splitting into units, then the
 * conversions and the decoder record taken from the parameter sets. The FLV half covers the AAC
 * and AVC headers, frame bodies and stream metadata, which is also decoded again to check its
 * entries. Inputs are written as hex, with quoted parts standing for their ASCII bytes, so
 * expected values can be read against the wire format.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "byte_text.h"
#include "output/amf0.h"
#include "output/flv.h"
#include "output/h264.h"

namespace quarnelo::output {
namespace {

using testing::B;
using testing::Bytes;
using testing::Concat;
using testing::ToHex;

// Also checks each unit's type against the low five bits of its first byte, as in 0x67 & 0x1F = 7.
// Reading data[0] relies on the split never returning an empty unit.
std::vector<std::string> UnitsAsHex(const Bytes& data) {
  std::vector<std::string> out;
  for (const h264::NalUnit& unit : h264::SplitAnnexB(data)) {
    EXPECT_EQ(unit.type, unit.data[0] & 0x1F);
    out.push_back(ToHex(Bytes(unit.data, unit.data + unit.size)));
  }
  return out;
}

TEST(H264Test, FindStartCodeTable) {
  struct Case {
    std::string_view name;
    Bytes data;
    std::size_t start;
    bool found;
    std::size_t code_begin;
    std::size_t unit_begin;
  };
  // A code takes in the zeros before it, back to the start offset. In 41 00 00 00 00 01 65
  // searched from 1, the pattern 00 00 01 sits at 3, the walk back reaches 1 and the unit begins
  // at 6. With a code at the very end, unit_begin equals the buffer size.
  const Case cases[] = {
      {"three-byte code", B("00 00 01 65"), 0, true, 0, 3},
      {"four-byte code", B("00 00 00 01 65"), 0, true, 0, 4},
      {"trailing zeros of the previous unit join the code", B("41 00 00 00 00 01 65"), 1, true, 1, 6},
      {"the walk back stops at the start offset", B("00 00 00 00 01 65"), 2, true, 2, 5},
      {"a code at the very end", B("41 00 00 01"), 0, true, 1, 4},
      {"no code", B("00 00 02 00 01"), 0, false, 0, 0},
      {"a lone 01 after one zero", B("41 00 01 41"), 0, false, 0, 0},
      {"fewer than three bytes", B("00 00"), 0, false, 0, 0},
      {"offset past the end", B("00 00 01"), 4, false, 0, 0},
      {"a code before the offset is not seen", B("00 00 01 41 42 43"), 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto match = h264::FindStartCode(c.data, c.start);
    ASSERT_EQ(match.has_value(), c.found);
    // The two positions have no meaning without a match, so the zeros in those rows are not
    // compared.
    if (!c.found) continue;
    EXPECT_EQ(match->code_begin, c.code_begin);
    EXPECT_EQ(match->unit_begin, c.unit_begin);
  }
}

// The scan looks at many positions at once on long buffers; against a byte-by-byte reference,
// on buffers dense with zeros and ones, every start offset must give the same match.
TEST(H264Test, FindStartCodeAgreesWithAPlainScan) {
  const auto reference = [](const Bytes& d, std::size_t start) -> std::optional<h264::StartCodeMatch> {
    // Written as i + 3 <= size because size - 3 would wrap around for buffers shorter than three
    // bytes.
    for (std::size_t i = start; i + 3 <= d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        // The walk stops at start, not at 0, so zeros before the requested offset are never
        // claimed.
        std::size_t begin = i;
        while (begin > start && d[begin - 1] == 0) --begin;
        return h264::StartCodeMatch{begin, i + 3};
      }
    }
    return std::nullopt;
  };
  // The fixed seed produces the same buffers on each run, so a failure can be repeated.
  std::mt19937 generator(20'240'611);
  // Dense in zeros, and sparse (long runs without a zero byte, which the scan skips in blocks).
  const std::vector<std::uint8_t> alphabets[] = {{0x00, 0x00, 0x01, 0x03, 0x65, 0xFF},
                                                 std::vector<std::uint8_t>(60, 0x65)};
  for (int round = 0; round < 800; ++round) {
    // Even rounds are dense and odd ones sparse. Each draw from the sparse alphabet gives 0x65, so
    // zeros there come from the writes below.
    const std::vector<std::uint8_t>& alphabet = alphabets[round % 2];
    Bytes data(generator() % 700);
    for (auto& b : data) b = alphabet[generator() % alphabet.size()];
    if (round % 2 == 1) {  // a few start codes and lone zeros, anywhere (block edges included)
      for (int k = 0; k < 3 && data.size() >= 3; ++k) {
        // The largest value is size - 3, which keeps at + 2 inside the buffer; the loop's size
        // check keeps the divisor above zero.
        const std::size_t at = generator() % (data.size() - 2);
        data[at] = 0;
        // The first two passes write 00 00 01 and the third a lone zero, which may land on an
        // earlier code and break it. The reference scan sees the same bytes, so that does no harm.
        if (k != 2) data[at + 1] = 0, data[at + 2] = 1;
      }
    }
    // Runs one past the end on purpose: offsets equal to and beyond the size must give no match.
    for (std::size_t start = 0; start <= data.size() + 1; ++start) {
      const auto got = h264::FindStartCode(data, start);
      const auto want = reference(data, start);
      ASSERT_EQ(got.has_value(), want.has_value()) << ToHex(data) << " from " << start;
      if (!want) continue;
      ASSERT_EQ(got->code_begin, want->code_begin) << ToHex(data) << " from " << start;
      ASSERT_EQ(got->unit_begin, want->unit_begin) << ToHex(data) << " from " << start;
    }
  }
}

TEST(H264Test, SplitAnnexBTable) {
  struct Case {
    std::string_view name;
    Bytes data;
    std::vector<std::string> units;
  };
  // Zeros followed by a code belong to that code, so 41 9A 00 00 00 00 01 yields 41 9A. Zeros at
  // the end of the buffer have no code to join and stay in the unit.
  const Case cases[] = {
      {"no start code", B("67 42 00 1F 68"), {}},
      {"empty input", {}, {}},
      {"bytes before the first code are dropped", B("AA BB 00 00 01 09 F0"), {"09 F0"}},
      {"an empty unit between two codes is skipped", B("00 00 01 00 00 01 41 9A"), {"41 9A"}},
      {"zeros before a code leave the preceding unit",
       B("00 00 01 41 9A 00 00 00 00 01 41 9B"),
       {"41 9A", "41 9B"}},
      {"zeros at the end stay in the last unit", B("00 00 01 41 9A 00 00"), {"41 9A 00 00"}},
      {"mixed code lengths",
       B("00 00 00 01 67 42 00 1F 00 00 00 01 68 CE 00 00 01 65 88"),
       {"67 42 00 1F", "68 CE", "65 88"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(UnitsAsHex(c.data), c.units);
  }
}

// SPS, PPS and an IDR slice with 4- and 3-byte start codes, as encoders write a key frame.
const Bytes kKeyFrame = B("00 00 00 01 67 4D 40 1F AA 00 00 00 01 68 EE 3C 80 00 00 01 65 88 84 00");

TEST(H264Test, AccessUnitConversions) {
  struct Case {
    std::string_view name;
    Bytes access_unit;
    std::string avcc;    // hex of AnnexBToAvcc
    std::string prefixed;  // hex of AnnexBToLengthPrefixed
    std::string record;  // hex of the record; empty: none
    bool idr;
  };
  // avcc leaves out the parameter sets (types 7 and 8) but keeps delimiters and SEI, while
  // prefixed keeps all units. In the first record, 4D 40 1F repeats bytes 1 to 3 of the SPS, FF
  // ends in the bits for four-byte lengths, E1 announces one SPS and 00 05 is its length; then 01
  // and 00 04 do the same for the PPS. An SPS of three bytes is too short to supply those profile
  // bytes.
  const Case cases[] = {
      {"key frame", kKeyFrame, "00 00 00 04 65 88 84 00",
       "00 00 00 05 67 4D 40 1F AA 00 00 00 04 68 EE 3C 80 00 00 00 04 65 88 84 00",
       "01 4D 40 1F FF E1 00 05 67 4D 40 1F AA 01 00 04 68 EE 3C 80", true},
      {"inter frame with delimiter and SEI pass through", B("00 00 00 01 09 F0 00 00 01 06 05 01 00 00 01 41 9A"),
       "00 00 00 02 09 F0 00 00 00 03 06 05 01 00 00 00 02 41 9A",
       "00 00 00 02 09 F0 00 00 00 03 06 05 01 00 00 00 02 41 9A", "", false},
      {"no start code", B("65 88 84"), "", "", "", false},
      {"parameter sets only convert to nothing", B("00 00 01 67 4D 40 1F AA 00 00 01 68 EE"), "",
       "00 00 00 05 67 4D 40 1F AA 00 00 00 02 68 EE",
       "01 4D 40 1F FF E1 00 05 67 4D 40 1F AA 01 00 02 68 EE", false},
      {"an SPS of three bytes gives no record", B("00 00 01 67 4D 40 00 00 01 68 EE 00 00 01 65 88"),
       "00 00 00 02 65 88", "00 00 00 03 67 4D 40 00 00 00 02 68 EE 00 00 00 02 65 88", "", true},
      {"an SPS without a PPS gives no record", B("00 00 01 67 4D 40 1F AA 00 00 01 65 88"),
       "00 00 00 02 65 88", "00 00 00 05 67 4D 40 1F AA 00 00 00 02 65 88", "", true},
      {"the first SPS and PPS are used",
       B("00 00 01 67 4D 40 1F 01 00 00 01 67 64 00 28 02 00 00 01 68 E1 00 00 01 68 E2"), "",
       "00 00 00 05 67 4D 40 1F 01 00 00 00 05 67 64 00 28 02 00 00 00 02 68 E1 00 00 00 02 68 E2",
       "01 4D 40 1F FF E1 00 05 67 4D 40 1F 01 01 00 02 68 E1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ToHex(h264::AnnexBToAvcc(c.access_unit)), c.avcc);
    EXPECT_EQ(ToHex(h264::AnnexBToLengthPrefixed(c.access_unit)), c.prefixed);
    const auto record = h264::ExtractAvcDecoderConfigurationRecord(c.access_unit);
    EXPECT_EQ(record ? ToHex(*record) : "", c.record);
    // Units are found through start codes, so the bare 65 88 84 counts as no IDR slice although it
    // begins with 65.
    EXPECT_EQ(h264::ContainsIdrSlice(c.access_unit), c.idr);
  }
}

TEST(H264Test, RecordRefusesParameterSetsItsLengthFieldsCannotHold) {
  const Bytes sps = B("67 4D 40 1F");
  const Bytes pps = B("68 EE");
  // 0x10000 is one more than a 16-bit length field can express.
  Bytes long_sps(0x10000, 0xAB);
  long_sps[0] = 0x67;
  EXPECT_TRUE(h264::BuildAvcDecoderConfigurationRecord(sps, pps).has_value());
  EXPECT_FALSE(h264::BuildAvcDecoderConfigurationRecord(sps, {}).has_value());
  EXPECT_FALSE(h264::BuildAvcDecoderConfigurationRecord(long_sps, pps).has_value());
  EXPECT_FALSE(h264::BuildAvcDecoderConfigurationRecord(sps, Bytes(0x10000, 0x68)).has_value());
  // 0xFFFF is the largest length that fits. It shows up in bytes 6 and 7, after the six fixed
  // bytes.
  long_sps.resize(0xFFFF);
  const auto record = h264::BuildAvcDecoderConfigurationRecord(long_sps, pps);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)[6], 0xFF);
  EXPECT_EQ((*record)[7], 0xFF);
  // 11 is six fixed bytes, two for the SPS length, one for the PPS count and two for the PPS
  // length; the final 2 is the PPS itself.
  EXPECT_EQ(record->size(), 11u + 0xFFFF + 2);
}

TEST(FlvTest, AacSequenceHeaderTable) {
  struct Case {
    std::uint32_t rate;
    int channels;
    std::string hex;
  };
  // After AF 00 come 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits. For
  // 48,000 Hz stereo that is 00010 0011 0010 000, or 11 90. With 17 channels the mask leaves 1,
  // giving 11 88. The first byte stays AF for mono too.
  const Case cases[] = {
      {48000, 2, "AF 00 11 90"}, {44100, 2, "AF 00 12 10"}, {96000, 1, "AF 00 10 08"},
      {88200, 2, "AF 00 10 90"}, {64000, 2, "AF 00 11 10"}, {32000, 2, "AF 00 12 90"},
      {22050, 2, "AF 00 11 90"},  // no index of its own: treated as 48,000 Hz
      {48000, 17, "AF 00 11 88"},  // channel count masked to 4 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.channels);
    EXPECT_EQ(ToHex(flv::BuildAacSequenceHeader(c.rate, c.channels)), c.hex);
  }
}

TEST(FlvTest, FrameBodies) {
  struct Case {
    std::string_view name;
    Bytes body;
    std::string hex;
  };
  const Bytes payload = B("00 00 00 02 65 88");
  // The first video byte holds the frame type and codec 7: 17 for key frames, 27 for inter frames.
  // The second is 0 for a sequence header and 1 for a frame. Three bytes of composition time
  // follow, high byte first and in two's complement, so -1 becomes FF FF FF.
  const Case cases[] = {
      {"aac frame", flv::BuildAacFrame(B("21 10 05")), "AF 01 21 10 05"},
      {"aac frame, empty", flv::BuildAacFrame({}), "AF 01"},
      {"avc sequence header", flv::BuildAvcSequenceHeader(B("01 4D 40 1F")), "17 00 00 00 00 01 4D 40 1F"},
      {"key frame", flv::BuildAvcFrame(payload, true, 0), "17 01 00 00 00 00 00 00 02 65 88"},
      {"inter frame", flv::BuildAvcFrame(payload, false, 0), "27 01 00 00 00 00 00 00 02 65 88"},
      {"negative composition time", flv::BuildAvcFrame({}, false, -1), "27 01 FF FF FF"},
      {"24-bit composition time", flv::BuildAvcFrame({}, true, 0x123456), "17 01 12 34 56"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ToHex(c.body), c.hex);
  }
}

TEST(FlvTest, OnMetaDataKeepsTheFixedOrderAndKinds) {
  const Bytes body = flv::BuildOnMetaData(1920, 1080, 30, 6000, 48000, 2, 160);
  // 02 marks a string with a two-byte length, and 08 an array whose count, 0B, matches the 11
  // entries expected below. 40 9E and six zeros are 1920 as a big-endian double.
  const Bytes prefix = Concat({B("02 00 0D \"@setDataFrame\" 02 00 0A \"onMetaData\" 08 00 00 00 0B "
                                 "00 05 \"width\" 00"),
                               B("40 9E 00 00 00 00 00 00")});
  ASSERT_GE(body.size(), prefix.size());
  EXPECT_EQ(ToHex(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(prefix.size()))),
            ToHex(prefix));
  // An empty key followed by marker 09 closes the array.
  EXPECT_EQ(ToHex(Bytes(body.end() - 3, body.end())), "00 00 09");

  // Decoded, the array reads as an object whose entries stand in the written order.
  std::size_t offset = 0;
  for (const char* text : {"@setDataFrame", "onMetaData"}) {
    auto value = rtmp::DecodeAmf0Value(body, offset);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->value.string(), text);
    // Each decode returns where the next value starts, so the values have to be read in order.
    offset = value->offset;
  }
  auto array = rtmp::DecodeAmf0Value(body, offset);
  ASSERT_TRUE(array.has_value());
  // The array must end exactly at the end of the body, with nothing left over.
  EXPECT_EQ(array->offset, body.size());
  struct Entry {
    std::string key;
    rtmp::AmfValue value;
  };
  // Codec ids 7 and 10 are the same numbers as in the frame bodies' first bytes, 17 and AF.
  const Entry expected[] = {{"width", 1920.0},         {"height", 1080.0},
                            {"framerate", 30.0},       {"videocodecid", 7.0},
                            {"videodatarate", 6000.0}, {"audiocodecid", 10.0},
                            {"audiodatarate", 160.0},  {"audiosamplerate", 48000.0},
                            {"audiochannels", 2.0},    {"stereo", true},
                            {"encoder", "ZorviQuarnelo/0.1"}};
  const rtmp::AmfPropertyList& entries = array->value.properties();
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(entries[i].key, expected[i].key);
    Bytes got;
    Bytes want;
    // Comparing encodings checks the kind as well as the value: the number 1 and the boolean true
    // give different bytes.
    entries[i].value.Encode(got);
    expected[i].value.Encode(want);
    EXPECT_EQ(ToHex(got), ToHex(want));
  }
  const Bytes mono = flv::BuildOnMetaData(640, 360, 25, 1000, 44100, 1, 0);
  // 01 is the boolean marker and 00 is false, so one channel must clear the flag rather than omit
  // it.
  EXPECT_NE(ToHex(mono).find(ToHex(B("00 06 \"stereo\" 01 00"))), std::string::npos);
}

}  // namespace
}  // namespace quarnelo::output
