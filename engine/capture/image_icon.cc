// An icon's transparency mask: FFmpeg 5.1's BMP decoder draws an icon's bitmap without it, so
// the transparent area of every icon below 32 bits showed as a solid box. And an icon whose
// bitmap is stored top-down: FFmpeg's icon demuxer hands on its negative height halved, which
// FFmpeg refuses as an invalid size, and the picture was refused as too large.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "capture/image_bytes.h"
#include "capture/image_readers.h"

namespace quarnelo::capture {
namespace {

constexpr std::uint32_t kInfoHeaderBytes = 40;

// The first picture's place in the file and its bitmap's info header (the first 40 bytes).
struct FirstEntry {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t header_bytes = 0;
  std::int64_t width = 0;
  std::int64_t doubled_height = 0;  // the colour rows and the mask's; negative: top row first
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::uint64_t palette = 0;  // colours

  bool TopDown() const { return doubled_height < 0; }
  std::uint64_t Height() const { return static_cast<std::uint64_t>(std::llabs(doubled_height)) / 2; }
  std::uint64_t Rows() const { return offset + header_bytes + 4 * palette; }  // the colour rows
};

// None when the file is cut short before the first picture's first 40 bytes. A PNG picture's
// first bytes read as a header of no bitmap's size.
std::optional<FirstEntry> ReadFirstEntry(int fd) {
  std::uint8_t directory[6 + 16];
  if (ReadFileAt(fd, 0, directory, sizeof directory) != sizeof directory) return std::nullopt;
  FirstEntry entry;
  entry.size = Le32(directory + 6 + 8);
  entry.offset = Le32(directory + 6 + 12);
  std::uint8_t info[kInfoHeaderBytes];
  if (entry.size < sizeof info || ReadFileAt(fd, entry.offset, info, sizeof info) != sizeof info) return std::nullopt;
  entry.header_bytes = Le32(info);
  entry.width = static_cast<std::int32_t>(Le32(info + 4));
  entry.doubled_height = static_cast<std::int32_t>(Le32(info + 8));
  entry.bits = Le16(info + 14);
  entry.compression = Le32(info + 16);
  const std::uint32_t colours_used = Le32(info + 32);
  entry.palette = colours_used != 0 ? colours_used : entry.bits <= 8 ? 1u << entry.bits : 0;
  return entry;
}

// Where the first picture's mask lies, and what the bitmap before it says.
struct MaskPlace {
  std::uint64_t offset = 0;  // in the file
  std::size_t stride = 0;    // bytes per mask row
  std::uint64_t pixels = 0;  // offset of the colour rows, for a 32-bit bitmap's alpha
  std::size_t pixel_stride = 0;
  std::uint32_t bits = 0;
  bool top_down = false;
};

// The mask of the first picture when it is one this reader applies (see image_readers.h).
std::optional<MaskPlace> FindMask(int fd, const platform::Texture& image) {
  const auto entry = ReadFirstEntry(fd);
  if (!entry) return std::nullopt;
  const std::uint32_t bits = entry->bits;
  const bool known_bits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (entry->header_bytes != kInfoHeaderBytes || entry->compression != 0 || !known_bits || entry->width <= 0 ||
      entry->doubled_height == 0 || static_cast<std::uint64_t>(entry->width) != image.width() ||
      entry->Height() != image.height()) {
    return std::nullopt;
  }
  MaskPlace place;
  place.bits = bits;
  place.top_down = entry->TopDown();
  place.pixels = entry->Rows();
  place.pixel_stride = (std::size_t{image.width()} * bits + 31) / 32 * 4;
  place.offset = place.pixels + std::uint64_t{place.pixel_stride} * image.height();
  place.stride = (std::size_t{image.width()} + 31) / 32 * 4;
  if (place.offset + std::uint64_t{place.stride} * image.height() > entry->offset + entry->size) return std::nullopt;
  return place;
}

// True when every alpha byte of a 32-bit bitmap's colour rows is 0; read a row at a time.
bool AlphaIsZero(int fd, const MaskPlace& place, std::uint32_t height) {
  std::vector<std::uint8_t> row(place.pixel_stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (ReadFileAt(fd, place.pixels + std::uint64_t{place.pixel_stride} * y, row.data(), row.size()) != row.size()) {
      return false;
    }
    for (std::size_t i = 3; i < row.size(); i += 4) {
      if (row[i] != 0) return false;
    }
  }
  return true;
}

// True when the mask lies whole in the file: it is applied all or not at all.
bool MaskInFile(int fd, const MaskPlace& place, std::uint32_t height) {
  std::uint8_t last = 0;
  return ReadFileAt(fd, place.offset + std::uint64_t{place.stride} * height - 1, &last, 1) == 1;
}

}  // namespace

void ApplyIconMask(int fd, platform::Texture& picture) {
  const std::uint32_t width = picture.width(), height = picture.height();
  const auto place = FindMask(fd, picture);
  if (!place || (place->bits == 32 && !AlphaIsZero(fd, *place, height)) || !MaskInFile(fd, *place, height)) return;
  // Below 32 bits the bitmap has no alpha of its own, and a 32-bit one whose alpha is all zero is
  // drawn as if it had none: the mask alone decides.
  std::vector<std::uint8_t> mask(place->stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t stored = place->top_down ? y : height - 1 - y;  // else bottom row first
    if (ReadFileAt(fd, place->offset + std::uint64_t{place->stride} * stored, mask.data(), mask.size()) != mask.size()) {
      return;
    }
    std::uint8_t* out = picture.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool transparent = (mask[x / 8] & (0x80 >> (x % 8))) != 0;
      out[std::size_t{4} * x + 3] = transparent ? 0 : 255;
    }
  }
}

std::optional<std::vector<std::uint8_t>> TopDownIconBitmap(int fd, std::uint64_t size) {
  const auto entry = ReadFirstEntry(fd);
  if (!entry || entry->header_bytes != kInfoHeaderBytes || !entry->TopDown() || entry->offset + entry->size > size) {
    return std::nullopt;
  }
  constexpr std::size_t kFileHeaderBytes = 14;
  const std::uint64_t rows = kFileHeaderBytes + entry->Rows() - entry->offset;
  if (rows > kFileHeaderBytes + entry->size) return std::nullopt;
  // A BMP file of the entry, as the demuxer makes one of a bottom-up entry, with the colour rows'
  // height, negative: the BMP decoder reads those rows top row first and stops before the mask.
  std::vector<std::uint8_t> bitmap(kFileHeaderBytes + entry->size);
  if (ReadFileAt(fd, entry->offset, bitmap.data() + kFileHeaderBytes, entry->size) != entry->size) return std::nullopt;
  const auto put32 = [&bitmap](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bitmap[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  bitmap[0] = 'B';
  bitmap[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bitmap.size()));
  put32(10, static_cast<std::uint32_t>(rows));
  put32(kFileHeaderBytes + 8, static_cast<std::uint32_t>(-static_cast<std::int64_t>(entry->Height())));
  return bitmap;
}

}  // namespace quarnelo::capture
