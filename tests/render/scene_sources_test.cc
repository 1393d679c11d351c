#include "render/scene_sources.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/large_png.h"
#include "capture/source_id.h"
#include "capture/text_raster.h"
#include "core/clock.h"
#include "render/scene_switcher.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/programs.h"
#include "support/text_drawing_suppressions.h"

namespace quarnelo::render {
namespace {

using capture::CaptureFrame;

// What a fake source delivers; the test edits it between frames.
enum class FakePicture { kOpaque, kPremultiplied, kStraight, kNv12, kNv12WithoutChroma, kUyvy };

struct Probe {
  FakePicture picture = FakePicture::kOpaque;
  std::uint32_t width = 8, height = 4;
  std::string start_error;  // non-empty: Start fails with this message
  bool stalled = false;     // CurrentFrame repeats the last picture (none before the first)
  bool healthy = true;
  std::string last_error;
  int starts = 0, stops = 0;
  std::atomic<int> destroyed{0};
  std::atomic<std::thread::id> destroyed_on;
  std::shared_future<void> destruction_held;  // valid: the destructor waits for it (up to 5 s)
  std::uint64_t frames = 0;
  std::uint64_t content = 0;  // what ContentRevision says
  std::uint8_t fill = 0xC0;   // every byte of a new picture; while stalled, written into the last one
};

class FakeSource final : public capture::CaptureSource {
 public:
  explicit FakeSource(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FakeSource() override {
    probe_->destroyed_on = std::this_thread::get_id();
    if (probe_->destruction_held.valid()) (void)probe_->destruction_held.wait_for(std::chrono::seconds(5));
    ++probe_->destroyed;
  }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    ++probe_->starts;
    if (!probe_->start_error.empty()) return Error("test.start", probe_->start_error);
    device_ = device;
    return Status();
  }
  void Stop() override {
    ++probe_->stops;
    planes_.clear();
  }
  CaptureFrame CurrentFrame() override {
    if (probe_->stalled) {
      for (auto& plane : planes_) std::memset(plane->data(), probe_->fill, plane->size_bytes());
      return last_;
    }
    ++probe_->frames;
    last_ = MakeFrame();
    return last_;
  }
  std::uint64_t FrameCount() const override { return probe_->frames; }
  std::uint64_t ContentRevision() const override { return probe_->content; }
  std::string LastError() const override { return probe_->last_error; }
  bool IsHealthy() const override { return probe_->healthy; }

 private:
  const platform::TextureView* Plane(platform::TextureFormat format, std::uint32_t width, std::uint32_t height) {
    auto texture = device_->CreateTexture(format, width, height, "test.texture", "fake plane");
    if (texture.failed()) return nullptr;
    std::memset(texture.value()->data(), probe_->fill, texture.value()->size_bytes());
    planes_.push_back(std::move(texture).value());
    return planes_.back()->view();
  }

  CaptureFrame MakeFrame() {
    planes_.clear();
    CaptureFrame frame;
    frame.width = probe_->width;
    frame.height = probe_->height;
    const std::uint32_t w = probe_->width, h = probe_->height;
    switch (probe_->picture) {
      case FakePicture::kOpaque:
      case FakePicture::kPremultiplied:
      case FakePicture::kStraight:
        frame.view = Plane(platform::TextureFormat::kBgra8, w, h);
        frame.alpha_mode = probe_->picture == FakePicture::kOpaque          ? capture::kAlphaOpaque
                           : probe_->picture == FakePicture::kPremultiplied ? capture::kAlphaPremultiplied
                                                                            : capture::kAlphaStraight;
        break;
      case FakePicture::kNv12:
      case FakePicture::kNv12WithoutChroma:
        frame.pixel_format = capture::kPixelFormatNv12;
        frame.view = Plane(platform::TextureFormat::kR8, w, h);
        if (probe_->picture == FakePicture::kNv12) frame.chroma_view = Plane(platform::TextureFormat::kR8G8, w / 2, h / 2);
        break;
      case FakePicture::kUyvy:
        frame.pixel_format = capture::kPixelFormatUyvy;
        frame.view = Plane(platform::TextureFormat::kRgba8, w / 2, h);
        break;
    }
    return frame;
  }

  std::shared_ptr<Probe> probe_;
  platform::RenderDevice* device_ = nullptr;
  std::vector<std::unique_ptr<platform::Texture>> planes_;
  CaptureFrame last_;
};

// Fake sources by source identifier; an identifier without a probe fails to create.
struct FakeFactory {
  std::map<std::string, std::shared_ptr<Probe>> probes;
  std::map<std::string, int> calls;

  std::shared_ptr<Probe> Add(const std::string& source_id) {
    auto probe = std::make_shared<Probe>();
    probes[source_id] = probe;
    return probe;
  }
  SceneSourceFactory Get() {
    return [this](const SceneItem& item, std::uint32_t, std::uint32_t, const std::string&) -> SceneSourceResult {
      ++calls[item.config.source_id];
      const auto found = probes.find(item.config.source_id);
      if (found == probes.end()) return Error("test.create", "There is no fake for " + item.config.source_id);
      return std::unique_ptr<capture::CaptureSource>(std::make_unique<FakeSource>(found->second));
    };
  }
};

class SceneSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    ASSERT_TRUE(CreateFilterPipeline(pipeline_, device_.get(), &device_->context()).ok());
    runtimes_ = std::make_unique<ItemRuntimes>(factory_.Get(), &pipeline_, device_.get(), &device_->context(), "");
  }

  // One render-loop frame's capture step; returns whether the runtimes were rebuilt.
  bool Frame() { return runtimes_->CaptureScenes(switcher_, scenes_, frames_); }

  std::string Add(Scene& scene, const std::string& source_id, SceneItemTransform transform = {}) {
    capture::SourceKind kind = 0;
    EXPECT_TRUE(capture::ParseCaptureSourceId(source_id, &kind, nullptr));
    auto added = scene.AddItem(kind, source_id, source_id, transform);
    EXPECT_TRUE(added.ok()) << source_id;
    return added.ok() ? added->config.item_id : std::string();
  }

  static SceneItemStatus StatusOf(const Scene& scene, const std::string& item_id) {
    for (const SceneItem& item : scene.SnapshotItems().items) {
      if (item.config.item_id == item_id) return item.status;
    }
    ADD_FAILURE() << "no item " << item_id;
    return {};
  }

  Scene& Program() { return *switcher_.EditScene(); }

  std::unique_ptr<platform::RenderDevice> device_;
  FilterPipeline pipeline_;
  FakeFactory factory_;
  SceneSwitcher switcher_{64, 36, "Program"};
  std::unique_ptr<ItemRuntimes> runtimes_;
  std::vector<FrameScene> scenes_;
  std::unordered_map<std::string, PictureRef> frames_;
};

// What every kind of picture gives as status and whether it is drawn.
TEST_F(SceneSourcesTest, StatusAndFrameMapForEachPicture) {
  struct Case {
    const char* name;
    FakePicture picture;
    bool stalled, healthy;
    std::string last_error;
    bool capturing, drawn;
    std::uint32_t alpha_mode, pixel_format;
  };
  const Case cases[] = {
      {"opaque", FakePicture::kOpaque, false, true, "", true, true, capture::kAlphaOpaque, capture::kPixelFormatBgra},
      {"premultiplied", FakePicture::kPremultiplied, false, true, "", true, true, capture::kAlphaPremultiplied,
       capture::kPixelFormatBgra},
      {"straight", FakePicture::kStraight, false, true, "", true, true, capture::kAlphaStraight,
       capture::kPixelFormatBgra},
      {"NV12", FakePicture::kNv12, false, true, "", true, true, 0, capture::kPixelFormatNv12},
      {"NV12 without chroma", FakePicture::kNv12WithoutChroma, false, true, "", false, false, 0,
       capture::kPixelFormatNv12},
      {"UYVY", FakePicture::kUyvy, false, true, "", true, true, 0, capture::kPixelFormatUyvy},
      {"stalled before its first picture", FakePicture::kOpaque, true, true, "", false, false, 0, 0},
      {"failed later, last picture kept", FakePicture::kOpaque, false, false, "The device went away", false, true,
       0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source_id = "text:t=" + std::to_string(n++);
    auto probe = factory_.Add(source_id);
    probe->picture = c.picture;
    probe->stalled = c.stalled;
    probe->healthy = c.healthy;
    probe->last_error = c.last_error;
    const std::string id = Add(Program(), source_id);
    ASSERT_TRUE(Frame());
    ASSERT_TRUE(Frame() == false);
    const SceneItemStatus status = StatusOf(Program(), id);
    EXPECT_EQ(status.capturing, c.capturing);
    EXPECT_EQ(status.last_error, c.last_error);
    EXPECT_EQ(status.source_width, c.stalled ? 0u : 8u);
    EXPECT_EQ(status.source_height, c.stalled ? 0u : 4u);
    EXPECT_EQ(status.frames_captured, c.stalled ? 0u : 2u);
    const auto drawn = frames_.find(id);
    ASSERT_EQ(drawn != frames_.end(), c.drawn);
    if (c.drawn) {
      EXPECT_EQ(drawn->second.alpha_mode, c.alpha_mode);
      EXPECT_EQ(drawn->second.pixel_format, c.pixel_format);
      EXPECT_EQ(drawn->second.width, 8u);
    }
    ASSERT_TRUE(Program().RemoveItem(id));
  }
}

// A stalled source keeps showing its last picture; the count stops with it.
TEST_F(SceneSourcesTest, StalledSourceKeepsItsLastPicture) {
  auto probe = factory_.Add("text:t=stall");
  const std::string id = Add(Program(), "text:t=stall");
  Frame();
  Frame();
  const PictureRef before = frames_.at(id);
  probe->stalled = true;
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(frames_.at(id).view, before.view);
  EXPECT_EQ(StatusOf(Program(), id).frames_captured, 2u);
  EXPECT_TRUE(StatusOf(Program(), id).capturing);
}

// Creation and start failures are kept, logged once, reported every frame, never retried while the
// item exists; a new item with the same source tries again.
TEST_F(SceneSourcesTest, FailedSourcesAreReportedEveryFrameAndNotRetried) {
  testing::CapturedLog logs;
  auto failing_start = factory_.Add("text:t=start");
  failing_start->start_error = "The fake refused to start";
  const std::string no_fake = Add(Program(), "text:t=missing");
  const std::string start = Add(Program(), "text:t=start");
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    Frame();
    const SceneItemStatus created = StatusOf(Program(), no_fake);
    EXPECT_FALSE(created.capturing);
    EXPECT_EQ(created.last_error, "There is no fake for text:t=missing");
    const SceneItemStatus started = StatusOf(Program(), start);
    EXPECT_FALSE(started.capturing);
    EXPECT_EQ(started.last_error, "The fake refused to start");
    EXPECT_EQ(started.frames_captured, 0u);
    EXPECT_TRUE(frames_.empty());
  }
  EXPECT_EQ(factory_.calls["text:t=missing"], 1);
  EXPECT_EQ(factory_.calls["text:t=start"], 1);
  EXPECT_EQ(failing_start->starts, 1);
  EXPECT_EQ(failing_start->destroyed.load(), 1);  // destroyed at once, never stopped
  EXPECT_EQ(failing_start->stops, 0);
  const auto create_failed = logs.Events("source_create_failed", "render.preview");
  ASSERT_EQ(create_failed.size(), 1u);
  EXPECT_EQ(create_failed[0]["level"], "warn");
  EXPECT_EQ(create_failed[0]["message"], "A scene source could not be created");
  EXPECT_EQ(create_failed[0]["fields"]["item_id"], no_fake);
  EXPECT_EQ(create_failed[0]["fields"]["error_code"], "test.create");
  const auto start_failed = logs.Events("source_start_failed", "render.preview");
  ASSERT_EQ(start_failed.size(), 1u);
  EXPECT_EQ(start_failed[0]["fields"]["item_id"], start);
  EXPECT_EQ(start_failed[0]["fields"]["error_code"], "test.start");

  // A scene switch or another item does not retry them either.
  factory_.Add("text:t=other");
  Add(Program(), "text:t=other");
  Frame();
  EXPECT_EQ(factory_.calls["text:t=missing"], 1);
  const auto running = logs.Events("source_running", "render.preview");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["fields"]["source_id"], "text:t=other");

  failing_start->start_error.clear();
  ASSERT_TRUE(Program().RemoveItem(start));
  const std::string again = Add(Program(), "text:t=start");
  Frame();
  EXPECT_TRUE(StatusOf(Program(), again).capturing);
  EXPECT_EQ(failing_start->starts, 2);
}

// Items of scenes that are not on screen get their sources at once and are captured every frame;
// removing one stops and destroys its source at the next frame.
TEST_F(SceneSourcesTest, OffScreenItemsAreCapturedAndRemovedItemsStopped) {
  auto created = switcher_.CreateScene("Off screen");
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Scene> off_screen;
  for (const auto& scene : switcher_.Scenes()) {
    if (scene.get() != &Program()) off_screen = scene;
  }
  ASSERT_NE(off_screen, nullptr);
  Frame();
  auto probe = factory_.Add("text:t=hidden");
  const std::string id = Add(*off_screen, "text:t=hidden");
  EXPECT_TRUE(Frame());
  EXPECT_EQ(probe->starts, 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Frame());
  const SceneItemStatus status = StatusOf(*off_screen, id);
  EXPECT_TRUE(status.capturing);
  EXPECT_EQ(status.frames_captured, 4u);
  EXPECT_TRUE(frames_.contains(id));

  ASSERT_TRUE(off_screen->RemoveItem(id));
  EXPECT_TRUE(Frame());
  EXPECT_EQ(probe->stops, 1);
  EXPECT_TRUE(test::Eventually([&] { return probe->destroyed == 1; }));
  EXPECT_EQ(runtimes_->size(), 0u);
  EXPECT_FALSE(frames_.contains(id));
}

// A source's destruction joins its threads, which can be busy for seconds (a large text being
// drawn): the render thread stops a removed item's source and goes on, another thread destroys
// it. StopAll returns only once that is done, since the device may end next.
TEST_F(SceneSourcesTest, RemovedSourcesAreDestroyedWithoutTheRenderThreadWaiting) {
  auto probe = factory_.Add("text:t=slow");
  const std::string id = Add(Program(), "text:t=slow");
  Frame();
  std::promise<void> release;
  probe->destruction_held = release.get_future().share();
  ASSERT_TRUE(Program().RemoveItem(id));
  EXPECT_TRUE(Frame());
  EXPECT_EQ(probe->stops, 1);
  EXPECT_EQ(probe->destroyed.load(), 0);  // still held, and this thread went on
  EXPECT_FALSE(Frame());

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  runtimes_->StopAll();
  EXPECT_EQ(probe->destroyed.load(), 1);
  EXPECT_NE(probe->destroyed_on.load(), std::this_thread::get_id());
  releaser.join();
}

// Switching scenes moves the fingerprint, but every runtime stays: nothing is created, stopped or
// reconfigured. Status reports alone never move it.
TEST_F(SceneSourcesTest, SceneSwitchRebuildsNothing) {
  auto second = switcher_.CreateScene("Second");
  ASSERT_TRUE(second.ok());
  auto a = factory_.Add("text:t=a");
  auto b = factory_.Add("text:t=b");
  const std::string a_id = Add(Program(), "text:t=a");
  std::shared_ptr<Scene> second_scene;
  for (const auto& scene : switcher_.Scenes()) {
    if (scene.get() != &Program()) second_scene = scene;
  }
  ASSERT_TRUE(Program().SetItemFilters(a_id, {{"", kFilterCrop, "l=1", true}}).ok());
  Add(*second_scene, "text:t=b");
  EXPECT_TRUE(Frame());
  const PictureRef filtered = frames_.at(a_id);
  EXPECT_FALSE(Frame());  // status changes do not count
  ASSERT_TRUE(switcher_.SwitchScene(second->scene_id, 0, 0, 0, kPerformanceFrequency).ok());
  EXPECT_TRUE(Frame());
  switcher_.SetStudioMode(true);
  EXPECT_TRUE(Frame());
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(b->starts, 1);
  EXPECT_EQ(a->stops + b->stops, 0);
  EXPECT_EQ(factory_.calls.size(), 2u);
  // The chain kept its list (and its working texture): the same output picture.
  EXPECT_EQ(frames_.at(a_id).view, filtered.view);
}

// The frame map holds the filtered picture; the status describes the source's own.
TEST_F(SceneSourcesTest, FiltersRunAndStatusDescribesTheUnfilteredFrame) {
  auto probe = factory_.Add("text:t=f");
  probe->picture = FakePicture::kNv12;
  const std::string id = Add(Program(), "text:t=f");
  ASSERT_TRUE(Program().SetItemFilters(id, {{"", kFilterCrop, "l=2&t=1", true}}).ok());
  Frame();
  const PictureRef& drawn = frames_.at(id);
  EXPECT_EQ(drawn.width, 6u);
  EXPECT_EQ(drawn.height, 3u);
  EXPECT_EQ(drawn.pixel_format, capture::kPixelFormatBgra);
  EXPECT_EQ(drawn.alpha_mode, capture::kAlphaPremultiplied);
  const SceneItemStatus status = StatusOf(Program(), id);
  EXPECT_EQ(status.source_width, 8u);
  EXPECT_EQ(status.source_height, 4u);
  EXPECT_TRUE(status.capturing);
  EXPECT_EQ(status.last_error, "");
}

// A source whose content revision stays keeps its item's filtered picture from frame to frame
// (here even though its pixels changed behind that promise); one whose revision moves, or that
// cannot tell, is filtered every frame. The status is read every frame either way.
TEST_F(SceneSourcesTest, FilteredPicturesOfUnchangedContentAreShownAgain) {
  struct Case {
    const char* name;
    std::uint64_t first, second;  // the revisions of the two frames
    bool shown_again;
  };
  const Case cases[] = {{"a fixed revision", 3, 3, true}, {"a revision that moved", 3, 4, false}, {"no revision", 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source_id = "color:" + std::string(6, static_cast<char>('a' + (&c - cases)));
    auto probe = factory_.Add(source_id);
    const std::string id = Add(Program(), source_id);
    ASSERT_TRUE(Program().SetItemFilters(id, {{"", kFilterColorCorrection, "gamma=1.5", true}}).ok());
    probe->content = c.first;
    Frame();
    const std::uint8_t first = frames_.at(id).view->row(0)[0];
    probe->stalled = true;  // the same frame record, its pixels rewritten
    probe->fill = 0x10;
    probe->content = c.second;
    Frame();
    EXPECT_EQ(frames_.at(id).view->row(0)[0] == first, c.shown_again);
    EXPECT_TRUE(StatusOf(Program(), id).capturing);
  }
}

// Chains of several items run together on the workers: each item still gets its own chain's
// picture and status, frame after frame.
TEST_F(SceneSourcesTest, ChainsOfSeveralItemsEachGiveTheirOwnPicture) {
  auto device = platform::RenderDevice::Create({4, false});
  ASSERT_TRUE(device.ok());
  FilterPipeline pipeline;
  ASSERT_TRUE(CreateFilterPipeline(pipeline, device->get(), &(*device)->context()).ok());
  ItemRuntimes runtimes(factory_.Get(), &pipeline, device->get(), &(*device)->context(), "");
  std::vector<std::string> ids;
  for (std::uint32_t left = 0; left < 7; ++left) {
    const std::string source_id = "text:t=" + std::to_string(left);
    factory_.Add(source_id)->height = 4 + left;
    ids.push_back(Add(Program(), source_id));
    ASSERT_TRUE(Program()
                    .SetItemFilters(ids.back(), {{"", kFilterCrop, "l=" + std::to_string(left), true},
                                                 {"", kFilterSharpen, "", true},
                                                 {"", kFilterColorCorrection, "gamma=1.5", true}})
                    .ok());
  }
  for (int frame = 0; frame < 3; ++frame) {
    runtimes.CaptureScenes(switcher_, scenes_, frames_);
    for (std::uint32_t left = 0; left < ids.size(); ++left) {
      SCOPED_TRACE(left);
      const PictureRef& drawn = frames_.at(ids[left]);
      EXPECT_EQ(drawn.width, 8 - left);
      EXPECT_EQ(drawn.height, 4 + left);
      EXPECT_EQ(drawn.alpha_mode, capture::kAlphaPremultiplied);
      EXPECT_EQ(StatusOf(Program(), ids[left]).source_height, 4 + left);
      EXPECT_EQ(StatusOf(Program(), ids[left]).last_error, "");
    }
  }
}

// A filter chain without a device passes frames through and says why, unless the source already
// has an error of its own.
TEST_F(SceneSourcesTest, ChainErrorFillsAnEmptyLastError) {
  FilterPipeline no_device;
  ItemRuntimes runtimes(factory_.Get(), &no_device, device_.get(), &device_->context(), "");
  auto quiet = factory_.Add("text:t=quiet");
  auto loud = factory_.Add("text:t=loud");
  loud->last_error = "The source's own";
  const std::string quiet_id = Add(Program(), "text:t=quiet");
  const std::string loud_id = Add(Program(), "text:t=loud");
  for (const std::string& id : {quiet_id, loud_id}) {
    ASSERT_TRUE(Program().SetItemFilters(id, {{"", kFilterSharpen, "", true}}).ok());
  }
  runtimes.CaptureScenes(switcher_, scenes_, frames_);
  EXPECT_EQ(StatusOf(Program(), quiet_id).last_error, "The filter chain has no render device");
  EXPECT_EQ(StatusOf(Program(), loud_id).last_error, "The source's own");
  EXPECT_EQ(frames_.at(quiet_id).alpha_mode, capture::kAlphaOpaque);  // unfiltered
}

// A group never gets a source or a status; its members do.
TEST_F(SceneSourcesTest, GroupsGetNoSource) {
  factory_.Add("text:t=1");
  factory_.Add("text:t=2");
  const std::string one = Add(Program(), "text:t=1", {0, 0, 8, 8, false});
  const std::string two = Add(Program(), "text:t=2", {8, 0, 8, 8, false});
  auto group = Program().GroupItems("", {one, two});
  ASSERT_TRUE(group.ok());
  Frame();
  EXPECT_EQ(runtimes_->size(), 2u);
  EXPECT_EQ(runtimes_->Find(*group), nullptr);
  EXPECT_FALSE(frames_.contains(*group));
  EXPECT_FALSE(StatusOf(Program(), *group).capturing);
  EXPECT_EQ(StatusOf(Program(), *group).frames_captured, 0u);
  EXPECT_TRUE(StatusOf(Program(), one).capturing);
  EXPECT_EQ(factory_.calls.size(), 2u);
}

TEST_F(SceneSourcesTest, StopAllStopsEverySourceOnce) {
  auto a = factory_.Add("text:t=a");
  auto b = factory_.Add("text:t=b");
  Add(Program(), "text:t=a");
  Add(Program(), "text:t=b");
  Frame();
  runtimes_->StopAll();
  EXPECT_EQ(runtimes_->size(), 0u);
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(a->destroyed.load() + b->destroyed.load(), 2);
  EXPECT_TRUE(Frame());  // a new start tries again
  EXPECT_EQ(a->starts, 2);
}

TEST(SourceSetFingerprintTest, Formula) {
  EXPECT_EQ(SourceSetFingerprint(7, {}), 7u);
  EXPECT_EQ(SourceSetFingerprint(1, {2, 3}), (1 * 0x100000001B3ULL + 2) * 0x100000001B3ULL + 3);
  EXPECT_EQ(SourceSetFingerprint(~0ULL, {1}), ~0ULL * 0x100000001B3ULL + 1);  // wraps
  EXPECT_NE(SourceSetFingerprint(1, {2, 3}), SourceSetFingerprint(1, {3, 2}));
}

SceneItem Item(std::int32_t kind, std::string source_id) {
  SceneItem item;
  item.config.item_id = "item";
  item.config.kind = kind;
  item.config.source_id = std::move(source_id);
  return item;
}

// Each kind's row: which factory, which split failure, which refusal.
TEST(CreateSceneSourceTest, RowsOfEachKind) {
  struct Case {
    std::int32_t kind;
    const char* source_id;
    const char* profile;
    const char* code;  // empty: a source
    const char* message;
  };
  const Case cases[] = {
      {1, "test-pattern:default", "", "", ""},
      {1, "test-pattern", "", "", ""},  // not split
      {6, "color:1e90ff", "", "", ""},
      {6, "text:1e90ff", "", "", ""},  // the kind alone picks the row
      {6, "color", "", "render.bad_source_id", "That colour could not be read"},
      {6, "color:zz", "", "capture.bad_colour", "A colour must be six or eight hexadecimal digits, like 1e90ff"},
      {7, "image", "", "render.bad_source_id", "That image path could not be read"},
      {8, "text:t=hello", "", "", ""},
      {8, "text", "", "render.bad_source_id", "That text could not be read"},
      {8, "text:size=2", "", "capture.bad_text", "A text source needs some words, and a size between 8 and 512"},
      {9, "media", "", "render.bad_source_id", "That media path could not be read"},
      {9, "media:p=a.mp4", "", "", ""},  // the file is opened by Start
      {9, "media:loop=1", "", "capture.bad_media", "A media source needs a file"},
      {10, "browser", "/profile", "render.bad_source_id", "That address could not be read"},
      {10, "browser:url=x", "", "render.no_browser_profile", "The engine has nowhere to keep the browser profile"},
      {10, "browser:url=x", "/profile", "capture.bad_browser", "A browser source needs an http or https address"},
      {10, "browser:url=http%3A%2F%2F127.0.0.1%2F", "/profile", "", ""},  // made, not started
      // Without a display (DISPLAY is unset below) screen capture is refused by its factory.
      {2, "monitor:x", "", "capture.unsupported", "This system does not support screen capture"},
      {3, "window:0x1", "", "capture.unsupported", "This system does not support screen capture"},
      {4, "game:0x1", "", "capture.unsupported", "This system does not support screen capture"},
      {5, "camera:/dev/video0", "", "", ""},  // the device is opened by Start
      {5, "color:x", "", "capture.bad_source_id", "That source is not a camera"},
      {11, "capture-card:device=x", "", "capture.bad_source_id", "That capture-card declaration is not valid"},
      {12, "ndi:x", "", "", ""},  // made; it needs the runtime only to start
      {12, "ndi:", "", "capture.bad_ndi_id", "That identifier does not name an NDI source"},
      {0, "", "", "render.unsupported_source", "That kind of source cannot be composited"},
      {13, "x:y", "", "render.unsupported_source", "That kind of source cannot be composited"},
  };
  ::unsetenv("DISPLAY");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.source_id);
    auto made = CreateSceneSource(Item(c.kind, c.source_id), 64, 36, c.profile);
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(made.ok()) << made.error().code;
      EXPECT_NE(made.value(), nullptr);
      continue;
    }
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().message, c.message);
    if (std::string_view(c.code).starts_with("render.")) {
      EXPECT_EQ(made.error().win32, 0u);
    }
  }
}

// Image items with the real image maker and its decoder program, and a legal PNG large enough that
// its make takes seconds.
class ImageItemsTest : public SceneSourcesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SceneSourcesTest::SetUp());
    dir_ = std::filesystem::temp_directory_path() / ("quarnelo-image-items-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    large_ = (dir_ / "large.png").string();
    ASSERT_TRUE(test::WriteLargePng(large_, kLargeSide, kLargeSide));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static constexpr std::uint32_t kLargeSide = 6000;
  capture::ImageMaker maker_{test::ProgramDirectory()};
  std::filesystem::path dir_;
  std::string large_;
};

// An image's picture is made apart, by a process of its own: the frames go on while it is made,
// the item reading not capturing, no error and the size its file declares, so a client can tell
// it from an item that failed (a refused file reads its error at once). A later frame starts a
// source of the picture and logs it as any source's.
TEST_F(ImageItemsTest, ImagesAreMadeWhileTheFramesGoOn) {
  testing::CapturedLog log;
  factory_.Add("text:t=beside");
  ItemRuntimes runtimes(factory_.Get(), &pipeline_, device_.get(), &device_->context(), "", nullptr, &maker_);
  const std::string refused_path = (dir_ / "refused.png").string();
  std::ofstream(refused_path) << "not a picture";
  const std::string shown = Add(Program(), "image:" + large_);
  const std::string refused = Add(Program(), "image:" + refused_path);
  const std::string text = Add(Program(), "text:t=beside");
  runtimes.CaptureScenes(switcher_, scenes_, frames_);
  EXPECT_TRUE(frames_.contains(text));
  ASSERT_NE(runtimes.Find(shown), nullptr);
  EXPECT_EQ(runtimes.Find(shown)->source, nullptr) << "the frame waited for the image";
  // While it is made: its declared size, no error; the refused file's error.
  ASSERT_TRUE(test::Eventually([&] {
    runtimes.CaptureScenes(switcher_, scenes_, frames_);
    return StatusOf(Program(), shown).source_width != 0 && !StatusOf(Program(), refused).last_error.empty();
  }));
  const SceneItemStatus making = StatusOf(Program(), shown);
  EXPECT_FALSE(making.capturing) << "no size was reported while the picture was made";
  EXPECT_EQ(making.last_error, "");
  EXPECT_EQ(making.source_width, kLargeSide);
  EXPECT_EQ(making.source_height, kLargeSide);
  EXPECT_FALSE(frames_.contains(shown));
  const SceneItemStatus failed = StatusOf(Program(), refused);
  EXPECT_FALSE(failed.capturing);
  EXPECT_EQ(failed.last_error,
            "That image could not be opened. It may have been moved, or be in a format this machine has no decoder "
            "for");
  EXPECT_EQ(failed.source_width, 0u);

  ASSERT_TRUE(test::Eventually(
      [&] {
        runtimes.CaptureScenes(switcher_, scenes_, frames_);
        return frames_.contains(shown);
      },
      std::chrono::seconds(120)));
  const SceneItemStatus status = StatusOf(Program(), shown);
  EXPECT_TRUE(status.capturing);
  EXPECT_EQ(status.source_width, kLargeSide);
  EXPECT_EQ(frames_.at(shown).alpha_mode, capture::kAlphaPremultiplied);
  const auto created = log.Events("source_create_failed", "render.preview");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["fields"].value("item_id", ""), refused);
  EXPECT_EQ(created[0]["fields"].value("error_code", ""), "capture.image_open");
  bool running = false;
  for (const auto& record : log.Events("source_running", "render.preview")) {
    running = running || (record["fields"].value("item_id", "") == shown &&
                          record["fields"].value("source_id", "") == "image:" + large_);
  }
  EXPECT_TRUE(running);
}

// An image removed, or a preview stopped, while its picture is being made: neither waits for the
// decode, and its decoder ends within a fraction of what the whole make takes (measured first,
// alone).
TEST_F(ImageItemsTest, AnImageLeftWhileBeingMadeIsNotWaitedFor) {
  using Clock = std::chrono::steady_clock;
  SourceReaper reaper;
  ItemRuntimes runtimes(factory_.Get(), &pipeline_, device_.get(), &device_->context(), "", &reaper, &maker_);
  SceneSwitcher switcher(64, 36, "Program");
  Scene& scene = *switcher.EditScene();
  const auto add = [&] {
    auto added = scene.AddItem(capture::kSourceKindImage, "image:" + large_, "large", {});
    EXPECT_TRUE(added.ok());
    runtimes.CaptureScenes(switcher, scenes_, frames_);
    return added.ok() ? added->config.item_id : std::string();
  };
  Clock::time_point start = Clock::now();
  const std::string whole_id = add();
  ASSERT_TRUE(test::Eventually(
      [&] {
        runtimes.CaptureScenes(switcher, scenes_, frames_);
        return frames_.contains(whole_id);
      },
      std::chrono::seconds(120)));
  const Clock::duration whole = Clock::now() - start;
  ASSERT_TRUE(scene.RemoveItem(whole_id));
  runtimes.CaptureScenes(switcher, scenes_, frames_);
  ASSERT_TRUE(test::Eventually([&] { return maker_.DecodersRunning() == 0; }));

  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "preview stopped" : "item removed");
    const std::string id = add();
    ASSERT_TRUE(test::Eventually([&] { return maker_.DecodersRunning() == 1; }));
    start = Clock::now();
    if (stop) {
      runtimes.StopAll();
    } else {
      ASSERT_TRUE(scene.RemoveItem(id));
      runtimes.CaptureScenes(switcher, scenes_, frames_);
    }
    EXPECT_LT(Clock::now() - start, whole / 4) << "the render thread waited for the decode";
    EXPECT_EQ(runtimes.size(), 0u);
    ASSERT_TRUE(test::Eventually([&] { return maker_.DecodersRunning() == 0; }, std::chrono::seconds(120)));
    EXPECT_LT(Clock::now() - start, whole / 4) << "the decode went on";
    EXPECT_EQ(reaper.UnfinishedCount(), 0u);
  }
}

// Runtimes of the real sources (CreateSceneSource), on a device of their own as the render thread
// has them.
class RealSourcesTest : public SceneSourcesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SceneSourcesTest::SetUp());
    runtimes_ = std::make_unique<ItemRuntimes>(SceneSourceFactory(), &pipeline_, device_.get(), &device_->context(), "");
  }
};

// The real sources behind the rows, started as the render thread does: the test pattern and the
// colour take the scene's canvas size; a missing image is reported in the item's status.
TEST_F(RealSourcesTest, RealSourcesInTheCaptureStep) {
  ItemRuntimes& runtimes = *runtimes_;
  SceneSwitcher switcher(48, 20, "Scene");
  Scene& scene = *switcher.EditScene();
  struct Case {
    std::int32_t kind;
    std::string source_id;
    bool capturing;
    std::uint32_t width, height;
    std::string error;
  };
  const Case cases[] = {
      {1, "test-pattern:default", true, 48, 20, ""},
      {6, "color:ff000080", true, 48, 20, ""},
      {8, "text:t=Hi&size=16", true, 0, 0, ""},  // size depends on the font; drawn on its own thread
      {7, "image:/nonexistent/quarnelo.png", false, 0, 0, ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto added = scene.AddItem(c.kind, c.source_id, "item", {});
    ASSERT_TRUE(added.ok()) << c.source_id;
    ids.push_back(added->config.item_id);
  }
  std::vector<FrameScene> scenes;
  std::unordered_map<std::string, PictureRef> frames;
  // Frames go on until the text's own thread has drawn it and the image maker's thread has refused
  // the image's file; the others show from the first. The first text also sets fonts
  // up, on a thread of Pango's, which a loaded machine can leave waiting for a processor for
  // seconds: the wait gives up only once the other threads have neither run nor waited to run for
  // 10 s.
  ASSERT_TRUE(test::EventuallyWhileProgressing(
      [&] {
        runtimes.CaptureScenes(switcher, scenes, frames);
        const ItemRuntime* image = runtimes.Find(ids[3]);
        return frames.contains(ids[2]) && image != nullptr && !image->error.empty();
      },
      test::OtherThreadsWork, std::chrono::seconds(10)))
      << "the text was never drawn";
  const SceneSnapshot snapshot = scene.SnapshotItems();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.source_id);
    const SceneItemStatus& status = snapshot.items[i].status;
    EXPECT_EQ(snapshot.items[i].config.item_id, ids[i]);
    EXPECT_EQ(status.capturing, c.capturing);
    EXPECT_EQ(frames.contains(ids[i]), c.capturing);
    if (c.width != 0) {
      EXPECT_EQ(status.source_width, c.width);
      EXPECT_EQ(status.source_height, c.height);
    }
    if (!c.capturing) {
      EXPECT_FALSE(status.last_error.empty());
      EXPECT_EQ(status.frames_captured, 0u);
    } else {
      EXPECT_EQ(status.last_error, "");
      EXPECT_GE(status.frames_captured, 1u);
    }
  }
  const PictureRef& colour = frames.at(ids[1]);
  EXPECT_EQ(colour.alpha_mode, capture::kAlphaPremultiplied);
}

// A client replacing a text item over and over, ten times in the time one text takes to draw: each
// text is a picture of about 7,600 x 8,192, removed while it is drawn. A removed text stops drawing
// at once, no more texts draw at once than there are turns whatever the pace, and every turn comes
// back. When each drawing went on to its end (clearing and copying a quarter of a gigabyte), 18-25
// drew at once here.
TEST_F(RealSourcesTest, AReplacedTextStopsDrawingAtOnce) {
  ItemRuntimes& runtimes = *runtimes_;
  SceneSwitcher switcher(1920, 1080, "Scene");
  Scene& scene = *switcher.EditScene();
  std::vector<FrameScene> scenes;
  std::unordered_map<std::string, PictureRef> frames;
  std::string lines;
  for (int line = 0; line < 16; ++line) lines += std::string(15, 'W') + "%0A";
  std::string shown;
  int replaced = 0;
  const auto replace = [&] {
    if (!shown.empty()) {
      EXPECT_TRUE(scene.RemoveItem(shown));
    }
    auto added = scene.AddItem(capture::kSourceKindText,
                               "text:t=" + lines + std::to_string(replaced++) + "&size=512", "Text", {});
    EXPECT_TRUE(added.ok());
    shown = added.ok() ? added->config.item_id : std::string();
    runtimes.CaptureScenes(switcher, scenes, frames);
  };
  // How long one text takes to draw here, the second one (the first also starts fontconfig).
  using Clock = std::chrono::steady_clock;
  Clock::duration drawing{};
  for (int i = 0; i < 2; ++i) {
    const Clock::time_point start = Clock::now();
    replace();
    ASSERT_TRUE(test::Eventually([&] {
      runtimes.CaptureScenes(switcher, scenes, frames);
      return frames.contains(shown);
    }, std::chrono::seconds(60)));
    drawing = Clock::now() - start;
  }
  unsigned most = 0;
  for (int i = 0; i < 30; ++i) {
    replace();
    most = std::max(most, capture::TextDrawingsAtWork());
    std::this_thread::sleep_for(drawing / 10);
    most = std::max(most, capture::TextDrawingsAtWork());
  }
  EXPECT_LE(most, capture::kTextDrawingsAtOnce);
  // The last text gets its turn, and once every source is gone no turn is left held.
  EXPECT_TRUE(test::Eventually([&] {
    runtimes.CaptureScenes(switcher, scenes, frames);
    return frames.contains(shown);
  }, std::chrono::seconds(60)));
  runtimes.StopAll();
  EXPECT_EQ(capture::TextDrawingsAtWork(), 0u);
}

// Runs `steps` on a thread of its own that cannot start a thread (nor a process): its clone
// calls fail with EPERM, and so do the threads' starts they stand for.
void WithoutStartingThreads(const std::function<void()>& steps) {
  std::thread([&] {
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Only this thread (no TSYNC), and those it would start.
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0) << std::strerror(errno);
    steps();
  }).join();
}

// An item's arrival and removal run on the render thread, which must not start or join a thread
// there: each maps or unmaps a thread's stack, and a mapping waits for the process's memory map
// behind every other thread that holds it (a large picture's pages being faulted in), at a load
// for a frame or more. The threads a text, an image and a removal need are there before: the text
// drawing threads since the process's first text, the reaper's and the image maker's since the
// runtimes were made. Frames that could not start a thread show it as a start that failed.
TEST_F(RealSourcesTest, ItemsArriveAndLeaveWithoutTheFrameStartingAThread) {
  testing::CapturedLog log;
  ItemRuntimes& runtimes = *runtimes_;
  SceneSwitcher switcher(64, 36, "Scene");
  Scene& scene = *switcher.EditScene();
  std::vector<FrameScene> scenes;
  std::unordered_map<std::string, PictureRef> frames;
  const auto add = [&](std::int32_t kind, const std::string& source_id) {
    auto added = scene.AddItem(kind, source_id, "item", {});
    EXPECT_TRUE(added.ok()) << source_id;
    return added.ok() ? added->config.item_id : std::string();
  };
  // The process's first text, which starts the drawing threads.
  const std::string first = add(capture::kSourceKindText, "text:t=first&size=16");
  runtimes.CaptureScenes(switcher, scenes, frames);
  ASSERT_NE(runtimes.Find(first)->source, nullptr) << runtimes.Find(first)->error;

  WithoutStartingThreads([&] {
    const std::string text = add(capture::kSourceKindText, "text:t=second&size=16");
    const std::string image = add(capture::kSourceKindImage, "image:/nonexistent/quarnelo.png");
    runtimes.CaptureScenes(switcher, scenes, frames);
    EXPECT_NE(runtimes.Find(text)->source, nullptr) << runtimes.Find(text)->error;
    EXPECT_TRUE(test::Eventually([&] {
      runtimes.CaptureScenes(switcher, scenes, frames);
      return frames.contains(text) && !runtimes.Find(image)->error.empty();
    }));
    EXPECT_EQ(runtimes.Find(image)->error,
              "That image could not be opened. It may have been moved, or be in a format this machine has no "
              "decoder for");
    EXPECT_TRUE(scene.RemoveItem(text));
    EXPECT_TRUE(scene.RemoveItem(image));
    runtimes.CaptureScenes(switcher, scenes, frames);
    runtimes.StopAll();
  });
  for (const char* failed : {"source_start_failed", "image_maker_failed", "source_reaper_failed"}) {
    EXPECT_EQ(log.Events(failed).size(), 0u) << failed;
  }
}

}  // namespace
}  // namespace quarnelo::render
