/*
 * Opens a media file through FFmpeg and hands out its decoded pictures as packed BGRA and its
 * sound as interleaved stereo floats, one sample per call. Opening probes the container, sets up
 * the video decoder and then, if wanted, the audio decoder; a failure with sound leaves the file
 * playing silently. Next() then drains one decoder until it wants more input, reads the next
 * packet, and at the end of the file flushes both decoders. The demuxer, decoders, converters and
 * loop position live in one State, which SeekToStart() puts back so that reading can begin again.
 * Nothing here locks, so calls on one reader must not overlap.
 */
#include "capture/media_reader.h"

#include <array>
#include <limits>
#include <string_view>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "capture/bgra_conversion.h"
#include "capture/ffmpeg_file.h"
#include "capture/ffmpeg_log.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kOpenMessage =
    "That file could not be opened. It may have been moved, or need a codec this machine does not have";
constexpr std::string_view kNoVideoMessage = "That file has no video track this machine can read";
// Samples per second for each channel of the sound handed out; ConvertSound resamples whatever
// rate the file has to this one.
constexpr int kSoundRate = 48000;

// FFmpeg's codes are negative, so the cast wraps them: -12 is carried as 4294967284, and casting
// back to int restores it.
Error FfmpegError(std::string_view code, std::string_view message, int averror) {
  return Error(std::string(code), std::string(message), static_cast<std::uint32_t>(averror));
}

// Demuxers that read lists naming other files or addresses, or file patterns.
bool IsRefusedFormat(const AVInputFormat* format) {
  // Whole names are compared, so a longer name that merely begins with one of these is let
  // through.
  static constexpr std::array<std::string_view, 5> kRefused = {"hls", "dash", "concat", "imf", "image2"};
  // FFmpeg gives one demuxer several names joined by commas. For "mov,mp4" the first pass compares
  // "mov" and drops four characters, the second compares "mp4", finds no comma and stops.
  std::string_view names = format->name;
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    for (const std::string_view refused : kRefused) {
      if (name == refused) return true;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return false;
}

// Frees whatever is left in the dictionary when it goes out of scope. FFmpeg's open calls take out
// the options they used and leave the rest for the caller to free.
struct Dictionary {
  AVDictionary* entries = nullptr;
  ~Dictionary() { av_dict_free(&entries); }
};

// VP8 and VP9 keep their alpha in a side channel that only libvpx's decoders read.
const AVCodec* VideoDecoderFor(const AVStream& stream, bool keep_alpha) {
  // An FFmpeg built without libvpx still gets a decoder through the last line, but the picture
  // then comes without its alpha. The result is null when no decoder exists for the codec, which
  // OpenVideo checks.
  const AVCodecID id = stream.codecpar->codec_id;
  const AVDictionaryEntry* alpha = av_dict_get(stream.metadata, "alpha_mode", nullptr, 0);
  if (keep_alpha && alpha != nullptr && std::string_view(alpha->value) == "1") {
    const char* name = id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : id == AV_CODEC_ID_VP8 ? "libvpx" : nullptr;
    if (name != nullptr) {
      if (const AVCodec* codec = avcodec_find_decoder_by_name(name)) return codec;
    }
  }
  return avcodec_find_decoder(id);
}

// The stream's matrix for libswscale; unspecified ones follow the picture height.
int ColourMatrix(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    // A 1280x720 frame with no matrix given is read as BT.709, a 640x480 one as BT.601.
    default: return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

}  // namespace

// What one open file needs. The raw pointers between members (`file` used by `io`, `io` by the
// demuxer, `receiving` into `video` or `audio`) mean a State must stay at one address, so it is
// held by unique_ptr and not moved.
struct MediaReader::State {
  struct Decoder {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    int stream_index = -1;
    bool flushed = false;  // the end was signalled to it
  };

  // Holds a plain copy of the descriptor and the file's size; `fd` below owns the descriptor and
  // closes it.
  FileReader file;
  platform::UniqueFd fd;
  std::unique_ptr<AVFormatContext, FormatInputDeleter> input;
  AvioPtr io;  // freed after the demuxer (declared after `input`, destroyed before it: see ~State)
  Decoder video, audio;
  std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
  std::unique_ptr<SwsContext, ScalerDeleter> scaler;
  std::unique_ptr<SwrContext, ResamplerDeleter> resampler;
  bool keep_alpha = false;
  // The size the container declared at opening. Pictures are scaled to it, so the output size
  // stays the same even if the stream changes size midway.
  std::uint32_t width = 0, height = 0;
  double fps = 0;
  std::uint32_t duration_ms = 0;
  Decoder* receiving = nullptr;  // the decoder that may hold more frames
  bool at_end = false;           // the demuxer has no more packets
  int refused = 0;               // packets or frames refused in a row
  // Shared by both streams: a frame that carries no timestamp is given the one of the frame
  // delivered before it.
  std::int64_t last_timestamp_us = 0;

  // The demuxer holds a bare pointer to `io`, so it has to be closed first. Default destruction
  // runs against declaration order and would free `io` while the demuxer still pointed at it.
  // Members that were never set are null and resetting them does nothing, so a half-opened State
  // is handled too.
  ~State() {
    video.context.reset();
    audio.context.reset();
    input.reset();
    io.reset();
  }

  Status OpenInput(const std::string& path);
  Status OpenVideo(bool keep_alpha);
  void OpenAudio();
  Result<MediaSample> Deliver(Decoder& decoder, std::vector<std::uint8_t>& picture, std::vector<float>& sound);
  bool ConvertPicture(std::vector<std::uint8_t>& picture);
  bool ConvertSound(std::vector<float>& sound);
  // Streams other than the two chosen ones give null, and Next() drops their packets. Video needs
  // no check of its context because Open() fails without one.
  Decoder* DecoderOf(int stream_index) {
    if (stream_index == video.stream_index) return &video;
    if (audio.context && stream_index == audio.stream_index) return &audio;
    return nullptr;
  }
};

Status MediaReader::State::OpenInput(const std::string& path) {
  QUARNELO_ASSIGN_OR_RETURN(fd, OpenRegularFile(path, "capture.media_open", kOpenMessage, &file.size));
  file.fd = fd.get();
  io = NewFileIo(&file);
  if (!io) return FfmpegError("capture.media_open", kOpenMessage, AVERROR(ENOMEM));
  const AVInputFormat* format = nullptr;
  // The format is probed separately, before a demuxer is opened, so that a refused format is
  // turned away before its demuxer has parsed anything. The probe leaves `io` back at the start of
  // the data for the real open.
  int rc = av_probe_input_buffer2(io.get(), &format, "", nullptr, 0, 0);
  if (rc < 0) return FfmpegError("capture.media_open", kOpenMessage, rc);
  if (format == nullptr) return FfmpegError("capture.media_open", kOpenMessage, AVERROR_INVALIDDATA);
  if (IsRefusedFormat(format)) return Win32Error(EPERM, "capture.media_open", std::string(kOpenMessage));
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return FfmpegError("capture.media_open", kOpenMessage, AVERROR(ENOMEM));
  context->pb = io.get();
  // Demuxers open further files through this callback, so replacing it covers formats that
  // IsRefusedFormat does not list. The custom-IO flag below tells FFmpeg that `pb` belongs to the
  // caller and must not be closed with the demuxer.
  context->io_open = RefuseNestedOpen;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  Dictionary options;
  av_dict_set(&options.entries, "protocol_whitelist", "file", 0);
  rc = avformat_open_input(&context, nullptr, format, &options.entries);  // frees context on failure
  if (rc < 0) return FfmpegError("capture.media_open", kOpenMessage, rc);
  // Ownership is taken only now, because a failed open has already freed the context and a smart
  // pointer holding it would free it twice.
  input.reset(context);

  // Probing decodes a few pictures: none may be larger than the limit.
  std::vector<AVDictionary*> stream_options(input->nb_streams, nullptr);
  // FFmpeg expects one dictionary for each stream known before the call, so the array is sized
  // from `nb_streams` first. The call leaves unused options behind, so the dictionaries are freed
  // before `rc` is checked, on failure as well as success.
  for (AVDictionary*& entry : stream_options) av_dict_set_int(&entry, "max_pixels", kMediaMaxPixels, 0);
  rc = avformat_find_stream_info(input.get(), stream_options.empty() ? nullptr : stream_options.data());
  for (AVDictionary*& entry : stream_options) av_dict_free(&entry);
  if (rc < 0) return FfmpegError("capture.media_open", kOpenMessage, rc);
  return {};
}

Status MediaReader::State::OpenVideo(bool keep) {
  keep_alpha = keep;
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return FfmpegError("capture.media_no_video", kNoVideoMessage, index);
  const AVStream& stream = *input->streams[index];
  const AVCodecParameters& parameters = *stream.codecpar;
  if (parameters.width <= 0 || parameters.height <= 0) {
    return Error("capture.media_size", "That video reports no size");
  }
  // The size is checked here from the container's header; `max_pixels` below also holds the
  // decoder to a limit if the coded stream declares a different size.
  if (parameters.width > static_cast<int>(kMediaMaxSide) || parameters.height > static_cast<int>(kMediaMaxSide)) {
    return Error("capture.media_too_large", "That video is larger than this can composite");
  }
  const AVCodec* codec = VideoDecoderFor(stream, keep_alpha);
  if (codec == nullptr) return FfmpegError("capture.media_no_video", kNoVideoMessage, AVERROR_DECODER_NOT_FOUND);
  video.context.reset(avcodec_alloc_context3(codec));
  // One `rc` carries the outcome of three steps: allocating the context, copying the parameters
  // and opening the codec. A failure in any of them skips what follows and ends in the single
  // check below.
  int rc = video.context ? avcodec_parameters_to_context(video.context.get(), &parameters) : AVERROR(ENOMEM);
  if (rc >= 0) {
    video.context->thread_count = 1;
    video.context->pkt_timebase = stream.time_base;
    Dictionary options;
    av_dict_set_int(&options.entries, "max_pixels", kMediaMaxPixels, 0);
    rc = avcodec_open2(video.context.get(), codec, &options.entries);
  }
  if (rc < 0) {
    video.context.reset();
    return FfmpegError("capture.media_format", "That video could not be converted to a drawable format", rc);
  }
  video.stream_index = index;
  width = static_cast<std::uint32_t>(parameters.width);
  height = static_cast<std::uint32_t>(parameters.height);
  // The average rate is preferred; a zero denominator means it is unknown, and the stream's base
  // rate is used instead. 30000/1001 becomes about 29.97, and 0 is reported when neither rate is
  // known.
  const AVRational rate = stream.avg_frame_rate.den != 0 ? stream.avg_frame_rate : stream.r_frame_rate;
  fps = rate.den != 0 ? av_q2d(rate) : 0.0;
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    // The container's duration is in microseconds: 12345678 gives 12345 ms. Longer than 32 bits of
    // milliseconds, about 49.7 days, is capped; an unknown duration leaves 0.
    const std::int64_t ms = input->duration / 1000;
    duration_ms = ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                 : static_cast<std::uint32_t>(ms);
  }
  return {};
}

// A file whose sound cannot be decoded plays without it.
void MediaReader::State::OpenAudio() {
  const AVCodec* codec = nullptr;
  // Passing the video stream makes FFmpeg prefer sound from the same programme, so OpenVideo must
  // have run before.
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, video.stream_index, &codec, 0);
  if (index < 0 || codec == nullptr) return;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), input->streams[index]->codecpar) < 0) return;
  context->thread_count = 1;
  context->pkt_timebase = input->streams[index]->time_base;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return;
  // Stored only once the decoder is open: a null `audio.context` is what has_audio(), DecoderOf()
  // and the loops over both decoders take to mean there is no sound.
  audio.context = std::move(context);
  audio.stream_index = index;
}

bool MediaReader::State::ConvertPicture(std::vector<std::uint8_t>& picture) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // The call reuses the scaler when size and format are unchanged, and otherwise frees it and
  // builds another. It takes over the old pointer, hence release(): keeping it in `scaler` would
  // lead to a double free.
  scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height, format, static_cast<int>(width),
                                    static_cast<int>(height), AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                    nullptr));
  if (!scaler) return false;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  const bool has_alpha = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  // Only non-RGB pictures need a matrix. It is set for each frame, since the scaler may be new and
  // a frame's matrix or range may differ from the last. The output is full range, with brightness
  // 0 and contrast and saturation at 1.0 in 16.16 fixed point.
  if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0) {
    const int* matrix = sws_getCoefficients(ColourMatrix(*frame));
    sws_setColorspaceDetails(scaler.get(), matrix, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  if (ConvertToPackedBgra(scaler.get(), {frame->data, frame->linesize, frame->height}, width, height, picture) != 0) {
    return false;
  }
  // Alpha was not asked for, so the fourth byte of each pixel, at offsets 3, 7, 11 and so on, is
  // made opaque.
  if (has_alpha && !keep_alpha) {
    for (std::size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
  }
  return true;
}

bool MediaReader::State::ConvertSound(std::vector<float>& sound) {
  // Built from the first frame's layout, format and rate, then kept, because it carries samples
  // over from one frame to the next. If setting it up fails it stays null, and the next sound
  // frame tries again.
  if (!resampler) {
    SwrContext* context = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_FLT, kSoundRate, &frame->ch_layout,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0) {
      return false;
    }
    resampler.reset(context);
    if (swr_init(context) < 0) {
      resampler.reset();
      return false;
    }
  }
  // An upper bound, in samples per channel, that includes what the resampler still holds. The
  // buffer is sized for it at two floats per sample and then cut to what was written: 1114 samples
  // leave 2228 floats. Zero samples is no failure and gives an empty buffer.
  const int capacity = swr_get_out_samples(resampler.get(), frame->nb_samples);
  if (capacity < 0) return false;
  sound.resize(std::size_t{2} * static_cast<std::size_t>(capacity));
  auto* out = reinterpret_cast<std::uint8_t*>(sound.data());
  const int got = swr_convert(resampler.get(), &out, capacity,
                              const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) return false;
  sound.resize(std::size_t{2} * static_cast<std::size_t>(got));
  return true;
}

Result<MediaSample> MediaReader::State::Deliver(Decoder& decoder, std::vector<std::uint8_t>& picture,
                                               std::vector<float>& sound) {
  MediaSample sample;
  const std::int64_t pts = frame->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) {
    // From the stream's own time base to microseconds: 45000 in units of 1/90000 s becomes 500000.
    last_timestamp_us = av_rescale_q(pts, input->streams[decoder.stream_index]->time_base, AVRational{1, 1000000});
  }
  sample.timestamp_us = last_timestamp_us;
  const bool is_video = &decoder == &video;
  sample.kind = is_video ? MediaSampleKind::kVideo : MediaSampleKind::kAudio;
  const bool converted = is_video ? ConvertPicture(picture) : ConvertSound(sound);
  // Released only after the conversion, which reads the frame's planes, and on failure too, so the
  // shared frame is empty for the next receive.
  av_frame_unref(frame.get());
  // A failed conversion does not end playback: the sample keeps its kind and time, and the empty
  // buffer shows that it has no content.
  if (!converted) {
    if (is_video) picture.clear();
    sound.clear();
  }
  return sample;
}

MediaReader::MediaReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is a complete type, as unique_ptr needs in order to delete it.
MediaReader::~MediaReader() = default;

// The order matters: OpenVideo needs the demuxer, and OpenAudio needs the video stream's index. An
// early return destroys the partly filled State, which closes what was opened.
Result<std::unique_ptr<MediaReader>> MediaReader::Open(const std::string& path, const MediaReaderOptions& options) {
  InstallFfmpegLogging();
  auto state = std::make_unique<State>();
  if (!state->packet || !state->frame) return FfmpegError("capture.media_open", kOpenMessage, AVERROR(ENOMEM));
  QUARNELO_TRY(state->OpenInput(path));
  QUARNELO_TRY(state->OpenVideo(options.keep_alpha));
  if (options.want_audio) state->OpenAudio();
  return std::unique_ptr<MediaReader>(new MediaReader(std::move(state)));
}

std::uint32_t MediaReader::width() const { return state_->width; }
std::uint32_t MediaReader::height() const { return state_->height; }
double MediaReader::file_fps() const { return state_->fps; }
std::uint32_t MediaReader::duration_ms() const { return state_->duration_ms; }
bool MediaReader::has_audio() const { return static_cast<bool>(state_->audio.context); }

// Fills only the buffer that matches the returned kind; after a successful picture, `sound` still
// holds what the caller left there, and a sound sample leaves `picture` alone. Once both decoders
// are empty it returns a default-constructed MediaSample, and does so on each further call until
// SeekToStart().
Result<MediaSample> MediaReader::Next(std::vector<std::uint8_t>& picture, std::vector<float>& sound) {
  State& s = *state_;
  for (;;) {
    // One packet can yield several frames, so the decoder is drained before another packet is
    // read. This also keeps room in it for the next send.
    if (s.receiving != nullptr) {
      State::Decoder& decoder = *s.receiving;
      const int rc = avcodec_receive_frame(decoder.context.get(), s.frame.get());
      if (rc == 0) {
        s.refused = 0;
        return s.Deliver(decoder, picture, sound);
      }
      s.receiving = nullptr;
      // EAGAIN means the decoder wants another packet and EOF that it is fully drained; neither
      // counts as a refusal. The count is shared by both decoders and returns to 0 with each
      // decoded frame, so only an unbroken run of failures ends reading.
      if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && ++s.refused >= kMediaMaxRefusedPackets) {
        return FfmpegError("capture.media_read", "The video could not be read any further", rc);
      }
      continue;
    }
    if (s.at_end) {
      // Signal the end to each decoder once and take what it still holds.
      for (State::Decoder* decoder : {&s.video, &s.audio}) {
        // The first pass flushes video and drains it through `receiving`; the next finds it
        // flushed and goes on to audio. A null packet is FFmpeg's signal that no more input
        // follows.
        if (!decoder->context || decoder->flushed) continue;
        decoder->flushed = true;
        avcodec_send_packet(decoder->context.get(), nullptr);
        s.receiving = decoder;
        break;
      }
      if (s.receiving != nullptr) continue;
      return MediaSample{};
    }
    const int rc = av_read_frame(s.input.get(), s.packet.get());
    if (rc == AVERROR_EOF) {
      s.at_end = true;
      continue;
    }
    // Unlike a packet the decoder refuses, a read error from the demuxer is returned at once.
    if (rc < 0) return FfmpegError("capture.media_read", "The video could not be read any further", rc);
    State::Decoder* decoder = s.DecoderOf(s.packet->stream_index);
    if (decoder == nullptr) {
      av_packet_unref(s.packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder->context.get(), s.packet.get());
    // The decoder keeps its own reference to the data it accepted, so the packet is released here
    // whether or not it was taken, ready for the next read.
    av_packet_unref(s.packet.get());
    // A packet the decoder refuses is dropped; the next one may decode again.
    if (sent < 0 && sent != AVERROR(EAGAIN) && ++s.refused >= kMediaMaxRefusedPackets) {
      return FfmpegError("capture.media_read", "The video could not be read any further", sent);
    }
    s.receiving = decoder;
  }
}

Status MediaReader::SeekToStart() {
  State& s = *state_;
  // Some files start at a time other than zero. The start is also the latest position allowed, so
  // the seek lands at or before it and skips no opening pictures; if that fails, the file is
  // rewound to byte 0.
  const std::int64_t start = s.input->start_time != AV_NOPTS_VALUE ? s.input->start_time : 0;
  int rc = avformat_seek_file(s.input.get(), -1, std::numeric_limits<std::int64_t>::min(), start, start, 0);
  if (rc < 0) rc = av_seek_frame(s.input.get(), -1, 0, AVSEEK_FLAG_BYTE);
  if (rc < 0) return FfmpegError("capture.media_seek", "That file could not be rewound", rc);
  for (State::Decoder* decoder : {&s.video, &s.audio}) {
    if (!decoder->context) continue;
    // A decoder that has been sent the end accepts no packets until it is flushed. Flushing also
    // drops frames left from the old position.
    avcodec_flush_buffers(decoder->context.get());
    decoder->flushed = false;
  }
  // Dropped so that samples it still holds from the old position do not run into the start;
  // ConvertSound builds another at the next sound frame.
  s.resampler.reset();
  s.receiving = nullptr;
  s.at_end = false;
  s.refused = 0;
  return {};
}

}  // namespace quarnelo::capture
