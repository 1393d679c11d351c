// TIFF with libtiff: FFmpeg 5.1's TIFF decoder returns black pictures for JPEG-compressed and
// tiled files without a word, and libtiff's RGBA reader handles every layout it can decode.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_pages.h"
#include "capture/image_readers.h"
#include "core/logger.h"

namespace quarnelo::capture {
namespace {

constexpr int kMessagesPerFile = 8;

// The file as libtiff reads it: pread at an offset of our own, never written, never mapped.
struct TiffFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

tmsize_t TiffRead(thandle_t handle, void* out, tmsize_t length) {
  auto* file = static_cast<TiffFile*>(handle);
  if (length < 0) return -1;
  const std::size_t n = ReadFileAt(file->fd, file->offset, static_cast<std::uint8_t*>(out),
                                   static_cast<std::size_t>(length));
  file->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<TiffFile*>(handle);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  const std::uint64_t base = whence == SEEK_CUR ? file->offset : whence == SEEK_END ? file->size : 0;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - base) {
    return static_cast<toff_t>(-1);
  }
  file->offset = base + offset;
  return file->offset;
}

int TiffClose(thandle_t) { return 0; }  // the descriptor belongs to the decoder
toff_t TiffSize(thandle_t handle) { return static_cast<TiffFile*>(handle)->size; }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages for the file read on this thread: the first few are logged, the rest counted.
struct TiffMessages {
  int logged = 0;
  int dropped = 0;
};
thread_local TiffMessages* current_messages = nullptr;

void LogMessage(LogLevel level, const char* module, const char* format, va_list arguments) {
  TiffMessages* messages = current_messages;
  if (messages == nullptr) return;  // libtiff speaks only while a file is read here
  if (messages->logged >= kMessagesPerFile) {
    ++messages->dropped;
    return;
  }
  ++messages->logged;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  Logger::Log(level, "capture.image", "libtiff", text, {{"module", module != nullptr ? module : ""}});
}

void LogError(const char* module, const char* format, va_list arguments) {
  LogMessage(LogLevel::kError, module, format, arguments);
}
void LogWarning(const char* module, const char* format, va_list arguments) {
  LogMessage(LogLevel::kWarn, module, format, arguments);
}

// Routes libtiff's messages (process-wide handlers, since some of its paths use only those) to
// the log of the thread reading a file, while it lives.
class MessageScope {
 public:
  MessageScope() {
    static std::once_flag once;
    std::call_once(once, [] {
      TIFFSetErrorHandler(LogError);
      TIFFSetWarningHandler(LogWarning);
    });
    current_messages = &messages_;
  }
  ~MessageScope() {
    current_messages = nullptr;
    if (messages_.dropped > 0) {
      Logger::Log(LogLevel::kWarn, "capture.image", "libtiff", "More libtiff messages about this image were not logged",
                  {{"suppressed", messages_.dropped}});
    }
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  TiffMessages messages_;
};

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);

// A file refused before any picture memory: the reason goes to the log, naming the part of the file.
Error Refused(std::string_view message, const nlohmann::ordered_json& fields) {
  LogWarn("capture.image", "tiff_refused", message, fields);
  return ImageFrameError(kInvalidData);
}

// The most bytes of pixels one byte of a strip compressed so can become, for the compressions
// whose decoders have a bound; 0 when there is none to rely on (JPEG, CCITT, ZSTD and others).
std::uint64_t MaxExpansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // a run of 128 bytes from two
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;  // a match of 258 bytes in two bits
    case COMPRESSION_LZW:
      return 2048;  // libtiff's decoder reaches about 1,700: strings of at most 5,119 codes
    default:
      return 0;
  }
}

// Refuses a file whose strips or tiles cannot hold the picture its directory declares: one that
// lies outside the file or is empty, or holds fewer bytes than its compression needs for its
// pixels. Judged from the strip and tile tables alone, before any picture memory exists: libtiff
// itself finds out only once it has allocated and cleared a strip's or the picture's memory.
Status CheckPixelData(TIFF* tiff, std::uint64_t file_size, std::uint32_t height) {
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const char* const kind = tiled ? "tile" : "strip";
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  if (count == 0) return Refused("That TIFF has no strips or tiles", {});
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // Old-style JPEG files often carry wrong strip tables, which libtiff's reader mends from the
  // JPEG stream's own offsets.
  if (compression == COMPRESSION_OJPEG) return {};
  const std::uint64_t expansion = MaxExpansion(compression);
  std::uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
  const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &failed);
    const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, i, &failed);
    if (failed != 0) return Refused("The strip or tile table of that TIFF cannot be read", {{"index", i}});
    if (bytes == 0 || offset > file_size || bytes > file_size - offset) {
      return Refused(std::string("A ") + kind + " of that TIFF lies outside the file",
                     {{kind, i}, {"offset", offset}, {"bytes", bytes}, {"file_bytes", file_size}});
    }
    if (expansion == 0) continue;
    const std::uint32_t first_row = i % strips_per_plane * rows_per_strip;
    const std::uint64_t pixels =
        tiled ? TIFFTileSize64(tiff) : TIFFVStripSize64(tiff, std::min(rows_per_strip, height - first_row));
    if (bytes * expansion < pixels) {
      return Refused(std::string("A ") + kind + " of that TIFF holds too few bytes for its pixels",
                     {{kind, i}, {"bytes", bytes}, {"pixel_bytes", pixels}, {"compression", compression}});
    }
  }
  return {};
}

// libtiff's packed pixels (R in the low byte) as premultiplied B G R A, in place. Associated
// alpha comes as the file holds it, so a colour above its alpha is clamped to it.
void ToPremultipliedBgra(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    std::uint32_t packed;
    std::memcpy(&packed, &pixels[i], 4);
    const auto alpha = static_cast<std::uint8_t>(TIFFGetA(packed));
    pixels[i] = std::min(static_cast<std::uint8_t>(TIFFGetB(packed)), alpha);
    pixels[i + 1] = std::min(static_cast<std::uint8_t>(TIFFGetG(packed)), alpha);
    pixels[i + 2] = std::min(static_cast<std::uint8_t>(TIFFGetR(packed)), alpha);
    pixels[i + 3] = alpha;
  }
}

// The picture through libtiff's RGBA interface, into memory touched only as rows arrive.
Result<DecodedImage> ReadThroughRgbaInterface(TIFF* tiff, std::uint32_t width, std::uint32_t height) {
  char why[1024] = {};
  if (TIFFRGBAImageOK(tiff, why) == 0) {
    Logger::Log(LogLevel::kWarn, "capture.image", "libtiff", why, {{"module", "TIFFRGBAImageOK"}});
    return ImageFrameError(kInvalidData);
  }
  // Asking for the file's own orientation keeps the rows as stored.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  std::unique_ptr<ZeroedPages> raster = ZeroedPages::Create(std::size_t{4} * width * height);
  if (!raster) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  // A mapping starts on a page, aligned for uint32_t.
  if (TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<std::uint32_t*>(raster->data()), orientation,
                                /*stop_on_error=*/1) == 0) {
    return ImageFrameError(kInvalidData);
  }
  DecodedImage image;
  image.width = width;
  image.height = height;
  if (!raster->MoveInto(image.pixels)) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  ToPremultipliedBgra(image.pixels);
  return image;
}

// Pictures of unsigned samples that libtiff's RGBA interface does not read whole (it draws CMYK,
// and grey of 16 bits, opaque whatever their alpha sample says, and reads no CMYK of 16 bits, no
// RGB below 8 bits nor any sample of 3, 5 to 7 or 9 to 15 bits), read here sample by sample:
// grey, RGB or CMYK, 1 to 16 bits, contiguous or planar, strips or tiles, with an associated or
// unassociated alpha sample after the colours.
struct SampleLayout {
  enum class Alpha { kNone, kUnassociated, kAssociated };
  std::uint32_t bits = 8;
  std::uint32_t samples = 1;  // per pixel, in the file
  bool planar = false;
  std::uint32_t colours = 1;  // 1 grey, 3 RGB, 4 CMYK inks
  bool min_is_white = false;
  Alpha alpha = Alpha::kNone;

  [[nodiscard]] std::uint32_t used() const { return colours + (alpha == Alpha::kNone ? 0 : 1); }
};

// The layout when this reader reads the file rather than libtiff's RGBA interface.
std::optional<SampleLayout> OwnLayout(TIFF* tiff) {
  std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t inks = INKSET_CMYK;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) return std::nullopt;
  if (format != SAMPLEFORMAT_UINT || bits < 1 || bits > 16) return std::nullopt;
  SampleLayout layout;
  layout.bits = bits;
  layout.samples = samples;
  layout.planar = planar == PLANARCONFIG_SEPARATE;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      layout.min_is_white = true;
      [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK:
      layout.colours = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.colours = 3;
      break;
    case PHOTOMETRIC_SEPARATED:
      if (inks != INKSET_CMYK) return std::nullopt;
      layout.colours = 4;
      break;
    default:
      return std::nullopt;
  }
  // What libtiff's RGBA interface reads whole: grey of one sample at 1, 2, 4, 8 or 16 bits (of
  // more samples, it takes them for one at 1 to 4 bits and drops alpha at 16), RGB at 8 or 16.
  const bool whole_in_libtiff = layout.colours == 1 ? samples == 1 && (bits == 1 || bits == 2 || bits == 4 ||
                                                                        bits == 8 || bits == 16)
                                                    : layout.colours == 3 && (bits == 8 || bits == 16);
  if (whole_in_libtiff || samples < layout.colours) return std::nullopt;
  // As libtiff's RGBA interface takes the first extra sample: an alpha of either kind, and one
  // of unspecified meaning counted as associated alpha where there are more than three samples.
  std::uint16_t extra = 0;
  std::uint16_t* meaning = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra, &meaning);
  if (extra >= 1 && samples > layout.colours && meaning != nullptr) {
    if (meaning[0] == EXTRASAMPLE_UNASSALPHA) layout.alpha = SampleLayout::Alpha::kUnassociated;
    if (meaning[0] == EXTRASAMPLE_ASSOCALPHA || (meaning[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3)) {
      layout.alpha = SampleLayout::Alpha::kAssociated;
    }
  }
  return layout;
}

// Sample `index` of a row of `bits`-bit samples as decoded: 16-bit ones in the machine's order
// (libtiff swaps them), the others packed from the high bit of each byte.
std::uint32_t SampleAt(const std::uint8_t* row, std::uint64_t index, std::uint32_t bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    std::uint16_t value;
    std::memcpy(&value, row + 2 * index, 2);
    return value;
  }
  std::uint64_t bit = index * bits;
  std::uint32_t value = 0;
  for (std::uint32_t left = bits; left > 0;) {
    const std::uint32_t offset = bit % 8;
    const std::uint32_t take = std::min(8 - offset, left);
    value = value << take | (row[bit / 8] >> (8 - offset - take) & ((1u << take) - 1));
    bit += take;
    left -= take;
  }
  return value;
}

// The samples of a picture as they arrive, as the file holds them (a byte each up to 8 bits, two
// above), in memory touched only as rows arrive; then the picture they make.
class SampleStore {
 public:
  static std::optional<SampleStore> Create(const SampleLayout& layout, std::uint32_t width, std::uint32_t height) {
    SampleStore store;
    store.layout_ = layout;
    store.width_ = width;
    store.height_ = height;
    store.sample_bytes_ = layout.bits > 8 ? 2 : 1;
    store.samples_ = ZeroedPages::Create(std::size_t{width} * height * layout.used() * store.sample_bytes_);
    if (!store.samples_) return std::nullopt;
    return store;
  }

  // Stores the samples `first` to `end` - 1 (of those used) of `count` pixels from `x`, `y`,
  // from a decoded row whose pixels lie `stride` samples apart.
  void PutRow(const std::uint8_t* row, std::uint32_t x, std::uint32_t y, std::uint32_t count, std::uint32_t first,
              std::uint32_t end, std::uint32_t stride) {
    const std::size_t at = std::size_t{y} * width_ + x;
    for (std::uint32_t i = 0; i < count; ++i) {
      for (std::uint32_t s = first; s < end; ++s) {
        Put((at + i) * layout_.used() + s, SampleAt(row, std::uint64_t{i} * stride + (s - first), layout_.bits));
      }
    }
  }

  // The picture as premultiplied B G R A; the samples' memory is given back as they are used.
  [[nodiscard]] Result<DecodedImage> Finish() {
    DecodedImage image;
    image.width = width_;
    image.height = height_;
    const std::size_t pixels = std::size_t{width_} * height_;
    try {
      image.pixels.reserve(4 * pixels);
    } catch (const std::bad_alloc&) {
      return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
    }
    constexpr std::size_t kChunk = 4096;  // pixels converted at a time, on the stack
    std::uint8_t bgra[4 * kChunk];
    for (std::size_t begin = 0; begin < pixels; begin += kChunk) {
      const std::size_t end = std::min(pixels, begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) Convert(i, bgra + 4 * (i - begin));
      image.pixels.insert(image.pixels.end(), bgra, bgra + 4 * (end - begin));
      samples_->Release(end * layout_.used() * sample_bytes_);
    }
    return image;
  }

 private:
  SampleStore() = default;

  void Put(std::size_t index, std::uint32_t value) {
    if (sample_bytes_ == 1) {
      samples_->data()[index] = static_cast<std::uint8_t>(value);
      return;
    }
    const auto wide = static_cast<std::uint16_t>(value);
    std::memcpy(samples_->data() + 2 * index, &wide, 2);
  }
  [[nodiscard]] std::uint32_t Get(std::size_t index) const {
    if (sample_bytes_ == 1) return samples_->data()[index];
    std::uint16_t wide;
    std::memcpy(&wide, samples_->data() + 2 * index, 2);
    return wide;
  }

  // A sample at 8 bits, to the nearest level (a 10-bit 682 is 170).
  [[nodiscard]] std::uint32_t To8Bits(std::uint32_t value) const {
    const std::uint32_t largest = (1u << layout_.bits) - 1;
    return (value * 255 + largest / 2) / largest;
  }
  // A sample at 16 bits, to the nearest level: CMYK is drawn from these.
  [[nodiscard]] std::uint64_t To16Bits(std::uint32_t value) const {
    const std::uint64_t largest = (1u << layout_.bits) - 1;
    return (value * std::uint64_t{65535} + largest / 2) / largest;
  }

  // Pixel `i` as premultiplied B G R A into `out`.
  void Convert(std::size_t i, std::uint8_t* out) const {
    const std::size_t at = i * layout_.used();
    const bool alpha_sample = layout_.alpha != SampleLayout::Alpha::kNone;
    const std::uint32_t alpha = alpha_sample ? To8Bits(Get(at + layout_.colours)) : 255;
    std::uint32_t rgb[3];
    if (layout_.colours == 4) {
      Inks(at, rgb);
    } else {
      for (std::uint32_t c = 0; c < 3; ++c) rgb[c] = To8Bits(Get(at + (layout_.colours == 1 ? 0 : c)));
      if (layout_.min_is_white) rgb[0] = rgb[1] = rgb[2] = 255 - rgb[0];
      for (std::uint32_t& c : rgb) {
        // Unassociated alpha multiplies the colour as libtiff's RGBA interface does; associated
        // alpha already did, and only bounds it.
        c = layout_.alpha == SampleLayout::Alpha::kAssociated ? std::min(c, alpha) : (c * alpha + 127) / 255;
      }
    }
    out[0] = static_cast<std::uint8_t>(rgb[2]);
    out[1] = static_cast<std::uint8_t>(rgb[1]);
    out[2] = static_cast<std::uint8_t>(rgb[0]);
    out[3] = static_cast<std::uint8_t>(alpha);
  }

  // The CMYK pixel at `at` as premultiplied R G B: R = (1 - C) x (1 - K), worked at 16 bits and
  // truncated to 8 as libtiff's RGBA interface does for 8-bit inks (the same bytes for those).
  // Associated alpha multiplied every ink (C' = C x a), so R x a = (a - C') x (a - K') / a.
  void Inks(std::size_t at, std::uint32_t* rgb) const {
    const std::uint64_t k = To16Bits(Get(at + 3));
    if (layout_.alpha == SampleLayout::Alpha::kAssociated) {
      const std::uint64_t a = To16Bits(Get(at + 4));
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::uint64_t r = a == 0 ? 0 : ((a - std::min(To16Bits(Get(at + c)), a)) * (a - std::min(k, a)) + a / 2) / a;
        rgb[c] = static_cast<std::uint32_t>((r * 255 + 32767) / 65535);
      }
      return;
    }
    const std::uint32_t alpha = layout_.alpha == SampleLayout::Alpha::kNone ? 255 : To8Bits(Get(at + 4));
    for (std::uint32_t c = 0; c < 3; ++c) {
      const std::uint64_t r = ((65535 - To16Bits(Get(at + c))) * (65535 - k) + 32767) / 65535;
      rgb[c] = (static_cast<std::uint32_t>(r * 255 / 65535) * alpha + 127) / 255;
    }
  }

  SampleLayout layout_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t sample_bytes_ = 1;
  std::unique_ptr<ZeroedPages> samples_;
};

// The strips row by row (each plane in turn when planar), so that only the rows decoded so far
// take memory, however tall a strip is.
bool ReadStrips(TIFF* tiff, const SampleLayout& layout, std::uint32_t width, std::uint32_t height,
                SampleStore& store) {
  const std::int64_t scanline = TIFFScanlineSize64(tiff);
  if (scanline <= 0) return false;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(scanline));
  const std::uint32_t planes = layout.planar ? layout.used() : 1;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane)) != 1) return false;
      if (layout.planar) store.PutRow(row.data(), 0, y, width, plane, plane + 1, 1);
      else store.PutRow(row.data(), 0, y, width, 0, layout.used(), layout.samples);
    }
  }
  return true;
}

// The tiles one at a time (each plane in turn when planar); tiles at the right and bottom edges
// hold columns and rows beyond the picture, which are left out.
bool ReadTiles(TIFF* tiff, const SampleLayout& layout, std::uint32_t width, std::uint32_t height,
               SampleStore& store) {
  std::uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
  const std::uint64_t tile_bytes = TIFFTileSize64(tiff);
  const std::uint64_t row_bytes = TIFFTileRowSize64(tiff);
  if (tile_width == 0 || tile_height == 0 || tile_bytes == 0 || tile_bytes > kImageFileMaxBytes) return false;
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
  const std::uint32_t planes = layout.planar ? layout.used() : 1;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y = 0; y < height; y += tile_height) {
      for (std::uint32_t x = 0; x < width; x += tile_width) {
        if (TIFFReadTile(tiff, tile.data(), x, y, 0, static_cast<std::uint16_t>(plane)) != static_cast<tmsize_t>(tile_bytes)) {
          return false;
        }
        const std::uint32_t columns = std::min(tile_width, width - x);
        for (std::uint32_t r = 0; r < std::min(tile_height, height - y); ++r) {
          const std::uint8_t* row = tile.data() + r * row_bytes;
          if (layout.planar) store.PutRow(row, x, y + r, columns, plane, plane + 1, 1);
          else store.PutRow(row, x, y + r, columns, 0, layout.used(), layout.samples);
        }
      }
    }
  }
  return true;
}

Result<DecodedImage> ReadSamples(TIFF* tiff, const SampleLayout& layout, std::uint32_t width, std::uint32_t height) {
  std::optional<SampleStore> store = SampleStore::Create(layout, width, height);
  if (!store) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  const bool read = TIFFIsTiled(tiff) != 0 ? ReadTiles(tiff, layout, width, height, *store)
                                           : ReadStrips(tiff, layout, width, height, *store);
  if (!read) return ImageFrameError(kInvalidData);
  return store->Finish();
}

}  // namespace

Result<DecodedImage> ReadTiff(int fd, std::uint64_t size) {
  MessageScope messages;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return ImageFrameError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kImageFileMaxBytes));
  TiffFile file{fd, size, 0};
  // "m": never mapped, so a file truncated meanwhile is a read error rather than SIGBUS.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "rm", &file, TiffRead, TiffWrite, TiffSeek,
                                                           TiffClose, TiffSize, TiffMap, TiffUnmap, options.get()));
  if (!tiff) return ImageOpenError(kInvalidData);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0) return Error("capture.image_size", "That image reports no size");
  if (width > kImageMaxSide || height > kImageMaxSide) return ImageTooLargeError();
  QUARNELO_TRY(CheckPixelData(tiff.get(), size, height));
  if (const std::optional<SampleLayout> layout = OwnLayout(tiff.get())) {
    return ReadSamples(tiff.get(), *layout, width, height);
  }
  return ReadThroughRgbaInterface(tiff.get(), width, height);
}

}  // namespace quarnelo::capture
