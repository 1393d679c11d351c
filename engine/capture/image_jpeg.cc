#include "capture/image_jpeg.h"

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace quarnelo::capture {
namespace {

// The formats FFmpeg's JPEG decoder gives 8-bit subsampled YCbCr in, and their 4:4:4 forms.
struct FullChroma {
  AVPixelFormat subsampled;
  AVPixelFormat full;
};
constexpr FullChroma kFullChroma[] = {
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P},
    {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUVJ444P},
    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P},   {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV444P},   {AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUV444P},
};

AVPixelFormat FullChromaOf(int format) {
  for (const FullChroma& row : kFullChroma) {
    if (row.subsampled == format) return row.full;
  }
  return AV_PIX_FMT_NONE;
}

// One chroma plane as stored and as wanted.
struct Plane {
  const std::uint8_t* in;
  int in_stride;
  int in_width;   // samples a row
  int in_height;  // rows
  int h;          // pixels a sample covers across
  int v;          // and down
  std::uint8_t* out;
  int out_stride;
  int width;
  int height;
};

// Along an axis subsampled by 2, the sample further from pixel `at`: the one before for the first
// pixel of a pair, the one after for the second, the edge's own sample past the plane.
int FurtherSample(int at, int samples) { return std::clamp(at % 2 == 0 ? at / 2 - 1 : at / 2 + 1, 0, samples - 1); }

// libjpeg-turbo's jdsample.c: h2v1_fancy_upsample, h1v2_fancy_upsample and h2v2_fancy_upsample,
// whose rounding alternates between the pixels of a pair; the triangle across only over more than
// 2 samples a row, and any other factor repeated (int_upsample).
void Widen(const Plane& p) {
  const bool across = p.h == 2 && p.in_width > 2;
  const bool fancy = (p.v == 1 && across) || (p.h == 1 && p.v == 2) || (p.v == 2 && across);
  // Each pixel's nearer and further sample in a row, worked out once for every row.
  const auto width = static_cast<std::size_t>(p.width);
  std::vector<int> nearer(width), further(width);
  for (int x = 0; x < p.width; ++x) {
    nearer[static_cast<std::size_t>(x)] = x / p.h;
    further[static_cast<std::size_t>(x)] = across ? FurtherSample(x, p.in_width) : x / p.h;
  }
  std::vector<int> sums(static_cast<std::size_t>(p.in_width));
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* near = p.in + static_cast<std::ptrdiff_t>(y / p.v) * p.in_stride;
    std::uint8_t* out = p.out + static_cast<std::ptrdiff_t>(y) * p.out_stride;
    if (!fancy) {
      for (std::size_t x = 0; x < width; ++x) out[x] = near[nearer[x]];
      continue;
    }
    const std::uint8_t* far = p.v == 2 ? p.in + static_cast<std::ptrdiff_t>(FurtherSample(y, p.in_height)) * p.in_stride
                                       : near;
    if (p.h == 1) {  // down only: 3/4 nearer row + 1/4 further, + 1 or 2 before / 4
      const int bias = y % 2 == 0 ? 1 : 2;
      for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>((3 * near[x] + far[x] + bias) >> 2);
    } else if (p.v == 1) {  // across only: as down, between columns
      for (std::size_t x = 0; x < width; ++x) {
        const int bias = 1 + static_cast<int>(x & 1);
        out[x] = static_cast<std::uint8_t>((3 * near[nearer[x]] + near[further[x]] + bias) >> 2);
      }
    } else {  // both: column sums of 3 x nearer row + further, then across, + 8 or 7 before / 16
      for (int i = 0; i < p.in_width; ++i) sums[static_cast<std::size_t>(i)] = 3 * near[i] + far[i];
      for (std::size_t x = 0; x < width; ++x) {
        const int bias = 8 - static_cast<int>(x & 1);
        out[x] = static_cast<std::uint8_t>((3 * sums[static_cast<std::size_t>(nearer[x])] +
                                            sums[static_cast<std::size_t>(further[x])] + bias) >> 4);
      }
    }
  }
}

Error PixelsError(int averror) {
  return Error("capture.image_pixels", "That image could not be read", static_cast<std::uint32_t>(averror));
}

}  // namespace

Result<std::unique_ptr<AVFrame, FrameDeleter>> WidenJpegChroma(const AVFrame& frame) {
  const AVPixelFormat full = FullChromaOf(frame.format);
  if (full == AV_PIX_FMT_NONE || frame.width <= 0 || frame.height <= 0) return std::unique_ptr<AVFrame, FrameDeleter>();
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  std::unique_ptr<AVFrame, FrameDeleter> out(av_frame_alloc());
  if (!out) return PixelsError(AVERROR(ENOMEM));
  out->format = full;
  out->width = frame.width;
  out->height = frame.height;
  int rc = av_frame_get_buffer(out.get(), 0);
  if (rc >= 0) rc = av_frame_copy_props(out.get(), &frame);
  if (rc < 0) return PixelsError(rc);
  out->chroma_location = AVCHROMA_LOC_UNSPECIFIED;  // nothing is subsampled any more
  av_image_copy_plane(out->data[0], out->linesize[0], frame.data[0], frame.linesize[0], frame.width, frame.height);
  const int h_shift = descriptor->log2_chroma_w;
  const int v_shift = descriptor->log2_chroma_h;
  for (int plane = 1; plane <= 2; ++plane) {
    Widen({frame.data[plane], frame.linesize[plane], AV_CEIL_RSHIFT(frame.width, h_shift),
           AV_CEIL_RSHIFT(frame.height, v_shift), 1 << h_shift, 1 << v_shift, out->data[plane], out->linesize[plane],
           frame.width, frame.height});
  }
  return out;
}

}  // namespace quarnelo::capture
