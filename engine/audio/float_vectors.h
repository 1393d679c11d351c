// Short vectors for the audio inner loops (GCC and Clang vector extensions): one register holds
// two or four lanes, and every operation works lane by lane with the same rounding as on single
// values, so a vectorised loop gives the same bits as its scalar form. Loads and stores go through
// memcpy: no pointer needs alignment.
#pragma once

#include <cstring>

namespace quarnelo::audio {

using Floats2 = float __attribute__((vector_size(8)));
using Floats4 = float __attribute__((vector_size(16)));
using Doubles2 = double __attribute__((vector_size(16)));

template <typename V>
[[nodiscard]] V LoadFloats(const float* at) {
  V v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <typename V>
void StoreFloats(float* at, V v) {
  std::memcpy(at, &v, sizeof v);
}

}  // namespace quarnelo::audio
