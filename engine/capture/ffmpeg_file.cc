/*
 * Opens a regular file and serves it to FFmpeg through two callbacks sharing one FileReader:
 * ReadPacket advances its offset by the bytes pread returned, and Seek only rewrites that offset.
 * Seek answers AVSEEK_SIZE and SEEK_END from the reader's size, so the size OpenRegularFile stores
 * must be in the reader before FFmpeg seeks.
 */
#include "capture/ffmpeg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix.h"

namespace quarnelo::capture {
namespace {

constexpr int kReadBufferBytes = 64 * 1024;

int ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* reader = static_cast<FileReader*>(opaque);
  const ssize_t n = platform::RetryEintr([&] { return ::pread(reader->fd, buffer, size, reader->offset); });
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  reader->offset += n;
  return static_cast<int>(n);
}

std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<FileReader*>(opaque);
  // FFmpeg may add AVSEEK_FORCE to whence; left in, it would turn a valid seek into EINVAL.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return reader->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += reader->offset; break;
    case SEEK_END: offset += reader->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  reader->offset = offset;
  return offset;
}

}  // namespace

Result<platform::UniqueFd> OpenRegularFile(const std::string& path, std::string_view code, std::string_view message,
                                           std::int64_t* size) {
  // The system call would stop at the NUL and open a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return Win32Error(EINVAL, std::string(code), std::string(message));
  auto fd = platform::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, code, message);
  if (fd.failed()) return std::move(fd).error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return LastWin32Error(code, message);
  if (!S_ISREG(info.st_mode)) return Win32Error(EINVAL, std::string(code), std::string(message));
  *size = info.st_size;
  return std::move(fd).value();
}

void AvioDeleter::operator()(AVIOContext* io) const {
  // FFmpeg may have replaced the buffer NewFileIo allocated, so the context's current one is
  // freed, and before the context that points to it.
  if (io != nullptr) av_freep(&io->buffer);
  avio_context_free(&io);
}

AvioPtr NewFileIo(FileReader* reader) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr) return nullptr;
  AvioPtr io(avio_alloc_context(buffer, kReadBufferBytes, 0, reader, ReadPacket, nullptr, Seek));
  if (!io) av_free(buffer);
  return io;
}

int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace quarnelo::capture
