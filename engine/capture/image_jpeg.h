// A JPEG's subsampled chroma, widened to full size as libjpeg widens it, a band of rows at a time.
//
// FFmpeg's JPEG decoder hands over the component planes as stored (4:2:0, 4:2:2, 4:4:0, 4:1:1).
// libswscale widened their chroma with siting and filters of its own, which at sharp colour edges
// left fringes 37 to 203 levels from libjpeg's own decode of the same file (81 for cjpeg's 4:2:0,
// 14 to 15 on smooth gradients). JPEG sites chroma centred between the pixels it covers, and
// libjpeg (libjpeg-turbo, as Pillow, djpeg and most viewers run it) widens it by default with its
// "fancy" upsampling: along each axis subsampled by 2, every pixel takes 3/4 of the nearer chroma
// sample and 1/4 of the further one, the edge samples repeated past the picture, with libjpeg's
// own rounding; a plane 2 samples wide or less, and any other factor, repeats each sample. That is
// done here, to the letter, into 4:4:4 rows that libswscale then only converts to RGB: within 2
// levels of libjpeg's pixels, the two inverse DCTs' rounding.
//
// Where FFmpeg has no pixel format for a component's factors (4:1:0, or chroma components of
// different factors), it stretches that component itself to the format it picks, averaging
// neighbours; widened again here, cjpeg's 4:1:0 squares came out 139 levels off libjpeg at their
// edges and its mixed factors (Cb 1x2, Cr 1x1) 34. Its stretch keeps each stored sample at a whole multiple of the stretch (x2 or x3 across,
// x2 down), so the stored samples are taken from there and widened once, by the factors the file's
// start-of-frame declares (capture/image_header.h).
//
// Thread-safety: a JpegChroma belongs to one thread; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/bgra_conversion.h"
#include "capture/ffmpeg_file.h"
#include "capture/image_header.h"

namespace quarnelo::capture {

class JpegChroma {
 public:
  // The widening of `frame` (a JPEG's picture as FFmpeg's decoder gives it, which must outlive
  // the JpegChroma) given the factors `sampling` declares (none: those of the frame's format).
  // Null when there is nothing to widen: a format other than 8-bit planar YCbCr, chroma already at
  // full size, or a stretch of FFmpeg's whose stored samples cannot be told (the frame is then
  // converted as it is), or when there is no memory for a band's rows.
  [[nodiscard]] static std::unique_ptr<JpegChroma> Create(const AVFrame& frame,
                                                          const std::optional<JpegSampling>& sampling,
                                                          std::uint32_t band_rows);

  // The 4:4:4 form of the frame's format, colour range and matrix as the frame's.
  [[nodiscard]] AVPixelFormat format() const { return format_; }

  // The frame's rows [first, first + count) with their chroma widened, as libswscale takes them:
  // luma the frame's own, chroma in rows of this object's, valid until the next call.
  // REQUIRES: count <= the `band_rows` given to Create, first + count <= the frame's height.
  [[nodiscard]] ScalerInput Rows(std::uint32_t first, std::uint32_t count);

 private:
  // One chroma plane as stored in the frame, and as wanted.
  struct Plane {
    const std::uint8_t* in = nullptr;
    std::ptrdiff_t in_stride = 0;  // between the frame's rows
    int step_across = 1;           // FFmpeg's stretch: the frame's columns between stored samples
    int step_down = 1;             // and rows
    int in_width = 0;              // stored samples a row
    int in_height = 0;             // stored rows
    int h = 1;                     // pixels a sample covers across
    int v = 1;                     // and down
    std::vector<int> nearer;       // each pixel's nearer stored sample in a row
    std::vector<int> further;      // and its further one
    std::vector<int> sums;         // per stored sample: 3 x nearer row + further row
    std::vector<std::uint8_t> out; // the band's widened rows, `width` apart
  };

  JpegChroma() = default;
  void WidenRow(Plane& plane, int y, std::uint8_t* out) const;

  const AVFrame* frame_ = nullptr;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  int width_ = 0;
  Plane planes_[2];
  const std::uint8_t* band_planes_[4] = {};
  int band_strides_[4] = {};
};

}  // namespace quarnelo::capture
