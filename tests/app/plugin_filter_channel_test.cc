// Plug-in filters over the control channel of a real engine, as the shell sees them: the invert
// plug-in's pixels in the preview, a plug-in's failure text and an unknown plug-in in the item's
// status (GetScene and SceneChanged), and the host processes that come and go with the filters.
//
// The engine runs from a copy in the test's folder, with the host (and the image decoder, which
// makes the filtered item's picture) beside it and a plugins folder
// of the test's own, so the plug-ins it finds are exactly the ones the test put there and the
// hosts it starts are recognisable by their program file.
#include <dirent.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "scene_channel_fixture.h"
#include "support/texture_reader.h"

namespace quarnelo::test {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A

// The filtered item is a small orange image stretched over the preview, not a colour item: a
// colour's picture has the canvas's 1920 x 1080, and its round trip through a sanitizer build's
// host on a busy machine can outlast the 250 ms frame budget.
class PluginFilterChannelTest : public SceneChannelTest {
 protected:
  void SetUp() override {
    SceneChannelTest::SetUp();
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin / "plugins");
    Place(EngineProgram(), bin / "quarnelo-engine");
    Place(ProgramPath("quarnelo-plugin-host"), bin / "quarnelo-plugin-host");
    Place(ProgramPath("quarnelo-image-decoder"), bin / "quarnelo-image-decoder");
    Place(PluginPath("zorvi.example.invert.so"), bin / "plugins" / "zorvi.example.invert.so");
    Place(fs::path(QUARNELO_TEST_PLUGIN_DIR) / "test.plugin.so", bin / "plugins" / "test.plugin.so");
    program_ = (bin / "quarnelo-engine").string();
    host_ = bin / "quarnelo-plugin-host";
  }

  // A hard link where the file system allows it (the engine's program folder is the link's),
  // else a copy.
  static void Place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, error);
    ASSERT_FALSE(error) << from << ": " << error.message();
  }

  // Live processes running this test's host program (a zombie has no program file any more).
  std::vector<int> Hosts() const {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::error_code error;
      const fs::path exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error);
      if (!error && exe == host_) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
  }
  // True once exactly `count` hosts run, within `wait`.
  bool HostsBecome(std::size_t count, std::chrono::milliseconds wait = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (Hosts().size() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static control::Request Filters(const std::string& item_id, const std::vector<std::string>& params) {
    control::Request request;
    request.mutable_set_scene_item_filters()->set_item_id(item_id);
    for (const std::string& text : params) {
      control::VideoFilter* filter = request.mutable_set_scene_item_filters()->add_filters();
      filter->set_kind(control::VIDEO_FILTER_KIND_PLUGIN);
      filter->set_params(text);
      filter->set_enabled(true);
    }
    return request;
  }
  // A 32 x 18 PNG of opaque orange (R 0xff, G 0x80, B 0), encoded by the ffmpeg program.
  std::string OrangePng() {
    std::string rgba;
    for (int i = 0; i < 32 * 18; ++i) rgba += std::string("\xff\x80\x00\xff", 4);
    const fs::path png = dir_ / "orange.png";
    EXPECT_TRUE(EncodePng(png, rgba, 32, 18));
    return png.string();
  }
  // The orange picture as an item stretched over the whole preview.
  std::string AddOrange(TestClient& client) {
    control::Request add = AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + OrangePng());
    control::SceneItemTransform* transform = add.mutable_add_scene_item()->mutable_transform();
    transform->set_width(64);
    transform->set_height(36);
    return Ok(client, add).add_scene_item().item().item_id();
  }
  control::StartPreviewResponse StartPreview(TestClient& client) {
    control::Request start;
    start.mutable_start_preview()->set_width(64);
    start.mutable_start_preview()->set_height(36);
    start.mutable_start_preview()->set_frames_per_second(30);
    return Ok(client, start).start_preview();
  }
  // The preview's centre pixel once it equals `want` (the filter answers frames later), else the
  // last one read.
  static Pixel CentreWhen(TestClient& client, const std::string& texture, const Pixel& want) {
    Pixel got{};
    std::uint64_t next_frame = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const TextureReading reading = ReadPreview(client, texture, {{32, 18}}, next_frame, 10'000);
      if (reading.exit_code != 0) {
        ADD_FAILURE() << "the reader failed: " << reading.errors;
        return got;
      }
      got = reading.pixels[0];
      if (got == want) break;
      Discard(client);
      next_frame = reading.frame_counter + 1;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  // The item `item_id` in `scene`, or an empty one.
  static control::SceneItem ItemIn(const control::SceneState& scene, const std::string& item_id) {
    for (const control::SceneItem& item : scene.items()) {
      if (item.item_id() == item_id) return item;
    }
    return {};
  }
  // The item's last_error once GetScene shows one.
  std::string LastErrorOf(TestClient& client, const std::string& item_id) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      const control::SceneItem item = ItemIn(Ok(client, kGetScene).get_scene().scene(), item_id);
      if (!item.last_error().empty()) return item.last_error();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  // The last_error of the first SceneChanged event (received so far or within 20 s) that carries
  // one for the item.
  static std::string LastErrorEventOf(TestClient& client, const std::string& item_id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (std::size_t seen = 0;;) {
      for (; seen < client.history().size(); ++seen) {
        const control::Envelope& envelope = client.history()[seen];
        if (!envelope.has_event() || !envelope.event().has_scene_changed()) continue;
        const control::SceneItem item = ItemIn(envelope.event().scene_changed().scene(), item_id);
        if (!item.last_error().empty()) return item.last_error();
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
      (void)client.Receive(200ms);
    }
  }

  fs::path host_;
};

TEST_F(PluginFilterChannelTest, InvertShowsInThePreviewAndHostsEndWithTheirFilters) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  const std::string item = AddOrange(client);
  Ok(client, Filters(item, {"plugin=zorvi.example.invert&strength=1"}));
  const control::StartPreviewResponse session = StartPreview(client);

  // Opaque orange (B 0, G 0x80, R 0xff) inverted at full strength.
  const Pixel inverted{0xff, 0x7f, 0x00, 0xff};
  EXPECT_EQ(CentreWhen(client, session.shared_texture_name(), inverted), inverted);
  EXPECT_EQ(Hosts().size(), 1u);
  const control::SceneItem running = ItemIn(Ok(client, kGetScene).get_scene().scene(), item);
  EXPECT_TRUE(running.capturing());
  EXPECT_EQ(running.last_error(), "");

  // Removing the filter ends its host; the picture passes unfiltered again.
  Ok(client, Filters(item, {}));
  EXPECT_TRUE(HostsBecome(0)) << Hosts().size() << " hosts still run";
  const Pixel orange{0x00, 0x80, 0xff, 0xff};
  EXPECT_EQ(CentreWhen(client, session.shared_texture_name(), orange), orange);

  // Shutdown while a host runs leaves none behind.
  Ok(client, Filters(item, {"plugin=zorvi.example.invert&strength=1"}));
  ASSERT_TRUE(HostsBecome(1));
  EXPECT_EQ(StopEngine(90s), 0);
  EXPECT_TRUE(HostsBecome(0, 5s)) << Hosts().size() << " hosts outlived the engine";
}

// A plug-in that fails every frame, and one that is not installed: each filter is bypassed and
// its text becomes the item's last_error, in GetScene and in SceneChanged.
TEST_F(PluginFilterChannelTest, FailuresReachTheItemsLastError) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  struct Case {
    std::string params;
    std::string last_error;
  };
  const Case cases[] = {
      {"plugin=test.plugin&process=fail", "Test plugin failed on purpose"},
      {"plugin=x", "Plugin x is not installed"},
  };
  std::vector<std::string> items;
  for (const Case& c : cases) {
    items.push_back(AddOrange(client));
    Ok(client, Filters(items.back(), {c.params}));
  }
  const control::StartPreviewResponse session = StartPreview(client);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].params);
    EXPECT_EQ(LastErrorOf(client, items[i]), cases[i].last_error);
    EXPECT_EQ(LastErrorEventOf(client, items[i]), cases[i].last_error);
  }
  // Bypassed: the picture shows unfiltered.
  const Pixel orange{0x00, 0x80, 0xff, 0xff};
  EXPECT_EQ(CentreWhen(client, session.shared_texture_name(), orange), orange);
  EXPECT_EQ(StopEngine(90s), 0);
  EXPECT_TRUE(HostsBecome(0, 5s));
}

}  // namespace
}  // namespace quarnelo::test
