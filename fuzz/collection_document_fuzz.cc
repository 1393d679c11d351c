// A scene-collection document from the database, a library record or an exchange file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "render/scene_collection_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarnelo::fuzz::AsText(data, size);
  (void)quarnelo::render::CountDocumentScenes(text);
  auto parsed = quarnelo::render::ParseSceneCollectionDocument(text, 1920, 1080);
  if (parsed.failed()) return 0;
  // What the writer makes of it must read again.
  const std::string written = quarnelo::render::SerializeSceneCollection(*parsed.value());
  if (quarnelo::render::ParseSceneCollectionDocument(written, 1920, 1080).failed()) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
