// Row kernels of the filters' pixel programs on a texel grid (filter_kernels.h): each takes a
// vector of BGRA texels at a time, turns it into straight float colour in registers, runs the
// program and writes premultiplied bytes (Highway, dispatched at run time to the widest vectors
// the processor has; a row's last texels go through a padded vector).
//
// The arithmetic is the programs' float formulas with their constant parts worked out once per
// pass (reciprocals of the smoothstep bands, the colour-correction matrix, the powers of the 256
// byte values). Every vector width and the plain path (RunRowPlain) run the same float operations
// in the same order (no fused multiply-adds), so they give the same bytes, and one band or many
// agree.
//
// Thread-safety: pure functions over caller-owned buffers; `RowProgram` is read-only once made.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "render/filter_kernels.h"

namespace quarnelo::render::rows {

// One pass's program and its constants.
struct RowProgram {
  std::int32_t kind = kProgramCopy;
  std::uint32_t alpha_mode = 0;  // of the input: 0 opaque, 1 premultiplied, 2 straight
  float p[16] = {};              // the program's per-pass numbers
  std::array<float, 256> powers{};  // colour correction: pow(b / 255, 1 / gamma)
  // Colour correction: which steps change the colour. Without saturation and hue each channel is
  // corrected on its own, and `bytes` holds the result of each byte value at alpha 255 (or opaque),
  // `alpha_byte` its alpha.
  enum Correction : std::uint8_t { kFull, kPerChannel, kPowerOnly };
  Correction correction = kFull;
  std::uint8_t alpha_byte = 0;
  std::array<std::uint8_t, 256> bytes{};
  // Colour correction of any value in [0, 1] (the plane rows): x = 2^(e - 127) x m with m in [1, 2)
  // (e its exponent's bits, at most 127) has the power octaves[e / 16] x steps[e % 16] x
  // m^(1 / gamma), with octaves[q] = 2^(-16 (7 - q) / gamma) and steps[r] = 2^(-(15 - r) / gamma)
  // (so each index is bits of x as they stand, which a 16-lane permute takes without a mask), the
  // last a cubic on each sixteenth of the octave in the mantissa bits below the segment's
  // (coefficient i of segment s at mantissa[16 i + s]). Within 2e-7 of the power, exactly 1 at 1
  // and 0 below 2^-111. Made (`table_powers`) for 1 / gamma in [1/16, 4] (every gamma the settings
  // allow); other exponents take PowRow.
  bool table_powers = false;
  std::array<float, 16> octaves{}, steps{};
  std::array<float, 64> mantissa{};
  // Sharpen: twice the amount where that is a whole number (the default 0.5 gives 1), else 0. Such
  // an amount is worked in 16-bit whole numbers wherever the straight colour of a texel's five taps
  // is its bytes: on opaque input, and where the taps' alphas are 0 or 255 (premultiplied) or the
  // texel's own is (straight). 2 x 255 x the result is c (2 + 4h) - h (sum of the four
  // neighbours), exact, and it is rounded half up: a tie, which the float arithmetic rounds either
  // way, is the one place where the two differ, by one.
  std::int32_t sharpen_halves = 0;
};

// Whether `kind` has a row kernel.
[[nodiscard]] bool HasRowKernel(std::int32_t kind);

[[nodiscard]] RowProgram MakeRowProgram(std::int32_t kind, const FilterConstants& k, std::uint32_t alpha_mode);

// Working planes for one band; reused between rows. Sharpen keeps the straight colour of the last
// three rows it read, so each input row is converted once rather than three times: a band's rows
// must not change while it runs, and Forget() comes before each band.
struct RowPlanes {
  struct Row {
    const std::uint8_t* texels = nullptr;  // the row these values belong to
    std::uint64_t used = 0;                // when last read
    std::vector<float> rgb;                // r, g, b planes, each with room beside the row's ends
  };
  Row rows[3];
  std::vector<std::uint32_t> blocks;  // colour correction: blocks its byte table does not cover
  std::uint64_t clock = 0;  // one tick per output row
  void Forget() {
    for (Row& row : rows) row.texels = nullptr;
  }
  // The texels at `texels` were rewritten.
  void Forget(const std::uint8_t* texels) {
    for (Row& row : rows) row.texels = row.texels == texels ? nullptr : row.texels;
  }
};

// One output row of `width` pixels. `centre` points at the row's first texel; `left` and `right`
// at the texels beside the first and the last (the same texel at a picture's edge); `up` and
// `down` at the first texels of the rows above and below (sharpen only; may equal `centre`).
void RunRow(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left, const std::uint8_t* right,
            const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width, RowPlanes& planes,
            std::uint8_t* out);

// RunRow one texel at a time without vector instructions: the same bytes.
void RunRowPlain(const RowProgram& program, const std::uint8_t* centre, const std::uint8_t* left,
                 const std::uint8_t* right, const std::uint8_t* up, const std::uint8_t* down, std::uint32_t width,
                 RowPlanes& planes, std::uint8_t* out);

// Copies `bytes` bytes from `from` to `to` with stores that go around the caches where `to` is
// aligned for them: for a picture's rows that are read again only after many more megabytes were
// written (a filter chain's output, which the compositor reads after every item's chain), so the
// copy neither reads the target's old bytes in first nor pushes other rows out of the caches.
// The thread must call FlushStreamedRows before another thread reads them.
void StreamRow(const std::uint8_t* from, std::size_t bytes, std::uint8_t* to);
void FlushStreamedRows();

// Straight colour of a row of texels in planes (sampled_rows.h): value n of each plane belongs to
// texel n of the row.
struct ColourPlanes {
  float* r = nullptr;
  float* g = nullptr;
  float* b = nullptr;
  float* a = nullptr;
  [[nodiscard]] ColourPlanes Offset(std::ptrdiff_t n) const { return {r + n, g + n, b + n, a + n}; }
};

// The kernels below read whole vectors: every plane they read must be readable for its row's
// width rounded up to a whole vector of the widest kind (sampled::kPlaneSlack covers it), with
// numbers in the part beyond the row (sampled::PlaneBuffer keeps zeros there).

// One output row of `width` pixels of a program that reads its own texel only (every kind but
// sharpen and blur) from the straight colour in `planes`, the same float operations as RunRow's.
// Colour correction takes r, g and b to their powers from the program's tables (or in place by
// PowRow where it has none). `unit`: every colour value in the planes lies within [0, 1] and every
// alpha is 1 (a YUV picture's samples), which spares the steps that would not change them; the
// alpha plane is then not read.
void RunPlaneRow(const RowProgram& program, const ColourPlanes& planes, bool unit, std::uint32_t width,
                 std::uint8_t* out);

// Sharpen's output row from the rows above it, at it and below it, each holding width + 2 texels
// from the column left of the row's first.
void SharpenPlaneRow(const RowProgram& program, const ColourPlanes& up, const ColourPlanes& centre,
                     const ColourPlanes& down, std::uint32_t width, std::uint8_t* out);

// One tap of a blur pass read from planes: the texel `offset` columns from the pixel in the planes
// of `phase`, weighed `weight`.
struct PlaneTap {
  std::int32_t offset = 0;
  std::uint32_t phase = 0;
  float weight = 0;
};

// One output row of a blur pass: pixel x sums its taps in order, tap t reading phases[t.phase] at
// column x + t.offset, colour weighed by weight and alpha and alpha by weight (with `unit_alpha`
// every alpha is 1 and is not multiplied, which changes no bit), then takes colour / max(alpha sum,
// 0.0001) and alpha sum / max(total, 0.0001), premultiplied and rounded. `total` is the sum of the
// weights in tap order.
void BlurPlaneRow(const PlaneTap* taps, std::size_t tap_count, const ColourPlanes* phases, bool unit_alpha, float total,
                  std::uint32_t width, std::uint8_t* out);

}  // namespace quarnelo::render::rows
