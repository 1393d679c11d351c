/*
 * Builds scene collections as live switchers or as JSON text, passes them through the writer and
 * the reader, and checks the result on the far side. Writing is compared as exact bytes, while
 * reading has three outcomes: the document is refused with an error, a broken item, filter or
 * group is left out with a log event, or a value is converted to fit. The small helpers assemble a
 * minimal valid document so that a test can change one key at a time, and the parsed switcher is
 * then inspected through its scene list and item snapshots. Tests that expect warnings create the
 * log capture before they parse, because the events are emitted during the parse.
 */
#include "render/scene_collection_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "render/collection_json.h"
#include "support/log_capture.h"

namespace quarnelo::render {
namespace {

using nlohmann::json;

// A fragment, not a whole JSON value: it begins at the key and lacks the document's closing brace,
// which the caller adds. The values are what an untouched switcher writes for its transition, with
// the keys in alphabetical order.
constexpr std::string_view kEmptyTransition =
    R"("transition":{"duration_ms":300,"kind":"fade","stinger_path":"","stinger_transition_point_ms":500})";

// With its default settings dump() throws on invalid UTF-8, so a test that needs broken bytes in a
// document has to write that document as a literal instead of going through here.
std::string Text(const json& value) { return value.dump(); }

// The smallest item that restores: kind 1 goes with the default test-pattern source. A caller that
// passes a source of another kind must also overwrite "kind", or the item is refused on reading.
json Item(std::string persistence_id, std::string source = "test-pattern:default") {
  return {{"kind", 1}, {"source_id", std::move(source)}, {"persistence_id", std::move(persistence_id)}};
}

json Doc(json scenes) { return {{"schema", 4}, {"scenes", std::move(scenes)}}; }

// A refused document is recorded as a non-fatal failure with its code and message, and null comes
// back, so callers assert non-null before they dereference. On success the switcher is moved out
// of the result and the caller owns it.
std::unique_ptr<SceneSwitcher> ParseOk(const std::string& text) {
  auto parsed = ParseSceneCollectionDocument(text, 1920, 1080);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().code + " " + parsed.error().message);
  return parsed.ok() ? std::move(parsed).value() : nullptr;
}

// The scene index is not checked, so it must be below the number of scenes. The items come back by
// value and stay usable after the temporary snapshot is gone.
std::vector<SceneItem> ItemsOf(const SceneSwitcher& switcher, std::size_t scene = 0) {
  return switcher.Scenes()[scene]->SnapshotItems().items;
}

// Comparing the whole text, not parsed values, pins the key order, the absence of spaces, the
// empty "items" array and the missing "preview_index" all at once.
TEST(SceneCollectionDocumentTest, EmptySwitcherWritesTheExactCompactText) {
  SceneSwitcher switcher(1280, 720, "Main");
  EXPECT_EQ(SerializeSceneCollection(switcher),
            R"({"active_index":0,"scenes":[{"items":[],"name":"Main"}],"schema":4,"studio_mode":false,)" +
                std::string(kEmptyTransition) + "}");
}

TEST(SceneCollectionDocumentTest, PreviewIndexIsWrittenOnlyInStudioMode) {
  SceneSwitcher switcher(1280, 720, "A");
  auto b = switcher.CreateScene("B");
  ASSERT_TRUE(b.ok());
  // Making B the program scene moves the active index to 1, so the check below cannot pass on a
  // default of 0.
  ASSERT_TRUE(switcher.SwitchScene(b->scene_id, 0, 0, 0, 1).ok());
  json off = json::parse(SerializeSceneCollection(switcher));
  EXPECT_EQ(off["active_index"], 1);
  EXPECT_FALSE(off.contains("preview_index"));

  switcher.SetStudioMode(true);
  // Scene A is previewed while B stays on program, giving preview index 0 against active index 1;
  // a writer that mixed up the two would be noticed.
  ASSERT_TRUE(switcher.SetPreviewScene(switcher.ListScenes()[0].scene_id).ok());
  json on = json::parse(SerializeSceneCollection(switcher));
  EXPECT_EQ(on["studio_mode"], true);
  EXPECT_EQ(on["preview_index"], 0);
}

TEST(SceneCollectionDocumentTest, InvalidUtf8IsReplacedAndNonAsciiWrittenUnescaped) {
  SceneSwitcher switcher(1280, 720, std::string("Cena \xC3\xA9 \xFF"));
  const std::string text = SerializeSceneCollection(switcher);
  EXPECT_NE(text.find("\"name\":\"Cena \xC3\xA9 \xEF\xBF\xBD\""), std::string::npos) << text;
}

// The library splices stored documents as they are, so the writer's text must be exactly what the
// JSON library writes for the same values: escapes, replaced bytes, separators, key order, signs.
TEST(SceneCollectionDocumentTest, WrittenTextIsItsOwnCompactDump) {
  // The control characters cover both sides of the escaping rule: JSON demands an escape for 01
  // and 1F but not for 7F. The last text holds two-, three- and four-byte sequences that break off
  // early, plus bytes that cannot start a character.
  const std::string texts[] = {
      "",
      "plain name",
      "quote \" and back\\slash",
      "tab\tline\nfeed\x01\x1f\x7f",
      "Cena \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
      "cut \xC3 \xE6\x97 \xF0\x9F\x98 stray \x80 \xFF",
  };
  for (const std::string& text : texts) {
    // The empty text is swapped for "Main" here, but it still reaches the writer as an item's
    // display name and as the name of the second scene.
    SceneSwitcher switcher(1280, 720, text.empty() ? "Main" : text);
    Scene& scene = *switcher.EditSceneRaw();
    // Negative coordinates put minus signs into the text, and the two items differ in their last
    // flag so that both boolean spellings are written.
    auto a = scene.AddItem(1, "test-pattern:default", text, {-40, -7, 320, 180, false});
    auto b = scene.AddItem(1, "test-pattern:default", "B", {0, 0, 1, 1, true});
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(scene.SetItemFilters(a->config.item_id,
                                     {{"", kFilterBlur, "", false}, {"", kFilterCrop, "", true}})
                    .ok());
    // Grouping needs the ids that AddItem returned, which is why both results are asserted first.
    // It also brings a member id list into the written text.
    ASSERT_TRUE(scene.GroupItems("", {a->config.item_id, b->config.item_id}).ok());
    ASSERT_TRUE(switcher.CreateScene(text).ok());
    switcher.SetStudioMode(true);
    ASSERT_TRUE(switcher.SetPreviewScene(switcher.ListScenes()[1].scene_id).ok());

    const std::string written = SerializeSceneCollection(switcher);
    std::optional<json> parsed = ParseBoundedJson(written);
    ASSERT_TRUE(parsed.has_value()) << written;
    // Parsing and dumping must reproduce the text byte for byte. Bad bytes were already replaced
    // in the first write, so the second pass meets valid UTF-8 and has nothing left to change.
    EXPECT_EQ(DumpCollectionJson(*parsed), written);
  }
}

// Builds a switcher with every stored feature, writes it, reads it back and writes again: the
// content survives, every id is fresh.
TEST(SceneCollectionDocumentTest, WriteReadWriteKeepsContentWithFreshIds) {
  SceneSwitcher original(1920, 1080, "Main");
  Scene& scene = *original.EditSceneRaw();
  auto a = scene.AddItem(1, "test-pattern:default", "A", {10, 20, 300, 200, false});
  auto b = scene.AddItem(9, "media:p=%2Ftmp%2Fclip.mp4", "B", {-5, 0, 100, 100, true});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(scene.SetItemFilters(a->config.item_id,
                                   {{"", kFilterBlur, "", true}, {"", kFilterCrop, "", false}})
                  .ok());
  // Each value in the update is paired with a has_ flag that marks it as given. Diamond, locked
  // and hidden all differ from what a document without those keys yields, so losing one of them
  // would show in the comparison.
  ipc::SceneItemUpdate update;
  update.has_shape = true;
  update.shape = ipc::SceneItemShape::kDiamond;
  update.has_locked = true;
  update.locked = true;
  update.has_visible = true;
  update.visible = false;
  ASSERT_TRUE(scene.UpdateItem(b->config.item_id, update).ok());
  ASSERT_TRUE(scene.GroupItems("", {a->config.item_id, b->config.item_id}).ok());
  auto second = original.CreateScene("Second");
  ASSERT_TRUE(second.ok());
  original.SetStudioMode(true);
  ASSERT_TRUE(original.SetPreviewScene(second->scene_id).ok());
  // Kind, duration, path and transition point all differ from the defaults, so a reader that fell
  // back to a default would make the two documents unequal.
  ASSERT_TRUE(original.SetTransitionSettings({kTransitionStinger, 700, "/srv/clips/s.mov", 1200, 1, false, "", 0}).ok());

  const std::string first_text = SerializeSceneCollection(original);
  std::unique_ptr<SceneSwitcher> copy = ParseOk(first_text);
  ASSERT_NE(copy, nullptr);
  const std::string second_text = SerializeSceneCollection(*copy);

  json first = json::parse(first_text);
  json again = json::parse(second_text);
  // Ids differ; with them blanked the documents are equal.
  std::vector<std::string> old_ids;
  std::vector<std::string> new_ids;
  // Only scene 0 is walked because the second scene holds no items. Each id has to be saved before
  // it is blanked, and the member lists are blanked too since they refer to the same ids.
  for (json* doc : {&first, &again}) {
    for (json& item : (*doc)["scenes"][0]["items"]) {
      (doc == &first ? old_ids : new_ids).push_back(item["persistence_id"]);
      item["persistence_id"] = "";
      for (json& member : item["group_member_ids"]) member = "";
    }
  }
  EXPECT_EQ(first, again);
  // Three ids: A, B and the group made from them, which has a persistence id of its own.
  ASSERT_EQ(old_ids.size(), 3u);
  ASSERT_EQ(new_ids.size(), 3u);
  // An id that survived the round trip would let two live items share one identity, so each new id
  // must be missing from the whole old list, not just from its own position.
  for (const std::string& id : new_ids) {
    EXPECT_EQ(std::find(old_ids.begin(), old_ids.end(), id), old_ids.end()) << id;
  }
  EXPECT_EQ(again["scenes"][0]["items"][0]["is_group"], true);
  EXPECT_EQ(again["preview_index"], 1);
  EXPECT_EQ(again["transition"]["kind"], "stinger");
  EXPECT_EQ(again["transition"]["stinger_path"], "/srv/clips/s.mov");
  EXPECT_EQ(again["transition"]["stinger_transition_point_ms"], 1200);
  // Path and transition point return from the document, but readiness does not: the copy reports
  // the stinger as not ready straight after reading.
  EXPECT_FALSE(copy->GetTransitionSettings().stinger_ready);
  // Filters carry no id in the document; the live ones are new.
  EXPECT_FALSE(first_text.find("filter_id") != std::string::npos);
}

TEST(SceneCollectionDocumentTest, InvalidDocumentsAreRefusedWithTheirError) {
  const std::string invalid = "The scene collection document is invalid";
  // An array with one empty object is the least the reader accepts as scenes, so it serves as the
  // valid base for the cases that break something else.
  const json one_scene = json::array({json::object()});
  json seventeen = json::array();
  // Seventeen is one more than the sixteen scenes a document may hold.
  for (int i = 0; i < 17; ++i) seventeen.push_back(json::object());
  json with_item_key = Doc(json::array({{{"items", json::array({Item("p")})}}}));
  struct Case {
    std::string name;
    std::string text;
    std::string code;
    std::string message;
  };
  // The helpers below each put a single bad value into an otherwise valid document, so a refusal
  // can be traced to that key alone.
  auto item_with = [&](const char* key, json value) {
    json item = Item("p");
    item[key] = std::move(value);
    return Text(Doc(json::array({{{"items", json::array({item})}}})));
  };
  auto filter_with = [&](const char* key, json value) {
    json filter = {{"kind", "blur"}};
    filter[key] = std::move(value);
    json item = Item("p");
    item["filters"] = json::array({filter});
    return Text(Doc(json::array({{{"items", json::array({item})}}})));
  };
  // Assigning through the key replaces an existing value, so passing "schema" overwrites the 4
  // that Doc put there instead of adding a second key.
  auto top_with = [&](const char* key, json value) {
    json doc = Doc(one_scene);
    doc[key] = std::move(value);
    return Text(doc);
  };
  auto transition_with = [&](const char* key, json value) {
    json doc = Doc(one_scene);
    doc["transition"] = {{key, std::move(value)}};
    return Text(doc);
  };
  // The brackets are balanced, so the text is well-formed JSON and its scenes are valid. What gets
  // it refused is the nesting, even though it sits under a key the reader does not use.
  std::string deep(100000, '[');
  deep = R"({"scenes":[{}],"unknown":)" + deep + std::string(100000, ']') + "}";
  const std::string doc_error = "render.collection_document";
  // The large numbers would pass if they were narrowed carelessly: 4294967300 is 2^32+4 and would
  // wrap to schema 4 in 32 bits, and 18446744073709551615 would become -1 as a signed 64-bit
  // value. Indexes count from zero, so 1 is already past the end of a single scene. A wrong type
  // gives the general message, while an index out of range has a message of its own.
  const Case cases[] = {
      {"not json", "{", doc_error, invalid},
      {"comment", "/*x*/{\"scenes\":[{}]}", doc_error, invalid},
      {"invalid utf-8", "{\"scenes\":[{\"name\":\"\xFF\"}]}", doc_error, invalid},
      {"lone surrogate", R"({"scenes":[{"name":"\ud800"}]})", doc_error, invalid},
      {"array", "[]", doc_error, invalid},
      {"string", "\"x\"", doc_error, invalid},
      {"schema 5", top_with("schema", 5), doc_error, invalid},
      {"schema 2^32+4", top_with("schema", 4294967300ULL), doc_error, invalid},
      {"schema string", top_with("schema", "4"), doc_error, invalid},
      {"scenes absent", "{}", doc_error, invalid},
      {"scenes object", R"({"scenes":{}})", doc_error, invalid},
      {"scenes empty", R"({"scenes":[]})", doc_error, invalid},
      {"17 scenes", Text(Doc(seventeen)), "render.scene_limit",
       "The scene collection contains too many scenes"},
      {"first scene not object", R"({"scenes":[1]})", doc_error, invalid},
      {"later scene not object", R"({"scenes":[{},[]]})", doc_error, "A stored scene is invalid"},
      {"active index at end", top_with("active_index", 1), doc_error,
       "The active scene index is invalid"},
      {"active index 2^64-1", top_with("active_index", 18446744073709551615ULL), doc_error,
       "The active scene index is invalid"},
      {"active index 1.8e19", top_with("active_index", 1.8e19), doc_error,
       "The active scene index is invalid"},
      {"preview index at end",
       Text(json{{"scenes", one_scene}, {"studio_mode", true}, {"preview_index", 1}}), doc_error,
       "The preview scene index is invalid"},
      {"active_index string", top_with("active_index", "0"), doc_error, invalid},
      {"active_index null", top_with("active_index", nullptr), doc_error, invalid},
      {"preview_index array", top_with("preview_index", json::array()), doc_error, invalid},
      {"studio_mode number", top_with("studio_mode", 1), doc_error, invalid},
      {"scene name number", R"({"scenes":[{"name":1}]})", doc_error, invalid},
      {"later scene name null", R"({"scenes":[{},{"name":null}]})", doc_error, invalid},
      {"item visible string", item_with("visible", "true"), doc_error, invalid},
      {"item locked number", item_with("locked", 0), doc_error, invalid},
      {"item is_group string", item_with("is_group", "no"), doc_error, invalid},
      {"item preserve_aspect null", item_with("preserve_aspect", nullptr), doc_error, invalid},
      {"item x string", item_with("x", "1"), doc_error, invalid},
      {"item width object", item_with("width", json::object()), doc_error, invalid},
      {"item kind string", item_with("kind", "1"), doc_error, invalid},
      {"item z_order null", item_with("z_order", nullptr), doc_error, invalid},
      {"item source_id number", item_with("source_id", 1), doc_error, invalid},
      {"item shape bool", item_with("shape", true), doc_error, invalid},
      {"item display_name array", item_with("display_name", json::array()), doc_error, invalid},
      {"item persistence_id number", item_with("persistence_id", 5), doc_error, invalid},
      {"filter enabled string", filter_with("enabled", "yes"), doc_error, invalid},
      {"filter kind number", filter_with("kind", 5), doc_error, invalid},
      {"filter params null", filter_with("params", nullptr), doc_error, invalid},
      {"transition duration string", transition_with("duration_ms", "300"), doc_error, invalid},
      {"transition point null", transition_with("stinger_transition_point_ms", nullptr), doc_error,
       invalid},
      {"transition kind number", transition_with("kind", 1), doc_error, invalid},
      {"transition path bool", transition_with("stinger_path", false), doc_error, invalid},
      {"100000 levels under an unknown key", deep, doc_error, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseSceneCollectionDocument(c.text, 1280, 720);
    // An accepted document has no error to compare, so the test stops here instead of going on to
    // the code and message checks.
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, c.code);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(SceneCollectionDocumentTest, LooseContainersAndOutOfRangeNumbersAreRead) {
  // Number conversions: clamp to the key's range, cut fractions toward zero, booleans as 0/1.
  struct Case {
    // Both inputs stay raw JSON so that one table can mix integers, fractions and booleans; x is
    // read into a signed and width into an unsigned 32-bit field.
    json x;
    json width;
    std::int32_t want_x;
    std::uint32_t want_width;
  };
  // Worked through: width -5 clamps to 0, x -2.9 is cut to -2 and not rounded down to -3, and
  // width 4294967296, one above the largest value, becomes 4294967295. The lowest x is spelled
  // -2147483647 - 1 because 2147483648 does not fit in an int.
  const Case cases[] = {
      {-1, -5, -1, 0},
      {-0.0, -0.0, 0, 0},
      {2.9, 2.9, 2, 2},
      {-2.9, 4294967296ULL, -2, 4294967295u},
      {9223372036854775807LL, 9223372036854775808ULL, 2147483647, 4294967295u},
      {1.8e19, 1.8e19, 2147483647, 4294967295u},
      {-1e300, 1e300, -2147483647 - 1, 4294967295u},
      {true, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x.dump() + " " + c.width.dump());
    json item = Item("p");
    item["x"] = c.x;
    item["width"] = c.width;
    auto switcher = ParseOk(Text(Doc(json::array({{{"items", json::array({item})}}}))));
    ASSERT_NE(switcher, nullptr);
    auto items = ItemsOf(*switcher);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].config.transform.x, c.want_x);
    EXPECT_EQ(items[0].config.transform.width, c.want_width);
  }

  // Schemas 0..4 (absent too) read alike; containers of the wrong kind only drop their content;
  // "\u0000" in a name is data; duplicate keys: the last one wins.
  const std::string texts[] = {
      R"({"scenes":[{"items":"none"}]})",
      R"({"schema":0,"scenes":[{"items":[1,"x",null]}],"transition":"fast"})",
      R"({"schema":-1,"scenes":[{}]})",
      R"({"schema":true,"scenes":[{"items":[{"kind":1,"source_id":"test-pattern:default","filters":"x"}]}]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto switcher = ParseOk(text);
    ASSERT_NE(switcher, nullptr);
    // 300 is the default duration, so this also shows that a "transition" given as a string is
    // passed over as if the key were absent.
    EXPECT_EQ(switcher->GetTransitionSettings().duration_ms, 300u);
  }
  auto named = ParseOk(R"({"scenes":[{"name":"a\u0000b","name":"last"},{"name":"x\u0000y"}]})");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->ListScenes()[0].name, "last");
  // The length is given explicitly because a string built from the bare literal would end at the
  // zero byte and hold just "x".
  EXPECT_EQ(named->ListScenes()[1].name, std::string("x\0y", 3));
}

TEST(SceneCollectionDocumentTest, DefaultsForAbsentKeys) {
  // The three scenes take three different paths to a name: the first scene without one, a later
  // scene without one, and a scene whose name is present but empty. Studio mode is on without a
  // preview index, so the reader has to choose a preview itself.
  auto switcher = ParseOk(R"({"scenes":[{},{},{"name":""}],"studio_mode":true,)"
                          R"("transition":{"kind":"Cut","duration_ms":10,"stinger_transition_point_ms":99999}})");
  ASSERT_NE(switcher, nullptr);
  const auto scenes = switcher->ListScenes();
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(scenes[0].name, "Main scene");
  EXPECT_EQ(scenes[1].name, "Scene");
  EXPECT_EQ(scenes[2].name, "Nova cena");
  EXPECT_TRUE(scenes[0].is_active);
  EXPECT_EQ(switcher->PreviewSceneId(), scenes[0].scene_id);  // staged program scene
  const TransitionSettings t = switcher->GetTransitionSettings();
  EXPECT_EQ(t.kind, kTransitionFade);  // names compare exactly
  EXPECT_EQ(t.duration_ms, 50u);       // clamped by the switcher
  EXPECT_EQ(t.stinger_transition_point_ms, 60000u);

  // Only kind, source and persistence id are given. The remaining fields show their defaults:
  // visible and keeping the aspect ratio, but unlocked, rectangular and without a display name.
  auto item = ParseOk(Text(Doc(json::array({{{"items", json::array({Item("p")})}}}))));
  ASSERT_NE(item, nullptr);
  const SceneItem stored = ItemsOf(*item)[0];
  EXPECT_TRUE(stored.config.visible);
  EXPECT_TRUE(stored.config.transform.preserve_aspect_ratio);
  EXPECT_EQ(stored.config.shape, kShapeRectangle);
  EXPECT_FALSE(stored.config.locked);
  EXPECT_EQ(stored.config.display_name, "");
}

TEST(SceneCollectionDocumentTest, ActiveIndexSwitchesProgramAndSixteenScenesAreRead) {
  json scenes = json::array();
  for (int i = 0; i < 16; ++i) scenes.push_back({{"name", std::string(1, 'S').append(std::to_string(i))}});
  json doc = Doc(scenes);
  // The fraction is cut, so 15.7 selects index 15, the last of the sixteen scenes. Rounding to 16
  // would have pointed past the end.
  doc["active_index"] = 15.7;
  auto switcher = ParseOk(Text(doc));
  ASSERT_NE(switcher, nullptr);
  EXPECT_EQ(switcher->ListScenes().size(), 16u);
  EXPECT_EQ(switcher->ActiveSceneId(), switcher->ListScenes()[15].scene_id);
  EXPECT_FALSE(switcher->IsStudioMode());
}

// Unknown names fall back to different places in the two tables: a shape becomes 0, the rectangle,
// but a transition becomes 1, the fade, and not 0, the cut. Numbers outside the table are written
// with the same fallback names.
TEST(SceneCollectionDocumentTest, NameTablesCompareExactly) {
  const std::pair<std::string, std::int32_t> shapes[] = {
      {"rectangle", 0}, {"rounded", 1}, {"circle", 2}, {"diamond", 3}, {"Circle", 0}, {"", 0}};
  for (const auto& [name, shape] : shapes) EXPECT_EQ(ShapeFromName(name), shape) << name;
  EXPECT_EQ(ShapeName(7), "rectangle");
  EXPECT_EQ(ShapeName(-1), "rectangle");
  const std::pair<std::string, std::int32_t> kinds[] = {
      {"cut", 0}, {"fade", 1}, {"stinger", 2}, {"STINGER", 1}, {"wipe", 1}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(TransitionKindFromName(name), kind) << name;
  EXPECT_EQ(TransitionKindName(5), "fade");
}

TEST(SceneCollectionDocumentTest, SkippedItemsFiltersAndGroupsAreLoggedAndLeftOut) {
  testing::CapturedLog log;
  json good = Item("keep");
  // Three fates for a filter: the unknown kind is dropped with an event, the sharpen filter is
  // kept along with its disabled state, and the bare number is dropped without an event of the
  // unknown-filter type.
  good["filters"] = json::array({{{"kind", "sepia"}}, {{"kind", "sharpen"}, {"enabled", false}}, 3});
  json items = json::array({Item("zero", "x"), good, Item("wrong", "media:p=a"),
                            {{"is_group", true}, {"group_member_ids", json::array({"nobody", 1})}},
                            {{"kind", 0}, {"source_id", ""}}});
  // Item sets kind 1, so the first entry is changed to kind 0 here to be refused for its kind. The
  // third keeps kind 1 but has a media source, which is refused for the mismatch.
  items[0]["kind"] = 0;
  auto switcher = ParseOk(Text(Doc(json::array({{{"items", items}}}))));
  ASSERT_NE(switcher, nullptr);
  const auto restored = ItemsOf(*switcher);
  ASSERT_EQ(restored.size(), 1u);
  ASSERT_EQ(restored[0].config.filters.size(), 1u);
  EXPECT_EQ(restored[0].config.filters[0].kind, kFilterSharpen);
  EXPECT_FALSE(restored[0].config.filters[0].enabled);

  const auto failed = log.Events("scene_restore_item_failed", "render.scene_collection_document");
  // The failures are the first, third and last items, logged in document order. The group is not
  // among them because it is reported under its own event.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["fields"]["source_id"], "x");
  EXPECT_EQ(failed[0]["fields"]["error"], "That kind of source cannot be added");
  EXPECT_EQ(failed[1]["fields"]["error"],
            "The source identifier does not name that kind of source");
  const auto unknown = log.Events("scene_restore_filter_unknown");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["fields"]["kind"], "sepia");
  const auto group = log.Events("scene_restore_group_failed");
  ASSERT_EQ(group.size(), 1u);
  // Neither "nobody" nor the number 1 leads to a restored item, so the group falls short of the
  // two members it needs.
  EXPECT_EQ(group[0]["fields"]["error"], "A new group needs at least two sources");
  // The summary event belongs to warnings held back by the limit; three, one and one are well
  // below it.
  EXPECT_TRUE(log.Events("scene_restore_warnings_suppressed").empty());
}

TEST(SceneCollectionDocumentTest, GroupsOfGroupsAndRepeatedPersistenceIdsRestoreWhatTheyCan) {
  json a = Item("a");
  json b = Item("b");
  json b_again = Item("b");  // a later item with the same id takes over the mapping
  json group = {{"is_group", true}, {"persistence_id", "g"}, {"group_member_ids", {"a", "b"}},
                {"x", 7}, {"y", 9}, {"width", 100}, {"height", 50}, {"locked", true}};
  // This group names another group as a member and is refused, although its other member "a"
  // exists.
  json nested = {{"is_group", true}, {"group_member_ids", {"g", "a"}}};
  // Two mentions of its own id do not count as two members, so this group is refused as well.
  json self = {{"is_group", true}, {"persistence_id", "s"}, {"group_member_ids", {"s", "s"}}};
  auto switcher = ParseOk(Text(Doc(json::array({{{"items", {a, b, b_again, group, nested, self}}}}))));
  ASSERT_NE(switcher, nullptr);
  const auto items = ItemsOf(*switcher);
  ASSERT_EQ(items.size(), 4u);  // three plain items and one group; the others refused
  const SceneItem* made = nullptr;
  // The group is found by its flag, not by its position, so the test does not depend on where
  // grouping places it in the list.
  for (const SceneItem& item : items) {
    if (item.is_group()) made = &item;
  }
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->config.group_member_ids.size(), 2u);
  // Position and size are the group's own stored values, not something worked out from its
  // members. The final true was not in the document and comes from the default.
  EXPECT_EQ(made->config.transform, (SceneItemTransform{7, 9, 100, 50, true}));
  EXPECT_TRUE(made->config.locked);
}

TEST(SceneCollectionDocumentTest, OneDocumentLogsAtMostSixteenOfEachWarning) {
  testing::CapturedLog log;
  json items = json::array();
  // "nope" names no usable source, so each of the twenty items fails, in both scenes.
  for (int i = 0; i < 20; ++i) items.push_back(Item("i", "nope"));
  json scenes = json::array({{{"items", items}}, {{"items", items}}});
  ASSERT_NE(ParseOk(Text(Doc(scenes))), nullptr);
  EXPECT_EQ(log.Events("scene_restore_item_failed").size(), 16u);
  const auto summary = log.Events("scene_restore_warnings_suppressed");
  ASSERT_EQ(summary.size(), 1u);
  // The limit counts across the whole document and not per scene: 2 scenes times 20 items make 40
  // failures, 16 are logged and the remaining 24 appear as this count.
  EXPECT_EQ(summary[0]["fields"]["count"], 24);
}

TEST(SceneCollectionDocumentTest, LargeDocumentsEndInTheirLimits) {
  // 1 MiB of items in one scene: the scene keeps its first 32.
  json items = json::array();
  std::string padding(200, 'p');
  // Each step adds the item's dumped size plus one byte for the separating comma. At a little
  // under 500 bytes per item this gives over two thousand items, far beyond what a scene keeps.
  // The running number makes each persistence id unique.
  for (std::size_t bytes = 0; bytes < (1u << 20);) {
    json item = Item(padding + std::to_string(items.size()));
    item["display_name"] = padding;
    bytes += item.dump().size() + 1;
    items.push_back(item);
  }
  testing::CapturedLog log;
  auto many = ParseOk(Text(Doc(json::array({{{"items", items}}}))));
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(ItemsOf(*many).size(), kMaxSceneItems);

  // 10,000 filters on one item: the scene refuses the list and the item keeps none.
  json item = Item("f");
  item["filters"] = json::array();
  for (int i = 0; i < 10000; ++i) item["filters"].push_back({{"kind", "blur"}});
  auto filtered = ParseOk(Text(Doc(json::array({{{"items", {item}}}}))));
  ASSERT_NE(filtered, nullptr);
  // Refusing the filter list does not cost the item itself, which stays in the scene without
  // filters.
  ASSERT_EQ(ItemsOf(*filtered).size(), 1u);
  EXPECT_TRUE(ItemsOf(*filtered)[0].config.filters.empty());
}

TEST(SceneCollectionDocumentTest, OverlongStoredTextsReadBackWithinWhatARequestMayGive) {
  // Written before names were bounded: each text far beyond its bound.
  const std::string huge(600000, 'x');
  // The accented letter takes two bytes and straddles the limit. With a limit of 10 the name would
  // be 9 letters plus 2 bytes, and a plain cut at 10 would keep half of the letter, so the reader
  // has to step back to 9.
  const std::string accented = std::string(kMaxSceneNameBytes - 1, 'a') + "\u00E9";
  json kept = Item("kept", "image:" + huge.substr(0, 100));
  kept["display_name"] = huge;
  json items = json::array({kept, Item("dropped", "image:" + huge)});
  // Image sources go with kind 7, so both items are moved off the kind 1 that Item sets. Otherwise
  // the short one would be refused for a mismatch and the long one might not fail for its length.
  items[1]["kind"] = 7;
  items[0]["kind"] = 7;
  json doc = Doc(json::array({{{"name", huge}, {"items", items}}, {{"name", accented + "tail"}}}));
  doc["transition"] = {{"kind", "stinger"}, {"stinger_path", "/" + huge}, {"duration_ms", 700}};
  testing::CapturedLog log;
  auto switcher = ParseOk(Text(doc));
  ASSERT_NE(switcher, nullptr);
  const std::vector<SceneDescriptor> scenes = switcher->ListScenes();
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(scenes[0].name, huge.substr(0, kMaxSceneNameBytes));
  EXPECT_EQ(scenes[1].name, accented.substr(0, kMaxSceneNameBytes - 1));  // never half a character
  const auto restored = ItemsOf(*switcher);
  ASSERT_EQ(restored.size(), 1u);
  // Display names are shortened to their bound and the item lives on, whereas an overlong source
  // identifier leads to the whole item being dropped.
  EXPECT_EQ(restored[0].config.display_name, huge.substr(0, kMaxItemDisplayNameBytes));
  const auto failed = log.Events("scene_restore_item_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["error"], "A source identifier can be at most 16384 bytes long");
  // The log carries just the first 256 bytes of the identifier, here "image:" and 250 letters, so
  // a huge stored text does not end up whole in the log.
  EXPECT_EQ(failed[0]["fields"]["source_id"], ("image:" + huge).substr(0, 256));
  const TransitionSettings transition = switcher->GetTransitionSettings();
  EXPECT_EQ(transition.kind, kTransitionStinger);
  EXPECT_EQ(transition.duration_ms, 700u);
  // The overlong path is emptied, not shortened, while the kind and duration stored beside it are
  // still taken over.
  EXPECT_EQ(transition.stinger_path, "");
}

// The count is the length of the "scenes" array and nothing more. Twenty numbers under schema 99
// count as 20, although the reader would refuse them for the schema, the scene limit and the
// element type; text that does not parse or has no such array gives 0.
TEST(SceneCollectionDocumentTest, CountDocumentScenesChecksNothingElse) {
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(1);
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"{", 0},
      {"[{}]", 0},
      {"{}", 0},
      {R"({"scenes":{}})", 0},
      {R"({"scenes":[]})", 0},
      {Text(json{{"scenes", twenty}, {"schema", 99}}), 20},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(CountDocumentScenes(text), count) << text;
}

}  // namespace
}  // namespace quarnelo::render
