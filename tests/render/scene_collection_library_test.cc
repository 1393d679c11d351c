/*
 * Checks a library of named scene collections in which one record is active and stands for a live
 * scene switcher, while the others are held as stored JSON text. The fixture builds that pair, and
 * the helpers build the JSON fed to it. The tests follow a collection through creation, renaming,
 * duplication, switching and removal, then out to an exchange file or library text and back. The
 * free parsing and writing functions are also called directly, with input at and beyond their
 * limits. Refusals are checked by error code and mostly by message, so changing either breaks
 * these tests.
 */
#include "render/scene_collection_library.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/scene_collection_document.h"

namespace quarnelo::render {
namespace {

using nlohmann::json;

// Shared by the refusals of the exchange file's outer layer. A bad collection inside a good outer
// layer gets a different message.
const std::string kImportError = "The file is not a supported Zorvi scene collection";

// Builds the text of an exchange file. Format and version are json values so that a test can pass
// a wrong type, and a discarded value stands for "leave this key out", which null could not do
// because null is itself a value that can be written.
std::string ExchangeText(json collection, json format = "zorvi-quarnelo.scene-collection",
                         json version = 1) {
  json file = {{"collection", std::move(collection)}, {"name", "Show"}};
  if (!format.is_discarded()) file["format"] = std::move(format);
  if (!version.is_discarded()) file["version"] = std::move(version);
  return file.dump();
}

// The inner braces hold a pair that starts with a string, so nlohmann reads them as an object;
// json::array makes the list around it an array. The result is {"scenes":[{"name":"Only"}]}.
json OneScene() { return {{"scenes", json::array({{{"name", "Only"}}})}}; }

class SceneCollectionLibraryTest : public ::testing::Test {
 protected:
  // Declared before library_, which is given its address: members are built in this order and
  // destroyed in reverse, so the switcher outlives the library.
  SceneSwitcher switcher_{1280, 720, "Live"};
  SceneCollectionLibrary library_{&switcher_, {}, 1280, 720};

  // Adds a collection and returns its identifier. A failure is recorded without ending the test,
  // and the caller then gets an empty string.
  std::string Create(const std::string& name) {
    auto created = library_.CreateCollection(name);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().code);
    return created.ok() ? created->collection_id : std::string();
  }
};

TEST_F(SceneCollectionLibraryTest, EmptyStateMakesOneActiveDefaultOfTheLiveSwitcher) {
  const auto list = library_.ListCollections();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Default");
  // The state was empty, so the identifier comes from the library and the test can pin its length
  // but not its value.
  EXPECT_EQ(list[0].collection_id.size(), 36u);
  EXPECT_TRUE(list[0].is_active);
  EXPECT_EQ(list[0].scene_count, 1u);
  EXPECT_EQ(library_.ActiveCollectionId(), list[0].collection_id);
  const json text = json::parse(library_.Serialize());
  // "Live" is the scene name the fixture gave the switcher, so the new record's content was taken
  // from there.
  EXPECT_EQ(text["collections"][0]["collection"]["scenes"][0]["name"], "Live");
}

TEST_F(SceneCollectionLibraryTest, ConstructorFallsBackToTheFirstRecord) {
  SceneSwitcher switcher(640, 360, "Here");
  // "gone" matches neither record, so the first one, "a", becomes active. Its stored scene is
  // called "Only" and the switcher's "Here", which lets the text below show which of the two was
  // written.
  SceneCollectionLibraryState state{"gone",
                                    {{"a", "A", json(OneScene()).dump()}, {"b", "B", "not json"}}};
  SceneCollectionLibrary library(&switcher, std::move(state), 640, 360);
  EXPECT_EQ(library.ActiveCollectionId(), "a");
  // The active record holds the live switcher; a document that is not JSON is left out.
  const json text = json::parse(library.Serialize());
  // Two records went in and one comes out: "b" cannot be written into the JSON text, and leaving
  // it out keeps the rest readable.
  ASSERT_EQ(text["collections"].size(), 1u);
  EXPECT_EQ(text["collections"][0]["collection"]["scenes"][0]["name"], "Here");
}

// Stored records are listed with their own documents' scene counts, read once at construction.
TEST_F(SceneCollectionLibraryTest, StoredRecordsListTheirDocumentsSceneCounts) {
  SceneSwitcher switcher(640, 360, "Here");
  const json three = {{"scenes", json::array({{{"name", "1"}}, {{"name", "2"}}, {{"name", "3"}}})}};
  // The "scenes" of "c" is an object where an array is expected. Such a record is still listed,
  // with a count of 0, and does not make construction fail.
  SceneCollectionLibraryState state{
      "a", {{"a", "A", json(OneScene()).dump()}, {"b", "B", three.dump()}, {"c", "C", R"({"scenes":{}})"}}};
  SceneCollectionLibrary library(&switcher, std::move(state), 640, 360);
  std::vector<std::pair<std::string, std::uint32_t>> counts;
  for (const auto& d : library.ListCollections()) counts.emplace_back(d.collection_id, d.scene_count);
  // Comparing the whole vector checks the order of the list as well as the counts.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 3}, {"c", 0}}));
}

TEST_F(SceneCollectionLibraryTest, SixteenRecordsAtMost) {
  // The library starts with its default record, so fifteen more, C1 to C15, bring it to exactly
  // 16.
  for (int i = 1; i < 16; ++i) Create(std::string(1, 'C').append(std::to_string(i)));
  // A real export is used so that the import below has nothing wrong with it except that the
  // library is full.
  const std::string exchange = library_.ExportCollection(library_.ActiveCollectionId()).value();
  auto created = library_.CreateCollection("17");
  auto duplicated = library_.DuplicateCollection(library_.ActiveCollectionId(), "");
  auto imported = library_.ImportCollection(exchange);
  for (const Error* error : {&created.error(), &duplicated.error(), &imported.error()}) {
    EXPECT_EQ(error->code, "render.collection_limit");
    EXPECT_EQ(error->message, "The scene collection limit has been reached");
  }
  // The three refused calls must not have left a record behind.
  EXPECT_EQ(library_.ListCollections().size(), 16u);
}

TEST(CollectionNameTest, NamesAreTrimmedDefaultedAndCutOnCharacters) {
  // One character in two UTF-8 bytes, used to place the cut in the middle of a character.
  const std::string two_byte = "\xC3\xA9";
  // The limit is 80 bytes, not 80 characters. With 79 letters the two-byte character would fill
  // bytes 80 and 81, so it is dropped whole and 79 bytes remain. With 78 letters it ends exactly
  // at byte 80 and stays, and the "b" after it goes. A name with nothing left after trimming
  // becomes the fallback.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Show \t\r\n", "Show"},
      {" \t\v\f ", "Fallback"},
      {"", "Fallback"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + two_byte + "b", std::string(79, 'a')},
      {std::string(78, 'a') + two_byte + "b", std::string(78, 'a') + two_byte},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCollectionName(c.in, "Fallback"), c.want) << c.in;
}

TEST_F(SceneCollectionLibraryTest, CreateRenameAndDuplicateNameTheirRecords) {
  // A blank name is not an error: it is trimmed to nothing and replaced by the default name.
  auto created = library_.CreateCollection("   ");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->name, "Scene collection");
  EXPECT_FALSE(created->is_active);
  EXPECT_EQ(created->scene_count, 1u);
  auto renamed = library_.RenameCollection(created->collection_id, " Evening ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->name, "Evening");
  // An empty name asks for the source's name with " copy" added. The rename came first, so the
  // result is "Evening copy" and not "Scene collection copy".
  auto copy = library_.DuplicateCollection(created->collection_id, "");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->name, "Evening copy");
  EXPECT_NE(copy->collection_id, created->collection_id);

  // The created collection's one scene is "Cena Principal".
  ASSERT_TRUE(library_.SwitchCollection(created->collection_id).ok());
  // A collection that is not active exists as stored text, so the test has to switch to it before
  // the switcher can show its scenes.
  EXPECT_EQ(switcher_.ListScenes()[0].name, "Cena Principal");

  // Both calls run before the loop body starts, since the list is built first. Renaming and
  // duplicating must refuse an unknown identifier with the same code and message.
  for (auto result : {library_.RenameCollection("nope", "x"), library_.DuplicateCollection("nope", "")}) {
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error().code, "render.collection_unknown");
    EXPECT_EQ(result.error().message, "No such scene collection");
  }
}

// The scene is added on the switcher, behind the library's back. A count of 2 means the copy was
// made from the live scenes as they are now, not from text stored earlier.
TEST_F(SceneCollectionLibraryTest, DuplicatingTheActiveCollectionCopiesTheLiveScenes) {
  ASSERT_TRUE(switcher_.CreateScene("Added live").ok());
  auto copy = library_.DuplicateCollection(library_.ActiveCollectionId(), "Copy");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->scene_count, 2u);
}

TEST_F(SceneCollectionLibraryTest, RemoveRefusesTheActiveAndUnknownInThatOrder) {
  const std::string active = library_.ActiveCollectionId();
  const std::string b = Create("B");
  const std::string c = Create("C");
  const struct {
    std::string id;
    // The active collection gets a code of its own, so a caller can tell "in use" from "no such
    // collection".
    std::string code;
  } refusals[] = {{active, "render.collection_active"}, {"nope", "render.collection_unknown"}};
  for (const auto& r : refusals) {
    Status status = library_.RemoveCollection(r.id);
    ASSERT_TRUE(status.failed()) << r.id;
    EXPECT_EQ(status.error().code, r.code);
  }
  ASSERT_TRUE(library_.RemoveCollection(b).ok());
  const auto list = library_.ListCollections();
  // Three records minus "B" leave two, so neither refusal removed anything, and the survivors keep
  // their order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].collection_id, active);
  EXPECT_EQ(list[1].collection_id, c);
}

TEST_F(SceneCollectionLibraryTest, SwitchMovesTheTargetLiveAndRewritesItsIds) {
  const std::string first = library_.ActiveCollectionId();
  // Taken before the call because the switcher's revision is what shows whether its scenes were
  // rebuilt.
  const std::uint64_t revision = switcher_.Revision();
  ASSERT_TRUE(library_.SwitchCollection(first).ok());
  EXPECT_EQ(switcher_.Revision(), revision);  // switching to the active one touches nothing

  // Two scenes with the second one active, so that ignoring active_index would show, and one item
  // with a persistence_id from elsewhere, to follow what becomes of it.
  json doc = {{"scenes", json::array({{{"name", "One"},
                                       {"items", json::array({{{"kind", 1},
                                                               {"source_id", "test-pattern:default"},
                                                               {"persistence_id", "old-id"}}})}},
                                      {{"name", "Two"}}})},
              {"active_index", 1}};
  auto imported = library_.ImportCollection(ExchangeText(doc));
  ASSERT_TRUE(imported.ok());
  ASSERT_TRUE(library_.SwitchCollection(imported->collection_id).ok());
  EXPECT_EQ(library_.ActiveCollectionId(), imported->collection_id);
  EXPECT_EQ(switcher_.ListScenes()[1].name, "Two");
  // The active_index of 1 in the document selects the second scene once the collection is live.
  EXPECT_EQ(switcher_.ActiveSceneId(), switcher_.ListScenes()[1].scene_id);

  // The item's identifier in the live scene. The stored text must carry this one as
  // persistence_id, or the text and the running scene would name the same item differently.
  const std::string live_item = switcher_.Scenes()[0]->SnapshotItems().items[0].config.item_id;
  const json stored = json::parse(library_.Serialize());
  // The import was appended after the default collection, so it is at index 1 and stays there when
  // it becomes active.
  const json& target = stored["collections"][1];
  EXPECT_EQ(target["id"], imported->collection_id);
  EXPECT_EQ(target["collection"]["scenes"][0]["items"][0]["persistence_id"], live_item);
  // Exactly the imported collection may be marked active. The default one went back to being a
  // stored record and still reports its single scene.
  for (const auto& d : library_.ListCollections()) {
    EXPECT_EQ(d.is_active, d.collection_id == imported->collection_id);
    EXPECT_EQ(d.scene_count, d.is_active ? 2u : 1u);
  }

  Status unknown = library_.SwitchCollection("nope");
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.error().code, "render.collection_unknown");
}

TEST(SceneCollectionLibraryStateTest, SwitchToAnInvalidDocumentKeepsTheLiveCollection) {
  SceneSwitcher switcher(1280, 720, "Live");
  // The document of "b" is well-formed JSON without any scene, so it passes as a stored record and
  // is refused when it is about to go live.
  SceneCollectionLibrary library(
      &switcher, {"a", {{"a", "A", json(OneScene()).dump()}, {"b", "B", R"({"scenes":[]})"}}}, 1280, 720);
  Status status = library.SwitchCollection("b");
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "render.collection_document");
  // A failed switch must change nothing: the active identifier and the live scenes have to stay
  // together, or the next save would write the scenes of "a" under "b".
  EXPECT_EQ(library.ActiveCollectionId(), "a");
  EXPECT_EQ(switcher.ListScenes()[0].name, "Live");
}

TEST_F(SceneCollectionLibraryTest, ExportWritesTheExactIndentedFileAndImportsBack) {
  // The export carries the record's name, so it is set to the one in the expected text.
  ASSERT_TRUE(library_.RenameCollection(library_.ActiveCollectionId(), "Show").ok());
  auto exported = library_.ExportCollection(library_.ActiveCollectionId());
  ASSERT_TRUE(exported.ok());
  // The whole file is compared byte for byte: two-space indentation, keys in sorted order, no
  // final newline. It also fixes the values written for a collection nobody has configured, such
  // as a 300 ms fade, so changing a default or adding a key means changing this text.
  const std::string want = R"({
  "collection": {
    "active_index": 0,
    "scenes": [
      {
        "items": [],
        "name": "Live"
      }
    ],
    "schema": 4,
    "studio_mode": false,
    "transition": {
      "duration_ms": 300,
      "kind": "fade",
      "stinger_path": "",
      "stinger_transition_point_ms": 500
    }
  },
  "format": "zorvi-quarnelo.scene-collection",
  "name": "Show",
  "version": 1
})";
  EXPECT_EQ(exported.value(), want);

  auto imported = library_.ImportCollection(exported.value());
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported->name, "Show");
  // Importing adds a record and does not put it on the switcher.
  EXPECT_FALSE(imported->is_active);
  EXPECT_EQ(imported->scene_count, 1u);
  // Write -> read -> write keeps the content.
  EXPECT_EQ(library_.ExportCollection(imported->collection_id).value(), want);

  EXPECT_EQ(library_.ExportCollection("nope").error().code, "render.collection_unknown");
  // An array is valid JSON but not a collection; the exporter requires an object at the top of the
  // document.
  auto not_object = ExportSceneCollectionDocument("x", "[1]");
  ASSERT_TRUE(not_object.failed());
  EXPECT_EQ(not_object.error().code, "render.collection_export");
  EXPECT_EQ(not_object.error().message, "The scene collection could not be exported");
}

TEST(SceneCollectionExportTest, ExportsUpToWhatOneReplyCanCarry) {
  // Exports one scene plus a member the format does not know. The exporter carries that member
  // along, so its length controls the size of the result.
  auto export_with = [](std::size_t padding) {
    json document = OneScene();
    document["padding"] = std::string(padding, 'p');
    return ExportSceneCollectionDocument("Big", document.dump());
  };
  // The empty padding already pays for the key and its quotes. From here each 'p' adds exactly one
  // byte, so filling the remaining room lands on the limit itself and one more byte passes it.
  auto small = export_with(0);
  ASSERT_TRUE(small.ok());
  const std::size_t room = kMaxExportTextBytes - small->size();
  auto largest = export_with(room);
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), kMaxExportTextBytes);
  auto too_large = export_with(room + 1);
  ASSERT_TRUE(too_large.failed());
  // Same code as for a document that cannot be exported at all; the message is what tells the two
  // apart.
  EXPECT_EQ(too_large.error().code, "render.collection_export");
  EXPECT_EQ(too_large.error().message, "The scene collection is too large to send");
}

TEST(SceneCollectionImportTest, HostileExchangeTextEndsInItsError) {
  // Tells ExchangeText to omit a key, so that "absent" can be tested apart from a wrong value.
  const json skip = json(json::value_t::discarded);
  // The scenes are empty objects, which are acceptable scenes in themselves, so their number is
  // the reason for the refusal.
  json seventeen = {{"scenes", json::array()}};
  for (int i = 0; i < 17; ++i) seventeen["scenes"].push_back(json::object());
  // ExchangeText always writes the name "Show", so a name of the wrong type has to be put in
  // afterwards.
  json named = json::parse(ExchangeText(OneScene()));
  named["name"] = 5;
  // JSON allows white space after the value, so this text would parse; its length alone must get
  // it refused.
  const std::string huge = ExchangeText(OneScene()) + std::string(kMaxExchangeTextBytes, ' ');
  // Nearly all rows fail in the outer layer and share one message. Version must be the integer 1:
  // "1", 1.5 and true are all refused, and format must match in case and spacing. The 100000
  // nested arrays must come back as an error and not exhaust the stack. The last two rows have a
  // good outer layer, so the error about the collection itself comes through.
  const struct {
    std::string name;
    std::string text;
    std::string code;
    std::string message;
  } cases[] = {
      {"not json", "{\"collection\":", "render.collection_import", kImportError},
      {"invalid utf-8", "{\"format\":\"\xFF\"}", "render.collection_import", kImportError},
      {"lone surrogate", R"({"format":"\udc00"})", "render.collection_import", kImportError},
      {"array", "[]", "render.collection_import", kImportError},
      {"format absent", ExchangeText(OneScene(), skip), "render.collection_import", kImportError},
      {"format case", ExchangeText(OneScene(), "Zorvi-Quarnelo.Scene-Collection"),
       "render.collection_import", kImportError},
      {"format trailing space", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection "),
       "render.collection_import", kImportError},
      {"format number", ExchangeText(OneScene(), 1), "render.collection_import", kImportError},
      {"version absent", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", skip),
       "render.collection_import", kImportError},
      {"version 0", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", 0),
       "render.collection_import", kImportError},
      {"version 2", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", 2),
       "render.collection_import", kImportError},
      {"version string", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", "1"),
       "render.collection_import", kImportError},
      {"version 1.5", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", 1.5),
       "render.collection_import", kImportError},
      {"version true", ExchangeText(OneScene(), "zorvi-quarnelo.scene-collection", true),
       "render.collection_import", kImportError},
      {"collection null", ExchangeText(nullptr), "render.collection_import", kImportError},
      {"collection array", ExchangeText(json::array()), "render.collection_import", kImportError},
      {"collection string", ExchangeText("{}"), "render.collection_import", kImportError},
      {"collection absent",
       R"({"format":"zorvi-quarnelo.scene-collection","version":1})", "render.collection_import",
       kImportError},
      {"name number", named.dump(), "render.collection_import", kImportError},
      {"longer than 1 MiB", huge, "render.collection_import", kImportError},
      {"100000 levels", std::string(100000, '[') + std::string(100000, ']'),
       "render.collection_import", kImportError},
      {"collection invalid", ExchangeText(json::object()), "render.collection_document",
       "The scene collection document is invalid"},
      {"17 scenes", ExchangeText(seventeen), "render.scene_limit",
       "The scene collection contains too many scenes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = ImportSceneCollectionDocument(c.text, 1280, 720);
    // Ends the whole test if a text is accepted, because the lines below read an error that would
    // not be there.
    ASSERT_TRUE(imported.failed());
    EXPECT_EQ(imported.error().code, c.code);
    EXPECT_EQ(imported.error().message, c.message);
  }
}

TEST(SceneCollectionImportTest, ImportedNamesAreNormalised) {
  const std::string two_byte = "\xC3\xA9";
  // The same 80-byte rule as for other names, but with "Imported collection" as the fallback. The
  // row with a NUL passes its length, 3, since a plain literal would end at "a"; the NUL must
  // survive being written as JSON and read back.
  const struct {
    json name;
    std::string want;
  } cases[] = {
      {json(json::value_t::discarded), "Imported collection"},
      {"  ", "Imported collection"},
      {std::string(100, 'n'), std::string(80, 'n')},
      {std::string(79, 'n') + two_byte, std::string(79, 'n')},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    json file = json::parse(ExchangeText(OneScene()));
    // A discarded value marks the row for a file without a name, which is accepted, unlike a name
    // that is a number.
    if (c.name.is_discarded()) {
      file.erase("name");
    } else {
      file["name"] = c.name;
    }
    auto imported = ImportSceneCollectionDocument(file.dump(), 1280, 720);
    ASSERT_TRUE(imported.ok()) << c.want;
    EXPECT_EQ(imported->name, c.want);
  }
}

TEST(SceneCollectionLibraryTextTest, LibraryTextsAreReadOrRefused) {
  const std::string doc = json(OneScene()).dump();
  const std::string invalid = "The scene collection library is invalid";
  const std::string record = "A scene collection record is invalid";
  const std::string ids = "Scene collection identifiers must be present and unique";
  // Each record is sound and the active identifier "0" is among them, leaving the count as the one
  // thing wrong.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"id", std::to_string(i)}, {"collection", OneScene()}});
  // Takes json values and not strings, so that a row can put the wrong type in one place and keep
  // the defaults elsewhere.
  auto lib = [&](json collections, json active = "a", json schema = 1) {
    return json{{"schema", std::move(schema)}, {"active_collection_id", std::move(active)},
                {"collections", std::move(collections)}}
        .dump();
  };
  const json a = {{"id", "a"}, {"name", "A"}, {"collection", OneScene()}};
  // The message shows how far reading got. A wrong type for an identifier or a name counts against
  // the whole library, while a record that is no object, or has no object as its collection, gets
  // the record message. A name may be absent but not null. An active identifier of the wrong type
  // is "invalid", an absent one is "missing". One bad record refuses the text even when the record
  // before it is good.
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"not json", "{", invalid},
      {"array", "[]", invalid},
      {"schema absent", R"({"active_collection_id":"a","collections":[{"id":"a","collection":{}}]})", invalid},
      {"schema 2", lib({a}, "a", 2), invalid},
      {"schema true", lib({a}, "a", true), invalid},
      {"collections absent", R"({"schema":1})", invalid},
      {"collections object", lib(json::object()), invalid},
      {"collections empty", lib(json::array()), invalid},
      {"17 collections", lib(seventeen, "0"), invalid},
      {"active id number", lib({a}, 1), invalid},
      {"record id number", lib({{{"id", 1}, {"collection", OneScene()}}}), invalid},
      {"record name null", lib({{{"id", "a"}, {"name", nullptr}, {"collection", OneScene()}}}), invalid},
      {"record not object", lib({a, 1}), record},
      {"record without collection", lib({a, {{"id", "b"}}}), record},
      {"record collection string", lib({a, {{"id", "b"}, {"collection", doc}}}), record},
      {"empty id", lib({a, {{"id", ""}, {"collection", OneScene()}}}), ids},
      {"id absent", lib({a, {{"collection", OneScene()}}}), ids},
      {"repeated id", lib({a, a}), ids},
      {"active missing", lib({a}, "b"), "The active scene collection is missing"},
      {"active absent", R"({"schema":1,"collections":[{"id":"a","collection":{}}]})",
       "The active scene collection is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseSceneCollectionLibrary(c.text);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "render.collection_library");
    EXPECT_EQ(parsed.error().message, c.message);
  }

  // Documents are kept as compact text, not checked; names normalised.
  auto parsed = ParseSceneCollectionLibrary(
      lib({a, {{"id", "b"}, {"name", "  "}, {"collection", {{"anything", 1}, {"b", 2.5}}}}}, "b"));
  // The second collection has no scenes and would be refused when switched to, yet the library
  // loads: one damaged collection must not cost the user the others.
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->active_collection_id, "b");
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(parsed->records[0].document, doc);
  EXPECT_EQ(parsed->records[1].name, "Scene collection");
  EXPECT_EQ(parsed->records[1].document, R"({"anything":1,"b":2.5})");
}

// `levels` arrays, one inside the other, the innermost empty or holding a number.
std::string NestedArrays(int levels, bool number) {
  return std::string(levels, '[') + (number ? "0" : "") + std::string(levels, ']');
}

TEST(SceneCollectionNestingTest, SixtyFourLevelsAreReadAndSixtyFiveRefused) {
  // The rows with a number show that a value inside the innermost array is not counted as a level:
  // 64 arrays and objects around a 0 are still accepted.
  for (const auto& [levels, number] : {std::pair{63, false}, {64, false}, {65, false}, {66, false},
                                       {64, true}, {65, true}}) {
    SCOPED_TRACE(std::to_string(levels) + (number ? " around a number" : " empty"));
    // For the document, 64 levels are its object and 63 arrays. For the library they are four
    // outer levels and 60 arrays, so a document can nest less deeply inside a library than on its
    // own.
    const bool accepted = levels <= 64;
    // The document's own object is the first level.
    const std::string document =
        R"({"scenes":[{}],"unknown":)" + NestedArrays(levels - 1, number) + "}";
    auto parsed = ParseSceneCollectionDocument(document, 1280, 720);
    EXPECT_EQ(parsed.ok(), accepted);
    // The second condition keeps error() from being read when the expectation above has already
    // failed.
    if (!accepted && parsed.failed()) {
      EXPECT_EQ(parsed.error().code, "render.collection_document");
    }
    // Library, "collections", the record and its document are the first four.
    const std::string library = R"({"active_collection_id":"a","collections":[{"collection":)"
                                R"({"scenes":[{}],"unknown":)" +
                                NestedArrays(levels - 4, number) + R"(},"id":"a"}],"schema":1})";
    // Documents are not checked as collections here, but their nesting still counts towards the
    // limit of the whole text.
    auto state = ParseSceneCollectionLibrary(library);
    EXPECT_EQ(state.ok(), accepted);
    if (!accepted && state.failed()) {
      EXPECT_EQ(state.error().message, "The scene collection library is invalid");
    }
  }
}

TEST_F(SceneCollectionLibraryTest, SerializeSplicesTheSameBytesAsTheParsingWriter) {
  Create("B");
  // Two-byte characters, a scene without a name and a setting that is not the default, so that the
  // stored text has more in it than a fresh collection.
  ASSERT_TRUE(library_.ImportCollection(ExchangeText({{"scenes", json::array({{{"name", "\xC3\xA9t\xC3\xA9"}}, json::object()})},
                                                      {"studio_mode", true}}))
                  .ok());
  // A quote and a backslash in the name must be escaped when the record is written around its
  // stored document.
  ASSERT_TRUE(library_.RenameCollection(library_.ActiveCollectionId(), "Na\"me \\ \xC3\xA9").ok());
  const std::string text = library_.Serialize();
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. This
  // and the next two lines pin the sorted key order that a parsing writer produces.
  EXPECT_EQ(text.rfind(R"({"active_collection_id":)", 0), 0u);
  EXPECT_NE(text.find(R"(],"schema":1})"), std::string::npos);
  EXPECT_NE(text.find(R"([{"collection":{"active_index":0,)"), std::string::npos);

  auto state = ParseSceneCollectionLibrary(text);
  ASSERT_TRUE(state.ok());
  // The text is read and written by the other writer and must come out with the same bytes.
  EXPECT_EQ(SerializeSceneCollectionLibrary(state.value()), text);
  EXPECT_EQ(state->records.size(), 3u);

  // Reading the stored text back gives a library that writes it again unchanged.
  SceneSwitcher restored_switcher(1280, 720, "Live");
  SceneCollectionLibrary restored(&restored_switcher, state.value(), 1280, 720);
  EXPECT_EQ(restored.Serialize(), text);
}

// A writer skips building the text while the library says it cannot differ, so every edit that
// alters the text must step the revision, and nothing else should.
TEST_F(SceneCollectionLibraryTest, SerializeIfChangedAnswersNoneOnlyWhileTheTextIsTheSame) {
  const std::string other = Create("Other");
  // The library writes its own revision back into this variable, so the same variable is passed to
  // every call below. The first call must give the text whatever the number says.
  std::uint64_t revision = 0;
  std::optional<std::string> first = library_.SerializeIfChanged(revision);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, library_.Serialize());

  std::shared_ptr<Scene> live = switcher_.EditScene();
  // Filled in by one edit and used by a later one: the status needs the added item and the removal
  // needs the duplicate.
  std::string item_id;
  std::string copy_id;
  // The edit returns whether it went as the row intends, which for the unknown rename means that
  // it failed.
  struct Case {
    const char* what;
    std::function<bool()> edit;
    bool changes;
  };
  // The rows run in order on one library, so moving one can break those after it. "Other" is kept
  // to the end for the switch, which is why the removal takes the duplicate.
  const Case cases[] = {
      {"nothing", [] { return true; }, false},
      {"an item added to the live scene",
       [&] {
         // Made on the scene itself and not through the library, so the library has to notice
         // changes in the switcher too.
         auto item = live->AddItem(1, "test-pattern:default", "A", {0, 0, 64, 36, true});
         if (item.ok()) item_id = item->config.item_id;
         return item.ok();
       },
       true},
      {"its capture status",
       [&] {
         // Status is not part of the stored text, so reporting it must not cause another write.
         live->SetItemStatus(item_id, {true, "", 640, 360, 5});
         return true;
       },
       false},
      {"an unknown rename", [&] { return library_.RenameCollection("nope", "X").failed(); }, false},
      {"a rename", [&] { return library_.RenameCollection(other, "Renamed").ok(); }, true},
      {"a new collection", [&] { return library_.CreateCollection("New").ok(); }, true},
      {"a duplicate",
       [&] {
         auto copy = library_.DuplicateCollection(other, "");
         if (copy.ok()) copy_id = copy->collection_id;
         return copy.ok();
       },
       true},
      {"an import", [&] { return library_.ImportCollection(ExchangeText(OneScene())).ok(); }, true},
      {"a removal", [&] { return library_.RemoveCollection(copy_id).ok(); }, true},
      {"a switch to the active one",
       [&] { return library_.SwitchCollection(library_.ActiveCollectionId()).ok(); }, false},
      {"a switch", [&] { return library_.SwitchCollection(other).ok(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Plain Serialize leaves the caller's revision alone, so it can be used for comparison without
    // hiding the change.
    const std::string before = library_.Serialize();
    ASSERT_TRUE(c.edit());
    std::optional<std::string> text = library_.SerializeIfChanged(revision);
    EXPECT_EQ(text.has_value(), c.changes);
    if (text) {
      // A returned text must really differ from the one before the edit, and also be the current
      // one.
      EXPECT_NE(*text, before);
      EXPECT_EQ(*text, library_.Serialize());
    }
    // The call above brought the revision up to date, so asking again without an edit must give
    // nothing, or a writer would save the same text over and over.
    EXPECT_FALSE(library_.SerializeIfChanged(revision).has_value());
  }
}

}  // namespace
}  // namespace quarnelo::render
