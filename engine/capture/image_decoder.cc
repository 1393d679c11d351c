#include "capture/image_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "capture/bgra_conversion.h"
#include "capture/ffmpeg_file.h"
#include "capture/ffmpeg_log.h"
#include "capture/image_header.h"
#include "capture/image_jpeg.h"
#include "capture/image_readers.h"
#include "core/text.h"
#include "platform/posix.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kOpenMessage =
    "That image could not be opened. It may have been moved, or be in a format this machine has "
    "no decoder for";
constexpr std::string_view kTooLargeMessage = "That image is larger than the graphics device can hold";
constexpr std::string_view kFrameMessage = "That image file has no readable frame";
constexpr int kMaxPacketsBeforePicture = 64;

Error FfmpegError(std::string_view code, std::string_view message, int averror) {
  return Error(std::string(code), std::string(message), static_cast<std::uint32_t>(averror));
}

// The demuxer and the decoders each format FFmpeg reads is read with. FFmpeg never probes the
// content: a demuxer or decoder outside this table never meets a file. TIFF and WebP are read by
// capture/image_readers.h instead.
struct FormatReader {
  ImageFormat format;
  const char* demuxer;
  AVCodecID codecs[2];  // AV_CODEC_ID_NONE when only one
};
constexpr FormatReader kReaders[] = {
    {ImageFormat::kPng, "png_pipe", {AV_CODEC_ID_PNG, AV_CODEC_ID_NONE}},
    {ImageFormat::kAnimatedPng, "apng", {AV_CODEC_ID_APNG, AV_CODEC_ID_NONE}},
    {ImageFormat::kJpeg, "jpeg_pipe", {AV_CODEC_ID_MJPEG, AV_CODEC_ID_NONE}},
    {ImageFormat::kGif, "gif", {AV_CODEC_ID_GIF, AV_CODEC_ID_NONE}},
    {ImageFormat::kBmp, "bmp_pipe", {AV_CODEC_ID_BMP, AV_CODEC_ID_NONE}},
    {ImageFormat::kIco, "ico", {AV_CODEC_ID_BMP, AV_CODEC_ID_PNG}},  // an icon holds either
};

const FormatReader* ReaderOf(ImageFormat format) {
  for (const FormatReader& reader : kReaders) {
    if (reader.format == format) return &reader;
  }
  return nullptr;
}

bool Reads(const FormatReader& reader, AVCodecID codec) {
  return codec != AV_CODEC_ID_NONE && (codec == reader.codecs[0] || codec == reader.codecs[1]);
}

using FormatInput = FormatInputDeleter;
using CodecContext = CodecContextDeleter;
using Packet = PacketDeleter;
using Frame = FrameDeleter;
using Scaler = ScalerDeleter;

// Refuses pictures whose sides exceed the limit before any picture memory is allocated; the
// flag tells the caller why the decoder failed.
int GuardedGetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  if (frame->width > static_cast<int>(kImageMaxSide) || frame->height > static_cast<int>(kImageMaxSide)) {
    *static_cast<bool*>(context->opaque) = true;
    return AVERROR(ERANGE);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

// The file's format and declared size; an unknown format is "no decoder for it".
Result<ImageHeader> ReadHeader(const FileReader& reader) {
  const auto header = ReadImageHeader([fd = reader.fd](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    return ReadFileAt(fd, offset, out, length);
  });
  if (!header) return ImageOpenError(static_cast<std::uint32_t>(AVERROR_INVALIDDATA));
  return *header;
}

bool ExceedsSide(const std::optional<DeclaredImageSize>& size) {
  return size && (size->width > kImageMaxSide || size->height > kImageMaxSide);
}

Result<platform::UniqueFd> OpenImageFile(const std::string& path, std::int64_t* size) {
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd fd, OpenRegularFile(path, "capture.image_open", kOpenMessage, size));
  if (static_cast<std::uint64_t>(*size) > kImageFileMaxBytes) {
    return Error("capture.image_too_large", std::string(kTooLargeMessage), EFBIG);
  }
  return fd;
}

// Opens the format's own demuxer on `reader`.
Result<std::unique_ptr<AVFormatContext, FormatInput>> OpenDemuxer(FileReader* reader, const FormatReader& format) {
  const AVInputFormat* demuxer = av_find_input_format(format.demuxer);
  if (demuxer == nullptr) return ImageOpenError(static_cast<std::uint32_t>(AVERROR_DEMUXER_NOT_FOUND));
  AvioPtr io = NewFileIo(reader);
  if (!io) return ImageOpenError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return ImageOpenError(static_cast<std::uint32_t>(AVERROR(ENOMEM)));
  context->pb = io.get();
  context->io_open = RefuseNestedOpen;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  const int rc = avformat_open_input(&context, nullptr, demuxer, nullptr);  // frees context on failure
  if (rc < 0) return FfmpegError("capture.image_open", kOpenMessage, rc);
  std::unique_ptr<AVFormatContext, FormatInput> input(context);
  // The AVIOContext now lives as long as the demuxer: the caller frees it after closing.
  io.release();
  return input;
}

// A decoder of `codec` that refuses pictures above the side limit (setting `*too_large`, which must
// outlive it), with `parameters` when a demuxer gave some.
Result<std::unique_ptr<AVCodecContext, CodecContext>> OpenPictureDecoder(const AVCodec* codec,
                                                                        const AVCodecParameters* parameters,
                                                                        bool* too_large) {
  std::unique_ptr<AVCodecContext, CodecContext> decoder(avcodec_alloc_context3(codec));
  int rc = decoder ? 0 : AVERROR(ENOMEM);
  if (rc >= 0 && parameters != nullptr) rc = avcodec_parameters_to_context(decoder.get(), parameters);
  if (rc >= 0) {
    decoder->opaque = too_large;
    decoder->get_buffer2 = GuardedGetBuffer;
    // One thread, no frame threading: FFmpeg 5.1 warns of frame threading with our buffer
    // callback (and with it, when FFmpeg still read WebP, a WebP whose alpha failed to decode
    // ended the process on an assertion: decode.c, "frame->buf[0]"; the seed
    // vp8_frame_beside_canvas.webp of the image fuzz target).
    decoder->thread_count = 1;
    decoder->thread_type = 0;
    rc = avcodec_open2(decoder.get(), codec, nullptr);
  }
  if (rc < 0) return FfmpegError("capture.image_frame", kFrameMessage, rc);
  return decoder;
}

// Decodes the first picture of the first stream (an icon's first picture) with the format's own
// decoder.
Result<std::unique_ptr<AVFrame, Frame>> DecodeFirstPicture(AVFormatContext* input, const FormatReader& format) {
  constexpr int stream_index = 0;
  if (input->nb_streams == 0) return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_STREAM_NOT_FOUND);
  const AVCodecParameters* parameters = input->streams[stream_index]->codecpar;
  if (!Reads(format, parameters->codec_id)) {
    return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_DECODER_NOT_FOUND);
  }
  if (parameters->width > static_cast<int>(kImageMaxSide) ||
      parameters->height > static_cast<int>(kImageMaxSide)) {
    return ImageTooLargeError();
  }
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_DECODER_NOT_FOUND);
  bool too_large = false;
  QUARNELO_ASSIGN_OR_RETURN(auto decoder, OpenPictureDecoder(codec, parameters, &too_large));

  std::unique_ptr<AVPacket, Packet> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, Frame> frame(av_frame_alloc());
  if (!packet || !frame) return FfmpegError("capture.image_frame", kFrameMessage, AVERROR(ENOMEM));
  int rc = 0;
  for (int packets = 0; packets < kMaxPacketsBeforePicture; ++packets) {
    rc = av_read_frame(input, packet.get());
    if (rc < 0) {
      avcodec_send_packet(decoder.get(), nullptr);  // drain what the decoder holds
    } else if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    } else {
      rc = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (too_large) return ImageTooLargeError();
    }
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (too_large) return ImageTooLargeError();
    if (received == 0) return frame;
    if (rc < 0 || received != AVERROR(EAGAIN)) {
      return FfmpegError("capture.image_frame", kFrameMessage, received != AVERROR(EAGAIN) ? received : rc);
    }
  }
  return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_INVALIDDATA);
}

// Decodes the BMP file held in `bitmap` with FFmpeg's BMP decoder alone, no demuxer.
Result<std::unique_ptr<AVFrame, Frame>> DecodeBitmap(const std::vector<std::uint8_t>& bitmap) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_BMP);
  if (codec == nullptr) return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_DECODER_NOT_FOUND);
  if (bitmap.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return FfmpegError("capture.image_frame", kFrameMessage, AVERROR_INVALIDDATA);
  }
  bool too_large = false;
  QUARNELO_ASSIGN_OR_RETURN(auto decoder, OpenPictureDecoder(codec, nullptr, &too_large));
  std::unique_ptr<AVPacket, Packet> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, Frame> frame(av_frame_alloc());
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(bitmap.size())) < 0) {
    return FfmpegError("capture.image_frame", kFrameMessage, AVERROR(ENOMEM));
  }
  std::memcpy(packet->data, bitmap.data(), bitmap.size());
  int rc = avcodec_send_packet(decoder.get(), packet.get());
  if (rc >= 0) rc = avcodec_send_packet(decoder.get(), nullptr);
  if (rc >= 0) rc = avcodec_receive_frame(decoder.get(), frame.get());
  if (too_large) return ImageTooLargeError();
  if (rc < 0) return FfmpegError("capture.image_frame", kFrameMessage, rc);
  return frame;
}

// About how many bytes of BGRA rows a band converted at a time holds. Bands start at multiples of
// 16 rows, where libswscale's ordered dither (of deeper samples) starts over, so each band's pixels
// are those of the whole picture converted at once.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;
constexpr std::uint32_t kBandRowsMultiple = 16;

std::uint32_t BandRows(std::uint32_t width) {
  const std::size_t rows = kBandBytes / BgraConversionStride(width) / kBandRowsMultiple * kBandRowsMultiple;
  return static_cast<std::uint32_t>(std::max<std::size_t>(rows, kBandRowsMultiple));
}

// A scaler converting `rows` rows of `format` at their own size to BGRA. At the picture's own size,
// bilinear changes only how subsampled chroma is upsampled: point sampling took the chroma of a
// neighbouring row or column at odd sizes. A JPEG's chroma is widened before (capture/image_jpeg.h);
// what else arrives subsampled (a JPEG of 12-bit samples) is interpolated so.
std::unique_ptr<SwsContext, Scaler> MakeScaler(AVPixelFormat format, int width, int rows, AVColorRange range) {
  std::unique_ptr<SwsContext, Scaler> scaler(
      sws_getContext(width, rows, format, width, rows, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return scaler;
  // libswscale takes YUV as limited range unless told: JPEG's YCCK (and any full-range picture
  // in a format without a "J" twin) came out with wrong levels.
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  const bool yuv = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0;
  if (range == AVCOL_RANGE_JPEG && yuv) {
    const int* matrix = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scaler.get(), matrix, 1, matrix, 1, 0, 1 << 16, 1 << 16);
  }
  return scaler;
}

Error ConvertError() { return Error("capture.image_convert", "That image could not be converted to a drawable format"); }

// Converts `frame` (its chroma widened by `chroma` when given) into `picture`, straight BGRA, a
// band of rows at a time through a padded scratch of one band (libswscale writes 16 pixels at a
// time: capture/bgra_conversion.h). A format still subsampled down (a JPEG of 12-bit samples) is
// converted whole, through a scratch of the whole picture, since its rows need their neighbours.
Status ConvertInto(const AVFrame& frame, JpegChroma* chroma, std::uint32_t band_rows, platform::Texture& picture) {
  const AVPixelFormat format = chroma != nullptr ? chroma->format() : static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  const std::uint32_t width = picture.width(), height = picture.height();
  std::vector<std::uint8_t> scratch;
  if (descriptor == nullptr || descriptor->log2_chroma_h != 0) band_rows = height;
  const int planes = descriptor != nullptr ? av_pix_fmt_count_planes(format) : 0;
  std::unique_ptr<SwsContext, Scaler> scalers[2];  // for whole bands, and the last when shorter
  for (std::uint32_t y = 0; y < height; y += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height - y);
    auto& scaler = scalers[rows == band_rows ? 0 : 1];
    if (!scaler) scaler = MakeScaler(format, frame.width, static_cast<int>(rows), frame.color_range);
    if (!scaler) return ConvertError();
    ScalerInput input;
    const std::uint8_t* band_planes[4] = {};
    if (chroma != nullptr) {
      input = chroma->Rows(y, rows);
    } else {
      // Each plane from the band's first row; a palette (no plane of rows) as it is.
      for (int p = 0; p < 4; ++p) {
        band_planes[p] = p < planes && frame.data[p] != nullptr
                             ? frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p]
                             : frame.data[p];
      }
      input = {band_planes, frame.linesize, static_cast<int>(rows)};
    }
    const int failed = ConvertToBgra(scaler.get(), input, width, rows, picture.row(y), picture.stride(), scratch);
    if (failed != 0) return FfmpegError("capture.image_pixels", "That image could not be read", failed);
  }
  return {};
}

// True when FFmpeg refused to decode a picture for its size: a side above the limit. FFmpeg's
// message prints a negative side as a number of 2^31 or more ("Picture size 24x4294967272 is
// invalid" for a height of -24): such a side is no size at all, and not "too large".
bool RefusedForSize(const RefusedPictureSizeWatch& watch) {
  const auto large = [](std::uint32_t side) {
    return side > kImageMaxSide && side <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  };
  const auto refused = watch.refused();
  return refused && (large(refused->width) || large(refused->height));
}

// What a picture FFmpeg decodes is drawn into.
struct Destination {
  ImageFormat format;
  std::optional<JpegSampling> sampling;  // a JPEG's, as its start of frame declares
  const PictureAllocator* allocate;
};

// The picture `decode` gives, straight BGRA, in memory from `to.allocate`; a JPEG's chroma widened
// as libjpeg widens it.
template <typename Decode>
Result<Picture> DecodeToPicture(const Destination& to, Decode decode) {
  // Pictures whose size the header does not tell are judged by the size their decoder refuses.
  RefusedPictureSizeWatch watch;
  auto decoded = decode();
  if (decoded.failed()) {
    if (RefusedForSize(watch)) return ImageTooLargeError();
    return std::move(decoded).error();
  }
  const AVFrame& frame = **decoded;
  if (frame.width <= 0 || frame.height <= 0) return Error("capture.image_size", "That image reports no size");
  if (frame.width > static_cast<int>(kImageMaxSide) || frame.height > static_cast<int>(kImageMaxSide)) {
    return ImageTooLargeError();
  }
  const auto width = static_cast<std::uint32_t>(frame.width), height = static_cast<std::uint32_t>(frame.height);
  const std::uint32_t band_rows = BandRows(width);
  std::unique_ptr<JpegChroma> chroma;
  if (to.format == ImageFormat::kJpeg) chroma = JpegChroma::Create(frame, to.sampling, band_rows);
  QUARNELO_ASSIGN_OR_RETURN(Picture picture, AllocatePicture(*to.allocate, width, height));
  QUARNELO_TRY(ConvertInto(frame, chroma.get(), band_rows, *picture));
  return picture;
}

// The first picture of a format FFmpeg reads, straight BGRA.
Result<Picture> DecodeWithFfmpeg(FileReader& reader, const FormatReader& format, const Destination& to) {
  QUARNELO_ASSIGN_OR_RETURN(auto input, OpenDemuxer(&reader, format));
  // The demuxer does not own its custom AVIOContext; free it after the demuxer is closed.
  AvioPtr io(input->pb);
  auto result = DecodeToPicture(to, [&] { return DecodeFirstPicture(input.get(), format); });
  input.reset();
  return result;
}

// An icon's first picture, straight BGRA, through its transparency mask.
Result<Picture> DecodeIcon(FileReader& reader, const FormatReader& format, const Destination& to) {
  const auto size = static_cast<std::uint64_t>(reader.size);
  Result<Picture> picture = [&]() -> Result<Picture> {
    if (const auto bitmap = TopDownIconBitmap(reader.fd, size)) {
      return DecodeToPicture(to, [&] { return DecodeBitmap(*bitmap); });
    }
    return DecodeWithFfmpeg(reader, format, to);
  }();
  if (picture.ok()) ApplyIconMask(reader.fd, **picture);
  return picture;
}

}  // namespace

std::size_t ReadFileAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length && offset + done <= static_cast<std::uint64_t>(INT64_MAX)) {
    const ssize_t n = platform::RetryEintr(
        [&] { return ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done)); });
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void Premultiply(platform::Texture& picture) {
  std::uint8_t* const bgra = picture.data();
  const std::size_t bytes = picture.size_bytes();
  for (std::size_t i = 0; i < bytes; i += 4) {
    const unsigned a = bgra[i + 3];
    if (a == 255) continue;
    // Transparent black stays untouched: the pages of a canvas no row reached cost nothing.
    if (a == 0 && bgra[i] == 0 && bgra[i + 1] == 0 && bgra[i + 2] == 0) continue;
    for (std::size_t c = 0; c < 3; ++c) bgra[i + c] = static_cast<std::uint8_t>((bgra[i + c] * a + 127) / 255);
  }
}

Result<Picture> AllocatePicture(const PictureAllocator& allocate, std::uint32_t width, std::uint32_t height) {
  if (allocate) return allocate(width, height);
  return platform::Texture::Create(platform::TextureFormat::kBgra8, width, height, "capture.image_pixels",
                                   "That image could not be read");
}

Error ImageOpenError(std::uint32_t code) { return Error("capture.image_open", std::string(kOpenMessage), code); }
Error ImageFrameError(std::uint32_t code, std::string_view reason) {
  if (reason.empty()) return Error("capture.image_frame", std::string(kFrameMessage), code);
  return Error("capture.image_frame", std::string(kFrameMessage) + ": " + MakeValidUtf8(reason), code);
}
Error ImageTooLargeError() { return Error("capture.image_too_large", std::string(kTooLargeMessage)); }

Result<OpenedImage> OpenImage(const std::string& path) {
  InstallFfmpegLogging();
  OpenedImage image;
  std::int64_t size = 0;
  QUARNELO_ASSIGN_OR_RETURN(image.fd, OpenImageFile(path, &size));
  image.size = static_cast<std::uint64_t>(size);
  FileReader reader;
  reader.fd = image.fd.get();
  reader.size = size;
  QUARNELO_ASSIGN_OR_RETURN(image.header, ReadHeader(reader));
  if (ExceedsSide(image.header.size)) return ImageTooLargeError();
  return image;
}

namespace {

Result<Picture> DecodeOpened(const OpenedImage& opened, const PictureAllocator& allocate) {
  InstallFfmpegLogging();
  FileReader reader;
  reader.fd = opened.fd.get();
  reader.size = static_cast<std::int64_t>(opened.size);
  const ImageHeader& header = opened.header;
  if (header.format == ImageFormat::kTiff) return ReadTiff(reader.fd, opened.size, allocate);
  if (header.format == ImageFormat::kWebP) return ReadStillWebP(reader.fd, opened.size, allocate);
  if (header.format == ImageFormat::kAnimatedWebP) return ReadAnimatedWebP(reader.fd, opened.size, allocate);
  const FormatReader* format = ReaderOf(header.format);
  if (format == nullptr) std::abort();  // every other format has its row
  Destination to{header.format, std::nullopt, &allocate};
  if (header.format == ImageFormat::kJpeg) {
    to.sampling = ReadJpegSampling([fd = reader.fd](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
      return ReadFileAt(fd, offset, out, length);
    });
  }
  QUARNELO_ASSIGN_OR_RETURN(Picture picture, header.format == ImageFormat::kIco ? DecodeIcon(reader, *format, to)
                                                                               : DecodeWithFfmpeg(reader, *format, to));
  if (header.format == ImageFormat::kBmp) ApplyBitmapFields(reader.fd, *picture);
  Premultiply(*picture);
  return picture;
}

}  // namespace

Result<DecodedImage> DecodeImageFile(const std::string& path) {
  QUARNELO_ASSIGN_OR_RETURN(const OpenedImage opened, OpenImage(path));
  QUARNELO_ASSIGN_OR_RETURN(Picture picture, DecodeOpened(opened, {}));
  DecodedImage image;
  image.width = picture->width();
  image.height = picture->height();
  image.texture = std::move(picture);
  return image;
}

Result<std::unique_ptr<platform::Texture>> DecodeOpenedImage(const OpenedImage& image,
                                                             const PictureAllocator& allocate) {
  return DecodeOpened(image, allocate);
}

}  // namespace quarnelo::capture
