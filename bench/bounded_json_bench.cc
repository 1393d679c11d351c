// The depth-bounded JSON parse next to the library's plain parse of the same text, one pair per
// shape: BoundedParse/<shape> vs PlainParse/<shape>; aim: at most 1.5x on every shape. The wide
// and deep shapes are about 1 MiB each; the Identify is a real one, and the collection a real
// export of 16 scenes x 25 items x 12 filters.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_json.h"
#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `element` repeated in one array up to about a mebibyte.
std::string Wide(std::string_view element) {
  std::string text = "[";
  text += element;
  while (text.size() + element.size() + 2 < kMiB) (text += ',') += element;
  return text + "]";
}

std::string ManyKeys() {
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":{}";
  }
  return text + "}";
}

// 63 levels of objects and arrays in turn, each holding a scalar beside the next level: inside
// the outer array of Wide, 64 levels.
std::string SixtyThreeLevels() {
  std::string text;
  for (int level = 0; level < 63; ++level) text += level % 2 == 0 ? "{\"n\":1,\"next\":" : "[true,";
  text += "\"leaf\"";
  for (int level = 62; level >= 0; --level) text += level % 2 == 0 ? '}' : ']';
  return text;
}

constexpr std::string_view kIdentifyText =
    R"({"op":1,"d":{"rpcVersion":1,)"
    R"("authentication":"NZ7pqAWg6m9Fc8Zy8Y9r3k6vF1m+Xo0lGqZ0bq3Xk2c=","eventSubscriptions":33}})";

std::string Collection() {
  render::SceneSwitcher switcher(1920, 1080, "Scene 0");
  for (int s = 1; s < 16; ++s) (void)switcher.CreateScene("Scene " + std::to_string(s));
  std::vector<render::VideoFilterSpec> filters;
  const render::FilterKind kinds[] = {render::kFilterBlur, render::kFilterCrop,
                                      render::kFilterSharpen, render::kFilterColorCorrection};
  for (int f = 0; f < 12; ++f) filters.push_back({"", kinds[f % 4], "", true});
  for (const auto& scene : switcher.Scenes()) {
    for (int i = 0; i < 25; ++i) {
      auto item = scene->AddItem(1, "test-pattern:default", "Item " + std::to_string(i),
                                 {i * 10, i * 5, 320, 180, true});
      if (item.ok()) (void)scene->SetItemFilters(item->config.item_id, filters);
    }
  }
  // Too large to export, it is empty, and its pair reports that the text does not parse.
  auto exported =
      render::ExportSceneCollectionDocument("Show", render::SerializeSceneCollection(switcher));
  return exported.ok() ? exported.value() : std::string();
}

enum class Shape {
  kEmptyObjects,
  kEmptyArrays,
  kManyKeys,
  kSixtyFourLevels,
  kIdentify,
  kCollection
};

// Each text is made once, the first time a benchmark asks for it.
const std::string& Text(Shape shape) {
  static const std::string texts[] = {
      Wide("{}"),  Wide("[]"), ManyKeys(), Wide(SixtyThreeLevels()), std::string(kIdentifyText),
      Collection()};
  return texts[static_cast<int>(shape)];
}

void Report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BoundedParse(benchmark::State& state, Shape shape) {
  const std::string& text = Text(shape);
  if (!ParseBoundedJson(text)) state.SkipWithError("the text does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(ParseBoundedJson(text));
  Report(state, text);
}

void PlainParse(benchmark::State& state, Shape shape) {
  const std::string& text = Text(shape);
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
    state.SkipWithError("the text does not parse");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                                   /*ignore_comments=*/false));
  }
  Report(state, text);
}

// Both sides of one shape's pair.
#define QUARNELO_PARSE_PAIR(shape)                         \
  BENCHMARK_CAPTURE(BoundedParse, shape, Shape::k##shape); \
  BENCHMARK_CAPTURE(PlainParse, shape, Shape::k##shape)

QUARNELO_PARSE_PAIR(EmptyObjects);
QUARNELO_PARSE_PAIR(EmptyArrays);
QUARNELO_PARSE_PAIR(ManyKeys);
QUARNELO_PARSE_PAIR(SixtyFourLevels);
QUARNELO_PARSE_PAIR(Identify);
QUARNELO_PARSE_PAIR(Collection);

}  // namespace
}  // namespace quarnelo
