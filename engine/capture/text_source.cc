#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// Drawing a large text takes a second or more, into a texture of up to 8,192 x 8,192 pixels (a
// quarter of a gigabyte): the drawing thread draws straight into the texture and hands it over,
// and the render thread only swaps the finished texture in. Stop only tells the drawing to give
// up, which it does within a piece of the drawing (RenderTextPicture) or at once while it waits
// for its turn, so the render thread never waits for it, and the destructor's join (on whichever
// thread destroys the source: the scene sources' reaper, or the render thread when the preview
// stops) is over within milliseconds. A removed text therefore stops drawing at once, however
// many texts are replaced in a row.
class TextSource final : public CaptureSource {
 public:
  explicit TextSource(TextSourceSpec spec) : spec_(std::move(spec)) {}
  ~TextSource() override {
    Stop();
    if (drawer_.joinable()) drawer_.join();
  }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (texture_ || (drawer_.joinable() && !stop_.load())) return {};
    QUARNELO_TRY(CheckTextFont(spec_.font));
    // A drawing an earlier Stop gave up on: it ends within a piece.
    if (drawer_.joinable()) drawer_.join();
    stop_.store(false);
    {
      std::lock_guard lock(mutex_);
      ready_.reset();
      error_.clear();
    }
    QUARNELO_ASSIGN_OR_RETURN(drawer_, platform::StartThread("text", [this] { Draw(); }));
    return {};
  }

  // Tells the drawing to give up; never waits for the drawing thread. The textures go with the
  // destructor, which the render thread leaves to the scene sources' reaper: freeing a quarter of a
  // gigabyte here would stop the frames for as long as that takes.
  void Stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
      if (ready_) retired_.push_back(std::move(ready_));
      if (texture_) retired_.push_back(std::move(texture_));
    }
    Turns().Wake();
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
    std::lock_guard lock(mutex_);
    return error_;
  }
  bool IsHealthy() const override { return LastError().empty(); }
  // The text is drawn once a start; the frame record stays empty until that picture is handed over.
  std::uint64_t ContentRevision() const override { return 1; }

 private:
  // Drawing thread: draws the texture the render thread will show. A drawing given up is no
  // failure; what it had drawn is freed before the turn is given back, so that the pages of the
  // drawings given up count toward the turns as well.
  void Draw() {
    if (!Turns().Take(stop_)) return;
    Result<std::unique_ptr<platform::Texture>> drawn = RenderTextPicture(spec_, &stop_);
    if (stop_.load() && drawn.ok()) drawn.value().reset();
    Turns().Give();
    if (stop_.load()) return;
    if (drawn.failed()) {
      const bool texture = drawn.error().code == "capture.text_texture";
      return Fail(texture ? "text_texture_failed" : "text_draw_failed", drawn.error());
    }
    LogDebug(kComponent, "text_started", "A text source started",
             {{"width", (*drawn)->width()}, {"height", (*drawn)->height()}, {"size_px", spec_.size}});
    std::lock_guard lock(mutex_);
    // Raised under the lock, so nothing is handed over after Stop took what was there.
    if (!stop_.load()) ready_ = std::move(drawn).value();
  }

  void Fail(std::string_view event, const Error& error) {
    std::lock_guard lock(mutex_);
    if (stop_.load()) return;
    error_ = error.message;
    LogFailure(kComponent, event, error);
  }

  // Render thread: the texture handed out from now on, once the drawing thread has made it.
  void TakeReady() {
    std::lock_guard lock(mutex_);
    texture_ = std::move(ready_);
  }

  // Constant after construction.
  const TextSourceSpec spec_;

  std::thread drawer_;            // render thread (and the destructor)
  std::atomic<bool> stop_{false};  // raised by Stop; the drawing gives up

  // Render thread only.
  std::unique_ptr<platform::Texture> texture_;  // set once the drawing thread handed it over
  std::vector<std::unique_ptr<platform::Texture>> retired_;  // Stop's (under mutex_): freed on destruction

  mutable std::mutex mutex_;
  std::unique_ptr<platform::Texture> ready_;  // guarded by mutex_: made, not yet taken
  std::string error_;                         // guarded by mutex_: why no picture will come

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
