// Files of a few hundred bytes that declare pictures of up to 16,384 x 16,384 (a gigabyte of
// pixels) and hold next to none of them: TIFFs whose strips or tiles lie outside the file or
// hold too few bytes for their pixels, and WebPs (still, and animated with a canvas and frame
// that large) whose picture's data stops after its header. A reader that allocates (and clears) the
// declared picture before it meets the missing data pays a gigabyte and seconds for each.
// Shared by the image tests and the preview-gap benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace quarnelo::test {

struct HugeImage {
  std::string name;  // also the file name written
  std::vector<std::uint8_t> bytes;
  std::string reason;  // the tiff_refused record's message; empty for the WebP
  std::string part;    // "strip" or "tile": the field naming the part refused
  std::uint32_t index = 0;
};

namespace huge_detail {

using Bytes = std::vector<std::uint8_t>;

inline void Le16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void Le24(Bytes& b, std::uint32_t v) { Le16(b, v), b.push_back(std::uint8_t(v >> 16)); }
inline void Le32(Bytes& b, std::uint32_t v) { Le16(b, v), Le16(b, v >> 16); }

// A TIFF directory entry: tag, type (3 SHORT, 4 LONG) and its values.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::vector<std::uint32_t> values;
};

constexpr std::uint32_t kDataHere = 0xFFFFFFFF;  // an offset value: where `data` starts

// A little-endian TIFF of one directory (entries in tag order), value lists that do not fit in
// their entry after it, then `data`. Offsets given as kDataHere point at `data`.
inline Bytes Tiff(const std::vector<Entry>& entries, const Bytes& data) {
  const auto directory_end = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
  std::uint32_t spilled = 0;
  for (const Entry& e : entries) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(e.values.size()) * (e.type == 3 ? 2 : 4);
    if (bytes > 4) spilled += bytes;
  }
  const std::uint32_t data_at = directory_end + spilled;
  Bytes head = {'I', 'I', 42, 0};
  Le32(head, 8);
  Le16(head, static_cast<std::uint32_t>(entries.size()));
  Bytes tail;
  auto put = [&](Bytes& out, const Entry& e, std::uint32_t v) {
    if (v == kDataHere) v = data_at;
    e.type == 3 ? Le16(out, v) : Le32(out, v);
  };
  for (const Entry& e : entries) {
    Le16(head, e.tag), Le16(head, e.type), Le32(head, static_cast<std::uint32_t>(e.values.size()));
    const std::size_t bytes = e.values.size() * (e.type == 3 ? 2 : 4);
    if (bytes > 4) {
      Le32(head, directory_end + static_cast<std::uint32_t>(tail.size()));
      for (const std::uint32_t v : e.values) put(tail, e, v);
      continue;
    }
    Bytes inline_value;
    for (const std::uint32_t v : e.values) put(inline_value, e, v);
    inline_value.resize(4);
    head.insert(head.end(), inline_value.begin(), inline_value.end());
  }
  Le32(head, 0);  // no next directory
  head.insert(head.end(), tail.begin(), tail.end());
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

// A 16,384 x 16,384 picture of `samples` 8-bit samples of `photometric`, `compression`, in strips
// of `rows` rows at `offsets` holding `counts` bytes, with extra samples `extra` (ExtraSamples
// values) and `planar` configuration (1 contiguous, 2 separate).
inline Bytes StripTiff(std::uint32_t samples, std::uint32_t photometric, std::uint32_t compression, std::uint32_t rows,
                       std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> counts, const Bytes& data,
                       std::vector<std::uint32_t> extra = {}, std::uint32_t planar = 1) {
  std::vector<Entry> entries = {{256, 3, {16384}}, {257, 3, {16384}}, {258, 3, std::vector<std::uint32_t>(samples, 8)},
                                {259, 3, {compression}}, {262, 3, {photometric}}, {273, 4, std::move(offsets)},
                                {277, 3, {samples}}, {278, 4, {rows}}, {279, 4, std::move(counts)}, {284, 3, {planar}}};
  if (!extra.empty()) entries.push_back({338, 3, std::move(extra)});
  return Tiff(entries, data);
}

// 4,096 zero bytes as zlib compresses them (level 9).
inline Bytes DeflatedZeros() {
  return {0x78, 0xDA, 0xED, 0xC1, 0x01, 0x0D, 0x00, 0x00, 0x00, 0xC2, 0xA0, 0xF7, 0x4F,
          0x6D, 0x0F, 0x07, 0x14, 0x00, 0x00, 0x00, 0xF0, 0x6E, 0x10, 0x00, 0x00, 0x01};
}

}  // namespace huge_detail

// TIFFs of 16,384 x 16,384 that cannot hold their picture, and the reason each is refused for.
inline std::vector<HugeImage> HugeTiffs() {
  using namespace huge_detail;
  constexpr std::uint32_t kSide = 16384, kRgbRow = 3 * kSide;
  const std::string outside = "A strip of that TIFF lies outside the file";
  const std::string too_few = "A strip of that TIFF holds too few bytes for its pixels";
  const Bytes deflated = DeflatedZeros();
  const Bytes lzw = {0x80, 0x00, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
  const Bytes packbits = {0x81, 0x00, 0x81, 0x00, 0x81, 0x00, 0x81, 0x00};
  std::vector<HugeImage> huge = {
      {"strip-past-the-end.tif", StripTiff(3, 2, 1, kSide, {kDataHere}, {kRgbRow * kSide}, Bytes(16, 7)), outside,
       "strip", 0},
      {"strip-of-no-bytes.tif", StripTiff(3, 2, 1, kSide, {kDataHere}, {0}, {}), outside, "strip", 0},
      // Two strips (libtiff cuts a single uncompressed strip into many of its own).
      {"uncompressed-strips-short.tif", StripTiff(3, 2, 1, kSide / 2, {kDataHere, kDataHere}, {64, 64}, Bytes(64, 7)),
       too_few, "strip", 0},
      {"deflate-strip-of-a-few-bytes.tif",
       StripTiff(3, 2, 8, kSide, {kDataHere}, {static_cast<std::uint32_t>(deflated.size())}, deflated), too_few,
       "strip", 0},
      {"lzw-strip-of-a-few-bytes.tif", StripTiff(3, 2, 5, kSide, {kDataHere}, {8}, lzw), too_few, "strip", 0},
      {"packbits-strip-of-a-few-bytes.tif", StripTiff(3, 2, 32773, kSide, {kDataHere}, {8}, packbits), too_few,
       "strip", 0},
      // CMYK with alpha, which the engine reads itself rather than through libtiff's RGBA reader.
      {"cmyk-alpha-deflate-strip-of-a-few-bytes.tif",
       StripTiff(5, 5, 8, kSide, {kDataHere}, {static_cast<std::uint32_t>(deflated.size())}, deflated, {2}), too_few,
       "strip", 0},
      // Planes in strips of their own, of a compression with no bound on what a byte becomes (ZSTD):
      // the third plane's strip lies past the end.
      {"planar-third-plane-missing.tif",
       StripTiff(3, 2, 50000, kSide, {kDataHere, kDataHere, kDataHere}, {16, 16, 16 + (1u << 20)}, Bytes(16, 7), {}, 2),
       outside, "strip", 2},
  };
  // 16 tiles of 4,096 x 4,096, every one past the end.
  std::vector<Entry> tiled = {{256, 3, {kSide}}, {257, 3, {kSide}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                              {277, 3, {3}}, {284, 3, {1}}, {322, 3, {4096}}, {323, 3, {4096}},
                              {324, 4, std::vector<std::uint32_t>(16, 1u << 20)},
                              {325, 4, std::vector<std::uint32_t>(16, 3u * 4096 * 4096)}};
  huge.push_back({"tiles-past-the-end.tif", Tiff(tiled, {}), "A tile of that TIFF lies outside the file", "tile", 0});
  return huge;
}

namespace huge_detail {

// A RIFF chunk: its name, size and payload, padded to an even size.
inline Bytes Chunk(const char* fourcc, const Bytes& payload) {
  Bytes c(fourcc, fourcc + 4);
  Le32(c, static_cast<std::uint32_t>(payload.size()));
  c.insert(c.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) c.push_back(0);
  return c;
}

// A WebP file of `chunks`.
inline Bytes WebP(const std::vector<Bytes>& chunks) {
  Bytes body = {'W', 'E', 'B', 'P'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  Le32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A lossless bitstream of `side` x `side` with alpha that stops after its header.
inline Bytes LosslessHeaderOnly(std::uint32_t side) {
  Bytes lossless = {0x2F};
  Le32(lossless, (side - 1) | (side - 1) << 14 | 1u << 28);
  lossless.insert(lossless.end(), 16, 0xFF);
  return lossless;
}

}  // namespace huge_detail

// A still WebP of 16,383 x 16,383 (the most a lossless one holds) whose bitstream stops after
// its header.
inline HugeImage HugeStillWebP() {
  using namespace huge_detail;
  return {"huge-still.webp", WebP({Chunk("VP8L", LosslessHeaderOnly(16383))}), "", "", 0};
}

// An animated WebP whose canvas and only frame are 16,384 x 16,384, its frame a lossless
// bitstream that stops after its header.
inline HugeImage HugeAnimatedWebP() {
  using namespace huge_detail;
  constexpr std::uint32_t kSide = 16384;
  const auto chunk = Chunk;
  Bytes vp8x = {0x02 | 0x10, 0, 0, 0};  // animation, alpha
  Le24(vp8x, kSide - 1);
  Le24(vp8x, kSide - 1);
  const Bytes anim = {0, 0, 0, 0, 0, 0};  // background, loop count
  Bytes frame;
  Le24(frame, 0), Le24(frame, 0), Le24(frame, kSide - 1), Le24(frame, kSide - 1), Le24(frame, 100);
  frame.push_back(0);
  const Bytes vp8l = chunk("VP8L", LosslessHeaderOnly(kSide));
  frame.insert(frame.end(), vp8l.begin(), vp8l.end());
  return {"huge-canvas-animation.webp", WebP({chunk("VP8X", vp8x), chunk("ANIM", anim), chunk("ANMF", frame)}), "",
          "", 0};
}

}  // namespace quarnelo::test
