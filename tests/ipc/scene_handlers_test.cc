// Scene-item, scene, transition and scene-collection handlers over a recording fake of the scene
// controller: the slots called and their order, argument conversion, refusal codes, read-backs,
// the protocol-minor rules of the capture listing, and the records logged.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "ipc/dispatcher.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
using namespace quarnelo::testing;

// The capture listing also takes the session's negotiated minor.
Invoke EnumerateSources(std::uint32_t minor, pb::CaptureSourceKind filter = {},
                        bool discovery = false) {
  // The arguments are captured by value because the returned Invoke is stored in case tables and
  // run after this function has returned. The default filter is the enum's zero value.
  return [=](ControlDispatcher& d, const pb::Envelope& e) {
    pb::EnumerateCaptureSourcesRequest r;
    r.set_kind_filter(filter);
    r.set_discovery_active(discovery);
    return d.HandleEnumerateCaptureSources(e, r, minor);
  };
}

// The test framework builds a new fixture for each test, so scripted errors and recorded calls do
// not pass from one test to another. Inside a test the loops share one fake, which is why they
// clear its calls for each row.
class SceneHandlers : public ::testing::Test {
 protected:
  // The dispatcher is given a pointer to the fixture's fake, so a test can script the controller
  // after this point and the handlers see the change.
  void SetUp() override { dispatcher_.SetSceneController(&scene_); }

  // Leaves out the message id that an Invoke also accepts, for tests that do not check which
  // request the reply answers.
  DispatchResult Run(const Invoke& invoke) { return invoke(dispatcher_); }

  ControlDispatcher dispatcher_ = MakeDispatcher();
  FakeSceneController scene_;
};

// Uses no fixture on purpose: the dispatcher here is never given a scene controller, which is the
// condition under test.
TEST(SceneHandlersWithoutController, EveryHandlerNamesTheMissingSubsystem) {
  // Two wordings, split by handler: the source listing, the scene-item handlers and get_scene name
  // the capture subsystem, while scenes, studio mode, transitions and collections name the scene
  // subsystem.
  constexpr std::string_view kCapture = "This engine has no capture subsystem";
  constexpr std::string_view kScene = "This engine has no scene subsystem";
  struct Case {
    const char* name;
    Invoke invoke;
    std::string_view message;
  };
  // A new handler that needs the scene controller belongs in this table, with the message of its
  // group. The requests are left unfilled, since the missing controller decides the answer before
  // their content matters.
  const std::vector<Case> cases = {
      {"enumerate_capture_sources", EnumerateSources(19), kCapture},
      {"add_scene_item", Call(&ControlDispatcher::HandleAddSceneItem), kCapture},
      {"remove_scene_item", Call(&ControlDispatcher::HandleRemoveSceneItem), kCapture},
      {"set_scene_item", Call(&ControlDispatcher::HandleSetSceneItem), kCapture},
      {"set_scene_item_filters", Call(&ControlDispatcher::HandleSetSceneItemFilters), kCapture},
      {"set_scene_group", Call(&ControlDispatcher::HandleSetSceneGroup), kCapture},
      {"get_scene", Call(&ControlDispatcher::HandleGetScene), kCapture},
      {"list_scenes", Call(&ControlDispatcher::HandleListScenes), kScene},
      {"create_scene", Call(&ControlDispatcher::HandleCreateScene), kScene},
      {"remove_scene", Call(&ControlDispatcher::HandleRemoveScene), kScene},
      {"switch_scene", Call(&ControlDispatcher::HandleSwitchScene), kScene},
      {"set_studio_mode", Call(&ControlDispatcher::HandleSetStudioMode), kScene},
      {"set_preview_scene", Call(&ControlDispatcher::HandleSetPreviewScene), kScene},
      {"transition", Call(&ControlDispatcher::HandleTransition), kScene},
      {"set_scene_transition", Call(&ControlDispatcher::HandleSetSceneTransition), kScene},
      {"create_scene_collection", Call(&ControlDispatcher::HandleCreateSceneCollection), kScene},
      {"rename_scene_collection", Call(&ControlDispatcher::HandleRenameSceneCollection), kScene},
      {"duplicate_scene_collection", Call(&ControlDispatcher::HandleDuplicateSceneCollection),
       kScene},
      {"remove_scene_collection", Call(&ControlDispatcher::HandleRemoveSceneCollection), kScene},
      {"switch_scene_collection", Call(&ControlDispatcher::HandleSwitchSceneCollection), kScene},
      {"export_scene_collection", Call(&ControlDispatcher::HandleExportSceneCollection), kScene},
      {"import_scene_collection", Call(&ControlDispatcher::HandleImportSceneCollection), kScene},
  };
  // One dispatcher serves all rows, as no controller exists in which a row could leave state
  // behind.
  ControlDispatcher dispatcher = MakeDispatcher();
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id goes in with the request and into the expectation, so the error reply must carry
    // the id of the request it answers.
    ExpectErrorReply(c.invoke(dispatcher, "m-7"), pb::ERROR_CODE_INVALID_ARGUMENT,
                     c.message, "m-7");
  }
  // Counted once after the loop, so it covers the whole table: a missing subsystem is answered to
  // the client without a log record from the dispatcher.
  EXPECT_EQ(log.DispatcherRecordCount(), 0U);
}

// A refusal of the first slot: the row's code, the controller's message unchanged, no slot read
// back afterwards.
TEST_F(SceneHandlers, RefusalsMapToTheirCodesAndReadNothingBack) {
  // The slot name serves twice: as the key under which the fake's error is scripted and as the
  // start of the call that must have been recorded.
  struct Case {
    const char* name;
    const char* slot;
    const char* error_code;
    Invoke invoke;
    pb::ErrorCode expected;
  };
  // The handler decides the mapping, not the controller's code alone. The code
  // render.collection_unknown becomes NOT_FOUND for a rename but INVALID_ARGUMENT for a duplicate,
  // and render.scene_unknown is INVALID_ARGUMENT for a removal but NOT_FOUND for the preview. The
  // filter, group and preview handlers look at the code; for those the table has one row per
  // outcome.
  const std::vector<Case> cases = {
      {"add refused", "AddSceneItem", "scene.too_many_items",
       Call(&ControlDispatcher::HandleAddSceneItem), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"set item: any error is not found", "SetSceneItem", "scene.whatever",
       Call(&ControlDispatcher::HandleSetSceneItem), pb::ERROR_CODE_NOT_FOUND},
      {"filters: unknown item", "SetSceneItemFilters", "scene.unknown_item",
       Call(&ControlDispatcher::HandleSetSceneItemFilters), pb::ERROR_CODE_NOT_FOUND},
      {"filters: too many", "SetSceneItemFilters", "render.too_many_filters",
       Call(&ControlDispatcher::HandleSetSceneItemFilters), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"filters: code compared whole", "SetSceneItemFilters", "scene.unknown_item_x",
       Call(&ControlDispatcher::HandleSetSceneItemFilters), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"group: unknown group", "SetSceneGroup", "scene.unknown_group",
       Call(&ControlDispatcher::HandleSetSceneGroup), pb::ERROR_CODE_NOT_FOUND},
      {"group: unknown member", "SetSceneGroup", "scene.unknown_item",
       Call(&ControlDispatcher::HandleSetSceneGroup), pb::ERROR_CODE_NOT_FOUND},
      {"group: too small", "SetSceneGroup", "scene.empty_group",
       Call(&ControlDispatcher::HandleSetSceneGroup), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"create scene", "CreateScene", "render.scene_limit",
       Call(&ControlDispatcher::HandleCreateScene), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"remove scene", "RemoveScene", "render.scene_unknown",
       Call(&ControlDispatcher::HandleRemoveScene), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"switch scene: every error is not found", "SwitchScene", "render.transition_unknown",
       Call(&ControlDispatcher::HandleSwitchScene), pb::ERROR_CODE_NOT_FOUND},
      {"preview: unknown scene", "SetPreviewScene", "render.scene_unknown",
       Call(&ControlDispatcher::HandleSetPreviewScene), pb::ERROR_CODE_NOT_FOUND},
      {"preview: studio mode off", "SetPreviewScene", "render.no_studio_mode",
       Call(&ControlDispatcher::HandleSetPreviewScene), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"transition", "Transition", "render.transition_unknown",
       Call(&ControlDispatcher::HandleTransition), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"transition settings", "SetTransitionSettings", "render.transition_unknown",
       Call(&ControlDispatcher::HandleSetSceneTransition), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"create collection", "CreateSceneCollection", "render.collection_limit",
       Call(&ControlDispatcher::HandleCreateSceneCollection), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"rename collection", "RenameSceneCollection", "render.collection_unknown",
       Call(&ControlDispatcher::HandleRenameSceneCollection), pb::ERROR_CODE_NOT_FOUND},
      {"duplicate collection", "DuplicateSceneCollection", "render.collection_unknown",
       Call(&ControlDispatcher::HandleDuplicateSceneCollection), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"remove collection", "RemoveSceneCollection", "render.collection_active",
       Call(&ControlDispatcher::HandleRemoveSceneCollection), pb::ERROR_CODE_INVALID_ARGUMENT},
      {"switch collection", "SwitchSceneCollection", "render.collection_unknown",
       Call(&ControlDispatcher::HandleSwitchSceneCollection), pb::ERROR_CODE_NOT_FOUND},
      {"export collection", "ExportSceneCollection", "render.collection_export",
       Call(&ControlDispatcher::HandleExportSceneCollection), pb::ERROR_CODE_NOT_FOUND},
      {"import collection", "ImportSceneCollection", "render.collection_import",
       Call(&ControlDispatcher::HandleImportSceneCollection), pb::ERROR_CODE_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.calls.clear();
    // The assignment replaces the whole map, so the error of the previous row is gone and a single
    // slot refuses.
    scene_.errors = {{c.slot, Error(c.error_code, "Refused by the scene")}};
    ExpectErrorReply(Run(c.invoke), c.expected, "Refused by the scene");
    // Exactly one call means the handler stopped at the refusal; a read-back such as GetScene()
    // would make it two. The assertion also guards the index on the next line.
    ASSERT_EQ(scene_.calls.size(), 1U);
    // rfind with position 0 can match only at the start, so this is a prefix test. The arguments
    // in the recorded call are left out because they differ from row to row.
    EXPECT_EQ(scene_.calls[0].rfind(c.slot, 0), 0U) << scene_.calls[0];
  }
}

TEST_F(SceneHandlers, RefusalMessageFromTheSystemIsMadeValidUtf8) {
  // The byte C3 opens a two-byte UTF-8 sequence, but a space follows instead of a continuation
  // byte. That one byte becomes U+FFFD, encoded EF BF BD, and the text on both sides of it is
  // kept.
  scene_.errors = {{"AddSceneItem", Error("capture.device", "Camera \xC3 failed")}};
  ExpectErrorReply(Run(Call(&ControlDispatcher::HandleAddSceneItem)),
                   pb::ERROR_CODE_INVALID_ARGUMENT, "Camera \xEF\xBF\xBD failed");
}

// Identifiers and documents that a handler copies into its reply itself, rather than through a
// record converter, are made valid UTF-8 too: one bad byte would make the client refuse the frame.
TEST_F(SceneHandlers, StringsCopiedByTheHandlersAreMadeValidUtf8) {
  // Here the sequence is cut off by the end of the string, whereas the refusal test above breaks
  // it in the middle. The lone lead byte is again replaced by a single U+FFFD.
  constexpr char kBad[] = "id-\xC3";
  constexpr char kMended[] = "id-\xEF\xBF\xBD";
  using Pick = const std::string& (*)(const pb::Response&);
  // Each row pairs a handler with the one reply field to inspect, so a handler that copies several
  // strings, such as the scene listing, appears once per string.
  struct Case {
    const char* name;
    Invoke invoke;
    Pick pick;
  };
  // The lambdas spell out their return type because they must convert to the Pick function
  // pointer; a deduced type would be std::string by value and would not match. The reference they
  // return points into the reply.
  const std::vector<Case> cases = {
      {"list: program scene", Call(&ControlDispatcher::HandleListScenes),
       [](const pb::Response& r) -> const std::string& { return r.list_scenes().active_scene_id(); }},
      {"list: preview scene", Call(&ControlDispatcher::HandleListScenes),
       [](const pb::Response& r) -> const std::string& {
         return r.list_scenes().preview_scene_id();
       }},
      {"list: active collection", Call(&ControlDispatcher::HandleListScenes),
       [](const pb::Response& r) -> const std::string& {
         return r.list_scenes().active_collection_id();
       }},
      {"studio mode: preview scene", Call(&ControlDispatcher::HandleSetStudioMode),
       [](const pb::Response& r) -> const std::string& {
         return r.set_studio_mode().preview_scene_id();
       }},
      {"transition: program scene", Call(&ControlDispatcher::HandleTransition),
       [](const pb::Response& r) -> const std::string& { return r.transition().active_scene_id(); }},
      {"group item", Call(&ControlDispatcher::HandleSetSceneGroup),
       [](const pb::Response& r) -> const std::string& {
         return r.set_scene_group().group_item_id();
       }},
      {"export document", Call(&ControlDispatcher::HandleExportSceneCollection),
       [](const pb::Response& r) -> const std::string& {
         return r.export_scene_collection().document();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The strings are set again for each row because slots can rewrite them: a transition
    // exchanges the program and preview ids, for example. Giving all of them the same bad text
    // means the row works whichever one the handler reads back.
    scene_.active_scene_id = kBad;
    scene_.preview_scene_id = kBad;
    scene_.active_collection_id = kBad;
    scene_.group_item_id = kBad;
    scene_.export_document = kBad;
    // Held in a local so that the reference returned by pick stays valid during the comparison.
    const DispatchResult result = Run(c.invoke);
    // An error reply would leave the picked field empty and hide the real cause behind a string
    // mismatch, so the row stops here instead.
    ASSERT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK);
    EXPECT_EQ(c.pick(result.reply.response()), kMended);
  }
}

// --- Capture listing ---

CaptureSourceDescriptor Entry(CaptureSourceKind kind, std::string id, std::string camera_id = "") {
  // The defaults are chosen so that a conversion shows: the name is derived from the id, the entry
  // is unavailable and it has one capture format. A card presented as a camera must then differ in
  // id, availability and format count.
  CaptureSourceDescriptor entry;
  entry.kind = kind;
  // Copied rather than moved, because the next line still needs the id to build the display name.
  entry.source_id = id;
  entry.display_name = "name of " + id;
  entry.width = 1920;
  entry.height = 1080;
  // Unavailable at the source, so a reply that says available can only have got that from the
  // handler.
  entry.available = false;
  entry.detail = "detail";
  entry.camera_source_id = std::move(camera_id);
  CaptureDeviceFormat format;
  format.width = 1280;
  format.raw_format = "YUY2";
  // One format per entry gives the listing strings a count of 1, against which the 0 of a card
  // shown as a camera stands out.
  entry.capture_formats = {format};
  return entry;
}

TEST_F(SceneHandlers, CaptureListingFollowsTheNegotiatedMinor) {
  // The two cards differ in the camera id: k1 has one and can be shown as a camera to an old
  // client, while k2 has none and stays a card. The fake returns the same four entries whatever
  // filter it is given, so entries missing from a reply were dropped by the handler.
  scene_.sources = {
      Entry(CaptureSourceKind::kTestPattern, "test-pattern:default"),
      Entry(CaptureSourceKind::kCamera, "camera:c1"),
      Entry(CaptureSourceKind::kCaptureCard, "capture-card:k1", "camera:k1"),
      Entry(CaptureSourceKind::kCaptureCard, "capture-card:k2"),
  };
  // The recorded call shows what the handler asked of the controller, and the listed entries show
  // what it then made of the answer. Both are needed, because an old client's filter is applied
  // after the call.
  struct Case {
    const char* name;
    std::uint32_t minor;
    pb::CaptureSourceKind filter;
    bool discovery;
    std::string expected_call;
    // Listed entries as "kind:source_id:format count".
    std::vector<std::string> expected;
  };
  // Wire and interface numbers differ: a camera is 4 in the reply but 5 in the call. For minor 15
  // a camera filter is sent as 0, every kind, since cards must come back too; the handler then
  // drops the test pattern and rewrites k1 to "4:camera:k1:0". From 16 the filter is passed on and
  // cards stay 11. Discovery is passed on from 18; the row for 17 sets it and still expects false.
  const std::vector<Case> cases = {
      {"minor 15 asking for cameras gets cameras and capture cards",
       15,
       pb::CAPTURE_SOURCE_KIND_CAMERA,
       true,
       "EnumerateCaptureSources(0, false)",
       {"4:camera:c1:1", "4:camera:k1:0", "11:capture-card:k2:1"}},
      {"minor 15 listing everything still shows cards with a camera id as cameras",
       15,
       pb::CAPTURE_SOURCE_KIND_UNSPECIFIED,
       false,
       "EnumerateCaptureSources(0, false)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "4:camera:k1:0", "11:capture-card:k2:1"}},
      {"minor 16 sees capture cards as they are",
       16,
       pb::CAPTURE_SOURCE_KIND_CAMERA,
       false,
       "EnumerateCaptureSources(5, false)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "11:capture-card:k1:1",
        "11:capture-card:k2:1"}},
      {"minor 17 does not pass discovery",
       17,
       pb::CAPTURE_SOURCE_KIND_UNSPECIFIED,
       true,
       "EnumerateCaptureSources(0, false)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "11:capture-card:k1:1",
        "11:capture-card:k2:1"}},
      {"minor 18 passes discovery",
       18,
       pb::CAPTURE_SOURCE_KIND_UNSPECIFIED,
       true,
       "EnumerateCaptureSources(0, true)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "11:capture-card:k1:1",
        "11:capture-card:k2:1"}},
      {"filter converted to the interface numbering",
       19,
       pb::CAPTURE_SOURCE_KIND_NDI,
       false,
       "EnumerateCaptureSources(7, false)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "11:capture-card:k1:1",
        "11:capture-card:k2:1"}},
      {"unknown filter becomes every kind",
       19,
       static_cast<pb::CaptureSourceKind>(40),
       false,
       "EnumerateCaptureSources(0, false)",
       {"1:test-pattern:default:1", "4:camera:c1:1", "11:capture-card:k1:1",
        "11:capture-card:k2:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the rows, so without this the second row would see two calls.
    scene_.calls.clear();
    const DispatchResult result = Run(EnumerateSources(c.minor, c.filter, c.discovery));
    ExpectSuccessReply(result, pb::Response::kEnumerateCaptureSources);
    // Comparing the complete list also proves that the handler lists the sources once and does not
    // query again per kind.
    EXPECT_EQ(scene_.calls, Calls{c.expected_call});
    std::vector<std::string> listed;
    for (const pb::CaptureSourceDescriptor& d :
         result.reply.response().enumerate_capture_sources().sources()) {
      // The kind is printed as its wire number, so an entry reads "11:capture-card:k2:1": kind 11,
      // the id with its own colon, then one format.
      listed.push_back(std::to_string(d.kind()) + ":" + d.source_id() + ":" +
                       std::to_string(d.capture_formats_size()));
    }
    // Compared as a vector, so the order of the controller's entries must survive the conversion
    // as well.
    EXPECT_EQ(listed, c.expected);
  }
}

TEST_F(SceneHandlers, CardPresentedAsCameraKeepsNameSizeAndDetailAndIsAvailable) {
  // A single card with a camera id, so the first entry of the reply is the converted one.
  scene_.sources = {Entry(CaptureSourceKind::kCaptureCard, "capture-card:k1", "camera:k1")};
  const DispatchResult result = Run(EnumerateSources(15, pb::CAPTURE_SOURCE_KIND_CAMERA));
  const pb::CaptureSourceDescriptor& camera =
      result.reply.response().enumerate_capture_sources().sources(0);
  // The name comes from the card's own entry and still mentions capture-card:k1, although the
  // converted entry carries the id camera:k1.
  EXPECT_EQ(camera.display_name(), "name of capture-card:k1");
  EXPECT_EQ(camera.width(), 1920U);
  EXPECT_EQ(camera.height(), 1080U);
  EXPECT_EQ(camera.detail(), "detail");
  // Entry() marks the source unavailable, so true here is set by the conversion and not copied.
  // The other fields checked above are copies.
  EXPECT_TRUE(camera.available());
}

TEST_F(SceneHandlers, CaptureListingFailureHidesTheErrorAndLogsItsCode) {
  LogCapture log;
  // The controller's text must not reach the client. Unlike the refusals of the other scene
  // handlers, which pass the message on, this failure is answered with a fixed sentence and the
  // code INTERNAL.
  scene_.errors = {{"EnumerateCaptureSources", Error("capture.ndi", "secret internal detail")}};
  ExpectErrorReply(Run(EnumerateSources(19)), pb::ERROR_CODE_INTERNAL,
                   "The capture sources could not be listed");
  const auto records = log.Events("enumerate_sources_failed");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], "Capture sources could not be listed");
  // The whole object is compared, so a record that also carried the controller's message would
  // fail. The error code is the one detail that is logged.
  EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"error_code", "capture.ndi"}}));
}

// --- Scene items ---

TEST_F(SceneHandlers, AddSceneItemPassesKindSourceAndTransform) {
  // The request is described by a filling function instead of a finished message, so that a row
  // can leave the transform absent, which differs from sending one with default values.
  struct Case {
    const char* name;
    std::function<void(pb::AddSceneItemRequest&)> fill;
    std::string expected_call;
    SceneItemTransform expected_transform;
  };
  // Kinds are checked in the interface numbering: colour is passed as 8 and game as 4. An absent
  // transform gives zero position and size with the aspect ratio preserved, although an unset
  // boolean would read as false, so the handler has to treat absence as a case of its own.
  const std::vector<Case> cases = {
      {"no transform: zero placement that preserves the aspect ratio",
       [](pb::AddSceneItemRequest& r) {
         r.set_kind(pb::CAPTURE_SOURCE_KIND_COLOR);
         r.set_source_id("color:#ff0000");
       },
       "AddSceneItem(8, \"color:#ff0000\")",
       {0, 0, 0, 0, true}},
      {"transform sent as it is",
       [](pb::AddSceneItemRequest& r) {
         r.set_kind(pb::CAPTURE_SOURCE_KIND_GAME);
         r.set_source_id("game:1");
         auto* t = r.mutable_transform();
         // A negative position is passed through as it is, so a signed value must survive the
         // conversion.
         t->set_x(-5);
         t->set_y(6);
         t->set_width(100);
         t->set_height(50);
         // Sent explicitly as false: a transform that is present must win over the true used when
         // none is sent.
         t->set_preserve_aspect_ratio(false);
       },
       "AddSceneItem(4, \"game:1\")",
       {-5, 6, 100, 50, false}},
      {"unspecified kind passes as none, for the scene to refuse",
       [](pb::AddSceneItemRequest& r) { r.set_source_id("x"); },
       "AddSceneItem(0, \"x\")",
       {0, 0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.calls.clear();
    ExpectSuccessReply(Run(Call(&ControlDispatcher::HandleAddSceneItem, c.fill)),
                       pb::Response::kAddSceneItem);
    // The read-back has to follow the addition, because the scene in the reply must already
    // contain the new item.
    EXPECT_EQ(scene_.calls, (Calls{c.expected_call, "GetScene()"}));
    EXPECT_EQ(scene_.last_transform.x, c.expected_transform.x);
    EXPECT_EQ(scene_.last_transform.y, c.expected_transform.y);
    EXPECT_EQ(scene_.last_transform.width, c.expected_transform.width);
    EXPECT_EQ(scene_.last_transform.height, c.expected_transform.height);
    EXPECT_EQ(scene_.last_transform.preserve_aspect_ratio,
              c.expected_transform.preserve_aspect_ratio);
  }
}

TEST_F(SceneHandlers, AddSceneItemAnswersItemAndSceneAndLogs) {
  LogCapture log;
  // The fake returns this record as the item it added. The id is absent from the request, so the
  // reply and the log can only have taken it from the controller.
  scene_.added_item.item_id = "i-9";
  scene_.added_item.source_id = "camera:c1";
  scene_.added_item.kind = CaptureSourceKind::kCamera;
  // A recognisable revision shows that the scene in the reply is the one read back from the
  // controller.
  scene_.scene.scene_revision = 41;
  scene_.scene.items = {scene_.added_item};
  const DispatchResult result = Run(Call(&ControlDispatcher::HandleAddSceneItem));
  const pb::AddSceneItemResponse& out = result.reply.response().add_scene_item();
  EXPECT_EQ(out.item().item_id(), "i-9");
  // The interface's camera kind is converted back to the wire enum; the two number it differently,
  // so a plain cast would give another kind.
  EXPECT_EQ(out.item().kind(), pb::CAPTURE_SOURCE_KIND_CAMERA);
  EXPECT_EQ(out.scene().scene_revision(), 41U);
  EXPECT_EQ(out.scene().items_size(), 1);
  const auto records = log.Events("add_scene_item");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"], "A source was added to the scene");
  // The id and source are those of the controller's item, since the request was sent unfilled.
  EXPECT_EQ(records[0]["fields"],
            nlohmann::ordered_json({{"item_id", "i-9"}, {"source_id", "camera:c1"}}));
}

TEST_F(SceneHandlers, RefusedAddIsLoggedWithItsCode) {
  LogCapture log;
  // The two parts of the error go separate ways: the message is answered to the client unchanged,
  // and the code goes to the log record, whose own message is a fixed sentence.
  scene_.errors = {
      {"AddSceneItem", Error("scene.unsupported_kind", "That kind of source cannot be added")}};
  ExpectErrorReply(Run(Call(&ControlDispatcher::HandleAddSceneItem)),
                   pb::ERROR_CODE_INVALID_ARGUMENT, "That kind of source cannot be added");
  const auto records = log.Events("add_scene_item_refused");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], "A scene source was refused");
  EXPECT_EQ(records[0]["fields"],
            nlohmann::ordered_json({{"error_code", "scene.unsupported_kind"}}));
}

TEST_F(SceneHandlers, RemoveSceneItemAnswersTheResultAndTheSceneEitherWay) {
  // An item that was not there is no error for this handler. Both results give a success reply,
  // with the difference carried by the removed flag alone.
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed);
    scene_.calls.clear();
    scene_.remove_item_result = removed;
    scene_.scene.scene_revision = 5;
    pb::RemoveSceneItemRequest request;
    request.set_item_id("i-1");
    const DispatchResult result = dispatcher_.HandleRemoveSceneItem(RequestEnvelope(), request);
    ExpectSuccessReply(result, pb::Response::kRemoveSceneItem);
    EXPECT_EQ(result.reply.response().remove_scene_item().removed(), removed);
    // The scene is sent along even when nothing was removed, so a client can bring its copy up to
    // date from either answer.
    EXPECT_TRUE(result.reply.response().remove_scene_item().has_scene());
    EXPECT_EQ(result.reply.response().remove_scene_item().scene().scene_revision(), 5U);
    EXPECT_EQ(scene_.calls, (Calls{"RemoveSceneItem(\"i-1\")", "GetScene()"}));
  }
}

TEST_F(SceneHandlers, SetSceneItemPassesOnlyPresentFields) {
  // Two of the optional fields are set and the transform, visibility and lock are left out, so the
  // update shows which presence flags the handler raised.
  pb::SetSceneItemRequest request;
  request.set_item_id("i-2");
  request.set_shape(pb::SCENE_ITEM_SHAPE_RECTANGLE);
  request.set_z_order(3);
  const DispatchResult result = dispatcher_.HandleSetSceneItem(RequestEnvelope(), request);
  ExpectSuccessReply(result, pb::Response::kSetSceneItem);
  EXPECT_TRUE(result.reply.response().set_scene_item().has_scene());
  EXPECT_EQ(scene_.calls, (Calls{"SetSceneItem(\"i-2\")", "GetScene()"}));
  // Value and flag are checked together: the flag tells the controller that the field was sent,
  // and the value that it was converted correctly.
  EXPECT_TRUE(scene_.last_update.has_shape);
  EXPECT_EQ(scene_.last_update.shape, SceneItemShape::kRectangle);
  EXPECT_TRUE(scene_.last_update.has_z_order);
  EXPECT_EQ(scene_.last_update.z_order, 3U);
  // The three flags are joined so that any one of them raised by mistake fails the check. Raising
  // one would make a default value look like a requested change.
  EXPECT_FALSE(scene_.last_update.has_transform || scene_.last_update.has_visible ||
               scene_.last_update.has_locked);
}

TEST_F(SceneHandlers, SetSceneItemFiltersPassesTheListInOrder) {
  // The two filters differ in each field that is compared, so swapped entries or fields carried
  // over from the neighbour would show.
  pb::SetSceneItemFiltersRequest request;
  request.set_item_id("i-3");
  auto* first = request.add_filters();
  // An empty filter id is passed on as empty; the handler neither refuses it nor makes one up.
  first->set_filter_id("");
  first->set_kind(pb::VIDEO_FILTER_KIND_CROP);
  first->set_params("left=10");
  first->set_enabled(true);
  auto* second = request.add_filters();
  second->set_filter_id("f-2");
  // A kind the schema does not name is kept as its number and expected as 42 below. This differs
  // from transition and capture kinds, where an unknown value becomes none before the controller
  // is called.
  second->set_kind(static_cast<pb::VideoFilterKind>(42));
  second->set_enabled(false);
  ExpectSuccessReply(dispatcher_.HandleSetSceneItemFilters(RequestEnvelope(), request),
                     pb::Response::kSetSceneItemFilters);
  // The recorded call holds just the number of filters, so their content and order are checked
  // through last_filters.
  EXPECT_EQ(scene_.calls, (Calls{"SetSceneItemFilters(\"i-3\", 2)", "GetScene()"}));
  ASSERT_EQ(scene_.last_filters.size(), 2U);
  EXPECT_EQ(scene_.last_filters[0].filter_id, "");
  EXPECT_EQ(scene_.last_filters[0].kind, 3);
  EXPECT_EQ(scene_.last_filters[0].params, "left=10");
  EXPECT_TRUE(scene_.last_filters[0].enabled);
  EXPECT_EQ(scene_.last_filters[1].filter_id, "f-2");
  EXPECT_EQ(scene_.last_filters[1].kind, 42);
  EXPECT_FALSE(scene_.last_filters[1].enabled);

  // An empty list is a valid request and must still reach the controller. The two filters of the
  // first call are still stored in the fake, so finding the list empty proves that the empty one
  // was passed on.
  scene_.calls.clear();
  pb::SetSceneItemFiltersRequest empty;
  empty.set_item_id("i-3");
  ExpectSuccessReply(dispatcher_.HandleSetSceneItemFilters(RequestEnvelope(), empty),
                     pb::Response::kSetSceneItemFilters);
  EXPECT_TRUE(scene_.last_filters.empty());
}

TEST_F(SceneHandlers, SetSceneGroupAnswersTheGroupIdThenTheScene) {
  // The controller supplies the id of the group; the request below names none, so the id in the
  // reply cannot be an echo.
  scene_.group_item_id = "g-7";
  pb::SetSceneGroupRequest request;
  request.add_member_item_ids("a");
  request.add_member_item_ids("b");
  const DispatchResult result = dispatcher_.HandleSetSceneGroup(RequestEnvelope(), request);
  ExpectSuccessReply(result, pb::Response::kSetSceneGroup);
  EXPECT_EQ(result.reply.response().set_scene_group().group_item_id(), "g-7");
  EXPECT_TRUE(result.reply.response().set_scene_group().has_scene());
  // The group id was not set in the request and arrives as an empty string, together with the two
  // members. The scene is read after the change, so that the reply shows the new group.
  EXPECT_EQ(scene_.calls, (Calls{"SetSceneGroup(\"\", 2)", "GetScene()"}));
  // Compared as a vector because the order of the members has to be kept.
  EXPECT_EQ(scene_.last_members, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SceneHandlers, GetSceneAnswersTheEditedScene) {
  // Values taken from the controller's scene, since the request carries none of them.
  scene_.scene.canvas_width = 1280;
  scene_.scene.canvas_height = 720;
  const DispatchResult result = Run(Call(&ControlDispatcher::HandleGetScene));
  ExpectSuccessReply(result, pb::Response::kGetScene);
  EXPECT_EQ(result.reply.response().get_scene().scene().canvas_width(), 1280U);
  // A single call: reading the scene must not touch another slot.
  EXPECT_EQ(scene_.calls, Calls{"GetScene()"});
}

// --- Scenes, studio mode, transitions ---

TEST_F(SceneHandlers, ListScenesReadsTheSevenSlotsInOrder) {
  // The second scene carries the preview flag and the first the other one, in line with the
  // separate active and preview ids set below. The reply transports both forms, and the test
  // checks them independently.
  scene_.scenes = {SceneDescriptor{"s1", "Main", true, false, 2},
                   SceneDescriptor{"s2", "Other", false, true, 0}};
  scene_.active_scene_id = "s1";
  scene_.studio_mode = true;
  scene_.preview_scene_id = "s2";
  scene_.collections = {SceneCollectionDescriptor{"c1", "Show", true, 2}};
  scene_.active_collection_id = "c1";
  const DispatchResult result = Run(Call(&ControlDispatcher::HandleListScenes));
  ExpectSuccessReply(result, pb::Response::kListScenes);
  // The comparison fixes the order and also rules out repeated reads. A slot added to the listing
  // has to be entered here at its place.
  EXPECT_EQ(scene_.calls, (Calls{"ListScenes()", "GetActiveSceneId()", "IsStudioModeEnabled()",
                                 "GetPreviewSceneId()", "GetTransitionSettings()",
                                 "ListSceneCollections()", "GetActiveSceneCollectionId()"}));
  const pb::ListScenesResponse& out = result.reply.response().list_scenes();
  ASSERT_EQ(out.scenes_size(), 2);
  EXPECT_EQ(out.scenes(1).scene_id(), "s2");
  EXPECT_TRUE(out.scenes(1).is_preview());
  EXPECT_EQ(out.active_scene_id(), "s1");
  EXPECT_TRUE(out.studio_mode());
  EXPECT_EQ(out.preview_scene_id(), "s2");
  ASSERT_EQ(out.collections_size(), 1);
  EXPECT_EQ(out.active_collection_id(), "c1");
  // A collection never given other settings reports the engine's default transition.
  EXPECT_EQ(out.transition_settings().kind(), pb::SCENE_TRANSITION_FADE);
  // The test sets no transition settings, so these numbers are the defaults of the settings
  // record. The stinger point of 500 is reported even though the default kind is a fade.
  EXPECT_EQ(out.transition_settings().duration_ms(), 300U);
  EXPECT_EQ(out.transition_settings().stinger_transition_point_ms(), 500U);
  EXPECT_EQ(out.transition_settings().stinger_path(), "");
  EXPECT_FALSE(out.transition_settings().stinger_ready());
  EXPECT_EQ(out.transition_settings().stinger_duration_ms(), 0U);
}

TEST_F(SceneHandlers, CreateSceneAnswersTheDescriptorAndLogs) {
  LogCapture log;
  // The returned descriptor has a name that the request lacks, so a reply built from the request
  // instead of the controller's answer would fail.
  scene_.created_scene = SceneDescriptor{"s-new", "Nova cena", false, false, 0};
  const DispatchResult result = Run(Call(&ControlDispatcher::HandleCreateScene,
                                         [](pb::CreateSceneRequest& r) { r.set_name(""); }));
  ExpectSuccessReply(result, pb::Response::kCreateScene);
  EXPECT_EQ(result.reply.response().create_scene().scene().scene_id(), "s-new");
  // The empty name reaches the controller as it was sent; choosing a name is left to it. No
  // read-back follows, because the slot itself returns the new scene.
  EXPECT_EQ(scene_.calls, Calls{"CreateScene(\"\")"});
  const auto records = log.Events("create_scene");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["message"], "A scene was created");
  EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"scene_id", "s-new"}}));
}

TEST_F(SceneHandlers, RemovalsAnswerRemovedTrue) {
  // These handlers have no "not found" answer like the removed flag of a scene item: a refusal by
  // the controller becomes an error reply, so a success reply says removed.
  const DispatchResult scene = Run(Call(&ControlDispatcher::HandleRemoveScene,
                                        [](pb::RemoveSceneRequest& r) { r.set_scene_id("s2"); }));
  ExpectSuccessReply(scene, pb::Response::kRemoveScene);
  EXPECT_TRUE(scene.reply.response().remove_scene().removed());
  const DispatchResult collection =
      Run(Call(&ControlDispatcher::HandleRemoveSceneCollection,
               [](pb::RemoveSceneCollectionRequest& r) { r.set_collection_id("c2"); }));
  ExpectSuccessReply(collection, pb::Response::kRemoveSceneCollection);
  EXPECT_TRUE(collection.reply.response().remove_scene_collection().removed());
  // The calls of both handlers accumulate in one list. Neither of them reads anything back, so two
  // entries are the complete record.
  EXPECT_EQ(scene_.calls, (Calls{"RemoveScene(\"s2\")", "RemoveSceneCollection(\"c2\")"}));
}

TEST_F(SceneHandlers, SwitchSceneConvertsTheTransitionAndReadsTheProgramSceneAfter) {
  // The duration is given per row next to the kind, because a zero has to be passed on as zero and
  // not replaced by a default.
  struct Case {
    const char* name;
    pb::SceneTransition transition;
    std::uint32_t duration;
    std::string expected_call;
  };
  // The second argument of the call is the kind in the interface numbering: none 0, cut 1, fade 2.
  // A number the schema does not name, here 8, becomes 0 like the unspecified kind.
  const std::vector<Case> cases = {
      {"fade with duration", pb::SCENE_TRANSITION_FADE, 700, "SwitchScene(\"s2\", 2, 700)"},
      {"cut, zero duration passed on", pb::SCENE_TRANSITION_CUT, 0, "SwitchScene(\"s2\", 1, 0)"},
      {"unspecified stays none", pb::SCENE_TRANSITION_UNSPECIFIED, 0, "SwitchScene(\"s2\", 0, 0)"},
      {"unknown becomes none", static_cast<pb::SceneTransition>(8), 0, "SwitchScene(\"s2\", 0, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.calls.clear();
    // Set back for each row, since the row before left the fake on s2. Only then does the s2 in
    // the reply prove that the id was read after the switch.
    scene_.active_scene_id = "s1";
    const DispatchResult result =
        Run(Call(&ControlDispatcher::HandleSwitchScene, [&](pb::SwitchSceneRequest& r) {
          // The lambda refers to the row by reference, which holds because it runs before the
          // statement ends.
          r.set_scene_id("s2");
          r.set_transition(c.transition);
          r.set_duration_ms(c.duration);
        }));
    ExpectSuccessReply(result, pb::Response::kSwitchScene);
    EXPECT_EQ(result.reply.response().switch_scene().active_scene_id(), "s2");
    // The order matters: an id read before the switch would still be s1.
    EXPECT_EQ(scene_.calls, (Calls{c.expected_call, "GetActiveSceneId()"}));
  }
}

TEST_F(SceneHandlers, SetStudioModeAnswersTheReadBackAndLogsTheRequestedValue) {
  LogCapture log;
  // When studio mode is switched on, the fake puts the program scene into the preview, so s1 is
  // the preview id to expect in the reply.
  scene_.active_scene_id = "s1";
  const DispatchResult on = Run(Call(&ControlDispatcher::HandleSetStudioMode,
                                     [](pb::SetStudioModeRequest& r) { r.set_enabled(true); }));
  ExpectSuccessReply(on, pb::Response::kSetStudioMode);
  EXPECT_TRUE(on.reply.response().set_studio_mode().enabled());
  EXPECT_EQ(on.reply.response().set_studio_mode().preview_scene_id(), "s1");
  // The reply is built from the two reads after the change and not from the requested flag.
  EXPECT_EQ(scene_.calls,
            (Calls{"SetStudioMode(true)", "IsStudioModeEnabled()", "GetPreviewSceneId()"}));

  // An unfilled request carries enabled as false, so this is the switch-off.
  const DispatchResult off = Run(Call(&ControlDispatcher::HandleSetStudioMode));
  EXPECT_FALSE(off.reply.response().set_studio_mode().enabled());
  EXPECT_EQ(off.reply.response().set_studio_mode().preview_scene_id(), "");

  const auto records = log.Events("studio_mode");
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["message"], "Studio mode changed");
  // The logged value is the text "true" and not a JSON boolean, and the comparison tells the two
  // apart.
  EXPECT_EQ(records[0]["fields"], nlohmann::ordered_json({{"enabled", "true"}}));
  // The second record must follow the second request, which shows that the value is taken from
  // each request.
  EXPECT_EQ(records[1]["fields"], nlohmann::ordered_json({{"enabled", "false"}}));
}

TEST_F(SceneHandlers, SetPreviewSceneAnswersThePreviewReadBack) {
  // The fake stores the requested id, and the handler answers with what it reads back afterwards.
  const DispatchResult result =
      Run(Call(&ControlDispatcher::HandleSetPreviewScene,
               [](pb::SetPreviewSceneRequest& r) { r.set_scene_id("s3"); }));
  ExpectSuccessReply(result, pb::Response::kSetPreviewScene);
  EXPECT_EQ(result.reply.response().set_preview_scene().preview_scene_id(), "s3");
  EXPECT_EQ(scene_.calls, (Calls{"SetPreviewScene(\"s3\")", "GetPreviewSceneId()"}));
}

TEST_F(SceneHandlers, TransitionAnswersProgramAndPreviewReadBack) {
  // The transition exchanges the two scenes: from program s1 and preview s2 to program s2 and
  // preview s1. Ids read before the transition would come out the other way round.
  scene_.active_scene_id = "s1";
  scene_.preview_scene_id = "s2";
  const DispatchResult result =
      Run(Call(&ControlDispatcher::HandleTransition,
               [](pb::TransitionRequest& r) {
                 // A stinger is 3 in the interface numbering, which is the first argument of the
                 // expected call.
                 r.set_transition(pb::SCENE_TRANSITION_STINGER);
                 r.set_duration_ms(750);
               }));
  ExpectSuccessReply(result, pb::Response::kTransition);
  EXPECT_EQ(result.reply.response().transition().active_scene_id(), "s2");
  EXPECT_EQ(result.reply.response().transition().preview_scene_id(), "s1");
  EXPECT_EQ(scene_.calls,
            (Calls{"Transition(3, 750)", "GetActiveSceneId()", "GetPreviewSceneId()"}));
}

TEST_F(SceneHandlers, SetSceneTransitionSendsTheRequestAsSentAndAnswersTheControllersSettings) {
  // The kind is a plain integer, so that a row can hold a number outside the enum, such as 99.
  struct Case {
    const char* name;
    std::int32_t kind;
    std::uint32_t duration;
    std::uint32_t point;
    SceneTransition sent_kind;
  };
  // Limits are left to the controller: a fade of 10 ms and a point of 0 arrive as they were sent.
  // The kind is the one value the handler changes, and then only if the number is unknown.
  const std::vector<Case> cases = {
      {"fade shorter than the engine allows is passed on unclamped", pb::SCENE_TRANSITION_FADE, 10,
       0, SceneTransition::kFade},
      {"zero point is sent as zero, not the record default", pb::SCENE_TRANSITION_STINGER, 300, 0,
       SceneTransition::kStinger},
      {"unknown kind is sent as unspecified", 99, 300, 500, SceneTransition::kNone},
  };
  // What the controller reports after storing, whatever it was sent: the reply must carry this.
  const SceneTransitionSettings stored{SceneTransition::kCut, 4321, "/stored.webm", 1234, true,
                                       "", 9000};
  // The hook makes the fake report settings that match no row in kind, duration, path or point. A
  // reply assembled from the request would therefore fail in each row.
  scene_.on_change = [&](std::string_view) { scene_.transition_settings = stored; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.calls.clear();
    const DispatchResult result = Run(
        Call(&ControlDispatcher::HandleSetSceneTransition, [&](pb::SetSceneTransitionRequest& r) {
          r.set_kind(static_cast<pb::SceneTransition>(c.kind));
          r.set_duration_ms(c.duration);
          r.set_stinger_path("/clips/sting.webm");
          r.set_stinger_transition_point_ms(c.point);
        }));
    ExpectSuccessReply(result, pb::Response::kSetSceneTransition);
    // last_settings holds what the handler sent, apart from transition_settings, which holds what
    // the controller reports. The two halves of this check must not be mixed up.
    EXPECT_EQ(scene_.last_settings.kind, c.sent_kind);
    EXPECT_EQ(scene_.last_settings.duration_ms, c.duration);
    EXPECT_EQ(scene_.last_settings.stinger_transition_point_ms, c.point);
    EXPECT_EQ(scene_.last_settings.stinger_path, "/clips/sting.webm");
    const pb::SceneTransitionSettings& out =
        result.reply.response().set_scene_transition().settings();
    EXPECT_EQ(out.kind(), pb::SCENE_TRANSITION_CUT);
    EXPECT_EQ(out.duration_ms(), 4321U);
    EXPECT_EQ(out.stinger_path(), "/stored.webm");
    EXPECT_EQ(out.stinger_transition_point_ms(), 1234U);
    // The settings are read last, after the change, so the reply carries what was stored.
    EXPECT_EQ(scene_.calls.back(), "GetTransitionSettings()");
  }
  // The hook captures a local of this test by reference, while the fake belongs to the fixture and
  // lives on after the body ends.
  scene_.on_change = nullptr;
}

// --- Scene collections ---

TEST_F(SceneHandlers, CollectionHandlersPassStringsAsSentAndAnswerTheDescriptor) {
  using Pick = const pb::SceneCollectionDescriptor& (*)(const pb::Response&);
  // The same descriptor answers each of the four slots, so the replies can be checked with one id
  // and one name.
  scene_.collection = SceneCollectionDescriptor{"c-9", "Copy", false, 1};
  struct Case {
    const char* name;
    Invoke invoke;
    std::string expected_call;
    Pick pick;
  };
  // Names are neither trimmed nor refused here: the spaces around "Show" and the empty name reach
  // the controller. In the import row the inner quotes appear unescaped, because the fake records
  // the document as it is between its own quotes.
  const std::vector<Case> cases = {
      {"create",
       Call(&ControlDispatcher::HandleCreateSceneCollection,
            [](pb::CreateSceneCollectionRequest& r) { r.set_name("  Show "); }),
       "CreateSceneCollection(\"  Show \")",
       [](const pb::Response& r) -> const pb::SceneCollectionDescriptor& {
         return r.create_scene_collection().collection();
       }},
      {"rename",
       Call(&ControlDispatcher::HandleRenameSceneCollection,
            [](pb::RenameSceneCollectionRequest& r) {
              r.set_collection_id("c1");
              r.set_name("");
            }),
       "RenameSceneCollection(\"c1\", \"\")",
       [](const pb::Response& r) -> const pb::SceneCollectionDescriptor& {
         return r.rename_scene_collection().collection();
       }},
      {"duplicate",
       Call(&ControlDispatcher::HandleDuplicateSceneCollection,
            [](pb::DuplicateSceneCollectionRequest& r) {
              r.set_collection_id("c1");
              r.set_name("Copy");
            }),
       "DuplicateSceneCollection(\"c1\", \"Copy\")",
       [](const pb::Response& r) -> const pb::SceneCollectionDescriptor& {
         return r.duplicate_scene_collection().collection();
       }},
      {"import",
       Call(&ControlDispatcher::HandleImportSceneCollection,
            [](pb::ImportSceneCollectionRequest& r) { r.set_document("{\"x\":1}"); }),
       "ImportSceneCollection(\"{\"x\":1}\")",
       [](const pb::Response& r) -> const pb::SceneCollectionDescriptor& {
         return r.import_scene_collection().collection();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.calls.clear();
    const DispatchResult result = Run(c.invoke);
    // The success check that names a reply kind is not used because the kind differs per row. A
    // reply of the wrong kind still fails below, as the accessor then gives a default descriptor
    // with an empty id.
    EXPECT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK);
    // Just one call: the slot returns the descriptor, so no read-back is needed.
    EXPECT_EQ(scene_.calls, Calls{c.expected_call});
    EXPECT_EQ(c.pick(result.reply.response()).collection_id(), "c-9");
    EXPECT_EQ(c.pick(result.reply.response()).name(), "Copy");
  }
}

TEST_F(SceneHandlers, SwitchCollectionReadsTheActiveIdAfter) {
  // The active collection starts as c1 and the fake changes it on the switch, so c2 in the reply
  // has to come from a read made afterwards.
  scene_.active_collection_id = "c1";
  const DispatchResult result =
      Run(Call(&ControlDispatcher::HandleSwitchSceneCollection,
               [](pb::SwitchSceneCollectionRequest& r) { r.set_collection_id("c2"); }));
  ExpectSuccessReply(result, pb::Response::kSwitchSceneCollection);
  EXPECT_EQ(result.reply.response().switch_scene_collection().active_collection_id(), "c2");
  EXPECT_EQ(scene_.calls, (Calls{"SwitchSceneCollection(\"c2\")", "GetActiveSceneCollectionId()"}));
}

TEST_F(SceneHandlers, ExportCarriesTheDocumentUnchanged) {
  // The document holds line breaks, indentation and quotes, which a handler that parsed and wrote
  // it again could change. It is valid UTF-8, so the mending of bad bytes leaves it alone.
  scene_.export_document =
      "{\n  \"format\": \"zorvi-quarnelo.scene-collection\",\n  \"version\": 1\n}";
  const DispatchResult result =
      Run(Call(&ControlDispatcher::HandleExportSceneCollection,
               [](pb::ExportSceneCollectionRequest& r) { r.set_collection_id("c1"); }));
  ExpectSuccessReply(result, pb::Response::kExportSceneCollection);
  // An exact comparison with the controller's string, so a single changed space in the document
  // would fail.
  EXPECT_EQ(result.reply.response().export_scene_collection().document(), scene_.export_document);
}

}  // namespace
}  // namespace quarnelo::ipc
