// The stored scene-collection library text.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "render/scene_collection_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = quarnelo::render::ParseSceneCollectionLibrary(quarnelo::fuzz::AsText(data, size));
  if (state.failed()) return 0;
  // Written back, it reads the same.
  const std::string written = quarnelo::render::SerializeSceneCollectionLibrary(state.value());
  auto again = quarnelo::render::ParseSceneCollectionLibrary(written);
  // Compares the two written texts, not the input, since accepted input may be laid out
  // differently from what the writer produces. From the first writing on, the text must stay the
  // same byte for byte.
  if (again.failed() || quarnelo::render::SerializeSceneCollectionLibrary(again.value()) != written) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
