// Row kernels on 8-bit BGRA rows, vectorised with Highway and dispatched at run time to the best
// instruction set the processor offers. Each call handles one row (or one run of pixels); the
// callers cut the work into row bands.
//
// Thread-safety: pure functions; rows of different calls must not overlap while they run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/picture_sampling.h"

namespace quarnelo::render {

// Writes the 4 bytes of `texel` to every one of `count` pixels.
void FillRow(std::uint8_t* row, std::uint32_t count, const std::uint8_t texel[4]);

// For each pixel: s = source x opacity (all four channels, read as b / 255), then
// target = s + target x (1 - s alpha), written as floor(clamp(f, 0, 1) x 255 + 0.5).
void BlendPremultipliedRow(std::uint8_t* target, const std::uint8_t* source, std::uint32_t count,
                           float opacity);

// One canvas row of a BGRA picture scaled with bilinear sampling and blended as premultiplied:
// pixel i reads the texels x0[i] and x1[i] of `row0` and `row1`, rows of `texels` (weights fx[i] and `row_weight`,
// horizontal first), multiplies colour by alpha when `straight`, then all four channels by
// `opacity`, and writes s + target x (1 - s alpha) rounded to 8 bits. Every pixel takes the same
// arithmetic wherever it sits in the row (a vector of pixels, one per lane, or one pixel per
// 128-bit vector), so bands do not change the bytes.
void BlendBilinearRow(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t texels,
                      float row_weight, const std::int32_t* x0, const std::int32_t* x1, const float* fx,
                      std::uint32_t count, float opacity, bool straight);

// BlendBilinearRow for a picture halved on whole texel pairs: pixel i reads texels 2i and 2i + 1 of
// `row0` and `row1` at column weight 0.5. The same bytes, found without looking texels up by index.
void BlendPairsRow(std::uint8_t* target, const std::uint8_t* row0, const std::uint8_t* row1, float row_weight,
                   std::uint32_t count, float opacity, bool straight);

// values[i] = pow(clamp(values[i], 0, 1), exponent) for `count` values, as exp(exponent x log(v))
// (0 stays 0) in vector lanes: within a few units in the last place of the float result. The same
// value gives the same result wherever it sits in the row. REQUIRES: exponent > 0.
void PowRow(float* values, std::size_t count, float exponent);

}  // namespace quarnelo::render
