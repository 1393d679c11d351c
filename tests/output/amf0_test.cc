/*
 * Pins the AMF0 encoder and decoder to exact bytes. Inputs are written as byte text through B, and
 * results are compared as hex text, so a failure prints readable bytes. Decoded values are checked
 * by encoding them again, which means the decode tests lean on the encoder that EncodeTable
 * covers. The remaining tests cover reading values back to back, the nesting limit, property
 * lookups and the independence of copies.
 */
#include "output/amf0.h"

#include <gtest/gtest.h>

#include "byte_text.h"

namespace quarnelo::output::rtmp {
namespace {

using testing::B;
using testing::Bytes;
using testing::ToHex;

std::string Encoded(const AmfValue& value) {
  Bytes out;
  value.Encode(out);
  return ToHex(out);
}

// Gives a braced list the property list type, so that objects can be nested inside the case
// tables.
AmfPropertyList Props(std::initializer_list<AmfProperty> properties) { return properties; }

TEST(Amf0Test, EncodeTable) {
  struct Case {
    std::string_view name;
    AmfValue value;
    std::string hex;
  };
  // A number is the marker 00 and a big-endian IEEE double: 1.0 is 3F F0 and six zero bytes. An
  // object is 03, its properties as a two-byte key length, key and value, then the end mark 00 00
  // 09, so an empty object is just 03 00 00 09.
  const Case cases[] = {
      {"number 1.0", AmfValue(1.0), "00 3F F0 00 00 00 00 00 00"},
      {"true", AmfValue(true), "01 01"},
      {"false", AmfValue(false), "01 00"},
      {"null", AmfValue(), "05"},
      {"empty string", AmfValue(""), "02 00 00"},
      {"object with a string property",
       AmfValue::Object(Props({{"probe", AmfValue("xxxxx")}})),
       ToHex(B("03 00 05 \"probe\" 02 00 05 \"xxxxx\" 00 00 09"))},
      {"empty object", AmfValue::Object({}), "03 00 00 09"},
      {"nested object keeps insertion order and duplicates",
       AmfValue::Object(Props({{"b", AmfValue::Object(Props({{"a", AmfValue()}}))}, {"b", AmfValue(false)}})),
       ToHex(B("03 00 01 \"b\" 03 00 01 \"a\" 05 00 00 09 00 01 \"b\" 01 00 00 00 09"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Encoded(c.value), c.hex);
  }
}

TEST(Amf0Test, EcmaArrayCarriesItsCount) {
  AmfPropertyList properties;
  // Eleven keys, "a" to "k", so the count must come out as 0B in the four bytes after the 08
  // marker.
  for (int i = 0; i < 11; ++i) properties.push_back({std::string(1, static_cast<char>('a' + i)), AmfValue(true)});
  const std::string hex = Encoded(AmfValue::EcmaArray(std::move(properties)));
  // Five bytes take 14 characters as hex text, ten digits and four spaces; the three bytes of the
  // end mark take 8.
  EXPECT_EQ(hex.substr(0, 14), "08 00 00 00 0B");
  EXPECT_EQ(hex.substr(hex.size() - 8), "00 00 09");
}

TEST(Amf0Test, DecodeTable) {
  struct Case {
    std::string_view name;
    Bytes data;
    bool ok;
    std::string reencoded;  // the decoded value encoded again
    std::size_t consumed;
  };
  // The consumed count leaves out what follows the value: the number row has a spare FF and still
  // gives 9. The ECMA array row gives 12: marker and count 5, key 3, null 1, end mark 3. Its count
  // is dropped on the way, so it comes back as a plain object, and a count of 7 over no properties
  // is accepted because the end mark decides.
  const Case cases[] = {
      {"number", B("00 3F F0 00 00 00 00 00 00 FF"), true, "00 3F F0 00 00 00 00 00 00", 9},
      {"boolean: any non-zero byte is true", B("01 07"), true, "01 01", 2},
      {"string", B("02 00 02 \"ok\""), true, "02 00 02 6F 6B", 5},
      {"null", B("05 05"), true, "05", 1},
      {"ECMA array decodes as an object", B("08 00 00 00 01 00 01 \"a\" 05 00 00 09"), true,
       "03 00 01 61 05 00 00 09", 12},
      {"ECMA array count is not trusted", B("08 00 00 00 07 00 00 09"), true, "03 00 00 09", 8},
      {"an empty key is a key when no 09 follows", B("03 00 00 05 00 00 09"), true,
       "03 00 00 05 00 00 09", 7},
      {"undefined", B("06"), false, "", 0},
      {"long string", B("0C 00 00 00 01 41"), false, "", 0},
      {"strict array", B("0A 00 00 00 00"), false, "", 0},
      {"reference", B("07 00 01"), false, "", 0},
      {"object end where a value is expected", B("09"), false, "", 0},
      {"typed object", B("10 00 01 \"T\" 00 00 09"), false, "", 0},
      {"AMF3 switch", B("11 01"), false, "", 0},
      {"empty input", {}, false, "", 0},
      {"short number", B("00 3F F0 00 00 00 00 00"), false, "", 0},
      {"short boolean", B("01"), false, "", 0},
      {"short string", B("02 00 05 61 62 63 64"), false, "", 0},
      {"string without its length", B("02 00"), false, "", 0},
      {"object without its end", B("03 00 01 \"a\" 05"), false, "", 0},
      {"object with a truncated key", B("03 00 05 \"ab\""), false, "", 0},
      {"ECMA array without its count", B("08 00 00"), false, "", 0},
      {"bad value inside an object", B("03 00 01 \"a\" 06 00 00 09"), false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto decoded = DecodeAmf0(c.data);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(Encoded(decoded->value), c.reencoded);
    EXPECT_EQ(decoded->consumed, c.consumed);
  }
}

TEST(Amf0Test, ValuesInARowDecodeAtTheirOffsets) {
  Bytes payload;
  // Encode appends to its buffer, so the four values lie end to end at offsets 0, 10, 19 and 20,
  // 29 bytes in all.
  for (const AmfValue& value : {AmfValue("_result"), AmfValue(2.0), AmfValue(), AmfValue(1.0)}) {
    value.Encode(payload);
  }
  std::size_t offset = 0;
  std::vector<std::string> seen;
  while (offset < payload.size()) {
    auto value = DecodeAmf0Value(payload, offset);
    ASSERT_TRUE(value.has_value());
    seen.push_back(Encoded(value->value));
    // The returned offset is the position in the whole payload, not the length of the value, so it
    // replaces the old one instead of being added to it.
    offset = value->offset;
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(offset, payload.size());
  // At or past the end there is no value, and the decoder must say so without reading.
  EXPECT_FALSE(DecodeAmf0Value(payload, payload.size()).has_value());
  EXPECT_FALSE(DecodeAmf0Value(payload, payload.size() + 5).has_value());
}

// Objects nested `depth` deep: each holds "k", the innermost a null; the outermost is an ECMA
// array when `outer_array`.
Bytes NestedObjects(int depth, bool outer_array = false) {
  // Built with loops, so that the depth of 100,000 costs the test itself no stack. Each level
  // takes four bytes going in and three coming out around the one null: depth 1 is 8 bytes, and an
  // ECMA array outside adds four for its count.
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    if (i == 0 && outer_array) {
      out.insert(out.end(), {0x08, 0x00, 0x00, 0x00, 0x01});
    } else {
      out.push_back(0x03);
    }
    out.insert(out.end(), {0x00, 0x01, 'k'});
  }
  out.push_back(0x05);
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x00, 0x00, 0x09});
  return out;
}

TEST(Amf0Test, NestingDepthIsBounded) {
  struct Case {
    int depth;
    bool outer_array;
    bool ok;
  };
  // 64 levels is the deepest nesting accepted and 65 the first refused. An ECMA array outside
  // counts as a level like an object does.
  const Case cases[] = {{1, false, true},   {64, false, true}, {64, true, true},
                        {65, false, false}, {65, true, false},
                        {100'000, false, false}};  // a hostile message does not exhaust the stack
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    SCOPED_TRACE(c.outer_array);
    const Bytes data = NestedObjects(c.depth, c.outer_array);
    const auto decoded = DecodeAmf0(data);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded->consumed, data.size());
    }
  }
}

TEST(Amf0Test, PropertyLookups) {
  // "code" appears twice, first as a number and then as a string: the string lookup must stop at
  // the number and find nothing, not go on to the later match.
  const AmfValue info = AmfValue::Object(Props({{"level", AmfValue("error")},
                                                {"code", AmfValue(3.0)},
                                                {"code", AmfValue("NetStream.Publish.BadName")},
                                                {"clientid", AmfValue(7.0)}}));
  const AmfValue array = AmfValue::EcmaArray(Props({{"level", AmfValue("status")}}));
  const AmfValue text("level");
  struct Case {
    std::string_view name;
    const AmfValue* value;
    std::string key;
    std::optional<std::string> string;
    std::optional<double> number;
  };
  const Case cases[] = {
      {"string found", &info, "level", "error", std::nullopt},
      {"the first match decides, even when a later one has the kind", &info, "code", std::nullopt, 3.0},
      {"number found", &info, "clientid", std::nullopt, 7.0},
      {"missing key", &info, "description", std::nullopt, std::nullopt},
      {"key compared byte for byte", &info, "Level", std::nullopt, std::nullopt},
      {"not an object", &text, "level", std::nullopt, std::nullopt},
      {"an ECMA array is not an object", &array, "level", std::nullopt, std::nullopt},
      {"no value", nullptr, "level", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(FindStringProperty(c.value, c.key), c.string);
    EXPECT_EQ(FindNumberProperty(c.value, c.key), c.number);
  }
}

TEST(Amf0Test, CopiesAreDeep) {
  AmfValue original = AmfValue::Object(Props({{"a", AmfValue("one")}}));
  AmfValue copy = original;
  // The original is overwritten after the copy, so a copy that shared its property list would show
  // the change here.
  original = AmfValue(2.0);
  EXPECT_EQ(Encoded(copy), ToHex(B("03 00 01 \"a\" 02 00 03 \"one\" 00 00 09")));
}

}  // namespace
}  // namespace quarnelo::output::rtmp
