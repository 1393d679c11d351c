#include "platform/texture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

namespace quarnelo::platform {
namespace {

constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

// An anonymous mapping of `bytes`; null when it fails. Pictures of 2 MiB and more start on a 2 MiB
// boundary and ask for huge pages: a 1080p texture then faults in as 4 pages rather than 2,048 (on
// a virtual machine each fault may exit to the host) and its rows cost the kernels far fewer TLB
// misses. Where the system gives no huge pages they fault in page by page as before.
void* MapPixels(std::uint64_t bytes) {
  if (bytes < kHugePage) {
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
  }
  // Room to slide the start to the boundary, then the slack before and after is given back.
  const std::uint64_t reserved = bytes + kHugePage;
  void* mapping = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
  const std::uintptr_t end = aligned + ((bytes + 4095) & ~std::uint64_t{4095});
  if (aligned > start) ::munmap(mapping, aligned - start);
  if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// A multiple of 2 MiB, so a piece never splits a huge page.
constexpr std::uintptr_t kPagesPiece = std::uintptr_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;

// madvise(`advice`) over the pages [begin, end) a piece at a time, looking at `stop` before each
// piece. False when `stop` was raised.
bool AdviseInPieces(std::uintptr_t begin, std::uintptr_t end, int advice, const std::atomic<bool>* stop) {
  while (begin < end) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const std::uintptr_t piece = std::min(kPagesPiece, end - begin);
    (void)::madvise(reinterpret_cast<void*>(begin), piece, advice);
    begin += piece;
  }
  return true;
}

// The bytes of a texture of `format`, `width` x `height`: 0 and EINVAL for a zero side or an
// unknown format, ENOMEM for a size that does not fit.
int TextureBytes(TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint64_t* bytes) {
  const std::uint64_t texel = TexelBytes(format);
  if (texel == 0 || width == 0 || height == 0) return EINVAL;
  const std::uint64_t stride = texel * width;  // at most 4 x (2^32 - 1): fits 64 bits
  if (stride > std::numeric_limits<std::uint32_t>::max()) return ENOMEM;
  // stride < 2^32 and height < 2^32, so the product fits 64 bits.
  *bytes = stride * height;
  if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max() / 2)) return ENOMEM;
  return 0;
}

// A memfd is handed on only once nobody can change it: neither its size nor its pixels.
constexpr int kSharedSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Write-faults the pages [begin, end) a piece at a time, looking at `stop` before each piece;
// false when `stop` was raised. A fault holds only its own mapping's lock, where a
// madvise(MADV_POPULATE_WRITE) holds the process's memory map for the whole piece, and with it
// the kernel's compaction for every huge page of the piece. An atomic OR of 0 is a write the
// compiler keeps, and it leaves the byte as it was.
bool TouchInPieces(std::uintptr_t begin, std::uintptr_t end, const std::atomic<bool>* stop) {
  while (begin < end) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const std::uintptr_t piece_end = begin + std::min(kPagesPiece, end - begin);
    for (; begin < piece_end; begin += kPage) {
      std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(begin)).fetch_or(0, std::memory_order_relaxed);
    }
  }
  return true;
}

// Read-faults the pages [begin, end) of a read-only mapping a piece at a time, looking at `stop`
// before each piece, as TouchInPieces does for writing; false when `stop` was raised. A volatile
// read is one the compiler keeps.
bool TouchForReadingInPieces(std::uintptr_t begin, std::uintptr_t end, const std::atomic<bool>* stop) {
  while (begin < end) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const std::uintptr_t piece_end = begin + std::min(kPagesPiece, end - begin);
    for (; begin < piece_end; begin += kPage) (void)*reinterpret_cast<const volatile std::uint8_t*>(begin);
  }
  return true;
}

}  // namespace

void ReleasePagesInPieces(void* data, std::size_t bytes) {
  if (data == nullptr || bytes <= kPagesPiece) return;
  // Only whole pages inside the buffer are given back.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  (void)AdviseInPieces((start + kPage - 1) & ~(kPage - 1), (start + bytes) & ~(kPage - 1), MADV_DONTNEED,
                       nullptr);
}

bool PopulatePagesInPieces(void* data, std::size_t bytes, const std::atomic<bool>* stop) {
  if (data == nullptr || bytes == 0) return true;
  // Every page the buffer touches is mapped.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  return TouchInPieces(start & ~(kPage - 1), (start + bytes + kPage - 1) & ~(kPage - 1), stop);
}

bool PopulatePagesForReadingInPieces(const void* data, std::size_t bytes, const std::atomic<bool>* stop) {
  if (data == nullptr || bytes == 0) return true;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  return TouchForReadingInPieces(start & ~(kPage - 1), (start + bytes + kPage - 1) & ~(kPage - 1), stop);
}

std::uint32_t TexelBytes(TextureFormat format) {
  switch (format) {
    case TextureFormat::kBgra8:
    case TextureFormat::kRgba8:
      return 4;
    case TextureFormat::kR8G8:
      return 2;
    case TextureFormat::kR8:
      return 1;
  }
  return 0;
}

Result<std::unique_ptr<Texture>> Texture::Create(TextureFormat format, std::uint32_t width,
                                                 std::uint32_t height, std::string_view code,
                                                 std::string_view message) {
  std::uint64_t bytes = 0;
  if (const int refused = TextureBytes(format, width, height, &bytes); refused != 0) {
    return Win32Error(refused, std::string(code), std::string(message));
  }
  void* mapping = MapPixels(bytes);
  if (mapping == nullptr) return Win32Error(ENOMEM, std::string(code), std::string(message));
  auto* texture =
      new (std::nothrow) Texture(format, width, height, static_cast<std::uint8_t*>(mapping), bytes);
  if (texture == nullptr) {
    ::munmap(mapping, bytes);
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  return std::unique_ptr<Texture>(texture);
}

Result<std::unique_ptr<Texture>> Texture::CreateShared(TextureFormat format, std::uint32_t width,
                                                       std::uint32_t height, std::string_view code,
                                                       std::string_view message) {
  std::uint64_t bytes = 0;
  if (const int refused = TextureBytes(format, width, height, &bytes); refused != 0) {
    return Win32Error(refused, std::string(code), std::string(message));
  }
  const std::string label(code);
  UniqueFd memfd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return LastWin32Error(code, message);
  if (::ftruncate(memfd.get(), static_cast<off_t>(bytes)) != 0) return LastWin32Error(code, message);
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
  if (mapping == MAP_FAILED) return LastWin32Error(code, message);
  auto* texture = new (std::nothrow)
      Texture(format, width, height, static_cast<std::uint8_t*>(mapping), bytes, std::move(memfd));
  if (texture == nullptr) {
    ::munmap(mapping, bytes);
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  return std::unique_ptr<Texture>(texture);
}

Result<UniqueFd> Texture::SealShared(std::unique_ptr<Texture> texture, std::string_view code,
                                     std::string_view message) {
  if (!texture || !texture->memfd_) return Win32Error(EINVAL, std::string(code), std::string(message));
  UniqueFd memfd = std::move(texture->memfd_);
  texture.reset();  // the write seal needs the writable mapping gone
  if (::fcntl(memfd.get(), F_ADD_SEALS, kSharedSeals | F_SEAL_SEAL) != 0) return LastWin32Error(code, message);
  return memfd;
}

Result<std::unique_ptr<const Texture>> Texture::MapSealed(int fd, TextureFormat format, std::uint32_t width,
                                                          std::uint32_t height, std::string_view code,
                                                          std::string_view message) {
  std::uint64_t bytes = 0;
  if (const int refused = TextureBytes(format, width, height, &bytes); refused != 0) {
    return Win32Error(refused, std::string(code), std::string(message));
  }
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return LastWin32Error(code, message);
  if ((seals & kSharedSeals) != kSharedSeals) return Win32Error(EPERM, std::string(code), std::string(message));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return LastWin32Error(code, message);
  if (static_cast<std::uint64_t>(info.st_size) != bytes) {
    return Win32Error(EPROTO, std::string(code), std::string(message));
  }
  void* mapping = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return LastWin32Error(code, message);
  auto* texture =
      new (std::nothrow) Texture(format, width, height, static_cast<std::uint8_t*>(mapping), bytes);
  if (texture == nullptr) {
    ::munmap(mapping, bytes);
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  return std::unique_ptr<const Texture>(texture);
}

Texture::Texture(TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t* data,
                 std::size_t mapping_bytes, UniqueFd memfd)
    : data_(data), mapping_bytes_(mapping_bytes), memfd_(std::move(memfd)) {
  view_.texture_ = this;
  view_.data_ = data;
  view_.format_ = format;
  view_.width_ = width;
  view_.height_ = height;
  view_.stride_ = width * TexelBytes(format);
}

void Texture::PopulatePages() { (void)::madvise(data_, mapping_bytes_, MADV_POPULATE_WRITE); }

Texture::~Texture() {
  if (data_ == nullptr) return;
  ReleasePagesInPieces(data_, mapping_bytes_);
  ::munmap(data_, mapping_bytes_);
}

}  // namespace quarnelo::platform
