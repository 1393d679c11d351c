// A JPEG's subsampled chroma, widened to full size as libjpeg widens it.
//
// FFmpeg's JPEG decoder hands over the component planes as stored (4:2:0, 4:2:2, 4:4:0, 4:1:1).
// libswscale widened their chroma with siting and filters of its own, which at sharp colour edges
// left fringes 37 to 203 levels from libjpeg's own decode of the same file (81 for cjpeg's 4:2:0,
// 14 to 15 on smooth gradients). JPEG sites chroma centred between the pixels it covers, and
// libjpeg (libjpeg-turbo, as Pillow, djpeg and most viewers run it) widens it by default with its
// "fancy" upsampling: along each axis subsampled by 2, every pixel takes 3/4 of the nearer chroma
// sample and 1/4 of the further one, the edge samples repeated past the picture, with libjpeg's
// own rounding; a plane 2 samples wide or less, and any other factor, repeats each sample. That is
// done here, to the letter, into a 4:4:4 picture that libswscale then only converts to RGB: within
// 2 levels of libjpeg's pixels, the two inverse DCTs' rounding.
//
// Thread-safety: no state; any thread.
#pragma once

#include <memory>

#include "capture/ffmpeg_file.h"
#include "core/error.h"

namespace quarnelo::capture {

// `frame` (a JPEG's picture as FFmpeg's decoder gives it) with its chroma widened to full size,
// in the 4:4:4 form of its format; colour range, matrix and the other properties kept. Null when
// there is nothing to widen: a format other than 8-bit planar YCbCr with subsampled chroma (grey,
// 4:4:4, CMYK, RGB, deeper samples) is converted as it is. Failure, nothing kept:
// "capture.image_pixels" (AVERROR(ENOMEM) when no memory, else FFmpeg's error number).
[[nodiscard]] Result<std::unique_ptr<AVFrame, FrameDeleter>> WidenJpegChroma(const AVFrame& frame);

}  // namespace quarnelo::capture
