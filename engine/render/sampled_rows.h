// Rows of a picture sampled the way a filter pass reads it when it cannot read BGRA texels one by
// one: NV12 and packed UYVY pictures, and pictures whose texture is not the pass's size (a colour
// source's 2 x 2 texture shown at canvas size). Each row becomes planes of the pass's straight
// colour (filter_kernels.h), which the plane kernels of filter_rows.h turn into bytes.
//
// Where a column reads the picture is worked out once per pass; a row then costs its vertical
// taps and vector arithmetic. The sampling is the compositor's (picture_sampling.h) with the same
// float operations in the same order, horizontal first, so a sample equals the one the formula
// takes texel by texel:
//   - a YUV picture read at its own size on whole pixels (the usual camera, capture-card and NDI
//     picture) loads its luma bytes as they are and mixes NV12 chroma at its fixed 3:1 weights,
//     a vector of chroma columns at a time;
//     the same half a pixel to the right (a blur's taps between pixels) mixes neighbours at 0.5;
//   - everything else gathers each column's texels by index (BGRA and packed texels straight
//     from the row, NV12 planes from rows widened to floats first).
// The result does not depend on where a column or row sits in a band, so one band or many agree.
//
// Thread-safety: a RowSampler is read-only once made; Row may run on any number of threads at
// once, each with its own planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/filter_kernels.h"
#include "render/filter_rows.h"
#include "render/picture_sampling.h"

namespace quarnelo::render::sampled {

// Room each plane needs beyond the columns it holds: vectors read and write past a row's end.
inline constexpr std::size_t kPlaneSlack = 64;

// Four planes for rows of `count` columns (and their slack), kept from row to row. A plane that is
// made longer starts at zero, so the slack never holds values that are not numbers.
class PlaneBuffer {
 public:
  [[nodiscard]] rows::ColourPlanes Make(std::uint32_t count);

 private:
  std::vector<float> values_;
};

class RowSampler {
 public:
  // A pass of `width` x `height` pixels reading `picture` (drawable) with the uv rect and flags of
  // `k`: column j sits at u = uv_rect[0] + (j + phase + 0.5) / width x uv_rect[2] and row i at
  // v = uv_rect[1] + (i + 0.5) / height x uv_rect[3]; the rows give columns [first, first + count).
  // Columns and rows beyond the picture sample where they fall, which clamps to its edges.
  RowSampler(const PictureRef& picture, const FilterConstants& k, std::uint32_t width, std::uint32_t height,
             std::int64_t first, std::uint32_t count, double phase = 0);

  // The picture rows that row `row` (any integer) mixes and the weight of the second, of the
  // picture (BGRA, luma, packed) and of NV12 chroma. Taps on one row (a weight within 2^-20 of 0
  // or 1 counts as on one), or on rows of equal bytes, read as that row alone: rows of equal
  // sources are sampled to equal planes, so a pass may copy an output row whose sources equal the
  // row before's (a picture shown larger repeats its rows).
  struct Source {
    std::uint32_t row0 = 0, row1 = 0;
    float f = 0;
    std::uint32_t chroma0 = 0, chroma1 = 0;
    float chroma_f = 0;
    bool operator==(const Source&) const = default;
  };
  [[nodiscard]] Source SourceOf(std::int64_t row) const;

  // The straight colour of row `row` (any integer), or of the row with `source`: column first + n
  // into index n of each plane.
  // REQUIRES: `out` has room for count + kPlaneSlack values per plane (PlaneBuffer::Make(count)).
  void Row(std::int64_t row, const rows::ColourPlanes& out) const { Row(SourceOf(row), out); }
  void Row(const Source& source, const rows::ColourPlanes& out) const;

  // Whether every row's colour lies within [0, 1] at alpha 1 (a YUV picture's: its conversion
  // clamps, and it has no alpha).
  [[nodiscard]] bool unit() const { return layout_.format != Format::kBgra; }

  [[nodiscard]] std::int64_t first() const { return first_; }
  [[nodiscard]] std::uint32_t count() const { return count_; }

  // What the row kernels read: fixed once the sampler is made.
  enum class Format : std::uint8_t { kBgra, kNv12, kUyvy };
  enum class Alpha : std::uint8_t { kAsSampled, kOpaque, kPremultiplied };  // how the straight colour is read
  struct Layout {
    std::uint64_t pass = 0;  // a number of this sampler's own, for what a row keeps for the next
    PictureRef picture;
    Format format = Format::kBgra;
    Alpha alpha = Alpha::kAsSampled;
    std::uint32_t count = 0;
    // Each column's horizontal taps, padded to whole vectors with harmless ones: texel indices and
    // the weight of the second (BGRA, luma, packed pairs), chroma texel indices and weight (NV12),
    // and the byte of the pair that holds the column's luma (UYVY: 1 or 3).
    std::vector<std::int32_t> x0, x1, chroma0, chroma1, luma_byte;
    std::vector<float> fx, chroma_fx;
    // A YUV picture read at its own size on whole pixels: its columns 0 to width - 1 sit at
    // indices `own_size_at` on and are made a vector of pixels (NV12) or pixel pairs (UYVY) at a
    // time.
    bool own_size = false;
    std::size_t own_size_at = 0;
    std::uint32_t own_width = 0;
    // YUV at its own size half a pixel right of the pixel centres (a blur's taps between two
    // pixels). NV12: pixel x mixes luma x and x + 1 at 0.5, an even pixel reads its chroma column
    // as it is and an odd one mixes its column and the next at 0.5 (each the edge texel alone at
    // the right end). UYVY: pixel x reads pixel x or x + 1, the side its position falls on, which
    // the float positions decide column by column (`next_pixel`, 1 for x + 1). Only where that is
    // what every column's taps hold there (a weight a rounding away from 0 or 1 read as on one
    // texel).
    bool half_pixel = false;
    std::vector<std::int32_t> next_pixel;
  };

 private:
  Layout layout_;
  std::int64_t first_;
  std::uint32_t count_;
  double v_origin_, v_extent_;  // of the pass's rows: v = v_origin_ + (i + 0.5) / height_ x v_extent_
  std::uint32_t height_;
};

}  // namespace quarnelo::render::sampled
