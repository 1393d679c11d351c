// Window and media items over the control channel of a real engine: their pictures reach the
// preview texture that another process reads.
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include "capture/identifier_coding.h"
#include "scene_channel_fixture.h"
#include "support/texture_reader.h"
#include "support/xvfb.h"

namespace quarnelo::test {
namespace {

class SourcesChannelTest : public SceneChannelTest {
 protected:
  // Reads preview frames until the pixel at (x, y) is about `bgr` (alpha ignored) or 30 s pass.
  // Keeps reading the client meanwhile: a silent one is disconnected once its queue fills.
  static bool AwaitPixel(TestClient& client, const std::string& texture, std::uint32_t x, std::uint32_t y,
                         std::array<std::uint8_t, 3> bgr) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::uint64_t frame = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      Discard(client);
      const TextureReading reading = ReadPreview(client, texture, {{x, y}}, frame + 1, 5000);
      if (reading.exit_code == 0 && reading.pixels.size() == 1) {
        frame = reading.frame_counter;
        const auto& p = reading.pixels[0];
        // Within 2: the clip went through YUV.
        if (std::abs(p[0] - bgr[0]) <= 2 && std::abs(p[1] - bgr[1]) <= 2 && std::abs(p[2] - bgr[2]) <= 2) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // An item covering the canvas's top-left quarter.
  static control::Request AddCornerItem(control::CaptureSourceKind kind, const std::string& source_id) {
    control::Request request = AddItem(kind, source_id);
    control::SceneItemTransform* transform = request.mutable_add_scene_item()->mutable_transform();
    transform->set_width(960);
    transform->set_height(540);
    return request;
  }

  static std::uint64_t FramesOf(TestClient& client, const std::string& item_id) {
    const control::SceneState scene = Ok(client, kGetScene).get_scene().scene();
    for (const control::SceneItem& item : scene.items()) {
      if (item.item_id() == item_id) return item.frames_captured();
    }
    return 0;
  }
};

TEST_F(SourcesChannelTest, WindowAndMediaItemsReachThePreview) {
  std::unique_ptr<Xvfb> server = Xvfb::Start(640, 480);
  ASSERT_NE(server, nullptr);
  XClient x(server->display());
  ASSERT_TRUE(x.ok());
  // A red window in the display's corner.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.get())).data;
  const xcb_window_t window = xcb_generate_id(x.get());
  const std::uint32_t values[] = {0x00FF0000, 1};
  xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, window, x.root(), 0, 0, 320, 320, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(x.get(), window);
  x.Sync();
  // A blue clip.
  const std::string clip = (dir_ / "blue.mkv").string();
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue:s=320x320:r=10 -t 1 -c:v ffv1 '" +
                              clip + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  ::setenv("DISPLAY", server->display().c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ::unsetenv("DISPLAY");
  TestClient client = Connected();
  control::Request start;
  start.mutable_start_preview()->set_width(320);
  start.mutable_start_preview()->set_height(180);
  start.mutable_start_preview()->set_frames_per_second(30);
  const std::string texture = Ok(client, start).start_preview().shared_texture_name();

  char handle[32];
  std::snprintf(handle, sizeof handle, "window:0x%x", window);
  Ok(client, AddCornerItem(control::CAPTURE_SOURCE_KIND_WINDOW, handle));
  EXPECT_TRUE(AwaitPixel(client, texture, 10, 10, {0, 0, 255}));

  const control::Response added =
      Ok(client, AddCornerItem(control::CAPTURE_SOURCE_KIND_MEDIA, "media:p=" + capture::PercentEncode(clip)));
  const std::string media_id = added.add_scene_item().item().item_id();
  EXPECT_TRUE(AwaitPixel(client, texture, 10, 10, {255, 0, 0}));  // on top of the window
  const std::uint64_t frames = FramesOf(client, media_id);
  EXPECT_GT(frames, 0u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (FramesOf(client, media_id) <= frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(FramesOf(client, media_id), frames) << "the looping clip keeps delivering";
  EXPECT_EQ(StopEngine(), 0);
}

// A stinger clip is preloaded and reported ready with its length, and a stinger switch shows the
// clip over the canvas, then ends on the new scene; a stinger path naming a FIFO is reported as
// not ready while the engine keeps answering. The clip is one still colour and lasts long enough
// for a loaded machine's texture reads to catch it whenever they run.
TEST_F(SourcesChannelTest, StingerClipIsPreloadedAndSwitches) {
  const std::string clip = (dir_ / "green.mov").string();
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x00ff00:s=64x36:r=2 -t 15 "
                              "-c:v qtrle '" + clip + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string fifo = (dir_ / "fifo.mov").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  control::Request start;
  start.mutable_start_preview()->set_width(320);
  start.mutable_start_preview()->set_height(180);
  start.mutable_start_preview()->set_frames_per_second(30);
  const std::string texture = Ok(client, start).start_preview().shared_texture_name();
  const std::string first_id = Ok(client, kListScenes).list_scenes().active_scene_id();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:0000ff"));
  control::Request create;
  create.mutable_create_scene()->set_name("Second");
  const std::string second_id = Ok(client, create).create_scene().scene().scene_id();
  Ok(client, Switch(second_id, control::SCENE_TRANSITION_CUT));
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:ff0000"));
  Ok(client, Switch(first_id, control::SCENE_TRANSITION_CUT));
  EXPECT_TRUE(AwaitPixel(client, texture, 160, 90, {255, 0, 0}));

  auto use_stinger = [&](const std::string& path) {
    control::Request request;
    request.mutable_set_scene_transition()->set_kind(control::SCENE_TRANSITION_STINGER);
    request.mutable_set_scene_transition()->set_stinger_path(path);
    request.mutable_set_scene_transition()->set_stinger_transition_point_ms(7000);
    Ok(client, request);
  };
  auto settings = [&] { return Ok(client, kListScenes).list_scenes().transition_settings(); };
  auto await_settings = [&](auto accept) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accept(settings()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return accept(settings());
  };

  use_stinger(fifo);
  EXPECT_TRUE(await_settings([](const control::SceneTransitionSettings& s) { return !s.stinger_error().empty(); }));
  EXPECT_FALSE(settings().stinger_ready());

  use_stinger(clip);
  ASSERT_TRUE(await_settings([](const control::SceneTransitionSettings& s) { return s.stinger_ready(); }));
  EXPECT_NEAR(settings().stinger_duration_ms(), 15000u, 100u);
  Ok(client, Switch(second_id, control::SCENE_TRANSITION_STINGER));
  EXPECT_TRUE(AwaitPixel(client, texture, 160, 90, {0, 255, 0}));  // the clip, over whichever scene is below
  EXPECT_TRUE(AwaitPixel(client, texture, 160, 90, {0, 0, 255}));  // the second scene once the clip is over
  EXPECT_EQ(Ok(client, kListScenes).list_scenes().active_scene_id(), second_id);
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
