// TIFF with libtiff: FFmpeg 5.1's TIFF decoder returns black pictures for JPEG-compressed and
// tiled files without a word, and libtiff's RGBA reader handles every layout it can decode.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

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
  char why[1024] = {};
  if (TIFFRGBAImageOK(tiff.get(), why) == 0) {
    Logger::Log(LogLevel::kWarn, "capture.image", "libtiff", why, {{"module", "TIFFRGBAImageOK"}});
    return ImageFrameError(kInvalidData);
  }
  // Asking for the file's own orientation keeps the rows as stored.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{4} * width * height);
  // vector<uint8_t>'s storage comes from operator new, aligned for uint32_t.
  auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
  if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, orientation, /*stop_on_error=*/1) == 0) {
    return ImageFrameError(kInvalidData);
  }
  ToPremultipliedBgra(image.pixels);
  return image;
}

}  // namespace quarnelo::capture
