// An icon's transparency mask: FFmpeg 5.1's BMP decoder draws an icon's bitmap without it, so
// the transparent area of every icon below 32 bits showed as a solid box.
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/image_readers.h"

namespace quarnelo::capture {
namespace {

std::uint32_t Le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

constexpr std::uint32_t kInfoHeaderBytes = 40;

// Where the first picture's mask lies, and what the bitmap before it says.
struct MaskPlace {
  std::uint64_t offset = 0;  // in the file
  std::size_t stride = 0;    // bytes per mask row
  std::uint64_t pixels = 0;  // offset of the colour rows, for a 32-bit bitmap's alpha
  std::size_t pixel_stride = 0;
  std::uint32_t bits = 0;
};

// The mask of the first picture when it is one this reader applies (see image_readers.h).
std::optional<MaskPlace> FindMask(int fd, const DecodedImage& image) {
  std::uint8_t directory[6 + 16];
  if (ReadFileAt(fd, 0, directory, sizeof directory) != sizeof directory) return std::nullopt;
  const std::uint64_t entry_size = Le32(directory + 6 + 8);
  const std::uint64_t entry = Le32(directory + 6 + 12);
  std::uint8_t info[kInfoHeaderBytes];
  if (entry_size < sizeof info || ReadFileAt(fd, entry, info, sizeof info) != sizeof info) return std::nullopt;
  const auto width = static_cast<std::int32_t>(Le32(info + 4));
  const auto doubled_height = static_cast<std::int32_t>(Le32(info + 8));  // the colour rows and the mask's
  const std::uint32_t bits = Le16(info + 14);
  const std::uint32_t compression = Le32(info + 16);
  const std::uint32_t colours_used = Le32(info + 32);
  const bool known_bits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (Le32(info) != kInfoHeaderBytes || compression != 0 || !known_bits || width <= 0 || doubled_height <= 0 ||
      static_cast<std::uint32_t>(width) != image.width ||
      static_cast<std::uint32_t>(doubled_height) / 2 != image.height) {
    return std::nullopt;
  }
  const std::uint64_t palette = colours_used != 0 ? colours_used : bits <= 8 ? 1u << bits : 0;
  MaskPlace place;
  place.bits = bits;
  place.pixels = entry + kInfoHeaderBytes + 4 * palette;
  place.pixel_stride = (std::size_t{image.width} * bits + 31) / 32 * 4;
  place.offset = place.pixels + std::uint64_t{place.pixel_stride} * image.height;
  place.stride = (std::size_t{image.width} + 31) / 32 * 4;
  if (place.offset + std::uint64_t{place.stride} * image.height > entry + entry_size) return std::nullopt;
  return place;
}

// True when every alpha byte of a 32-bit bitmap's colour rows is 0.
bool AlphaIsZero(int fd, const MaskPlace& place, std::uint32_t height) {
  std::vector<std::uint8_t> rows(place.pixel_stride * height);
  if (ReadFileAt(fd, place.pixels, rows.data(), rows.size()) != rows.size()) return false;
  for (std::size_t i = 3; i < rows.size(); i += 4) {
    if (rows[i] != 0) return false;
  }
  return true;
}

}  // namespace

void ApplyIconMask(int fd, DecodedImage& image) {
  const auto place = FindMask(fd, image);
  if (!place || (place->bits == 32 && !AlphaIsZero(fd, *place, image.height))) return;
  std::vector<std::uint8_t> mask(place->stride * image.height);
  if (ReadFileAt(fd, place->offset, mask.data(), mask.size()) != mask.size()) return;
  // Below 32 bits the bitmap has no alpha of its own, and a 32-bit one whose alpha is all zero is
  // drawn as if it had none: the mask alone decides.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = mask.data() + place->stride * (image.height - 1 - y);  // bottom row first
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const bool transparent = (row[x / 8] & (0x80 >> (x % 8))) != 0;
      image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] = transparent ? 0 : 255;
    }
  }
}

}  // namespace quarnelo::capture
