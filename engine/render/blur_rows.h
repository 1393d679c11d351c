// Fixed-point row kernel of the blur passes: one output row is a weighted sum of input rows of
// premultiplied BGRA bytes taken at fixed distances on either side of it, whatever pixel it is.
//
// A pass of 17 taps d_i = i x step texels apart (each split between the two texels around it)
// weighs every texel at a given distance the same, and the taps mirror each other about the
// pixel, so it becomes `SymmetricTaps`: a centre weight and, for each distance o > 0, one weight
// for the texels at -o and +o together. Weights are integers summing to exactly 2^15, so a channel
// sum is the weighted mean times 2^15 and fits 32 bits. A pixel's colour is min(colour sum, alpha
// sum), rounded with the alpha: the straight colour is clamped to 1 before it is premultiplied
// again, as the blur's formula does.
//
// The vector and the plain kernel do the same integer operations, so they give the same bytes,
// and one band or many agree. Against the formula in real numbers a channel moves by well under
// one step of 255 (the weights' rounding) before its own rounding.
//
// Thread-safety: pure functions; any number of threads at once on different outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarnelo::render::blur {

inline constexpr int kWeightBits = 15;

struct SymmetricTaps {
  std::int16_t centre = 0;
  std::vector<std::uint32_t> distances;  // > 0, in texels, ascending
  std::vector<std::int16_t> weights;     // one per distance, for each side
  [[nodiscard]] std::uint32_t reach() const { return distances.empty() ? 0 : distances.back(); }
};

// The taps of a blur pass whose 17 taps sit i x `step` texels from the pixel (i = -8..8) with
// weights exp(-i^2 / 32). `integral` is set when every tap falls on a whole texel. Nothing when
// the weights do not fit the fixed point (a step so small that all taps share the centre texel) or
// the step is not finite.
[[nodiscard]] std::optional<SymmetricTaps> TapsForStep(double step, bool* integral = nullptr);

// One output row of `pixels` BGRA pixels: channel j of pixel x sums centre[4x + j] x centre weight
// and, for each distance k, (minus[k][4x + j] + plus[k][4x + j]) x weights[k]. REQUIRES: every
// input holds `pixels` premultiplied pixels whose colour is 0 where the alpha is 0 (the blur reads
// such colour as nothing).
void ConvolveRow(const SymmetricTaps& taps, const std::uint8_t* centre, const std::uint8_t* const* minus,
                 const std::uint8_t* const* plus, std::uint32_t pixels, std::uint8_t* out);

}  // namespace quarnelo::render::blur
