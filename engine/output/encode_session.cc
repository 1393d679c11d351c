/*
 * Encodes pictures and audio blocks on one session thread and delivers the packets to an MP4 file
 * or to two sinks. WriteTexture and WriteAudio copy their input, queue a WorkItem and return; when
 * a limit is reached they refuse instead of waiting. ThreadMain takes items in order, and Process
 * converts or regroups them, feeds the encoders and drains their packets. State is shared through
 * one mutex, while the encoders and the muxer stay with the session thread once it runs. The first
 * failure is kept and refuses later writes, and Finalize ends the queue, joins the thread and
 * reports it.
 */
#include "output/encode_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "capture/ffmpeg_log.h"
#include "core/logger.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace quarnelo::output {
namespace {

// Times at the session's interface count 100 ns ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The pool bounds both memory and the video backlog: at 1920x1080 a BGRA frame takes 8,294,400
// bytes, so six take about 50 MB. When all six are in use, WriteTexture reports backpressure.
constexpr std::size_t kPoolLimit = 6;
// These frames are made in Create, so the first pictures need not pay for making them; the others
// are made on demand by WriteTexture.
constexpr std::size_t kPoolInitial = 2;
// The limit applies to each stream's waiting blocks: at 48,000 Hz it is 240,000 frames.
constexpr std::int64_t kAudioQueueSeconds = 5;
constexpr int kIoBufferBytes = 64 * 1024;

// Keeps the bits of a negative FFmpeg code in the unsigned number an Error carries: -22 becomes
// 0xFFFFFFEA.
std::uint32_t Pattern(int code) { return static_cast<std::uint32_t>(code); }

Error AvError(const char* code, const char* message, int averror) {
  return Error(code, message, Pattern(averror));
}

// The FFmpeg free functions that take the address of a pointer set it to null; here that is the
// deleter's own copy.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// One AAC stream: its encoder, the FIFO that regroups blocks into 1,024-frame frames, and the
// sample position of the FIFO's first frame.
struct AudioTrack {
  CodecContextPtr encoder;
  FifoPtr fifo;
  FramePtr frame;
  AVStream* stream = nullptr;  // file mode
  // Until the first block arrives `head_position` has no meaning; that block's time sets it.
  bool started = false;
  // Counted in samples at the encoder's rate. It advances by what is read out of the FIFO, so
  // adding the FIFO's size gives the position where the next block should begin.
  std::int64_t head_position = 0;
  // One vector per channel, kept between blocks so that their capacity is reused.
  std::vector<std::vector<float>> planes;  // deinterleaving scratch
};

// What the session thread is asked to do, in arrival order.
struct WorkItem {
  bool video = false;
  // The queued item holds the slot; Process gives it back to free_frames after the conversion.
  std::size_t slot = 0;  // video: pooled frame
  std::size_t stream = 0;  // audio
  std::int64_t time = 0;
  std::int64_t duration = 0;
  // Interleaved, and a copy of the caller's samples, so the caller's buffer is free once
  // WriteAudio returns.
  std::vector<float> samples;
};

// A picture's written time, kept until its packet comes out of the encoder.
struct PendingPicture {
  // In the encoder's time base, one unit per picture period, whereas `time` and `duration` keep
  // the caller's ticks without rounding.
  std::int64_t pts = 0;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

}  // namespace

// Everything a session owns. It lives on the heap and must keep its address, because the muxer's
// I/O context and the thread's function both hold a plain pointer to it. The groups below say
// which thread or lock each member belongs to.
struct EncodeSession::State {
  // Constant after Create:
  EncodeSessionConfig config;
  EncodedSampleSink video_sink;
  EncodedSampleSink audio_sink;
  bool has_device = false;
  bool file_mode = false;
  std::int64_t audio_queue_limit = 0;  // frames per stream

  // Session thread only (and Create/Finalize around it):
  CodecContextPtr video_encoder;
  SwsPtr converter;
  // The one YUV picture that each conversion writes into; the encoder may keep a reference to its
  // buffers after a send.
  FramePtr picture;
  // Shared by the video and audio drains, which works because both run on the session thread and
  // empty it before the next receive.
  PacketPtr packet;
  std::vector<AudioTrack> tracks;
  std::deque<PendingPicture> pending;
  // Starts at -1 so that a first picture with pts 0 is accepted as rising.
  std::int64_t last_pts = -1;
  platform::UniqueFd fd;
  AVFormatContext* muxer = nullptr;
  AVStream* video_stream = nullptr;
  bool header_written = false;
  int io_errno = 0;  // the file's first write error

  std::thread thread;
  // Atomic because BytesWritten reads it without the mutex while the session thread adds to it.
  std::atomic<std::uint64_t> bytes{0};

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex:
  std::deque<WorkItem> queue;
  // The pool. A slot's frame is made, then written, only by the writer that took the slot from
  // unmade_slots or free_frames, and read only by the session thread after it was queued; the
  // array never moves.
  std::array<std::unique_ptr<platform::Texture>, kPoolLimit> frames;
  // Slots that have no frame yet. A slot is in one of the two lists, held by a writer, or named by
  // a queued or running item.
  std::vector<std::size_t> unmade_slots;
  std::vector<std::size_t> free_frames;
  // Raised by WriteAudio when it queues a block and lowered by Process by the same amount when the
  // block is taken up.
  std::vector<std::int64_t> queued_audio;  // frames per stream
  // Once set, new writes are refused, but the session thread still works through what is queued.
  bool stopping = false;
  bool failed = false;
  Error failure;

  // Separate from `mutex` because Finalize holds it across the join, and the session thread needs
  // `mutex` to finish.
  std::mutex finalize_mutex;
  bool finalized = false;  // guarded by finalize_mutex

  ~State() { ReleaseMuxer(); }

  void ReleaseMuxer() {
    if (muxer == nullptr) return;
    if (muxer->pb != nullptr) {
      // The I/O buffer is freed through the context because libavformat may have replaced the one
      // allocated at opening. avformat_free_context does not free a custom `pb`, so both go first.
      av_freep(&muxer->pb->buffer);
      avio_context_free(&muxer->pb);
    }
    avformat_free_context(muxer);
    muxer = nullptr;
  }

  // Session thread: remembers the first failure, logs it and refuses later writes.
  void Fail(Error error) {
    {
      std::lock_guard lock(mutex);
      // Later errors are dropped, so Finalize reports the cause and not its consequences. The log
      // call below runs after the lock is released and does not hold up writers.
      if (failed) return;
      failed = true;
      failure = error;
    }
    LogWarn("output.encode", "encode_failed", "The encode session failed and refuses further input",
            {{"error", error.message}, {"error_code", error.code}, {"win32", error.win32}});
  }

  void ThreadMain();
  Status Process(WorkItem& item);
  Status EncodePicture(std::int64_t time, std::int64_t duration);
  Status DrainVideo();
  Status EncodeAudio(std::size_t stream, const std::vector<float>& samples, std::int64_t time);
  Status WriteSilence(AudioTrack& track, std::int64_t count);
  Status SendAudioFrames(AudioTrack& track, bool flush);
  Status DrainAudio(AudioTrack& track);
  Status WritePacket(AVStream* stream, AVRational codec_base);
  Status Drain();
};

namespace {

// ---- File output over our own descriptor ----

int WriteToFile(void* opaque, std::uint8_t* data, int size) {
  auto* state = static_cast<EncodeSession::State*>(opaque);
  int done = 0;
  // A write may take just part of the data, so the rest is tried again. An interrupted call is
  // repeated, and a result of 0 becomes EIO, since looping on it might not end.
  while (done < size) {
    const ssize_t n = ::write(state->fd.get(), data + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      // The first errno is kept apart because the error that libavformat returns later may not
      // name the cause, and may come from a different call.
      if (state->io_errno == 0) state->io_errno = error;
      return AVERROR(error);
    }
    done += static_cast<int>(n);
  }
  return size;
}

std::int64_t SeekInFile(void* opaque, std::int64_t offset, int whence) {
  auto* state = static_cast<EncodeSession::State*>(opaque);
  // With AVSEEK_SIZE libavformat asks for the file's size and expects the position to stay where
  // it is.
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat info{};
    if (::fstat(state->fd.get(), &info) != 0) return AVERROR(errno);
    return info.st_size;
  }
  // AVSEEK_FORCE is a libavformat flag that lseek does not know, so it is masked off. The MP4
  // muxer needs seeking to go back and fill in sizes after the media data.
  const off_t position = ::lseek(state->fd.get(), offset, whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

Status OpenOutputFile(EncodeSession::State& state) {
  const EncodeSessionConfig& config = state.config;
  // A given descriptor is duplicated, so the caller keeps its own and closing ours does not close
  // it. Otherwise the path must name no existing file: O_EXCL makes the open fail instead of
  // overwriting one, and O_NOFOLLOW refuses a symbolic link.
  const int fd = config.output_fd >= 0
                     ? ::fcntl(config.output_fd, F_DUPFD_CLOEXEC, 0)
                     : ::open(config.output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastWin32Error("output.file", "The recording file could not be created");
  state.fd = platform::UniqueFd(fd);
  const int made = avformat_alloc_output_context2(&state.muxer, nullptr, "mp4", nullptr);
  if (made < 0) return AvError("output.file", "The recording file could not be created", made);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  AVIOContext* io = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kIoBufferBytes, 1, &state, nullptr,
                                                           WriteToFile, SeekInFile);
  if (io == nullptr) {
    // Reached with a null buffer or with one that no context took over; av_free accepts both.
    av_free(buffer);
    return Error("output.file", "The recording file could not be created", ENOMEM);
  }
  state.muxer->pb = io;
  // Tells libavformat that `pb` is supplied by us, so it does not try to close it.
  state.muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  return {};
}

// ---- Encoders ----

Result<CodecContextPtr> OpenVideoEncoder(const EncodeSessionConfig& config, bool global_header) {
  const CodecParameters parameters = ResolveCodecParameters(config.settings, config.frames_per_second);
  const char* name = parameters.hevc ? "libx265" : "libx264";
  const char* message = "The video output type could not be built";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return AvError("output.video_type", message, AVERROR_ENCODER_NOT_FOUND);
  // 4:2:0 needs even sizes; refused here, since libx264 leaks its parameters when it refuses them.
  const bool even = config.width % 2 == 0 && config.height % 2 == 0;
  // For example 1920x1080 passes, while 1920x1081 is refused for its odd height. The upper bound
  // also keeps the casts to int below in range.
  if (config.width == 0 || config.height == 0 || !even || config.width > 16384 || config.height > 16384) {
    return AvError("output.video_type", message, AVERROR(EINVAL));
  }
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (context == nullptr) return AvError("output.video_type", message, AVERROR(ENOMEM));
  // A rate of 0 is treated as 1, so the time base below never gets a zero denominator.
  const int fps = static_cast<int>(std::clamp<std::uint32_t>(config.frames_per_second, 1, 1000));
  context->width = static_cast<int>(config.width);
  context->height = static_cast<int>(config.height);
  context->time_base = {1, fps};
  context->framerate = {fps, 1};
  context->sample_aspect_ratio = {1, 1};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // Equal largest and smallest distances, together with scenecut=0 below, ask for evenly spaced
  // keyframes: 2 seconds at 30 frames per second give one every 60 pictures.
  context->gop_size = static_cast<int>(parameters.keyint);
  context->keyint_min = static_cast<int>(parameters.keyint);
  // Without B-frames the packets leave in the order the pictures went in, which lets DrainVideo
  // match them against the front of `pending`.
  context->max_b_frames = 0;
  context->bit_rate = parameters.video_bit_rate;
  // Capping the peak at the target with a buffer of one second's bits holds the rate steady:
  // 6,000,000 bits per second get a 6,000,000-bit buffer.
  if (parameters.constant_rate) {
    context->rc_max_rate = parameters.video_bit_rate;
    context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(parameters.video_bit_rate, INT32_MAX));
  }
  // These tags must agree with the matrix and range set in MakeConverter, or players would show
  // wrong colours.
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  // MP4 keeps the codec headers in the stream's description, not in the packets. Without the flag,
  // which is the sink mode, they stay in the encoded stream.
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  // Turns off the lookahead that would hold pictures back before their packets appear.
  av_dict_set(&options, "tune", "zerolatency", 0);
  if (parameters.hevc) {
    av_dict_set(&options, "x265-params", "scenecut=0:bframes=0:log-level=error", 0);
  } else {
    av_dict_set(&options, "profile", "main", 0);
    av_dict_set(&options, "x264-params", "scenecut=0", 0);
  }
  const int opened = avcodec_open2(context.get(), codec, &options);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
  // and on failure alike.
  av_dict_free(&options);
  if (opened < 0) return AvError("output.video_type", message, opened);
  return context;
}

Result<CodecContextPtr> OpenAudioEncoder(const EncodeSessionConfig& config, bool global_header) {
  const char* message = "The audio output type could not be built";
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return AvError("output.audio_type", message, AVERROR_ENCODER_NOT_FOUND);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (context == nullptr) return AvError("output.audio_type", message, AVERROR(ENOMEM));
  // The AAC encoder takes one plane per channel, which is why EncodeAudio separates the
  // interleaved input.
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = static_cast<int>(std::min<std::uint32_t>(config.audio_sample_rate, INT32_MAX));
  av_channel_layout_default(&context->ch_layout, static_cast<int>(std::min<std::uint32_t>(config.audio_channels, 64)));
  context->bit_rate = ResolveCodecParameters(config.settings, config.frames_per_second).audio_bit_rate;
  context->profile = FF_PROFILE_AAC_LOW;
  // One unit per sample, so an audio pts is simply a sample position.
  context->time_base = {1, std::max(context->sample_rate, 1)};
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int opened = avcodec_open2(context.get(), codec, nullptr);
  if (opened < 0) return AvError("output.audio_type", message, opened);
  return context;
}

Status MakeAudioTrack(const EncodeSessionConfig& config, bool global_header, AudioTrack* track) {
  Result<CodecContextPtr> encoder = OpenAudioEncoder(config, global_header);
  if (encoder.failed()) return std::move(encoder).error();
  track->encoder = std::move(encoder).value();
  AVCodecContext* context = track->encoder.get();
  // frame_size is known only after the encoder has been opened. It is just the initial capacity:
  // av_audio_fifo_write enlarges the FIFO when a block needs more.
  track->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, context->ch_layout.nb_channels, context->frame_size));
  track->frame.reset(av_frame_alloc());
  if (track->fifo == nullptr || track->frame == nullptr) {
    return AvError("output.audio_type", "The audio output type could not be built", AVERROR(ENOMEM));
  }
  track->planes.resize(static_cast<std::size_t>(context->ch_layout.nb_channels));
  return {};
}

// Requires the opened video encoder, whose size it takes for both sides: pictures are converted in
// colour and subsampling but not scaled.
Status MakeConverter(EncodeSession::State& state) {
  const int width = state.video_encoder->width;
  const int height = state.video_encoder->height;
  state.converter.reset(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr));
  state.picture.reset(av_frame_alloc());
  state.packet.reset(av_packet_alloc());
  const char* message = "The video input type could not be built";
  if (state.converter == nullptr || state.picture == nullptr || state.packet == nullptr) {
    return AvError("output.video_type", message, AVERROR(ENOMEM));
  }
  // Full-range RGB in, BT.709 limited-range YUV out.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 1 and 0 after the matrices mean full range in and limited range out, so black 0 becomes
  // luma 16 and white 255 becomes 235. Brightness stays at 0, and 1 << 16 is a contrast and
  // saturation of 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(state.converter.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  state.picture->format = AV_PIX_FMT_YUV420P;
  state.picture->width = width;
  state.picture->height = height;
  state.picture->color_range = AVCOL_RANGE_MPEG;
  state.picture->colorspace = AVCOL_SPC_BT709;
  state.picture->color_primaries = AVCOL_PRI_BT709;
  state.picture->color_trc = AVCOL_TRC_BT709;
  // The format and size must be set before this call, which computes the planes from them.
  const int allocated = av_frame_get_buffer(state.picture.get(), 0);
  if (allocated < 0) return AvError("output.video_type", message, allocated);
  return {};
}

// The video becomes stream 0 and the audio tracks follow in track order. The encoders must be open
// already, since their codec headers are copied along with the other parameters.
Status AddStreams(EncodeSession::State& state) {
  const char* message = "The recording's streams could not be configured";
  auto add = [&](AVCodecContext* encoder, AVStream** out) -> Status {
    AVStream* stream = avformat_new_stream(state.muxer, nullptr);
    if (stream == nullptr) return AvError("output.file_streams", message, AVERROR(ENOMEM));
    const int copied = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (copied < 0) return AvError("output.file_streams", message, copied);
    // Only a wish: avformat_write_header may choose another time base, so WritePacket converts
    // each packet's times.
    stream->time_base = encoder->time_base;
    *out = stream;
    return {};
  };
  Status video = add(state.video_encoder.get(), &state.video_stream);
  if (video.failed()) return video;
  state.video_stream->avg_frame_rate = state.video_encoder->framerate;
  for (AudioTrack& track : state.tracks) {
    Status audio = add(track.encoder.get(), &track.stream);
    if (audio.failed()) return audio;
  }
  return {};
}

// Copies a picture into a pooled frame with stores that bypass the caches. The frame was last
// read by the session thread, maybe on another core; ordinary stores would first claim each of
// its cache lines, and at this size the frame leaves the caches before the session thread reads
// it again anyway.
void CopyToPooledFrame(std::uint8_t* target, const std::uint8_t* source, std::size_t bytes) {
  std::size_t done = 0;
#if defined(__x86_64__)
  // Streaming stores need a target aligned to 16 bytes, so single bytes are copied up to that
  // boundary; a target 8 bytes past one gets 8 of them. The source may have any alignment, as it
  // is read with unaligned loads.
  while (done < bytes && reinterpret_cast<std::uintptr_t>(target + done) % 16 != 0) {
    target[done] = source[done];
    ++done;
  }
  for (; done + 64 <= bytes; done += 64) {
    const auto* from = reinterpret_cast<const __m128i*>(source + done);
    auto* to = reinterpret_cast<__m128i*>(target + done);
    const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
    const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
  }
  _mm_sfence();  // the streamed stores reach memory before the frame is queued
#endif
  // Copies the tail of at most 63 bytes; on other processors `done` is still 0 and this copies
  // everything. With an aligned target, 1,000 bytes go as 15 blocks of 64 and a tail of 40.
  std::memcpy(target + done, source + done, bytes - done);
}

// Makes the frame of pool slot `slot` with every page mapped in one call: pages faulted in one by
// one during the first copy into it cost far more (on a virtual machine each fault may exit to
// the host), on the render thread.
Status MakePooledFrame(EncodeSession::State& state, std::size_t slot) {
  // Called without the mutex, by whoever holds the slot alone. The frame is stored only on
  // success, so after a failed creation the slot can go back to the unmade ones.
  Result<std::unique_ptr<platform::Texture>> frame =
      platform::Texture::Create(platform::TextureFormat::kBgra8, state.config.width, state.config.height,
                                "output.allocator", "The video sample allocator could not be initialised");
  if (frame.failed()) return std::move(frame).error();
  state.frames[slot] = std::move(frame).value();
  state.frames[slot]->PopulatePages();
  return {};
}

}  // namespace

// Turns user settings into encoder numbers, with 0 standing for a default. All zeros at 30 frames
// per second give 6,000,000 video bits, 160,000 audio bits and a keyframe every 2 * 30 = 60
// pictures. The clamps bound the results so that the encoders' narrower fields can hold them.
CodecParameters ResolveCodecParameters(const EncoderSettings& settings, std::uint32_t frames_per_second) {
  CodecParameters parameters;
  // Codec values other than 2 select H.264, just as rate control values other than 2 select
  // constant rate.
  parameters.hevc = settings.codec == 2;
  parameters.constant_rate = settings.rate_control != 2;
  const std::int64_t video_kbps = settings.bitrate_kbps == 0 ? 6000 : settings.bitrate_kbps;
  parameters.video_bit_rate = std::clamp<std::int64_t>(video_kbps, 1, 1'000'000) * 1000;
  const std::int64_t audio_kbps = settings.audio_bitrate_kbps == 0 ? 160 : settings.audio_bitrate_kbps;
  parameters.audio_bit_rate = std::clamp<std::int64_t>(audio_kbps, 16, 512) * 1000;
  const std::int64_t interval = settings.keyframe_interval_seconds == 0 ? 2 : settings.keyframe_interval_seconds;
  parameters.keyint = std::clamp<std::int64_t>(interval * std::max<std::int64_t>(frames_per_second, 1), 1,
                                               std::int64_t{1} << 30);
  return parameters;
}

// ---- Session thread ----

void EncodeSession::State::ThreadMain() {
  bool broken = false;
  for (;;) {
    WorkItem item;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return !queue.empty() || stopping; });
      // Leaving only on an empty queue means that everything accepted before Finalize is still
      // encoded. The lock ends with this block, so writers can queue during the encoding.
      if (queue.empty()) break;
      item = std::move(queue.front());
      queue.pop_front();
      broken = failed;
    }
    // After a failure the queue is still emptied, so pooled frames come back.
    Status status = broken ? Status() : Process(item);
    if (status.failed()) Fail(std::move(status).error());
  }
  {
    std::lock_guard lock(mutex);
    broken = failed;
  }
  // After a failure the encoders are not drained and no trailer is written.
  if (broken) return;
  Status drained = Drain();
  if (drained.failed()) Fail(std::move(drained).error());
}

// Handles one queued item on the session thread, without holding the mutex while it converts or
// encodes.
Status EncodeSession::State::Process(WorkItem& item) {
  if (!item.video) {
    {
      std::lock_guard lock(mutex);
      // The frames are credited back before encoding, so the limit covers waiting blocks and not
      // the one in work.
      queued_audio[item.stream] -= static_cast<std::int64_t>(item.samples.size() / config.audio_channels);
    }
    return EncodeAudio(item.stream, item.samples, item.time);
  }
  Status converted;
  // The encoder may still refer to the last picture's buffers. In that case the call gives
  // `picture` new ones, so the conversion below does not overwrite what is being encoded.
  const int made_writable = av_frame_make_writable(picture.get());
  if (made_writable < 0) {
    converted = AvError("output.write", "The video sample was refused", made_writable);
  } else {
    const std::uint8_t* source[1] = {frames[item.slot]->data()};
    const int source_stride[1] = {static_cast<int>(config.width * 4)};
    sws_scale(converter.get(), source, source_stride, 0, static_cast<int>(config.height), picture->data,
              picture->linesize);
  }
  {
    // The slot goes back as soon as its pixels are converted, before the slower encoding, and also
    // when the conversion could not be done; otherwise each such failure would shrink the pool.
    std::lock_guard lock(mutex);
    free_frames.push_back(item.slot);
  }
  if (converted.failed()) return converted;
  return EncodePicture(item.time, item.duration);
}

Status EncodeSession::State::EncodePicture(std::int64_t time, std::int64_t duration) {
  const AVRational base = video_encoder->time_base;
  // Rounds ticks to the nearest picture number: at 30 frames per second 333,333 ticks are 0.99999
  // periods and give 1.
  std::int64_t pts = av_rescale_q_rnd(time, {1, static_cast<int>(kTicksPerSecond)}, base, AV_ROUND_NEAR_INF);
  // Pictures closer than one period can round alike: times 0 and 100,000 at 30 frames per second
  // both give 0, and the second is moved to 1.
  if (pts <= last_pts) pts = last_pts + 1;  // the encoder needs rising times
  last_pts = pts;
  // Queued before the send because the packet may already come out in the DrainVideo call below.
  pending.push_back({pts, time, duration});
  picture->pts = pts;
  const int sent = avcodec_send_frame(video_encoder.get(), picture.get());
  if (sent < 0) return AvError("output.write", "The video sample was refused", sent);
  return DrainVideo();
}

// Hands every packet the video encoder has ready to the file or the video sink.
Status EncodeSession::State::DrainVideo() {
  for (;;) {
    const int received = avcodec_receive_packet(video_encoder.get(), packet.get());
    // EAGAIN means the encoder wants more input, EOF that it has been flushed; both end the loop
    // normally.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
    if (received < 0) return AvError("output.write", "The video sample was refused", received);
    bytes.fetch_add(static_cast<std::uint64_t>(packet->size), std::memory_order_relaxed);
    if (file_mode) {
      while (!pending.empty() && pending.front().pts <= packet->pts) pending.pop_front();
      // The muxer takes over the packet's data here, so this path needs no unref.
      Status written = WritePacket(video_stream, video_encoder->time_base);
      if (written.failed()) return written;
      continue;
    }
    while (!pending.empty() && pending.front().pts < packet->pts) pending.pop_front();
    EncodedSample sample;
    // A matched picture gets back the exact times it was written with, untouched by the rounding
    // to picture periods or the shift to a rising pts.
    if (!pending.empty() && pending.front().pts == packet->pts) {
      sample.time = pending.front().time;
      sample.duration = pending.front().duration;
      pending.pop_front();
    } else {
      // Without a match the time is rebuilt from the pts: 3 at 30 frames per second gives
      // 1,000,000 ticks.
      sample.time = av_rescale_q(packet->pts, video_encoder->time_base, {1, static_cast<int>(kTicksPerSecond)});
      sample.duration = av_rescale_q(packet->duration, video_encoder->time_base, {1, static_cast<int>(kTicksPerSecond)});
    }
    sample.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Points into the packet, so it is valid only until the sink returns and the packet is
    // released. The sink runs on the session thread, and a slow one delays the whole queue.
    sample.data = packet->data;
    sample.size = static_cast<std::uint32_t>(packet->size);
    if (video_sink) video_sink(sample);
    av_packet_unref(packet.get());
  }
}

Status EncodeSession::State::EncodeAudio(std::size_t stream, const std::vector<float>& samples, std::int64_t time) {
  AudioTrack& track = tracks[stream];
  const std::size_t channels = config.audio_channels;
  const std::size_t count = samples.size() / channels;
  // Converts ticks to a sample position: 200,000 ticks at 48,000 Hz are sample 960.
  const std::int64_t position = av_rescale(time, track.encoder->sample_rate, kTicksPerSecond);
  if (!track.started) {
    track.started = true;
    track.head_position = position;
  }
  // A refused block leaves a hole in the written times: silence fills it, so that the sound after
  // it keeps its time. Times counted in frames convert back exactly; a millisecond of slack keeps
  // times rounded otherwise from ever adding a click.
  const std::int64_t reached = track.head_position + av_audio_fifo_size(track.fifo.get());
  // At 48,000 Hz gaps of up to 48 frames are ignored. If the track has reached 480 and a block
  // begins at 960, 480 frames of silence go in first. A block that begins early is simply
  // appended.
  if (position - reached > track.encoder->sample_rate / 1000) {
    Status filled = WriteSilence(track, position - reached);
    if (filled.failed()) return filled;
  }
  // Large enough because Create refuses more than 64 channels.
  void* planes[64];
  for (std::size_t c = 0; c < channels; ++c) {
    track.planes[c].resize(count);
    // Interleaved L0 R0 L1 R1 becomes the planes L0 L1 and R0 R1.
    for (std::size_t i = 0; i < count; ++i) track.planes[c][i] = samples[i * channels + c];
    planes[c] = track.planes[c].data();
  }
  const int written = av_audio_fifo_write(track.fifo.get(), planes, static_cast<int>(count));
  if (written < static_cast<int>(count)) {
    return AvError("output.write", "The audio sample was refused", written < 0 ? written : AVERROR(ENOMEM));
  }
  return SendAudioFrames(track, false);
}

// Appends `count` frames of silence, an AAC frame's worth at a time, encoding as it goes.
Status EncodeSession::State::WriteSilence(AudioTrack& track, std::int64_t count) {
  const int step = track.encoder->frame_size;
  // Overwrites the scratch planes, which is harmless because EncodeAudio fills them with the block
  // only after this returns.
  for (std::vector<float>& plane : track.planes) plane.assign(static_cast<std::size_t>(step), 0.0f);
  void* planes[64];
  for (std::size_t c = 0; c < track.planes.size(); ++c) planes[c] = track.planes[c].data();
  while (count > 0) {
    const int take = static_cast<int>(std::min<std::int64_t>(count, step));
    const int written = av_audio_fifo_write(track.fifo.get(), planes, take);
    if (written < take) {
      return AvError("output.write", "The audio sample was refused", written < 0 ? written : AVERROR(ENOMEM));
    }
    count -= take;
    // Encoding within the loop keeps the FIFO short however long the gap is. Ten seconds at 48,000
    // Hz are 480,000 frames: 468 steps of 1,024 and a last one of 768.
    Status sent = SendAudioFrames(track, false);
    if (sent.failed()) return sent;
  }
  return {};
}

// Encodes every whole AAC frame the FIFO holds; with `flush`, the short remainder too.
Status EncodeSession::State::SendAudioFrames(AudioTrack& track, bool flush) {
  AVCodecContext* encoder = track.encoder.get();
  for (;;) {
    const int available = av_audio_fifo_size(track.fifo.get());
    // With 2,500 frames waiting, two full frames of 1,024 go out and 452 stay for the next block.
    // Only a flush sends those 452, since a short frame is acceptable only as the stream's last.
    if (available == 0 || (available < encoder->frame_size && !flush)) return {};
    const int take = std::min(available, encoder->frame_size);
    AVFrame* frame = track.frame.get();
    // Drops our reference to the previous buffers; the encoder keeps its own if it still needs
    // them, and new ones are allocated below.
    av_frame_unref(frame);
    frame->nb_samples = take;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    int result = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (result >= 0) result = av_frame_get_buffer(frame, 0);
    if (result >= 0) result = av_audio_fifo_read(track.fifo.get(), reinterpret_cast<void**>(frame->data), take);
    if (result >= 0) {
      // The frame is stamped with the FIFO's head before the head moves on, so consecutive frames
      // join without a gap.
      frame->pts = track.head_position;
      track.head_position += take;
      result = avcodec_send_frame(encoder, frame);
    }
    if (result < 0) return AvError("output.write", "The audio sample was refused", result);
    Status drained = DrainAudio(track);
    if (drained.failed()) return drained;
  }
}

// The audio counterpart of DrainVideo. No list of pending times is needed, because an audio pts is
// already an exact sample position.
Status EncodeSession::State::DrainAudio(AudioTrack& track) {
  AVCodecContext* encoder = track.encoder.get();
  for (;;) {
    const int received = avcodec_receive_packet(encoder, packet.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
    if (received < 0) return AvError("output.write", "The audio sample was refused", received);
    bytes.fetch_add(static_cast<std::uint64_t>(packet->size), std::memory_order_relaxed);
    if (file_mode) {
      Status written = WritePacket(track.stream, encoder->time_base);
      if (written.failed()) return written;
      continue;
    }
    // The encoder stamps its output earlier by the priming; the sink gets input times.
    const std::int64_t position = std::max<std::int64_t>(packet->pts + encoder->initial_padding, 0);
    EncodedSample sample;
    // With a padding of 1,024 the first packet's pts of -1,024 becomes position 0. The next one is
    // at 1,024, which is 213,333 ticks at 48,000 Hz.
    sample.time = position * kTicksPerSecond / encoder->sample_rate;
    sample.duration = packet->duration * kTicksPerSecond / encoder->sample_rate;
    sample.keyframe = true;
    sample.data = packet->data;
    sample.size = static_cast<std::uint32_t>(packet->size);
    if (audio_sink) audio_sink(sample);
    av_packet_unref(packet.get());
  }
}

// Sends the shared packet to the muxer, with its times converted from the encoder's base to the
// one the stream got when the header was written.
Status EncodeSession::State::WritePacket(AVStream* stream, AVRational codec_base) {
  packet->stream_index = stream->index;
  av_packet_rescale_ts(packet.get(), codec_base, stream->time_base);
  // The muxer holds packets back to interleave the streams, so an error here may concern an
  // earlier packet.
  const int written = av_interleaved_write_frame(muxer, packet.get());  // takes the packet's data
  if (written < 0) {
    return AvError("output.write", "The recording could not be written", io_errno != 0 ? AVERROR(io_errno) : written);
  }
  return {};
}

// End of input: the short last AAC frames, the encoders' delayed output, the file's index.
Status EncodeSession::State::Drain() {
  for (AudioTrack& track : tracks) {
    Status status = SendAudioFrames(track, true);
    if (status.ok()) {
      // A null frame tells the encoder that no more input comes, so DrainAudio can collect the
      // packets it still holds.
      avcodec_send_frame(track.encoder.get(), nullptr);
      status = DrainAudio(track);
    }
    if (status.failed()) return status;
  }
  avcodec_send_frame(video_encoder.get(), nullptr);
  Status video = DrainVideo();
  if (video.failed()) return video;
  if (!file_mode) return {};
  // Writes the MP4 index, without which players cannot read the file. It must come after the last
  // packet of all streams.
  const int trailer = av_write_trailer(muxer);
  // The final bytes may still be in the I/O buffer. Flushing pushes them through WriteToFile, so a
  // late disk error shows in io_errno before the check below.
  avio_flush(muxer->pb);
  if (io_errno != 0) return Error("output.write", "The recording could not be written", static_cast<std::uint32_t>(io_errno));
  if (trailer < 0) return AvError("output.write", "The recording could not be written", trailer);
  // Waits until the system has stored the file, so that a failure there is reported as well.
  if (::fsync(fd.get()) != 0) return LastWin32Error("output.write", "The recording could not be written");
  return {};
}

// ---- Public face ----

EncodeSession::EncodeSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Builds the session in dependency order and starts the thread last, so nothing here needs the
// lock. An error return destroys the State, which frees whatever was built so far.
Result<std::unique_ptr<EncodeSession>> EncodeSession::Create(const EncodeSessionConfig& config,
                                                             EncodedSampleSink video_sink,
                                                             EncodedSampleSink audio_sink) {
  capture::InstallFfmpegLogging();
  auto state = std::make_unique<State>();
  state->config = config;
  state->video_sink = std::move(video_sink);
  state->audio_sink = std::move(audio_sink);
  state->config.device = nullptr;  // never kept
  state->has_device = config.device != nullptr;
  // The path alone selects file mode, even when output_fd supplies the descriptor.
  state->file_mode = !config.output_path.empty();
  state->audio_queue_limit = kAudioQueueSeconds * config.audio_sample_rate;

  // Checked first because the channel count is later a divisor and an index into arrays of 64
  // planes.
  if (config.audio_channels == 0 || config.audio_channels > 64) {
    return Error("output.audio_type", "The audio output type could not be built", Pattern(AVERROR(EINVAL)));
  }
  Result<CodecContextPtr> video = OpenVideoEncoder(config, state->file_mode);
  if (video.failed()) return std::move(video).error();
  state->video_encoder = std::move(video).value();
  Status converter = MakeConverter(*state);
  if (converter.failed()) return std::move(converter).error();
  // A file gets the first track plus the extra ones; the sink mode has exactly one.
  const std::size_t streams = state->file_mode ? 1 + config.extra_audio_tracks : 1;
  if (streams > 64) {
    return Error("output.file_streams", "The recording's streams could not be configured", Pattern(AVERROR(EINVAL)));
  }
  state->tracks.resize(streams);
  state->queued_audio.assign(streams, 0);
  for (AudioTrack& track : state->tracks) {
    Status audio = MakeAudioTrack(config, state->file_mode, &track);
    if (audio.failed()) return std::move(audio).error();
  }
  // Pushed from 5 down to 0, so that taking from the back yields slot 0 first and the loop below
  // makes slots 0 and 1.
  for (std::size_t slot = kPoolLimit; slot-- > 0;) state->unmade_slots.push_back(slot);
  for (std::size_t i = 0; i < kPoolInitial; ++i) {
    const std::size_t slot = state->unmade_slots.back();
    state->unmade_slots.pop_back();
    Status pooled = MakePooledFrame(*state, slot);
    if (pooled.failed()) return std::move(pooled).error();
    state->free_frames.push_back(slot);
  }
  if (state->file_mode) {
    // The file is opened after the encoders and the pool, so settings they refuse leave no file
    // behind.
    Status opened = OpenOutputFile(*state);
    if (opened.ok()) opened = AddStreams(*state);
    if (opened.failed()) return std::move(opened).error();
    // Needs all streams added, and settles the time bases that WritePacket converts to.
    const int header = avformat_write_header(state->muxer, nullptr);
    if (header < 0) {
      const int code = state->io_errno != 0 ? AVERROR(state->io_errno) : header;
      return AvError("output.begin", "The recording could not start", code);
    }
  }
  State* raw = state.get();
  // The raw pointer stays valid when `state` moves into the session, because the State object
  // itself does not move.
  Result<std::thread> thread = platform::StartThread("output-encode", [raw] { raw->ThreadMain(); });
  if (thread.failed()) {
    return Error("output.begin", state->file_mode ? "The recording could not start" : "The stream encoders could not start",
                 thread.error().win32);
  }
  state->thread = std::move(thread).value();
  LogInfo("output.encode", "session_created", "Encode session created",
          {{"mode", state->file_mode ? "file" : "callback"}, {"hardware", state->has_device ? "yes" : "no"}});
  return std::unique_ptr<EncodeSession>(new EncodeSession(std::move(state)));
}

EncodeSession::~EncodeSession() {
  if (state_ == nullptr) return;
  // Joins the thread before State is destroyed. After an explicit Finalize this call does nothing.
  Status status = Finalize();
  if (status.failed()) {
    LogWarn("output.encode", "finalize_failed", "An encode session did not finalise cleanly",
            {{"error", status.error().message}});
  }
}

// Takes a pool slot under the lock, copies the picture without it, then locks again to queue the
// item. The texture is not used after the return.
Status EncodeSession::WriteTexture(const platform::Texture* texture, std::int64_t time, std::int64_t duration) {
  State& state = *state_;
  if (texture == nullptr) return Error("output.write", "A null texture cannot be encoded");
  if (!state.has_device) return Error("output.write", "This session has no GPU path");
  if (texture->format() != platform::TextureFormat::kBgra8 || texture->width() != state.config.width ||
      texture->height() != state.config.height || texture->stride() < state.config.width * 4) {
    return Error("output.write", "The picture does not match the session");
  }
  std::size_t slot = 0;
  bool unmade = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.failed || state.stopping) {
      return Error("output.write", "The video sample was refused", state.failed ? state.failure.win32 : 0);
    }
    // Frames already made are preferred, so the pool grows only when the encoder falls behind.
    if (!state.free_frames.empty()) {
      slot = state.free_frames.back();
      state.free_frames.pop_back();
    } else if (!state.unmade_slots.empty()) {
      slot = state.unmade_slots.back();
      state.unmade_slots.pop_back();
      unmade = true;
    } else {
      // The picture is refused rather than waited for, so the calling thread is not blocked;
      // nothing has changed and later pictures may be accepted again.
      return Error("output.backpressure", "The encoder is not keeping up");
    }
  }
  // The slot is ours alone until queued: its frame is made and filled outside the lock, so the
  // session thread goes on meanwhile. Rows without padding go in one copy.
  if (unmade) {
    Status made = MakePooledFrame(state, slot);
    if (made.failed()) {
      std::lock_guard lock(state.mutex);
      // The slot still has no frame, so it returns to the unmade list and a later picture can try
      // again.
      state.unmade_slots.push_back(slot);
      return made;
    }
  }
  std::uint8_t* target = state.frames[slot]->data();
  const std::size_t row_bytes = static_cast<std::size_t>(state.config.width) * 4;
  // Padded rows must go one by one, because Process reads the pooled frame with a stride of
  // exactly width * 4.
  if (texture->stride() == row_bytes) {
    CopyToPooledFrame(target, texture->row(0), row_bytes * state.config.height);
  } else {
    for (std::uint32_t y = 0; y < state.config.height; ++y) {
      CopyToPooledFrame(target + y * row_bytes, texture->row(y), row_bytes);
    }
  }
  WorkItem item;
  item.video = true;
  item.slot = slot;
  item.time = time;
  item.duration = duration;
  {
    std::lock_guard lock(state.mutex);
    state.queue.push_back(std::move(item));
  }
  state.wake.notify_one();
  return {};
}

// Queues a copy of one block, or refuses it whole; an empty block succeeds without any check.
Status EncodeSession::WriteAudio(std::size_t stream, std::span<const float> samples, std::int64_t time) {
  State& state = *state_;
  if (samples.empty()) return {};
  if (stream >= state.tracks.size()) {
    return Error("output.audio_stream", state.file_mode ? "That recording audio stream does not exist"
                                                        : "A streamed output accepts only the master audio bus");
  }
  // A block must hold whole frames: with 2 channels, 961 samples are refused.
  if (samples.size() % state.config.audio_channels != 0) {
    return Error("output.write", "The audio sample could not be built");
  }
  const auto frames = static_cast<std::int64_t>(samples.size() / state.config.audio_channels);
  WorkItem item;
  item.stream = stream;
  item.time = time;
  // Copied before taking the lock, to keep the time under it short.
  item.samples.assign(samples.begin(), samples.end());
  {
    std::lock_guard lock(state.mutex);
    if (state.failed || state.stopping) {
      return Error("output.write", "The audio sample was refused", state.failed ? state.failure.win32 : 0);
    }
    // With 239,800 frames waiting and a limit of 240,000, a block of 480 is refused and one of 200
    // still fits. EncodeAudio later fills the hole of a refused block with silence.
    if (state.queued_audio[stream] + frames > state.audio_queue_limit) {
      return Error("output.backpressure", "The encoder is not keeping up");
    }
    state.queued_audio[stream] += frames;
    state.queue.push_back(std::move(item));
  }
  state.wake.notify_one();
  return {};
}

Status EncodeSession::Finalize() {
  State& state = *state_;
  // A second caller waits here until the first has finished. It then gets success, so a failure is
  // reported only by the first call.
  std::lock_guard finalize_lock(state.finalize_mutex);
  if (state.finalized) return {};
  state.finalized = true;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.wake.notify_one();
  // After the join the session thread no longer uses the muxer or the descriptor, so both can be
  // released here.
  if (state.thread.joinable()) state.thread.join();
  state.ReleaseMuxer();
  state.fd.reset();
  std::lock_guard lock(state.mutex);
  // Covers any failure of the session, including one long before the draining, and passes on its
  // numeric code.
  if (state.failed) return Error("output.finalize", "The encoders did not drain cleanly", state.failure.win32);
  return {};
}

// Counts the encoders' output without the container's own bytes. Relaxed order is enough, since no
// other data is read on the strength of this number.
std::uint64_t EncodeSession::BytesWritten() const { return state_->bytes.load(std::memory_order_relaxed); }

}  // namespace quarnelo::output
