#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/huge_image_forgeries.h"
#include "capture/image_decoder.h"
#include "capture/image_files_fixture.h"
#include "capture/image_forgeries.h"
#include "capture/image_header.h"
#include "capture/sources.h"
#include "support/log_capture.h"

namespace quarnelo::capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ImageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnelo-images-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  // Encodes raw RGBA frames (each width x height) with the ffmpeg program into `name`.
  std::string Encode(const std::string& name, const Bytes& rgba, int width, int height,
                     const std::string& options = "") {
    const std::string raw = Path(name + ".rgba");
    WriteFile(raw, rgba);
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba -s " +
                                std::to_string(width) + "x" + std::to_string(height) + " -i '" + raw +
                                "' " + options + " '" + Path(name) + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return Path(name);
  }

  // Starts the source and returns a copy of its picture's rows.
  Bytes StartAndRead(CaptureSource& source, CaptureFrame* frame_out = nullptr) {
    EXPECT_TRUE(source.Start(device_.get(), &device_->context()).ok());
    const CaptureFrame frame = source.CurrentFrame();
    if (frame_out != nullptr) *frame_out = frame;
    if (frame.view == nullptr) return {};
    const platform::TextureView& view = *frame.view;
    Bytes pixels;
    for (std::uint32_t y = 0; y < view.height(); ++y) {
      pixels.insert(pixels.end(), view.row(y), view.row(y) + view.width() * 4);
    }
    return pixels;
  }

  fs::path dir_;
  std::unique_ptr<platform::RenderDevice> device_;
};

// Premultiplied BGRA of straight RGBA, as the source must deliver it.
Bytes Premultiplied(const Bytes& rgba) {
  Bytes bgra;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (const std::size_t c : {2, 1, 0}) bgra.push_back(static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255));
    bgra.push_back(static_cast<std::uint8_t>(a));
  }
  return bgra;
}

TEST_F(ImageSourceTest, PngWithAlphaArrivesPremultiplied) {
  Bytes rgba;
  for (int i = 0; i < 3 * 2; ++i) {
    const std::uint8_t alphas[] = {255, 128, 1, 0, 77, 200};
    rgba.insert(rgba.end(), {static_cast<std::uint8_t>(40 * i + 7), 200, 13, alphas[i]});
  }
  auto source = CreateImageSource(Encode("alpha.png", rgba, 3, 2));
  ASSERT_TRUE(source.ok()) << source.error().code;
  CaptureFrame frame;
  EXPECT_EQ(StartAndRead(*source.value(), &frame), Premultiplied(rgba));
  EXPECT_EQ(frame.width, 3u);
  EXPECT_EQ(frame.height, 2u);
  EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
  EXPECT_EQ(frame.pixel_format, kPixelFormatBgra);
}

// Every format read shows its first picture, whatever the file is called: each file is named
// ".img", so only its content tells the format.
TEST_F(ImageSourceTest, EachFormatReadShowsItsFirstPicture) {
  struct Case {
    std::string file;
    std::string options;  // the ffmpeg program's output options
    int frames;
  };
  const Case cases[] = {
      {"x.jpg", "-q:v 2", 1},
      {"x.gif", "", 2},
      {"x.apng", "-f apng -plays 0", 2},
      {"x.png", "", 1},
      {"x.bmp", "", 1},
      {"x.tiff", "-compression_algo deflate", 1},
      {"x.webp", "-c:v libwebp -lossless 1", 1},
      {"bitmap.ico", "-c:v bmp -pix_fmt bgra", 1},
      {"png.ico", "-c:v png -pix_fmt rgba", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Frame 0 is a flat orange, frame 1 flat blue; lossy coding keeps a flat colour close.
    Bytes rgba;
    for (int f = 0; f < c.frames; ++f) {
      for (int i = 0; i < 16 * 16; ++i) {
        if (f == 0) rgba.insert(rgba.end(), {255, 128, 0, 255});
        else rgba.insert(rgba.end(), {0, 0, 255, 255});
      }
    }
    const std::string anonymous = Path("picture.img");
    fs::rename(Encode(c.file, rgba, 16, 16, c.options), anonymous);
    auto source = CreateImageSource(anonymous);
    ASSERT_TRUE(source.ok()) << source.error().code << " " << source.error().win32;
    const Bytes pixels = StartAndRead(*source.value());
    ASSERT_EQ(pixels.size(), 16u * 16 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      ASSERT_NEAR(pixels[i], 0, 8) << i;  // B
      ASSERT_NEAR(pixels[i + 1], 128, 40) << i;
      ASSERT_NEAR(pixels[i + 2], 255, 8) << i;
      ASSERT_EQ(pixels[i + 3], 255) << i;
    }
  }
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files other writers made (tests/capture/images/README.md says how), each read against the
// pixels of a second decoder (<file>.rgba, straight RGBA). Lossless files, JPEG in TIFF (read here
// by the same libtiff and libjpeg-turbo as the reference) and lossy WebP (by the same libwebp) must
// match exactly. JPEG may differ only as two right decoders do: by the inverse DCT's and the colour
// conversion's rounding (kFullChroma, up to 3 measured), its subsampled chroma being widened as
// libjpeg widens it (kSubsampled, up to 2 measured; libswscale's own upsampling was 14 to 15 off on
// the gradients and 37 to 203 at the squares' edges, and FFmpeg's own stretch of 4:1:0 and mixed
// factors widened again 139 and 34). A wrong colour range is about 20 off, a black picture far more.
TEST_F(ImageSourceTest, FilesOfOtherWritersMatchASecondDecoder) {
  struct Case {
    std::string file;
    int tolerance;  // per channel, after premultiplication
    std::uint32_t width = 21;
    std::uint32_t height = 13;
  };
  // kInksRounded: associated CMYK holds each ink rounded after it was multiplied by alpha; kTruncated:
  // ImageMagick truncates grey levels of 3 and 16 bits to 8 bits (72 for 72.9) where the engine
  // takes the nearest, as libtiff does for RGB of 16 bits.
  constexpr int kExact = 0, kInksRounded = 1, kTruncated = 1, kFullChroma = 4, kSubsampled = 3;
  const Case cases[] = {
      // TIFF, JPEG-compressed and tiled included.
      {"tiff-jpeg-ycbcr-magick.tif", kExact},
      {"tiff-jpeg-rgb-tiffcp.tif", kExact},
      {"tiff-jpeg-ycbcr-tiffcp.tif", kExact},
      {"tiff-tiles-lzw-magick.tif", kExact},
      {"tiff-tiles-zip-tiffcp.tif", kExact},
      {"tiff-lzw-rgba-magick.tif", kExact},
      {"tiff-planar-packbits-tiffcp.tif", kExact},
      {"tiff-big-endian-zip-magick.tif", kExact},
      {"tiff-16bit-magick.tif", kExact},
      {"tiff-grey-magick.tif", kExact},
      {"tiff-palette-magick.tif", kExact},
      {"tiff-g4-magick.tif", kExact},
      {"tiff-cmyk-magick.tif", kExact},
      // CMYK with its alpha sample, of 8 and 16 bits, planar in tiles too; samples of depths
      // libtiff's RGBA interface does not read, or reads without their alpha.
      {"tiff-cmyk-alpha-magick.tif", kExact},
      {"tiff-cmyk-alpha-16bit-magick.tif", kExact},
      {"tiff-cmyk-alpha-planar-tiles-tiffcp.tif", kExact},
      {"tiff-cmyk-associated-alpha.tif", kInksRounded},
      {"tiff-rgba-10bit-magick.tif", kExact},
      {"tiff-rgba-12bit-magick.tif", kExact},
      {"tiff-rgba-14bit-magick.tif", kExact},
      {"tiff-grey-3bit-magick.tif", kTruncated},
      {"tiff-grey-alpha-16bit-magick.tif", kTruncated},
      {"tiff-rgb-4bit-magick.tif", kExact},
      {"tiff-two-pages-magick.tif", kExact},
      {"tiff-orientation-4-tiffset.tif", kExact},
      // Icons: every entry's transparency mask, in the order of its rows.
      {"icon-1bit-icotool.ico", kExact},
      {"icon-4bit-icotool.ico", kExact},
      {"icon-8bit-icotool.ico", kExact},
      {"icon-24bit-icotool.ico", kExact},
      {"icon-32bit-icotool.ico", kExact},
      {"icon-32bit-zero-alpha.ico", kExact},
      {"icon-png-pillow.ico", kExact},
      {"icon-8bit-top-down.ico", kExact},
      {"icon-32bit-top-down.ico", kExact},
      // JPEG, Adobe's CMYK and YCCK forms included.
      {"jpeg-ycck-magick.jpg", kFullChroma},
      {"jpeg-cmyk-magick.jpg", kFullChroma},
      {"jpeg-cjpeg.jpg", kSubsampled},
      {"jpeg-progressive-cjpeg.jpg", kSubsampled},
      {"jpeg-grey-cjpeg.jpg", kFullChroma},
      {"jpeg-pillow.jpg", kSubsampled},
      // Sharp colour edges, chroma subsampled every way cjpeg can.
      {"jpeg-420-squares-cjpeg.jpg", kSubsampled},
      {"jpeg-422-squares-cjpeg.jpg", kSubsampled},
      {"jpeg-440-squares-cjpeg.jpg", kSubsampled},
      {"jpeg-411-squares-cjpeg.jpg", kSubsampled},
      // Factors FFmpeg has no pixel format for (4:1:0; Cb and Cr subsampled apart), whose chroma it
      // stretches itself before handing it over.
      {"jpeg-410-squares-cjpeg.jpg", kSubsampled},
      {"jpeg-mixed-squares-cjpeg.jpg", kSubsampled},
      // Chroma rows of 2 samples, which libjpeg repeats instead of interpolating.
      {"jpeg-420-narrow-cjpeg.jpg", kSubsampled, 3},
      {"jpeg-422-narrow-cjpeg.jpg", kSubsampled, 3},
      // WebP: an animation shows its first picture.
      {"webp-lossy-cwebp.webp", kExact},
      {"webp-lossy-squares-cwebp.webp", kExact},
      {"webp-lossless-alpha-cwebp.webp", kExact},
      {"webp-animated-img2webp.webp", kExact},
      {"webp-animated-offset-webpmux.webp", kExact},
      // PNG, GIF and BMP: the alpha a bitmap's masks give, and only that.
      {"png-palette-alpha-magick.png", kExact},
      {"png-rgba-pillow.png", kExact},
      {"gif-magick.gif", kExact},
      {"bmp-rgba-magick.bmp", kExact},
      {"bmp-argb4444-magick.bmp", kExact},
      {"bmp-argb1555-magick.bmp", kExact},
      {"bmp-argb4444-top-down.bmp", kExact},
      {"bmp-v4-rgb32.bmp", kExact},
  };
  const std::string dir = QUARNELO_IMAGE_FILES_DIR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes expected = Premultiplied(ReadFile(dir + "/" + c.file + ".rgba"));
    ASSERT_EQ(expected.size(), std::size_t{4} * c.width * c.height);
    auto source = CreateImageSource(dir + "/" + c.file);
    EXPECT_TRUE(source.ok()) << source.error().code << " " << source.error().win32;
    if (source.failed()) continue;
    CaptureFrame frame;
    const Bytes pixels = StartAndRead(*source.value(), &frame);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    if (pixels.size() != expected.size()) continue;
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const int difference = std::abs(int{pixels[i]} - int{expected[i]});
      if (difference > worst) worst = difference, worst_at = i;
    }
    EXPECT_LE(worst, c.tolerance) << "pixel " << worst_at / 4 % c.width << "," << worst_at / 4 / c.width << " channel "
                                  << worst_at % 4 << ": " << int{pixels[worst_at]} << " for "
                                  << int{expected[worst_at]};
  }
}

// Pictures the decoders hand over as 4:2:0 or 4:2:2 were converted by libswscale in blocks of 16
// pixels: at a width that is no multiple of 16, rows packed tight took the colours of the row
// below at their end (and the last row's block ran past the buffer). A white row is followed by
// black ones here, so such a row shows black where white belongs; 4:4:4 was never affected. A JPEG's
// chroma is now widened row by row first, and WebP read by libwebp: each row keeps its own.
TEST_F(ImageSourceTest, RowsKeepTheirPixelsAtAnyWidth) {
  struct Case {
    std::string file;
    std::string options;
    int width;
    int height = 4;
  };
  const Case cases[] = {
      {"420.jpg", "-pix_fmt yuvj420p -q:v 2", 20},  {"420-wide.jpg", "-pix_fmt yuvj420p -q:v 2", 37},
      {"422.jpg", "-pix_fmt yuvj422p -q:v 2", 20},  {"lossy.webp", "-c:v libwebp -quality 100", 20},
      {"444.jpg", "-pix_fmt yuvj444p -q:v 2", 20},
      // Converted in three bands of 128 rows and one of 44: each band's rows where they belong.
      {"bands.jpg", "-pix_fmt yuvj420p -q:v 2", 2000, 428}, {"bands.png", "-pix_fmt rgb48be", 2000, 428},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes rgba;
    for (int y = 0; y < c.height; ++y) {
      // White every third row: no band's rows (of 128) look like the first band's.
      const std::uint8_t grey = y % 3 == 0 ? 255 : 0;
      for (int x = 0; x < c.width; ++x) rgba.insert(rgba.end(), {grey, grey, grey, 255});
    }
    auto source = CreateImageSource(Encode(c.file, rgba, c.width, c.height, c.options));
    ASSERT_TRUE(source.ok()) << source.error().code;
    const Bytes pixels = StartAndRead(*source.value());
    ASSERT_EQ(pixels.size(), rgba.size());
    std::string wrong;  // "x,y" of the first pixels far from their row's grey, and how many
    std::size_t count = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      if (std::abs(int{pixels[i + 1]} - int{rgba[i + 1]}) > 64 && ++count <= 16) {
        // Appended piece by piece: GCC 12's optimiser takes the chained `+` for an overlapping copy.
        wrong.append(" ").append(std::to_string(i / 4 % c.width)).append(",").append(std::to_string(i / 4 / c.width));
      }
    }
    if (count > 16) wrong.append(" and ").append(std::to_string(count - 16)).append(" more");
    EXPECT_EQ(wrong, "");
  }
}

TEST_F(ImageSourceTest, SideLimit) {
  Bytes wide(16385 * 4, 255);
  const std::string accepted = Encode("16384.png", Bytes(wide.begin(), wide.end() - 4), 16384, 1);
  const std::string refused = Encode("16385.png", wide, 16385, 1);
  auto ok = CreateImageSource(accepted);
  ASSERT_TRUE(ok.ok()) << ok.error().code;
  CaptureFrame frame;
  StartAndRead(*ok.value(), &frame);
  EXPECT_EQ(frame.width, 16384u);
  auto too_large = CreateImageSource(refused);
  ASSERT_TRUE(too_large.failed());
  EXPECT_EQ(too_large.error().code, "capture.image_too_large");
  EXPECT_EQ(too_large.error().message, "That image is larger than the graphics device can hold");
}

std::uint32_t Crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Bytes PngChunk(const char* type, const Bytes& data) {
  Bytes chunk;
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(length >> s));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  chunk.insert(chunk.end(), body.begin(), body.end());
  const std::uint32_t crc = Crc32(body);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  return chunk;
}

// A PNG of a few dozen bytes whose header claims a size its data does not hold; `before_data`
// are chunks between the header and the picture data.
Bytes ForgedPng(std::uint32_t width, std::uint32_t height, const Bytes& before_data = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  for (const std::uint32_t side : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<std::uint8_t>(side >> s));
  }
  header.insert(header.end(), {8, 6, 0, 0, 0});
  for (const Bytes& chunk : {PngChunk("IHDR", header), before_data,
                             PngChunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                             PngChunk("IEND", {})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  return png;
}

void AppendLe16(Bytes& bytes, std::uint32_t v) { bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void AppendLe32(Bytes& bytes, std::uint32_t v) { AppendLe16(bytes, v), AppendLe16(bytes, v >> 16); }
void AppendBe16(Bytes& bytes, std::uint32_t v) { bytes.insert(bytes.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void AppendBe32(Bytes& bytes, std::uint32_t v) { AppendBe16(bytes, v >> 16), AppendBe16(bytes, v); }
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A GIF whose logical screen is `width` x `height`, holding one 1 x 1 picture.
Bytes ForgedGif(std::uint32_t width, std::uint32_t height) {
  Bytes gif = Text("GIF89a");
  AppendLe16(gif, width);
  AppendLe16(gif, height);
  gif.insert(gif.end(), {0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
  return gif;
}

// An icon whose one picture is `picture` (a bitmap's info header and pixels, or a PNG).
Bytes ForgedIco(const Bytes& picture) {
  Bytes ico = {0, 0, 1, 0, 1, 0};
  ico.insert(ico.end(), {0, 0, 0, 0, 1, 0, 32, 0});  // 256 x 256, one plane, 32 bits
  AppendLe32(ico, static_cast<std::uint32_t>(picture.size()));
  AppendLe32(ico, 22);
  return Join({ico, picture});
}

// A bitmap info header (40 bytes, 32 bits) of `width` x `height`, and a few pixels.
Bytes BitmapInfo(std::uint32_t width, std::uint32_t height) {
  Bytes info;
  for (const std::uint32_t v : {40u, width, height}) AppendLe32(info, v);
  AppendLe16(info, 1);
  AppendLe16(info, 32);
  info.resize(40 + 64);
  return info;
}

// A BMP file of `info` (a header and pixels, as BitmapInfo makes).
Bytes ForgedBmp(const Bytes& info) {
  Bytes bmp = Text("BM");
  AppendLe32(bmp, static_cast<std::uint32_t>(14 + info.size()));
  AppendLe32(bmp, 0);
  AppendLe32(bmp, 14 + 40);
  return Join({bmp, info});
}

// A little-endian TIFF of one strip of `width` x 1 grey pixels, `bits` per sample of
// `sample_format` (1 unsigned integer, 3 floating point), with `extra_tags` unknown tags; the file
// ends before its pixels unless `with_pixels`. The strip's bytes are as many as its pixels', and
// are taken as `compression` (1 none) says.
Bytes TinyTiff(std::uint32_t width, std::uint32_t bits = 8, std::uint32_t sample_format = 1, int extra_tags = 0,
               bool with_pixels = true, std::uint32_t compression = 1) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> entries = {
      {256, 4, width}, {257, 4, 1}, {258, 3, bits}, {259, 3, compression}, {262, 3, 1}, {273, 4, 0}, {277, 3, 1},
      {278, 4, 1}, {279, 4, width * bits / 8}, {339, 3, sample_format}};
  for (int i = 0; i < extra_tags; ++i) entries.emplace_back(65000 + i, 3, 0);
  const auto data_offset = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
  Bytes t = Text(std::string_view("II*\0", 4));
  AppendLe32(t, 8);
  AppendLe16(t, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [tag, type, value] : entries) {
    AppendLe16(t, tag), AppendLe16(t, type), AppendLe32(t, 1);
    const std::uint32_t v = tag == 273 ? data_offset : value;
    if (type == 3) AppendLe16(t, v), AppendLe16(t, 0);
    else AppendLe32(t, v);
  }
  AppendLe32(t, 0);  // no next directory
  for (std::uint32_t x = 0; with_pixels && x < width * bits / 8; ++x) t.push_back(static_cast<std::uint8_t>(40 * x));
  return t;
}

TEST(ImageHeaderTest, FormatsAndDeclaredSizes) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  AppendBe16(jpeg, 16);
  jpeg.resize(jpeg.size() + 14, 'j');
  jpeg.insert(jpeg.end(), {0xFF, 0xFF, 0xC2});  // a fill byte, then a progressive frame
  AppendBe16(jpeg, 11);
  jpeg.push_back(8);
  AppendBe16(jpeg, 17000);
  AppendBe16(jpeg, 100);
  const Bytes jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1};
  Bytes bmp = Text("BM");
  bmp.resize(14);
  AppendLe32(bmp, 40);
  AppendLe32(bmp, 20000);
  AppendLe32(bmp, static_cast<std::uint32_t>(-30000));
  Bytes bmp_core = Text("BM");
  bmp_core.resize(14);
  AppendLe32(bmp_core, 12);
  AppendLe16(bmp_core, 640);
  AppendLe16(bmp_core, 480);
  auto webp = [](std::string_view chunk, Bytes payload) {
    Bytes head = Join({Text("RIFF"), Bytes(4, 0), Text("WEBP"), Text(chunk), Bytes(4, 0)});
    return Join({head, payload});
  };
  Bytes vp8x = {0, 0, 0, 0, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00};  // canvas 16385 x 2
  Bytes animated_vp8x = vp8x;
  animated_vp8x[0] = 0x02 | 0x10;  // animation and alpha
  Bytes vp8l = {0x2F};
  AppendLe32(vp8l, (100 - 1) | (50 - 1) << 14);
  Bytes vp8 = {0, 0, 0, 0x9D, 0x01, 0x2A};
  AppendLe16(vp8, 320);
  AppendLe16(vp8, 240);
  // A directory after eight header bytes: an unrelated tag, then width (LONG) and length (SHORT).
  auto tiff = [](bool big) {
    Bytes t = Text(big ? std::string_view("MM\0*", 4) : std::string_view("II*\0", 4));
    auto u16 = [&](std::uint32_t v) { big ? AppendBe16(t, v) : AppendLe16(t, v); };
    auto u32 = [&](std::uint32_t v) { big ? AppendBe32(t, v) : AppendLe32(t, v); };
    u32(8);
    u16(3);
    for (const auto& [tag, type, value] : {std::tuple{259u, 3u, 1u}, {256u, 4u, 40000u}, {257u, 3u, 3u}}) {
      u16(tag), u16(type), u32(1);
      if (type == 3) u16(value), u16(0);
      else u32(value);
    }
    return t;
  };
  const Bytes png = ForgedPng(20000, 20000);
  const Bytes frames_2 = {0, 0, 0, 2, 0, 0, 0, 0};
  Bytes apng_after_data = ForgedPng(2, 2);
  const Bytes late_control = PngChunk("acTL", frames_2);
  apng_after_data.insert(apng_after_data.end() - 12, late_control.begin(), late_control.end());
  Bytes cursor = ForgedIco(BitmapInfo(2, 4));
  cursor[2] = 2;
  Bytes no_icons = ForgedIco(BitmapInfo(2, 4));
  no_icons[4] = 0;
  using F = ImageFormat;
  struct Case {
    std::string name;
    Bytes file;
    std::optional<ImageFormat> format;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  };
  const Case cases[] = {
      {"PNG", png, F::kPng, {{20000, 20000}}},
      {"PNG cut short", Bytes(png.begin(), png.begin() + 20), F::kPng, std::nullopt},
      {"animated PNG", ForgedPng(3, 2, PngChunk("acTL", frames_2)), F::kAnimatedPng, {{3, 2}}},
      {"animation control after the data", apng_after_data, F::kPng, {{2, 2}}},
      {"animation control of 0 frames", ForgedPng(2, 2, PngChunk("acTL", Bytes(8, 0))), F::kPng, {{2, 2}}},
      {"GIF", ForgedGif(300, 200), F::kGif, {{300, 200}}},
      {"JPEG after a segment and a fill byte", jpeg, F::kJpeg, {{100, 17000}}},
      {"JPEG scan before any frame", jpeg_scan_first, F::kJpeg, std::nullopt},
      {"BMP top-down", bmp, F::kBmp, {{20000, 30000}}},
      {"BMP core header", bmp_core, F::kBmp, {{640, 480}}},
      {"WebP VP8X canvas", webp("VP8X", vp8x), F::kWebP, {{16385, 2}}},
      {"animated WebP", webp("VP8X", animated_vp8x), F::kAnimatedWebP, {{16385, 2}}},
      {"WebP VP8L", webp("VP8L", vp8l), F::kWebP, {{100, 50}}},
      {"WebP VP8", webp("VP8 ", vp8), F::kWebP, {{320, 240}}},
      {"TIFF little-endian", tiff(false), F::kTiff, {{40000, 3}}},
      {"TIFF big-endian", tiff(true), F::kTiff, {{40000, 3}}},
      {"icon", ForgedIco(BitmapInfo(2, 4)), F::kIco, std::nullopt},
      // Content none of the formats read.
      {"cursor", cursor, std::nullopt, std::nullopt},
      {"icon directory of no pictures", no_icons, std::nullopt, std::nullopt},
      {"text starting BM", Text("BMW and other cars, in a list of words"), std::nullopt, std::nullopt},
      {"JPEG start alone", {0xFF, 0xD8, 0x00, 0x00}, std::nullopt, std::nullopt},
      {"text", Text("just some words, no picture"), std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = ReadImageHeader([&c](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
      if (offset >= c.file.size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(length, c.file.size() - offset);
      std::copy_n(c.file.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
      return n;
    });
    ASSERT_EQ(header.has_value(), c.format.has_value());
    if (!header) continue;
    EXPECT_EQ(header->format, *c.format);
    ASSERT_EQ(header->size.has_value(), c.size.has_value());
    if (header->size) {
      EXPECT_EQ(header->size->width, c.size->first);
      EXPECT_EQ(header->size->height, c.size->second);
    }
  }
}

TEST_F(ImageSourceTest, RefusesUnsafeAndUnreadableFilesAtOnce) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("fifo"), Path("link-to-fifo"));
  fs::create_directory(Path("folder"));
  {
    std::ofstream sparse(Path("sparse.png"), std::ios::binary);
  }
  ASSERT_EQ(::truncate(Path("sparse.png").c_str(), 2LL << 30), 0);
  WriteFile(Path("forged.png"), ForgedPng(16385, 16385));
  WriteFile(Path("forged-wide.png"), ForgedPng(16385, 2));
  WriteFile(Path("forged-huge.png"), ForgedPng(20000, 20000));
  WriteFile(Path("forged.gif"), ForgedGif(20000, 20000));
  WriteFile(Path("forged-bitmap.ico"), ForgedIco(BitmapInfo(20000, 40000)));
  WriteFile(Path("forged-png.ico"), ForgedIco(ForgedPng(20000, 20000)));
  // Top-down (a negative height) the icon's bitmap is read by the BMP decoder alone.
  WriteFile(Path("forged-top-down.ico"), ForgedIco(BitmapInfo(16385, static_cast<std::uint32_t>(-2))));
  // FFmpeg prints a negative width as a side above 2^31 in the message it refuses it with.
  WriteFile(Path("negative-width.ico"), ForgedIco(BitmapInfo(static_cast<std::uint32_t>(-2), 4)));
  WriteFile(Path("negative-width.bmp"), ForgedBmp(BitmapInfo(static_cast<std::uint32_t>(-2), 2)));
  WriteFile(Path("notes.txt"), Bytes(200, 'x'));
  // What libtiff cannot read whole is refused, never shown black.
  WriteFile(Path("pixels-missing.tif"), TinyTiff(4, 8, 1, 0, false));
  WriteFile(Path("floating-point.tif"), TinyTiff(2, 32, 3));
  WriteFile(Path("half-floating-point.tif"), TinyTiff(2, 16, 3));
  WriteFile(Path("32-bit.tif"), TinyTiff(2, 32));
  WriteFile(Path("24-bit.tif"), TinyTiff(2, 24));
  Bytes animation = ReadFile(std::string(QUARNELO_IMAGE_FILES_DIR) + "/webp-animated-img2webp.webp");
  animation.resize(animation.size() - 30);
  WriteFile(Path("animation-cut-short.webp"), animation);
  Bytes still = ReadFile(std::string(QUARNELO_IMAGE_FILES_DIR) + "/webp-lossy-squares-cwebp.webp");
  still.resize(still.size() - 30);
  WriteFile(Path("still-cut-short.webp"), still);
  struct Case {
    std::string name;
    std::string path;
    std::string code;
    std::uint32_t win32;
    std::string reason = {};  // what a frame error carries after its fixed sentence
  };
  // Content that is none of the formats read.
  constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);
  constexpr auto kInvalidArgument = static_cast<std::uint32_t>(AVERROR(EINVAL));
  const Case cases[] = {
      {"FIFO", Path("fifo"), "capture.image_open", EINVAL},
      {"symbolic link to a FIFO", Path("link-to-fifo"), "capture.image_open", EINVAL},
      {"device", "/dev/zero", "capture.image_open", EINVAL},
      {"directory", Path("folder"), "capture.image_open", EINVAL},
      {"NUL in the path", Path("forged.png") + std::string(1, '\0') + "x", "capture.image_open", EINVAL},
      {"missing", Path("missing.png"), "capture.image_open", ENOENT},
      {"sparse 2 GiB file", Path("sparse.png"), "capture.image_too_large", EFBIG},
      // Refused from the header, before any decoder or picture memory exists (FFmpeg's decoders
      // would refuse the two large ones on their own as unreadable).
      {"forged 16385x2 header", Path("forged-wide.png"), "capture.image_too_large", 0},
      {"forged 16385x16385 header", Path("forged.png"), "capture.image_too_large", 0},
      {"forged 20000x20000 header", Path("forged-huge.png"), "capture.image_too_large", 0},
      {"forged 20000x20000 GIF", Path("forged.gif"), "capture.image_too_large", 0},
      // Refused from the size the icon's demuxer reads from its picture, before any decoder runs.
      {"forged 20000x20000 bitmap in an icon", Path("forged-bitmap.ico"), "capture.image_too_large", 0},
      {"forged 20000x20000 PNG in an icon", Path("forged-png.ico"), "capture.image_too_large", 0},
      {"forged 16385x1 top-down bitmap in an icon", Path("forged-top-down.ico"), "capture.image_too_large", 0},
      // A negative side is no size, and not a large one.
      {"bitmap of a negative width in an icon", Path("negative-width.ico"), "capture.image_frame", kInvalidArgument},
      {"BMP of a negative width", Path("negative-width.bmp"), "capture.image_frame", kInvalidData},
      {"not an image", Path("notes.txt"), "capture.image_open", kInvalidData},
      {"TIFF without its pixels", Path("pixels-missing.tif"), "capture.image_frame", kInvalidData,
       "A strip of that TIFF lies outside the file"},
      // Depths libtiff's RGBA interface does not read, with its reason.
      {"TIFF of floating-point samples", Path("floating-point.tif"), "capture.image_frame", kInvalidData,
       "Sorry, can not handle images with 32-bit samples"},
      {"TIFF of 16-bit floating-point samples", Path("half-floating-point.tif"), "capture.image_frame", kInvalidData,
       "Sorry, can not handle images with IEEE floating-point samples"},
      {"TIFF of 32-bit samples", Path("32-bit.tif"), "capture.image_frame", kInvalidData,
       "Sorry, can not handle images with 32-bit samples"},
      {"TIFF of 24-bit samples", Path("24-bit.tif"), "capture.image_frame", kInvalidData,
       "Sorry, can not handle images with 24-bit samples"},
      {"animated WebP cut short", Path("animation-cut-short.webp"), "capture.image_frame", kInvalidData},
      {"still WebP cut short", Path("still-cut-short.webp"), "capture.image_frame", kInvalidData},
      {"empty path", "", "capture.no_image_path", 0},
  };
  // No decoder for these formats here, whatever their header holds: a decoder never meets them.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const test::ForgedImage& forged : test::ForgedImagesOfRefusedFormats()) {
    WriteFile(Path(forged.name), forged.bytes);
    all.push_back({forged.name, Path(forged.name), "capture.image_open", kInvalidData});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto source = CreateImageSource(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(source.failed()) << "decoded";
    if (!source.failed()) continue;
    EXPECT_EQ(source.error().code, c.code);
    EXPECT_EQ(source.error().win32, c.win32);
    if (c.code == "capture.image_frame") {
      EXPECT_EQ(source.error().message,
                "That image file has no readable frame" + (c.reason.empty() ? "" : ": " + c.reason));
    }
  }
}

TEST_F(ImageSourceTest, SourceLifecycle) {
  auto source = CreateImageSource(Encode("one.png", {1, 2, 3, 255}, 1, 1));
  ASSERT_TRUE(source.ok());
  CaptureSource& s = *source.value();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);  // before Start
  const Status no_device = s.Start(nullptr, &device_->context());
  ASSERT_TRUE(no_device.failed());
  EXPECT_EQ(no_device.error().code, "capture.no_device");
  EXPECT_EQ(StartAndRead(s), (Bytes{3, 2, 1, 255}));
  EXPECT_TRUE(s.Start(device_.get(), &device_->context()).ok());  // second Start: nothing changes
  EXPECT_NE(s.CurrentFrame().view, nullptr);
  EXPECT_EQ(s.FrameCount(), 2u);
  s.Stop();
  EXPECT_EQ(s.CurrentFrame().view, nullptr);
  EXPECT_EQ(s.FrameCount(), 2u);
  // The pixels were released after the upload: nothing is left to start again.
  const Status again = s.Start(device_.get(), &device_->context());
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "capture.static_texture");
  EXPECT_TRUE(s.IsHealthy());
  EXPECT_EQ(s.LastError(), "");
}

// A stop leaves the picture's memory to the source's destruction, which the renderer runs on its
// reaper thread: a stop runs on the render thread, and giving back the texture of a large picture
// there (a quarter of a gigabyte, 4 MiB at a time) held a frame up for tens of milliseconds.
TEST_F(ImageSourceTest, AStopLeavesThePictureMappedUntilTheSourceGoes) {
  constexpr int kSide = 1024;  // 4 MiB: a mapping of its own
  auto source = CreateImageSource(Encode("large.png", Bytes(std::size_t{4} * kSide * kSide, 200), kSide, kSide));
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.value()->Start(device_.get(), &device_->context()).ok());
  const platform::TextureView* view = source.value()->CurrentFrame().view;
  ASSERT_NE(view, nullptr);
  void* const pixels = const_cast<std::uint8_t*>(view->data());
  const std::size_t bytes = std::size_t{view->stride()} * view->height();
  std::vector<unsigned char> pages(bytes / 4096 + 1);
  source.value()->Stop();
  EXPECT_EQ(source.value()->CurrentFrame().view, nullptr);
  EXPECT_EQ(::mincore(pixels, bytes, pages.data()), 0) << "unmapped by the stop";
  source.value().reset();
  EXPECT_EQ(::mincore(pixels, bytes, pages.data()), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(ImageSourceTest, ColourSources) {
  struct Case {
    std::string colour;
    std::uint32_t canvas_width, canvas_height;
    std::string code;
    Bytes pixel;
    std::uint32_t alpha_mode, width, height;
  };
  const Case cases[] = {
      {"#1e90ff", 1280, 720, "", {255, 144, 30, 255}, kAlphaOpaque, 1280, 720},
      {"1e90ff80", 0, 0, "", {128, 72, 15, 128}, kAlphaPremultiplied, 1920, 1080},
      {"1e90f", 0, 0, "capture.bad_colour", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    auto source = CreateColourSource(c.colour, c.canvas_width, c.canvas_height);
    if (!c.code.empty()) {
      ASSERT_TRUE(source.failed());
      EXPECT_EQ(source.error().code, c.code);
      EXPECT_EQ(source.error().message, "A colour must be six or eight hexadecimal digits, like 1e90ff");
      continue;
    }
    ASSERT_TRUE(source.ok());
    CaptureFrame frame;
    const Bytes pixels = StartAndRead(*source.value(), &frame);
    Bytes expected;
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), c.pixel.begin(), c.pixel.end());
    EXPECT_EQ(pixels, expected);  // a 2 x 2 texture stretched over the item
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.alpha_mode, c.alpha_mode);
  }
}

// libtiff's warnings and errors reach the engine's log, a few per file and then their count, and
// nothing reaches standard error.
TEST_F(ImageSourceTest, TiffMessagesGoToTheLog) {
  testing::CapturedLog log;
  WriteFile(Path("unknown-tags.tif"), TinyTiff(2, 8, 1, 12));
  WriteFile(Path("corrupt-lzw.tif"), TinyTiff(4, 8, 1, 0, true, /*compression=LZW*/ 5));
  ::testing::internal::CaptureStderr();
  auto shown = CreateImageSource(Path("unknown-tags.tif"));
  auto refused = CreateImageSource(Path("corrupt-lzw.tif"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(shown.ok()) << shown.error().code;
  EXPECT_EQ(StartAndRead(*shown.value()), (Bytes{0, 0, 0, 255, 40, 40, 40, 255}));
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "capture.image_frame");

  const auto records = log.Events("libtiff", "capture.image");
  // Eight of the twelve warnings, their count, then what the corrupt strip made libtiff say.
  ASSERT_GE(records.size(), 8u + 1 + 1);
  EXPECT_EQ(records[0].value("level", ""), "warn");
  EXPECT_EQ(records[0].value("message", ""), "Unknown field with tag 65000 (0xfde8) encountered");
  EXPECT_EQ(records[7].value("message", ""), "Unknown field with tag 65007 (0xfdef) encountered");
  EXPECT_EQ(records[8]["fields"].value("suppressed", 0), 4);
  EXPECT_EQ(records.back().value("level", ""), "error");
}


// The process's peak resident memory, in KiB (VmHWM of /proc/self/status); 0 when unknown.
long PeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Lowers the process's recorded peak to its resident memory now. Where the kernel refuses, the peak
// stays higher, and a growth measured from it only looks larger.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How a decode ended in a death test's child, as its exit code.
enum Outcome { kRefusedAsUnreadable = 0, kDecoded = 1, kRefusedOtherwise = 2, kPeakTooHigh = 3 };

// In a death test's child: decodes `path` into a texture as the image sources and the decoding
// process do (OpenImage, then DecodeOpenedImage), its peak resident memory measured from what the
// process holds before, and exits with the Outcome: refused as data that does not decode
// ("capture.image_frame", AVERROR_INVALIDDATA) or decoded (`expect_picture`, every pixel of it
// `pixel` when given), within `limit_mib`. Any other failure (no memory among them) is no refusal
// of the file.
[[noreturn]] void DecodeWithinPeak(const std::string& path, bool expect_picture, long limit_mib,
                                   std::optional<std::array<std::uint8_t, 4>> pixel = std::nullopt) {
  ResetPeak();
  const long before = PeakKib();
  auto opened = OpenImage(path);
  if (opened.failed()) std::_Exit(kRefusedOtherwise);
  const auto decoded = DecodeOpenedImage(opened.value());
  const long grown_mib = (PeakKib() - before) / 1024;
  if (decoded.ok() != expect_picture) std::_Exit(decoded.ok() ? kDecoded : kRefusedOtherwise);
  if (!expect_picture && (decoded.error().code != "capture.image_frame" ||
                          decoded.error().win32 != static_cast<std::uint32_t>(AVERROR_INVALIDDATA))) {
    std::_Exit(kRefusedOtherwise);
  }
  if (expect_picture && pixel) {
    const platform::Texture& picture = *decoded.value();
    for (std::size_t i = 0; i < picture.size_bytes(); i += 4) {
      if (std::memcmp(picture.data() + i, pixel->data(), 4) != 0) {
        std::fprintf(stderr, "pixel %zu is %d,%d,%d,%d\n", i / 4, picture.data()[i], picture.data()[i + 1],
                     picture.data()[i + 2], picture.data()[i + 3]);
        std::_Exit(kDecoded);
      }
    }
  }
  if (grown_mib > limit_mib) {
    std::fprintf(stderr, "peak grew by %ld MiB, more than %ld\n", grown_mib, limit_mib);
    std::_Exit(kPeakTooHigh);
  }
  std::_Exit(0);
}

// A hostile file's refusal may cost the few rows its data fills and a piece's memory, never the
// picture it declares (a gigabyte here) nor a strip or tile of it (up to 768 MiB).
constexpr long kHostilePeakMib = 48;

class HugeImageTest : public test::ImageFilesTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the test alone, afresh
    ImageFilesTest::SetUp();
  }
};

// TIFFs of a few hundred bytes declaring 16,384 x 16,384 whose strips or tiles the file cannot
// hold (outside it, empty, or too few bytes for their compression to make their pixels), whose one
// tile is that large, or whose compression libtiff cannot decode: each is refused with a record
// naming the reason, which the reply carries, before any picture memory is asked for. The engine
// allocated and cleared the declared gigabyte first (or the tile's) and found out after.
TEST_F(HugeImageTest, TiffsThatCannotHoldTheirPictureAreRefusedBeforeItsMemory) {
  constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);
  for (const test::HugeImage& huge : test::HugeTiffs()) {
    SCOPED_TRACE(huge.name);
    const std::string path = Write(huge.name, huge.bytes);
    testing::CapturedLog log;
    const auto decoded = DecodeImageFile(path);
    EXPECT_TRUE(decoded.failed()) << "decoded";
    if (decoded.failed()) {
      EXPECT_EQ(decoded.error().code, "capture.image_frame");
      EXPECT_EQ(decoded.error().message, "That image file has no readable frame: " + huge.reason);
      EXPECT_EQ(decoded.error().win32, kInvalidData);
    }
    const auto refused = log.Events("tiff_refused", "capture.image");
    EXPECT_EQ(refused.size(), 1u);
    if (refused.size() == 1) {
      EXPECT_EQ(refused[0].value("level", ""), "warn");
      EXPECT_EQ(refused[0].value("message", ""), huge.reason);
      if (!huge.part.empty()) {
        EXPECT_EQ(refused[0]["fields"].value(huge.part, -1), static_cast<int>(huge.index));
      }
    }
    EXPECT_EXIT(DecodeWithinPeak(path, false, kHostilePeakMib), ::testing::ExitedWithCode(0), "");
  }
}

// TIFFs of 16,384 x 16,384 in one strip of a compression that bounds nothing (ZSTD garbage, LZMA
// cut short after 16 rows, JPEG headers without their scan in each colour space): refused with
// libtiff's or libjpeg's reason, having spent about the rows their data held. The engine decoded
// the strip into a buffer of all its rows (768 MiB, cleared first), and showed the JPEG ones as
// grey pictures of a gigabyte, libjpeg filling the missing scan with grey and calling it a warning.
TEST_F(HugeImageTest, TiffsWhoseDataStopsEarlyAreRefusedHavingSpentWhatTheyHeld) {
  struct Expected {
    std::string name;
    std::string reason;  // after "That image file has no readable frame: "
  };
  const Expected expected[] = {
      {"zstd-garbage-strip.tif", "Error in ZSTD_decompressStream(): Unknown frame descriptor"},
      {"lzma-cut-short.tif", "Decoding error at scanline 16, no progress is possible (stream is truncated or corrupt)"},
      {"jpeg-ycbcr-without-scan.tif", "Premature end of JPEG file"},
      {"jpeg-rgb-without-scan.tif", "Premature end of JPEG file"},
      {"jpeg-cmyk-without-scan.tif", "Premature end of JPEG file"},
  };
  const std::vector<test::HugeImage> files = test::HugeTiffsOfShortData();
  ASSERT_EQ(files.size(), std::size(expected));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    ASSERT_EQ(files[i].name, expected[i].name);
    const std::string path = Write(files[i].name, files[i].bytes);
    const auto decoded = DecodeImageFile(path);
    EXPECT_TRUE(decoded.failed()) << "decoded";
    if (decoded.failed()) {
      EXPECT_EQ(decoded.error().code, "capture.image_frame");
      EXPECT_EQ(decoded.error().message, "That image file has no readable frame: " + expected[i].reason);
      EXPECT_EQ(decoded.error().win32, static_cast<std::uint32_t>(AVERROR_INVALIDDATA));
    }
    EXPECT_EXIT(DecodeWithinPeak(path, false, kHostilePeakMib), ::testing::ExitedWithCode(0), "");
  }
}

// WebPs whose picture (still, or an animation's canvas and frame) is about 16,384 x 16,384 and
// whose data stops after the bitstream's header: refused, having touched only what arrived. The
// engine cleared the whole picture (a gigabyte) before libwebp found the data missing.
TEST_F(HugeImageTest, WebPTouchesOnlyThePictureItsDataFills) {
  for (const test::HugeImage& huge : {test::HugeStillWebP(), test::HugeAnimatedWebP()}) {
    SCOPED_TRACE(huge.name);
    EXPECT_EXIT(DecodeWithinPeak(Write(huge.name, huge.bytes), false, kHostilePeakMib), ::testing::ExitedWithCode(0),
                "");
  }
}

// Legal pictures of 4,096 x 4,096 (64 MiB of BGRA) whose data is a few kilobytes, decoded into a
// texture: each shows, its peak memory about its own picture once, plus the frame of FFmpeg's
// decoder where it has one (PNG: grey, 16 MiB; JPEG: 4:2:0, 24 MiB), and half a picture of slack
// for the decoders' own state and the sanitizers' shadow. The engine decoded every picture into a
// vector of its own (a TIFF's strip also into a cleared buffer of all its rows) and copied that
// into the texture: two pictures or more at the peak. One test each, since a death test's child
// runs its whole test again up to its own case.
struct LegalLarge {
  std::string name;
  std::string encoding;  // the ffmpeg program's output options; empty for a TIFF written here
  long frame_mib;        // FFmpeg's own decoded frame
  std::optional<std::array<std::uint8_t, 4>> pixel;  // B G R A of every pixel, for a TIFF
};

class LegalLargePictureTest : public HugeImageTest, public ::testing::WithParamInterface<LegalLarge> {};

TEST_P(LegalLargePictureTest, CostsAboutItsOwnPictureOnce) {
  constexpr std::uint32_t kSide = 4096;
  constexpr long kPictureMib = 64;
  const LegalLarge& c = GetParam();
  std::string path = (dir_ / c.name).string();
  if (c.name == "rgb-one-strip.tif") path = Write(c.name, test::LegalTiff(kSide, 3, 2, false));
  if (c.name == "rgb-planar-strips.tif") path = Write(c.name, test::LegalTiff(kSide, 3, 2, false, true));
  if (c.name == "cmyk-one-strip.tif") path = Write(c.name, test::LegalTiff(kSide, 4, 5, false));
  if (c.name == "rgb-tiles.tif") path = Write(c.name, test::LegalTiff(kSide, 3, 2, true));
  if (!c.encoding.empty()) {
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x3366cc:s=" + std::to_string(kSide) +
                                "x" + std::to_string(kSide) + " -frames:v 1 " + c.encoding + " '" + path + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  const long limit = kPictureMib + c.frame_mib + kPictureMib / 2;
  EXPECT_EXIT(DecodeWithinPeak(path, true, limit, c.pixel), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, LegalLargePictureTest,
                         // CMYK 60, 110, 160, 210: R = (255 - 60) x (255 - 210) / 255, drawn at 16 bits.
                         ::testing::Values(LegalLarge{"rgb-one-strip.tif", "", 0, {{160, 110, 60, 255}}},
                                           LegalLarge{"rgb-planar-strips.tif", "", 0, {{160, 110, 60, 255}}},
                                           LegalLarge{"cmyk-one-strip.tif", "", 0, {{16, 25, 34, 255}}},
                                           LegalLarge{"rgb-tiles.tif", "", 0, {{160, 110, 60, 255}}},
                                           LegalLarge{"flat.png", "-pix_fmt gray", 16, std::nullopt},
                                           LegalLarge{"flat.jpg", "-pix_fmt yuvj420p -q:v 2", 24, std::nullopt},
                                           LegalLarge{"flat.webp", "-c:v libwebp -quality 90", 0, std::nullopt}),
                         [](const ::testing::TestParamInfo<LegalLarge>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (ch == '-' || ch == '.') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quarnelo::capture
