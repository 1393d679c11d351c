// Conversions to BGRA against the same conversion into rows far wider than any block, for every
// source format the sources meet, at every width to 48 (each remainder of 16 three times) and a
// video width, with a guard area after the destination: not a byte may change outside the rows,
// and every pixel must be converted.
#include "capture/bgra_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "capture/ffmpeg_file.h"
#include "capture/ffmpeg_log.h"

namespace quarnelo::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 256;

struct Picture {
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  ScalerInput input() const { return {frame->data, frame->linesize, frame->height}; }
};

// A picture of random bytes (palette included), in FFmpeg's own padded planes as decoders give.
Picture RandomPicture(AVPixelFormat format, int width, int height, std::mt19937& random) {
  Picture picture{std::unique_ptr<AVFrame, FrameDeleter>(av_frame_alloc())};
  picture.frame->format = format;
  picture.frame->width = width;
  picture.frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(picture.frame.get(), 0), 0);
  for (AVBufferRef* buffer : picture.frame->buf) {
    if (buffer == nullptr) break;
    for (std::size_t i = 0; i < buffer->size; ++i) buffer->data[i] = static_cast<std::uint8_t>(random());
  }
  return picture;
}

// The rows `stride` bytes apart in `bytes`, 4 x width bytes each.
Bytes Rows(const Bytes& bytes, std::size_t stride, std::uint32_t width, std::uint32_t height) {
  Bytes rows;
  for (std::size_t y = 0; y < height; ++y) {
    rows.insert(rows.end(), bytes.begin() + static_cast<std::ptrdiff_t>(y * stride),
                bytes.begin() + static_cast<std::ptrdiff_t>(y * stride + std::size_t{width} * 4));
  }
  return rows;
}

// What differs from `expected` in `got` (rows `stride` apart, then the guard): "" when nothing.
std::string Differences(const Bytes& got, std::size_t stride, std::uint32_t width, std::uint32_t height,
                        const Bytes& expected) {
  const std::size_t row_bytes = std::size_t{width} * 4, end = (height - 1) * stride + row_bytes;
  std::size_t wrong = 0, padding = 0, past = 0;
  std::string first;
  for (std::size_t at = 0; at < got.size(); ++at) {
    const std::size_t y = at / stride, x = at % stride;
    if (at >= end) {
      if (got[at] != kGuard) past = at - end + 1;
    } else if (x >= row_bytes) {
      padding += got[at] != kGuard;
    } else if (got[at] != expected[y * row_bytes + x] && wrong++ == 0) {
      first = " (first at x " + std::to_string(x / 4) + ", y " + std::to_string(y) + ")";
    }
  }
  std::string differences;
  if (wrong != 0) differences += std::to_string(wrong) + " bytes of the rows wrong" + first + "; ";
  if (padding != 0) differences += std::to_string(padding) + " bytes of row padding written; ";
  if (past != 0) differences += "written up to " + std::to_string(past) + " bytes past the rows";
  return differences;
}

TEST(BgraConversionTest, NothingWrittenOutsideTheRowsAndEveryPixelConverted) {
  InstallFfmpegLogging();  // libswscale's notes on JPEG formats go to the logger, not the output
  struct Case {
    AVPixelFormat format;
    int flags;
    int scale;  // 0: same size; 1: from a picture twice as large (plus one column); -1: from half
  };
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, SWS_BICUBIC, 0},     {AV_PIX_FMT_YUVJ420P, SWS_POINT, 0},
      {AV_PIX_FMT_YUVJ422P, SWS_BICUBIC, 0},    {AV_PIX_FMT_YUVA420P, SWS_BICUBIC, 0},
      {AV_PIX_FMT_NV12, SWS_BICUBIC, 0},        {AV_PIX_FMT_YUYV422, SWS_BICUBIC, 0},
      {AV_PIX_FMT_UYVY422, SWS_BICUBIC, 0},     {AV_PIX_FMT_YUV420P10LE, SWS_BICUBIC, 0},
      {AV_PIX_FMT_YUV444P, SWS_BICUBIC, 0},     {AV_PIX_FMT_RGB24, SWS_POINT, 0},
      {AV_PIX_FMT_PAL8, SWS_POINT, 0},          {AV_PIX_FMT_RGBA64BE, SWS_POINT, 0},
      {AV_PIX_FMT_YUV420P, SWS_BICUBIC, 1},     {AV_PIX_FMT_YUV420P, SWS_BICUBIC, -1},
      {AV_PIX_FMT_NV12, SWS_BICUBIC, 1},
  };
  std::vector<std::uint32_t> widths;
  for (std::uint32_t w = 1; w <= 48; ++w) widths.push_back(w);
  widths.push_back(854);
  std::mt19937 random(7);
  for (const Case& c : cases) {
    for (const std::uint32_t width : widths) {
      for (std::uint32_t height = 1; height <= 4; ++height) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " scale " + std::to_string(c.scale) + " " +
                     std::to_string(width) + "x" + std::to_string(height));
        const int source_width = c.scale > 0 ? 2 * static_cast<int>(width) + 1
                                 : c.scale < 0 ? (static_cast<int>(width) + 1) / 2
                                               : static_cast<int>(width);
        const int source_height = c.scale > 0 ? 2 * static_cast<int>(height)
                                  : c.scale < 0 ? (static_cast<int>(height) + 1) / 2
                                                : static_cast<int>(height);
        const Picture picture = RandomPicture(c.format, source_width, source_height, random);
        std::unique_ptr<SwsContext, ScalerDeleter> scaler(
            sws_getContext(source_width, source_height, c.format, static_cast<int>(width),
                           static_cast<int>(height), AV_PIX_FMT_BGRA, c.flags, nullptr, nullptr, nullptr));
        ASSERT_NE(scaler, nullptr);
        const std::size_t row_bytes = std::size_t{width} * 4, safe = BgraConversionStride(width);
        ASSERT_EQ(safe % 64, 0u);
        ASSERT_GE(safe, row_bytes);
        ASSERT_LT(safe - row_bytes, 64u);

        const std::size_t wide = safe + 1024;
        Bytes reference(wide * height);
        Bytes unused;
        ASSERT_EQ(ConvertToBgra(scaler.get(), picture.input(), width, height, reference.data(), wide, unused), 0);
        const Bytes expected = Rows(reference, wide, width, height);

        // Destinations packed tight (a texture), with 4 bytes of row padding, and at the safe
        // stride itself (written in place); each followed by the guard.
        Bytes scratch;
        for (const std::size_t stride : {row_bytes, row_bytes + 4, safe}) {
          SCOPED_TRACE("stride " + std::to_string(stride));
          Bytes out(stride * height + kGuardBytes, kGuard);
          ASSERT_EQ(ConvertToBgra(scaler.get(), picture.input(), width, height, out.data(), stride, scratch), 0);
          if (stride == safe) {  // the padding of in-place rows is libswscale's to write
            for (std::size_t y = 0; y < height; ++y) {
              std::fill(out.begin() + static_cast<std::ptrdiff_t>(y * stride + row_bytes),
                        out.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride), kGuard);
            }
          }
          EXPECT_EQ(Differences(out, stride, width, height, expected), "");
        }

        // Packed in a vector that starts empty, so its buffer ends where the conversion needs it to.
        Bytes packed;
        ASSERT_EQ(ConvertToPackedBgra(scaler.get(), picture.input(), width, height, packed), 0);
        EXPECT_EQ(packed, expected);
      }
    }
  }
}

// A scaler made for another output size converts fewer rows than asked: reported, not taken.
TEST(BgraConversionTest, ShortConversionIsAnError) {
  std::mt19937 random(1);
  const Picture picture = RandomPicture(AV_PIX_FMT_YUV420P, 32, 8, random);
  std::unique_ptr<SwsContext, ScalerDeleter> scaler(
      sws_getContext(32, 8, AV_PIX_FMT_YUV420P, 32, 8, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
  ASSERT_NE(scaler, nullptr);
  Bytes pixels, scratch;
  EXPECT_EQ(ConvertToPackedBgra(scaler.get(), picture.input(), 32, 9, pixels), AVERROR_BUG);
  Bytes out(32 * 4 * 9);
  EXPECT_EQ(ConvertToBgra(scaler.get(), picture.input(), 32, 9, out.data(), 32 * 4, scratch), AVERROR_BUG);
}

}  // namespace
}  // namespace quarnelo::capture
