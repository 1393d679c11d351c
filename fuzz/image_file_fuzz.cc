// Image files as image sources open them: the input is the file's content. A decoded picture
// must have sides within the limit and exactly the pixel bytes they need, premultiplied; a
// refusal must carry one of the image errors. FFmpeg's own code is not instrumented, so run it
// with the format tokens of image_file.dict:
//   scripts/fuzz.sh image_file SECONDS -dict=fuzz/image_file.dict
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/image_decoder.h"
#include "fuzz_support.h"

namespace {

// One file per process, rewritten for every input and removed at exit.
const std::string& ScratchFile() {
  static const std::string path = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "quarnelo-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) quarnelo::fuzz::Fail();
    static const std::string kept = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(kept, ignored);
    });
    return folder + "/picture";
  }();
  return path;
}

bool IsImageError(const std::string& code) {
  for (const char* known : {"capture.image_open", "capture.image_too_large", "capture.image_frame",
                            "capture.image_size", "capture.image_convert", "capture.image_pixels"}) {
    if (code == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto image = quarnelo::capture::DecodeImageFile(path);
  if (image.failed()) {
    if (!IsImageError(image.error().code)) quarnelo::fuzz::Fail();
    return 0;
  }
  const auto& picture = image.value();
  const auto* texture = picture.texture.get();
  if (texture == nullptr || picture.width == 0 || picture.height == 0 ||
      picture.width > quarnelo::capture::kImageMaxSide || picture.height > quarnelo::capture::kImageMaxSide ||
      texture->width() != picture.width || texture->height() != picture.height ||
      texture->stride() != std::size_t{4} * picture.width) {
    quarnelo::fuzz::Fail();
  }
  const std::uint8_t* pixels = texture->data();
  for (std::size_t i = 0; i < texture->size_bytes(); i += 4) {
    const std::uint8_t alpha = pixels[i + 3];
    if (pixels[i] > alpha || pixels[i + 1] > alpha || pixels[i + 2] > alpha) quarnelo::fuzz::Fail();
  }
  return 0;
}
