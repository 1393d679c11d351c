#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// Turns at laying out and drawing a text, shared by every text source of the process: at most
// kTextDrawingsAtOnce drawings work at once, each on up to a quarter of a gigabyte, however many
// texts are added at once (a scene collection of large texts loading, a client replacing texts
// quickly). The others wait, idle, and one stopped while it waits leaves at once.
//
// Thread-safety: every member may be called from any thread.
class DrawingTurns {
 public:
  // Waits for a turn. True: the turn is the caller's until Give. False (no turn taken): `stop` was
  // raised, and Wake called after it, before a turn came.
  bool Take(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return stop.load() || working_ < kTextDrawingsAtOnce; });
    if (stop.load()) return false;
    ++working_;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mutex_);
      --working_;
    }
    turn_.notify_all();
  }
  unsigned Working() {
    std::lock_guard lock(mutex_);
    return working_;
  }
  // Wakes the waiting drawings to look at their stop flags again; call after raising one.
  void Wake() {
    // Taken between the flag's raising and the notification, so a drawing that found its flag
    // down is already waiting when it is notified.
    { std::lock_guard lock(mutex_); }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  unsigned working_ = 0;  // guarded by mutex_
};

// Never destroyed: a drawing thread may still give its turn back while the process exits.
DrawingTurns& Turns() {
  static DrawingTurns& turns = *new DrawingTurns;
  return turns;
}

// One start's drawing: what the drawing thread shares with its source. Both hold it, so the
// thread may outlive the source.
struct Drawing {
  explicit Drawing(std::shared_ptr<const TextSourceSpec> s) : spec(std::move(s)) {}

  // Constant after construction.
  const std::shared_ptr<const TextSourceSpec> spec;

  std::atomic<bool> stop{false};   // raised by Stop; the drawing gives up
  std::atomic<bool> ended{false};  // raised by the drawing thread as it ends

  std::mutex mutex;
  std::unique_ptr<platform::Texture> ready;  // guarded by mutex: made, not yet taken
  std::string error;                         // guarded by mutex: why no picture will come
};

void Fail(Drawing& drawing, std::string_view event, const Error& error) {
  std::lock_guard lock(drawing.mutex);
  if (drawing.stop.load()) return;
  drawing.error = error.message;
  LogFailure(kComponent, event, error);
}

// Drawing thread: draws the texture the render thread will show. A drawing given up is no
// failure; what it had drawn is freed before the turn is given back, so that the pages of the
// drawings given up count toward the turns as well.
void Draw(Drawing& drawing) {
  if (!Turns().Take(drawing.stop)) return;
  Result<std::unique_ptr<platform::Texture>> drawn = RenderTextPicture(*drawing.spec, &drawing.stop);
  if (drawing.stop.load() && drawn.ok()) drawn.value().reset();
  Turns().Give();
  if (drawing.stop.load()) return;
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

// A drawing thread and the drawing it runs.
struct DrawingThread {
  std::thread thread;
  std::shared_ptr<const Drawing> drawing;
};

// Drawings that were told to give up while they laid their text out, which cannot be interrupted:
// each still holds its turn until it ends.
class GivenUpDrawings final : public UnfinishedWork {
 public:
  explicit GivenUpDrawings(std::vector<DrawingThread> drawings) : drawings_(std::move(drawings)) {}
  ~GivenUpDrawings() override {
    for (DrawingThread& d : drawings_) d.thread.join();
  }
  bool Ended() const override {
    return std::all_of(drawings_.begin(), drawings_.end(),
                       [](const DrawingThread& d) { return d.drawing->ended.load(); });
  }

 private:
  std::vector<DrawingThread> drawings_;
};

// Drawing a large text takes a second or more, into a texture of up to 8,192 x 8,192 pixels (a
// quarter of a gigabyte): the drawing thread draws straight into the texture and hands it over,
// and the render thread only swaps the finished texture in. Stop only tells the drawing to give
// up, which it does within a piece of the drawing (RenderTextPicture) or at once while it waits
// for its turn; but a text being laid out (shaped and wrapped, a second or two for a long wrapped
// paragraph on a busy machine) goes on until the layout is done. So the source never joins its
// drawing on the render thread: TakeUnfinishedWork hands the drawings given up that have not ended
// to whoever destroys the source (the scene sources' reaper), and a Start after a Stop begins a
// new drawing beside the one given up. Only a source destroyed without handing them over waits
// for them in its destructor.
class TextSource final : public CaptureSource {
 public:
  explicit TextSource(TextSourceSpec spec) : spec_(std::make_shared<const TextSourceSpec>(std::move(spec))) {}
  ~TextSource() override {
    Stop();
    for (DrawingThread& d : given_up_) d.thread.join();
  }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_ || drawer_.joinable()) return {};
    QUARNELO_TRY(CheckTextFont(spec_->font));
    auto drawing = std::make_shared<Drawing>(spec_);
    QUARNELO_ASSIGN_OR_RETURN(drawer_, platform::StartThread("text", [drawing] {
                                Draw(*drawing);
                                drawing->ended.store(true);
                              }));
    drawing_ = std::move(drawing);
    return {};
  }

  // Tells the drawing to give up; never waits for the drawing thread. The textures go with the
  // destructor, which the render thread leaves to the scene sources' reaper: freeing a quarter of a
  // gigabyte here would stop the frames for as long as that takes.
  void Stop() override {
    if (drawing_) {
      std::lock_guard lock(drawing_->mutex);
      drawing_->stop.store(true);
      if (drawing_->ready) retired_.push_back(std::move(drawing_->ready));
    }
    if (texture_) retired_.push_back(std::move(texture_));
    if (drawer_.joinable()) given_up_.push_back({std::move(drawer_), drawing_});
    Turns().Wake();
  }

  std::unique_ptr<UnfinishedWork> TakeUnfinishedWork() override {
    // Those that have ended are joined at once.
    std::erase_if(given_up_, [](DrawingThread& d) {
      if (!d.drawing->ended.load()) return false;
      d.thread.join();
      return true;
    });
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
  std::thread drawer_;                // its thread, until Stop
  std::vector<DrawingThread> given_up_;  // stopped, not yet joined nor handed over
  std::unique_ptr<platform::Texture> texture_;  // set once the drawing thread handed it over
  std::vector<std::unique_ptr<platform::Texture>> retired_;  // Stop's: freed on destruction

  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace

unsigned TextDrawingsAtWork() { return Turns().Working(); }

CaptureSourceResult CreateTextSource(std::string_view spec) {
  TextSourceSpec parsed;
  if (!ParseTextSpec(spec, &parsed)) {
    return Error("capture.bad_text", "A text source needs some words, and a size between 8 and 512");
  }
  return std::unique_ptr<CaptureSource>(new TextSource(std::move(parsed)));
}

}  // namespace quarnelo::capture
