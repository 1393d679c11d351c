// Cost of the scene model's per-frame work on the render thread, each next to the bare copy or
// conversion it should stay close to:
// - a snapshot of a full scene (32 items, 4 groups, 12 filters each) against copying the same
//   item vector (target: within 1.5x);
// - one frame's model work for 16 full scenes (scene list, 16 snapshots, the transition, 512
//   unchanged status reports) against 16 bare vector copies (target: within 2x);
// - parsing the chroma key's default text against the same four number conversions on values
//   already split out (target: within 2x; up to 6,144 parses per frame).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/filter_settings.h"
#include "render/scene.h"
#include "render/scene_switcher.h"

namespace {

using namespace quarnelo::render;

// 28 sources and 4 groups of 7, every item with 12 default filters.
void FillScene(Scene& scene) {
  std::vector<std::string> ids;
  for (int i = 0; i < 28; ++i) {
    auto item = scene.AddItem(1, "test-pattern:default", "Pattern " + std::to_string(i),
                              {i * 10, i * 5, 320, 180, true});
    ids.push_back(item->config.item_id);
    std::vector<VideoFilterSpec> filters;
    for (int f = 0; f < 12; ++f) filters.push_back({"", 1 + f % 7, "", true});
    (void)scene.SetItemFilters(ids.back(), filters);
  }
  for (int g = 0; g < 4; ++g) {
    auto group = scene.GroupItems("", std::vector<std::string>(ids.begin() + g * 7, ids.begin() + g * 7 + 7));
    std::vector<VideoFilterSpec> filters;
    for (int f = 0; f < 12; ++f) filters.push_back({"", 1 + f % 7, "", true});
    (void)scene.SetItemFilters(group.value(), filters);
  }
}

void BM_SnapshotFullScene(benchmark::State& state) {
  Scene scene(1920, 1080);
  FillScene(scene);
  for (auto _ : state) {
    SceneSnapshot snapshot = scene.SnapshotItems();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotFullScene);

void BM_CopyItemVector(benchmark::State& state) {
  Scene scene(1920, 1080);
  FillScene(scene);
  const std::vector<SceneItem> items = scene.SnapshotItems().items;
  for (auto _ : state) {
    std::vector<SceneItem> copy = items;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyItemVector);

struct FullSwitcher {
  SceneSwitcher switcher{1920, 1080, "Main"};
  std::vector<std::pair<std::shared_ptr<Scene>, std::vector<SceneItem>>> scenes;
  FullSwitcher() {
    for (int i = 1; i < 16; ++i) (void)switcher.CreateScene("Scene " + std::to_string(i));
    for (const auto& scene : switcher.Scenes()) {
      FillScene(*scene);
      scenes.emplace_back(scene, scene->SnapshotItems().items);
    }
  }
};

void BM_FrameModelWork(benchmark::State& state) {
  FullSwitcher full;
  std::int64_t now = 0;
  for (auto _ : state) {
    now += 16'666'667;
    const std::vector<std::shared_ptr<Scene>> scenes = full.switcher.Scenes();
    for (const auto& scene : scenes) {
      SceneSnapshot snapshot = scene->SnapshotItems();
      benchmark::DoNotOptimize(snapshot);
    }
    std::vector<SceneLayer> layers = full.switcher.EvaluateTransition(now, 1'000'000'000);
    benchmark::DoNotOptimize(layers);
    for (const auto& [scene, items] : full.scenes) {
      for (const SceneItem& item : items) scene->SetItemStatus(item.config.item_id, item.status);
    }
  }
}
BENCHMARK(BM_FrameModelWork);

void BM_SixteenVectorCopies(benchmark::State& state) {
  FullSwitcher full;
  for (auto _ : state) {
    for (const auto& entry : full.scenes) {
      std::vector<SceneItem> copy = entry.second;
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_SixteenVectorCopies);

void BM_ParseChromaKeyDefault(benchmark::State& state) {
  const std::string text(DefaultFilterParams(kFilterChromaKey));
  for (auto _ : state) {
    ChromaKeySettings settings = ParseChromaKeySettings(text);
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_ParseChromaKeyDefault);

void BM_FourPreSplitConversions(benchmark::State& state) {
  const std::string key = "00ff00", sim = "0.4", smooth = "0.08", spill = "0.5";
  for (auto _ : state) {
    ChromaKeySettings settings;
    std::from_chars(key.data(), key.data() + key.size(), settings.key_color, 16);
    std::from_chars(sim.data(), sim.data() + sim.size(), settings.similarity);
    std::from_chars(smooth.data(), smooth.data() + smooth.size(), settings.smoothness);
    std::from_chars(spill.data(), spill.data() + spill.size(), settings.spill);
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_FourPreSplitConversions);

}  // namespace
