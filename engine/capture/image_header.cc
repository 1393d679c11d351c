/*
 * Recognises a still image by its leading bytes and works out the size it declares, without
 * decoding. ReadImageHeader fills one 32-byte Head and tries the signatures in turn. PNG, GIF, BMP
 * and WebP sizes come straight from that buffer, while the PNG animation check, the TIFF directory
 * and the JPEG markers are read on through the caller's callback. A recognised format is returned
 * even when its size cannot be read. JPEG size and sampling share one marker walk, StartOfFrame.
 */
#include "capture/image_header.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "capture/image_bytes.h"

namespace quarnelo::capture {
namespace {

// Bounds both walks, so a long run of tiny chunks cannot hold the loop; running out counts as not
// found. In the JPEG walk a fill byte or a marker without a length uses up a turn too.
constexpr int kMaxSegments = 4096;  // PNG chunks or JPEG marker segments walked

using Size = std::optional<DeclaredImageSize>;

bool ReadExactly(const ReadFileBytes& read, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return read(offset, out, length) == length;
}

// The first bytes of the file, enough for every fixed header below.
struct Head {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t length = 0;

  bool StartsWith(std::string_view magic, std::size_t at = 0) const {
    // Compares against the bytes really read, so the zeroed tail left by a short file cannot match
    // a signature.
    return at + magic.size() <= length && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
  }
  const std::uint8_t* At(std::size_t offset, std::size_t need) const {
    return offset + need <= length ? bytes.data() + offset : nullptr;
  }
};

Size Declared(std::uint64_t width, std::uint64_t height) { return DeclaredImageSize{width, height}; }

// An animation control chunk before the first picture data makes a PNG an animated one, as
// FFmpeg's own probe judges it (a count of 0 frames is no animation).
bool IsAnimatedPng(const ReadFileBytes& read) {
  std::uint64_t at = 8;
  for (int chunk = 0; chunk < kMaxSegments; ++chunk) {
    // Length, type and the first four data bytes (the CRC when the chunk is empty), so acTL's
    // frame count needs no second read.
    std::uint8_t head[12];
    if (!ReadExactly(read, at, head, sizeof head)) return false;
    const std::uint32_t length = Be32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IDAT" || length > 0x7FFFFFFF) return false;
    if (type == "acTL") return length == 8 && Be32(head + 8) != 0;
    // Length, type and CRC take 12 bytes beside the data: IHDR at 8 with 13 data bytes puts the
    // next chunk at 33.
    at += 12 + std::uint64_t{length};
  }
  return false;
}

// "BM" alone starts many a text; an info header of 12 to 255 bytes makes it a bitmap.
bool IsBmp(const Head& head) {
  const std::uint8_t* p = head.At(14, 4);
  return head.StartsWith("BM") && p != nullptr && Le32(p) >= 12 && Le32(p) <= 255;
}

// Reserved 0, type 1 (an icon, not a cursor), at least one picture.
bool IsIco(const Head& head) {
  const std::uint8_t* p = head.At(4, 2);
  // The explicit length matters: built from the bare literal, the view would end at the first NUL,
  // be empty and match every file.
  return head.StartsWith(std::string_view("\0\0\1\0", 4)) && p != nullptr && Le16(p) > 0;
}

Size Png(const Head& head) {
  const std::uint8_t* p = head.At(16, 8);
  // The signature (8 bytes) and the chunk length (4) come before the type, so IHDR's width sits at
  // 16 and its height at 20.
  if (!head.StartsWith("IHDR", 12) || p == nullptr) return std::nullopt;
  return Declared(Be32(p), Be32(p + 4));
}

Size Gif(const Head& head) {
  const std::uint8_t* p = head.At(6, 4);
  return p ? Declared(Le16(p), Le16(p + 2)) : std::nullopt;
}

Size Bmp(const Head& head) {
  const std::uint8_t* p = head.At(14, 4);
  if (p == nullptr) return std::nullopt;
  const bool core = Le32(p) == 12;  // the old core header: 16-bit sides
  if (head.At(14, core ? 8 : 12) == nullptr) return std::nullopt;
  if (core) return Declared(Le16(p + 4), Le16(p + 6));
  const auto magnitude = [](std::uint32_t v) {
    // Widened to 64 bits before the absolute value, because -2147483648 has no positive 32-bit
    // counterpart. A stored 0xFFFFFF9C is -100 and gives 100.
    return static_cast<std::uint64_t>(std::abs(std::int64_t{static_cast<std::int32_t>(v)}));
  };
  return Declared(magnitude(Le32(p + 4)), magnitude(Le32(p + 8)));
}

Size WebP(const Head& head) {
  if (head.StartsWith("VP8X", 12)) {
    const std::uint8_t* p = head.At(24, 6);
    // The canvas sides are stored less one in 24 bits each, so 0 means 1 pixel.
    return p ? Declared(Le24(p) + std::uint64_t{1}, Le24(p + 3) + std::uint64_t{1}) : std::nullopt;
  }
  if (head.StartsWith("VP8L", 12)) {
    const std::uint8_t* p = head.At(20, 5);
    if (p == nullptr || p[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = Le32(p + 1);
    // Two 14-bit sides, each stored less one: bits 0x77C27F hold 639 and 479, giving 640 x 480.
    return Declared((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (head.StartsWith("VP8 ", 12)) {
    const std::uint8_t* p = head.At(23, 7);
    if (p == nullptr || p[0] != 0x9D || p[1] != 0x01 || p[2] != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint, not size: 0x4140 gives 320.
    return Declared(Le16(p + 3) & 0x3FFF, Le16(p + 5) & 0x3FFF);
  }
  return std::nullopt;
}

// The animation flag of the extended header.
bool IsAnimatedWebP(const Head& head) {
  const std::uint8_t* flags = head.At(20, 1);
  return head.StartsWith("VP8X", 12) && flags != nullptr && (*flags & 0x02) != 0;
}

// ImageWidth (256) and ImageLength (257) of the first image directory, SHORT or LONG.
Size Tiff(const Head& head, const ReadFileBytes& read) {
  const bool big = head.StartsWith("MM");
  const auto u16 = [big](const std::uint8_t* p) { return big ? Be16(p) : Le16(p); };
  const auto u32 = [big](const std::uint8_t* p) { return big ? Be32(p) : Le32(p); };
  const std::uint8_t* p = head.At(4, 4);
  if (p == nullptr) return std::nullopt;
  const std::uint64_t directory = u32(p);
  std::uint8_t count_bytes[2];
  if (!ReadExactly(read, directory, count_bytes, 2)) return std::nullopt;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  // Stops as soon as both tags are found; a side of 0 counts as found. If a tag repeats before
  // that, the later value wins.
  for (std::uint32_t i = 0, n = u16(count_bytes); i < n && !(width && height); ++i) {
    std::uint8_t entry[12];
    if (!ReadExactly(read, directory + 2 + 12 * std::uint64_t{i}, entry, sizeof entry)) return std::nullopt;
    const std::uint32_t tag = u16(entry);
    const std::uint32_t type = u16(entry + 2);
    if ((tag != 256 && tag != 257) || (type != 3 && type != 4)) continue;
    // A SHORT fills the first two bytes of the four-byte value field. In an "MM" file 00 64 00 00
    // is 100, but read as a LONG it would be 6,553,600.
    const std::uint64_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) return std::nullopt;
  return Declared(*width, *height);
}

bool IsStartOfFrame(std::uint8_t marker) {
  // C4, C8 and CC fall inside the range but are the Huffman table, a reserved marker and the
  // arithmetic coding table.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments up to the first start of frame and gives the offset of its length;
// the scan or the end of the picture before one gives none.
std::optional<std::uint64_t> StartOfFrame(const ReadFileBytes& read) {
  std::uint64_t at = 2;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    std::uint8_t marker[2];
    if (!ReadExactly(read, at, marker, 2) || marker[0] != 0xFF) return std::nullopt;
    at += 2;
    if (marker[1] == 0xFF) {  // a fill byte before the marker
      // Steps back one byte so that this 0xFF is read again as the possible start of the marker.
      at -= 1;
      continue;
    }
    // These markers stand alone; reading a length after them would take the next marker's bytes
    // for one.
    if (marker[1] == 0x01 || marker[1] == 0xD8 || (marker[1] >= 0xD0 && marker[1] <= 0xD7)) continue;
    if (marker[1] == 0xD9 || marker[1] == 0xDA) return std::nullopt;
    if (IsStartOfFrame(marker[1])) return at;
    std::uint8_t length[2];
    // The length counts its own two bytes, so a value below 2 is malformed, and 0 would leave the
    // walk in place.
    if (!ReadExactly(read, at, length, 2) || Be16(length) < 2) return std::nullopt;
    at += Be16(length);
  }
  return std::nullopt;
}

Size Jpeg(const ReadFileBytes& read) {
  const auto at = StartOfFrame(read);
  std::uint8_t segment_head[7];
  if (!at || !ReadExactly(read, *at, segment_head, sizeof segment_head) || Be16(segment_head) < 2) {
    return std::nullopt;
  }
  // After the length (2 bytes) and the sample precision (1) comes the height, then the width,
  // hence the swapped offsets.
  return Declared(Be16(segment_head + 5), Be16(segment_head + 3));
}

}  // namespace

std::optional<ImageHeader> ReadImageHeader(const ReadFileBytes& read) {
  Head head;
  head.length = read(0, head.bytes.data(), head.bytes.size());
  const auto header = [](ImageFormat format, Size size) { return ImageHeader{format, size}; };
  if (head.StartsWith("\x89PNG\r\n\x1A\n")) {
    return header(IsAnimatedPng(read) ? ImageFormat::kAnimatedPng : ImageFormat::kPng, Png(head));
  }
  if (head.StartsWith("GIF87a") || head.StartsWith("GIF89a")) return header(ImageFormat::kGif, Gif(head));
  if (head.StartsWith("\xFF\xD8\xFF")) return header(ImageFormat::kJpeg, Jpeg(read));
  if (IsBmp(head)) return header(ImageFormat::kBmp, Bmp(head));
  if (head.StartsWith("RIFF") && head.StartsWith("WEBP", 8)) {
    return header(IsAnimatedWebP(head) ? ImageFormat::kAnimatedWebP : ImageFormat::kWebP, WebP(head));
  }
  if (head.StartsWith(std::string_view("II*\0", 4)) || head.StartsWith(std::string_view("MM\0*", 4))) {
    return header(ImageFormat::kTiff, Tiff(head, read));
  }
  if (IsIco(head)) return header(ImageFormat::kIco, std::nullopt);
  return std::nullopt;
}

std::optional<JpegSampling> ReadJpegSampling(const ReadFileBytes& read) {
  const auto at = StartOfFrame(read);
  std::uint8_t head[8];
  if (!at || !ReadExactly(read, *at, head, sizeof head)) return std::nullopt;
  JpegSampling sampling;
  sampling.components = head[7];
  // Must come before the next read, whose buffer holds four components of three bytes.
  if (sampling.components < 1 || sampling.components > 4) return std::nullopt;
  std::uint8_t components[3 * 4];
  if (!ReadExactly(read, *at + sizeof head, components, 3 * static_cast<std::size_t>(sampling.components))) return std::nullopt;
  for (int i = 0; i < sampling.components; ++i) {
    // The second of a component's three bytes packs both factors: 0x21 is 2 across and 1 down.
    sampling.across[i] = components[3 * i + 1] >> 4;
    sampling.down[i] = components[3 * i + 1] & 0x0F;
    if (sampling.across[i] == 0 || sampling.down[i] == 0) return std::nullopt;
  }
  return sampling;
}

}  // namespace quarnelo::capture
