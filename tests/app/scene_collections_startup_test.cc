/*
 * Checks how start-up turns the text stored in the database into a working scene library, and what
 * it does when that text is missing, damaged or cannot be read. The in-process tests store JSON
 * built by the helpers, call RestoreSceneCollections, and then compare the returned library and
 * live scenes, the captured log records and the values left in the database. The newer key
 * scene_collections is preferred, with the older scene_collection as the fallback and a default
 * library as the last resort. The last test runs the real engine instead, and closes its own
 * database handle before each launch.
 */
#include "app/scene_collections_startup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <string>
#include <vector>

#include "app/engine_fixture.h"
#include "support/log_capture.h"

namespace quarnelo::test {
namespace {

// Scenes get a name and nothing else, which is why the restored ones are expected to hold no
// items.
std::string Document(std::vector<std::string> scene_names) {
  Json scenes = Json::array();
  for (const std::string& name : scene_names) scenes.push_back({{"name", name}});
  return Json{{"schema", 4}, {"scenes", scenes}}.dump();
}

// Each document is parsed and nested as an object, not stored as a string, so it must be valid
// JSON even where its content is meant to be refused. A record's name comes from its id: "a" is
// listed as "N-a".
std::string Library(const std::string& active, const std::vector<std::pair<std::string, std::string>>& records) {
  Json collections = Json::array();
  for (const auto& [id, document] : records) {
    collections.push_back({{"id", id}, {"name", "N-" + id}, {"collection", Json::parse(document)}});
  }
  return Json{{"schema", 1}, {"active_collection_id", active}, {"collections", collections}}.dump();
}

class SceneCollectionsStartupTest : public EngineFixture {
 protected:
  // Uses the path that the engine program reads, so the last test can prepare its data in the same
  // way.
  void OpenDatabase() {
    fs::create_directories(Root() / "data");
    ASSERT_TRUE(database_.Open(Root() / "data" / "quarnelo.db").ok());
    ASSERT_TRUE(database_.Migrate().ok());
  }
  void Store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(database_.SetMetadata(key, value).ok());
  }
  // A missing row is a successful read with no value. A failed read also returns no value but
  // marks the test as failed, so the two cannot be confused.
  std::optional<std::string> Stored(const std::string& key) {
    auto value = ReadMetadataValue(database_, key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? value.value() : std::nullopt;
  }

  EngineDatabase database_;
};

TEST_F(SceneCollectionsStartupTest, StoredValuesGiveTheirLibraryOrTheDefault) {
  // The active collection is deliberately not the first: the list must still begin with N-a while
  // the live scene is B1.
  const std::string three = Library("b", {{"a", Document({"A1"})},
                                          {"b", Document({"B1", "B2"})},
                                          {"c", Document({"C1"})}});
  const std::string corrupt = "{\"schema\":1,\"collections\":[\xFF";
  // Valid JSON, but the active document has no scenes. Although collection b is sound, the
  // expected result is the default library alone: one bad active document rejects the whole stored
  // library.
  const std::string bad_active = Library("a", {{"a", R"({"scenes":[]})"}, {"b", Document({"B"})}});
  struct Case {
    std::string name;
    std::optional<std::string> library;
    std::optional<std::string> legacy;
    std::size_t collections;
    std::string first_collection;  // "" = a fresh UUID-named "Default"
    std::string live_scene;
    std::string warning;  // "" = none
    std::string warning_code;
  };
  const Case cases[] = {
      {"empty database", std::nullopt, std::nullopt, 1, "Default", "Cena Principal", "", ""},
      {"library of three", three, Document({"Legacy"}), 3, "N-a", "B1", "", ""},
      {"legacy only", std::nullopt, Document({"Old", "Older"}), 1, "Default", "Old", "", ""},
      {"empty library text, legacy", "", Document({"Old"}), 1, "Default", "Old", "", ""},
      {"corrupt library", corrupt, std::nullopt, 1, "Default", "Cena Principal",
       "scene_collections_unreadable", "render.collection_library"},
      {"corrupt library, legacy", corrupt, Document({"Old"}), 1, "Default", "Old",
       "scene_collections_unreadable", "render.collection_library"},
      {"active document invalid", bad_active, std::nullopt, 1, "Default", "Cena Principal",
       "scene_collections_unreadable", "render.collection_document"},
      {"legacy invalid", std::nullopt, "[]", 1, "Default", "Cena Principal",
       "scene_collection_unreadable", "render.collection_document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one test body, so each needs a fresh workspace. Tearing down first matches
    // the SetUp that ran before the body, and the last SetUp is matched by the TearDown that
    // follows it.
    TearDown();
    SetUp();
    OpenDatabase();
    if (c.library) Store("scene_collections", *c.library);
    if (c.legacy) Store("scene_collection", *c.legacy);
    testing::CapturedLog log;
    RestoredSceneCollections restored = RestoreSceneCollections(database_);
    ASSERT_NE(restored.switcher, nullptr);
    ASSERT_NE(restored.library, nullptr);
    EXPECT_TRUE(restored.may_replace_stored);  // read, or kept aside before it is replaced
    const auto list = restored.library->ListCollections();
    ASSERT_EQ(list.size(), c.collections);
    EXPECT_EQ(list[0].name, c.first_collection);
    EXPECT_EQ(restored.switcher->ListScenes()[0].name, c.live_scene);
    EXPECT_EQ(restored.switcher->ListScenes()[0].item_count, 0u);

    const auto done = log.Events("scene_collections_restored", "app.engine");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["fields"]["collections"], c.collections);
    // Only scenes of the active collection are counted: the library of three holds four scenes,
    // but the record must say 2, for B1 and B2.
    EXPECT_EQ(done[0]["fields"]["scenes"], restored.switcher->ListScenes().size());
    // The legacy value is considered when the library is absent, empty or unreadable, and a
    // migration is logged only if it was usable. The legacy text "[]" is considered but leaves the
    // default scene live, so no record is expected.
    const bool migrated = !c.library.has_value() || c.library->empty() || !c.warning.empty();
    EXPECT_EQ(log.Events("scene_collection_migrated").size(),
              migrated && c.legacy && c.live_scene == "Old" ? 1u : 0u);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.Events("scene_collections_unreadable").empty());
      EXPECT_TRUE(log.Events("scene_collection_unreadable").empty());
    } else {
      const auto warned = log.Events(c.warning, "app.engine");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["level"], "warn");
      EXPECT_EQ(warned[0]["fields"]["error_code"], c.warning_code);
      EXPECT_TRUE(warned[0]["fields"]["error"].is_string());
      // This field appears only when the damaged text could not be kept aside, which the next test
      // brings about.
      EXPECT_FALSE(warned[0]["fields"].contains("storage_error"));
    }
    // The unreadable library is kept byte for byte; the legacy value is never touched.
    if (c.warning == "scene_collections_unreadable") {
      // The metadata key has the same name as the log event. Here it must hold the exact original
      // text, including the invalid byte in the corrupt case.
      EXPECT_EQ(Stored("scene_collections_unreadable"), c.library);
    } else {
      EXPECT_EQ(Stored("scene_collections_unreadable"), std::nullopt);
    }
    EXPECT_EQ(Stored("scene_collection"), c.legacy);
    if (c.name == "active document invalid") {
      EXPECT_EQ(log.Events(c.warning)[0]["fields"]["collection_id"], "a");
    }
  }
}

TEST_F(SceneCollectionsStartupTest, ReadErrorsOtherThanNoRowAreLoggedAndCountAsAbsent) {
  OpenDatabase();
  // With the database closed every read fails with an error, which differs from a key that has no
  // row.
  database_.Close();
  testing::CapturedLog log;
  auto read = ReadMetadataValue(database_, "scene_collections");
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(read.error().code, "db.not_open");
  RestoredSceneCollections restored = RestoreSceneCollections(database_);
  EXPECT_EQ(restored.library->ListCollections()[0].name, "Default");
  // Whatever is stored was not seen, so start-up must not overwrite it.
  EXPECT_FALSE(restored.may_replace_stored);
  const auto failed = log.Events("scene_collections_read_failed", "app.engine");
  // One record for each key, library first: the failure of the first read does not stop the legacy
  // value from being tried.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["fields"]["key"], "scene_collections");
  EXPECT_EQ(failed[1]["fields"]["key"], "scene_collection");
  EXPECT_EQ(failed[0]["fields"]["error_code"], "db.not_open");
  // A corrupt library that cannot be kept aside: the copy's failure is reported with it.
  TearDown();
  SetUp();
  OpenDatabase();
  // Has to be stored before the trigger exists, since the trigger refuses every later insert into
  // this table, including the engine's copy.
  Store("scene_collections", "nope");
  // The statement runs and returns no row.
  auto trigger = database_.QueryText(
      "CREATE TRIGGER refuse BEFORE INSERT ON engine_metadata BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_EQ(trigger.error().code, "db.no_row");
  testing::CapturedLog second;
  // No copy could be made, so the damaged text in place is the only one left and must not be
  // overwritten.
  EXPECT_FALSE(RestoreSceneCollections(database_).may_replace_stored);
  const auto warned = second.Events("scene_collections_unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0]["fields"]["storage_error"].is_string());
  EXPECT_EQ(Stored("scene_collections_unreadable"), std::nullopt);
}

// The real program: the stored library of three is restored at start-up, the run ends cleanly.
TEST_F(SceneCollectionsStartupTest, EngineRestoresTheStoredLibraryAtStartUp) {
  OpenDatabase();
  const std::string corrupt = "{\"collections\":";
  Store("scene_collections", Library("c", {{"a", Document({"A"})}, {"b", Document({"B"})},
                                           {"c", Document({"C1", "C2", "C3"})}}));
  database_.Close();
  shell::EngineProcess engine = Launch({"--workspace", workspace_.string()}, Payload());
  ASSERT_TRUE(WaitForDescriptor(engine));
  // Sent only after the descriptor has appeared, so the signal reaches an engine that has come up
  // and not one still starting.
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  const std::optional<Json> restored = FindRecord("scene_collections_restored");
  ASSERT_TRUE(restored.has_value());
  // Compares the whole object, so an additional field would fail too. The 3 scenes are those of
  // the active collection c, not the 5 in the library.
  EXPECT_EQ((*restored)["fields"], Json({{"collections", 3}, {"scenes", 3}}));
  EXPECT_TRUE(HasRecord("shutdown_complete"));

  // A corrupt text: the engine still runs, and the text is kept aside.
  ASSERT_TRUE(database_.Open(Root() / "data" / "quarnelo.db").ok());
  Store("scene_collections", corrupt);
  database_.Close();
  shell::EngineProcess second = Launch({"--workspace", workspace_.string()}, Payload(), "second");
  ASSERT_TRUE(WaitForDescriptor(second));
  ASSERT_TRUE(second.Signal(SIGINT));
  // A damaged library does not count as a failed run: the exit code is still 0.
  EXPECT_EQ(second.Wait(20s), std::optional<int>(0));
  EXPECT_TRUE(HasRecord("scene_collections_unreadable"));
  ASSERT_TRUE(database_.Open(Root() / "data" / "quarnelo.db").ok());
  // Read after the engine has exited, so this is the state it left behind.
  EXPECT_EQ(Stored("scene_collections_unreadable"), corrupt);
}

}  // namespace
}  // namespace quarnelo::test
