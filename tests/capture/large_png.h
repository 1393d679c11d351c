// Legal PNG files of large pictures that take a decoder long to read and little room on disk: a
// picture whose first row is a ramp and every later row repeats it (PNG's "Up" filter, all zeros),
// so a 16,000 x 16,000 picture is a file of under a megabyte that FFmpeg takes seconds to tens of
// seconds to decode. Shared by the image tests and the image benchmarks; needs zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace quarnelo::test {

namespace large_png_detail {

inline void Be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

inline void Chunk(std::ofstream& file, const char* type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> head;
  Be32(head, static_cast<std::uint32_t>(data.size()));
  head.insert(head.end(), type, type + 4);
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, head.data() + 4, 4));
  crc = static_cast<std::uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(data.size())));
  std::vector<std::uint8_t> tail;
  Be32(tail, crc);
  file.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  file.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

}  // namespace large_png_detail

// How WriteLargePng stores its samples.
enum class LargePngKind {
  kRgb8,    // 8-bit RGB: R = x, G = x >> 8, B = 0x80
  kRgba16,  // 16-bit RGBA, the 8-bit samples doubled (0xAB -> 0xABAB), alpha opaque
};

// Writes the picture of `width` x `height` to `path`; false when it could not be written.
inline bool WriteLargePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                          LargePngKind kind = LargePngKind::kRgb8) {
  using large_png_detail::Be32;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  file.write(reinterpret_cast<const char*>(signature), sizeof signature);
  std::vector<std::uint8_t> header;
  Be32(header, width);
  Be32(header, height);
  const bool wide = kind == LargePngKind::kRgba16;
  // Depth, colour type (RGB or RGBA), deflate, no filter choice, no interlace.
  header.insert(header.end(), {std::uint8_t(wide ? 16 : 8), std::uint8_t(wide ? 6 : 2), 0, 0, 0});
  large_png_detail::Chunk(file, "IHDR", header);

  z_stream stream{};
  if (::deflateInit(&stream, 1) != Z_OK) return false;
  const std::size_t pixel_bytes = wide ? 8 : 3;
  std::vector<std::uint8_t> row(1 + pixel_bytes * width, 0);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), 0x80, 0xFF};
    for (std::size_t c = 0; c < pixel_bytes; ++c) row[1 + pixel_bytes * x + c] = rgba[wide ? c / 2 : c];
  }
  const std::vector<std::uint8_t> up(row.size(), 0);
  std::vector<std::uint8_t> compressed(1 << 20);
  std::vector<std::uint8_t> data;
  bool ok = true;
  for (std::uint32_t y = 0; y < height && ok; ++y) {
    std::vector<std::uint8_t> line = y == 0 ? row : up;
    if (y > 0) line[0] = 2;  // Up: the row above, unchanged
    stream.next_in = line.data();
    stream.avail_in = static_cast<uInt>(line.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = compressed.data();
      stream.avail_out = static_cast<uInt>(compressed.size());
      const int rc = ::deflate(&stream, flush);
      ok = rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
      data.insert(data.end(), compressed.data(), compressed.data() + (compressed.size() - stream.avail_out));
    } while (ok && stream.avail_out == 0);
  }
  ::deflateEnd(&stream);
  large_png_detail::Chunk(file, "IDAT", data);
  large_png_detail::Chunk(file, "IEND", {});
  return ok && file.good();
}

}  // namespace quarnelo::test
