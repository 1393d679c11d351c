#include "render/preview_renderer.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/source_id.h"
#include "capture/sources.h"
#include "core/clock.h"
#include "render/scene_switcher.h"
#include "support/eventually.h"
#include "support/held_source.h"
#include "support/log_capture.h"

namespace quarnelo::render {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

PreviewConfig Config(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  PreviewConfig config;
  config.width = width;
  config.height = height;
  config.frames_per_second = fps;
  return config;
}

bool NameExists(const std::string& name) {
  auto opened = platform::SharedTexture::Open(name);
  return opened.ok();
}

TEST(PreviewRendererTest, ConfigDefaultsAndLimits) {
  PreviewRenderer renderer(nullptr, nullptr);
  struct Case {
    const char* name;
    PreviewConfig config;
    bool ok;
    std::uint32_t width, height, fps;
  };
  const Case cases[] = {
      {"all zeros", Config(0, 0, 0), true, 1920, 1080, 60},
      {"smallest", Config(16, 16, 240), true, 16, 16, 240},
      {"largest", Config(4096, 4096, 1), true, 4096, 4096, 1},
      {"width 15", Config(15, 100, 30), false, 0, 0, 0},
      {"width 4097", Config(4097, 100, 30), false, 0, 0, 0},
      {"height 15", Config(100, 15, 30), false, 0, 0, 0},
      {"height 4097", Config(100, 4097, 30), false, 0, 0, 0},
      {"241 fps", Config(100, 100, 241), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = renderer.StartPreview(c.config);
    if (!c.ok) {
      ASSERT_TRUE(started.failed());
      EXPECT_EQ(started.error().code, "render.invalid_config");
      EXPECT_EQ(started.error().message, "The requested preview size is not supported");
      EXPECT_EQ(started.error().win32, 0u);
      EXPECT_EQ(renderer.SessionId(), "");
      EXPECT_EQ(renderer.Device(), nullptr);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error().code;
    EXPECT_EQ(started->width, c.width);
    EXPECT_EQ(started->height, c.height);
    EXPECT_EQ(started->frames_per_second, c.fps);
    EXPECT_EQ(started->producer_mutex_key, 0u);
    EXPECT_EQ(started->consumer_mutex_key, 1u);
    EXPECT_EQ(started->shared_texture_name, "Local\\ZorviQuarnelo.preview." + started->preview_session_id);
    EXPECT_EQ(started->studio_shared_texture_name, "Local\\ZorviQuarnelo.studio." + started->preview_session_id);
    EXPECT_EQ(renderer.SessionId(), started->preview_session_id);
    ASSERT_NE(renderer.Device(), nullptr);
    auto reader = platform::SharedTexture::Open(started->shared_texture_name);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->width(), c.width);
    EXPECT_TRUE(renderer.StopPreview());
  }
}

// A new start stops the old session: its names are gone and a new id is used.
TEST(PreviewRendererTest, RestartUnpublishesTheOldNames) {
  PreviewRenderer renderer(nullptr, nullptr);
  auto first = renderer.StartPreview(Config(64, 36, 30));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(NameExists(first->shared_texture_name));
  EXPECT_TRUE(NameExists(first->studio_shared_texture_name));
  auto second = renderer.StartPreview(Config(64, 36, 30));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->preview_session_id, first->preview_session_id);
  EXPECT_FALSE(NameExists(first->shared_texture_name));
  EXPECT_FALSE(NameExists(first->studio_shared_texture_name));
  EXPECT_TRUE(NameExists(second->shared_texture_name));
  EXPECT_TRUE(renderer.StopPreview());
  EXPECT_FALSE(NameExists(second->shared_texture_name));
  EXPECT_FALSE(renderer.StopPreview());
}

TEST(PreviewRendererTest, StartFailuresLeaveNoSession) {
  PreviewRenderer renderer(nullptr, nullptr);
  PreviewConfig bad_acl = Config(64, 36, 30);
  bad_acl.sddl = u"D:P(A;;GA;;;WD)";
  auto refused = renderer.StartPreview(bad_acl);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "render.texture_acl");
  EXPECT_EQ(refused.error().message, "The preview texture ACL could not be built");
  EXPECT_EQ(refused.error().win32, static_cast<std::uint32_t>(EINVAL));
  EXPECT_EQ(renderer.SessionId(), "");

  PreviewConfig own_acl = Config(64, 36, 30);
  const std::string uid = std::to_string(::geteuid());
  own_acl.sddl = u"D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-" + std::u16string(uid.begin(), uid.end()) + u")";
  auto accepted = renderer.StartPreview(own_acl);
  ASSERT_TRUE(accepted.ok()) << accepted.error().code;
  auto failed_restart = renderer.StartPreview(Config(15, 36, 30));
  ASSERT_TRUE(failed_restart.failed());
  EXPECT_EQ(renderer.SessionId(), "");  // the old one is gone in any case
  EXPECT_FALSE(NameExists(accepted->shared_texture_name));
}

// A loop that ended itself leaves its session until StopPreview, which then returns false.
TEST(PreviewRendererTest, StopAfterTheLoopEndedItself) {
  testing::CapturedLog log;
  PreviewRendererHooks hooks;
  hooks.fail_compositor = true;
  PreviewRenderer renderer(nullptr, nullptr, hooks);
  auto started = renderer.StartPreview(Config(64, 36, 30));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(WaitFor([&] { return !log.Events("compositor_failed").empty(); }, 20s));
  EXPECT_EQ(renderer.SessionId(), started->preview_session_id);
  EXPECT_FALSE(renderer.StopPreview());
  EXPECT_EQ(renderer.SessionId(), "");
  EXPECT_FALSE(NameExists(started->shared_texture_name));
}

// Every user can fill the shared memory folder, and the sweep of dead engines' textures walks all
// of it: the renderer (and with it the engine's start-up) never waits for that walk, which runs
// beside it and ends when the renderer goes.
TEST(PreviewRendererTest, TheSweepOfDeadEnginesTexturesRunsBesideItAndEndsWithIt) {
  std::promise<void> sweeping;
  std::atomic<bool> told_to_stop{false};
  std::atomic<bool> give_up{false};  // ends the walk of a renderer that waits for it
  PreviewRendererHooks hooks;
  // A walk as long as a crowded folder makes it, until it is told to stop.
  hooks.sweep = [&](const std::function<bool()>& stopped) {
    sweeping.set_value();
    while (!stopped() && !give_up) std::this_thread::sleep_for(1ms);
    told_to_stop = stopped();
  };
  auto made = std::async(std::launch::async, [&] {
    return std::make_unique<PreviewRenderer>(nullptr, nullptr, hooks);
  });
  struct GiveUp {
    std::atomic<bool>& flag;
    ~GiveUp() { flag = true; }
  } release_on_failure{give_up};  // destroyed before `made`, whose end it may wait for
  ASSERT_EQ(made.wait_for(20s), std::future_status::ready) << "the renderer waited for the sweep";
  std::unique_ptr<PreviewRenderer> renderer = made.get();
  sweeping.get_future().wait();
  auto started = renderer->StartPreview(Config(64, 36, 30));
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_TRUE(renderer->StopPreview());
  EXPECT_FALSE(told_to_stop);
  renderer.reset();
  EXPECT_TRUE(told_to_stop) << "the renderer went while its sweep still ran";
}

TEST(PreviewRendererTest, BackgroundKeepsTheLowTwentyFourBits) {
  PreviewRenderer renderer(nullptr, nullptr);
  renderer.SetCanvasBackground(0xFF123456);
  EXPECT_EQ(renderer.CanvasBackground(), 0x123456u);
}

// The reader gets one frame at a time; while it holds one the taps still run, and frames flow
// again once it hands the texture back. Metrics arrive about once a second.
TEST(PreviewRendererTest, PublishesFramesToAReaderAndReportsMetrics) {
  std::mutex mutex;
  std::vector<PreviewMetricsSample> samples;
  PreviewRenderer renderer(nullptr, [&](const PreviewMetricsSample& sample) {
    std::lock_guard lock(mutex);
    samples.push_back(sample);
  });
  renderer.SetCanvasBackground(0x808080);
  std::atomic<int> output_calls{0}, camera_calls{0};
  std::atomic<bool> order_ok{true};
  renderer.SetOutputFrameTap([&](const platform::Texture* canvas, long long, long long frequency) {
    if (canvas == nullptr || frequency != 1'000'000'000 || output_calls.load() != camera_calls.load()) order_ok = false;
    ++output_calls;
  });
  renderer.SetVirtualCameraFrameTap([&](const platform::Texture*, long long, long long) { ++camera_calls; });
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  auto reader = platform::SharedTexture::Open(started->shared_texture_name);
  ASSERT_TRUE(reader.ok());

  auto got = reader->Acquire(1, 2000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, platform::KeyedMutexAcquire::kAcquired);
  for (std::uint32_t i = 0; i < 32 * 18 * 4; i += 4) {
    ASSERT_EQ(reader->pixels()[i], 0x37) << i;
    ASSERT_EQ(reader->pixels()[i + 3], 255) << i;
  }
  const std::uint64_t held_at = reader->FrameCounter();
  const int taps_before = output_calls.load();
  ASSERT_TRUE(WaitFor([&] { return output_calls.load() > taps_before + 5; }));
  EXPECT_EQ(reader->FrameCounter(), held_at);  // nothing published while held
  ASSERT_TRUE(reader->Release(0).ok());
  ASSERT_TRUE(WaitFor([&] { return reader->FrameCounter() > held_at; }));

  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return !samples.empty();
  }));
  EXPECT_TRUE(renderer.StopPreview());
  EXPECT_TRUE(order_ok.load());
  std::lock_guard lock(mutex);
  EXPECT_EQ(samples[0].preview_session_id, started->preview_session_id);
  EXPECT_GT(samples[0].frame_counter, 0u);
  EXPECT_GT(samples[0].frames_last_second, 0u);
}

// Allocations made on the threads a frame runs on (the render thread and the device's band
// workers, told by their names) while counting is on: seen through the sanitizers' allocator
// hooks in a sanitized build, through the replaceable operator new elsewhere.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_frame_allocations{0};

void CountAllocation() {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  char name[16] = {};
  (void)::prctl(PR_GET_NAME, name);  // named anew after start, so asked every time
  if (std::strcmp(name, "render") == 0 || std::strncmp(name, "render-band-", 12) == 0) g_frame_allocations++;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
void InstallAllocationCount() {
  // Both hooks are needed for either to be installed.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(
      [](const volatile void*, std::size_t) { CountAllocation(); }, [](const volatile void*) {});
  ASSERT_NE(installed, 0);
}
#else
void InstallAllocationCount() {}
#endif

// A steady frame allocates nothing: once every item shows, the render thread and the band workers
// allocate nothing over sixty frames, whatever the scene draws (pictures scaled, blended and at
// their own size, filters on a picture that changes every frame, a second scene in studio mode, an
// item that failed, both frame taps). An allocation takes new memory from the system now and then,
// and under the sanitizers' allocator (freed memory waits in quarantine) every one does: the
// frame's mmap then waits for whichever thread holds the process's memory map, such as one
// filling a large picture, and its first touch faults the new pages in.
TEST(PreviewRendererTest, SteadyFramesAllocateNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallAllocationCount());
  struct Item {
    capture::SourceKind kind;
    std::string source;
    SceneItemTransform transform;
    std::vector<VideoFilterSpec> filters;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool studio = false;  // a second scene of the same items staged in studio mode
  };
  const Case cases[] = {
      {"pictures scaled, blended and at their own size, one failed",
       {{capture::kSourceKindTestPattern, "test-pattern:default", {0, 0, 960, 540, false}, {}},
        {capture::kSourceKindColor, "color:3366cc80", {100, 100, 700, 300, false}, {}},
        {capture::kSourceKindText, "text:t=" + std::string(40, 'W') + "&size=24", {0, 600, 0, 0, true}, {}},
        {capture::kSourceKindImage, "image:/nonexistent/missing.png", {}, {}}}},
      {"filters on a picture that changes every frame",
       {{capture::kSourceKindTestPattern, "test-pattern:default", {0, 0, 1920, 1080, false},
         {{"", kFilterColorCorrection, "gamma=1.5", true},
          {"", kFilterSharpen, "amount=0.5", true},
          {"", kFilterBlur, "radius=2", true},
          {"", kFilterCrop, "l=8&t=8", true}}}}},
      {"a second scene in studio mode",
       {{capture::kSourceKindTestPattern, "test-pattern:default", {0, 0, 640, 360, false}, {}},
        {capture::kSourceKindColor, "color:ff8000", {960, 540, 320, 180, false}, {}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneSwitcher switcher(1920, 1080, "Scene");
    const auto fill = [&](Scene& scene) {
      for (const Item& item : c.items) {
        auto added = scene.AddItem(item.kind, item.source, "Item", item.transform);
        ASSERT_TRUE(added.ok());
        if (!item.filters.empty()) {
          ASSERT_TRUE(scene.SetItemFilters(added->config.item_id, item.filters).ok());
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(fill(*switcher.EditScene()));
    if (c.studio) {
      auto second = switcher.CreateScene("Second");
      ASSERT_TRUE(second.ok());
      switcher.SetStudioMode(true);
      ASSERT_TRUE(switcher.SetPreviewScene(second->scene_id).ok());
      ASSERT_NO_FATAL_FAILURE(fill(*switcher.EditScene()));
    }
    PreviewRenderer renderer(&switcher, nullptr);
    // Taps holding more than a function keeps in itself, as the engine's do.
    std::atomic<std::uint64_t> frames{0};
    const std::array<std::uint64_t, 8> ballast{};
    renderer.SetOutputFrameTap([&frames, ballast](const platform::Texture*, long long, long long) { frames += 1 + ballast[0]; });
    renderer.SetVirtualCameraFrameTap([ballast](const platform::Texture*, long long, long long) { (void)ballast; });
    ASSERT_TRUE(renderer.StartPreview(Config(640, 360, 60)).ok());
    const auto shown = [&] {
      for (const std::shared_ptr<Scene>& scene : switcher.Scenes()) {
        for (const SceneItem& item : scene->SnapshotItems().items) {
          if (!item.status.capturing && item.status.last_error.empty()) return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(WaitFor(shown, 60s));
    const auto after = [&](std::uint64_t count) {
      const std::uint64_t until = frames.load() + count;
      return WaitFor([&] { return frames.load() >= until; }, 60s);
    };
    ASSERT_TRUE(after(30));  // the first frames of every item make their working memory
    // A worker the system ran late may take its first chunk of some kind, and make that chunk's
    // buffers, in any frame; it does so once. On a loaded machine each of the device's workers
    // (one per online processor) may be that late worker in a window of its own, so there is a
    // window for each, and one more. A frame that allocates does so in every window.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t most_windows = static_cast<std::size_t>(std::max(processors, 1L)) + 1;
    std::vector<std::uint64_t> windows;
    while (windows.size() < most_windows && (windows.empty() || windows.back() != 0)) {
      g_frame_allocations = 0;
      g_counting = true;
      const bool ran = after(60);
      g_counting = false;
      ASSERT_TRUE(ran);
      windows.push_back(g_frame_allocations.load());
    }
    EXPECT_EQ(windows.back(), 0u) << "allocations in each window of sixty frames: "
                                  << ::testing::PrintToString(windows);
    EXPECT_TRUE(renderer.StopPreview());
  }
}

// A reader that dies holding a frame does not freeze the preview: the render thread takes the
// abandoned mutex back and publishes a newer frame, which the next reader acquires normally.
TEST(PreviewRendererTest, CrashedReaderDoesNotFreezeThePreview) {
  PreviewRenderer renderer(nullptr, nullptr);
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  const std::string name = started->shared_texture_name;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto reader = platform::SharedTexture::Open(name);
      if (reader.failed()) ::_exit(1);
      auto got = reader->Acquire(1, 5000);
      if (got.failed() || *got != platform::KeyedMutexAcquire::kAcquired) ::_exit(2);
      const std::uint64_t held = reader->FrameCounter();
      if (::write(pipe_fds[1], &held, sizeof held) != sizeof held) ::_exit(3);
      ::_exit(0);  // dies holding it
    }
    ::close(pipe_fds[1]);
    std::uint64_t held = 0;
    const ssize_t n = ::read(pipe_fds[0], &held, sizeof held);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got no frame: " << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof held));
    auto reader = platform::SharedTexture::Open(name);
    ASSERT_TRUE(reader.ok());
    // Only a frame newer than the one the dead reader held proves the render thread took it back
    // (the counter may have moved already before the crash was noticed here).
    ASSERT_TRUE(WaitFor([&] { return reader->FrameCounter() > held; })) << "the preview froze after its reader crashed";
    auto got = reader->Acquire(1, 2000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, platform::KeyedMutexAcquire::kAcquired);
    ASSERT_TRUE(reader->Release(0).ok());
  }
}

// In studio mode the preview scene is composed and published into the studio texture.
TEST(PreviewRendererTest, StudioTextureFollowsStudioMode) {
  SceneSwitcher switcher(32, 18, "Scene");
  PreviewRenderer renderer(&switcher, nullptr);
  renderer.SetCanvasBackground(0xFFFFFF);
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  auto studio = platform::SharedTexture::Open(started->studio_shared_texture_name);
  ASSERT_TRUE(studio.ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(studio->FrameCounter(), 0u);  // not in studio mode
  switcher.SetStudioMode(true);
  auto got = studio->Acquire(1, 2000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, platform::KeyedMutexAcquire::kAcquired);
  EXPECT_EQ(studio->pixels()[0], 255);
  ASSERT_TRUE(studio->Release(0).ok());
  EXPECT_TRUE(renderer.StopPreview());
}

// A real source behind `Base` that counts its Stop calls.
template <typename Base>
struct StopCounting : Base {
  StopCounting(std::unique_ptr<capture::CaptureSource> inner, std::atomic<int>& stops)
      : inner_(std::move(inner)), stops_(stops) {}
  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    return inner_->Start(device, context);
  }
  void Stop() override {
    ++stops_;
    inner_->Stop();
  }
  capture::CaptureFrame CurrentFrame() override { return inner_->CurrentFrame(); }
  std::uint64_t FrameCount() const override { return inner_->FrameCount(); }
  std::string LastError() const override { return inner_->LastError(); }
  bool IsHealthy() const override { return inner_->IsHealthy(); }
  std::unique_ptr<capture::CaptureSource> inner_;
  std::atomic<int>& stops_;
};

// Items of the live collection are captured and drawn: a colour item covers the program canvas,
// and the sources are stopped when the session ends.
TEST(PreviewRendererTest, DrawsSceneItemsAndStopsTheirSourcesAtTheEnd) {
  SceneSwitcher switcher(32, 18, "Scene");
  auto added = switcher.EditScene()->AddItem(6, "color:3366cc", "Colour", {});
  ASSERT_TRUE(added.ok());
  std::atomic<int> stops{0};
  PreviewRendererHooks hooks;
  hooks.source_factory = [&](const SceneItem& item, std::uint32_t width, std::uint32_t height,
                             const std::string& profile) -> SceneSourceResult {
    QUARNELO_ASSIGN_OR_RETURN(auto inner, CreateSceneSource(item, width, height, profile));
    return std::unique_ptr<capture::CaptureSource>(std::make_unique<StopCounting<capture::CaptureSource>>(std::move(inner), stops));
  };
  PreviewRenderer renderer(&switcher, nullptr, hooks);
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  auto reader = platform::SharedTexture::Open(started->shared_texture_name);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(WaitFor([&] { return switcher.EditScene()->SnapshotItems().items[0].status.capturing; }));
  // The first published frame may predate the capture; take frames until the colour shows.
  bool coloured = false;
  for (int i = 0; i < 20 && !coloured; ++i) {
    auto got = reader->Acquire(1, 2000);
    ASSERT_TRUE(got.ok());
    const std::uint8_t* p = reader->pixels() + (17 * 32 + 31) * 4;
    coloured = p[0] == 0xcc && p[1] == 0x66 && p[2] == 0x33 && p[3] == 255;
    ASSERT_TRUE(reader->Release(0).ok());
  }
  EXPECT_TRUE(coloured);
  const SceneItemStatus status = switcher.EditScene()->SnapshotItems().items[0].status;
  EXPECT_EQ(status.source_width, 32u);
  EXPECT_EQ(status.source_height, 18u);
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(renderer.StopPreview());
  EXPECT_EQ(stops.load(), 1);
}

// While a stinger plays, its clip covers the whole program canvas above every item; the clip is
// stopped when the session ends.
TEST(PreviewRendererTest, PlayingStingerIsDrawnOverTheProgram) {
  // A clip that is always ready and never ends, showing green.
  struct ColourClip final : StopCounting<capture::ControlledMediaSource> {
    explicit ColourClip(std::atomic<int>& stops)
        : StopCounting(std::move(capture::CreateColourSource("00ff00", 32, 18)).value(), stops) {}
    Status Play() override { return Status(); }
    void Rewind() override {}
    bool IsPreloaded() const override { return true; }
    bool IsPlaying() const override { return true; }
    bool HasEnded() const override { return false; }
    std::uint32_t DurationMs() const override { return 60000; }
  };
  std::atomic<int> stops{0};
  PreviewRendererHooks hooks;
  hooks.stinger_factory = [&](const std::string&, const std::string&) -> StingerSourceResult {
    return std::unique_ptr<capture::ControlledMediaSource>(std::make_unique<ColourClip>(stops));
  };
  SceneSwitcher switcher(32, 18, "Scene");
  ASSERT_TRUE(switcher.EditScene()->AddItem(6, "color:ff0000", "Red", {}).ok());
  auto target = switcher.CreateScene("Target");
  ASSERT_TRUE(target.ok());
  TransitionSettings settings;
  settings.kind = kTransitionStinger;
  settings.stinger_path = "/clips/green.webm";
  settings.stinger_transition_point_ms = 60000;
  ASSERT_TRUE(switcher.SetTransitionSettings(settings).ok());
  PreviewRenderer renderer(&switcher, nullptr, hooks);
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(WaitFor([&] { return switcher.GetTransitionSettings().stinger_ready; }));
  ASSERT_TRUE(switcher.SwitchScene(target->scene_id, kTransitionStinger, 0, PerformanceCounter(),
                                   PerformanceFrequency()).ok());
  ASSERT_TRUE(WaitFor([&] { return switcher.TransitionState().playing; }));
  auto reader = platform::SharedTexture::Open(started->shared_texture_name);
  ASSERT_TRUE(reader.ok());
  bool green = false;
  for (int i = 0; i < 20 && !green; ++i) {
    auto got = reader->Acquire(1, 2000);
    ASSERT_TRUE(got.ok());
    const std::uint8_t* p = reader->pixels() + (9 * 32 + 16) * 4;
    green = p[0] == 0 && p[1] == 255 && p[2] == 0 && p[3] == 255;
    ASSERT_TRUE(reader->Release(0).ok());
  }
  EXPECT_TRUE(green);
  EXPECT_TRUE(renderer.StopPreview());
  EXPECT_EQ(stops.load(), 1);
}

// A stop gives way to no frame: the frame in progress takes no further item, composes, taps and
// publishes nothing and writes no item status, and the thread ends as soon as the read it is in
// returns. The second of four items holds the first frame at its read until the stop is signalled.
TEST(PreviewRendererTest, AStopAbandonsTheFrameInProgress) {
  SceneSwitcher switcher(32, 18, "Scene");
  std::vector<std::string> ids;
  for (const char* colour : {"color:ff0000", "color:00ff00", "color:0000ff", "color:ffffff"}) {
    auto added = switcher.EditScene()->AddItem(6, colour, colour, {});
    ASSERT_TRUE(added.ok());
    ids.push_back(added->config.item_id);
  }
  std::array<std::atomic<int>, 4> reads{};
  test::ReadGate gate;
  PreviewRendererHooks hooks;
  hooks.source_factory = [&](const SceneItem& item, std::uint32_t width, std::uint32_t height,
                             const std::string& profile) -> SceneSourceResult {
    QUARNELO_ASSIGN_OR_RETURN(auto inner, CreateSceneSource(item, width, height, profile));
    const auto index = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), item.config.item_id) - ids.begin());
    return std::unique_ptr<capture::CaptureSource>(
        std::make_unique<test::HeldSource>(std::move(inner), reads.at(index), index == 1 ? &gate : nullptr));
  };
  std::atomic<int> taps{0};
  PreviewRenderer renderer(&switcher, nullptr, hooks);
  renderer.SetOutputFrameTap([&](const platform::Texture*, long long, long long) { ++taps; });
  auto started = renderer.StartPreview(Config(32, 18, 60));
  ASSERT_TRUE(started.ok());
  auto reader = platform::SharedTexture::Open(started->shared_texture_name);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(gate.AwaitArrival(30s));

  PreviewRenderer::StoppingSession stopping = renderer.BeginStop();
  EXPECT_EQ(renderer.SessionId(), "");
  gate.Open();
  EXPECT_TRUE(stopping.Finish());  // it was rendering when the stop came
  EXPECT_EQ(reads[0].load(), 1);
  EXPECT_EQ(reads[1].load(), 1);
  EXPECT_EQ(reads[2].load(), 0);
  EXPECT_EQ(reads[3].load(), 0);
  EXPECT_EQ(taps.load(), 0);
  EXPECT_EQ(reader->FrameCounter(), 0u);
  for (const SceneItem& item : switcher.EditScene()->SnapshotItems().items) {
    SCOPED_TRACE(item.config.source_id);
    EXPECT_EQ(item.status.source_width, 0u);  // never written
  }
  EXPECT_FALSE(stopping.Finish());  // already finished
}

// What the renderer traced into `file` so far.
std::string TraceText(int file) {
  std::string text(1 << 16, '\0');
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(file, text.data(), text.size(), 0))));
  return text;
}

int TracesIn(const std::string& text) {
  int traces = 0;
  for (std::size_t at = text.find("[compose] "); at != std::string::npos; at = text.find("[compose] ", at + 1)) {
    ++traces;
  }
  return traces;
}

// QUARNELO_TRACE_COMPOSITION prints every 60th frame's draw list to standard output.
TEST(PreviewRendererTest, TracesTheCompositionEverySixtyFrames) {
  SceneSwitcher switcher(32, 18, "Scene");
  ASSERT_TRUE(switcher.EditScene()->AddItem(6, "color:ff000080", "Half red", {4, 2, 8, 6, false}).ok());
  char path[] = "/tmp/quarnelo-trace-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(file, 1), 1);
  ::setenv("QUARNELO_TRACE_COMPOSITION", "1", 1);
  // Judged only once standard output is restored: a failure printed now would land in the trace.
  bool started_ok = false;
  bool stalled = false;
  long long rendered = 0;
  {
    PreviewRenderer renderer(&switcher, nullptr);
    std::atomic<long long> frames{0};
    renderer.SetOutputFrameTap([&](const platform::Texture*, long long, long long) { ++frames; });
    started_ok = renderer.StartPreview(Config(32, 18, 240)).ok();
    // A loaded machine renders few of the 240 frames a second, and a late frame skips the indices
    // it missed, so the traces come about once per 60 frames rendered, however long those take.
    // Waiting for two traces or 1200 rendered frames (twenty traces expected) judges the renderer;
    // only a loop that renders nothing for 10 s ends the wait early.
    stalled = started_ok && !test::EventuallyWhileProgressing(
                                [&] { return TracesIn(TraceText(file)) >= 2 || frames.load() >= 1200; },
                                [&] { return frames.load(); }, 10s);
    renderer.StopPreview();
    rendered = frames.load();
  }
  ::unsetenv("QUARNELO_TRACE_COMPOSITION");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  const std::string text = TraceText(file);
  ::close(file);
  ASSERT_TRUE(started_ok);
  EXPECT_FALSE(stalled) << "no frame rendered for 10 s after " << rendered << " frames";
  // A late frame skips indices, so only every traced index is known to be a multiple of 60; frame 0
  // too is skipped when the loop is held up for a period (4 ms here) right after it starts, as on a
  // loaded machine, so the output need not begin at frame 0, only with a trace.
  EXPECT_EQ(text.rfind("[compose] frame=", 0), 0u) << text;
  std::istringstream lines(text);
  int traces = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long frame = 0;
    int layers = 0, draws = 0;
    if (std::sscanf(line.c_str(), "[compose] frame=%llu layers=%d draws=%d", &frame, &layers, &draws) == 3) {
      ++traces;
      EXPECT_EQ(frame % 60, 0u) << line;
      EXPECT_EQ(layers, 1) << line;
      EXPECT_EQ(draws, 1) << line;
    } else {
      EXPECT_NE(line.find(" 32x18 -> (4,2 8x6) alpha=1"), std::string::npos) << line;
      EXPECT_EQ(line.rfind("          srv=0x", 0), 0u) << line;
    }
  }
  EXPECT_GE(traces, 2) << rendered << " frames rendered\n" << text;
}

}  // namespace
}  // namespace quarnelo::render

#if !defined(__SANITIZE_ADDRESS__)
// Counted for SteadyFramesAllocateNothing; the sanitizers' allocator has hooks of its own.
void* operator new(std::size_t size) {
  quarnelo::render::CountAllocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Never inlined: an optimised build that sees free() called on what operator new returned warns of
// a mismatch (-Wmismatched-new-delete), which these replacements make a match.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
