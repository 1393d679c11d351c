// NDI items over the control channel of a real engine, with the stand-in runtimes of
// tests/capture/fake_ndi named by NDI_RUNTIME_DIR_V6: start-up logs whether a runtime loaded, the
// catalog lists the senders or says why there are none, and a sender's picture and status reach
// the client.
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "scene_channel_fixture.h"
#include "support/texture_reader.h"

namespace quarnelo::test {
namespace {

const std::string kFakeNdiDir = QUARNELO_FAKE_NDI_DIR;

class NdiChannelTest : public SceneChannelTest {
 protected:
  void SetUp() override {
    SceneChannelTest::SetUp();
    script_ = dir_ / "ndi-script.json";
    ::setenv("QUARNELO_FAKE_NDI_SCRIPT", script_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUARNELO_FAKE_NDI_SCRIPT");
    ::unsetenv("NDI_RUNTIME_DIR_V6");
    SceneChannelTest::TearDown();
  }

  // Starts an engine whose runtime folder is `folder` (a variant of the stand-in, or none).
  void StartWithRuntime(const std::string& folder, const nlohmann::json& script, const std::string& tag) {
    std::ofstream(script_) << script.dump();
    ::setenv("NDI_RUNTIME_DIR_V6", folder.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartEngine(tag));
  }

  static std::vector<control::CaptureSourceDescriptor> NdiCatalog(TestClient& client) {
    control::Request request;
    request.mutable_enumerate_capture_sources()->set_kind_filter(control::CAPTURE_SOURCE_KIND_NDI);
    request.mutable_enumerate_capture_sources()->set_discovery_active(true);
    const control::Response response = Ok(client, request);
    const auto& sources = response.enumerate_capture_sources().sources();
    return {sources.begin(), sources.end()};
  }

  fs::path script_;
};

TEST_F(NdiChannelTest, WithoutAUsableRuntimeTheCatalogAndTheItemSayWhy) {
  struct Case {
    std::string folder;
    std::string detail;
  } cases[] = {
      {"/nonexistent-ndi-runtime", "Install the NDI 6 Runtime to discover and receive NDI sources"},
      {kFakeNdiDir + "/missing", "The installed NDI runtime is incomplete or incompatible"},
      {kFakeNdiDir + "/noinit", "The installed NDI runtime could not initialise on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    StartWithRuntime(c.folder, {{"senders", {"Studio"}}}, fs::path(c.folder).filename().string());
    EXPECT_TRUE(HasRecord("ndi_runtime_unavailable"));
    {
      TestClient client = Connected();
      const std::vector<control::CaptureSourceDescriptor> sources = NdiCatalog(client);
      ASSERT_EQ(sources.size(), 1u);
      EXPECT_FALSE(sources[0].available());
      EXPECT_EQ(sources[0].detail(), c.detail);

      // An item of a sender is kept, with the runtime's text as its status.
      // (The workspace keeps the items of the engines before.)
      const std::string item_id =
          Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_NDI, "ndi:Studio")).add_scene_item().item().item_id();
      control::Request start;
      start.mutable_start_preview()->set_width(64);
      start.mutable_start_preview()->set_height(36);
      start.mutable_start_preview()->set_frames_per_second(30);
      Ok(client, start);
      std::string status;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (status != c.detail && std::chrono::steady_clock::now() < deadline) {
        const control::Response scene = Ok(client, kGetScene);
        for (const control::SceneItem& item : scene.get_scene().scene().items()) {
          if (item.item_id() == item_id) status = item.last_error();
        }
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(status, c.detail);
    }
    ASSERT_EQ(StopEngine(), 0);
    std::filesystem::remove(LogFile());  // the next engine's records alone
  }
}

TEST_F(NdiChannelTest, SendersAreListedSortedAndAnItemShowsItsPictureThenItsStatus) {
  // One grey picture of the canvas's shape (it fills the canvas), then nothing more.
  StartWithRuntime(kFakeNdiDir + "/complete",
                   {{"senders", {"Zeta", "alpha", "Beta", "Zeta"}},
                    {"frames", {{{"type", "video"}, {"fourcc", "BGRX"}, {"xres", 32}, {"yres", 18}, {"stride", 128},
                                 {"fill", 200}}}}},
                   "complete");
  EXPECT_TRUE(HasRecord("ndi_runtime_loaded"));
  TestClient client = Connected();
  const std::vector<control::CaptureSourceDescriptor> sources = NdiCatalog(client);
  std::vector<std::string> ids;
  for (const auto& source : sources) {
    ids.push_back(source.source_id());
    EXPECT_TRUE(source.available());
    EXPECT_EQ(source.detail(), "Discovered on the local network");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ndi:Beta", "ndi:Zeta", "ndi:alpha"}));

  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_NDI, "ndi:Beta"));
  control::Request start;
  start.mutable_start_preview()->set_width(64);
  start.mutable_start_preview()->set_height(36);
  start.mutable_start_preview()->set_frames_per_second(30);
  const std::string texture = Ok(client, start).start_preview().shared_texture_name();

  const auto grey_at_centre = [&] {
    const TextureReading reading = ReadPreview(client, texture, {{32, 18}}, 1, 5000);
    return reading.exit_code == 0 && reading.pixels.size() == 1 &&
           reading.pixels[0] == std::array<std::uint8_t, 4>{200, 200, 200, 255};
  };
  bool shown = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !shown && std::chrono::steady_clock::now() < deadline;) {
    Discard(client);
    shown = grey_at_centre();
  }
  EXPECT_TRUE(shown);

  // The sender falls silent: the status says so and the last picture stays.
  const std::string stale = "The NDI sender stopped delivering video; showing the last frame";
  control::SceneItem item;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       item.last_error() != stale && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    const control::SceneState scene = Ok(client, kGetScene).get_scene().scene();
    if (scene.items_size() == 1) item = scene.items(0);
  }
  EXPECT_EQ(item.last_error(), stale);
  EXPECT_EQ(item.frames_captured(), 1u);
  EXPECT_TRUE(grey_at_centre());
  EXPECT_EQ(StopEngine(), 0);
}

// Pictures of another shape than the canvas, placed with the default transform: with the aspect
// kept, a square picture on a 1920 x 1080 preview fills x 420..1500, however few texels it has.
// Each case adds an item of a receiver that reads the script anew, drawn over the one before.
TEST_F(NdiChannelTest, ASmallPictureIsFittedIntoTheMiddleOfTheCanvas) {
  // Blue rises left to right, green top to bottom; red tells the cases apart.
  const auto script = [](int side, int red) {
    std::vector<int> data;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) data.insert(data.end(), {x * 255 / (side - 1), y * 255 / (side - 1), red, 255});
    }
    return nlohmann::json{{"senders", {"Cam"}},
                          {"frames", {{{"type", "video"}, {"fourcc", "BGRA"}, {"xres", side}, {"yres", side},
                                       {"stride", side * 4}, {"data", data}}}}};
  };
  StartWithRuntime(kFakeNdiDir + "/complete", script(2, 100), "complete");
  TestClient client = Connected();
  control::Request start;
  start.mutable_start_preview()->set_width(1920);
  start.mutable_start_preview()->set_height(1080);
  start.mutable_start_preview()->set_frames_per_second(30);
  const std::string texture = Ok(client, start).start_preview().shared_texture_name();

  using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A
  struct Case {
    int side;
    std::uint8_t red;
  };
  for (const Case& c : {Case{2, 100}, Case{16, 50}}) {
    SCOPED_TRACE(c.side);
    std::ofstream(script_) << script(c.side, c.red).dump();
    Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_NDI, "ndi:Cam"));
    const std::vector<TexturePoint> points = {{960, 540}, {420, 540}, {1499, 540}, {419, 540}, {1500, 540}};
    const std::vector<Pixel> want = {{128, 128, c.red, 255},  // the middle of the picture
                                     {0, 128, c.red, 255},     // its first and last columns
                                     {255, 128, c.red, 255},
                                     {0, 0, 0, 255},  // the black background beside it
                                     {0, 0, 0, 255}};
    // The shared texture hands over the frames one at a time: the first reading can be a frame
    // composed before the sender's picture arrived.
    TextureReading reading;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && reading.pixels != want;) {
      Discard(client);
      reading = ReadPreview(client, texture, points, 1, 5000);
    }
    ASSERT_EQ(reading.exit_code, 0) << reading.errors;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(reading.pixels.at(i), want[i]) << "at " << points[i].x << "," << points[i].y;
    }
  }
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
