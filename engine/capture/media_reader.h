// Demuxing and decoding of a media file into packed BGRA pictures and 48 kHz stereo float sound,
// with FFmpeg's libraries. The reader is the media source's file side: its reader thread asks for
// one sample at a time and paces them itself.
//
// Media paths come from requests and imported documents, so the file is hostile: it is opened as
// ffmpeg_file.h says, only the "file" protocol is allowed, demuxers that read lists of other
// files or URLs (hls, dash, concat, imf, image2) are refused, and neither probing nor decoding
// allocates a picture above kMediaMaxPixels. A packet the decoder refuses is dropped; only a
// demuxer error or kMediaMaxRefusedPackets refusals in a row end the reading.
//
// Thread-safety: a reader belongs to one thread at a time; nothing is shared between readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarnelo::capture {

inline constexpr std::uint32_t kMediaMaxSide = 4096;
inline constexpr std::int64_t kMediaMaxPixels = std::int64_t{kMediaMaxSide} * kMediaMaxSide;
inline constexpr int kMediaMaxRefusedPackets = 64;

struct MediaReaderOptions {
  bool want_audio = false;  // decode the first audio stream (when one can be decoded)
  bool keep_alpha = false;  // deliver the file's straight alpha; else every pixel's alpha is 255
};

enum class MediaSampleKind { kVideo, kAudio, kEnd };

struct MediaSample {
  MediaSampleKind kind = MediaSampleKind::kEnd;
  std::int64_t timestamp_us = 0;  // from the file's clock; meaningful for video and audio
};

class MediaReader {
 public:
  // Opens `path` (UTF-8) and its first video stream. Failure, nothing kept open:
  // "capture.media_open" (EINVAL for NUL in the path or a file that is not regular; errno of open;
  // EPERM for a refused demuxer; FFmpeg's error number when nothing recognises the content),
  // "capture.media_no_video" (no video stream, or no decoder for it), "capture.media_size" (a
  // side of 0), "capture.media_too_large" (a side above kMediaMaxSide), "capture.media_format"
  // (the decoder could not be opened).
  [[nodiscard]] static Result<std::unique_ptr<MediaReader>> Open(const std::string& path,
                                                                 const MediaReaderOptions& options);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  [[nodiscard]] std::uint32_t width() const;
  [[nodiscard]] std::uint32_t height() const;
  [[nodiscard]] double file_fps() const;        // 0 when the file reports none
  [[nodiscard]] std::uint32_t duration_ms() const;  // 0 when the file reports none
  [[nodiscard]] bool has_audio() const;         // an audio stream is being decoded

  // The next decoded sample. Video: `picture` holds height rows of 4 x width bytes (B, G, R, A,
  // top row first). Audio: `sound` holds interleaved stereo float frames at 48 kHz (possibly
  // none). End: the file has no more samples (until SeekToStart). Failure, reading cannot go on:
  // "capture.media_read" with FFmpeg's error number (a demuxer error, or too many refused
  // packets in a row).
  [[nodiscard]] Result<MediaSample> Next(std::vector<std::uint8_t>& picture, std::vector<float>& sound);

  // Goes back to the file's start and forgets what the decoders hold. Failure:
  // "capture.media_seek" "That file could not be rewound" with FFmpeg's error number.
  [[nodiscard]] Status SeekToStart();

 private:
  struct State;
  explicit MediaReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarnelo::capture
