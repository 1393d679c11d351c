// The header of a shared texture as a reader opens it (the virtual camera's reader and the
// shell's previews open objects another process wrote). The input's first 128 bytes are the
// header's meaningful fields (the rest of its 4,096 bytes stays zero) and the bytes after them
// the pixels, so that small inputs reach every field. A texture that opens must agree with the
// object it maps: its pixels exactly fill the object behind the header.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/shared_texture.h"

namespace {

constexpr std::size_t kFieldBytes = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::platform;
  static const std::string name = "Local\\quarnelo-fuzz-texture-" + std::to_string(::getpid());
  const std::size_t fields = std::min(size, kFieldBytes);
  const std::size_t pixels = size - fields;
  {
    auto object = SharedMemory::CreateNamed(name, kSharedTextureHeaderBytes + pixels);
    if (object.failed()) quarnelo::fuzz::Fail();
    std::memcpy(object.value().data(), data, fields);
    if (pixels > 0) std::memcpy(object.value().data() + kSharedTextureHeaderBytes, data + fields, pixels);
  }
  auto texture = SharedTexture::Open(name);
  if (texture.ok()) {
    const SharedTexture& opened = texture.value();
    if (opened.width() == 0 || opened.height() == 0 ||
        std::uint64_t{opened.stride()} * opened.height() != pixels || opened.pixels() == nullptr) {
      quarnelo::fuzz::Fail();
    }
    (void)opened.FrameCounter();
    (void)opened.creator();
    (void)texture.value().Unlink();
  } else {
    const std::string& code = texture.error().code;
    if (code != "shm.header" && code != "shm.size") quarnelo::fuzz::Fail();
    auto object = SharedMemory::OpenNamed(name, 1, [](auto, auto) { return true; });
    if (object.failed() || object.value().Unlink().failed()) quarnelo::fuzz::Fail();
  }
  return 0;
}
