// Fixed-point row converter for YUV pictures (NV12 and packed UYVY) drawn without blending: the
// compositor's sampling and BT.709 conversion (picture_sampling.h) in integer arithmetic.
//
// A target row is made in two steps. The two source rows of the row's vertical tap are blended
// into 8.8 fixed-point values (weights in 1/4096). Each target pixel then blends its two samples
// of that row for Y, U and V (weights in 1/4096, again kept to 8.8) and converts them with
// coefficients in 1/8192 into bytes rounded like the float rule (floor(x + 0.5), clamped). Against
// the formula in real numbers a channel moves by well under half a step before its rounding, so
// the bytes are within one step of it; levels that land on whole bytes (limited 16 and 235, full
// 0 and 255, grey) come out exactly.
//
// The same integer operations run in the vector build and the plain one, so both give the same
// bytes and one band or many agree.
//
// Thread-safety: pure functions over caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/picture_sampling.h"

namespace quarnelo::render::yuv {

inline constexpr int kWeightBits = 12;

// The weight of a tap's second texel in 1/4096; 0 for an edge tap, whose two texels are one.
[[nodiscard]] std::int32_t WeightOf(const Tap& tap);

// Where each target pixel of a draw reads its samples in the blended rows, worked out once per
// draw. Luma indexes the blended luma row; U indexes the blended chroma row and V lies
// `v_offset` further (for packed pictures the chroma row is the luma row).
struct Columns {
  std::vector<std::uint32_t> luma0, luma1, chroma0, chroma1;
  std::vector<std::int32_t> luma_weight, chroma_weight;
  std::uint32_t v_offset = 1;
  std::size_t luma_first = 0, luma_bytes = 0;      // the bytes of a luma source row the draw reads
  std::size_t chroma_first = 0, chroma_bytes = 0;  // the same for chroma (0: packed)
};

// Columns of an NV12 draw from the luma and chroma taps of each target pixel.
[[nodiscard]] Columns Nv12Columns(const std::vector<Tap>& luma, const std::vector<Tap>& chroma);
// The same into `columns`, replacing what it held and keeping its memory (a draw on every frame).
void Nv12Columns(const std::vector<Tap>& luma, const std::vector<Tap>& chroma, Columns& columns);

// Columns of a packed UYVY draw from the pair taps and the luma channel (1 or 3) of each pixel.
[[nodiscard]] Columns PackedColumns(const std::vector<Tap>& pairs, const std::vector<std::uint8_t>& luma_channel);
// The same into `columns`, replacing what it held and keeping its memory.
void PackedColumns(const std::vector<Tap>& pairs, const std::vector<std::uint8_t>& luma_channel, Columns& columns);

// One row's sources: the two rows of each plane and their vertical weight (chroma rows null for
// packed pictures).
struct RowSources {
  const std::uint8_t* luma0;
  const std::uint8_t* luma1;
  std::int32_t luma_weight;
  const std::uint8_t* chroma0;
  const std::uint8_t* chroma1;
  std::int32_t chroma_weight;
};

// Writes `columns`' pixels as opaque BGRA into `out`. `scratch` is reused between rows.
void ConvertRow(const Columns& columns, bool full_range, const RowSources& sources, std::vector<std::uint32_t>& scratch,
                std::uint8_t* out);

// A picture drawn at its own size on whole pixels needs no per-column taps. Each pixel's luma is
// its own byte; NV12 chroma (half width and height) weighs the chroma texel under the pixel 3/4
// and its neighbour on the pixel's side 1/4 along each axis (clamped at the edges), so the chroma
// is an exact multiple of 1/16 of a byte; a UYVY pixel takes its pair's U and V as they are. With
// these values exact, only the conversion rounds: coefficients in 1/8192 on 16-bit 12.4 values
// move a channel by less than 0.03 of a step before the byte's rounding (floor(x + 0.5),
// clamped), so the bytes are within one step of the formula and whole-byte levels are exact.

// NV12 row: `luma` and `chroma_near` are the picture's rows under the target row (luma row ty,
// chroma row ty / 2), `chroma_far` the chroma row on the target row's side (ty / 2 - 1 for even ty,
// + 1 for odd, clamped to the plane). Writes pixels `first` to `first + count` of the picture's
// row as opaque BGRA into `out`. REQUIRES: the luma row holds 2 x `chroma_width` bytes and
// first + count <= 2 x chroma_width. `scratch` is reused between rows.
void ConvertNv12RowAtOwnSize(const std::uint8_t* luma, const std::uint8_t* chroma_near, const std::uint8_t* chroma_far,
                             std::uint32_t chroma_width, std::uint32_t first, std::uint32_t count, bool full_range,
                             std::vector<std::uint16_t>& scratch, std::uint8_t* out);

// Packed UYVY row of pairs (U, Y0, V, Y1): pixels `first` to `first + count` of the row as opaque
// BGRA into `out`. REQUIRES: first + count <= 2 x the row's pairs.
void ConvertUyvyRowAtOwnSize(const std::uint8_t* packed, std::uint32_t first, std::uint32_t count, bool full_range,
                             std::uint8_t* out);

}  // namespace quarnelo::render::yuv
