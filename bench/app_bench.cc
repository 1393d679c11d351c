// The scene side of the engine application. Pairs to compare (same run):
// - PersistChangedLibrary vs StoreLibraryTextAlone: serialise and store the library after a
//   change, against storing a text of the same size alone; aim: at most 1.5x.
// - PersistUnchangedLibrary vs SerializeLibraryAlone: the store pass after a status change on the
//   render thread (the persistence thread's), whose text equals the stored one; aim: at most 1.1x.
// - GetSceneThroughAdapter vs SnapshotItemsAlone: 32 items x 12 filters; aim: at most 1.3x.
// - StingerCutsWithLargeLibrary/1 vs /0: stinger cuts in a 60 fps preview with a library of about
//   17 MB, the cut's store left to the persistence thread (the engine's way) against the render
//   thread storing it itself; counter late_frames_per_cut; aim: /1 no more than the preview late
//   without any cut (a loaded machine is late now and then whatever the cut costs).
// The library holds 16 collections of 8 scenes x 16 items x 2 filters (the stinger's: a live
// collection beside 15 of 16 scenes x 32 items x 12 filters, about 17 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/persistence.h"
#include "app/scene_control_adapter.h"
#include "capture/sources.h"
#include "core/clock.h"
#include "render/preview_renderer.h"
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

// The largest collection: 16 scenes x 32 items, each with 12 colour corrections whose every
// setting is written out (about 1.1 MB of document).
std::unique_ptr<SceneSwitcher> MakeFullCollection() {
  auto switcher = std::make_unique<SceneSwitcher>(1920, 1080, "Scene 0");
  for (int s = 1; s < 16; ++s) (void)switcher->CreateScene("Scene " + std::to_string(s));
  const std::vector<render::VideoFilterSpec> list(
      12, {"", render::kFilterColorCorrection,
           "gamma=1.000000&contrast=0.000000&brightness=0.000000&saturation=1.000000&hue=0.000000&opacity=1.000000",
           true});
  for (const auto& scene : switcher->Scenes()) {
    for (int i = 0; i < 32; ++i) {
      auto item = scene->AddItem(1, "test-pattern:default", "Item " + std::to_string(i), {i * 10, i * 5, 320, 180, true});
      if (item.ok()) (void)scene->SetItemFilters(item->config.item_id, list);
    }
  }
  return switcher;
}

// A stinger clip that is always preloaded and plays for 300 ms: green at the canvas size.
class ShortClip final : public capture::ControlledMediaSource {
 public:
  ShortClip() : picture_(std::move(capture::CreateColourSource("00ff00", 640, 360)).value()) {}
  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    return picture_->Start(device, context);
  }
  void Stop() override { picture_->Stop(); }
  capture::CaptureFrame CurrentFrame() override { return picture_->CurrentFrame(); }
  std::uint64_t FrameCount() const override { return picture_->FrameCount(); }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }
  Status Play() override {
    started_ = std::chrono::steady_clock::now();
    playing_ = true;
    return {};
  }
  void Rewind() override { playing_ = false; }
  bool IsPreloaded() const override { return true; }
  bool IsPlaying() const override { return playing_; }
  bool HasEnded() const override {
    return playing_ && std::chrono::steady_clock::now() - started_ >= std::chrono::milliseconds(300);
  }
  std::uint32_t DurationMs() const override { return 300; }

 private:
  std::unique_ptr<capture::CaptureSource> picture_;
  std::chrono::steady_clock::time_point started_;
  bool playing_ = false;  // render thread only
};

// A 640 x 360 preview at 60 fps of a live collection of two scenes, beside 15 of the largest
// collections (about 17 MB of library), stored through the metadata writer on every scene-list
// change as the engine does.
struct StingerFixture {
  std::filesystem::path dir;
  EngineDatabase database;
  std::mutex mutex;
  std::unique_ptr<SceneSwitcher> live = std::make_unique<SceneSwitcher>(640, 360, "One");
  std::unique_ptr<render::SceneCollectionLibrary> library;
  MetadataWriter writer{mutex, database};
  std::size_t handle = 0;
  std::string scenes[2];
  std::size_t library_bytes = 0;
  std::mutex sample_mutex;
  render::PreviewMetricsSample sample;  // guarded by sample_mutex: the newest
  std::uint64_t samples = 0;            // guarded by sample_mutex
  std::unique_ptr<render::PreviewRenderer> renderer;

  explicit StingerFixture(bool render_thread_stores) {
    char pattern[] = "/tmp/quarnelo-app-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    (void)database.Open(dir / "bench.db");
    (void)database.Migrate();
    (void)live->EditScene()->AddItem(6, "color:3366cc", "Colour", {0, 0, 320, 180, false});
    scenes[0] = live->ActiveSceneId();
    scenes[1] = live->CreateScene("Two").value().scene_id;
    render::SceneCollectionLibraryState state;
    state.records.push_back({"collection-live", "Live", render::SerializeSceneCollection(*live)});
    const std::string document = render::SerializeSceneCollection(*MakeFullCollection());
    for (int c = 0; c < 15; ++c) {
      state.records.push_back({"collection-" + std::to_string(c), "Collection " + std::to_string(c), document});
    }
    state.active_collection_id = "collection-live";
    library = std::make_unique<render::SceneCollectionLibrary>(live.get(), std::move(state), 640, 360);
    library_bytes = library->Serialize().size();
    handle = writer.AddRevisedValue(
        "scene_collections",
        [this](std::uint64_t& revision) { return library->SerializeIfChanged(revision); }, {});
    writer.Save(handle, MetadataWriter::Wait::kYes);
    (void)writer.Start();
    live->SetScenesChangedCallback([this, render_thread_stores] {
      writer.Save(handle, render_thread_stores ? MetadataWriter::Wait::kYes : MetadataWriter::WaitOfThisThread());
    });
    render::TransitionSettings settings;
    settings.kind = render::kTransitionStinger;
    settings.stinger_path = "/clips/short.mov";
    settings.stinger_transition_point_ms = 100;
    (void)live->SetTransitionSettings(settings);
    render::PreviewRendererHooks hooks;
    hooks.stinger_factory = [](const std::string&, const std::string&) -> render::StingerSourceResult {
      return std::unique_ptr<capture::ControlledMediaSource>(std::make_unique<ShortClip>());
    };
    renderer = std::make_unique<render::PreviewRenderer>(
        live.get(),
        [this](const render::PreviewMetricsSample& newest) {
          std::lock_guard lock(sample_mutex);
          sample = newest;
          ++samples;
        },
        hooks);
  }
  ~StingerFixture() {
    renderer.reset();
    writer.Stop();
    database.Close();
    std::filesystem::remove_all(dir);
  }
  // The first sample taken after this call (a whole second of frames after it).
  render::PreviewMetricsSample NextSample() {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(sample_mutex);
      seen = samples;
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(sample_mutex);
      if (samples >= seen + 2) return sample;
    }
  }
};

void StingerCutsWithLargeLibrary(benchmark::State& state) {
  StingerFixture fixture(state.range(0) == 0);
  render::PreviewConfig config;
  config.width = 640;
  config.height = 360;
  config.frames_per_second = 60;
  if (fixture.renderer->StartPreview(config).failed()) {
    state.SkipWithError("no preview");
    return;
  }
  while (!fixture.live->GetTransitionSettings().stinger_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const render::PreviewMetricsSample before = fixture.NextSample();
  int target = 1;
  for (auto _ : state) {
    {
      MetadataWriter::RequestScope request;  // the switch request itself waits for its store
      (void)fixture.live->SwitchScene(fixture.scenes[target], render::kTransitionStinger, 0, PerformanceCounter(),
                                      PerformanceFrequency());
    }
    for (;;) {
      const render::StingerRunState run = fixture.live->TransitionState();
      if (!run.armed && !run.playing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    target ^= 1;
  }
  const render::PreviewMetricsSample after = fixture.NextSample();
  fixture.renderer->StopPreview();
  state.counters["late_frames_per_cut"] =
      static_cast<double>(after.late_frames - before.late_frames) / static_cast<double>(state.iterations());
  state.counters["library_mb"] = static_cast<double>(fixture.library_bytes) / 1e6;
}
BENCHMARK(StingerCutsWithLargeLibrary)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnelo
