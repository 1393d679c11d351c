/*
 * Turns a fixed table of FFmpeg encoder names into the list of video encoders offered to clients.
 * EnumerateVideoEncoders first has FindCandidates look each name up in the linked FFmpeg, then
 * passes the rows to BuildEncoderCatalog with ProbeOpen as the hardware test. Listed entries get
 * an identifier hashed from their name, so it depends on the table's spelling and the namespace
 * bytes, not on the machine. Nothing is kept between calls apart from these constants.
 */
#include "output/encoder_catalog.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "capture/ffmpeg_log.h"
#include "core/crypto.h"
#include "core/logger.h"

namespace quarnelo::output {
namespace {

// The namespace of the catalog's identifiers: fixed forever, since clients store identifiers.
constexpr std::array<std::uint8_t, 16> kEncoderNamespace = {0x5b, 0x1e, 0x7c, 0x42, 0x93, 0xd0, 0x4f, 0x6a,
                                                            0xa1, 0x38, 0x2c, 0x95, 0x0e, 0x64, 0xb7, 0xd3};

// The name serves both the FFmpeg lookup and the identifier, so changing the spelling of a row
// changes the identifier clients have stored.
struct CatalogRow {
  std::uint32_t codec;
  const char* name;
  bool hardware;
};

// In the order the catalog lists them.
constexpr CatalogRow kCatalog[] = {
    {1, "h264_nvenc", true},   {1, "h264_vaapi", true}, {1, "h264_qsv", true},
    {1, "h264_v4l2m2m", true}, {2, "hevc_nvenc", true}, {2, "hevc_vaapi", true},
    {2, "hevc_qsv", true},     {2, "hevc_v4l2m2m", true}, {1, "libx264", false},
};

// A hardware pixel format needs a frames context on a device of the encoder's kind before the
// encoder opens; making that device is the real test of whether the hardware is there.
bool AttachHardwareFrames(const AVCodec* codec, AVCodecContext* context) {
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (config == nullptr) break;
    // ProbeOpen must have set `pix_fmt` before this point: an encoder can list several
    // configurations, and only one that takes a frames context in that very format fits what is
    // attached below.
    if (config->pix_fmt == context->pix_fmt &&
        (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) != 0) {
      type = config->device_type;
      break;
    }
  }
  if (type == AV_HWDEVICE_TYPE_NONE) return false;
  AVBufferRef* device = nullptr;
  // With a null name FFmpeg picks its default device of this type.
  if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0) return false;
  AVBufferRef* frames = av_hwframe_ctx_alloc(device);
  bool ok = false;
  if (frames != nullptr) {
    auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_context->format = context->pix_fmt;
    // `format` is the opaque hardware surface, `sw_format` the pixel layout inside it.
    frames_context->sw_format = AV_PIX_FMT_NV12;
    frames_context->width = context->width;
    frames_context->height = context->height;
    frames_context->initial_pool_size = 4;
    if (av_hwframe_ctx_init(frames) >= 0) {
      // The encoder context gets a reference of its own, so both local references can be dropped
      // below on success and failure alike.
      context->hw_frames_ctx = av_buffer_ref(frames);
      ok = context->hw_frames_ctx != nullptr;
    }
  }
  // Unreferencing a null buffer does nothing, which covers a failed frames allocation.
  av_buffer_unref(&frames);
  av_buffer_unref(&device);
  return ok;
}

// Opens the encoder with a small 640x360, 30 fps setup and closes it again without encoding a
// frame. A true answer means only that the open succeeded.
bool ProbeOpen(const EncoderCandidate& candidate) {
  const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name.c_str());
  if (codec == nullptr) return false;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return false;
  context->width = 640;
  context->height = 360;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  // The encoder's first listed format is tried; one that publishes no list gets NV12.
  context->pix_fmt = codec->pix_fmts != nullptr ? codec->pix_fmts[0] : AV_PIX_FMT_NV12;
  bool ok = true;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(context->pix_fmt);
  // Encoders whose format lies in system memory need no frames context and are judged by the open
  // alone.
  if (format != nullptr && (format->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
    ok = AttachHardwareFrames(codec, context);
  }
  ok = ok && avcodec_open2(context, codec, nullptr) >= 0;
  // Also releases the frames reference attached above.
  avcodec_free_context(&context);
  return ok;
}

// Absent encoders stay in the result with `present` false, which leaves all filtering to
// BuildEncoderCatalog.
std::vector<EncoderCandidate> FindCandidates() {
  std::vector<EncoderCandidate> candidates;
  for (const CatalogRow& row : kCatalog) {
    EncoderCandidate candidate{row.codec, row.name, {}, row.hardware, false};
    if (const AVCodec* codec = avcodec_find_encoder_by_name(row.name)) {
      candidate.present = true;
      if (codec->long_name != nullptr) candidate.long_name = codec->long_name;
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace

std::string_view VideoCodecName(std::uint32_t codec) {
  switch (codec) {
    case 1: return "H.264";
    case 2: return "HEVC";
    default: return "unspecified";
  }
}

// Hashes the 16 namespace bytes followed by the name and keeps the first 16 of the 20 digest
// bytes.
Result<std::string> NameBasedUuid(const std::array<std::uint8_t, 16>& name_space, std::string_view name) {
  Bytes input(name_space.begin(), name_space.end());
  input.insert(input.end(), name.begin(), name.end());
  Result<Sha1Digest> digest = Sha1(input);
  if (digest.failed()) return std::move(digest).error();
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest->begin(), 16, b.begin());
  // The high nibble becomes the version, 5: 0xA7 turns into 0x57.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  // The top two bits become binary 10, the RFC variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text);
}

std::string EncoderIdOf(std::string_view encoder_name) {
  Result<std::string> id = NameBasedUuid(kEncoderNamespace, encoder_name);
  return id.ok() ? std::move(id).value() : std::string();
}

std::vector<VideoEncoderInfo> BuildEncoderCatalog(std::span<const EncoderCandidate> candidates,
                                                  const std::function<bool(const EncoderCandidate&)>& probe) {
  std::vector<VideoEncoderInfo> list;
  for (const EncoderCandidate& candidate : candidates) {
    // The cheap checks come first because a probe may open a device.
    if (!candidate.present) continue;
    if (!candidate.hardware && candidate.codec == 2) continue;
    if (candidate.hardware && !probe(candidate)) continue;
    VideoEncoderInfo info;
    info.codec = candidate.codec;
    info.hardware = candidate.hardware;
    info.encoder_id = EncoderIdOf(candidate.name);
    info.display_name = candidate.long_name;
    if (info.display_name.empty()) {
      info.display_name = std::string(candidate.hardware ? "Hardware " : "Software ") +
                          std::string(VideoCodecName(candidate.codec)) + " encoder";
    }
    // An entry without an identifier could not be named by a client, so a failed digest drops it.
    if (info.encoder_id.empty()) continue;
    bool repeated = false;
    for (const VideoEncoderInfo& earlier : list) {
      repeated = repeated || (earlier.encoder_id == info.encoder_id && earlier.codec == info.codec);
    }
    if (!repeated) list.push_back(std::move(info));
  }
  return list;
}

Result<std::vector<VideoEncoderInfo>> EnumerateVideoEncoders() {
  capture::InstallFfmpegLogging();
  const std::vector<EncoderCandidate> candidates = FindCandidates();
  // Probes run one after another on the calling thread, so this call lasts as long as opening
  // every present hardware encoder.
  std::vector<VideoEncoderInfo> list = BuildEncoderCatalog(candidates, ProbeOpen);
  LogDebug("output.encoders", "encoders_enumerated", "Video encoders enumerated",
           {{"count", list.size()}});
  return list;
}

bool IsAudioEncoderAvailable() { return avcodec_find_encoder_by_name("aac") != nullptr; }

}  // namespace quarnelo::output
