// Files of a few hundred bytes that declare pictures of up to 16,384 x 16,384 (a gigabyte of
// pixels) and hold next to none of them: TIFFs whose strips or tiles lie outside the file or
// hold too few bytes for their pixels, TIFFs of compressions without a bound on what a byte becomes
// whose data stops early or does not decode (ZSTD garbage, LZMA cut short, JPEG headers without
// their scan), whose one tile is declared that large, or whose compression libtiff cannot decode,
// and WebPs (still, and animated with a canvas and frame that large) whose picture's data stops
// after its header. A reader that allocates (and clears) the declared picture, or a strip or tile
// of it, before it meets the missing data pays up to a gigabyte and seconds for each.
// And legal TIFFs of flat colours as large, deflated to a few kilobytes. Shared by the image tests
// and the image benchmarks; users link zlib.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <zlib.h>

namespace quarnelo::test {

struct HugeImage {
  std::string name;  // also the file name written
  std::vector<std::uint8_t> bytes;
  std::string reason;  // the tiff_refused record's message; empty when refused while decoding
  std::string part;    // "strip" or "tile": the field naming the part refused; empty for none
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
constexpr std::uint32_t kDataFrom = 0xF0000000;  // kDataFrom + n: n bytes into `data`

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
    else if (v >= kDataFrom) v = data_at + (v - kDataFrom);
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

// The start of a baseline JPEG of `side` x `side` whose components (ids 1 to N) have `factors`
// (0xHV each), up to its scan's header: no scan data follows.
inline Bytes JpegWithoutScan(std::uint32_t side, const std::vector<std::uint8_t>& factors) {
  const auto count = static_cast<std::uint8_t>(factors.size());
  Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 67, 0x00};
  j.insert(j.end(), 64, 1);  // a quantisation table of ones
  j.insert(j.end(), {0xFF, 0xC0, 0x00, static_cast<std::uint8_t>(8 + 3 * count), 8, std::uint8_t(side >> 8),
                     std::uint8_t(side), std::uint8_t(side >> 8), std::uint8_t(side), count});
  for (std::uint8_t c = 0; c < count; ++c) j.insert(j.end(), {static_cast<std::uint8_t>(c + 1), factors[c], 0});
  for (const std::uint8_t table : {0x00, 0x10}) {  // one code each: DC difference 0, end of block
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 20, table, 1});
    j.insert(j.end(), 15, 0);
    j.push_back(0);
  }
  j.insert(j.end(), {0xFF, 0xDA, 0x00, static_cast<std::uint8_t>(6 + 2 * count), count});
  for (std::uint8_t c = 0; c < count; ++c) j.insert(j.end(), {static_cast<std::uint8_t>(c + 1), 0x00});
  j.insert(j.end(), {0, 63, 0});
  return j;
}

// 16 rows of 16,384 RGB zeros as xz (LZMA2) compresses them, without the stream's index and
// footer: the data a strip of 16,384 rows holds stops after 16.
inline Bytes LzmaCutShort() {
  return {
      0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x00, 0xFF, 0x12, 0xD9, 0x41, 0x02, 0x00, 0x21, 0x01, 0x16,
      0x00, 0x00, 0x00, 0x74, 0x2F, 0xE5, 0xA3, 0xEB, 0xFF, 0xFF, 0x00, 0xB4, 0x5D, 0x00, 0x00, 0x6F, 0xFD,
      0xFF, 0xFF, 0xA3, 0xB7, 0xFF, 0x47, 0x3E, 0x48, 0x15, 0x72, 0x39, 0x61, 0x51, 0xB8, 0x92, 0x28, 0xE6,
      0xA3, 0x86, 0x07, 0xF9, 0xEE, 0xE4, 0x1E, 0x82, 0xD3, 0x2F, 0xC5, 0x3A, 0x3C, 0x01, 0x4B, 0xB1, 0x7E,
      0xC9, 0x8A, 0x8A, 0x4D, 0x2F, 0xA3, 0x0D, 0xD9, 0x7F, 0xA6, 0xE3, 0x8C, 0x23, 0x11, 0x53, 0xE0, 0x59,
      0x18, 0xC5, 0x75, 0x8A, 0xE2, 0x77, 0xF8, 0xB6, 0x94, 0x7F, 0x0C, 0x6A, 0xC0, 0xDE, 0x74, 0x49, 0x64,
      0xE2, 0xE9, 0x5C, 0x53, 0xB2, 0x04, 0xD8, 0xF7, 0x44, 0x0C, 0xAB, 0x5F, 0x0D, 0x6D, 0x46, 0xE9, 0xE5,
      0xC3, 0x76, 0x88, 0xB7, 0x96, 0x57, 0xAC, 0xB6, 0x4D, 0xE1, 0x69, 0x1D, 0x6F, 0xFB, 0x4B, 0x88, 0x10,
      0x6C, 0x42, 0xCB, 0x88, 0x3F, 0x5C, 0x00, 0x8F, 0xD0, 0x4E, 0xAF, 0x26, 0x28, 0x94, 0x71, 0x1F, 0x3D,
      0x8F, 0x24, 0xE1, 0x70, 0x9E, 0xA7, 0x23, 0x5F, 0xEC, 0x28, 0xCB, 0x85, 0xD1, 0x95, 0x98, 0x8A, 0x7E,
      0x2A, 0x91, 0xF2, 0x27, 0x75, 0xF7, 0x19, 0xC0, 0x06, 0x98, 0x4D, 0x98, 0xFD, 0xD8, 0xAF, 0xD5, 0x90,
      0x0F, 0xC4, 0x25, 0x53, 0xF8, 0xF5, 0x91, 0x36, 0x31, 0x05, 0xA5, 0xB0, 0xEE, 0x6F, 0xC1, 0x70, 0x4D,
      0x47, 0x0C, 0x64, 0x83, 0x8A, 0x41, 0x00, 0x00};
}

// A 16 x 16 CMYK picture of one tile of 16,384 x 16,384, compressed as `compression`, its data
// `data`.
inline Bytes HugeTileTiff(std::uint32_t compression, const Bytes& data) {
  return Tiff({{256, 3, {16}}, {257, 3, {16}}, {258, 3, {8, 8, 8, 8}}, {259, 3, {compression}}, {262, 3, {5}},
               {277, 3, {4}}, {284, 3, {1}}, {322, 3, {16384}}, {323, 3, {16384}}, {324, 4, {kDataHere}},
               {325, 4, {static_cast<std::uint32_t>(data.size())}}},
              data);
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
  // One tile of 16,384 x 16,384 in a 16 x 16 picture: ZSTD, whose tiles are decoded whole, and a
  // compression libtiff has no decoder for.
  Bytes garbage(24);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(37 * i + 11);
  huge.push_back({"huge-zstd-tile.tif", HugeTileTiff(50000, garbage), "A tile of that TIFF decodes to more than 32 MiB",
                  "", 0});
  huge.push_back({"huge-tile-of-no-decoder.tif", HugeTileTiff(34712, garbage),
                  "libtiff here has no decoder for that TIFF's compression (34712)", "", 0});
  return huge;
}

// TIFFs of 16,384 x 16,384 in one strip of a compression without a bound on what a byte becomes,
// whose data does not decode or stops early: refused while decoding, having decoded what they held.
inline std::vector<HugeImage> HugeTiffsOfShortData() {
  using namespace huge_detail;
  constexpr std::uint32_t kSide = 16384;
  Bytes zstd_garbage(204);
  for (std::size_t i = 0; i < zstd_garbage.size(); ++i) zstd_garbage[i] = static_cast<std::uint8_t>(151 * i + 7);
  const Bytes lzma = LzmaCutShort();
  const auto strip = [&](std::uint32_t samples, std::uint32_t photometric, std::uint32_t compression, const Bytes& data) {
    return StripTiff(samples, photometric, compression, kSide, {kDataHere}, {static_cast<std::uint32_t>(data.size())},
                     data);
  };
  return {
      {"zstd-garbage-strip.tif", strip(3, 2, 50000, zstd_garbage), "", "", 0},
      {"lzma-cut-short.tif", strip(3, 2, 34925, lzma), "", "", 0},
      {"jpeg-ycbcr-without-scan.tif", strip(3, 6, 7, JpegWithoutScan(kSide, {0x22, 0x11, 0x11})), "", "", 0},
      {"jpeg-rgb-without-scan.tif", strip(3, 2, 7, JpegWithoutScan(kSide, {0x11, 0x11, 0x11})), "", "", 0},
      {"jpeg-cmyk-without-scan.tif", strip(4, 5, 7, JpegWithoutScan(kSide, {0x11, 0x11, 0x11, 0x11})), "", "", 0},
  };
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

// Legal TIFFs whose data is a few kilobytes: a picture of flat colours that shows whole.
inline std::vector<std::uint8_t> Deflated(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
  out.resize(size);
  return out;
}

// A deflated TIFF of `side` x `side` of `samples` 8-bit samples (`photometric`, planar or not), a
// flat colour whose samples are 60, 110, 160 and 210: one strip a plane, or tiles of 256 x 256 that
// all hold the same bytes.
inline std::vector<std::uint8_t> LegalTiff(std::uint32_t side, std::uint32_t samples, std::uint32_t photometric,
                                           bool tiled, bool planar = false) {
  using huge_detail::Entry;
  using huge_detail::kDataFrom;
  constexpr std::uint32_t kTile = 256;
  const std::uint32_t per_pixel = planar ? 1 : samples;
  const std::size_t pixels = std::size_t{tiled ? kTile : side} * (tiled ? kTile : side);
  // One piece of data a plane (the same for every strip or tile of it).
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> at, bytes;
  for (std::uint32_t plane = 0; plane < (planar ? samples : 1); ++plane) {
    std::vector<std::uint8_t> raw(pixels * per_pixel);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(60 + 50 * (planar ? plane : i % per_pixel));
    const std::vector<std::uint8_t> deflated = Deflated(raw);
    const std::uint32_t count = tiled ? (side / kTile) * (side / kTile) : 1;
    at.insert(at.end(), count, kDataFrom + static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), count, static_cast<std::uint32_t>(deflated.size()));
    data.insert(data.end(), deflated.begin(), deflated.end());
  }
  std::vector<Entry> entries = {{256, 4, {side}}, {257, 4, {side}}, {258, 3, std::vector<std::uint32_t>(samples, 8)},
                                {259, 3, {8}}, {262, 3, {photometric}}};
  if (!tiled) entries.push_back({273, 4, at});
  entries.push_back({277, 3, {samples}});
  if (!tiled) entries.push_back({278, 4, {side}});
  if (!tiled) entries.push_back({279, 4, bytes});
  entries.push_back({284, 3, {planar ? 2u : 1u}});
  if (tiled) {
    entries.push_back({322, 3, {kTile}});
    entries.push_back({323, 3, {kTile}});
    entries.push_back({324, 4, at});
    entries.push_back({325, 4, bytes});
  }
  return huge_detail::Tiff(entries, data);
}

}  // namespace quarnelo::test
