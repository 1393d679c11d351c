// CPU textures: the engine's stand-in for a GPU texture. A texture is a rectangle of texels of one
// 8-bit-per-channel format, rows `stride` bytes apart (stride = width x texel bytes, no padding),
// in an anonymous page-aligned mapping of its own.
//
// Formats carry the numbers the shell and the shared-texture header know them by:
//   kBgra8 (87)  B, G, R, A bytes: every canvas, every BGRA picture;
//   kR8    (61)  one byte: the luma plane of an NV12 picture;
//   kR8G8  (49)  two bytes U, V: the chroma plane of an NV12 picture (half width, half height);
//   kRgba8 (28)  four bytes U, Y0, V, Y1: one texel per pixel pair of a packed UYVY picture.
//
// A texture may also live on a memfd, so that another process can hand over its pixels: the image
// decoder process decodes into a texture made by `CreateShared` and hands the engine the memfd
// `SealShared` leaves, sealed against every change; the engine maps it with `MapSealed`, read-only
// and shared, so the picture's pages exist once however many textures show it.
//
// A `TextureView` is the read-only face of a texture that frames hand around (`CaptureFrame` holds
// `const TextureView*`). It belongs to its texture and is valid exactly as long as the texture is.
//
// Thread-safety: a Texture is a plain buffer; writers and readers must be ordered by their owner
// (on the render thread, or band by band through `RenderDevice::ParallelRows`, where each band
// touches only its own rows). Creation is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

enum class TextureFormat : std::uint32_t {
  kBgra8 = 87,
  kR8 = 61,
  kR8G8 = 49,
  kRgba8 = 28,
};

// Bytes per texel of `format`; 0 for a number that is no TextureFormat.
[[nodiscard]] std::uint32_t TexelBytes(TextureFormat format);

class Texture;

class TextureView {
 public:
  [[nodiscard]] TextureFormat format() const { return format_; }
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] std::uint32_t stride() const { return stride_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  // REQUIRES: y < height().
  [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const {
    return data_ + static_cast<std::size_t>(y) * stride_;
  }
  // The texture this view shows.
  [[nodiscard]] const Texture& texture() const { return *texture_; }

 private:
  friend class Texture;
  TextureView() = default;
  const Texture* texture_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  TextureFormat format_ = TextureFormat::kBgra8;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;
};

// Gives the whole pages inside [data, data + bytes) back to the system 4 MiB at a time; the range
// stays mapped and reads as zeros afterwards. Meant for a large buffer about to be freed: a munmap
// frees every page under the process's memory-map lock, and for a quarter of a gigabyte that takes
// tens of milliseconds idle and far longer when the freeing thread is preempted, while every other
// thread's mmap (the render thread's allocations among them) waits behind it. Piece by piece the
// lock is let go between pieces, and the munmap that follows has no pages left to free. Best
// effort; a range smaller than a piece is left alone.
void ReleasePagesInPieces(void* data, std::size_t bytes);

// Maps the pages that [data, data + bytes) touches now, 4 MiB at a time, contents unchanged, and
// looks at `stop` (may be null) before each piece. Meant for a large buffer about to be written
// slowly by a drawing that can be stopped: a first write faults its page in, and where the kernel
// compacts memory to give a huge page (transparent huge pages with defrag "madvise"), one fault
// can take tens of milliseconds, far more than the drawing itself; faulted in piece by piece
// beforehand, that cost is paid between two looks at the stop. Each page is faulted in by a write
// that leaves its byte as it was, so the kernel holds only that mapping's own lock (Linux 6.4 and
// later): asked of madvise(MADV_POPULATE_WRITE) instead, it held the process's memory map for the
// whole piece, compaction included, and another thread's mmap waited behind it for up to 0.4 s.
// REQUIRES: the range lies inside one writable mapping. True when every piece was faulted in,
// false when `stop` was raised first.
bool PopulatePagesInPieces(void* data, std::size_t bytes, const std::atomic<bool>* stop);

// The same for reading: maps the pages [data, data + bytes) touches by reading a byte of each, so
// a read-only mapping of a file (a MapSealed texture) is filled from the pages the file holds
// already, with no copy, and its reader takes no fault at the first read. Same pieces, locks,
// stop and result; REQUIRES: the range lies inside one readable mapping.
bool PopulatePagesForReadingInPieces(const void* data, std::size_t bytes, const std::atomic<bool>* stop);

class Texture {
 public:
  // Success: a zero-filled texture (every byte 0, so BGRA is transparent black). Failure:
  // Error(code, message, errno): EINVAL for a zero width or height or an unknown format, ENOMEM
  // when the size does not fit or the mapping fails. Nothing is left mapped. Never throws for a
  // large size and never goes through the allocator, so sanitizers do not abort on it either.
  [[nodiscard]] static Result<std::unique_ptr<Texture>> Create(TextureFormat format,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::string_view code,
                                                               std::string_view message);

  // Success: a zero-filled texture as Create makes, whose pixels live on a memfd of its own
  // (MFD_CLOEXEC | MFD_ALLOW_SEALING, `code` as its name in /proc) mapped shared and writable, for
  // SealShared to hand on. Failure: Error(code, message, errno): as Create, or errno of
  // memfd_create, ftruncate (ENOSPC, EFBIG) or mmap; nothing is left open or mapped.
  [[nodiscard]] static Result<std::unique_ptr<Texture>> CreateShared(TextureFormat format, std::uint32_t width,
                                                                     std::uint32_t height, std::string_view code,
                                                                     std::string_view message);

  // Unmaps `texture` (made by CreateShared) and seals its memfd against shrinking, growing,
  // writing and further sealing (a write seal needs every writable mapping gone). Success: the
  // sealed memfd, whose size is the texture's size_bytes(). Failure: Error(code, message, errno):
  // EINVAL for a null texture or one not on a memfd, else errno of fcntl. The texture is destroyed
  // either way.
  [[nodiscard]] static Result<UniqueFd> SealShared(std::unique_ptr<Texture> texture, std::string_view code,
                                                   std::string_view message);

  // Maps the memfd `fd` (another process's SealShared) as a texture of `format`, `width` x
  // `height`, read-only and shared: nothing can write those pages, in this process or any
  // other, and a write through the mapping would fault, hence a const texture. The descriptor is
  // looked at before anything is mapped: it must carry the shrink, grow and write seals and be
  // exactly the texture's size, so the mapping can neither be cut under a reader (SIGBUS) nor
  // change. The caller keeps `fd`; the mapping holds the pages by itself. Pages are mapped at their
  // first read unless populated first (PopulatePagesForReadingInPieces). Failure, nothing mapped:
  // Error(code, message, errno): EINVAL for a zero side or unknown format, ENOMEM for a size that
  // does not fit, EPERM for seals missing, EPROTO for a size that differs, else errno of fcntl,
  // fstat or mmap.
  [[nodiscard]] static Result<std::unique_ptr<const Texture>> MapSealed(int fd, TextureFormat format,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        std::string_view code,
                                                                        std::string_view message);

  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  [[nodiscard]] TextureFormat format() const { return view_.format_; }
  [[nodiscard]] std::uint32_t width() const { return view_.width_; }
  [[nodiscard]] std::uint32_t height() const { return view_.height_; }
  [[nodiscard]] std::uint32_t stride() const { return view_.stride_; }
  [[nodiscard]] std::size_t size_bytes() const { return static_cast<std::size_t>(stride()) * height(); }
  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  // REQUIRES: y < height().
  [[nodiscard]] std::uint8_t* row(std::uint32_t y) { return data_ + static_cast<std::size_t>(y) * stride(); }
  [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const {
    return data_ + static_cast<std::size_t>(y) * stride();
  }
  // The read-only view frames carry; same address for the texture's whole life.
  [[nodiscard]] const TextureView* view() const { return &view_; }

  // Maps every page now, in one call, instead of one fault per page at its first write (on a
  // virtual machine each fault may exit to the host). Contents stay as they are. Best effort: a
  // kernel without the advice leaves the pages to fault in as they are written.
  void PopulatePages();

 private:
  Texture(TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t* data,
          std::size_t mapping_bytes, UniqueFd memfd = UniqueFd());

  TextureView view_;
  std::uint8_t* data_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  UniqueFd memfd_;  // CreateShared's texture only: the memfd its pixels live on
};

}  // namespace quarnelo::platform
