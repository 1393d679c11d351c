// Textures on a memfd: made writable in one process, sealed, and mapped read-only in another.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/texture.h"

namespace quarnelo::platform {
namespace {

constexpr std::string_view kCode = "capture.image_pixels";
constexpr std::string_view kMessage = "That image could not be read";

// A sealed memfd holding a width x height BGRA picture whose byte i is i x 7 (mod 256).
UniqueFd SealedPicture(std::uint32_t width, std::uint32_t height) {
  auto made = Texture::CreateShared(TextureFormat::kBgra8, width, height, kCode, kMessage);
  EXPECT_TRUE(made.ok());
  if (made.failed()) return UniqueFd();
  std::unique_ptr<Texture> texture = std::move(made).value();
  for (std::size_t i = 0; i < texture->size_bytes(); ++i) texture->data()[i] = static_cast<std::uint8_t>(i * 7);
  auto sealed = Texture::SealShared(std::move(texture), kCode, kMessage);
  EXPECT_TRUE(sealed.ok());
  return sealed.ok() ? std::move(sealed).value() : UniqueFd();
}

// The resident kilobytes (Rss) of the mapping that starts at `start`, from /proc/self/smaps.
long ResidentKib(const void* start) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%" PRIxPTR "-", reinterpret_cast<std::uintptr_t>(start));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && !first.ends_with(':')) {
      inside = line.starts_with(prefix);  // a mapping's first line: "start-end perms ..."
    } else if (inside && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// The picture written on one side is the picture read on the other, and nobody can change it any
// more: the memfd refuses a writable mapping and a write, and keeps its size.
TEST(TextureMemfdTest, ASealedPictureMapsReadOnlyWithItsPixels) {
  UniqueFd memfd = SealedPicture(300, 7);
  ASSERT_TRUE(memfd);
  EXPECT_EQ(::fcntl(memfd.get(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0), MAP_FAILED);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::pwrite(memfd.get(), "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(memfd.get(), 0), -1);

  auto mapped = Texture::MapSealed(memfd.get(), TextureFormat::kBgra8, 300, 7, kCode, kMessage);
  ASSERT_TRUE(mapped.ok()) << mapped.error().win32;
  const Texture& texture = **mapped;
  EXPECT_EQ(texture.width(), 300u);
  EXPECT_EQ(texture.height(), 7u);
  EXPECT_EQ(texture.stride(), 1200u);
  EXPECT_EQ(&texture.view()->texture(), &texture);
  for (std::size_t i = 0; i < texture.size_bytes(); ++i) {
    ASSERT_EQ(texture.data()[i], static_cast<std::uint8_t>(i * 7)) << i;
  }
  // Mapped twice, one picture: both read the same pages.
  auto again = Texture::MapSealed(memfd.get(), TextureFormat::kBgra8, 300, 7, kCode, kMessage);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::memcmp((*again)->data(), texture.data(), texture.size_bytes()), 0);
}

// What MapSealed refuses, before anything is mapped, and what SealShared refuses.
TEST(TextureMemfdTest, RefusalsNameWhatIsWrong) {
  UniqueFd sealed = SealedPicture(16, 16);
  UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::ftruncate(unsealed.get(), 16 * 16 * 4), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  struct Case {
    const char* name;
    int fd;
    TextureFormat format;
    std::uint32_t width, height;
    std::uint32_t expected_errno;
  };
  const Case cases[] = {
      {"seals missing", unsealed.get(), TextureFormat::kBgra8, 16, 16, EPERM},
      {"larger than the memfd", sealed.get(), TextureFormat::kBgra8, 16, 17, EPROTO},
      {"smaller than the memfd", sealed.get(), TextureFormat::kBgra8, 15, 16, EPROTO},
      {"another format's size", sealed.get(), TextureFormat::kR8, 16, 16, EPROTO},
      {"zero width", sealed.get(), TextureFormat::kBgra8, 0, 16, EINVAL},
      {"unknown format", sealed.get(), static_cast<TextureFormat>(5), 16, 16, EINVAL},
      {"not a memfd", pipe_read.get(), TextureFormat::kBgra8, 16, 16, EINVAL},
      {"no descriptor", -1, TextureFormat::kBgra8, 16, 16, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = Texture::MapSealed(c.fd, c.format, c.width, c.height, kCode, kMessage);
    ASSERT_TRUE(mapped.failed());
    EXPECT_EQ(mapped.error().code, kCode);
    EXPECT_EQ(mapped.error().message, kMessage);
    EXPECT_EQ(mapped.error().win32, c.expected_errno);
  }

  auto anonymous = Texture::Create(TextureFormat::kBgra8, 4, 4, kCode, kMessage);
  ASSERT_TRUE(anonymous.ok());
  auto not_on_a_memfd = Texture::SealShared(std::move(anonymous).value(), kCode, kMessage);
  ASSERT_TRUE(not_on_a_memfd.failed());
  EXPECT_EQ(not_on_a_memfd.error().win32, static_cast<std::uint32_t>(EINVAL));
  auto none = Texture::SealShared(nullptr, kCode, kMessage);
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.error().win32, static_cast<std::uint32_t>(EINVAL));
}

// Populating a mapped picture maps its pages from the memfd without a copy, a piece at a time,
// and a raised stop maps none.
TEST(TextureMemfdTest, PopulatingForReadingMapsThePagesUnlessStopped) {
  constexpr std::uint32_t kSide = 2048;  // 16 MiB: several pieces
  UniqueFd memfd = SealedPicture(kSide, kSide);
  ASSERT_TRUE(memfd);
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "populated");
    auto mapped = Texture::MapSealed(memfd.get(), TextureFormat::kBgra8, kSide, kSide, kCode, kMessage);
    ASSERT_TRUE(mapped.ok());
    const Texture& texture = **mapped;
    EXPECT_EQ(ResidentKib(texture.data()), 0);
    const std::atomic<bool> stop{stopped};
    EXPECT_EQ(PopulatePagesForReadingInPieces(texture.data(), texture.size_bytes(), &stop), !stopped);
    EXPECT_EQ(ResidentKib(texture.data()), stopped ? 0 : static_cast<long>(texture.size_bytes() / 1024));
  }
}

}  // namespace
}  // namespace quarnelo::platform
