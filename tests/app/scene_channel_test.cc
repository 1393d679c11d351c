// Scenes and previews over the control channel of a real engine, as the desktop shell sees them:
// numbering and naming of items, the order of events against responses, what publishes nothing,
// preview sessions, and what a restart or a killed engine keeps.
#include "scene_channel_fixture.h"

#include <functional>
#include <thread>

#include "platform/shared_texture.h"

namespace quarnelo::test {
namespace {

// Adds one item of each source kind, checks the wire kind and display name in the reply, then
// exports the collection and checks the engine's own kind numbers. Those numbers are written as
// literals, so renumbering a kind in the engine fails here.
TEST_F(SceneChannelTest, ItemsKeepTheirNumbersAndNames) {
  // A fatal assertion inside a helper only returns from that helper. This wrapper also ends the
  // test, so nothing below runs against an engine that did not start.
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  struct Case {
    control::CaptureSourceKind wire;
    std::string source_id;
    int engine_kind;
    // An empty name skips the name check, which only the test pattern uses.
    std::string name;
  };
  // The text row takes 39 of these bytes and the 3-byte euro sign, 42 in all. A plain cut at 40
  // would keep one byte of the sign, so the expected name falls back to 39 bytes. The ellipsis is
  // added after the cut, not counted in it: the 41-byte text below becomes 40 bytes plus 3.
  const std::string forty(40, 'x');
  // The order of rows matters: the exported items are compared with this table by index.
  // Percent-encoded parameters are decoded before a name is taken, so the media path becomes
  // /clips/a.mp4 and shows as a.mp4, and the browser item shows only the host.
  const std::vector<Case> cases = {
      {control::CAPTURE_SOURCE_KIND_TEST_PATTERN, "test-pattern:default", 1, ""},
      {control::CAPTURE_SOURCE_KIND_MONITOR, "monitor:0", 2, "monitor:0"},
      {control::CAPTURE_SOURCE_KIND_WINDOW, "window:0x200001", 3, "window:0x200001"},
      {control::CAPTURE_SOURCE_KIND_GAME, "game:0x200001", 4, "game:0x200001"},
      {control::CAPTURE_SOURCE_KIND_CAMERA, "camera:/dev/video63", 5, "camera:/dev/video63"},
      {control::CAPTURE_SOURCE_KIND_CAPTURE_CARD, "capture-card:x", 11, "capture-card:x"},
      {control::CAPTURE_SOURCE_KIND_NDI, "ndi:Sender", 12, "ndi:Sender"},
      {control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000", 6, "#ff0000"},
      {control::CAPTURE_SOURCE_KIND_IMAGE, "image:/pics/logo.png", 7, "logo.png"},
      // 39 bytes and a 3-byte character: the cut may not split it.
      {control::CAPTURE_SOURCE_KIND_TEXT, "text:t=" + forty.substr(1) + "%E2%82%AC", 8,
       forty.substr(1) + "\xE2\x80\xA6"},
      {control::CAPTURE_SOURCE_KIND_MEDIA, "media:p=%2Fclips%2Fa.mp4", 9, "a.mp4"},
      {control::CAPTURE_SOURCE_KIND_BROWSER, "browser:url=https%3A%2F%2Fexample.com%2Fo", 10,
       "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_id);
    control::Response reply = Ok(client, AddItem(c.wire, c.source_id));
    EXPECT_EQ(reply.add_scene_item().item().kind(), c.wire);
    if (!c.name.empty()) {
      EXPECT_EQ(reply.add_scene_item().item().display_name(), c.name);
    }
  }
  // A 41-byte text: its first 40 bytes and "…".
  control::Response text = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEXT,
                                               "text:t=" + forty + "y"));
  EXPECT_EQ(text.add_scene_item().item().display_name(), forty + "\xE2\x80\xA6");

  // The exported document carries the engine's numbers.
  control::Response scenes = Ok(client, kListScenes);
  control::Request exported;
  exported.mutable_export_scene_collection()->set_collection_id(
      scenes.list_scenes().active_collection_id());
  const Json file = Json::parse(Ok(client, exported).export_scene_collection().document());
  const Json& items = file["collection"]["scenes"][0]["items"];
  // The extra one is the 41-byte text added after the loop. The size is asserted, not merely
  // expected, because the loop below indexes a const JSON array, which does no range check.
  ASSERT_EQ(items.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i]["kind"], cases[i].engine_kind) << cases[i].source_id;
  }
  EXPECT_EQ(StopEngine(), 0);
}

// Each shape set over the channel comes back with its wire number and is exported under its
// name; a number outside the four draws a rectangle. Kinds outside the twelve are refused.
TEST_F(SceneChannelTest, ShapesKeepTheirNumbersAndUnknownKindsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  struct Case {
    int wire;
    control::SceneItemShape reported;
    std::string exported;
  };
  // The last row sends 7, which names no shape. It must come back and be exported as a rectangle,
  // so the unknown number itself is never visible to a client or in a file.
  const Case cases[] = {
      {1, control::SCENE_ITEM_SHAPE_RECTANGLE, "rectangle"},
      {2, control::SCENE_ITEM_SHAPE_ROUNDED, "rounded"},
      {3, control::SCENE_ITEM_SHAPE_CIRCLE, "circle"},
      {4, control::SCENE_ITEM_SHAPE_DIAMOND, "diamond"},
      {7, control::SCENE_ITEM_SHAPE_RECTANGLE, "rectangle"},
  };
  // The loop variable has to stay a reference: its address gives the row index further down, and a
  // copy would have an address outside the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const std::string item = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"))
                                 .add_scene_item().item().item_id();
    control::Request edit;
    edit.mutable_set_scene_item()->set_item_id(item);
    edit.mutable_set_scene_item()->set_shape(static_cast<control::SceneItemShape>(c.wire));
    const control::SceneState scene = Ok(client, edit).set_scene_item().scene();
    // Each round adds one item to the same scene, so the count is the row index plus one: the
    // diamond has index 3 and must find 4 items. The item just edited is therefore the last one.
    ASSERT_EQ(scene.items_size(), static_cast<int>(&c - cases) + 1);
    EXPECT_EQ(scene.items(scene.items_size() - 1).shape(), c.reported);
  }
  control::Request exported;
  exported.mutable_export_scene_collection()->set_collection_id(
      Ok(client, kListScenes).list_scenes().active_collection_id());
  const Json file = Json::parse(Ok(client, exported).export_scene_collection().document());
  const Json& items = file["collection"]["scenes"][0]["items"];
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(items[i]["shape"], cases[i].exported) << cases[i].wire;
  }

  // 0 and 13 lie just outside the range 1 to 12, and -1 covers negative numbers. The source
  // identifier is one that was accepted above, so only the kind can be the reason for the refusal.
  for (int kind : {0, 13, -1}) {
    SCOPED_TRACE(kind);
    const control::Error error =
        Refused(client, AddItem(static_cast<control::CaptureSourceKind>(kind), "color:ff0000"));
    EXPECT_EQ(error.message(), "That kind of source cannot be added");
  }
  // Still one item per row of the table: the three refused requests left nothing behind in the
  // scene.
  EXPECT_EQ(Ok(client, kGetScene).get_scene().scene().items_size(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(StopEngine(), 0);
}

// Order is checked through positions in the client's history, and silence by reading the
// connection for a while. A switch of scene must announce the list first, then the scene, then
// answer the request.
TEST_F(SceneChannelTest, EventsPrecedeResponsesAndNoOpsPublishNothing) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request create;
  create.mutable_create_scene()->set_name("Second");
  const std::string second = Ok(client, create).create_scene().scene().scene_id();
  // Creating the scene publishes this event too. It has to be received before the mark is taken,
  // or it could be mistaken for the one the switch causes.
  ASSERT_TRUE(client.AwaitEvent(control::Event::kScenesChanged).ok());
  const std::size_t mark = client.history().size();

  // Sent and awaited in two steps because the request's id is needed afterwards to find its
  // response in the history.
  Result<std::string> id = client.SendRequest(Switch(second, control::SCENE_TRANSITION_CUT));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(client.AwaitResponse(*id).ok());
  const int scenes_changed = IndexOfEvent(client, control::Event::kScenesChanged, mark);
  const int scene_changed = IndexOfEvent(client, control::Event::kSceneChanged, mark);
  const int response = IndexOfResponse(client, *id);
  // Only the first index needs its own check against zero. The two comparisons after it demand
  // ever larger indexes, so a negative one for the scene event or the response fails them.
  ASSERT_GE(scenes_changed, 0);
  EXPECT_LT(scenes_changed, scene_changed);
  EXPECT_LT(scene_changed, response);

  // Refused transitions and no-ops publish nothing.
  EXPECT_EQ(Refused(client, Switch(second, control::SCENE_TRANSITION_UNSPECIFIED)).message(),
            "That transition kind is not known");
  const std::string item =
      Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:#00ff00"))
          .add_scene_item().item().item_id();
  // Adding the item does publish, so that event is awaited and the inbox emptied before the
  // requests that must stay silent.
  ASSERT_TRUE(client.AwaitEvent(control::Event::kSceneChanged).ok());
  client.inbox().clear();
  control::Request no_change;
  no_change.mutable_set_scene_item()->set_item_id(item);
  // A newly added item is already visible, so this edit is accepted but changes nothing. Switching
  // to the collection that is already active is the second no-op.
  no_change.mutable_set_scene_item()->set_visible(true);
  Ok(client, no_change);
  control::Request same_collection;
  same_collection.mutable_switch_scene_collection()->set_collection_id(
      Ok(client, kListScenes).list_scenes().active_collection_id());
  Ok(client, same_collection);
  std::this_thread::sleep_for(300ms);
  // Heartbeats and audio levels keep arriving, so the connection is never quiet; for a second,
  // nothing else may.
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    Result<control::Envelope> next = client.Receive(100ms);
    // A wait of 100 ms without a message is no failure, so a timeout just goes round again until
    // the second is over. Any other error, such as a lost connection, must end the test, or
    // silence would prove nothing.
    if (!next.ok()) {
      ASSERT_EQ(next.error().code, "test_client.timeout");
      continue;
    }
    EXPECT_FALSE(next->has_event() &&
                 (next->event().has_scene_changed() || next->event().has_scenes_changed()));
  }

  // Studio mode publishes even when it does not change.
  control::Request studio;
  studio.mutable_set_studio_mode()->set_enabled(false);
  Ok(client, studio);
  EXPECT_TRUE(client.AwaitEvent(control::Event::kSceneChanged, 2s).ok());
  EXPECT_EQ(StopEngine(), 0);
}

// A round trip: the exported text is handed back unchanged to the import. The result must be a
// separate, inactive collection, so the test has to switch to it before asking for the current
// scene.
TEST_F(SceneChannelTest, CollectionsExportAndImport) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEXT, "text:t=Hello"));
  const std::string active = Ok(client, kListScenes).list_scenes().active_collection_id();
  control::Request exported;
  exported.mutable_export_scene_collection()->set_collection_id(active);
  const std::string document = Ok(client, exported).export_scene_collection().document();
  control::Request imported;
  imported.mutable_import_scene_collection()->set_document(document);
  const control::SceneCollectionDescriptor copy =
      Ok(client, imported).import_scene_collection().collection();
  EXPECT_NE(copy.collection_id(), active);
  EXPECT_FALSE(copy.is_active());
  ASSERT_TRUE(client.AwaitEvent(control::Event::kScenesChanged).ok());
  control::Request to_copy;
  to_copy.mutable_switch_scene_collection()->set_collection_id(copy.collection_id());
  Ok(client, to_copy);
  const control::SceneState scene = Ok(client, kGetScene).get_scene().scene();
  // The active collection's item has the same name, so the descriptor checks above matter: they
  // show that the scene read here belongs to the copy.
  ASSERT_EQ(scene.items_size(), 1);
  EXPECT_EQ(scene.items(0).display_name(), "Hello");
  EXPECT_EQ(StopEngine(), 0);
}

// Every name and identifier a request stores is bounded, so what the engine sends back about its
// scenes always fits a frame: one byte more is refused as an invalid argument naming the limit.
// An export that one reply cannot carry is refused as such.
TEST_F(SceneChannelTest, StoredTextsAreBoundedAndAnExportTooLargeToSendIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const std::string item_id =
      Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:00ff00")).add_scene_item().item().item_id();
  struct Case {
    std::string what;
    std::size_t bound;
    // Builds the request for a given length, so that the same builder makes both the longest
    // accepted value and the one that is a byte too long.
    std::function<control::Request(std::size_t length)> request;
    std::string message;
  };
  // Lengths count the whole stored value. For the source identifier the six bytes of "image:" are
  // part of it, so 16384 leaves 16378 bytes for the file name.
  const Case cases[] = {
      {"scene name", 256,
       [](std::size_t n) {
         control::Request request;
         request.mutable_create_scene()->set_name(std::string(n, 'n'));
         return request;
       },
       "A scene name can be at most 256 bytes long"},
      {"source identifier", 16384,
       [](std::size_t n) { return AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + std::string(n - 6, 'i')); },
       "A source identifier can be at most 16384 bytes long"},
      {"filter identifier", 64,
       [&item_id](std::size_t n) {
         control::Request request;
         request.mutable_set_scene_item_filters()->set_item_id(item_id);
         control::VideoFilter* filter = request.mutable_set_scene_item_filters()->add_filters();
         filter->set_filter_id(std::string(n, 'f'));
         filter->set_kind(control::VIDEO_FILTER_KIND_BLUR);
         return request;
       },
       "A filter identifier can be at most 64 bytes long"},
      {"stinger clip path", 4096,
       [](std::size_t n) {
         control::Request request;
         request.mutable_set_scene_transition()->set_kind(control::SCENE_TRANSITION_STINGER);
         std::string path(n, 'p');
         // The slash replaces the first byte instead of being put in front, which keeps the path
         // at exactly n bytes.
         path[0] = '/';
         request.mutable_set_scene_transition()->set_stinger_path(path);
         return request;
       },
       "A stinger clip path can be at most 4096 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request at the bound must really succeed, and it leaves its mark: the scene row creates
    // a second scene and the source row a second item. The counts after the loop rely on this.
    Ok(client, c.request(c.bound));
    const control::Error refused = Refused(client, c.request(c.bound + 1));
    EXPECT_EQ(refused.code(), control::ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(refused.message(), c.message);
  }
  // The longest identifier names its item after its file, cut to 1,024 bytes.
  const control::SceneState scene = Ok(client, kGetScene).get_scene().scene();
  // The colour item and the one with the longest identifier. A third item would mean that the
  // refused identifier had been stored after all.
  ASSERT_EQ(scene.items_size(), 2);
  // Unlike the shortened text items, this name ends without an ellipsis: 1,024 bytes of the
  // 16,378-byte file name and nothing more.
  EXPECT_EQ(scene.items(1).display_name(), std::string(1024, 'i'));
  EXPECT_EQ(Ok(client, kListScenes).list_scenes().scenes_size(), 2);

  // A collection the engine accepts whole, 16 scenes of 32 items, but whose export is far longer
  // than one reply can carry.
  Json collection = {{"scenes", Json::array()}};
  // 16 times 32 makes 512 items, each with a 1,886-byte identifier, so the identifiers alone take
  // 965,632 bytes. Kind 7 is the engine's number for an image, as the first test shows.
  for (int s = 0; s < 16; ++s) {
    Json items = Json::array();
    for (int i = 0; i < 32; ++i) items.push_back({{"kind", 7}, {"source_id", "image:" + std::string(1880, 'a')}});
    collection["scenes"].push_back({{"name", "S"}, {"items", items}});
  }
  const std::string file =
      Json{{"collection", collection}, {"format", "zorvi-quarnelo.scene-collection"}, {"name", "Big"}, {"version", 1}}
          .dump();
  // The sizes above leave little room: a seventeenth scene would bring the identifiers alone to
  // 1,025,984 bytes and fail this check before anything is imported.
  ASSERT_LT(file.size(), 1000000u);
  // Importing parses the megabyte more than once and exporting parses it again: about a second
  // each in a sanitizer build, and ten times that on a machine loaded several times over.
  constexpr auto kMegabyteWork = 60s;
  control::Request import;
  import.mutable_import_scene_collection()->set_document(file);
  const std::string big =
      Ok(client, import, kMegabyteWork).import_scene_collection().collection().collection_id();
  // The import has to succeed first, so that the refusal that follows can only concern sending the
  // collection back.
  ASSERT_FALSE(big.empty());
  control::Request exported;
  exported.mutable_export_scene_collection()->set_collection_id(big);
  const control::Error too_large = Refused(client, exported, kMegabyteWork);
  EXPECT_EQ(too_large.code(), control::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(too_large.message(), "The scene collection is too large to send");
  // The same connection still answers after the refusal, and both the default collection and the
  // imported one are listed.
  EXPECT_EQ(Ok(client, kListScenes).list_scenes().collections_size(), 2);
  EXPECT_EQ(StopEngine(), 0);
}

// Follows one client through several starts. Each accepted start gives a new session, and the
// identifier of the first no longer stops anything once others have followed it.
TEST_F(SceneChannelTest, PreviewSessions) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request start;
  // Calling the mutable accessor is enough to make the message present. With no field set, the
  // engine chooses 1920 by 1080 at 60 frames per second.
  start.mutable_start_preview();
  const control::StartPreviewResponse first = Ok(client, start).start_preview();
  EXPECT_EQ(first.width(), 1920u);
  EXPECT_EQ(first.height(), 1080u);
  EXPECT_EQ(first.frames_per_second(), 60u);
  start.mutable_start_preview()->set_width(320);
  start.mutable_start_preview()->set_height(180);
  start.mutable_start_preview()->set_frames_per_second(30);
  const control::StartPreviewResponse second = Ok(client, start).start_preview();
  EXPECT_NE(second.preview_session_id(), first.preview_session_id());
  // Each row breaks one limit and keeps the other two values acceptable: width 15 is too small,
  // width 4097 too large, 241 frames per second too many. Only the first row spells out the tuple
  // type, which the others take over.
  for (auto [w, h, fps] : {std::tuple{15u, 180u, 30u}, {4097u, 180u, 30u}, {320u, 180u, 241u}}) {
    control::Request bad;
    bad.mutable_start_preview()->set_width(w);
    bad.mutable_start_preview()->set_height(h);
    bad.mutable_start_preview()->set_frames_per_second(fps);
    EXPECT_EQ(Refused(client, bad).message(), "The preview session could not be started");
  }
  Ok(client, start);
  control::Request stop;
  stop.mutable_stop_preview()->set_preview_session_id(first.preview_session_id());
  EXPECT_FALSE(Ok(client, stop).stop_preview().stopped());  // a foreign id stops nothing
  // Without an identifier the request stops whichever session is running, here the one started
  // just above.
  stop.mutable_stop_preview()->clear_preview_session_id();
  EXPECT_TRUE(Ok(client, stop).stop_preview().stopped());

  control::Request background;
  // The top byte is dropped, not refused: 0xFF123456 is stored and returned as 0x123456.
  background.mutable_set_canvas_background()->set_rgb(0xFF123456);
  EXPECT_EQ(Ok(client, background).set_canvas_background().rgb(), 0x123456u);
  EXPECT_EQ(StopEngine(), 0);
}

// A fresh database gets the default library at start-up; a change whose response arrived is
// on disk even when the engine is killed right after.
TEST_F(SceneChannelTest, StoredLibrarySurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  // Read before any client connects, so the default library found here was written by start-up
  // itself and not by a request.
  const std::optional<std::string> initial = StoredLibrary();
  ASSERT_TRUE(initial.has_value());
  EXPECT_NE(initial->find("Cena Principal"), std::string::npos);
  TestClient client = Connected();
  control::Request create;
  create.mutable_create_scene()->set_name("Kept");
  Ok(client, create);
  // SIGKILL cannot be caught, so no shutdown code gets a chance to save. The scene can only be
  // found below if it was written before its response was sent.
  ASSERT_TRUE(engine_->Signal(SIGKILL));
  (void)engine_->Wait(10s);
  const std::optional<std::string> stored = StoredLibrary();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("Kept"), std::string::npos);
}

// Scenes, items, a group, filters, studio mode with a staged scene, transition settings and
// three collections: a new engine on the same database shows the same.
TEST_F(SceneChannelTest, RestartKeepsEverything) {
  // Changes one thing of each sort, takes the visible state as a string, ends the engine in an
  // orderly way and compares the string with what a second engine reports.
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request create;
  create.mutable_create_scene()->set_name("Second");
  const std::string second = Ok(client, create).create_scene().scene().scene_id();
  std::vector<std::string> items;
  for (const char* colour : {"color:ff0000", "color:0000ff", "color:00ff00"}) {
    items.push_back(Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, colour))
                        .add_scene_item().item().item_id());
  }
  control::Request group;
  group.mutable_set_scene_group()->add_member_item_ids(items[0]);
  group.mutable_set_scene_group()->add_member_item_ids(items[1]);
  Ok(client, group);
  control::Request filters;
  filters.mutable_set_scene_item_filters()->set_item_id(items[2]);
  filters.mutable_set_scene_item_filters()->add_filters()->set_kind(
      static_cast<control::VideoFilterKind>(1));
  Ok(client, filters);
  control::Request edit;
  // The third item is in no group, so its filter, lock and shape are kept apart from the group
  // made of the first two.
  edit.mutable_set_scene_item()->set_item_id(items[2]);
  edit.mutable_set_scene_item()->set_locked(true);
  edit.mutable_set_scene_item()->set_shape(control::SCENE_ITEM_SHAPE_CIRCLE);
  Ok(client, edit);
  control::Request transition;
  transition.mutable_set_scene_transition()->set_kind(control::SCENE_TRANSITION_CUT);
  transition.mutable_set_scene_transition()->set_duration_ms(700);
  Ok(client, transition);
  for (const char* name : {"Morning", "Evening"}) {
    control::Request collection;
    collection.mutable_create_scene_collection()->set_name(name);
    Ok(client, collection);
  }
  control::Request studio;
  studio.mutable_set_studio_mode()->set_enabled(true);
  Ok(client, studio);
  control::Request stage;
  stage.mutable_set_preview_scene()->set_scene_id(second);
  Ok(client, stage);
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_TEXT, "text:t=Staged"));
  // Taken after the last change, since anything altered later would make the comparison fail
  // without a restart being at fault.
  const std::string before = VisibleState(client);
  (void)client.Call(ShutdownRequestFor(descriptor_.engine_instance_id,
                                       control::SHUTDOWN_REASON_QA_AUTOMATION));
  // The exit is awaited before the next start, so two engines never work on the same database at
  // once. The reply to the shutdown request is ignored because the exit code is what counts.
  ASSERT_EQ(engine_->Wait(20s), std::optional<int>(0));

  ASSERT_NO_FATAL_FAILURE(StartEngine("second"));
  TestClient again = Connected();
  EXPECT_EQ(VisibleState(again), before);
  EXPECT_EQ(StopEngine(), 0);
}

// The shell's view of a preview: a reader process opens the shared texture the start named and
// sees the colour item drawn over the whole canvas.
TEST_F(SceneChannelTest, AReaderSeesAColourItemsPixels) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  control::Request start;
  start.mutable_start_preview()->set_width(64);
  start.mutable_start_preview()->set_height(36);
  start.mutable_start_preview()->set_frames_per_second(30);
  const control::StartPreviewResponse session = Ok(client, start).start_preview();
  // Opened by the name from the response alone, the way another process would have to find it.
  auto reader = platform::SharedTexture::Open(session.shared_texture_name());
  ASSERT_TRUE(reader.ok()) << reader.error().code;
  // The first frames may come before the source delivers; wait for red.
  bool red = false;
  // The loop ends at the first red frame and gives up after 100, so a preview that never shows the
  // item fails instead of hanging.
  for (int frame = 0; frame < 100 && !red; ++frame) {
    // The keys pass the texture back and forth: the reader acquires with the consumer's key and
    // releases with the producer's, which lets the engine draw again. Each round must release
    // before it sleeps, or the next frame could not be drawn.
    auto got = reader->Acquire(session.consumer_mutex_key(), 2000);
    ASSERT_TRUE(got.ok());
    // The middle of the 64 by 36 canvas: row 18, column 32 is pixel 1184, at byte 4736. This
    // counts on rows of 256 bytes with no padding between them.
    const std::uint8_t* centre = reader->pixels() + (18 * 64 + 32) * 4;  // BGRA
    // Opaque red in BGRA order: blue and green are 0, red and alpha 255.
    red = centre[0] == 0 && centre[1] == 0 && centre[2] == 255 && centre[3] == 255;
    ASSERT_TRUE(reader->Release(session.producer_mutex_key()).ok());
    if (!red) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(red);
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
