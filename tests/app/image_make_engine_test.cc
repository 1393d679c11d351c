// Image items whose pictures take seconds to make, over the control channel of a real engine: a
// shutdown and a stop of the preview do not wait for a make, restarts of the preview never run two
// makes of one picture (nor hold more memory than one make), and a small picture is shown beside a
// large make. Each is judged against the same engine doing the same without the make (or with the
// small picture alone), measured in the same test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/large_png.h"
#include "scene_channel_fixture.h"
#include "support/process_state.h"

namespace quarnelo::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kDecoderName[] = "quarnelo-image-decoder";

long long Milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
std::string Ms(Clock::duration d) { return std::to_string(Milliseconds(d)) + " ms"; }

// The resident kibibytes of a process (VmRSS), 0 once it is gone.
long ResidentKib(int pid) {
  const std::string status = ReadTaskFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

class ImageMakeTest : public SceneChannelTest {
 protected:
  std::string Png(const std::string& name, std::uint32_t width, std::uint32_t height) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(WriteLargePng(path, width, height));
    return path;
  }
  void StartPreview(TestClient& client) {
    control::Request start;
    start.mutable_start_preview()->set_width(64);
    start.mutable_start_preview()->set_height(36);
    start.mutable_start_preview()->set_frames_per_second(10);
    Ok(client, start);
  }
  void StopPreview(TestClient& client) {
    Ok(client, Simple([](control::Request& r) { r.mutable_stop_preview(); }), 60s);
  }
  std::string AddImage(TestClient& client, const std::string& path) {
    return Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_IMAGE, "image:" + path)).add_scene_item().item().item_id();
  }
  void Remove(TestClient& client, const std::string& item_id) {
    control::Request remove;
    remove.mutable_remove_scene_item()->set_item_id(item_id);
    Ok(client, remove);
  }
  control::SceneItem Item(TestClient& client, const std::string& item_id) {
    const control::Response reply = Ok(client, kGetScene);
    for (const control::SceneItem& item : reply.get_scene().scene().items()) {
      if (item.item_id() == item_id) return item;
    }
    return {};
  }
  // Asks every 20 ms until the item `item_id` captures or `limit` passes; returns how long it took.
  Clock::duration UntilCapturing(TestClient& client, const std::string& item_id, Clock::duration limit = 180s) {
    const Clock::time_point start = Clock::now();
    while (!Item(client, item_id).capturing()) {
      if (Clock::now() - start > limit) {
        ADD_FAILURE() << "the item was not shown within " << Ms(limit);
        break;
      }
      Discard(client);
      std::this_thread::sleep_for(20ms);
    }
    return Clock::now() - start;
  }
  // Waits until the engine and its decoders have worked half a second of processor time past
  // `cpu` (EngineAndDecodersCpu when the make was asked for): the make is well under way.
  void AwaitMakeUnderway(TestClient& client, double cpu) {
    EXPECT_TRUE(Eventually(
        [&] {
          Discard(client);
          return EngineAndDecodersCpu() - cpu >= 0.5;
        },
        120s));
  }
  // The item reads as being made (not capturing, no error, its declared size) and a decoder runs.
  bool ReadsAsBeingMade(TestClient& client, const std::string& item_id, std::uint32_t side) {
    const control::SceneItem item = Item(client, item_id);
    return !item.capturing() && item.last_error().empty() && item.source_width() == side &&
           item.source_height() == side && !Decoders().empty();
  }
  std::vector<int> Decoders() const { return ChildProcesses(engine_->pid(), kDecoderName); }
  long EngineAndDecodersKib() const {
    long kib = ResidentKib(engine_->pid());
    for (const int decoder : Decoders()) kib += ResidentKib(decoder);
    return kib;
  }
  double EngineAndDecodersCpu() const {
    double seconds = TaskCpuSeconds("/proc/" + std::to_string(engine_->pid()) + "/stat");
    for (const int decoder : Decoders()) seconds += TaskCpuSeconds("/proc/" + std::to_string(decoder) + "/stat");
    return seconds;
  }
  // From now until the engine and its decoders have used next to no processor time for a quarter
  // of a second: a make that goes on keeps a processor busy.
  Clock::duration UntilIdle(TestClient& client) {
    const Clock::time_point start = Clock::now();
    double before = EngineAndDecodersCpu();
    for (;;) {
      for (const Clock::time_point until = Clock::now() + 250ms; Clock::now() < until;) (void)client.Receive(20ms);
      const double now = EngineAndDecodersCpu();
      if (now - before < 0.05 && Decoders().empty()) return Clock::now() - start - 250ms;
      if (Clock::now() - start > 180s) return Clock::now() - start;
      before = now;
    }
  }
  // Sends ShutdownRequest and returns how long the engine took to end after its reply.
  Clock::duration ShutDown(TestClient& client) {
    Result<std::string> sent =
        client.SendRequest(ShutdownRequestFor(descriptor_.engine_instance_id, control::SHUTDOWN_REASON_QA_AUTOMATION));
    EXPECT_TRUE(sent.ok());
    EXPECT_TRUE(client.AwaitResponse(*sent, 60s).ok());
    const Clock::time_point replied = Clock::now();
    EXPECT_EQ(engine_->Wait(180s), std::optional<int>(0));
    return Clock::now() - replied;
  }
};

// A shutdown while a legal 16,000 x 16,000 PNG is being made ends the engine about as soon as one
// without it, and frees the workspace for the next engine at once. When the make could not be
// ended, the engine ended 17.8-85.5 s after its reply, and an engine started a second after that
// reply found the workspace taken.
TEST_F(ImageMakeTest, AShutdownDoesNotWaitForAMake) {
  const std::string large = Png("large.png", 16000, 16000);
  ASSERT_NO_FATAL_FAILURE(StartEngine("plain"));
  Clock::duration plain{};
  {
    TestClient client = Connected();
    StartPreview(client);
    Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_COLOR, "color:336699"));
    std::this_thread::sleep_for(500ms);
    plain = ShutDown(client);
  }

  ASSERT_NO_FATAL_FAILURE(StartEngine("making"));
  std::vector<int> decoders;
  Clock::duration making{};
  {
    TestClient client = Connected();
    StartPreview(client);
    const double cpu = EngineAndDecodersCpu();
    const std::string item_id = AddImage(client, large);
    AwaitMakeUnderway(client, cpu);
    EXPECT_TRUE(ReadsAsBeingMade(client, item_id, 16000));
    decoders = Decoders();
    making = ShutDown(client);
  }
  RecordProperty("shutdown_ms", std::to_string(Milliseconds(making)));
  RecordProperty("plain_shutdown_ms", std::to_string(Milliseconds(plain)));
  EXPECT_LT(making, 2 * plain + 1s) << "with a make " << Ms(making) << ", without " << Ms(plain);
  for (const int decoder : decoders) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(decoder))) << decoder;

  ASSERT_NO_FATAL_FAILURE(StartEngine("after"));
  EXPECT_EQ(StopEngine(), 0);
}

// Five stops and starts of the preview while a picture is made: each ends the make, and a new one
// begins only once the last has been reaped, so no more than one decoder of the picture is ever
// alive, and the engine and its decoders together hold about what one make holds (measured first,
// alone). When every start queued the decode again beside those still running, six ran at once
// and the engine grew by 1.77-2.3 GiB where one make took 0.49 GiB.
TEST_F(ImageMakeTest, RestartsDuringAMakeRunOneMakeAtATime) {
  const std::string large = Png("large.png", 6000, 6000);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  StartPreview(client);
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), EngineAndDecodersKib());
      most = std::max(most.load(), Decoders().size());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto grew = [&](long base) { return static_cast<double>(peak.exchange(0) - base); };

  long base = EngineAndDecodersKib();
  peak = 0;
  std::string item_id = AddImage(client, large);
  UntilCapturing(client, item_id);
  const double one = grew(base);
  Remove(client, item_id);
  EXPECT_TRUE(Eventually([&] { return Decoders().empty(); }));
  (void)UntilIdle(client);

  base = EngineAndDecodersKib();
  peak = 0;
  most = 0;
  const double cpu = EngineAndDecodersCpu();
  item_id = AddImage(client, large);
  AwaitMakeUnderway(client, cpu);
  EXPECT_TRUE(ReadsAsBeingMade(client, item_id, 6000));
  for (int restart = 0; restart < 5; ++restart) {
    StopPreview(client);
    StartPreview(client);
    std::this_thread::sleep_for(300ms);
  }
  UntilCapturing(client, item_id);
  const double restarted = grew(base);
  done.store(true);
  sampler.join();
  RecordProperty("one_make_mib", std::to_string(static_cast<long>(one / 1024)));
  RecordProperty("restarts_mib", std::to_string(static_cast<long>(restarted / 1024)));
  EXPECT_LE(most.load(), 1u) << "decoders of the picture alive at once";
  EXPECT_LT(restarted, 1.5 * one) << "grew by " << restarted / 1024 << " MiB with restarts, " << one / 1024
                                  << " MiB for one make";
  EXPECT_EQ(StopEngine(), 0);
}

// A 320 x 240 picture added while a 16,000 x 16,000 one is made is shown about as soon as when it
// is made alone; and a stop of the preview during the large make (made anew by a restart) ends it
// at once: the engine and its decoders are idle again within about what the small picture took.
// When pictures were made one at a time, the small one was not shown 3 s later; when a make could
// not be ended, it went on for seconds after the stop.
TEST_F(ImageMakeTest, ASmallPictureIsShownBesideALargeMakeAndAStopEndsTheMake) {
  const std::string large = Png("large.png", 16000, 16000);
  const std::string small = Png("small.png", 320, 240);
  const std::string beside = Png("beside.png", 320, 240);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  StartPreview(client);
  const std::string alone_id = AddImage(client, small);
  const Clock::duration alone = UntilCapturing(client, alone_id);
  Remove(client, alone_id);

  double cpu = EngineAndDecodersCpu();
  const std::string large_id = AddImage(client, large);
  AwaitMakeUnderway(client, cpu);
  EXPECT_TRUE(ReadsAsBeingMade(client, large_id, 16000));
  const Clock::duration beside_took = UntilCapturing(client, AddImage(client, beside));
  RecordProperty("small_alone_ms", std::to_string(Milliseconds(alone)));
  RecordProperty("small_beside_ms", std::to_string(Milliseconds(beside_took)));
  EXPECT_LT(beside_took, 4 * alone + 1s) << "beside a large make " << Ms(beside_took) << ", alone " << Ms(alone);
  EXPECT_FALSE(Item(client, large_id).capturing()) << "the large picture was made first";

  StopPreview(client);
  cpu = EngineAndDecodersCpu();
  StartPreview(client);
  AwaitMakeUnderway(client, cpu);
  EXPECT_TRUE(ReadsAsBeingMade(client, large_id, 16000));
  StopPreview(client);
  const Clock::duration stopping = UntilIdle(client);
  RecordProperty("idle_after_stop_ms", std::to_string(Milliseconds(stopping)));
  EXPECT_LT(stopping, 4 * alone + 1s) << "the make went on " << Ms(stopping) << " after the stop";
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
}  // namespace quarnelo::test
