// A subset of AMF0, the value encoding of RTMP commands and data messages: null, number,
// boolean, string, object and ECMA array are written and read; references, dates, long strings,
// strict arrays, typed objects and the AMF3 switch are refused.
//
// Thread-safety: values are plain data, owned by one thread at a time; the functions are
// stateless. The decoder never reads past its span, never throws on bad input and returns
// nothing (never a partial value) for anything malformed or unsupported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quarnelo::output::rtmp {

struct AmfProperty;
using AmfPropertyList = std::vector<AmfProperty>;

// Strings and keys travel behind a 2-byte length; longer ones have no encoding here.
inline constexpr std::size_t kAmf0MaxShortString = 0xFFFF;

// Objects and arrays nested deeper than this fail the decode, so a hostile peer cannot exhaust
// the stack; a top-level object is at depth 1.
inline constexpr int kAmf0MaxDepth = 64;

class AmfValue {
 public:
  // The alternatives, numbered as the variant holds them.
  enum class Kind : std::uint8_t { kNull = 0, kNumber, kBoolean, kString, kObject, kEcmaArray };

  AmfValue();  // null
  AmfValue(double number);            // NOLINT: implicit by design
  AmfValue(bool boolean);             // NOLINT
  AmfValue(std::string text);         // NOLINT
  AmfValue(const char* text);         // NOLINT
  [[nodiscard]] static AmfValue Object(AmfPropertyList properties);
  [[nodiscard]] static AmfValue EcmaArray(AmfPropertyList properties);

  AmfValue(const AmfValue&);
  AmfValue(AmfValue&&) noexcept;
  AmfValue& operator=(const AmfValue&);
  AmfValue& operator=(AmfValue&&) noexcept;
  ~AmfValue();

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(storage_.index()); }
  // REQUIRES: the matching kind.
  [[nodiscard]] double number() const { return std::get<1>(storage_); }
  [[nodiscard]] bool boolean() const { return std::get<2>(storage_); }
  [[nodiscard]] const std::string& string() const { return std::get<3>(storage_); }
  // REQUIRES: kind() is kObject or kEcmaArray.
  [[nodiscard]] const AmfPropertyList& properties() const;

  // Appends the wire form to `out`, recursively for lists. Never fails; a string or key longer
  // than kAmf0MaxShortString is written with the low 16 bits of its size (callers refuse such
  // input before it gets here).
  void Encode(std::vector<std::uint8_t>& out) const;

 private:
  struct ObjectTag {};
  struct ArrayTag {};
  AmfValue(ObjectTag, AmfPropertyList properties);
  AmfValue(ArrayTag, AmfPropertyList properties);

  std::variant<std::monostate, double, bool, std::string, AmfPropertyList, AmfPropertyList>
      storage_;
};

struct AmfProperty {
  std::string key;
  AmfValue value;
};

struct AmfDecoded {
  AmfValue value;
  std::size_t consumed = 0;  // bytes the value occupied from the span's first byte
};

struct AmfDecodedAt {
  AmfValue value;
  std::size_t offset = 0;  // offset just after the value
};

// Decodes one value that begins at the first byte of `data`. An ECMA array decodes as an object.
[[nodiscard]] std::optional<AmfDecoded> DecodeAmf0(std::span<const std::uint8_t> data);
// Decodes one value at `offset`.
[[nodiscard]] std::optional<AmfDecodedAt> DecodeAmf0Value(std::span<const std::uint8_t> data,
                                                          std::size_t offset);

// The value of the first property of `value` (an object) whose key equals `key`, when that
// property has the asked kind; nothing otherwise (a later property of the same key is never
// consulted), and nothing when `value` is null or not an object.
[[nodiscard]] std::optional<std::string> FindStringProperty(const AmfValue* value,
                                                            const std::string& key);
[[nodiscard]] std::optional<double> FindNumberProperty(const AmfValue* value,
                                                       const std::string& key);

// Byte-level pieces, shared with the FLV metadata builder and the tests.
void WriteBigEndianU16(std::vector<std::uint8_t>& out, std::uint16_t value);
void WriteBigEndianDouble(std::vector<std::uint8_t>& out, double value);
// The low 16 bits of the size, then all the bytes.
void WriteAmf0ShortString(std::vector<std::uint8_t>& out, const std::string& text);

}  // namespace quarnelo::output::rtmp
