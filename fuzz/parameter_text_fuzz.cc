// Filter parameter texts ("key=value;..."). The first byte is the length of the key looked up;
// the rest after the key is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/parameter_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quarnelo::fuzz::AsText(data + 1, size - 1);
  const std::size_t key_length = std::min<std::size_t>(data[0] % 16, input.size());
  const std::string_view key = input.substr(0, key_length);
  const std::string_view text = input.substr(key_length);
  std::string_view value;
  if (quarnelo::FindFilterParam(text, key, value)) {
    // The value views into the text.
    if (value.empty() || value.data() < text.data() || value.data() + value.size() > text.data() + text.size()) {
      quarnelo::fuzz::Fail();
    }
  }
  float number = 0;
  (void)quarnelo::ParseFloatParam(text, key, number);
  std::uint32_t small = 0;
  if (quarnelo::ParseUInt16Param(text, key, small) && small > 65'535) quarnelo::fuzz::Fail();
  std::uint32_t color = 0;
  if (quarnelo::ParseColorParam(text, key, color) && color > 0xFFFFFF) quarnelo::fuzz::Fail();
  return 0;
}
