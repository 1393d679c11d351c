// Fixed-point row kernel of the blur passes: one output row is a weighted sum of input rows of
// premultiplied BGRA bytes taken at fixed distances on either side of it, whatever pixel it is.
//
// A pass of 17 taps d_i = i x step texels apart (each split between the two texels around it)
// weighs every texel at a given distance the same, and the taps mirror each other about the
// pixel, so it becomes `SymmetricTaps`: a centre weight and, for each distance o > 0, one weight
// for the texels at -o and +o together. Weights are integers summing to exactly 2^15.
//
// The kernel reads rows in a 16-bit form, each byte times 128 (`WidenRow`), made once per input
// row: two mirrored texels then add up in 16 bits, and each distance costs one 16 x 16-bit
// high-half multiply per channel. A channel's sum is kept in 1/256 of a byte (at most 65,280);
// each product is truncated, which the final rounding offsets by half a step per product. A
// pixel's colour is min(colour sum, alpha sum), rounded with the alpha: the straight colour is
// clamped to 1 before it is premultiplied again, as the blur's formula does.
//
// The vector and the plain kernel do the same integer operations, so they give the same bytes,
// and one band or many agree. Against the formula in real numbers a channel moves by well under
// a tenth of a step of 255 (weights and truncations) before its own rounding; a flat picture
// stays exactly flat.
//
// Thread-safety: pure functions; any number of threads at once on different outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarnelo::render::blur {

inline constexpr int kWeightBits = 15;

struct SymmetricTaps {
  std::int16_t centre = 0;
  std::vector<std::uint32_t> distances;  // > 0, in texels, ascending
  std::vector<std::int16_t> weights;     // one per distance, for each side; below 2^14; at most 100
  [[nodiscard]] std::uint32_t reach() const { return distances.empty() ? 0 : distances.back(); }
};

// The taps of a blur pass whose 17 taps sit i x `step` texels from the pixel (i = -8..8) with
// weights exp(-i^2 / 32). `integral` is set when every tap falls on a whole texel. Nothing when
// the weights do not fit the fixed point (a step so small that all taps share the centre texel) or
// the step is not finite.
[[nodiscard]] std::optional<SymmetricTaps> TapsForStep(double step, bool* integral = nullptr);

// `bytes` bytes of a row in the kernel's 16-bit form (each times 128).
void WidenRow(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out);

// WidenRow for BGRA texels read as premultiplied; false when one of them has colour where its
// alpha is 0, which the kernel cannot weigh (its widened form is written all the same).
[[nodiscard]] bool WidenPremultipliedRow(const std::uint8_t* in, std::size_t bytes, std::uint16_t* out);

// The kernel's multipliers of a pass's taps, made once per pass: the centre (doubled first, to
// 1/256 of a byte) by 2 x its weight, the sum of two mirrored texels by 4 x theirs, so each
// product's high half is a channel share in 1/256 of a byte.
inline constexpr std::size_t kMostDistances = 100;
struct Multipliers {
  std::uint16_t centre = 0;
  std::size_t count = 0;
  std::array<std::uint16_t, kMostDistances> sides{};
  std::array<std::uint32_t, kMostDistances> distances{};
  std::uint16_t rounding = 0;  // half a step plus half a unit per truncated product
};
[[nodiscard]] Multipliers MultipliersOf(const SymmetricTaps& taps);

// One output row of `pixels` BGRA pixels from widened rows: channel j of pixel x sums
// centre[4x + j] x centre weight and, for each distance k, (minus[k][4x + j] + plus[k][4x + j]) x
// weights[k]. REQUIRES: every input holds `pixels` widened premultiplied pixels whose colour is 0
// where the alpha is 0 (the blur reads such colour as nothing).
void ConvolveRow(const Multipliers& multipliers, const std::uint16_t* centre, const std::uint16_t* const* minus,
                 const std::uint16_t* const* plus, std::uint32_t pixels, std::uint8_t* out);

// Two consecutive output rows of a vertical pass, the bytes ConvolveRow gives each (whole cache
// lines of them may be streamed past the caches, as a pass's output is read only after it): rows[j] is
// the widened input row ty - reach + j (j up to 2 x reach + 1, reach the farthest distance); out0
// gets row ty and out1 row ty + 1.
void ConvolveRowPair(const Multipliers& multipliers, const std::uint16_t* const* rows, std::uint32_t pixels,
                     std::uint8_t* out0, std::uint8_t* out1);

// A blur along rows of an opaque picture sampled into planes (YUV, a picture shown at another
// size): each of its red, green and blue planes in the kernel's 16-bit form, and where each tap
// reads it. Pointers index the pixel's own column.
struct OpaquePlane {
  const std::uint16_t* centre = nullptr;
  std::array<const std::uint16_t*, kMostDistances> minus{}, plus{};
};

// Straight colour values (0 to 1) as the kernel's 16-bit form of their bytes: each rounded to the
// nearest step of 255 (half a step at most), times 128.
void WidenUnitValues(const float* in, std::size_t count, std::uint16_t* out);

// One output row of `pixels` opaque BGRA pixels from the planes of red, green and blue (`planes`
// in that order): each channel is the sum ConvolveRow makes of a texel's channel, distance k's
// weight taken for the values at minus[k] and plus[k]; alpha is 255. On planes widened from bytes
// these are the bytes ConvolveRow gives the texels of those bytes with alpha 255.
void ConvolveOpaquePlanes(const Multipliers& multipliers, const OpaquePlane* planes, std::uint32_t pixels,
                          std::uint8_t* out);

// The kernels of this build; ConvolveRow runs the widest the processor has. ConvolveRowWith runs
// a given one, so tests can hold each to the plain one's bytes. REQUIRES: HasKernel(kernel).
enum class Kernel { kPlain, kAvx2, kAvx512 };
[[nodiscard]] bool HasKernel(Kernel kernel);
void ConvolveRowWith(Kernel kernel, const Multipliers& multipliers, const std::uint16_t* centre,
                     const std::uint16_t* const* minus, const std::uint16_t* const* plus, std::uint32_t pixels,
                     std::uint8_t* out);
void ConvolveOpaquePlanesWith(Kernel kernel, const Multipliers& multipliers, const OpaquePlane* planes,
                              std::uint32_t pixels, std::uint8_t* out);

}  // namespace quarnelo::render::blur
