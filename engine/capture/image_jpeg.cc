#include "capture/image_jpeg.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace quarnelo::capture {
namespace {

// The formats FFmpeg's JPEG decoder gives 8-bit YCbCr in, and their 4:4:4 forms.
struct FullChroma {
  AVPixelFormat stored;
  AVPixelFormat full;
};
constexpr FullChroma kFullChroma[] = {
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P},
    {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUVJ444P},
    {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P},   {AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV444P},   {AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P},
};

AVPixelFormat FullChromaOf(int format) {
  for (const FullChroma& row : kFullChroma) {
    if (row.stored == format) return row.full;
  }
  return AV_PIX_FMT_NONE;
}

// Along an axis subsampled by 2, the sample further from pixel `at`: the one before for the first
// pixel of a pair, the one after for the second, the edge's own sample past the plane.
int FurtherSample(int at, int samples) { return std::clamp(at % 2 == 0 ? at / 2 - 1 : at / 2 + 1, 0, samples - 1); }

// The stretch FFmpeg gave a component stored at `factor` into a plane of `plane_factor`: 1 when
// none, 0 when its stored samples cannot be told apart (it stretches x2 and x3 across, x2 down,
// keeping each stored sample at a multiple of the stretch).
int StretchOf(int factor, int plane_factor, int most) {
  if (factor % plane_factor != 0) return 0;
  const int stretch = factor / plane_factor;
  return stretch <= most ? stretch : 0;
}

}  // namespace

std::unique_ptr<JpegChroma> JpegChroma::Create(const AVFrame& frame, const std::optional<JpegSampling>& sampling,
                                               std::uint32_t band_rows) {
  const AVPixelFormat full = FullChromaOf(frame.format);
  if (full == AV_PIX_FMT_NONE || frame.width <= 0 || frame.height <= 0) return nullptr;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const int plane_across = 1 << descriptor->log2_chroma_w, plane_down = 1 << descriptor->log2_chroma_h;
  std::unique_ptr<JpegChroma> chroma(new (std::nothrow) JpegChroma());
  if (!chroma) return nullptr;
  chroma->frame_ = &frame;
  chroma->format_ = full;
  chroma->width_ = frame.width;
  bool widened = false;
  for (int p = 0; p < 2; ++p) {
    Plane& plane = chroma->planes_[p];
    const int c = p + 1;  // Cb and Cr
    if (sampling && sampling->components == 3) {
      const int most_across = *std::max_element(sampling->across, sampling->across + 3);
      const int most_down = *std::max_element(sampling->down, sampling->down + 3);
      if (most_across % sampling->across[c] != 0 || most_down % sampling->down[c] != 0) return nullptr;
      plane.h = most_across / sampling->across[c];
      plane.v = most_down / sampling->down[c];
    } else {
      plane.h = plane_across;
      plane.v = plane_down;
    }
    plane.step_across = StretchOf(plane.h, plane_across, 3);
    plane.step_down = StretchOf(plane.v, plane_down, 2);
    if (plane.step_across == 0 || plane.step_down == 0) return nullptr;
    widened = widened || plane.h != 1 || plane.v != 1 || plane.step_across != 1 || plane.step_down != 1;
    plane.in = frame.data[c];
    plane.in_stride = frame.linesize[c];
    plane.in_width = (frame.width + plane.h - 1) / plane.h;
    plane.in_height = (frame.height + plane.v - 1) / plane.v;
  }
  if (!widened) return nullptr;
  try {
    for (Plane& plane : chroma->planes_) {
      // Each pixel's nearer and further sample in a row, worked out once for every row; the
      // triangle across only over more than 2 samples a row (libjpeg-turbo's jdsample.c).
      const bool across = plane.h == 2 && plane.in_width > 2;
      plane.nearer.resize(static_cast<std::size_t>(frame.width));
      plane.further.resize(static_cast<std::size_t>(frame.width));
      for (int x = 0; x < frame.width; ++x) {
        plane.nearer[static_cast<std::size_t>(x)] = x / plane.h;
        plane.further[static_cast<std::size_t>(x)] = across ? FurtherSample(x, plane.in_width) : x / plane.h;
      }
      plane.sums.resize(static_cast<std::size_t>(plane.in_width));
      plane.out.resize(static_cast<std::size_t>(frame.width) * band_rows);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return chroma;
}

// libjpeg-turbo's jdsample.c: h2v1_fancy_upsample, h1v2_fancy_upsample and h2v2_fancy_upsample,
// whose rounding alternates between the pixels of a pair; any other factor repeated (int_upsample).
void JpegChroma::WidenRow(Plane& p, int y, std::uint8_t* out) const {
  const bool across = p.h == 2 && p.in_width > 2;
  const bool fancy = (p.v == 1 && across) || (p.h == 1 && p.v == 2) || (p.v == 2 && across);
  const auto width = static_cast<std::size_t>(width_);
  const auto sample = [&p](const std::uint8_t* row, int k) { return int{row[static_cast<std::ptrdiff_t>(k) * p.step_across]}; };
  const std::uint8_t* near = p.in + static_cast<std::ptrdiff_t>(y / p.v) * p.step_down * p.in_stride;
  if (!fancy) {
    for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(sample(near, p.nearer[x]));
    return;
  }
  const std::uint8_t* far =
      p.v == 2 ? p.in + static_cast<std::ptrdiff_t>(FurtherSample(y, p.in_height)) * p.step_down * p.in_stride : near;
  if (p.h == 1) {  // down only: 3/4 nearer row + 1/4 further, + 1 or 2 before / 4
    const int bias = y % 2 == 0 ? 1 : 2;
    for (std::size_t x = 0; x < width; ++x) {
      out[x] = static_cast<std::uint8_t>((3 * sample(near, p.nearer[x]) + sample(far, p.nearer[x]) + bias) >> 2);
    }
  } else if (p.v == 1) {  // across only: as down, between columns
    for (std::size_t x = 0; x < width; ++x) {
      const int bias = 1 + static_cast<int>(x & 1);
      out[x] = static_cast<std::uint8_t>((3 * sample(near, p.nearer[x]) + sample(near, p.further[x]) + bias) >> 2);
    }
  } else {  // both: column sums of 3 x nearer row + further, then across, + 8 or 7 before / 16
    for (int i = 0; i < p.in_width; ++i) p.sums[static_cast<std::size_t>(i)] = 3 * sample(near, i) + sample(far, i);
    for (std::size_t x = 0; x < width; ++x) {
      const int bias = 8 - static_cast<int>(x & 1);
      out[x] = static_cast<std::uint8_t>((3 * p.sums[static_cast<std::size_t>(p.nearer[x])] +
                                          p.sums[static_cast<std::size_t>(p.further[x])] + bias) >> 4);
    }
  }
}

ScalerInput JpegChroma::Rows(std::uint32_t first, std::uint32_t count) {
  band_planes_[0] = frame_->data[0] + static_cast<std::ptrdiff_t>(first) * frame_->linesize[0];
  band_strides_[0] = frame_->linesize[0];
  for (int p = 0; p < 2; ++p) {
    Plane& plane = planes_[p];
    for (std::uint32_t r = 0; r < count; ++r) {
      WidenRow(plane, static_cast<int>(first + r), plane.out.data() + static_cast<std::size_t>(r) * width_);
    }
    band_planes_[p + 1] = plane.out.data();
    band_strides_[p + 1] = width_;
  }
  return {band_planes_, band_strides_, static_cast<int>(count)};
}

}  // namespace quarnelo::capture
