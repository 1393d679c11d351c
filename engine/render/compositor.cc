#include "render/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "render/bilinear_rows.h"
#include "render/pixel_kernels.h"
#include "render/prefetch.h"
#include "render/yuv_rows.h"

namespace quarnelo::render {
namespace {

using platform::TextureFormat;

float SmoothStep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// How one layer's pixels are produced; fixed for the whole draw.
struct LayerJob {
  PictureRef picture;
  DrawRect rect;
  float opacity = 1;
  std::int32_t shape = 0;
  bool blend = false;
  bool straight = false;  // BGRA with straight alpha: premultiply after sampling
  Span xs, ys;
};

inline void Put(std::uint8_t* pixel, Rgba c, const LayerJob& job, float k) {
  if (job.straight) {
    c.r *= c.a;
    c.g *= c.a;
    c.b *= c.a;
  }
  c.r *= k;
  c.g *= k;
  c.b *= k;
  c.a *= k;
  if (job.blend) {
    const float keep = 1.0f - c.a;
    c.b += pixel[0] * kInv255 * keep;
    c.g += pixel[1] * kInv255 * keep;
    c.r += pixel[2] * kInv255 * keep;
    c.a += pixel[3] * kInv255 * keep;
  }
  StoreBgra(pixel, c);
}

// A BGRA picture drawn at its own size on whole pixels: every canvas pixel maps on one texel.
bool IsOneToOne(const LayerJob& job) {
  const PictureRef& p = job.picture;
  return p.pixel_format == 0 && job.rect.x == std::floor(job.rect.x) &&
         job.rect.y == std::floor(job.rect.y) && job.rect.width == static_cast<float>(p.view->width()) &&
         job.rect.height == static_cast<float>(p.view->height());
}

void DrawOneToOneRows(const LayerJob& job, platform::Texture& canvas, std::uint32_t row_begin,
                      std::uint32_t row_end) {
  const auto origin_x = static_cast<std::int64_t>(job.rect.x);
  const auto origin_y = static_cast<std::int64_t>(job.rect.y);
  const platform::TextureView& view = *job.picture.view;
  const bool masked = job.shape != 0;
  for (std::uint32_t py = job.ys.begin + row_begin; py < job.ys.begin + row_end; ++py) {
    const auto ty = static_cast<std::uint32_t>(py - origin_y);
    const auto tx0 = static_cast<std::uint32_t>(job.xs.begin - origin_x);
    const std::uint8_t* source = view.row(ty) + static_cast<std::size_t>(tx0) * 4;
    std::uint8_t* target = canvas.row(py) + static_cast<std::size_t>(job.xs.begin) * 4;
    const std::uint32_t count = job.xs.end - job.xs.begin;
    if (!job.blend) {
      std::memcpy(target, source, static_cast<std::size_t>(count) * 4);
      continue;
    }
    if (!masked && !job.straight) {
      BlendPremultipliedRow(target, source, count, job.opacity);
      continue;
    }
    const float v = static_cast<float>((py + 0.5 - job.rect.y) / job.rect.height);
    for (std::uint32_t i = 0; i < count; ++i) {
      const float u = static_cast<float>((job.xs.begin + i + 0.5 - job.rect.x) / job.rect.width);
      const float k = job.opacity * (masked ? ShapeMask(job.shape, u, v) : 1.0f);
      Put(target + i * 4, TexelRaw(view, tx0 + i, ty), job, k);
    }
  }
}

// A YUV picture drawn at its own size on whole pixels (NV12 with even sides and its chroma at half
// of each): every pixel's luma is its own byte and its chroma a fixed 3:1 mix, so no taps are needed.
bool IsYuvAtOwnSize(const LayerJob& job) {
  const PictureRef& p = job.picture;
  if (p.pixel_format != 1 && p.pixel_format != 2) return false;
  const std::uint32_t w = p.view->width(), h = p.view->height();
  const double drawn_width = p.pixel_format == 2 ? 2.0 * w : w;
  if (job.rect.x != std::floor(job.rect.x) || job.rect.y != std::floor(job.rect.y) || job.rect.width != drawn_width ||
      job.rect.height != static_cast<double>(h)) {
    return false;
  }
  return p.pixel_format == 2 ||
         (w % 2 == 0 && h % 2 == 0 && p.chroma->width() == w / 2 && p.chroma->height() == h / 2);
}

void DrawYuvAtOwnSizeRows(const LayerJob& job, platform::Texture& canvas, std::uint32_t row_begin,
                          std::uint32_t row_end) {
  const PictureRef& p = job.picture;
  const auto origin_x = static_cast<std::int64_t>(job.rect.x);
  const auto origin_y = static_cast<std::int64_t>(job.rect.y);
  const auto first = static_cast<std::uint32_t>(job.xs.begin - origin_x);
  const std::uint32_t count = job.xs.end - job.xs.begin;
  thread_local std::vector<std::uint16_t> scratch;  // kept by the band workers from draw to draw
  for (std::uint32_t py = job.ys.begin + row_begin; py < job.ys.begin + row_end; ++py) {
    const auto ty = static_cast<std::uint32_t>(py - origin_y);
    std::uint8_t* out = canvas.row(py) + static_cast<std::size_t>(job.xs.begin) * 4;
    if (p.pixel_format == 2) {
      yuv::ConvertUyvyRowAtOwnSize(p.view->row(ty), first, count, p.full_range, out);
      continue;
    }
    const std::uint32_t near = ty / 2, last = p.chroma->height() - 1;
    const std::uint32_t far = ty % 2 == 0 ? (near == 0 ? 0 : near - 1) : std::min(near + 1, last);
    yuv::ConvertNv12RowAtOwnSize(p.view->row(ty), p.chroma->row(near), p.chroma->row(far), p.chroma->width(), first,
                                 count, p.full_range, scratch, out);
  }
}

// The horizontal half of SampleRaw for every covered column, worked out once per draw: the tap
// on the picture (BGRA), on the luma and the chroma plane (NV12), or on the packed texels with
// the channel of the pixel's luma (UYVY).
struct ColumnTaps {
  std::vector<double> us;
  std::vector<Tap> first;
  std::vector<Tap> chroma;
  std::vector<std::uint8_t> luma_channel;
  // `first` one field at a time, for the BGRA blend (BlendBilinearRow).
  std::vector<std::int32_t> x0, x1;
  std::vector<float> fx;
  // Every column reads the texel pair from x0[0] + 2i at weight 0.5 (a picture halved on whole
  // texels, as one drawn into a box of half its size): BlendPairsRow.
  bool pairs = false;

  // Worked out anew for `job` in the vectors of an earlier draw, whose memory they keep.
  void Fill(const LayerJob& job) {
    const PictureRef& p = job.picture;
    us.resize(job.xs.end - job.xs.begin);
    first.resize(us.size());
    chroma.resize(p.pixel_format == 1 ? us.size() : 0);
    luma_channel.resize(p.pixel_format == 2 ? us.size() : 0);
    x0.clear();
    x1.clear();
    fx.clear();
    pairs = false;
    for (std::size_t i = 0; i < us.size(); ++i) {
      const double u = (job.xs.begin + i + 0.5 - job.rect.x) / job.rect.width;
      us[i] = u;
      if (p.pixel_format == 2) {
        const double pw = p.view->width();
        const double x = std::min(u * 2 * pw, 2 * pw - 0.0001);
        first[i] = TapAt((std::floor(x / 2) + 0.5) / pw, p.view->width());
        luma_channel[i] = static_cast<std::int64_t>(std::floor(x)) % 2 == 0 ? 1 : 3;
        continue;
      }
      first[i] = TapAt(u, p.view->width());
      if (p.pixel_format == 1) chroma[i] = TapAt(u, p.chroma->width());
    }
    if (p.pixel_format != 0) return;
    for (const Tap& tap : first) {
      x0.push_back(static_cast<std::int32_t>(tap.i0));
      x1.push_back(static_cast<std::int32_t>(tap.i1));
      fx.push_back(tap.f);
    }
    pairs = !fx.empty();
    for (std::size_t i = 0; i < fx.size() && pairs; ++i) {
      pairs = fx[i] == 0.5f && x0[i] == x0[0] + 2 * static_cast<std::int64_t>(i) && x1[i] == x0[i] + 1;
    }
  }
};

// A YUV picture drawn without blending: the fixed-point row converter (yuv_rows.h) on the
// columns worked out once per draw.
void DrawYuvRows(const LayerJob& job, const yuv::Columns& columns, platform::Texture& canvas, std::uint32_t row_begin,
                 std::uint32_t row_end) {
  const PictureRef& p = job.picture;
  const bool nv12 = p.pixel_format == 1;
  thread_local std::vector<std::uint32_t> scratch;  // kept by the band workers from draw to draw
  for (std::uint32_t py = job.ys.begin + row_begin; py < job.ys.begin + row_end; ++py) {
    const double row_v = (py + 0.5 - job.rect.y) / job.rect.height;
    const Tap row_tap = TapAt(row_v, p.view->height());
    yuv::RowSources sources{p.view->row(row_tap.i0), p.view->row(row_tap.i1), yuv::WeightOf(row_tap), nullptr, nullptr, 0};
    if (nv12) {
      const Tap chroma_row = TapAt(row_v, p.chroma->height());
      sources.chroma0 = p.chroma->row(chroma_row.i0);
      sources.chroma1 = p.chroma->row(chroma_row.i1);
      sources.chroma_weight = yuv::WeightOf(chroma_row);
    }
    yuv::ConvertRow(columns, p.full_range, sources, scratch, canvas.row(py) + static_cast<std::size_t>(job.xs.begin) * 4);
  }
}

// How far ahead of the canvas row a draw asks for its picture's rows (prefetch.h).
constexpr std::uint32_t kRowsAhead = 2;

// The picture rows canvas row `py` of a BGRA draw reads (the second null when it reads one), or
// none when `py` is not one of the draw's rows before `end`.
std::pair<const std::uint8_t*, const std::uint8_t*> SourceRows(const LayerJob& job, std::uint32_t py,
                                                               std::uint32_t end) {
  if (py >= end) return {};
  const platform::TextureView& view = *job.picture.view;
  const Tap row = TapAt((py + 0.5 - job.rect.y) / job.rect.height, view.height());
  return {view.row(row.i0), row.i1 != row.i0 ? view.row(row.i1) : nullptr};
}

// Asks for the texels canvas row `py` of a BGRA draw will read, when it is one of the draw's
// rows before `end`.
void PrefetchSourceRows(const LayerJob& job, const std::vector<Tap>& taps, std::uint32_t py, std::uint32_t end) {
  const auto [row0, row1] = SourceRows(job, py, end);
  if (row0 == nullptr || taps.empty()) return;
  const std::size_t first = std::size_t{taps.front().i0} * 4;
  const std::size_t bytes = (std::size_t{std::max(taps.back().i0, taps.back().i1)} + 1) * 4 - first;
  PrefetchRow(row0 + first, bytes);
  if (row1 != nullptr) PrefetchRow(row1 + first, bytes);
}

// Canvas pixels of a halved draw blended between asks for the rows ahead: asked for at once, two
// picture rows' lines would fill the processor's queue of misses and stall it with no work to
// overlap. A multiple of every vector's pixels, so the row's last vector ends where it did whole.
constexpr std::uint32_t kPartPixels = 128;

void DrawSampledRows(const LayerJob& job, const ColumnTaps& columns, platform::Texture& canvas,
                     std::uint32_t row_begin, std::uint32_t row_end) {
  const PictureRef& p = job.picture;
  const bool masked = job.shape != 0;
  const std::vector<double>& us = columns.us;
  for (std::uint32_t py = job.ys.begin + row_begin; py < job.ys.begin + row_end; ++py) {
    const double v = (py + 0.5 - job.rect.y) / job.rect.height;
    std::uint8_t* target = canvas.row(py) + static_cast<std::size_t>(job.xs.begin) * 4;
    const Tap row_tap = TapAt(v, p.view->height());
    if (p.pixel_format == 0 && !masked) {
      if (columns.pairs) {
        const std::size_t first = static_cast<std::size_t>(columns.x0.front()) * 4;
        const std::uint8_t* row0 = p.view->row(row_tap.i0) + first;
        const std::uint8_t* row1 = p.view->row(row_tap.i1) + first;
        const auto [ahead0, ahead1] = SourceRows(job, py + kRowsAhead, job.ys.begin + row_end);
        const auto count = static_cast<std::uint32_t>(us.size());
        for (std::uint32_t x = 0; x < count; x += kPartPixels) {
          const std::uint32_t n = std::min(kPartPixels, count - x);
          const std::size_t at = std::size_t{x} * 8, bytes = std::size_t{n} * 8;  // two texels a pixel
          if (ahead0 != nullptr) PrefetchRow(ahead0 + first + at, bytes);
          if (ahead1 != nullptr) PrefetchRow(ahead1 + first + at, bytes);
          BlendPairsRow(target + std::size_t{x} * 4, row0 + at, row1 + at, row_tap.f, n, job.opacity, job.straight);
        }
        continue;
      }
      PrefetchSourceRows(job, columns.first, py + kRowsAhead, job.ys.begin + row_end);
      BlendBilinearRow(target, p.view->row(row_tap.i0), p.view->row(row_tap.i1), p.view->width(), row_tap.f,
                       columns.x0.data(), columns.x1.data(), columns.fx.data(), static_cast<std::uint32_t>(us.size()),
                       job.opacity, job.straight);
      continue;
    }
    const Tap chroma_row = p.pixel_format == 1 ? TapAt(v, p.chroma->height()) : Tap{};
    for (std::size_t i = 0; i < us.size(); ++i) {
      Rgba c;
      const Tap& x = columns.first[i];
      if (p.pixel_format == 0) {
        c = {Bilinear(*p.view, 4, 2, x, row_tap), Bilinear(*p.view, 4, 1, x, row_tap),
             Bilinear(*p.view, 4, 0, x, row_tap), Bilinear(*p.view, 4, 3, x, row_tap)};
      } else if (p.pixel_format == 1) {
        const Tap& cx = columns.chroma[i];
        c = YuvToRgb(Bilinear(*p.view, 1, 0, x, row_tap), Bilinear(*p.chroma, 2, 0, cx, chroma_row),
                     Bilinear(*p.chroma, 2, 1, cx, chroma_row), p.full_range);
      } else {
        c = YuvToRgb(Bilinear(*p.view, 4, columns.luma_channel[i], x, row_tap), Bilinear(*p.view, 4, 0, x, row_tap),
                     Bilinear(*p.view, 4, 2, x, row_tap), p.full_range);
      }
      const float k = job.opacity *
                      (masked ? ShapeMask(job.shape, static_cast<float>(us[i]), static_cast<float>(v)) : 1.0f);
      Put(target + i * 4, c, job, k);
    }
  }
}

// An opaque BGRA picture scaled without blending: every pixel is the bilinear value itself, so
// the fixed-point row kernels make it (within one step of the exact value).
// The columns of a scaled opaque draw, worked out once per draw (in the vectors of an earlier draw).
struct ScaledColumns {
  std::uint32_t first = 0;  // the first source column read
  std::size_t values = 0;   // the source values a row reads: from `first` to the texel after the last tap's
  std::vector<std::uint32_t> x0;
  std::vector<std::int16_t> weights;

  void Fill(const std::vector<Tap>& taps, const platform::TextureView& view) {
    first = taps.front().i0;
    const std::uint32_t last = std::min(taps.back().i0 + 1, view.width() - 1);
    values = static_cast<std::size_t>(last - first + 1) * 4;
    x0.resize(taps.size());
    weights.resize(taps.size() * 8);
    for (std::size_t i = 0; i < taps.size(); ++i) {
      x0[i] = taps[i].i0 - first;
      bilinear::PutColumnWeights(bilinear::BilinearWeight(taps[i]), &weights[i * 8]);
    }
  }
};

void DrawScaledOpaqueRows(const LayerJob& job, const std::vector<Tap>& taps, const ScaledColumns& columns,
                          platform::Texture& canvas, std::uint32_t row_begin, std::uint32_t row_end) {
  const platform::TextureView& view = *job.picture.view;
  const std::uint32_t first = columns.first;
  const std::size_t values = columns.values;
  thread_local std::vector<std::uint16_t> blended;  // kept by the band workers from draw to draw
  blended.assign(values + 4, 0);                     // one padding texel
  const auto count = static_cast<std::uint32_t>(taps.size());
  for (std::uint32_t py = job.ys.begin + row_begin; py < job.ys.begin + row_end; ++py) {
    PrefetchSourceRows(job, taps, py + kRowsAhead, job.ys.begin + row_end);
    const Tap tap = TapAt((py + 0.5 - job.rect.y) / job.rect.height, view.height());
    bilinear::BlendRows(view.row(tap.i0) + static_cast<std::size_t>(first) * 4,
                        view.row(tap.i1) + static_cast<std::size_t>(first) * 4, bilinear::BilinearWeight(tap), values,
                        blended.data());
    bilinear::BlendColumns(blended.data(), columns.x0.data(), columns.weights.data(), count,
                           canvas.row(py) + static_cast<std::size_t>(job.xs.begin) * 4);
  }
}

enum class LayerPath { kOneToOne, kYuvAtOwnSize, kScaledOpaque, kYuv, kSampled };

}  // namespace

// One recorded draw with what its rows need, worked out once.
struct Compositor::Layer {
  LayerJob job;
  LayerPath path = LayerPath::kSampled;
  ColumnTaps columns;           // the scaled and sampled paths
  ScaledColumns scaled;         // the scaled opaque path
  yuv::Columns yuv_columns;     // the YUV path

  // The layer's part of canvas rows [begin, end).
  void Rows(platform::Texture& canvas, std::uint32_t begin, std::uint32_t end) const {
    const std::uint32_t first = std::max(begin, job.ys.begin), last = std::min(end, job.ys.end);
    if (first >= last) return;
    const std::uint32_t row_begin = first - job.ys.begin, row_end = last - job.ys.begin;
    switch (path) {
      case LayerPath::kOneToOne: return DrawOneToOneRows(job, canvas, row_begin, row_end);
      case LayerPath::kYuvAtOwnSize: return DrawYuvAtOwnSizeRows(job, canvas, row_begin, row_end);
      case LayerPath::kScaledOpaque: return DrawScaledOpaqueRows(job, columns.first, scaled, canvas, row_begin, row_end);
      case LayerPath::kYuv: return DrawYuvRows(job, yuv_columns, canvas, row_begin, row_end);
      case LayerPath::kSampled: return DrawSampledRows(job, columns, canvas, row_begin, row_end);
    }
  }
};

Compositor::Compositor() = default;
Compositor::~Compositor() = default;

bool IsDrawablePicture(const PictureRef& p) {
  if (p.view == nullptr || p.width == 0 || p.height == 0) return false;
  switch (p.pixel_format) {
    case 0:
      return p.view->format() == TextureFormat::kBgra8;
    case 1:
      return p.chroma != nullptr && p.view->format() == TextureFormat::kR8 &&
             p.chroma->format() == TextureFormat::kR8G8;
    case 2:
      return p.view->format() == TextureFormat::kRgba8;
    default:
      return false;
  }
}

float ShapeMask(std::int32_t shape, float u, float v) {
  const float cx = u - 0.5f, cy = v - 0.5f;
  if (shape > 2) return 1.0f - SmoothStep(0.49f, 0.5f, std::fabs(cx) + std::fabs(cy));
  if (shape > 1) return 1.0f - SmoothStep(0.98f, 1.0f, std::sqrt(4 * cx * cx + 4 * cy * cy));
  if (shape > 0) {
    const float qx = std::max(std::fabs(cx) - 0.42f, 0.0f), qy = std::max(std::fabs(cy) - 0.42f, 0.0f);
    return 1.0f - SmoothStep(0.07f, 0.08f, std::sqrt(qx * qx + qy * qy));
  }
  return 1.0f;
}

std::uint8_t LinearClearByte(std::uint32_t srgb_byte) {
  const double c = (srgb_byte & 0xFF) / 255.0;
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return ToUnorm(static_cast<float>(linear));
}

Status Compositor::Create(platform::RenderDevice* device, platform::RenderContext* context) {
  if (device == nullptr || context == nullptr) {
    return Error("render.compositor_device", "The compositor needs a render device");
  }
  if (ready_) return {};
  device_ = device;
  context_ = context;
  ready_ = true;
  return {};
}

void Compositor::Begin(platform::Texture* target, std::uint32_t, std::uint32_t, std::uint32_t background) {
  if (!ready_ || target == nullptr) return;
  End();
  target_ = target;
  clear_[0] = LinearClearByte(background);
  clear_[1] = LinearClearByte(background >> 8);
  clear_[2] = LinearClearByte(background >> 16);
  clear_[3] = 255;
  clear_pending_ = true;
}

void Compositor::Draw(const PictureRef& picture, const DrawRect& rect, float opacity, std::int32_t shape) {
  if (!ready_ || target_ == nullptr || !IsDrawablePicture(picture)) return;
  if (!(rect.width > 0) || !(rect.height > 0) || !(opacity > 0)) return;
  // The layers of earlier frames are filled anew in place, so their vectors keep their memory.
  if (layer_count_ == layers_.size()) layers_.emplace_back();
  Layer& layer = layers_[layer_count_];
  LayerJob& job = layer.job;
  job = LayerJob();
  job.picture = picture;
  job.rect = rect;
  job.opacity = opacity;
  job.shape = shape;
  job.blend = opacity < 1.0f || shape != 0 || picture.alpha_mode == 1 || picture.alpha_mode == 2;
  job.straight = picture.pixel_format == 0 && picture.alpha_mode == 2;
  job.xs = CoveredPixels(rect.x, rect.width, target_->width());
  job.ys = CoveredPixels(rect.y, rect.height, target_->height());
  if (job.xs.begin == job.xs.end || job.ys.begin == job.ys.end) return;
  if (IsOneToOne(job)) {
    layer.path = LayerPath::kOneToOne;
  } else if (!job.blend && IsYuvAtOwnSize(job)) {
    layer.path = LayerPath::kYuvAtOwnSize;
  } else {
    layer.columns.Fill(job);
    if (job.blend) {
      layer.path = LayerPath::kSampled;
    } else if (picture.pixel_format == 0) {
      layer.path = LayerPath::kScaledOpaque;
      layer.scaled.Fill(layer.columns.first, *picture.view);
    } else {
      layer.path = LayerPath::kYuv;
      if (picture.pixel_format == 1) {
        yuv::Nv12Columns(layer.columns.first, layer.columns.chroma, layer.yuv_columns);
      } else {
        yuv::PackedColumns(layer.columns.first, layer.columns.luma_channel, layer.yuv_columns);
      }
    }
  }
  ++layer_count_;
}

void Compositor::Flush() {
  if (target_ == nullptr || (!clear_pending_ && layer_count_ == 0)) return;
  platform::Texture& canvas = *target_;
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    if (clear_pending_) {
      for (std::uint32_t y = begin; y < end; ++y) FillRow(canvas.row(y), canvas.width(), clear_);
    }
    for (std::size_t i = 0; i < layer_count_; ++i) layers_[i].Rows(canvas, begin, end);
  };
  device_->ParallelRows(canvas.height(), rows);
  clear_pending_ = false;
  layer_count_ = 0;
}

void Compositor::End() {
  Flush();
  target_ = nullptr;
}

}  // namespace quarnelo::render
