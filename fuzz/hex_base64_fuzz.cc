// Hexadecimal and base64 text; whatever decodes must survive encoding and decoding again.
#include <cstddef>
#include <cstdint>

#include "core/crypto.h"
#include "fuzz_support.h"

// Round trips are compared as bytes, not as text, so the decoders may accept spellings that the
// encoders would not write.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto bytes = HexDecode(text)) {
    if (HexDecode(HexEncode(*bytes)) != bytes) fuzz::Fail();
  }
  if (auto bytes = Base64Decode(text)) {
    if (Base64Decode(Base64Encode(*bytes)) != bytes) fuzz::Fail();
  }
  // The raw input skips the first decode, so every byte string, even an empty one, must encode to
  // text that decodes.
  const ByteSpan raw(data, size);
  if (HexDecode(HexEncode(raw)) != Bytes(raw.begin(), raw.end())) fuzz::Fail();
  if (Base64Decode(Base64Encode(raw)) != Bytes(raw.begin(), raw.end())) fuzz::Fail();
  return 0;
}
