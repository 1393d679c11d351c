// BMP alpha as the format's reference decoders read it, after FFmpeg 5.1's BMP decoder: it
// ignores the alpha mask of a 16-bit BI_BITFIELDS bitmap (an ARGB4444 or ARGB1555 picture showed
// opaque), and takes the fourth byte of every 32-bit BI_RGB bitmap for alpha, where Pillow and
// ImageMagick draw one with a V3, V4 or V5 header opaque (BI_RGB has no alpha mask; with the
// 40-byte header ImageMagick reads that byte as alpha, as FFmpeg does, and that is left alone).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "capture/image_readers.h"

namespace quarnelo::capture {
namespace {

std::uint32_t Le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kAlphaMaskHeaderBytes = 56;  // V3 and later headers (V4 108, V5 124) hold one
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

// What the file and info headers say, as far as alpha goes.
struct BitmapHeader {
  std::uint64_t rows = 0;  // offset of the pixel rows
  std::uint32_t header_bytes = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: top row first
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t alpha_mask = 0;
};

std::optional<BitmapHeader> ReadBitmapHeader(int fd) {
  std::uint8_t head[kFileHeaderBytes + kAlphaMaskHeaderBytes];
  if (ReadFileAt(fd, 0, head, sizeof head) != sizeof head) return std::nullopt;
  const std::uint8_t* info = head + kFileHeaderBytes;
  BitmapHeader header;
  header.rows = Le32(head + 10);
  header.header_bytes = Le32(info);
  header.width = static_cast<std::int32_t>(Le32(info + 4));
  header.height = static_cast<std::int32_t>(Le32(info + 8));
  header.bits = Le16(info + 14);
  header.compression = Le32(info + 16);
  header.alpha_mask = Le32(info + 52);
  if (header.header_bytes < kAlphaMaskHeaderBytes) return std::nullopt;
  return header;
}

// The alpha of a 16-bit pixel under a contiguous mask, scaled to 0..255 rounded to nearest, so that
// its full value is opaque (ImageMagick 6 shifts it instead: full 4-bit alpha reads 240).
struct AlphaField {
  std::uint32_t mask;
  int shift;
  std::uint32_t full;

  std::uint8_t Of(std::uint32_t pixel) const {
    return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + full / 2) / full);
  }
};

std::optional<AlphaField> FieldOf(std::uint32_t mask) {
  if (mask == 0 || mask > 0xFFFF) return std::nullopt;
  int shift = 0;
  while ((mask >> shift & 1) == 0) ++shift;
  const std::uint32_t full = mask >> shift;
  if ((full & (full + 1)) != 0) return std::nullopt;  // not one run of bits
  return AlphaField{mask, shift, full};
}

// Sets each pixel's alpha from the 16-bit rows of the file, bottom row first unless `header` says
// otherwise; leaves `image` alone when the rows are cut short.
void ApplySixteenBitAlpha(int fd, const BitmapHeader& header, const AlphaField& field, DecodedImage& image) {
  const std::size_t stride = (std::size_t{image.width} * 16 + 31) / 32 * 4;
  std::vector<std::uint8_t> rows(stride * image.height);
  if (ReadFileAt(fd, header.rows, rows.data(), rows.size()) != rows.size()) return;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint32_t stored = header.height < 0 ? y : image.height - 1 - y;
    const std::uint8_t* row = rows.data() + stride * stored;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] = field.Of(Le16(row + 2 * std::size_t{x}));
    }
  }
}

}  // namespace

void ApplyBitmapAlpha(int fd, DecodedImage& image) {
  const auto header = ReadBitmapHeader(fd);
  if (!header || header->width != image.width || std::llabs(header->height) != image.height) return;
  if (header->bits == 32 && header->compression == kBiRgb) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return;
  }
  if (header->bits != 16 || header->compression != kBiBitfields) return;
  if (const auto field = FieldOf(header->alpha_mask)) ApplySixteenBitAlpha(fd, *header, *field, image);
}

}  // namespace quarnelo::capture
