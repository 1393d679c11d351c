// A seeded, bounded mutation run over the three collection readers: structural bytes, nesting and
// huge numbers spliced into valid texts. Every input must end in a result, never a crash, and
// what is accepted must survive being written and read again. Long runs: scripts/fuzz.sh.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo::render {
namespace {

std::string Mutate(std::string text, std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", "\"", ",", ":", "-", "0", "1e999", "-0", "2.9", "18446744073709551616",
      "1.8e19", "true", "null", "\"\\u0000\"", "\"\\ud800\"", "\xff", std::string(200, '['),
      "{\"scenes\":[{}]}", "\"is_group\":true", "\"kind\":1"};
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = text.empty() ? 0 : random() % text.size();
    switch (random() % 4) {
      case 0: text.insert(at, pieces[random() % pieces.size()]); break;
      case 1: if (!text.empty()) text.erase(at, 1 + random() % 8); break;
      case 2: if (!text.empty()) text[at] = pieces[random() % pieces.size()][0]; break;
      default: text.insert(at, text.substr(at, random() % 64)); break;
    }
  }
  return text;
}

TEST(CollectionMutationTest, MutatedTextsEndInAResult) {
  SceneSwitcher source(1280, 720, "Main");
  Scene& scene = *source.EditSceneRaw();
  auto a = scene.AddItem(1, "test-pattern:default", "A", {1, 2, 30, 40, true});
  auto b = scene.AddItem(9, "media:p=%2Ftmp%2Fx", "B", {});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(scene.SetItemFilters(a->config.item_id, {{"", kFilterBlur, "", true}}).ok());
  ASSERT_TRUE(scene.GroupItems("", {a->config.item_id, b->config.item_id}).ok());
  ASSERT_TRUE(source.CreateScene("Two").ok());
  const std::string document = SerializeSceneCollection(source);
  const std::string exchange = ExportSceneCollectionDocument("Show", document).value();
  const std::string library = SerializeSceneCollectionLibrary({"x", {{"x", "X", document}}});

  std::mt19937 random(20261214);
  int accepted = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string doc = Mutate(document, random);
    auto parsed = ParseSceneCollectionDocument(doc, 640, 360);
    if (parsed.ok()) {
      ++accepted;
      ASSERT_TRUE(ParseSceneCollectionDocument(SerializeSceneCollection(*parsed.value()), 640, 360)
                      .ok())
          << doc;
    }
    (void)CountDocumentScenes(doc);
    (void)ImportSceneCollectionDocument(Mutate(exchange, random), 640, 360);
    auto state = ParseSceneCollectionLibrary(Mutate(library, random));
    if (state.ok()) {
      ASSERT_TRUE(ParseSceneCollectionLibrary(SerializeSceneCollectionLibrary(state.value())).ok());
    }
  }
  EXPECT_GT(accepted, 0);  // the run reaches past the first checks
}

}  // namespace
}  // namespace quarnelo::render
