// The runtime descriptor file as another process may have left it.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/runtime_descriptor.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json value = nlohmann::json::parse(quarnelo::fuzz::AsText(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  (void)quarnelo::ParseRuntimeDescriptor(value);
  return 0;
}
