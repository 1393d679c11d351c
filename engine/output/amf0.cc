/*
 * Turns AmfValue trees into AMF0 bytes and bytes back into trees. Encoding walks a tree through
 * Encode and EncodeProperties, which call each other for nested lists and append to one output
 * vector. Decoding mirrors this with DecodeAt and DecodeProperties, which pass an offset along the
 * same span and hand back the value with the offset just after it. A failure at one level makes
 * each level above it return nothing, so no half-built tree gets out. The Find functions then pick
 * typed properties out of a decoded object.
 */
#include "output/amf0.h"

#include <bit>
#include <utility>

namespace quarnelo::output::rtmp {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t kMarkerNumber = 0x00;
constexpr std::uint8_t kMarkerBoolean = 0x01;
constexpr std::uint8_t kMarkerString = 0x02;
constexpr std::uint8_t kMarkerObject = 0x03;
constexpr std::uint8_t kMarkerNull = 0x05;
constexpr std::uint8_t kMarkerEcmaArray = 0x08;
constexpr std::uint8_t kMarkerObjectEnd = 0x09;

// The caller has already checked that 8 bytes remain at `offset`; nothing is checked here.
double ReadBigEndianDouble(ByteSpan data, std::size_t offset) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | data[offset + i];
  return std::bit_cast<double>(bits);
}

// Requires `offset` <= data.size(), because the unsigned subtraction would otherwise wrap and pass
// the length checks. The bytes 00 03 61 62 63 at offset 0 give "abc" and the next offset 5.
std::optional<std::pair<std::string, std::size_t>> DecodeAmf0ShortString(ByteSpan data,
                                                                         std::size_t offset) {
  if (data.size() - offset < 2) return std::nullopt;
  const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
  offset += 2;
  if (data.size() - offset < length) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(data.data() + offset), length);
  return std::pair{std::move(text), offset + length};
}

void EncodeProperties(const AmfPropertyList& properties, std::vector<std::uint8_t>& out) {
  for (const AmfProperty& property : properties) {
    WriteAmf0ShortString(out, property.key);
    property.value.Encode(out);
  }
  // The list ends with an empty key (two zero length bytes) followed by the end marker in the
  // place of a value's marker.
  out.insert(out.end(), {0x00, 0x00, kMarkerObjectEnd});
}

// Declared ahead because lists and values decode each other recursively.
std::optional<AmfDecodedAt> DecodeAt(ByteSpan data, std::size_t offset, int depth);

// Reads key and value pairs up to the end marker. A top-level list arrives with depth 1, so 64
// nested lists decode and a 65th fails before any of its content is read. Data that stops before
// the end marker fails too, in the key or in the value read.
std::optional<AmfDecodedAt> DecodeProperties(ByteSpan data, std::size_t offset, int depth) {
  if (depth > kAmf0MaxDepth) return std::nullopt;
  AmfPropertyList properties;
  for (;;) {
    // Tested before reading a key: otherwise the two zeros would pass for an empty key and 0x09
    // would be refused as a value marker. An empty key followed by another marker is still read as
    // a property.
    if (data.size() - offset >= 3 && data[offset] == 0 && data[offset + 1] == 0 &&
        data[offset + 2] == kMarkerObjectEnd) {
      return AmfDecodedAt{AmfValue::Object(std::move(properties)), offset + 3};
    }
    auto key = DecodeAmf0ShortString(data, offset);
    if (!key) return std::nullopt;
    // The depth goes on unchanged, since DecodeAt itself adds one when the member turns out to be
    // a list.
    auto value = DecodeAt(data, key->second, depth);
    if (!value) return std::nullopt;
    properties.push_back({std::move(key->first), std::move(value->value)});
    offset = value->offset;
  }
}

// `depth` is the nesting level of the object holding this value (0 at the top).
std::optional<AmfDecodedAt> DecodeAt(ByteSpan data, std::size_t offset, int depth) {
  // This also catches an offset beyond the end passed in through DecodeAmf0Value. After the
  // increment below, `offset` is at most data.size(), which the subtractions in the cases rely on.
  if (offset >= data.size()) return std::nullopt;
  const std::uint8_t marker = data[offset++];
  switch (marker) {
    case kMarkerNumber:
      if (data.size() - offset < 8) return std::nullopt;
      return AmfDecodedAt{AmfValue(ReadBigEndianDouble(data, offset)), offset + 8};
    case kMarkerBoolean:
      if (offset >= data.size()) return std::nullopt;
      return AmfDecodedAt{AmfValue(data[offset] != 0), offset + 1};
    case kMarkerString: {
      auto text = DecodeAmf0ShortString(data, offset);
      if (!text) return std::nullopt;
      return AmfDecodedAt{AmfValue(std::move(text->first)), text->second};
    }
    case kMarkerObject:
      return DecodeProperties(data, offset, depth + 1);
    case kMarkerNull:
      return AmfDecodedAt{AmfValue(), offset};
    case kMarkerEcmaArray:
      // The count is advisory; the end marker ends the list.
      if (data.size() - offset < 4) return std::nullopt;
      // Skips the 4 count bytes and shares the object path, so a decoded array has kind kObject
      // and would be encoded again without a count.
      return DecodeProperties(data, offset + 4, depth + 1);
    default:
      return std::nullopt;
  }
}

// The value of the first property named `key`, or null.
const AmfValue* FirstProperty(const AmfValue* value, const std::string& key) {
  if (value == nullptr || value->kind() != AmfValue::Kind::kObject) return nullptr;
  for (const AmfProperty& property : value->properties()) {
    if (property.key == key) return &property.value;
  }
  return nullptr;
}

}  // namespace

// The special members are defined here, where AmfProperty is complete, because the variant holds
// vectors of it. The default leaves the variant at index 0, which is kNull.
AmfValue::AmfValue() = default;
// Constructing by index keeps the variant's position equal to the Kind that kind() casts it to. By
// type it could not work for the two lists, which share one type at indexes 4 and 5.
AmfValue::AmfValue(double number) : storage_(std::in_place_index<1>, number) {}
AmfValue::AmfValue(bool boolean) : storage_(std::in_place_index<2>, boolean) {}
AmfValue::AmfValue(std::string text) : storage_(std::in_place_index<3>, std::move(text)) {}
// Without this overload a string literal would convert to bool rather than to std::string.
AmfValue::AmfValue(const char* text) : storage_(std::in_place_index<3>, text) {}
AmfValue::AmfValue(ObjectTag, AmfPropertyList properties)
    : storage_(std::in_place_index<4>, std::move(properties)) {}
AmfValue::AmfValue(ArrayTag, AmfPropertyList properties)
    : storage_(std::in_place_index<5>, std::move(properties)) {}
AmfValue::AmfValue(const AmfValue&) = default;
AmfValue::AmfValue(AmfValue&&) noexcept = default;
AmfValue& AmfValue::operator=(const AmfValue&) = default;
AmfValue& AmfValue::operator=(AmfValue&&) noexcept = default;
AmfValue::~AmfValue() = default;

AmfValue AmfValue::Object(AmfPropertyList properties) {
  return AmfValue(ObjectTag{}, std::move(properties));
}

AmfValue AmfValue::EcmaArray(AmfPropertyList properties) {
  return AmfValue(ArrayTag{}, std::move(properties));
}

// For a kind that is not a list, std::get<5> throws std::bad_variant_access.
const AmfPropertyList& AmfValue::properties() const {
  return storage_.index() == 4 ? std::get<4>(storage_) : std::get<5>(storage_);
}

void AmfValue::Encode(std::vector<std::uint8_t>& out) const {
  switch (kind()) {
    case Kind::kNull:
      out.push_back(kMarkerNull);
      return;
    case Kind::kNumber:
      out.push_back(kMarkerNumber);
      WriteBigEndianDouble(out, number());
      return;
    case Kind::kBoolean:
      out.push_back(kMarkerBoolean);
      out.push_back(boolean() ? 0x01 : 0x00);
      return;
    case Kind::kString:
      out.push_back(kMarkerString);
      WriteAmf0ShortString(out, string());
      return;
    case Kind::kObject:
      out.push_back(kMarkerObject);
      EncodeProperties(properties(), out);
      return;
    case Kind::kEcmaArray: {
      out.push_back(kMarkerEcmaArray);
      // The count goes out as 4 big-endian bytes, so two properties give 00 00 00 02; the end
      // marker still follows the list.
      const auto count = static_cast<std::uint32_t>(properties().size());
      out.insert(out.end(), {static_cast<std::uint8_t>(count >> 24),
                             static_cast<std::uint8_t>(count >> 16),
                             static_cast<std::uint8_t>(count >> 8),
                             static_cast<std::uint8_t>(count)});
      EncodeProperties(properties(), out);
      return;
    }
  }
}

// Decoding starts at offset 0, so the end offset is also the number of bytes consumed. Bytes after
// the first value are left for the caller and are no error.
std::optional<AmfDecoded> DecodeAmf0(std::span<const std::uint8_t> data) {
  auto decoded = DecodeAt(data, 0, 0);
  if (!decoded) return std::nullopt;
  return AmfDecoded{std::move(decoded->value), decoded->offset};
}

std::optional<AmfDecodedAt> DecodeAmf0Value(std::span<const std::uint8_t> data,
                                            std::size_t offset) {
  return DecodeAt(data, offset, 0);
}

std::optional<std::string> FindStringProperty(const AmfValue* value, const std::string& key) {
  const AmfValue* found = FirstProperty(value, key);
  if (found == nullptr || found->kind() != AmfValue::Kind::kString) return std::nullopt;
  return found->string();
}

std::optional<double> FindNumberProperty(const AmfValue* value, const std::string& key) {
  const AmfValue* found = FirstProperty(value, key);
  if (found == nullptr || found->kind() != AmfValue::Kind::kNumber) return std::nullopt;
  return found->number();
}

void WriteBigEndianU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The highest byte goes first: 1.0 has the bits 0x3FF0000000000000 and is written as 3F F0 and six
// zero bytes.
void WriteBigEndianDouble(std::vector<std::uint8_t>& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void WriteAmf0ShortString(std::vector<std::uint8_t>& out, const std::string& text) {
  WriteBigEndianU16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace quarnelo::output::rtmp
