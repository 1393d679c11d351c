// The fuzz targets linked into the corpus replay program (the list is generated at configure time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnelo::fuzz {

struct Target {
  const char* name;  // also the folder of its seeds under fuzz/corpus
  int (*run)(const std::uint8_t* data, std::size_t size);
};

[[nodiscard]] const std::vector<Target>& Targets();

}  // namespace quarnelo::fuzz
