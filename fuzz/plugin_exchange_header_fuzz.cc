// The header a plug-in host reads from a mapping anyone could have written: a header that passes
// the host's check must describe frames that lie inside the mapping it promises.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "plugin/exchange.h"
#include "plugin/plugin_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::plugin;
  PluginExchangeHeader header{};
  std::memcpy(&header, data, size < sizeof header ? size : sizeof header);
  if (ValidateExchangeHeader(header)) {
    if (header.output_offset > header.mapping_size ||
        header.mapping_size - header.output_offset != header.frame_bytes) {
      quarnelo::fuzz::Fail();
    }
    if (header.input_offset + header.frame_bytes != header.output_offset) quarnelo::fuzz::Fail();
    if (std::uint64_t{header.stride} * header.height != header.frame_bytes) quarnelo::fuzz::Fail();
    if (header.plugin_id_length > sizeof header.plugin_id || header.params_length >= sizeof header.params) {
      quarnelo::fuzz::Fail();
    }
  }
  // The same bytes as a filter's parameter text.
  auto settings = ParsePluginFilterSettings(quarnelo::fuzz::AsText(data, size));
  if (settings.ok() && (!IsValidPluginId(settings->plugin_id) || settings->params.size() >= 4096)) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
