// Small files of image formats the engine does not decode, each with a header FFmpeg's own format
// probe recognises: an engine that let FFmpeg pick the decoder by content would hand them to that
// format's decoder. The Sun raster one, 16,384 x 14,600 at 24 bits in 8 KB, makes FFmpeg 5.1's
// decoder abort the process on an assertion from its header alone; the others are tiny pictures
// a decoder would read (or fail to read) in its own way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::test {

struct ForgedImage {
  std::string name;  // also the file name the tests write it to
  std::vector<std::uint8_t> bytes;
};

namespace forged_detail {

using Bytes = std::vector<std::uint8_t>;

inline void Be16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
inline void Be32(Bytes& b, std::uint32_t v) { Be16(b, v >> 16), Be16(b, v); }
inline void Le16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }
// `head`, padded with zeros (or cut) to `size` bytes.
inline Bytes Padded(Bytes head, std::size_t size) {
  head.resize(size);
  return head;
}

inline Bytes SunRaster(std::uint32_t width, std::uint32_t height) {
  Bytes b;
  // magic, width, height, depth, data length, standard type, no colour map
  for (const std::uint32_t v : {0x59A66A95u, width, height, 24u, 0u, 1u, 0u, 0u}) Be32(b, v);
  return Padded(b, 8192);
}

// Uncompressed, one byte per sample, three channels.
inline Bytes Sgi(std::uint32_t width, std::uint32_t height) {
  Bytes b;
  for (const std::uint32_t v : {474u, 1u, 3u, width, height, 3u}) Be16(b, v);
  return Padded(b, 512 + 3 * width * height);
}

// Version 5, run-length coded, 8 bits, three planes.
inline Bytes Pcx(std::uint32_t width, std::uint32_t height) {
  Bytes b = {0x0A, 5, 1, 8};
  for (const std::uint32_t v : {0u, 0u, width - 1, height - 1, 72u, 72u}) Le16(b, v);
  b = Padded(b, 65);
  b.push_back(3);
  Le16(b, width);
  b = Padded(b, 128);
  for (std::uint32_t i = 0; i < 3 * height; ++i) b.insert(b.end(), {std::uint8_t(0xC0 | width), 0x80});
  return b;
}

// Pixels per line and lines at 772 and 776 of the 2,048-byte header.
inline Bytes Dpx(std::uint32_t width, std::uint32_t height) {
  Bytes b = Text("SDPX");
  Be32(b, 2048);
  b = Padded(b, 772);
  Be32(b, width);
  Be32(b, height);
  b = Padded(b, 800);
  b.insert(b.end(), {50, 0, 0, 8});  // RGB, 8 bits
  return Padded(b, 2048 + 4 * width * height);
}

// Z-pixmap, 24-bit true colour in 32-bit pixels.
inline Bytes Xwd(std::uint32_t width, std::uint32_t height) {
  Bytes b;
  for (const std::uint32_t v : {101u, 7u, 2u, 24u, width, height, 0u, 1u, 32u, 1u, 32u, 32u, width * 4, 4u,
                                0xFF0000u, 0xFF00u, 0xFFu, 8u, 0u, 0u, width, height, 0u, 0u, 0u}) {
    Be32(b, v);
  }
  b.push_back(0);  // the window's name
  return Padded(b, b.size() + 4 * width * height);
}

// Made at its full size rather than grown: growing a vector by a sum GCC cannot bound makes its
// optimiser warn of a memset past any object.
inline Bytes Pnm(std::string_view head, std::size_t data) {
  Bytes b(head.size() + data);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

}  // namespace forged_detail

inline std::vector<ForgedImage> ForgedImagesOfRefusedFormats() {
  using namespace forged_detail;
  Bytes qoi = Text("qoif");
  Be32(qoi, 2);
  Be32(qoi, 2);
  qoi.insert(qoi.end(), {4, 0});
  qoi.resize(qoi.size() + 16, 0);
  qoi.insert(qoi.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  Bytes psd = Text("8BPS");
  for (const std::uint32_t v : {1u, 0u, 0u, 0u, 3u}) Be16(psd, v);
  for (const std::uint32_t v : {2u, 2u}) Be32(psd, v);  // height, then width
  for (const std::uint32_t v : {8u, 3u}) Be16(psd, v);  // 8 bits, RGB
  psd = Padded(psd, psd.size() + 64);
  Bytes exr = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  exr = Padded(exr, 512);
  Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51};  // start of codestream, then the image and tile size
  Be16(j2k, 47);
  Be16(j2k, 0);
  for (const std::uint32_t v : {2u, 2u, 0u, 0u, 2u, 2u, 0u, 0u}) Be32(j2k, v);
  Be16(j2k, 3);
  for (int c = 0; c < 3; ++c) j2k.insert(j2k.end(), {7, 1, 1});
  j2k = Padded(j2k, 256);
  Bytes dds = Text("DDS ");
  for (const std::uint32_t v : {124u, 0x100Fu, 2u, 2u}) {
    dds.insert(dds.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  dds = Padded(dds, 128 + 16);
  return {
      {"sun-raster-16384x14600.ras", SunRaster(16384, 14600)},
      {"sun-raster-16000x16000.ras", SunRaster(16000, 16000)},
      {"sun-raster-2x2.ras", Padded(SunRaster(2, 2), 32 + 16)},
      {"portable-pixmap.ppm", Pnm("P6\n2 2\n255\n", 12)},
      {"portable-graymap.pgm", Pnm("P5\n2 2\n255\n", 4)},
      {"portable-bitmap.pbm", Pnm("P4\n8 2\n", 2)},
      {"portable-arbitrary-map.pam", Pnm("P7\n# made by hand\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n"
                                         "TUPLTYPE RGB\nENDHDR\n", 12)},
      {"portable-floatmap.pfm", Pnm("PF\n2 2\n-1.0\n", 48)},
      {"sgi.rgb", Sgi(2, 2)},
      {"pcx.pcx", Pcx(2, 2)},
      {"dpx-16385x1.dpx", Dpx(16385, 1)},
      {"pgx.pgx", Pnm("PG ML + 8 2 2\n", 4)},
      {"x-bitmap.xbm", Text("#define forged_width 8\n#define forged_height 2\n"
                            "static unsigned char forged_bits[] = { 0x0f, 0xf0 };\n")},
      {"x-pixmap.xpm", Text("/* XPM */\nstatic char *forged[] = {\n\"2 2 1 1\",\n\"a c #ff0000\",\n\"aa\",\n\"aa\"};\n")},
      {"x-window-dump.xwd", Xwd(2, 2)},
      {"openexr.exr", exr},
      {"jpeg-2000.j2k", j2k},
      {"qoi.qoi", qoi},
      {"photoshop.psd", psd},
      {"direct-draw-surface.dds", dds},
      {"scalable-vector.svg", Text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>")},
  };
}

}  // namespace quarnelo::test
