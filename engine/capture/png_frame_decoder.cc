#include "capture/png_frame_decoder.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "capture/bgra_conversion.h"
#include "capture/ffmpeg_log.h"

namespace quarnelo::capture {

// Refuses oversized pictures before the decoder allocates them.
int GuardedGetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* guard = static_cast<PngFrameDecoder::SizeGuard*>(context->opaque);
  if (static_cast<std::uint32_t>(frame->width) > guard->max_side ||
      static_cast<std::uint32_t>(frame->height) > guard->max_side) {
    guard->too_large = true;
    return AVERROR(ERANGE);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

namespace {

Error FrameError(int averror) {
  return Error("capture.browser_frame", "The browser's picture could not be decoded", static_cast<std::uint32_t>(averror));
}

}  // namespace

PngFrameDecoder::~PngFrameDecoder() {
  avcodec_free_context(&codec_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  sws_freeContext(scaler_);
}

Status PngFrameDecoder::Open() {
  InstallFfmpegLogging();
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (packet_ == nullptr || frame_ == nullptr) return FrameError(AVERROR(ENOMEM));
  return {};
}

// FFmpeg's PNG decoder (5.1) keeps the row it predicts a picture's first row from across
// pictures of the same row size, so a later picture filtered against "the row above" on its
// first row came out offset by the previous picture's last row (a page after a white one stayed
// nearly white). Each picture therefore gets a decoder of its own.
Status PngFrameDecoder::OpenCodec() {
  avcodec_free_context(&codec_);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return FrameError(AVERROR_DECODER_NOT_FOUND);
  codec_ = avcodec_alloc_context3(codec);
  if (codec_ == nullptr) return FrameError(AVERROR(ENOMEM));
  codec_->opaque = &guard_;
  codec_->get_buffer2 = GuardedGetBuffer;
  // One thread, and no frame threading asked for: with a buffer callback of our own FFmpeg warns
  // of that at every open, which is every picture.
  codec_->thread_count = 1;
  codec_->thread_type = 0;
  if (int rc = avcodec_open2(codec_, codec, nullptr); rc < 0) {
    avcodec_free_context(&codec_);
    return FrameError(rc);
  }
  return {};
}

Status PngFrameDecoder::Decode(std::span<const std::uint8_t> png, BgraPicture* out) {
  if (frame_ == nullptr) QUARNELO_TRY(Open());
  if (png.empty() || png.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return FrameError(AVERROR_INVALIDDATA);
  }
  QUARNELO_TRY(OpenCodec());
  if (int rc = av_new_packet(packet_, static_cast<int>(png.size())); rc < 0) return FrameError(rc);
  std::memcpy(packet_->data, png.data(), png.size());
  guard_.too_large = false;
  int rc = avcodec_send_packet(codec_, packet_);
  av_packet_unref(packet_);
  if (rc >= 0) rc = avcodec_receive_frame(codec_, frame_);
  if (guard_.too_large) rc = AVERROR(ERANGE);
  if (rc < 0) return FrameError(rc);
  const int width = frame_->width;
  const int height = frame_->height;
  scaler_ = sws_getCachedContext(scaler_, width, height, static_cast<AVPixelFormat>(frame_->format), width,
                                 height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr || width <= 0 || height <= 0) {
    av_frame_unref(frame_);
    return FrameError(0);
  }
  out->width = static_cast<std::uint32_t>(width);
  out->height = static_cast<std::uint32_t>(height);
  const int failed = ConvertToPackedBgra(scaler_, {frame_->data, frame_->linesize, height}, out->width,
                                         out->height, out->pixels);
  av_frame_unref(frame_);
  if (failed != 0) return FrameError(failed);
  return {};
}

}  // namespace quarnelo::capture
