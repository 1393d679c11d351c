// The PNG pictures a browser's screencast sends, as the browser source decodes them. A decoded
// picture must stay within the side limit with exactly the bytes its sides need, and whatever an
// input did, the same decoder must then decode a known picture to its known bytes: one hostile
// frame may not spoil the frames after it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/png_frame_decoder.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint32_t kMaxSide = 4096;

// 2 x 2 RGBA; its second row uses the Sub filter, so a decoder that kept a row from an earlier
// picture would get it wrong.
constexpr std::array<std::uint8_t, 80> kKnownPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
    0x24, 0x00, 0x00, 0x00, 0x17, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x08, 0x1b, 0x18, 0x81, 0xb4, 0x03, 0x17, 0x17, 0x17, 0x03, 0x00, 0x37, 0x84, 0x04, 0xdc,
    0xcb, 0x23, 0x30, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// Its pixels as B, G, R, A: the browser's values are premultiplied already, so only reordered.
constexpr std::array<std::uint8_t, 16> kKnownBgra = {0, 0, 255, 255, 0, 255, 0, 128,
                                                     255, 0, 0, 64, 9, 10, 10, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quarnelo::capture::PngFrameDecoder decoder(kMaxSide);
  quarnelo::capture::BgraPicture picture;
  if (decoder.Decode(std::span<const std::uint8_t>(data, size), &picture).ok()) {
    if (picture.width == 0 || picture.height == 0 || picture.width > kMaxSide || picture.height > kMaxSide ||
        picture.pixels.size() != std::size_t{4} * picture.width * picture.height) {
      quarnelo::fuzz::Fail();
    }
  }
  quarnelo::capture::BgraPicture known;
  if (decoder.Decode(kKnownPng, &known).failed() || known.width != 2 || known.height != 2 ||
      !std::equal(known.pixels.begin(), known.pixels.end(), kKnownBgra.begin(), kKnownBgra.end())) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
