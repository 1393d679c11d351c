// An exchange file as the shell hands it over for import.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "render/scene_collection_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto imported =
      quarnelo::render::ImportSceneCollectionDocument(quarnelo::fuzz::AsText(data, size), 1920, 1080);
  if (imported.failed()) return 0;
  auto exported =
      quarnelo::render::ExportSceneCollectionDocument(imported->name, imported->document);
  if (exported.failed()) quarnelo::fuzz::Fail();
  // An export within the size an import takes must import again.
  if (exported->size() > quarnelo::render::kMaxExchangeTextBytes) return 0;
  if (quarnelo::render::ImportSceneCollectionDocument(exported.value(), 1920, 1080).failed()) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
