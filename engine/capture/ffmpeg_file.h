// FFmpeg's demuxers reading one hostile file: the path names a regular file that is opened
// non-blocking and judged by fstat of the descriptor (a FIFO, a device or a directory fails at
// once; a symbolic link is judged by its target), FFmpeg reads that one descriptor through its
// own AVIOContext, and a demuxer asking to open anything more is refused with EPERM. The images
// and the media file sources share these pieces; each keeps its own error vocabulary.
//
// Thread-safety: no shared state; a FileReader and its AVIOContext belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::capture {

// The descriptor FFmpeg reads through, positioned by its own offset (pread, so nothing else moves
// it). Must outlive the AVIOContext made on it.
struct FileReader {
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t offset = 0;
};

// Opens `path` (UTF-8) for reading when it names a regular file and stores its size. Failure,
// nothing open: Error(code, message, EINVAL) for a path holding NUL or a file that is not
// regular, else the errno of open or fstat.
[[nodiscard]] Result<platform::UniqueFd> OpenRegularFile(const std::string& path, std::string_view code,
                                                         std::string_view message, std::int64_t* size);

struct AvioDeleter {
  void operator()(AVIOContext* io) const;
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;
// A read-only, seekable AVIOContext on `reader`; null when FFmpeg has no memory.
[[nodiscard]] AvioPtr NewFileIo(FileReader* reader);

// The io_open of every demuxer opened here: nested opens (playlists, image sequences, references)
// are refused.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

struct FormatInputDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace quarnelo::capture
