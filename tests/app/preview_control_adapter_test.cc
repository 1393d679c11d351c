// The preview adapter on the real renderer: starts and stops with their callbacks, the canvas
// announced with zeros whenever a session went away without a successor, and shutdown's close.
#include "app/preview_control_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ipc/pipe_security.h"
#include "render/scene_sources.h"
#include "render/scene_switcher.h"
#include "support/eventually.h"
#include "support/held_source.h"
#include "support/log_capture.h"

namespace quarnelo {
namespace {

using namespace std::chrono_literals;
using Canvas = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

class PreviewAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(render::PreviewRendererHooks hooks) {
    adapter_.reset();
    renderer_ = std::make_unique<render::PreviewRenderer>(&switcher_, nullptr, hooks);
    Result<std::u16string> access = ipc::BuildCurrentUserSddl();
    ASSERT_TRUE(access.ok());
    adapter_ = std::make_unique<RendererPreviewController>(
        renderer_.get(), [this] { ++starts_; }, *access,
        [this](std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
          canvases_.emplace_back(w, h, fps);
        });
  }
  void Forget() {
    starts_ = 0;
    canvases_.clear();
  }

  render::SceneSwitcher switcher_{1920, 1080, "Main"};
  std::unique_ptr<render::PreviewRenderer> renderer_;
  std::unique_ptr<RendererPreviewController> adapter_;
  std::atomic<int> starts_{0};
  std::vector<Canvas> canvases_;
};

TEST_F(PreviewAdapterTest, RefusedSizesCallNothing) {
  struct Case {
    std::uint32_t width, height, fps;
  };
  const Case cases[] = {{15, 720, 30}, {4097, 720, 30}, {1280, 15, 30}, {1280, 4097, 30},
                        {1280, 720, 241}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                 std::to_string(c.fps));
    auto started = adapter_->StartPreview(c.width, c.height, c.fps);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "render.invalid_config");
  }
  EXPECT_EQ(starts_, 0);
  EXPECT_TRUE(canvases_.empty());
}

TEST_F(PreviewAdapterTest, StartsAnnounceTheAppliedCanvasAndReplaceEachOther) {
  auto first = adapter_->StartPreview(0, 0, 0);
  ASSERT_TRUE(first.ok()) << first.error().code;
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
  EXPECT_EQ(first->frames_per_second, 60u);
  EXPECT_EQ(first->shared_texture_name,
            "Local\\ZorviQuarnelo.preview." + first->preview_session_id);
  EXPECT_EQ(first->studio_shared_texture_name,
            "Local\\ZorviQuarnelo.studio." + first->preview_session_id);
  EXPECT_EQ(first->producer_mutex_key, 0u);
  EXPECT_EQ(first->consumer_mutex_key, 1u);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(canvases_, std::vector<Canvas>{Canvas(1920, 1080, 60)});

  auto second = adapter_->StartPreview(640, 360, 30);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->preview_session_id, first->preview_session_id);
  EXPECT_EQ(renderer_->SessionId(), second->preview_session_id);
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(canvases_.back(), Canvas(640, 360, 30));

  // A foreign id stops nothing; the running id or an empty one stops it.
  Forget();
  EXPECT_FALSE(adapter_->StopPreview(first->preview_session_id));
  EXPECT_EQ(renderer_->SessionId(), second->preview_session_id);
  EXPECT_TRUE(canvases_.empty());
  EXPECT_TRUE(adapter_->StopPreview(""));
  EXPECT_EQ(canvases_, std::vector<Canvas>{Canvas(0, 0, 0)});
  EXPECT_FALSE(adapter_->StopPreview(""));  // nothing runs
  EXPECT_FALSE(adapter_->StopPreview(second->preview_session_id));
  EXPECT_EQ(canvases_.size(), 1u);
}

// A session that goes away without a successor leaves nobody drawing on its canvas.
TEST_F(PreviewAdapterTest, VanishedSessionsAnnounceAnEmptyCanvas) {
  ASSERT_TRUE(adapter_->StartPreview(320, 180, 30).ok());
  Forget();
  // The renderer ends the running session before refusing the new size.
  ASSERT_TRUE(adapter_->StartPreview(15, 180, 30).failed());
  EXPECT_EQ(renderer_->SessionId(), "");
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(canvases_, std::vector<Canvas>{Canvas(0, 0, 0)});

  // A loop that ended itself: the renderer answers false, the canvas is gone all the same.
  quarnelo::testing::CapturedLog log;
  render::PreviewRendererHooks failing;
  failing.fail_compositor = true;
  Make(failing);
  auto started = adapter_->StartPreview(320, 180, 30);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(test::Eventually([&] { return !log.Events("compositor_failed").empty(); }, 20s));
  Forget();
  EXPECT_FALSE(adapter_->StopPreview(started->preview_session_id));
  EXPECT_EQ(canvases_, std::vector<Canvas>{Canvas(0, 0, 0)});
}

// A restart waits for the old session's render thread without the adapter's lock: while that
// thread is held inside a read, another client's stop is answered at once (no session is running
// then) instead of queueing behind the restart, and the restart then completes.
TEST_F(PreviewAdapterTest, ARestartWaitsForTheOldRenderThreadWithoutTheLock) {
  ASSERT_TRUE(switcher_.EditScene()->AddItem(6, "color:ff0000", "Red", {}).ok());
  test::ReadGate gate;
  std::atomic<int> reads{0};
  std::mutex signalled_mutex;
  std::condition_variable signalled_changed;
  bool stop_signalled = false;  // guarded by signalled_mutex
  render::PreviewRendererHooks hooks;
  hooks.source_factory = [&](const render::SceneItem& item, std::uint32_t width, std::uint32_t height,
                             const std::string& profile) -> render::SceneSourceResult {
    QUARNELO_ASSIGN_OR_RETURN(auto inner, render::CreateSceneSource(item, width, height, profile));
    return std::unique_ptr<capture::CaptureSource>(std::make_unique<test::HeldSource>(std::move(inner), reads, &gate));
  };
  hooks.stop_signalled = [&] {
    {
      std::lock_guard lock(signalled_mutex);
      stop_signalled = true;
    }
    signalled_changed.notify_all();
  };
  Make(hooks);
  auto first = adapter_->StartPreview(32, 18, 30);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(gate.AwaitArrival(30s));
  Forget();

  auto restart = std::async(std::launch::async, [&] { return adapter_->StartPreview(64, 36, 30); });
  {
    std::unique_lock lock(signalled_mutex);
    ASSERT_TRUE(signalled_changed.wait_for(lock, 30s, [&] { return stop_signalled; }));
  }
  auto stop = std::async(std::launch::async, [&] { return adapter_->StopPreview(""); });
  const bool answered = stop.wait_for(30s) == std::future_status::ready;
  EXPECT_EQ(restart.wait_for(0s), std::future_status::timeout);  // still waiting for the thread
  gate.Open();
  ASSERT_TRUE(answered) << "the stop queued behind the restart's wait";
  EXPECT_FALSE(stop.get());
  auto second = restart.get();
  ASSERT_TRUE(second.ok()) << second.error().code;
  EXPECT_EQ(renderer_->SessionId(), second->preview_session_id);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(canvases_, std::vector<Canvas>{Canvas(64, 36, 30)});  // replaced: no empty canvas between
  // The new session's render thread reads through the gate and the counters above until it ends.
  EXPECT_TRUE(adapter_->StopPreview(""));
}

TEST_F(PreviewAdapterTest, BackgroundKeepsTheLowTwentyFourBits) {
  EXPECT_EQ(adapter_->GetCanvasBackground(), 0u);
  adapter_->SetCanvasBackground(0xFF123456);
  EXPECT_EQ(adapter_->GetCanvasBackground(), 0x123456u);
}

// Shutdown closes the adapter: the session stops without callbacks and no start follows, also
// when starts race the close.
TEST_F(PreviewAdapterTest, CloseStopsTheSessionAndRefusesLaterStarts) {
  ASSERT_TRUE(adapter_->StartPreview(320, 180, 30).ok());
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  std::atomic<int> refused{0};
  // Each starter keeps starting until the close refuses it, so the close always meets starts in
  // flight however fast a start is on this machine.
  for (int i = 0; i < 3; ++i) {
    starters.emplace_back([&] {
      while (!go) std::this_thread::yield();
      while (true) {
        auto started = adapter_->StartPreview(160, 90, 30);
        if (started.failed()) {
          EXPECT_EQ(started.error().code, "render.shutting_down");
          EXPECT_EQ(started.error().message, "The engine is shutting down");
          ++refused;
          return;
        }
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(20ms);
  adapter_->Close();
  const int starts_at_close = starts_;
  const std::size_t canvases_at_close = canvases_.size();
  for (std::thread& starter : starters) starter.join();
  EXPECT_EQ(renderer_->SessionId(), "");
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(starts_, starts_at_close);
  EXPECT_EQ(canvases_.size(), canvases_at_close);  // the close itself announces nothing
  adapter_->Close();  // again: nothing to do
}

}  // namespace
}  // namespace quarnelo
