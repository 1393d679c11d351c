// BMP fields and alpha as the format's reference decoders read them, after FFmpeg 5.1's BMP
// decoder: it ignores the alpha mask of a 16-bit BI_BITFIELDS bitmap (an ARGB4444 or ARGB1555
// picture showed opaque), widens a 4-bit colour field by a shift (full colour read 240 where
// Pillow and browsers read 255), and takes the fourth byte of every 32-bit BI_RGB bitmap for alpha,
// where Pillow and ImageMagick draw one with a V3, V4 or V5 header opaque (BI_RGB has no alpha
// mask; with the 40-byte header ImageMagick reads that byte as alpha, as FFmpeg does, and that is
// left alone).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "capture/image_bytes.h"
#include "capture/image_readers.h"

namespace quarnelo::capture {
namespace {

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kBitfieldsHeaderBytes = 40;  // the common header; the masks follow it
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
  std::uint32_t colour_masks[3] = {};  // red, green, blue
  std::uint32_t alpha_mask = 0;        // 0 when the header holds none
};

std::optional<BitmapHeader> ReadBitmapHeader(int fd) {
  std::uint8_t head[kFileHeaderBytes + kAlphaMaskHeaderBytes] = {};
  if (ReadFileAt(fd, 0, head, sizeof head) < kFileHeaderBytes + kBitfieldsHeaderBytes + 12) return std::nullopt;
  const std::uint8_t* info = head + kFileHeaderBytes;
  BitmapHeader header;
  header.rows = Le32(head + 10);
  header.header_bytes = Le32(info);
  header.width = static_cast<std::int32_t>(Le32(info + 4));
  header.height = static_cast<std::int32_t>(Le32(info + 8));
  header.bits = Le16(info + 14);
  header.compression = Le32(info + 16);
  // The colour masks follow the 40-byte header, inside it from V2 on.
  for (int c = 0; c < 3; ++c) header.colour_masks[c] = Le32(info + kBitfieldsHeaderBytes + 4 * c);
  if (header.header_bytes >= kAlphaMaskHeaderBytes) header.alpha_mask = Le32(info + 52);
  return header;
}

// A field of a 16-bit pixel under a contiguous mask.
struct Field {
  std::uint32_t mask;
  int shift;
  int bits;
  std::uint32_t full;

  [[nodiscard]] std::uint32_t Value(std::uint32_t pixel) const { return (pixel & mask) >> shift; }
  // Scaled to 0..255 rounded to nearest, so that its full value is opaque (ImageMagick 6 shifts it
  // instead: full 4-bit alpha reads 240).
  [[nodiscard]] std::uint8_t Alpha(std::uint32_t pixel) const {
    return static_cast<std::uint8_t>((Value(pixel) * 255 + full / 2) / full);
  }
  // Widened to 8 bits by repeating its bits (4 bits: F -> FF), as Pillow and browsers read a
  // 4-bit field and FFmpeg a 5- or 6-bit one.
  [[nodiscard]] std::uint8_t Colour(std::uint32_t pixel) const {
    std::uint32_t value = Value(pixel) << (8 - bits);
    for (int filled = bits; filled < 8; filled += bits) value |= value >> bits;
    return static_cast<std::uint8_t>(value);
  }
};

std::optional<Field> FieldOf(std::uint32_t mask) {
  if (mask == 0 || mask > 0xFFFF) return std::nullopt;
  int shift = 0;
  while ((mask >> shift & 1) == 0) ++shift;
  const std::uint32_t full = mask >> shift;
  if ((full & (full + 1)) != 0) return std::nullopt;  // not one run of bits
  int bits = 0;
  while ((full >> bits) != 0) ++bits;
  if (bits > 8) return std::nullopt;
  return Field{mask, shift, bits, full};
}

// Sets each pixel's colour and alpha from the 16-bit rows of the file, bottom row first unless
// `header` says otherwise, a row read at a time; stops at a row cut short (the rows before keep
// the file's fields, the rest FFmpeg's reading).
void ApplySixteenBitFields(int fd, const BitmapHeader& header, const Field (&colours)[3],
                           const std::optional<Field>& alpha, platform::Texture& picture) {
  const std::uint32_t width = picture.width(), height = picture.height();
  const std::size_t stride = (std::size_t{width} * 16 + 31) / 32 * 4;
  std::vector<std::uint8_t> row(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t stored = header.height < 0 ? y : height - 1 - y;
    if (ReadFileAt(fd, header.rows + std::uint64_t{stride} * stored, row.data(), stride) != stride) return;
    std::uint8_t* out = picture.row(y);
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const std::uint32_t pixel = Le16(row.data() + 2 * std::size_t{x});
      out[0] = colours[2].Colour(pixel);
      out[1] = colours[1].Colour(pixel);
      out[2] = colours[0].Colour(pixel);
      if (alpha) out[3] = alpha->Alpha(pixel);
    }
  }
}

}  // namespace

void ApplyBitmapFields(int fd, platform::Texture& picture) {
  const auto header = ReadBitmapHeader(fd);
  if (!header || header->width != picture.width() || std::llabs(header->height) != picture.height()) return;
  if (header->bits == 32 && header->compression == kBiRgb) {
    if (header->header_bytes < kAlphaMaskHeaderBytes) return;
    const std::size_t bytes = picture.size_bytes();
    for (std::size_t i = 3; i < bytes; i += 4) picture.data()[i] = 255;
    return;
  }
  if (header->bits != 16 || header->compression != kBiBitfields) return;
  const auto red = FieldOf(header->colour_masks[0]), green = FieldOf(header->colour_masks[1]),
             blue = FieldOf(header->colour_masks[2]);
  if (!red || !green || !blue) return;
  const Field colours[3] = {*red, *green, *blue};
  ApplySixteenBitFields(fd, *header, colours, FieldOf(header->alpha_mask), picture);
}

}  // namespace quarnelo::capture
