// The capture catalog over the control channel of a real engine on a private X server: the
// shell's numbering of kinds, the filters, and items named after what the catalog lists.
#include <cstdio>
#include <cstdlib>

#include "scene_channel_fixture.h"
#include "support/xvfb.h"

namespace quarnelo::test {
namespace {

// Runs the engine against an X server of its own and compares what its catalog lists with a window
// the test has made there. SetUp starts the server and exports its name as DISPLAY; the test calls
// StartEngine afterwards, so the engine starts with that display in its environment. MappedWindow
// returns the handle text that the catalog's ids end with, and Catalog fetches the entries through
// the control channel. A fatal failure in SetUp skips the test body but not TearDown, which copes
// with members that are still null.
class CaptureChannelTest : public SceneChannelTest {
 protected:
  void SetUp() override {
    SceneChannelTest::SetUp();
    server_ = Xvfb::Start(1280, 800);
    ASSERT_NE(server_, nullptr);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    client_ = std::make_unique<XClient>(server_->display());
    ASSERT_TRUE(client_->ok());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    ::unsetenv("DISPLAY");
    SceneChannelTest::TearDown();
  }
  // The title is set before the window is mapped, and Sync comes last so that the server knows
  // both before the engine, another X client, lists its windows. The handle is unpadded lower-case
  // hex: window 2097153 gives "0x200001".
  std::string MappedWindow(const std::string& title) {
    const xcb_window_t window = client_->CreateWindow(10, 10, 320, 240);
    client_->SetProperty(window, "_NET_WM_NAME", client_->Atom("UTF8_STRING"), 8, title.data(),
                         static_cast<std::uint32_t>(title.size()));
    client_->Map(window);
    client_->Sync();
    char handle[24];
    std::snprintf(handle, sizeof handle, "0x%x", window);
    return handle;
  }
  static std::vector<control::CaptureSourceDescriptor> Catalog(TestClient& client,
                                                               control::CaptureSourceKind filter) {
    control::Request request;
    request.mutable_enumerate_capture_sources()->set_kind_filter(filter);
    control::Response reply = Ok(client, request);
    const auto& sources = reply.enumerate_capture_sources().sources();
    return {sources.begin(), sources.end()};
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
};

TEST_F(CaptureChannelTest, CatalogKindsFiltersAndItemNames) {
  const std::string handle = MappedWindow("Catalog window");
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();

  const auto all = Catalog(client, control::CAPTURE_SOURCE_KIND_UNSPECIFIED);
  // One test pattern, one monitor, and the mapped window twice, as a window and as a game. It must
  // be fatal, since the lines below index the list.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].kind(), control::CAPTURE_SOURCE_KIND_TEST_PATTERN);
  EXPECT_EQ(all[1].kind(), control::CAPTURE_SOURCE_KIND_MONITOR);
  EXPECT_EQ(all[1].width(), 1280u);
  EXPECT_EQ(all[1].height(), 800u);
  bool window = false;
  bool game = false;
  for (const control::CaptureSourceDescriptor& entry : all) {
    if (entry.source_id() == "window:" + handle) {
      window = true;
      EXPECT_EQ(entry.kind(), control::CAPTURE_SOURCE_KIND_WINDOW);
      EXPECT_EQ(entry.display_name(), "Catalog window");
    }
    if (entry.source_id() == "game:" + handle) {
      game = true;
      EXPECT_EQ(entry.kind(), control::CAPTURE_SOURCE_KIND_GAME);
    }
  }
  EXPECT_TRUE(window);
  EXPECT_TRUE(game);

  struct Filter {
    control::CaptureSourceKind kind;
    // With 0 an empty list passes, and only entries of a wrong kind fail.
    std::size_t at_least;
  };
  for (const Filter& filter : {Filter{control::CAPTURE_SOURCE_KIND_WINDOW, 1},
                               Filter{control::CAPTURE_SOURCE_KIND_GAME, 1},
                               Filter{control::CAPTURE_SOURCE_KIND_MONITOR, 1},
                               Filter{control::CAPTURE_SOURCE_KIND_COLOR, 0}}) {
    SCOPED_TRACE(filter.kind);
    const auto listed = Catalog(client, filter.kind);
    EXPECT_GE(listed.size(), filter.at_least);
    for (const control::CaptureSourceDescriptor& entry : listed) {
      EXPECT_EQ(entry.kind(), filter.kind);
    }
  }

  // Kinds without a rule of their own are named after the catalog's entry, else their id.
  control::Response added = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_WINDOW,
                                               "window:" + handle));
  EXPECT_EQ(added.add_scene_item().item().display_name(), "Catalog window");
  // The fallback shows only while the catalog has no entry for this device.
  added = Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_CAMERA, "camera:/dev/video63"));
  EXPECT_EQ(added.add_scene_item().item().display_name(), "camera:/dev/video63");
  // Stopped here, while the X server still runs, so that the exit code of a clean shutdown is
  // checked too.
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
