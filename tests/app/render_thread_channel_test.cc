// What a real engine's render thread never makes wait: a frame that costs minutes gives way to a
// preview restart and to shutdown, and a stinger cut leaves storing the scene-collection library to
// the persistence thread however large the library is.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/database.h"
#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"
#include "render/scene_switcher.h"
#include "scene_channel_fixture.h"
#include "support/eventually.h"

namespace quarnelo::test {
namespace {

// "Answered within a second" on a loaded two-core machine running sanitizer builds: far below
// what one frame of the scene here costs, well above a row of its slowest filter.
constexpr auto kGiveWay = 5s;

class RenderThreadChannelTest : public SceneChannelTest {
 protected:
  // User and system time the engine process has used so far, in seconds.
  double EngineCpuSeconds() const { return TaskCpuSeconds("/proc/" + std::to_string(engine_->pid()) + "/stat"); }
  // Waits until the engine has worked `seconds` of CPU time more than `from`: its render thread
  // is then deep inside the frame, well past creating the items' sources. Keeps reading `client`
  // meanwhile: a silent one is disconnected once its queue fills.
  bool AwaitEngineWork(TestClient& client, double from, double seconds) const {
    return Eventually(
        [&] {
          Discard(client);
          return EngineCpuSeconds() >= from + seconds;
        },
        120s);
  }
  // The name of the engine's thread `tid`, empty once it has ended.
  std::string ThreadName(std::uint64_t tid) const {
    std::ifstream in("/proc/" + std::to_string(engine_->pid()) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  // The names of the threads that logged `event` (those still running).
  std::set<std::string> ThreadsThatLogged(std::string_view event) const {
    std::set<std::string> names;
    for (const Json& record : LogRecords()) {
      if (record.value("event", "") == event) names.insert(ThreadName(record.value("thread_id", 0ull)));
    }
    return names;
  }
};

control::Request StartPreview(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  control::Request request;
  request.mutable_start_preview()->set_width(width);
  request.mutable_start_preview()->set_height(height);
  request.mutable_start_preview()->set_frames_per_second(fps);
  return request;
}

// The largest legal scene (32 items filling the canvas, each with 12 blurs of the largest radius)
// costs minutes a frame under the sanitizers. A restart and a shutdown sent while such a frame runs
// are answered within the bound all the same, and no frame of it ever completes.
TEST_F(RenderThreadChannelTest, ALongFrameGivesWayToARestartAndToShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  for (int i = 0; i < 32; ++i) {
    const std::string item_id =
        Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:3366cc")).add_scene_item().item().item_id();
    control::Request filters;
    filters.mutable_set_scene_item_filters()->set_item_id(item_id);
    for (int f = 0; f < 12; ++f) {
      control::VideoFilter* blur = filters.mutable_set_scene_item_filters()->add_filters();
      blur->set_kind(control::VIDEO_FILTER_KIND_BLUR);
      blur->set_params("radius=64");
      blur->set_enabled(true);
    }
    Ok(client, filters);
  }
  const control::Request start = StartPreview(320, 180, 60);
  Ok(client, start);
  ASSERT_TRUE(AwaitEngineWork(client, EngineCpuSeconds(), 4.0));

  Result<control::Response> restarted = client.Call(start, kGiveWay);
  ASSERT_TRUE(restarted.ok()) << "restart not answered: " << restarted.error().code;
  EXPECT_EQ(restarted->error().code(), control::ERROR_CODE_OK) << restarted->error().message();
  ASSERT_TRUE(AwaitEngineWork(client, EngineCpuSeconds(), 4.0));

  // Only a completed frame writes item statuses: none was ever reported capturing.
  const control::Response scene = Ok(client, kGetScene);
  for (const control::SceneItem& item : scene.get_scene().scene().items()) {
    ASSERT_FALSE(item.capturing()) << "a frame of the scene completed; it is not long enough to show anything";
  }
  Result<std::string> shutdown =
      client.SendRequest(ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
  ASSERT_TRUE(shutdown.ok());
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.AwaitResponse(*shutdown, kGiveWay).ok());
  // The engine announces that it stops once its render thread has ended.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kGiveWay - (std::chrono::steady_clock::now() - sent));
  Result<control::Envelope> stopping = client.AwaitEvent(control::Event::kEngineStopping, std::max(left, 0ms));
  EXPECT_TRUE(stopping.ok()) << "EngineStopping not sent within the bound: " << stopping.error().code;
  EXPECT_EQ(engine_->Wait(60s), std::optional<int>(0));
}

// A library of megabytes, nearly all of it collections that are not live.
std::string LargeLibrary() {
  render::SceneSwitcher big(1920, 1080, "Scene 0");
  for (int s = 1; s < 8; ++s) EXPECT_TRUE(big.CreateScene("Scene " + std::to_string(s)).ok());
  std::vector<render::VideoFilterSpec> filters(12, render::VideoFilterSpec{"", render::kFilterBlur, "radius=8", true});
  for (const auto& scene : big.Scenes()) {
    for (int i = 0; i < 32; ++i) {
      auto item = scene->AddItem(6, "color:3366cc", "Item " + std::to_string(i), {i * 10, i * 5, 320, 180, true});
      EXPECT_TRUE(item.ok() && scene->SetItemFilters(item->config.item_id, filters).ok());
    }
  }
  const std::string document = render::SerializeSceneCollection(big);
  render::SceneSwitcher live(1920, 1080, "One");
  EXPECT_TRUE(live.EditScene()->AddItem(6, "color:ff0000", "Red", {}).ok());
  EXPECT_TRUE(live.CreateScene("Two").ok());
  render::SceneCollectionLibraryState state;
  state.active_collection_id = "collection-live";
  state.records.push_back({"collection-live", "Live", render::SerializeSceneCollection(live)});
  for (int c = 0; c < 8; ++c) {
    state.records.push_back({"collection-" + std::to_string(c), "Collection " + std::to_string(c), document});
  }
  return render::SerializeSceneCollectionLibrary(state);
}

// A stinger cut completes on the render thread, which must leave storing the library to the
// persistence thread. Once the stinger is ready the test's database refuses every store of the
// library, so each thread that tries one logs "scene_persist_failed" and so shows itself.
TEST_F(RenderThreadChannelTest, AStingerCutLeavesStoringTheLibraryToThePersistenceThread) {
  {
    fs::create_directories(Root() / "data");
    fs::permissions(Root(), fs::perms::owner_all);
    fs::permissions(Root() / "data", fs::perms::owner_all);
    EngineDatabase database;
    ASSERT_TRUE(database.Open(Root() / "data" / "quarnelo.db").ok());
    ASSERT_TRUE(database.Migrate().ok());
    const std::string library = LargeLibrary();
    ASSERT_GT(library.size(), 1'500'000u);
    ASSERT_TRUE(database.SetMetadata("scene_collections", library).ok());
  }
  const std::string clip = (dir_ / "green.mov").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x00ff00:s=64x36:r=10 -t 1 -c:v qtrle '" +
                         clip + "' 2>&1").c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, StartPreview(160, 90, 60));
  const control::ListScenesResponse scenes = Ok(client, kListScenes).list_scenes();
  ASSERT_EQ(scenes.scenes_size(), 2);
  const std::string two = scenes.scenes(1).scene_id();
  control::Request stinger;
  stinger.mutable_set_scene_transition()->set_kind(control::SCENE_TRANSITION_STINGER);
  stinger.mutable_set_scene_transition()->set_stinger_path(clip);
  stinger.mutable_set_scene_transition()->set_stinger_transition_point_ms(200);
  Ok(client, stinger);
  ASSERT_TRUE(Eventually([&] { return Ok(client, kListScenes).list_scenes().transition_settings().stinger_ready(); },
                         30s));

  EngineDatabase refusing;
  ASSERT_TRUE(refusing.Open(Root() / "data" / "quarnelo.db").ok());
  (void)refusing.QueryText(
      "CREATE TRIGGER refuse_library BEFORE INSERT ON engine_metadata WHEN NEW.key = 'scene_collections' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  Ok(client, Switch(two, control::SCENE_TRANSITION_STINGER));
  ASSERT_TRUE(Eventually([&] { return Ok(client, kListScenes).list_scenes().active_scene_id() == two; }, 30s));
  EXPECT_TRUE(Eventually([&] { return ThreadsThatLogged("scene_persist_failed").count("persist") == 1; }, 30s));
  EXPECT_EQ(ThreadsThatLogged("scene_persist_failed").count("render"), 0u);

  (void)refusing.QueryText("DROP TRIGGER refuse_library");
  refusing.Close();
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
