#include "render/source_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/source_id.h"
#include "capture/text_raster.h"
#include "render/scene_sources.h"
#include "render/scene_switcher.h"
#include "support/eventually.h"
#include "support/text_drawing_suppressions.h"

namespace quarnelo::render {
namespace {

// Work that ends when the test says so; its destruction waits for that, as a join would.
struct WorkProbe {
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  std::atomic<bool> destroyed{false};
};

class FakeWork final : public capture::UnfinishedWork {
 public:
  explicit FakeWork(std::shared_ptr<WorkProbe> probe) : probe_(std::move(probe)) {}
  ~FakeWork() override {
    probe_->ended.wait();
    probe_->destroyed = true;
  }
  bool Ended() const override { return probe_->ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::shared_ptr<WorkProbe> probe_;
};

// A stopped source that leaves one work unfinished.
class LeavingSource final : public capture::CaptureSource {
 public:
  explicit LeavingSource(std::shared_ptr<WorkProbe> probe) : probe_(std::move(probe)) {}
  Status Start(platform::RenderDevice*, platform::RenderContext*) override { return {}; }
  void Stop() override {}
  std::unique_ptr<capture::UnfinishedWork> TakeUnfinishedWork() override {
    return probe_ ? std::make_unique<FakeWork>(std::exchange(probe_, nullptr)) : nullptr;
  }
  capture::CaptureFrame CurrentFrame() override { return {}; }
  std::uint64_t FrameCount() const override { return 0; }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }

 private:
  std::shared_ptr<WorkProbe> probe_;
};

// A drain waits for the sources, never for what they left unfinished: that is freed once it has
// ended (at the next Reap or Drain), or waited for by whoever asks to, or by the reaper's end.
TEST(SourceReaperTest, KeepsUnfinishedWorkApartFromTheSources) {
  auto reaper = std::make_unique<SourceReaper>();
  auto first = std::make_shared<WorkProbe>();
  auto second = std::make_shared<WorkProbe>();
  auto third = std::make_shared<WorkProbe>();
  reaper->Reap(std::make_unique<LeavingSource>(first));
  reaper->Reap(std::make_unique<LeavingSource>(second));
  reaper->Drain();
  EXPECT_EQ(reaper->UnfinishedCount(), 2u);
  EXPECT_FALSE(first->destroyed);

  first->end.set_value();
  reaper->Drain();
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(reaper->UnfinishedCount(), 1u);

  auto waited = std::async(std::launch::async, [&] { reaper->WaitForUnfinished(); });
  second->end.set_value();
  waited.get();
  EXPECT_TRUE(second->destroyed);

  reaper->Reap(std::make_unique<LeavingSource>(third));
  auto destroyed = std::async(std::launch::async, [&] { reaper.reset(); });
  third->end.set_value();
  destroyed.get();
  EXPECT_TRUE(third->destroyed);
}

// A text whose layout takes about a second (6,000 narrow letters at the largest size wrap into
// some 110 lines, each shaped again from where the last one ended) and cannot be interrupted.
std::string LongLayoutText() { return "text:t=" + std::string(6000, 'i') + "&size=512"; }

// Stopping the runtimes while a text is being laid out hands the layout to the engine's reaper
// with the turn it holds, instead of waiting for it on the render thread; the reaper's end waits
// for it. When the source joined its drawing, StopAll returned only once the layout had ended
// (about a second here, several beside busy loops), with no turn held.
TEST(SourceReaperTest, AStopLeavesATextsLayoutToTheEnginesReaper) {
  auto device = platform::RenderDevice::Create({1, false});
  ASSERT_TRUE(device.ok());
  FilterPipeline pipeline;
  auto reaper = std::make_unique<SourceReaper>();
  auto runtimes = std::make_unique<ItemRuntimes>(SceneSourceFactory(), &pipeline, device->get(),
                                                 &(*device)->context(), "", reaper.get());
  SceneSwitcher switcher(1920, 1080, "Scene");
  ASSERT_TRUE(switcher.EditScene()->AddItem(capture::kSourceKindText, LongLayoutText(), "Text", {}).ok());
  std::vector<FrameScene> scenes;
  std::unordered_map<std::string, PictureRef> frames;
  runtimes->CaptureScenes(switcher, scenes, frames);
  ASSERT_TRUE(test::Eventually([] { return capture::TextDrawingsAtWork() == 1; }));

  runtimes->StopAll();
  EXPECT_EQ(capture::TextDrawingsAtWork(), 1u) << "the stop waited for the layout";
  EXPECT_EQ(reaper->UnfinishedCount(), 1u);
  runtimes.reset();
  reaper.reset();
  EXPECT_EQ(capture::TextDrawingsAtWork(), 0u);
}

}  // namespace
}  // namespace quarnelo::render
