// The scene side of the engine application. Pairs to compare (same run):
// - PersistChangedLibrary vs StoreLibraryTextAlone: serialise and store the library after a
//   change, against storing a text of the same size alone; aim: at most 1.5x.
// - PersistUnchangedLibrary vs SerializeLibraryAlone: the store pass after a status change on the
//   render thread (the persistence thread's), whose text equals the stored one; aim: at most 1.1x.
// - GetSceneThroughAdapter vs SnapshotItemsAlone: 32 items x 12 filters; aim: at most 1.3x.
// The library holds 16 collections of 8 scenes x 16 items x 2 filters.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/persistence.h"
#include "app/scene_control_adapter.h"
#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo {
namespace {

using render::SceneSwitcher;

std::unique_ptr<SceneSwitcher> MakeCollection(int scenes, int items, int filters) {
  auto switcher = std::make_unique<SceneSwitcher>(1920, 1080, "Scene 0");
  for (int s = 1; s < scenes; ++s) (void)switcher->CreateScene("Scene " + std::to_string(s));
  std::vector<render::VideoFilterSpec> list;
  const render::FilterKind kinds[] = {render::kFilterBlur, render::kFilterCrop,
                                      render::kFilterSharpen, render::kFilterColorCorrection};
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

struct PersistFixture {
  std::filesystem::path dir;
  EngineDatabase database;
  std::mutex mutex;
  std::unique_ptr<SceneSwitcher> live = MakeCollection(8, 16, 2);
  std::unique_ptr<render::SceneCollectionLibrary> library;
  std::unique_ptr<MetadataWriter> writer;
  std::size_t handle = 0;

  PersistFixture() {
    char pattern[] = "/tmp/quarnelo-app-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    (void)database.Open(dir / "bench.db");
    (void)database.Migrate();
    render::SceneCollectionLibraryState state;
    const std::string document = render::SerializeSceneCollection(*live);
    for (int c = 0; c < 16; ++c) {
      const std::string id = "collection-" + std::to_string(c);
      state.records.push_back({id, "Collection " + std::to_string(c), document});
    }
    state.active_collection_id = "collection-0";
    library = std::make_unique<render::SceneCollectionLibrary>(live.get(), std::move(state), 1920,
                                                               1080);
    writer = std::make_unique<MetadataWriter>(mutex, database);
    // Registered as the application registers it.
    handle = writer->AddRevisedValue(
        "scene_collections",
        [this](std::uint64_t& revision) { return library->SerializeIfChanged(revision); }, {});
    writer->Save(handle, MetadataWriter::Wait::kYes);
  }
  ~PersistFixture() {
    database.Close();
    std::filesystem::remove_all(dir);
  }
  // A change that alters the text: the first item's visibility flips.
  void Change(bool visible) {
    auto scene = live->EditScene();
    ipc::SceneItemUpdate update;
    update.has_visible = true;
    update.visible = visible;
    (void)scene->UpdateItem(scene->SnapshotItems().items[0].config.item_id, update);
  }
};

void PersistChangedLibrary(benchmark::State& state) {
  PersistFixture fixture;
  bool visible = false;
  for (auto _ : state) {
    fixture.Change(visible);
    visible = !visible;
    fixture.writer->Save(fixture.handle, MetadataWriter::Wait::kYes);
  }
}
BENCHMARK(PersistChangedLibrary);

void StoreLibraryTextAlone(benchmark::State& state) {
  PersistFixture fixture;
  const std::string texts[2] = {fixture.library->Serialize(), fixture.library->Serialize() + " "};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.database.SetMetadata("scene_collections", texts[i]));
    i ^= 1;
  }
}
BENCHMARK(StoreLibraryTextAlone);

void PersistUnchangedLibrary(benchmark::State& state) {
  PersistFixture fixture;
  for (auto _ : state) fixture.writer->Save(fixture.handle, MetadataWriter::Wait::kYes);
}
BENCHMARK(PersistUnchangedLibrary);

void SerializeLibraryAlone(benchmark::State& state) {
  PersistFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.library->Serialize());
}
BENCHMARK(SerializeLibraryAlone);

struct SceneFixture {
  std::unique_ptr<SceneSwitcher> live = MakeCollection(1, 32, 12);
  render::SceneCollectionLibrary library{live.get(), {}, 1920, 1080};
  EngineSceneController adapter{live.get(), &library, [] {}, [] {}};
};

void GetSceneThroughAdapter(benchmark::State& state) {
  SceneFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.adapter.GetScene());
}
BENCHMARK(GetSceneThroughAdapter);

void SnapshotItemsAlone(benchmark::State& state) {
  SceneFixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.live->EditScene()->SnapshotItems());
}
BENCHMARK(SnapshotItemsAlone);

}  // namespace
}  // namespace quarnelo
