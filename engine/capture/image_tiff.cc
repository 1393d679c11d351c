// TIFF with libtiff, a piece at a time straight into the picture: FFmpeg 5.1's TIFF decoder
// returns black pictures for JPEG-compressed and tiled files without a word, and libtiff's own
// whole-picture readers decode a strip into one buffer of all its rows (768 MiB for a strip of
// 16,384 rows, cleared before a byte is decoded) and a tile likewise, whatever few bytes the file
// holds. Here libtiff decodes and its RGBA interface's drawing routines convert, but the pieces
// are this reader's: strips whole only up to a bound, else row by row through the scanline
// interface (which keeps the codec's state along a strip), tiles only up to a bound.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_readers.h"
#include "core/logger.h"

namespace quarnelo::capture {
namespace {

constexpr int kMessagesPerFile = 8;
// The most a piece read whole may decode to (a strip, or a tile, its planes together): a legal
// tile of 2,048 x 2,048 RGBA at 16 bits fits. A larger strip is read in bands of rows instead.
constexpr std::uint64_t kPieceMaxBytes = std::uint64_t{32} << 20;
// About how many bytes of rows a band of a larger strip holds.
constexpr std::uint64_t kBandBytes = std::uint64_t{1} << 20;
constexpr std::size_t kMaxPlanes = 5;  // CMYK and alpha

constexpr auto kInvalidData = static_cast<std::uint32_t>(AVERROR_INVALIDDATA);
constexpr auto kNoMemory = static_cast<std::uint32_t>(AVERROR(ENOMEM));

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

// libtiff's messages for the file read on this thread: the first few are logged, the rest counted;
// the first error, and the first warning of libjpeg's, are kept as the reason of a refusal.
struct TiffMessages {
  int logged = 0;
  int dropped = 0;
  std::string first_error;
  std::string jpeg_warning;
};
thread_local TiffMessages* current_messages = nullptr;

// libtiff's JPEG codec passes libjpeg's warnings on under this module name.
constexpr std::string_view kJpegCodecModule = "JPEGLib";

void LogMessage(LogLevel level, const char* module, const char* format, va_list arguments) {
  TiffMessages* messages = current_messages;
  if (messages == nullptr) return;  // libtiff speaks only while a file is read here
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  const std::string_view from = module != nullptr ? module : "";
  if (level == LogLevel::kError && messages->first_error.empty()) messages->first_error = text;
  if (level == LogLevel::kWarn && from == kJpegCodecModule && messages->jpeg_warning.empty()) {
    messages->jpeg_warning = text;
  }
  if (messages->logged >= kMessagesPerFile) {
    ++messages->dropped;
    return;
  }
  ++messages->logged;
  Logger::Log(level, "capture.image", "libtiff", text, {{"module", from}});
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

  // A stream libjpeg had to guess at: its picture is not shown.
  [[nodiscard]] bool JpegWarned() const { return !messages_.jpeg_warning.empty(); }

  // The refusal of a picture whose data did not decode, with libtiff's reason.
  [[nodiscard]] Error Unreadable() const {
    return ImageFrameError(kInvalidData, JpegWarned() ? messages_.jpeg_warning : messages_.first_error);
  }

 private:
  TiffMessages messages_;
};

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// A handle of its own on the file (the first directory), for one plane of a planar picture read
// row by row: each handle keeps its own codec state, so the planes' strips are read side by side
// without restarting one another.
class TiffReader {
 public:
  static std::unique_ptr<TiffReader> Open(int fd, std::uint64_t size) {
    std::unique_ptr<TiffReader> reader(new TiffReader(fd, size));
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kImageFileMaxBytes));
    // "m": never mapped, so a file truncated meanwhile is a read error rather than SIGBUS.
    reader->tiff_.reset(TIFFClientOpenExt("image", "rm", &reader->file_, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                          TiffSize, TiffMap, TiffUnmap, options.get()));
    if (!reader->tiff_) return nullptr;
    return reader;
  }
  [[nodiscard]] TIFF* get() const { return tiff_.get(); }

 private:
  TiffReader(int fd, std::uint64_t size) : file_{fd, size, 0} {}
  TiffFile file_;  // must outlive the handle
  TiffHandle tiff_;
};

// A file refused before any picture memory: the reason goes to the log, naming the part of the
// file, and to the reply.
Error Refused(const std::string& message, const nlohmann::ordered_json& fields) {
  LogWarn("capture.image", "tiff_refused", message, fields);
  return ImageFrameError(kInvalidData, message);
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

// Refuses a file libtiff has no decoder for, or whose strips or tiles cannot hold the picture its
// directory declares: one that lies outside the file or is empty, or holds fewer bytes than its
// compression needs for its pixels. Judged from the directory and the strip and tile tables
// alone, before any picture memory exists.
Status CheckPixelData(TIFF* tiff, std::uint64_t file_size, std::uint32_t height) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (TIFFIsCODECConfigured(compression) == 0) {
    return Refused("libtiff here has no decoder for that TIFF's compression (" + std::to_string(compression) + ")",
                   {{"compression", compression}});
  }
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const char* const kind = tiled ? "tile" : "strip";
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  if (count == 0) return Refused("That TIFF has no strips or tiles", {});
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
    // Compressions without a bound are decoded a piece at a time and refused where they stop.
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

// Decoded rows of a part of the picture, as libtiff gives them: the rows of the columns
// [x, x + width) of rows [y, y + rows), each plane read at planes[i] (one when contiguous),
// `row_bytes` apart, each row holding `skip` more pixels past `width` (a tile's beyond the
// picture's right edge).
struct Piece {
  std::uint32_t x = 0, y = 0, width = 0, rows = 0;
  std::uint32_t skip = 0;
  std::size_t row_bytes = 0;
  std::array<std::uint8_t*, kMaxPlanes> planes{};
};

// Draws pieces into the picture as premultiplied B G R A.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // The planes a piece carries: {0} when contiguous, else the sample planes drawn from.
  [[nodiscard]] virtual std::vector<std::uint16_t> Planes() const = 0;
  virtual void Draw(const Piece& piece, platform::Texture& picture) = 0;
};

// Memory for a piece's planes: allocated, never cleared (its pages cost nothing until decoded into).
struct PieceMemory {
  std::vector<std::unique_ptr<std::uint8_t[]>> planes;

  [[nodiscard]] bool Allocate(std::size_t planes_count, std::size_t bytes) {
    for (std::size_t i = 0; i < planes_count; ++i) {
      planes.emplace_back(new (std::nothrow) std::uint8_t[bytes]);
      if (!planes.back()) return false;
    }
    return true;
  }
};

// libtiff's packed pixels (R in the low byte) as premultiplied B G R A, in place. Associated
// alpha comes as the file holds it, so a colour above its alpha is clamped to it.
void ToPremultipliedBgra(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < 4 * count; i += 4) {
    std::uint32_t packed;
    std::memcpy(&packed, pixels + i, 4);
    const auto alpha = static_cast<std::uint8_t>(TIFFGetA(packed));
    pixels[i] = std::min(static_cast<std::uint8_t>(TIFFGetB(packed)), alpha);
    pixels[i + 1] = std::min(static_cast<std::uint8_t>(TIFFGetG(packed)), alpha);
    pixels[i + 2] = std::min(static_cast<std::uint8_t>(TIFFGetR(packed)), alpha);
    pixels[i + 3] = alpha;
  }
}

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// The drawing routines of libtiff's RGBA interface, which its whole-picture readers call piece by
// piece, called here on this reader's pieces. Rows come in the order stored: no orientation is
// applied, as asking for the file's own orientation did.
class RgbaSink final : public PieceSink {
 public:
  // Failure: the picture libtiff cannot convert, with its reason.
  static Result<std::unique_ptr<RgbaSink>> Create(TIFF* tiff) {
    std::unique_ptr<RgbaSink> sink(new RgbaSink());
    char why[1024] = {};
    if (TIFFRGBAImageOK(tiff, why) == 0 || TIFFRGBAImageBegin(&sink->image_, tiff, /*stop_on_error=*/1, why) == 0) {
      Logger::Log(LogLevel::kWarn, "capture.image", "libtiff", why, {{"module", "TIFFRGBAImageOK"}});
      return ImageFrameError(kInvalidData, why);
    }
    sink->begun_.reset(&sink->image_);
    return sink;
  }

  // Rows a band must hold a multiple of: the vertical subsampling of YCbCr that is drawn from
  // its blocks (JPEG's is widened by libjpeg, as the RGBA interface asks of libtiff's codec).
  [[nodiscard]] std::uint32_t RowsPerBlock() const {
    if (image_.photometric != PHOTOMETRIC_YCBCR) return 1;
    std::uint16_t across = 1, down = 1;
    TIFFGetFieldDefaulted(image_.tif, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
    return std::max<std::uint32_t>(down, 1);
  }

  [[nodiscard]] std::vector<std::uint16_t> Planes() const override {
    if (image_.isContig) return {0};
    const std::uint16_t colours = ColourPlanes();
    std::vector<std::uint16_t> planes;
    for (std::uint16_t p = 0; p < colours + (image_.alpha != 0 ? 1 : 0); ++p) planes.push_back(p);
    return planes;
  }

  void Draw(const Piece& piece, platform::Texture& picture) override {
    auto* raster = reinterpret_cast<std::uint32_t*>(picture.row(piece.y)) + piece.x;  // a page-aligned mapping
    const auto from_skew = static_cast<std::int32_t>(piece.skip);
    const auto to_skew = static_cast<std::int32_t>(picture.width() - piece.width);
    if (image_.isContig) {
      image_.put.contig(&image_, raster, piece.x, piece.y, piece.width, piece.rows, from_skew, to_skew,
                        piece.planes[0]);
    } else {
      const bool colour = ColourPlanes() == 3;
      std::uint8_t* red = piece.planes[0];
      image_.put.separate(&image_, raster, piece.x, piece.y, piece.width, piece.rows, from_skew, to_skew, red,
                          colour ? piece.planes[1] : red, colour ? piece.planes[2] : red,
                          image_.alpha != 0 ? piece.planes[ColourPlanes()] : nullptr);
    }
    for (std::uint32_t r = 0; r < piece.rows; ++r) {
      ToPremultipliedBgra(picture.row(piece.y + r) + std::size_t{4} * piece.x, piece.width);
    }
  }

 private:
  RgbaSink() = default;
  // As libtiff's planar reader counts them: grey and palette one, everything else three.
  [[nodiscard]] std::uint16_t ColourPlanes() const {
    switch (image_.photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_PALETTE:
        return 1;
      default:
        return 3;
    }
  }

  TIFFRGBAImage image_{};
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> begun_;
};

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

// The samples of each pixel drawn as premultiplied B G R A as they arrive.
class SampleSink final : public PieceSink {
 public:
  explicit SampleSink(const SampleLayout& layout) : layout_(layout) {}

  [[nodiscard]] std::vector<std::uint16_t> Planes() const override {
    if (!layout_.planar) return {0};
    std::vector<std::uint16_t> planes;
    for (std::uint16_t p = 0; p < layout_.used(); ++p) planes.push_back(p);
    return planes;
  }

  void Draw(const Piece& piece, platform::Texture& picture) override {
    std::uint32_t samples[kMaxPlanes];
    for (std::uint32_t r = 0; r < piece.rows; ++r) {
      std::uint8_t* out = picture.row(piece.y + r) + std::size_t{4} * piece.x;
      for (std::uint32_t i = 0; i < piece.width; ++i) {
        for (std::uint32_t s = 0; s < layout_.used(); ++s) {
          samples[s] = layout_.planar ? SampleAt(piece.planes[s] + r * piece.row_bytes, i, layout_.bits)
                                      : SampleAt(piece.planes[0] + r * piece.row_bytes,
                                                 std::uint64_t{i} * layout_.samples + s, layout_.bits);
        }
        Convert(samples, out + std::size_t{4} * i);
      }
    }
  }

 private:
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

  // One pixel's samples as premultiplied B G R A into `out`.
  void Convert(const std::uint32_t* samples, std::uint8_t* out) const {
    const bool alpha_sample = layout_.alpha != SampleLayout::Alpha::kNone;
    const std::uint32_t alpha = alpha_sample ? To8Bits(samples[layout_.colours]) : 255;
    std::uint32_t rgb[3];
    if (layout_.colours == 4) {
      Inks(samples, rgb);
    } else {
      for (std::uint32_t c = 0; c < 3; ++c) rgb[c] = To8Bits(samples[layout_.colours == 1 ? 0 : c]);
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

  // A CMYK pixel as premultiplied R G B: R = (1 - C) x (1 - K), worked at 16 bits and truncated to
  // 8 as libtiff's RGBA interface does for 8-bit inks (the same bytes for those). Associated alpha
  // multiplied every ink (C' = C x a), so R x a = (a - C') x (a - K') / a.
  void Inks(const std::uint32_t* samples, std::uint32_t* rgb) const {
    const std::uint64_t k = To16Bits(samples[3]);
    if (layout_.alpha == SampleLayout::Alpha::kAssociated) {
      const std::uint64_t a = To16Bits(samples[4]);
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::uint64_t r = a == 0 ? 0 : ((a - std::min(To16Bits(samples[c]), a)) * (a - std::min(k, a)) + a / 2) / a;
        rgb[c] = static_cast<std::uint32_t>((r * 255 + 32767) / 65535);
      }
      return;
    }
    const std::uint32_t alpha = layout_.alpha == SampleLayout::Alpha::kNone ? 255 : To8Bits(samples[4]);
    for (std::uint32_t c = 0; c < 3; ++c) {
      const std::uint64_t r = ((65535 - To16Bits(samples[c])) * (65535 - k) + 32767) / 65535;
      rgb[c] = (static_cast<std::uint32_t>(r * 255 / 65535) * alpha + 127) / 255;
    }
  }

  SampleLayout layout_;
};

// What a read of the picture needs: the file, its size, the picture's, and what draws the pieces.
struct ReadContext {
  int fd = -1;
  std::uint64_t file_size = 0;
  TIFF* tiff = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows_per_block = 1;  // a band's rows are a multiple of this
  PieceSink* sink = nullptr;
  const MessageScope* messages = nullptr;
};

// Reads the strips: each whole when it decodes to at most kPieceMaxBytes (its planes together),
// else in bands of rows through the scanline interface, a handle per plane. Each piece is drawn
// before the next is read.
class StripReader {
 public:
  explicit StripReader(const ReadContext& context) : c_(context), planes_(context.sink->Planes()) {
    std::uint32_t rows = c_.height;
    TIFFGetFieldDefaulted(c_.tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    rows_per_strip_ = std::clamp<std::uint32_t>(rows, 1, c_.height);
  }

  // Failure: a piece that does not decode (or decodes with libjpeg's warning), or no memory for one.
  Status Read(platform::Texture& picture) {
    const std::uint64_t scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(c_.tiff));
    if (scanline == 0) return c_.messages->Unreadable();
    const std::uint64_t strip_bytes = TIFFVStripSize64(c_.tiff, rows_per_strip_);
    if (strip_bytes != 0 && strip_bytes * planes_.size() <= kPieceMaxBytes) return ReadWhole(strip_bytes, picture);
    return ReadBands(scanline, picture);
  }

 private:
  Status ReadWhole(std::uint64_t strip_bytes, platform::Texture& picture) {
    PieceMemory memory;
    if (!memory.Allocate(planes_.size(), strip_bytes)) return ImageFrameError(kNoMemory);
    const std::uint32_t strips_per_plane = (c_.height - 1) / rows_per_strip_ + 1;
    for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
      Piece piece = Band(s * rows_per_strip_, std::min(rows_per_strip_, c_.height - s * rows_per_strip_));
      for (std::size_t p = 0; p < planes_.size(); ++p) {
        const std::uint32_t strip = planes_[p] * strips_per_plane + s;
        const tmsize_t expected = TIFFVStripSize(c_.tiff, piece.rows);
        if (TIFFReadEncodedStrip(c_.tiff, strip, memory.planes[p].get(), -1) != expected || c_.messages->JpegWarned()) {
          return c_.messages->Unreadable();
        }
        piece.planes[p] = memory.planes[p].get();
      }
      c_.sink->Draw(piece, picture);
    }
    return {};
  }

  Status ReadBands(std::uint64_t scanline, platform::Texture& picture) {
    const std::uint32_t block = c_.rows_per_block;
    const std::uint64_t fitting = std::max<std::uint64_t>(kBandBytes / scanline, 1);
    const std::uint32_t band_rows = static_cast<std::uint32_t>(std::max<std::uint64_t>(fitting / block, 1) * block);
    // Planes after the first are read through handles of their own.
    std::vector<std::unique_ptr<TiffReader>> others;
    std::vector<TIFF*> handles = {c_.tiff};
    for (std::size_t p = 1; p < planes_.size(); ++p) {
      others.push_back(TiffReader::Open(c_.fd, c_.file_size));
      if (!others.back()) return c_.messages->Unreadable();
      handles.push_back(others.back()->get());
    }
    PieceMemory memory;
    if (!memory.Allocate(planes_.size(), std::size_t{band_rows} * scanline)) return ImageFrameError(kNoMemory);
    for (std::uint32_t y = 0; y < c_.height; y += band_rows) {
      Piece piece = Band(y, std::min(band_rows, c_.height - y));
      // YCbCr blocks span rows: a band reads whole blocks, which the last one can do only when the
      // picture's height ends one (the scanline interface reads no row past it).
      const std::uint32_t read_rows = (piece.rows + block - 1) / block * block;
      if (y + read_rows > c_.height) {
        return ImageFrameError(kInvalidData, "a strip of YCbCr blocks that end past the picture cannot be read in pieces");
      }
      for (std::size_t p = 0; p < planes_.size(); ++p) {
        for (std::uint32_t r = 0; r < read_rows; ++r) {
          if (TIFFReadScanline(handles[p], memory.planes[p].get() + r * scanline, y + r, planes_[p]) != 1 ||
              c_.messages->JpegWarned()) {
            return c_.messages->Unreadable();
          }
        }
        piece.planes[p] = memory.planes[p].get();
      }
      c_.sink->Draw(piece, picture);
    }
    return {};
  }

  [[nodiscard]] Piece Band(std::uint32_t y, std::uint32_t rows) const {
    Piece piece;
    piece.y = y;
    piece.width = c_.width;
    piece.rows = rows;
    piece.row_bytes = static_cast<std::size_t>(TIFFScanlineSize64(c_.tiff));
    return piece;
  }

  const ReadContext& c_;
  const std::vector<std::uint16_t> planes_;
  std::uint32_t rows_per_strip_ = 1;
};

// The tiles one at a time (each of its planes, when planar), each drawn before the next is read;
// tiles at the right and bottom edges hold columns and rows beyond the picture, which are left out.
class TileReader {
 public:
  explicit TileReader(const ReadContext& context) : c_(context), planes_(context.sink->Planes()) {
    TIFFGetField(c_.tiff, TIFFTAG_TILEWIDTH, &tile_width_);
    TIFFGetField(c_.tiff, TIFFTAG_TILELENGTH, &tile_height_);
    tile_bytes_ = TIFFTileSize64(c_.tiff);
  }

  // Refuses tiles that decode to more than a piece may, before any memory is taken for them.
  [[nodiscard]] Status Check() const {
    if (tile_width_ == 0 || tile_height_ == 0 || tile_bytes_ == 0) return Refused("That TIFF's tiles have no size", {});
    if (tile_bytes_ * planes_.size() > kPieceMaxBytes) {
      return Refused("A tile of that TIFF decodes to more than 32 MiB",
                     {{"tile_width", tile_width_}, {"tile_height", tile_height_},
                      {"tile_bytes", tile_bytes_ * planes_.size()}});
    }
    return {};
  }

  Status Read(platform::Texture& picture) {
    PieceMemory memory;
    if (!memory.Allocate(planes_.size(), tile_bytes_)) return ImageFrameError(kNoMemory);
    const auto row_bytes = static_cast<std::size_t>(TIFFTileRowSize64(c_.tiff));
    for (std::uint32_t y = 0; y < c_.height; y += tile_height_) {
      for (std::uint32_t x = 0; x < c_.width; x += tile_width_) {
        Piece piece;
        piece.x = x;
        piece.y = y;
        piece.width = std::min(tile_width_, c_.width - x);
        piece.rows = std::min(tile_height_, c_.height - y);
        piece.skip = tile_width_ - piece.width;
        piece.row_bytes = row_bytes;
        for (std::size_t p = 0; p < planes_.size(); ++p) {
          if (TIFFReadTile(c_.tiff, memory.planes[p].get(), x, y, 0, planes_[p]) != static_cast<tmsize_t>(tile_bytes_) ||
              c_.messages->JpegWarned()) {
            return c_.messages->Unreadable();
          }
          piece.planes[p] = memory.planes[p].get();
        }
        c_.sink->Draw(piece, picture);
      }
    }
    return {};
  }

 private:
  const ReadContext& c_;
  const std::vector<std::uint16_t> planes_;
  std::uint32_t tile_width_ = 0;
  std::uint32_t tile_height_ = 0;
  std::uint64_t tile_bytes_ = 0;
};

// What draws the file's pieces: this reader's own for the layouts libtiff's RGBA interface falls
// short on, that interface's routines for the rest.
Result<std::unique_ptr<PieceSink>> SinkFor(TIFF* tiff, std::uint32_t* rows_per_block) {
  *rows_per_block = 1;
  if (const std::optional<SampleLayout> layout = OwnLayout(tiff)) return std::unique_ptr<PieceSink>(new SampleSink(*layout));
  QUARNELO_ASSIGN_OR_RETURN(std::unique_ptr<RgbaSink> sink, RgbaSink::Create(tiff));
  *rows_per_block = sink->RowsPerBlock();
  return std::unique_ptr<PieceSink>(std::move(sink));
}

}  // namespace

Result<Picture> ReadTiff(int fd, std::uint64_t size, const PictureAllocator& allocate) {
  MessageScope messages;
  std::unique_ptr<TiffReader> reader = TiffReader::Open(fd, size);
  if (!reader) return ImageOpenError(kInvalidData);
  TIFF* tiff = reader->get();
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0) return Error("capture.image_size", "That image reports no size");
  if (width > kImageMaxSide || height > kImageMaxSide) return ImageTooLargeError();
  QUARNELO_TRY(CheckPixelData(tiff, size, height));
  ReadContext context{fd, size, tiff, width, height};
  QUARNELO_ASSIGN_OR_RETURN(std::unique_ptr<PieceSink> sink, SinkFor(tiff, &context.rows_per_block));
  context.sink = sink.get();
  context.messages = &messages;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  std::optional<TileReader> tiles;
  if (tiled) {
    tiles.emplace(context);
    QUARNELO_TRY(tiles->Check());
  }
  QUARNELO_ASSIGN_OR_RETURN(Picture picture, AllocatePicture(allocate, width, height));
  if (tiled) {
    QUARNELO_TRY(tiles->Read(*picture));
  } else {
    QUARNELO_TRY(StripReader(context).Read(*picture));
  }
  return picture;
}

}  // namespace quarnelo::capture
