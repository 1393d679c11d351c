// The AMF0 decoder over the values of a command message. Every value that decodes must encode to
// bytes that decode to a value encoding to the same bytes, and the property lookups used on
// server replies must accept whatever decoded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "output/amf0.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::output::rtmp;
  const std::span<const std::uint8_t> input(data, size);
  std::size_t offset = 0;
  while (offset < input.size()) {
    auto decoded = DecodeAmf0Value(input, offset);
    if (!decoded) break;
    if (decoded->offset <= offset || decoded->offset > input.size()) quarnelo::fuzz::Fail();
    offset = decoded->offset;

    std::vector<std::uint8_t> encoded;
    decoded->value.Encode(encoded);
    const auto again = DecodeAmf0(encoded);
    if (!again || again->consumed != encoded.size()) quarnelo::fuzz::Fail();
    std::vector<std::uint8_t> reencoded;
    again->value.Encode(reencoded);
    if (reencoded != encoded) quarnelo::fuzz::Fail();

    (void)FindStringProperty(&decoded->value, "code");
    (void)FindNumberProperty(&decoded->value, "level");
  }
  return 0;
}
