#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "capture/sources.h"
#include "capture/text_raster.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kComponent = "capture.text";

// One start's drawing: what the drawing thread shares with its source. Both hold it, so the
// drawing may outlive the source.
struct Drawing {
  explicit Drawing(std::shared_ptr<const TextSourceSpec> s) : spec(std::move(s)) {}

  // Constant after construction.
  const std::shared_ptr<const TextSourceSpec> spec;

  std::atomic<bool> stop{false};   // raised by Stop; the drawing gives up
  std::atomic<bool> ended{false};  // raised (and notified) once no thread works on it any more

  std::mutex mutex;
  std::unique_ptr<platform::Texture> ready;  // guarded by mutex: made, not yet taken
  std::string error;                         // guarded by mutex: why no picture will come
};

void MarkEnded(Drawing& drawing) {
  drawing.ended.store(true);
  drawing.ended.notify_all();
}

void Fail(Drawing& drawing, std::string_view event, const Error& error) {
  std::lock_guard lock(drawing.mutex);
  if (drawing.stop.load()) return;
  drawing.error = error.message;
  LogFailure(kComponent, event, error);
}

// Drawing thread: draws the texture the render thread will show. A drawing given up is no
// failure; what it had drawn is freed before the thread takes the next drawing, so that the pages
// of the drawings given up count toward the drawings at once as well.
void Draw(Drawing& drawing) {
  if (drawing.stop.load()) return;
  Result<std::unique_ptr<platform::Texture>> drawn = RenderTextPicture(*drawing.spec, &drawing.stop);
  if (drawing.stop.load()) return;  // `drawn` goes with it
  if (drawn.failed()) {
    const bool texture = drawn.error().code == "capture.text_texture";
    return Fail(drawing, texture ? "text_texture_failed" : "text_draw_failed", drawn.error());
  }
  LogDebug(kComponent, "text_started", "A text source started",
           {{"width", (*drawn)->width()}, {"height", (*drawn)->height()}, {"size_px", drawing.spec->size}});
  std::lock_guard lock(drawing.mutex);
  // Raised under the lock, so nothing is handed over after Stop took what was there.
  if (!drawing.stop.load()) drawing.ready = std::move(drawn).value();
}

// The drawing threads of the process, shared by every text source: kTextDrawingsAtOnce of them,
// each taking the queued drawings in turn, so at most that many drawings work at once, each on up
// to a quarter of a gigabyte, however many texts are added at once (a scene collection of large
// texts loading, a client replacing texts quickly); the others wait in the queue, and one stopped
// there leaves it at once. The threads live as long as the process: the first drawing starts the
// first thread, which starts the others. So a text's start, stop and destruction, which happen on
// the render thread, never start or join a thread: each would map or unmap a thread's stack (and
// its allocator records), and a mapping waits for the process's memory map behind every other
// thread that holds it (a picture's pages being faulted in), at a load for tens of milliseconds.
//
// Thread-safety: every member may be called from any thread. Never destroyed.
class Drawers {
 public:
  // Queues `drawing` for the next free thread. Failure ("thread.start"): no drawing thread runs
  // and none could be started; nothing was queued.
  Status Queue(std::shared_ptr<Drawing> drawing) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      QUARNELO_TRY(StartOne(/*first=*/true));
      started_ = true;
    }
    queue_.push_back(std::move(drawing));
    queued_.notify_one();
    return {};
  }

  // Takes `drawing` (its stop raised) off the queue if no thread took it yet, and marks it ended.
  void Withdraw(Drawing& drawing) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(queue_.begin(), queue_.end(), [&](const auto& d) { return d.get() == &drawing; });
    if (found == queue_.end()) return;
    queue_.erase(found);
    MarkEnded(drawing);
  }

  unsigned Working() {
    std::lock_guard lock(mutex_);
    return working_;
  }

 private:
  // REQUIRES: mutex_ held, or called by the first thread.
  Status StartOne(bool first) {
    QUARNELO_ASSIGN_OR_RETURN(std::thread thread, platform::StartThread("text", [this, first] { Run(first); }));
    thread.detach();
    return {};
  }

  void Run(bool first) {
    for (unsigned i = 1; first && i < kTextDrawingsAtOnce; ++i) {
      Status started = StartOne(/*first=*/false);
      if (started.failed()) {
        // Fewer drawings at once, which the threads that run still draw.
        LogFailure(kComponent, "text_thread_failed", started.error());
        break;
      }
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return !queue_.empty(); });
      std::shared_ptr<Drawing> drawing = std::move(queue_.front());
      queue_.pop_front();
      ++working_;
      lock.unlock();
      Draw(*drawing);
      lock.lock();
      --working_;
      // Marked under the lock, so nobody sees a drawing ended that still counts as at work.
      MarkEnded(*drawing);
      lock.unlock();
      drawing.reset();  // the last holder when its source is gone
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  // Guarded by mutex_.
  std::deque<std::shared_ptr<Drawing>> queue_;
  bool started_ = false;  // the first thread was started
  unsigned working_ = 0;  // drawings a thread works on now
};

Drawers& TheDrawers() {
  static Drawers& drawers = *new Drawers;
  return drawers;
}

void WaitEnded(const Drawing& drawing) { drawing.ended.wait(false); }

// Drawings that were told to give up while they laid their text out, which cannot be interrupted:
// each still holds its drawing thread until it ends.
class GivenUpDrawings final : public UnfinishedWork {
 public:
  explicit GivenUpDrawings(std::vector<std::shared_ptr<const Drawing>> drawings) : drawings_(std::move(drawings)) {}
  ~GivenUpDrawings() override {
    for (const auto& d : drawings_) WaitEnded(*d);
  }
  bool Ended() const override {
    return std::all_of(drawings_.begin(), drawings_.end(), [](const auto& d) { return d->ended.load(); });
  }

 private:
  std::vector<std::shared_ptr<const Drawing>> drawings_;
};

// Drawing a large text takes a second or more, into a texture of up to 8,192 x 8,192 pixels (a
// quarter of a gigabyte): a drawing thread draws straight into the texture and hands it over, and
// the render thread only swaps the finished texture in. Stop only tells the drawing to give up,
// which it does within a piece of the drawing (RenderTextPicture) or at once while it is queued;
// but a text being laid out (shaped and wrapped, a second or two for a long wrapped paragraph on a
// busy machine) goes on until the layout is done. So the source never waits for its drawing on the
// render thread: TakeUnfinishedWork hands the drawings given up that have not ended to whoever
// destroys the source (the scene sources' reaper), and a Start after a Stop queues a new drawing
// beside the one given up. Only a source destroyed without handing them over waits for them in its
// destructor.
class TextSource final : public CaptureSource {
 public:
  explicit TextSource(TextSourceSpec spec) : spec_(std::make_shared<const TextSourceSpec>(std::move(spec))) {}
  ~TextSource() override {
    Stop();
    for (const auto& d : given_up_) WaitEnded(*d);
  }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (started_) return {};
    QUARNELO_TRY(CheckTextFont(spec_->font));
    auto drawing = std::make_shared<Drawing>(spec_);
    QUARNELO_TRY(TheDrawers().Queue(drawing));
    drawing_ = std::move(drawing);
    started_ = true;
    return {};
  }

  // Tells the drawing to give up; never waits for it. The textures go with the destructor, which
  // the render thread leaves to the scene sources' reaper: freeing a quarter of a gigabyte here
  // would stop the frames for as long as that takes.
  void Stop() override {
    if (started_) {
      {
        std::lock_guard lock(drawing_->mutex);
        drawing_->stop.store(true);
        if (drawing_->ready) retired_.push_back(std::move(drawing_->ready));
      }
      TheDrawers().Withdraw(*drawing_);
      if (!drawing_->ended.load()) given_up_.push_back(drawing_);
    }
    if (texture_) retired_.push_back(std::move(texture_));
    started_ = false;
  }

  std::unique_ptr<UnfinishedWork> TakeUnfinishedWork() override {
    std::erase_if(given_up_, [](const auto& d) { return d->ended.load(); });
    if (given_up_.empty()) return nullptr;
    return std::make_unique<GivenUpDrawings>(std::exchange(given_up_, {}));
  }

  CaptureFrame CurrentFrame() override {
    if (!texture_) TakeReady();
    if (!texture_) return {};
    frames_.fetch_add(1, std::memory_order_relaxed);
    CaptureFrame frame;
    frame.view = texture_->view();
    frame.width = texture_->width();
    frame.height = texture_->height();
    frame.alpha_mode = kAlphaPremultiplied;
    return frame;
  }

  std::uint64_t FrameCount() const override { return frames_.load(std::memory_order_relaxed); }
  std::string LastError() const override {
    if (!drawing_) return {};
    std::lock_guard lock(drawing_->mutex);
    return drawing_->error;
  }
  bool IsHealthy() const override { return LastError().empty(); }
  // The text is drawn once a start; the frame record stays empty until that picture is handed over.
  std::uint64_t ContentRevision() const override { return 1; }

 private:
  // Render thread: the texture handed out from now on, once the drawing thread has made it.
  void TakeReady() {
    if (!drawing_) return;
    std::lock_guard lock(drawing_->mutex);
    texture_ = std::move(drawing_->ready);
  }

  // Constant after construction.
  const std::shared_ptr<const TextSourceSpec> spec_;

  // Render thread only (and the destructor).
  std::shared_ptr<Drawing> drawing_;  // the last Start's; null before the first
  bool started_ = false;              // drawing_ is on, until Stop
  std::vector<std::shared_ptr<const Drawing>> given_up_;  // stopped, not yet ended nor handed over
  std::unique_ptr<platform::Texture> texture_;  // set once the drawing thread handed it over
  std::vector<std::unique_ptr<platform::Texture>> retired_;  // Stop's: freed on destruction

  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace

unsigned TextDrawingsAtWork() { return TheDrawers().Working(); }

CaptureSourceResult CreateTextSource(std::string_view spec) {
  TextSourceSpec parsed;
  if (!ParseTextSpec(spec, &parsed)) {
    return Error("capture.bad_text", "A text source needs some words, and a size between 8 and 512");
  }
  return std::unique_ptr<CaptureSource>(new TextSource(std::move(parsed)));
}

}  // namespace quarnelo::capture
