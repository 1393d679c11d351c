// Scenes and previews under concurrent clients of a real engine (also run with the engine built
// under ThreadSanitizer): editors racing a rendering preview leave the live state stored, and
// preview starts racing the shutdown never crash it.
#include <atomic>
#include <mutex>
#include <thread>

#include "scene_channel_fixture.h"

namespace quarnelo::test {
namespace {

// Starts racing the shutdown: every one is answered or the channel closes; the engine ends
// cleanly and leaves no session behind.
TEST_F(SceneChannelTest, PreviewStartsRacingShutdownNeverCrash) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  std::atomic<bool> stop{false};
  std::mutex names_mutex;
  std::vector<std::string> names;
  std::vector<std::thread> starters;
  for (int i = 0; i < 3; ++i) {
    starters.emplace_back([&] {
      TestClient client = Connected();
      control::Request start;
      start.mutable_start_preview()->set_width(160);
      start.mutable_start_preview()->set_height(90);
      while (!stop) {
        Result<control::Response> reply = client.Call(start, 5s);
        if (reply.failed()) return;  // the engine closed the channel
        if (reply->error().code() != control::ERROR_CODE_OK) {
          // Refused once the engine stops: while shutting down, or by the adapter it closed.
          continue;
        }
        std::lock_guard lock(names_mutex);
        names.push_back(reply->start_preview().shared_texture_name());
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  TestClient control = Connected();
  (void)control.Call(ShutdownRequestFor(descriptor_.engine_instance_id,
                                        control::SHUTDOWN_REASON_QA_AUTOMATION));
  EXPECT_EQ(engine_->Wait(20s), std::optional<int>(0));
  stop = true;
  for (std::thread& starter : starters) starter.join();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    // "Local\\ZorviQuarnelo.preview.<id>" lives as "/ZorviQuarnelo.preview.<id>".
    EXPECT_FALSE(fs::exists("/dev/shm/" + name.substr(name.find('\\') + 1))) << name;
  }
}

// Four clients edit and switch while a preview renders; once they are done, what is stored is
// what they see: a killed engine comes back with exactly that.
TEST_F(SceneChannelTest, ConcurrentEditorsLeaveTheLiveStateStored) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient viewer = Connected();
  control::Request start;
  start.mutable_start_preview()->set_width(320);
  start.mutable_start_preview()->set_height(180);
  start.mutable_start_preview()->set_frames_per_second(60);
  Ok(viewer, start);
  const std::string main_scene = Ok(viewer, kListScenes).list_scenes().active_scene_id();
  std::vector<std::thread> editors;
  for (int e = 0; e < 4; ++e) {
    editors.emplace_back([&, e] {
      TestClient client = Connected();
      control::Request create;
      create.mutable_create_scene()->set_name("Editor " + std::to_string(e));
      const std::string own = Ok(client, create).create_scene().scene().scene_id();
      for (int i = 0; i < 6; ++i) {
        // Other editors switch scenes meanwhile, so an edit may find its item gone from the
        // edited scene: only answers are required here.
        Result<control::Response> added = client.Call(
            AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:" + std::to_string(100000 + e * 10 + i)),
            10s);
        ASSERT_TRUE(added.ok());
        control::Request move;
        move.mutable_set_scene_item()->set_item_id(added->add_scene_item().item().item_id());
        move.mutable_set_scene_item()->mutable_transform()->set_x(10 * i);
        move.mutable_set_scene_item()->mutable_transform()->set_width(64);
        move.mutable_set_scene_item()->mutable_transform()->set_height(36);
        ASSERT_TRUE(client.Call(move, 10s).ok());
        Ok(client, Switch(i % 2 == 0 ? own : main_scene, control::SCENE_TRANSITION_CUT));
      }
    });
  }
  for (std::thread& editor : editors) editor.join();
  std::this_thread::sleep_for(300ms);  // a few frames report the items' status
  const std::string live = VisibleState(viewer);
  ASSERT_TRUE(engine_->Signal(SIGKILL));
  (void)engine_->Wait(10s);
  fs::remove(DescriptorPath());  // a killed engine leaves its descriptor behind

  ASSERT_NO_FATAL_FAILURE(StartEngine("second"));
  TestClient again = Connected();
  EXPECT_EQ(VisibleState(again), live);
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
