// The scene-collection document: the JSON text that holds one scene collection (its scenes in
// order with their items, groups and video filters, the program scene, studio mode with its
// preview, and the transition settings), and the conversions between it and a SceneSwitcher.
//
// Text form: compact JSON, keys in ascending byte order, UTF-8 unescaped with invalid sequences
// replaced by U+FFFD. The writer always writes "schema" 4; the reader takes schemas 0..4 with the
// same rules and defaults for absent keys. A used scalar key holding the wrong kind of value
// invalidates the whole document; numbers of any form are clamped to the key's range with
// fractions cut toward zero, and a boolean counts as 0 or 1. Texts nested deeper than 64 levels
// are refused. No stored identifier is reused: reading gives every scene, item, group and filter
// a fresh one. Paths and device links in a document are data; nothing here opens them.
//
// Bounds: documents written before names were bounded may hold texts of any length. The reader
// cuts scene names to kMaxSceneNameBytes and item display names to kMaxItemDisplayNameBytes
// (never inside a UTF-8 character), drops a stinger path longer than kMaxStingerPathBytes, and
// skips (and logs) an item whose source identifier is longer than kMaxSourceIdBytes, so a stored
// collection always reads back within what a request could have built.
//
// Warnings (component "render.scene_collection_document", level warn) for items, filters and
// groups that cannot be restored: per parse the first 16 of each event are logged, then one
// "scene_restore_warnings_suppressed" with "count" (the records not written).
//
// Thread-safety: free functions without state. The writer reads the switcher through its own
// locked accessors, one after another; the reader builds a switcher no other thread sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "render/scene.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {

inline constexpr std::uint32_t kSceneCollectionSchema = 4;

// Captures `switcher` as a document. Cannot fail.
[[nodiscard]] std::string SerializeSceneCollection(const SceneSwitcher& switcher);

// Builds a new switcher (canvas `width` x `height`, no callbacks, referenced by no one else) from
// `text`. Failure leaves nothing behind:
// - "render.collection_document" "The scene collection document is invalid": not JSON, nested
//   too deep, not an object, "schema" above 4, "scenes" absent, not an array or empty, a used
//   scalar key of the wrong kind anywhere, the first scene not an object;
// - "render.scene_limit" "The scene collection contains too many scenes": more than 16 scenes;
// - "render.collection_document" "A stored scene is invalid": a later scene not an object;
// - "render.collection_document" "The active scene index is invalid" / "The preview scene index
//   is invalid": an index not below the number of scenes;
// - the error of SceneSwitcher::CreateScene, SwitchScene, SetPreviewScene or
//   SetTransitionSettings, unchanged.
[[nodiscard]] Result<std::unique_ptr<SceneSwitcher>> ParseSceneCollectionDocument(
    std::string_view text, std::uint32_t width, std::uint32_t height);

// Adds the stored `items` to `scene`: plain items first in stored order, then the groups of them.
// Items, filters and groups the scene refuses are skipped and logged; a value that is not an
// array adds nothing. Assumes the values were already checked for kind by the reader (a wrong
// kind reads as the key's default here).
void RestoreSceneItems(Scene& scene, const nlohmann::json& items);

// The transform from "x", "y", "width", "height" and "preserve_aspect" with their defaults.
[[nodiscard]] SceneItemTransform ReadStoredTransform(const nlohmann::json& item);

// Applies the stored visibility, z order, shape, lock flag and, when `with_transform`, the stored
// transform to `item_id` through Scene::UpdateItem; a refusal is ignored.
void ApplyStoredItemProperties(Scene& scene, const nlohmann::json& item,
                               const std::string& item_id, bool with_transform);

// 1 "rounded", 2 "circle", 3 "diamond", anything else "rectangle"; reading is exact and any other
// text is 0.
[[nodiscard]] std::string_view ShapeName(std::int32_t shape);
[[nodiscard]] std::int32_t ShapeFromName(std::string_view name);
// 0 "cut", 2 "stinger", anything else "fade"; reading is exact and any other text is 1.
[[nodiscard]] std::string_view TransitionKindName(std::int32_t kind);
[[nodiscard]] std::int32_t TransitionKindFromName(std::string_view name);

// The number of elements of "scenes" when `text` is a JSON object whose "scenes" is an array,
// else 0. Checks nothing else.
[[nodiscard]] std::uint32_t CountDocumentScenes(std::string_view text);

}  // namespace quarnelo::render
