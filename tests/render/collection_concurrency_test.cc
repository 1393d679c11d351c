// Imports while other threads switch collections, serialise the library and edit the live
// scenes; run under ThreadSanitizer as well (scripts/test-tsan.sh).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo::render {
namespace {

// Four threads share one library and one switcher: one imports, one switches, one serialises and
// lists, and one edits scenes. The exact counts are checked after the joins, when nothing moves
// any more.
TEST(CollectionConcurrencyTest, ImportSwitchSerialiseAndEditTogether) {
  SceneSwitcher switcher(640, 360, "Live");
  SceneCollectionLibrary library(&switcher, {}, 640, 360);
  auto second = library.CreateCollection("Second");
  ASSERT_TRUE(second.ok());
  const std::string first_id = library.ActiveCollectionId();
  // The exchange text is made before any thread starts, so the rounds all import the same fixed
  // string while the library changes around them.
  const std::string exchange = library.ExportCollection(first_id).value();

  constexpr int kRounds = 40;
  std::atomic<int> imported{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (library.ImportCollection(exchange).ok()) imported.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(library.SwitchCollection(i % 2 == 0 ? second->collection_id : first_id).ok());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto state = ParseSceneCollectionLibrary(library.Serialize());
      EXPECT_TRUE(state.ok());
      (void)library.ListCollections();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // EditScene is asked anew for each step, and a switch may fall between them, so RemoveItem
      // can meet another scene; its result is therefore dropped.
      auto item = switcher.EditScene()->AddItem(1, "test-pattern:default", "x", {});
      if (item.ok()) (void)switcher.EditScene()->RemoveItem(item->config.item_id);
      (void)switcher.CreateScene("extra");
    }
  });
  for (std::thread& thread : threads) thread.join();

  // Imports stop at the record limit; everything else stays consistent.
  EXPECT_EQ(imported.load(), static_cast<int>(kMaxSceneCollections) - 2);
  const auto list = library.ListCollections();
  EXPECT_EQ(list.size(), kMaxSceneCollections);
  int active = 0;
  for (const auto& d : list) active += d.is_active ? 1 : 0;
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(ParseSceneCollectionLibrary(library.Serialize()).ok());
}

}  // namespace
}  // namespace quarnelo::render
