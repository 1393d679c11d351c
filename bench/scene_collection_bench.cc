// Scene-collection texts. Pairs to compare:
// - LibrarySerialize vs LibraryDumpOfOneJsonValue: the library text after every scene change
//   (the live collection written, the stored documents spliced) against a compact dump of the
//   same library held as one JSON value; aim: at most 0.4x.
// - ListCollections vs SerializeActiveCollection: aim at most 1.5x (stored scene counts cached).
// - ParseFullCollection vs JsonParseOfFullCollection: aim at most 3x.
// A library of 16 collections of 8 scenes x 16 items x 2 filters; a full collection of
// 16 scenes x 32 items x 12 filters.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo::render {
namespace {

std::unique_ptr<SceneSwitcher> MakeCollection(int scenes, int items, int filters) {
  auto switcher = std::make_unique<SceneSwitcher>(1920, 1080, "Scene 0");
  for (int s = 1; s < scenes; ++s) (void)switcher->CreateScene("Scene " + std::to_string(s));
  std::vector<VideoFilterSpec> list;
  const FilterKind kinds[] = {kFilterBlur, kFilterCrop, kFilterSharpen, kFilterColorCorrection};
  for (int f = 0; f < filters; ++f) list.push_back({"", kinds[f % 4], "", true});
  for (const auto& scene : switcher->Scenes()) {
    for (int i = 0; i < items; ++i) {
      auto item = scene->AddItem(1, "test-pattern:default", "Item " + std::to_string(i),
                                 {i * 10, i * 5, 320, 180, true});
      if (item.ok() && filters > 0) (void)scene->SetItemFilters(item->config.item_id, list);
    }
  }
  return switcher;
}

struct LibraryFixture {
  std::unique_ptr<SceneSwitcher> live = MakeCollection(8, 16, 2);
  std::unique_ptr<SceneCollectionLibrary> library;
  LibraryFixture() {
    SceneCollectionLibraryState state;
    const std::string document = SerializeSceneCollection(*live);
    for (int c = 0; c < 16; ++c) {
      const std::string id = "collection-" + std::to_string(c);
      state.records.push_back({id, "Collection " + std::to_string(c), document});
    }
    state.active_collection_id = "collection-0";
    library = std::make_unique<SceneCollectionLibrary>(live.get(), std::move(state), 1920, 1080);
  }
};

void LibrarySerialize(benchmark::State& state) {
  LibraryFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.library->Serialize());
}
BENCHMARK(LibrarySerialize);

void LibraryDumpOfOneJsonValue(benchmark::State& state) {
  LibraryFixture fixture;
  const nlohmann::json value = nlohmann::json::parse(fixture.library->Serialize());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(LibraryDumpOfOneJsonValue);

void ListCollections(benchmark::State& state) {
  LibraryFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.library->ListCollections());
}
BENCHMARK(ListCollections);

void SerializeActiveCollection(benchmark::State& state) {
  LibraryFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(SerializeSceneCollection(*fixture.live));
}
BENCHMARK(SerializeActiveCollection);

void ParseFullCollection(benchmark::State& state) {
  const std::string text = SerializeSceneCollection(*MakeCollection(16, 32, 12));
  for (auto _ : state) benchmark::DoNotOptimize(ParseSceneCollectionDocument(text, 1920, 1080));
}
BENCHMARK(ParseFullCollection);

void JsonParseOfFullCollection(benchmark::State& state) {
  const std::string text = SerializeSceneCollection(*MakeCollection(16, 32, 12));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(JsonParseOfFullCollection);

}  // namespace
}  // namespace quarnelo::render
