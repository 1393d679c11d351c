#include "platform/texture.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <new>

namespace quarnelo::platform {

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
  const std::uint64_t texel = TexelBytes(format);
  if (texel == 0 || width == 0 || height == 0) {
    return Win32Error(EINVAL, std::string(code), std::string(message));
  }
  const std::uint64_t stride = texel * width;  // at most 4 x (2^32 - 1): fits 64 bits
  if (stride > std::numeric_limits<std::uint32_t>::max()) {
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  // stride < 2^32 and height < 2^32, so the product fits 64 bits.
  const std::uint64_t bytes = stride * height;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max() / 2)) {
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return Win32Error(ENOMEM, std::string(code), std::string(message));
  auto* texture =
      new (std::nothrow) Texture(format, width, height, static_cast<std::uint8_t*>(mapping), bytes);
  if (texture == nullptr) {
    ::munmap(mapping, bytes);
    return Win32Error(ENOMEM, std::string(code), std::string(message));
  }
  return std::unique_ptr<Texture>(texture);
}

Texture::Texture(TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t* data,
                 std::size_t mapping_bytes)
    : data_(data), mapping_bytes_(mapping_bytes) {
  view_.texture_ = this;
  view_.data_ = data;
  view_.format_ = format;
  view_.width_ = width;
  view_.height_ = height;
  view_.stride_ = width * TexelBytes(format);
}

void Texture::PopulatePages() { (void)::madvise(data_, mapping_bytes_, MADV_POPULATE_WRITE); }

Texture::~Texture() {
  if (data_ != nullptr) ::munmap(data_, mapping_bytes_);
}

}  // namespace quarnelo::platform
