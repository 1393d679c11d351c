// The screencast picture decoder against PNG files written here byte by byte, so each case
// controls what a browser's encoder may choose: the colour type and every row's filter.
#include "capture/png_frame_decoder.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ffmpeg_log.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/adler32.h>
#include <libavutil/crc.h>
}

namespace quarnelo::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

void PutBigEndian(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutChunk(Bytes& out, const char (&type)[5], const Bytes& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
  PutBigEndian(out, av_crc(table, 0xFFFFFFFFu, body.data(), body.size()) ^ 0xFFFFFFFFu);
}

std::uint8_t Paeth(int left, int up, int up_left) {
  const int p = left + up - up_left;
  const int pa = std::abs(p - left);
  const int pb = std::abs(p - up);
  const int pc = std::abs(p - up_left);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(pb <= pc ? up : up_left);
}

// One row filtered as an encoder would: the row above the first is all zero.
Bytes FilterRow(Filter filter, const Bytes& row, const Bytes& above, std::size_t bpp) {
  Bytes out = {filter};
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int left = i >= bpp ? row[i - bpp] : 0;
    const int up = above[i];
    const int up_left = i >= bpp ? above[i - bpp] : 0;
    int predicted = 0;
    switch (filter) {
      case kNone: break;
      case kSub: predicted = left; break;
      case kUp: predicted = up; break;
      case kAverage: predicted = (left + up) / 2; break;
      case kPaeth: predicted = Paeth(left, up, up_left); break;
    }
    out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
  }
  return out;
}

// A picture of one colour (3 bytes: RGB, 4: RGBA), every row filtered with `filter`, its data
// stored uncompressed.
Bytes Png(std::uint32_t width, std::uint32_t height, const Bytes& colour, Filter filter) {
  const std::size_t bpp = colour.size();
  Bytes row;
  for (std::uint32_t x = 0; x < width; ++x) row.insert(row.end(), colour.begin(), colour.end());
  Bytes raw;
  Bytes above(row.size(), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Bytes filtered = FilterRow(filter, row, above, bpp);
    raw.insert(raw.end(), filtered.begin(), filtered.end());
    above = row;
  }
  Bytes zlib = {0x78, 0x01, 0x01};  // one final stored block (small pictures only)
  const auto size = static_cast<std::uint16_t>(raw.size());
  for (const std::uint16_t half : {size, static_cast<std::uint16_t>(~size)}) {
    zlib.push_back(static_cast<std::uint8_t>(half));
    zlib.push_back(static_cast<std::uint8_t>(half >> 8));
  }
  zlib.insert(zlib.end(), raw.begin(), raw.end());
  PutBigEndian(zlib, av_adler32_update(1, raw.data(), raw.size()));

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutBigEndian(header, width);
  PutBigEndian(header, height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(bpp == 4 ? 6 : 2), 0, 0, 0});
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", zlib);
  PutChunk(png, "IEND", {});
  return png;
}

std::array<std::uint8_t, 4> PixelAt(const BgraPicture& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

const Bytes kWhite = {255, 255, 255};
const Bytes kRed = {255, 0, 0};

TEST(PngFrameDecoder, EachPictureDecodesAloneWhateverCameBefore) {
  // A browser filters a page's rows against the row above; a decoder that remembered the last
  // picture's rows showed a red page after a white one as (254, 255, 255).
  for (const Filter filter : {kNone, kSub, kUp, kAverage, kPaeth}) {
    SCOPED_TRACE(static_cast<int>(filter));
    PngFrameDecoder decoder(64);
    BgraPicture picture;
    for (const auto& [colour, expected] : {std::pair{kWhite, std::array<std::uint8_t, 4>{255, 255, 255, 255}},
                                           std::pair{kRed, std::array<std::uint8_t, 4>{0, 0, 255, 255}},
                                           std::pair{kRed, std::array<std::uint8_t, 4>{0, 0, 255, 255}}}) {
      ASSERT_TRUE(decoder.Decode(Png(8, 4, colour, filter), &picture).ok());
      ASSERT_EQ(picture.width, 8u);
      ASSERT_EQ(picture.height, 4u);
      for (std::uint32_t y = 0; y < 4; ++y) EXPECT_EQ(PixelAt(picture, 7, y), expected) << "row " << y;
    }
  }
}

TEST(PngFrameDecoder, GoodPicturesLogNothing) {
  // Each picture opens a decoder, so a warning at every open was one record per browser picture.
  testing::CapturedLog log;
  InstallFfmpegLogging();
  PngFrameDecoder decoder(64);
  BgraPicture picture;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decoder.Decode(Png(8, 4, kRed, kUp), &picture).ok());
  EXPECT_TRUE(log.Events("ffmpeg").empty()) << log.Events("ffmpeg").front().dump();
}

TEST(PngFrameDecoder, PremultipliedValuesAreOnlyReordered) {
  // 25 % white as the compositor writes it: multiplying again would give 16.
  PngFrameDecoder decoder(64);
  BgraPicture picture;
  ASSERT_TRUE(decoder.Decode(Png(4, 2, {64, 64, 64, 64}, kUp), &picture).ok());
  EXPECT_EQ(PixelAt(picture, 3, 1), (std::array<std::uint8_t, 4>{64, 64, 64, 64}));
  ASSERT_TRUE(decoder.Decode(Png(4, 2, {200, 0, 10, 255}, kUp), &picture).ok());
  EXPECT_EQ(PixelAt(picture, 3, 1), (std::array<std::uint8_t, 4>{10, 0, 200, 255}));
}

TEST(PngFrameDecoder, RefusedPicturesLeaveTheDecoderUsable) {
  const Bytes good = Png(8, 4, kRed, kUp);
  Bytes truncated = good;
  truncated.resize(40);
  struct Case {
    std::string name;
    Bytes png;
  } cases[] = {
      {"empty", {}},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated", truncated},
      {"wider than the limit", Png(17, 2, kWhite, kUp)},
      {"taller than the limit", Png(2, 17, kWhite, kUp)},
  };
  PngFrameDecoder decoder(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BgraPicture picture;
    const Status decoded = decoder.Decode(c.png, &picture);
    ASSERT_TRUE(decoded.failed());
    EXPECT_EQ(decoded.error().code, "capture.browser_frame");
    ASSERT_TRUE(decoder.Decode(good, &picture).ok());
    EXPECT_EQ(PixelAt(picture, 7, 3), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  }
}

}  // namespace
}  // namespace quarnelo::capture
