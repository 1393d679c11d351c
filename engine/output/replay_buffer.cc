/*
 * Keeps recent encoded video and audio in two deques and writes a snapshot of them to MP4 through
 * libavformat. Pushes add shared, immutable samples, and each video push then trims whole groups
 * of pictures from the front. `Save` copies the sample pointers and the decoder configuration
 * under the lock, then works without it: a `ReplayWriter` sets up the muxer, merges the two lists
 * by time and feeds packets to it. The muxer's output comes back through the callbacks of
 * `ReplayFile`, which gathers it for `writev`. The file survives only if header, samples, trailer
 * and close succeed in that order.
 */
#include "output/replay_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "capture/ffmpeg_log.h"
#include "core/logger.h"
#include "output/flv.h"
#include "output/h264.h"
#include "platform/unique_fd.h"

namespace quarnelo::output {
namespace {

// Sample times count 100 ns units, so one second is 10,000,000 ticks. `kTickBase` below expresses
// the same unit as an FFmpeg time base, and the two must change together.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr AVRational kTickBase{1, 10'000'000};
constexpr int kIoBufferBytes = 256 * 1024;
// Gathered writes: at most this many pieces or bytes wait for one writev, and the muxer's own
// bytes (box headers, the index) are copied into a staging area of this size.
constexpr std::size_t kMaxPieces = 1024;
constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;
constexpr std::size_t kStagingBytes = 1024 * 1024;

std::uint32_t ClampSeconds(std::uint32_t seconds) {
  return std::clamp<std::uint32_t>(seconds, 5, 120);
}

ReplayBufferSettings Clamped(ReplayBufferSettings settings) {
  settings.seconds = ClampSeconds(settings.seconds);
  return settings;
}

// errno for FFmpeg's errno-based codes, else the code's own 32-bit pattern.
std::uint32_t AvErrorNumber(int code) {
  // Errno-based codes are small negatives: `AVERROR(ENOSPC)` is -28 on Linux and comes out as 28.
  // FFmpeg's own tag codes lie far below -4096 and keep their bit pattern, and so does 0.
  if (code < 0 && code > -4096) return static_cast<std::uint32_t>(-code);
  return static_cast<std::uint32_t>(code);
}

Error AvError(int code, std::string error_code, std::string message) {
  return Error(std::move(error_code), std::move(message), AvErrorNumber(code));
}

// The file a save writes: created new through a descriptor of our own (so an existing file is
// never replaced), written by the muxer through a seekable AVIOContext, removed unless kept.
//
// The context writes straight through (no copy into its buffer for large writes). What it hands
// over is gathered and written with writev: the bytes of the sample being muxed (`Expect`) are
// referenced where they are held, since they outlive the save; anything else is copied into the
// staging area, as the muxer reuses its buffers. Pending pieces go out before a seek, a size query
// and the close, and whenever they reach the limits above.
class ReplayFile {
 public:
  // `avio_context_free` does not free the I/O buffer, so that goes first, and through
  // `io_->buffer` because FFmpeg may have replaced the one passed in. `created_` keeps the unlink
  // away from a file that was already there when `open` refused the path.
  ~ReplayFile() {
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (created_ && !keep_) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }

  Status Create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return LastWin32Error("output.replay_create", "The replay file could not be created");
    fd_.reset(fd);
    path_ = path;
    // Set before the allocations below, so a failure in them still removes the new, empty file.
    created_ = true;
    // The buffer must come from FFmpeg's allocator, since the library may free or reallocate it.
    // If either allocation fails, `io_` stays null; `av_free` accepts the null buffer too.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer != nullptr) {
      // The context keeps `this` as its opaque pointer, so the object must stay at the same
      // address while the context exists.
      io_ = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &ReplayFile::Write,
                               &ReplayFile::Seek);
    }
    if (io_ == nullptr) {
      av_free(buffer);
      return Error("output.replay_buffer", "A replay sample could not be allocated", ENOMEM);
    }
    // In direct mode `avio_write` passes the caller's own pointer to `Write` instead of a copy in
    // the I/O buffer. `IsExpected` depends on that to recognise sample bytes by their address.
    io_->direct = 1;
    staging_.reserve(kStagingBytes);
    pieces_.reserve(kMaxPieces);
    return {};
  }

  AVIOContext* io() const { return io_; }

  // The bytes the muxer is about to write for one sample; they stay valid until the file closes.
  void Expect(std::span<const std::uint8_t> sample) { expected_ = sample; }

  // Flushes and closes. Success: the file is complete on disk and kept.
  [[nodiscard]] int Close() {
    // The order matters: this flush can push the context's last buffered bytes into `Write`, which
    // adds pending pieces, and `Flush` then sends them to the descriptor.
    avio_flush(io_);
    if (io_->error < 0) return io_->error;
    if (const int flushed = Flush(); flushed < 0) return flushed;
    // `close` can report a write error that was delayed until now, so the file is marked as kept
    // only after it succeeds. `release` gives up ownership first, which prevents a second close in
    // the destructor.
    if (::close(fd_.release()) != 0) return AVERROR(errno);
    keep_ = true;
    return 0;
  }

 private:
  // A pending piece: a held sample's bytes, or a stretch of the staging area (kept as an offset,
  // since the pointer is only fixed once the staging area stops growing at the flush).
  struct Piece {
    const std::uint8_t* held = nullptr;
    std::size_t staged_at = 0;
    std::size_t size = 0;
  };

  // True only when the whole range lies inside the expected sample. Addresses are compared as
  // integers because ordering pointers into unrelated buffers is unspecified, and the size is
  // checked first so the last subtraction cannot wrap. For a 1000-byte sample, 300 bytes at offset
  // 800 fail, as 800 > 700.
  bool IsExpected(const std::uint8_t* data, std::size_t size) const {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = reinterpret_cast<std::uintptr_t>(expected_.data());
    return !expected_.empty() && at >= begin && size <= expected_.size() && at - begin <= expected_.size() - size;
  }

  int Append(const std::uint8_t* data, std::size_t size) {
    // Staged bytes never exceed the staging size. With 1,000,000 bytes staged, another 100,000
    // would pass 1,048,576, so the pending pieces go out first. A block larger than the whole area
    // is then written directly, and file order holds because nothing is pending any more.
    if (!IsExpected(data, size) && staging_.size() + size > kStagingBytes) {
      if (const int flushed = Flush(); flushed < 0) return flushed;
      if (size > kStagingBytes) return WriteAll(data, size);
    }
    if (IsExpected(data, size)) {
      pieces_.push_back({data, 0, size});
    } else {
      // Records the offset before the insert, so it points at the first of the bytes about to be
      // copied.
      pieces_.push_back({nullptr, staging_.size(), size});
      staging_.insert(staging_.end(), data, data + size);
    }
    pending_bytes_ += size;
    // Checked after adding, so one large sample may pass the byte limit and is then flushed at
    // once. The piece count cannot pass `kMaxPieces`, which `Flush` needs for its fixed array.
    if (pieces_.size() >= kMaxPieces || pending_bytes_ >= kMaxPendingBytes) return Flush();
    return 0;
  }

  int WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 for a non-empty write is treated as an I/O error, since retrying it could
      // loop forever.
      if (n <= 0) return error_ = AVERROR(n < 0 ? errno : EIO);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Writes every pending piece in order; a short write goes on from where it stopped. A failure
  // sticks: the muxer may ignore one (at a seek), the close must not.
  int Flush() {
    if (error_ < 0) return error_;
    // One entry per pending piece. On Linux, 1024 is also the most vectors a single `writev`
    // accepts, so raising `kMaxPieces` would need the call split up.
    iovec vectors[kMaxPieces];
    std::size_t count = 0;
    for (const Piece& piece : pieces_) {
      const std::uint8_t* base = piece.held != nullptr ? piece.held : staging_.data() + piece.staged_at;
      vectors[count++] = {const_cast<std::uint8_t*>(base), piece.size};
    }
    // Clearing the staging vector keeps its storage, so the vectors built above still point at
    // intact bytes. Nothing may be appended to it until the loop below ends. If the write fails,
    // the pieces are gone, and the sticky error keeps later flushes from writing past the gap.
    pieces_.clear();
    staging_.clear();
    pending_bytes_ = 0;
    iovec* next = vectors;
    while (count > 0) {
      const ssize_t n = ::writev(fd_.get(), next, static_cast<int>(count));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error_ = AVERROR(n < 0 ? errno : EIO);
      auto left = static_cast<std::size_t>(n);
      // Skips the vectors that were written in full, then moves the first unfinished one forward.
      // With pieces of 100, 200 and 300 bytes and 150 written, the first is dropped and the second
      // resumes at byte 50 with 150 left.
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
    return 0;
  }

  // Reports the full size once the bytes are accepted, even if they are still pending. A disk
  // error can therefore surface at a later write, at a seek or in `Close`.
  static int Write(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<ReplayFile*>(opaque);
    const int appended = self->Append(data, static_cast<std::size_t>(size));
    return appended < 0 ? appended : size;
  }

  static std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<ReplayFile*>(opaque);
    // Pending pieces belong at the current file offset, so they must land before it moves. A size
    // query needs them on file too, or `fstat` would report too little.
    if (const int flushed = self->Flush(); flushed < 0) return flushed;
    if (whence == AVSEEK_SIZE) {
      struct stat info {};
      if (::fstat(self->fd_.get(), &info) != 0) return AVERROR(errno);
      return info.st_size;
    }
    // `AVSEEK_FORCE` is a flag of FFmpeg's own that `lseek` does not know, so it is masked out.
    const off_t at = ::lseek(self->fd_.get(), offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  platform::UniqueFd fd_;
  std::filesystem::path path_;
  AVIOContext* io_ = nullptr;
  std::span<const std::uint8_t> expected_;
  std::vector<Piece> pieces_;
  std::vector<std::uint8_t> staging_;
  std::size_t pending_bytes_ = 0;
  int error_ = 0;
  bool created_ = false;
  bool keep_ = false;
};

struct FormatContextFree {
  // Frees the streams and their extradata but leaves `pb` alone; the AVIOContext belongs to
  // `ReplayFile`.
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct PacketFree {
  // Packets here point at sample bytes without a reference-counted buffer, so freeing one does not
  // free the sample.
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// A copy of `bytes` in a buffer FFmpeg owns, as codec extradata; null when out of memory.
std::uint8_t* CopyExtradata(std::span<const std::uint8_t> bytes) {
  // FFmpeg requires zeroed padding after extradata because its bit readers may read past the end.
  // The padding is not counted in `extradata_size`.
  auto* copy = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (copy != nullptr) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// The caller's context owns the returned stream. The extradata is ours until it is assigned to
// `codecpar`; from then on it is freed with the context, so only the failure before that point
// frees it here.
Result<AVStream*> AddVideoStream(AVFormatContext* context, const ReplayBufferSettings& settings,
                                 std::span<const std::uint8_t> sequence_header) {
  std::uint8_t* extradata = CopyExtradata(sequence_header);
  if (extradata == nullptr) {
    return Error("output.replay_video_type", "The replay video format could not be described",
                 ENOMEM);
  }
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (stream == nullptr) {
    av_free(extradata);
    return Error("output.replay_video_stream", "The replay file would not accept a video stream",
                 ENOMEM);
  }
  AVCodecParameters* p = stream->codecpar;
  p->codec_type = AVMEDIA_TYPE_VIDEO;
  p->codec_id = AV_CODEC_ID_H264;
  p->width = static_cast<int>(settings.width);
  p->height = static_cast<int>(settings.height);
  p->bit_rate = static_cast<std::int64_t>(settings.video_bitrate_kbps) * 1000;
  p->field_order = AV_FIELD_PROGRESSIVE;
  p->sample_aspect_ratio = AVRational{1, 1};
  p->extradata = extradata;
  p->extradata_size = static_cast<int>(sequence_header.size());
  // A request, not a guarantee: the muxer may choose another time base while writing the header.
  // `WritePacket` therefore rescales to whatever the stream holds by then.
  stream->time_base = kTickBase;
  stream->avg_frame_rate = AVRational{static_cast<int>(settings.frames_per_second), 1};
  stream->sample_aspect_ratio = AVRational{1, 1};
  return stream;
}

// Nothing when the audio stream cannot be added; the file then holds video alone.
AVStream* AddAudioStream(AVFormatContext* context, const ReplayBufferSettings& settings) {
  const std::vector<std::uint8_t> tag = flv::BuildAacSequenceHeader(
      settings.audio_sample_rate, static_cast<int>(settings.audio_channels));
  // Skips the two FLV tag bytes in front of the AAC configuration; MP4 wants the configuration
  // alone.
  std::uint8_t* extradata = CopyExtradata(std::span(tag).subspan(2));
  AVStream* stream = extradata != nullptr ? avformat_new_stream(context, nullptr) : nullptr;
  if (stream == nullptr) {
    // Reached when either the copy or the stream failed; `av_free` accepts null, so one path
    // serves both.
    av_free(extradata);
    return nullptr;
  }
  AVCodecParameters* p = stream->codecpar;
  p->codec_type = AVMEDIA_TYPE_AUDIO;
  p->codec_id = AV_CODEC_ID_AAC;
  p->sample_rate = static_cast<int>(settings.audio_sample_rate);
  av_channel_layout_default(&p->ch_layout, static_cast<int>(settings.audio_channels));
  p->bit_rate = static_cast<std::int64_t>(settings.audio_bitrate_kbps) * 1000;
  // An AAC-LC frame carries 1024 samples per channel.
  p->frame_size = 1024;
  p->extradata = extradata;
  p->extradata_size = static_cast<int>(tag.size() - 2);
  stream->time_base = kTickBase;
  return stream;
}

// Everything a save works on, taken under the buffer's lock.
struct SaveInput {
  std::vector<std::shared_ptr<const ReplaySample>> video;
  std::vector<std::shared_ptr<const ReplaySample>> audio;
  std::vector<std::uint8_t> sequence_header;
};

// Runs one save, and `Write` is meant to be called once. It keeps references to the settings and
// the input, so both must outlive it, and the input needs at least one video sample because
// `base_` is taken from the first.
class ReplayWriter {
 public:
  ReplayWriter(const ReplayBufferSettings& settings, const SaveInput& input)
      : settings_(settings), input_(input), base_(input.video.front()->time) {}

  Status Write(const std::filesystem::path& path) {
    QUARNELO_TRY(file_.Create(path));
    AVFormatContext* raw = nullptr;
    const int made = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (made < 0 || raw == nullptr) {
      return AvError(made, "output.replay_attributes", "The replay writer could not be configured");
    }
    // Ownership is taken before the next step that can fail, so an early return frees the context.
    context_.reset(raw);
    context_->pb = file_.io();
    // Tells libavformat that `pb` is supplied by the caller and must not be closed by it.
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    QUARNELO_ASSIGN_OR_RETURN(video_stream_,
                              AddVideoStream(context_.get(), settings_, input_.sequence_header));
    // Streams have to be added before the header is written. If adding audio fails,
    // `audio_stream_` stays null and `WriteSamples` skips the audio list.
    if (!input_.audio.empty()) AddAudio();
    const int begun = avformat_write_header(context_.get(), nullptr);
    if (begun < 0)
      return AvError(begun, "output.replay_begin", "The replay file could not be started");
    QUARNELO_TRY(WriteSamples());
    return Finish();
  }

 private:
  void AddAudio() {
    audio_stream_ = AddAudioStream(context_.get(), settings_);
    if (audio_stream_ == nullptr) {
      LogWarn("output.replay", "replay_no_audio", "The replay file could not take an audio stream");
    }
  }

  // Video and audio merged by time, so the file comes out interleaved without a second copy.
  Status WriteSamples() {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (packet == nullptr) {
      return Error("output.replay_buffer", "A replay sample could not be allocated", ENOMEM);
    }
    // Skips audio older than the first picture, which would get a negative time. Such samples can
    // be in the window because audio pushes do not trim; the next video push does.
    std::size_t a = 0;
    if (audio_stream_ != nullptr) {
      while (a < input_.audio.size() && input_.audio[a]->time < base_) ++a;
    } else {
      a = input_.audio.size();
    }
    std::size_t v = 0;
    while (v < input_.video.size()) {
      // The comparison is strict, so video goes first at equal times. Video at 0 and 166,667 with
      // audio at 0 and 213,333 comes out as video 0, audio 0, video 166,667, audio 213,333.
      if (a < input_.audio.size() && input_.audio[a]->time < input_.video[v]->time) {
        // An audio sample the muxer refuses is left out; the picture goes on.
        (void)WritePacket(*packet, audio_stream_, *input_.audio[a++]);
        continue;
      }
      const int written = WritePacket(*packet, video_stream_, *input_.video[v++]);
      if (written < 0)
        return AvError(written, "output.replay_write", "The replay file could not be written");
    }
    while (a < input_.audio.size()) (void)WritePacket(*packet, audio_stream_, *input_.audio[a++]);
    return {};
  }

  int WritePacket(AVPacket& packet, AVStream* stream, const ReplaySample& sample) {
    av_packet_unref(&packet);
    // The muxer only reads the bytes; they stay owned by the copy.
    packet.data = const_cast<std::uint8_t*>(sample.bytes.data());
    packet.size = static_cast<int>(sample.bytes.size());
    packet.stream_index = stream->index;
    // Makes times relative to the first picture, then converts units. In a 1/48000 time base,
    // 213,333 ticks become 1024.
    const std::int64_t pts = av_rescale_q(sample.time - base_, kTickBase, stream->time_base);
    std::int64_t& last_dts = stream == video_stream_ ? last_video_dts_ : last_audio_dts_;
    packet.pts = pts;
    // The muxer needs decode times that rise within a stream, so each is at least one above the
    // last. While the presentation times rise, the two stay equal.
    packet.dts = std::max(pts, last_dts + 1);
    last_dts = packet.dts;
    packet.duration = av_rescale_q(sample.duration, kTickBase, stream->time_base);
    // Each AAC frame can be decoded as a sync point, so audio packets are always flagged as key.
    packet.flags = (stream != video_stream_ || sample.keyframe) ? AV_PKT_FLAG_KEY : 0;
    // Covers just this call. `av_write_frame` hands the packet to the muxer without queueing it
    // for interleaving, so the sample's bytes arrive while the range is set. Pieces that stay
    // pending afterwards remain valid because `input_` holds the samples.
    file_.Expect(sample.bytes);
    const int written = av_write_frame(context_.get(), &packet);
    file_.Expect({});
    return written;
  }

  Status Finish() {
    // The trailer writes the index and may seek back to patch sizes, so it must come before the
    // close. On failure `keep_` stays false and the file's destructor removes the output.
    int code = av_write_trailer(context_.get());
    if (code >= 0) code = file_.Close();
    if (code < 0) {
      char message[80];
      // The message shows the raw code while the error carries the errno: -28 prints as 0xFFFFFFE4
      // and is stored as 28.
      std::snprintf(message, sizeof message, "The replay file could not be finished (0x%08X)",
                    static_cast<unsigned>(code));
      return AvError(code, "output.replay_finalize", message);
    }
    return {};
  }

  const ReplayBufferSettings& settings_;
  const SaveInput& input_;
  const std::int64_t base_;
  ReplayFile file_;  // outlives the context, which writes through it
  std::unique_ptr<AVFormatContext, FormatContextFree> context_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  // Far below any real time, so a stream's first packet keeps its own time in the `max`, and
  // adding 1 cannot overflow.
  std::int64_t last_video_dts_ = INT64_MIN / 2;
  std::int64_t last_audio_dts_ = INT64_MIN / 2;
};

}  // namespace

// The settings are clamped once and const afterwards, which lets `Save` read them without the
// lock.
ReplayBuffer::ReplayBuffer(const ReplayBufferSettings& settings, std::uint64_t max_held_bytes)
    : settings_(Clamped(settings)), max_held_bytes_(max_held_bytes) {}

void ReplayBuffer::PushVideo(std::int64_t time, std::int64_t duration, bool keyframe,
                             std::span<const std::uint8_t> bytes) {
  // Converted and copied before the lock is taken, so a large picture does not hold up other
  // threads.
  auto sample = std::make_shared<const ReplaySample>(
      ReplaySample{time, duration, keyframe, h264::AnnexBToLengthPrefixed(bytes)});
  std::lock_guard<std::mutex> lock(mutex_);
  // Establishes that the front video sample is a key frame; the trimming code cuts at key frames
  // to preserve it.
  if (video_.empty() && !keyframe) return;
  if (sequence_header_.empty() && keyframe) {
    // Parses the original Annex-B bytes, not the converted sample. If no record can be built, the
    // header stays empty and the next key frame is tried.
    if (auto record = h264::ExtractAvcDecoderConfigurationRecord(bytes)) sequence_header_ = std::move(*record);
  }
  video_.push_back(Entry{std::move(sample), bytes.size()});
  held_bytes_ += bytes.size();
  TrimLocked();
}

void ReplayBuffer::PushAudio(std::int64_t time, std::int64_t duration,
                             std::span<const std::uint8_t> bytes) {
  auto sample = std::make_shared<const ReplaySample>(
      ReplaySample{time, duration, false, {bytes.begin(), bytes.end()}});
  std::lock_guard<std::mutex> lock(mutex_);
  if (video_.empty()) return;
  audio_.push_back(Entry{std::move(sample), bytes.size()});
  held_bytes_ += bytes.size();
}

// REQUIRES: at least one video sample held, and times in ascending order, since the scan stops at
// the first sample newer than the limit.
void ReplayBuffer::TrimLocked() {
  const std::int64_t window = static_cast<std::int64_t>(settings_.seconds) * kTicksPerSecond;
  const std::int64_t limit = video_.back().sample->time - window;
  // `cut` ends as the index of the newest key frame at or before the limit. With a 30 s window,
  // key frames at 0, 2 and 4 s and the newest sample at 33 s, the limit is 3 s, so the cut is at 2
  // s and 31 s stay held.
  std::size_t cut = 0;
  for (std::size_t i = 0; i < video_.size() && video_[i].sample->time <= limit; ++i) {
    if (video_[i].sample->keyframe) cut = i;
  }
  if (cut > 0) DropFrontVideoLocked(cut);
  while (held_bytes_ > max_held_bytes_ && !video_.empty()) {
    // The front is itself a key frame, so the search starts at 1. For key, delta, delta, key it
    // stops at 3 and removes three samples; with no later key frame it reaches the end and empties
    // the deque.
    std::size_t next = 1;
    while (next < video_.size() && !video_[next].sample->keyframe) ++next;
    DropFrontVideoLocked(next);
  }
  DropAudioBeforeFirstVideoLocked();
}

// REQUIRES: `count` is at most the number of held video samples. Subtracts the size recorded at
// the push, not the converted size, so `held_bytes_` stays exact. A save that shares a sample
// keeps it alive.
void ReplayBuffer::DropFrontVideoLocked(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    held_bytes_ -= video_.front().pushed_bytes;
    video_.pop_front();
  }
}

void ReplayBuffer::DropAudioBeforeFirstVideoLocked() {
  while (!audio_.empty() && (video_.empty() || audio_.front().sample->time < video_.front().sample->time)) {
    held_bytes_ -= audio_.front().pushed_bytes;
    audio_.pop_front();
  }
}

ReplayBuffer::Window ReplayBuffer::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Window window;
  window.video_samples = video_.size();
  window.audio_samples = audio_.size();
  if (!video_.empty()) {
    window.first_video_time = video_.front().sample->time;
    window.last_video_time = video_.back().sample->time;
  }
  if (!audio_.empty()) window.first_audio_time = audio_.front().sample->time;
  window.held_bytes = held_bytes_;
  return window;
}

Status ReplayBuffer::Save(const std::filesystem::path& path) const {
  SaveInput input;
  {
    // Copies pointers only, so pushes wait briefly. The header is copied in the same critical
    // section to match the samples.
    std::lock_guard<std::mutex> lock(mutex_);
    if (video_.empty() || !video_.front().sample->keyframe) {
      return Error("output.replay_empty",
                   "There is nothing to save yet; the buffer needs a moment to fill");
    }
    input.video.reserve(video_.size());
    for (const Entry& entry : video_) input.video.push_back(entry.sample);
    input.audio.reserve(audio_.size());
    for (const Entry& entry : audio_) input.audio.push_back(entry.sample);
    input.sequence_header = sequence_header_;
  }
  if (input.sequence_header.empty()) {
    return Error("output.replay_no_header",
                 "The encoder has not produced a picture description yet");
  }
  // Done before the first libavformat call of the save, so that its messages are covered too.
  capture::InstallFfmpegLogging();
  ReplayWriter writer(settings_, input);
  QUARNELO_TRY(writer.Write(path));
  // The logged length runs from the first to the last picture's start in whole seconds:
  // 310,000,000 ticks give 31, which can exceed the configured window.
  const std::int64_t base = input.video.front()->time;
  LogInfo("output.replay", "replay_saved", "A replay was saved",
          {{"video_samples", input.video.size()},
           {"audio_samples", input.audio.size()},
           {"seconds", (input.video.back()->time - base) / kTicksPerSecond}});
  return {};
}

}  // namespace quarnelo::output
